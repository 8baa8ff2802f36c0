/*
 * Runs requests on pooled TDS clients and keeps, for each client, the evidence that decides
 * whether it may be used again. A request passes through mark_request_start, the client call and
 * record_outcome, which maintain the health record and the in-flight flag; has_broken reads both
 * at release, while validate checks an idle client at check-out. Both ends share the generation
 * counter: a counted death raises it, and clients stamped with a lower number are refused. After
 * start_query the caller must record the outcome, or the flag stays set and the client is
 * discarded.
 */
#include "providers/database/mssql/provider/pool.h"

#include <fmt/format.h>

#include "base/error/app_error.h"

namespace quorvelin::providers::mssql::pool {

namespace {


// Copies a fatal server error that the client itself has remembered into the health record. A
// record that is already dead is left alone, so the first cause of death is the one kept.
void fold_fatal(PooledClient& c) {
  if (auto fatal = c.client.fatal_server_error(); fatal && !c.health.dead()) {
    c.health = ClientHealth{HealthKind::FatalServerError, tds::IoKind::Other, fatal->first, fatal->second, 0};
  }
}

}  // namespace

OutcomeKind classify(const tds::TdsError* error) {
  if (!error) return OutcomeKind::Harmless;
  switch (error->kind()) {
    case tds::TdsError::Kind::Io: return OutcomeKind::IoFailure;
    case tds::TdsError::Kind::Server:
      // SQL Server ends the connection on errors of class 20 and above. Below that the session
      // goes on, so a class 16 error is Harmless to the client although the statement failed.
      return error->token().class_ >= 20 ? OutcomeKind::FatalServerError : OutcomeKind::Harmless;
    default: return OutcomeKind::ProtocolFailure;
  }
}

void mark_request_start(PooledClient& c) {
  // A flag still set here means the previous request was never recorded as finished. The client
  // becomes Uncertain, which no later outcome turns back to Healthy, so has_broken discards it.
  if (c.request_in_flight && c.health.kind == HealthKind::Healthy) c.health = {HealthKind::Uncertain};
  c.request_in_flight = true;
}

void record_outcome(PooledClient& c, const tds::TdsError* error) {
  switch (classify(error)) {
    case OutcomeKind::IoFailure:
      if (!c.health.dead()) c.health = ClientHealth{HealthKind::IoFailure, error->io_kind()};
      break;
    case OutcomeKind::FatalServerError:
      if (!c.health.dead())
        c.health = ClientHealth{HealthKind::FatalServerError, tds::IoKind::Other, error->token().code,
                                error->token().class_};
      break;
    case OutcomeKind::ProtocolFailure:
      // Uncertain is not dead: this client is discarded at release, but the generation stays and
      // the other pooled clients remain usable.
      if (c.health.kind == HealthKind::Healthy) c.health = {HealthKind::Uncertain};
      break;
    case OutcomeKind::Harmless: c.request_in_flight = false; break;
  }
  fold_fatal(c);
}

void mark_in_doubt(PooledClient& c, std::uint8_t reason) {
  if (c.health.kind == HealthKind::Healthy) c.health = ClientHealth{HealthKind::Uncertain, {}, 0, 0, reason};
}

bool is_connection_lost(PooledClient& c, const tds::TdsError& error) {
  fold_fatal(c);
  auto kind = classify(&error);
  return kind == OutcomeKind::IoFailure || kind == OutcomeKind::FatalServerError || c.health.dead();
}

std::vector<ResultSet> collect_results(tds::QueryStream& stream) {
  std::vector<ResultSet> sets;
  while (auto item = stream.next()) {
    if (auto* meta = std::get_if<tds::ResultMetadata>(&*item)) {
      sets.push_back(ResultSet{meta->columns, {}});
    } else {
      auto& row = std::get<tds::TdsRow>(*item);
      // A row that arrives before any metadata opens a set from its own columns, because back() on
      // an empty vector is undefined.
      if (sets.empty()) sets.push_back(ResultSet{row.columns(), {}});
      sets.back().rows.push_back(std::move(row));
    }
  }
  return sets;
}

namespace {

// Brackets one request with its start mark and outcome. The body must read its stream to the end,
// since success clears the in-flight flag once it returns. An exception other than TdsException
// passes unrecorded, so the flag stays set and the client is discarded at release.
template <typename F>
auto recorded(PooledClient& c, F&& body) -> decltype(body()) {
  mark_request_start(c);
  try {
    auto result = body();
    record_outcome(c, nullptr);
    return result;
  } catch (const tds::TdsException& e) {
    record_outcome(c, &e.error());
    throw;
  }
}

}  // namespace

std::vector<ResultSet> run_batch(PooledClient& c, const std::string& sql) {
  return recorded(c, [&] {
    auto stream = c.client.send_batch(sql);
    return collect_results(stream);
  });
}

std::vector<ResultSet> query_with_params(PooledClient& c, const std::string& sql,
                                         const std::vector<tds::ColumnData>& params) {
  return recorded(c, [&] {
    auto stream = c.client.query_with_params(sql, params);
    return collect_results(stream);
  });
}

std::uint64_t execute_with_params(PooledClient& c, const std::string& sql, const std::vector<tds::ColumnData>& params,
                                  const runtime::CancellationToken& cancel) {
  return recorded(c, [&] { return c.client.execute_with_params(sql, params, cancel).total(); });
}

tds::QueryStream start_query(PooledClient& c, const std::string& sql, const std::vector<tds::ColumnData>& params,
                             const runtime::CancellationToken& cancel) {
  mark_request_start(c);
  try {
    return c.client.query_with_params(sql, params, cancel);
  } catch (const tds::TdsException& e) {
    record_outcome(c, &e.error());
    throw;
  }
}

PoolSettings PoolSettings::from(const domain::ProviderSettings& s) {
  PoolSettings p;
  p.max_size = std::max<std::size_t>(1, s.max_connections);
  p.min_idle = 1;
  p.acquire_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(s.acquire_timeout);
  // Zero and negative values become 10 seconds; the cast truncates, so a positive value under one
  // millisecond does too.
  if (p.acquire_timeout.count() <= 0) p.acquire_timeout = std::chrono::seconds(10);
  p.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(s.idle_timeout);
  p.max_lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(s.max_lifetime);
  p.validate_on_borrow = s.validate_before_use;
  return p;
}

PooledClient open_connection(const tds::Config& config, std::uint64_t generation) {
  auto open = [&](const tds::Config& c) {
    PooledClient pooled(tds::TdsClient::connect(c));
    pooled.generation = generation;
    return pooled;
  };
  try {
    return open(config);
  } catch (const tds::TdsException& e) {
    // A Routing error carries the new host as its message. A second one is thrown from inside this
    // handler and reaches the caller, so redirects cannot loop.
    if (e.error().kind() != tds::TdsError::Kind::Routing) throw;
    tds::Config routed = config;
    routed.host(e.error().message());
    routed.port(e.error().port());
    return open(routed);
  }
}

ClientLease& ClientLease::operator=(ClientLease&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    lease_ = std::move(other.lease_);
  }
  return *this;
}

ClientLease::~ClientLease() { release(); }

void ClientLease::release() {
  if (!lease_) return;
  // The check needs the client, so it runs before the lease lets go. pool_ is reset last because
  // it may be the pool's last owner.
  if (pool_ && pool_->has_broken(*lease_)) lease_.mark_close_on_release();
  lease_.release();
  pool_.reset();
}

std::shared_ptr<MssqlPool> MssqlPool::create(tds::Config config, Generation generation, PoolSettings settings,
                                             runtime::Clock& clock) {
  auto pool = std::make_shared<MssqlPool>(PassKey{}, std::move(config), std::move(generation), settings, clock);
  ClientPoolOptions options;
  options.max_size = settings.max_size;
  options.min_size = std::min(settings.min_idle, settings.max_size);
  options.acquire_timeout = settings.acquire_timeout;
  options.idle_timeout = settings.idle_timeout;
  options.max_lifetime = settings.max_lifetime;
  options.test_before_acquire = false;
  ClientPoolHooks<PooledClient> hooks;
  // The hooks hold the pool weakly: it owns the ClientPool that keeps them, and a strong pointer
  // would close an ownership cycle.
  std::weak_ptr<MssqlPool> weak = pool;
  hooks.connect = [weak]() -> std::unique_ptr<PooledClient> {
    auto self = weak.lock();
    if (!self) throw ClientPoolError(ClientPoolError::Kind::Closed);
    // The generation is read before the connection opens, so a death counted during the login
    // leaves this client with the lower number and validate refuses it.
    return std::make_unique<PooledClient>(open_connection(self->config_, self->generation_->load()));
  };
  hooks.before_acquire = [weak](PooledClient& c, std::chrono::milliseconds idle_for) {
    auto self = weak.lock();
    return self && self->validate(c, idle_for);
  };
  pool->pool_ = ClientPool<PooledClient>::create(options, std::move(hooks), clock);
  return pool;
}

MssqlPool::MssqlPool(PassKey, tds::Config config, Generation generation, PoolSettings settings, runtime::Clock&)
    : config_(std::move(config)), generation_(std::move(generation)), settings_(settings) {}

MssqlPool::~MssqlPool() = default;

ClientLease MssqlPool::checkout() { return ClientLease(shared_from_this(), pool_->acquire()); }

void MssqlPool::advance_generation(PooledClient& c) {
  if (c.death_counted) return;
  c.death_counted = true;
  generation_->fetch_add(1);
}

bool MssqlPool::validate(PooledClient& c, std::chrono::milliseconds idle_for) {
  if (c.generation < generation_->load()) return false;  // opened before the latest death: no round trip
  // The comparison is strict: a client idle for exactly 60 seconds is lent without a probe, one
  // idle for 61 is probed.
  bool probe = settings_.validate_on_borrow || idle_for > kIdleProbeThreshold;
  if (!probe) return true;
  try {
    run_batch(c, "SELECT 1");
  } catch (const tds::TdsException&) {
    // Any TDS error fails the probe, even one recorded as Harmless; a client that is already dead
    // keeps its cause.
    if (!c.health.dead()) c.health = {HealthKind::ValidationFailed};
    advance_generation(c);
    return false;
  }
  // Another thread may have counted a death during the probe, so the generation is compared again.
  return c.generation >= generation_->load();
}

bool MssqlPool::has_broken(PooledClient& c) {
  fold_fatal(c);
  if (c.health.dead() && !c.death_counted) {
    advance_generation(c);
    return true;
  }
  return c.health.kind != HealthKind::Healthy || c.request_in_flight || c.session_override_active ||
         c.client.is_poisoned() || c.client.fatal_server_error().has_value();
}

ClientLease checkout(const std::shared_ptr<MssqlPool>& pool) {
  if (!pool) throw lib::AppError(lib::ErrorCode::CONN_008, "Not connected to database");
  try {
    return pool->checkout();
  } catch (const ClientPoolError& e) {
    throw lib::AppError(lib::ErrorCode::CONN_001, fmt::format("Failed to acquire connection: {}", e.what()));
  } catch (const tds::TdsException& e) {
    throw lib::AppError(lib::ErrorCode::CONN_001, fmt::format("Failed to acquire connection: {}", e.error().text()));
  }
}

}  // namespace quorvelin::providers::mssql::pool

#include "services/connections/connection_runtime.h"

#include <sqlite3.h>

#include <filesystem>

#include <fmt/format.h>

#include "domain/connections/connection_secrets.h"
#include "domain/connections/timestamp.h"
#include "domain/connections/uuid.h"
#include "base/error/app_error.h"
#include "providers/database/utils/tls_files/tls_files.h"
#include "providers/database/factory/provider_settings.h"
#include "providers/database/utils/iam/iam_token.h"
#include "providers/database/utils/sql/url_builder.h"
#include "repositories/connections/catalogue_store.h"
#include "support/log/span.h"

namespace quorvelin::services::connections {

using domain::DatabaseType;
using domain::SecretString;
using lib::AppError;
using lib::ErrorCode;
namespace ssh = providers::ssh_tunnel;

namespace {

constexpr std::string_view kTarget = "quorvelin::services::connections";

nlohmann::json driver_options(const domain::ConnectionConfig& config) {
  return config.options ? nlohmann::json(*config.options) : nlohmann::json::object();
}

bool needs_refresher(const domain::ConnectionConfig& c) {
  return (c.auth && c.auth->type == domain::AuthType::Iam) || (c.ssh_tunnel && c.ssh_tunnel->enabled);
}

// A provider whose tunnel was refused its forward only sees the local socket close
// ("server closed the connection", naming the tunnel's own port); the cause is what
// the SSH server said.
AppError with_tunnel_cause(const AppError& failure, const providers::ssh_tunnel::ForwardingTunnel* tunnel) {
  if (tunnel == nullptr) return failure;
  if (auto refusal = tunnel->last_refusal()) return AppError(ErrorCode::SSH_001, "SSH tunnel: " + *refusal);
  return failure;
}

// An opening's token, under its key for as long as the route is made; on the way
// out it removes only itself, never a later opening's under the same key.
class OpeningEntry {
 public:
  OpeningEntry(providers::LockedMap<std::string, runtime::CancellationToken>& map, std::string key)
      : map_(map), key_(std::move(key)) {
    map_.put(key_, token_);
  }
  ~OpeningEntry() {
    map_.remove_when(key_, [this](const runtime::CancellationToken& t) { return t == token_; });
  }
  OpeningEntry(const OpeningEntry&) = delete;
  OpeningEntry& operator=(const OpeningEntry&) = delete;
  const runtime::CancellationToken& token() const { return token_; }

 private:
  providers::LockedMap<std::string, runtime::CancellationToken>& map_;
  std::string key_;
  runtime::CancellationToken token_;
};

// A cancel that came once the tunnel stood: the route (and its tunnel) is dropped
// before any engine connects through it.
void refuse_if_cancelled(const OpeningEntry& opening, ResolvedRoute& route) {
  if (!opening.token().is_cancelled()) return;
  route.tunnel.reset();
  throw AppError(ErrorCode::CONN_001, "The connect was cancelled");
}

}  // namespace

ResolvedRoute resolve_connect_url(const domain::ConnectionConfig& stored, const ssh::HostKeyPrompt* prompt,
                                  const ssh::TunnelOptions& options) {
  const domain::ConnectionConfig config = providers::iam_token::apply_iam_token(stored);
  if (!config.ssh_tunnel || !config.ssh_tunnel->enabled) {
    return ResolvedRoute{providers::url_builder::build_connection_url(config), nullptr};
  }
  const ssh::TunnelTarget target = ssh::tunnel_target(config);
  ResolvedRoute route;
  // The tunnel is part of the connect, so it keeps the connection's time-out.
  ssh::TunnelOptions bounded = options;
  if (auto limit = providers::provider_settings::connect_timeout(config)) bounded.connect_limit = *limit;
  route.tunnel = ssh::open_tunnel(*config.ssh_tunnel, target, prompt, bounded);
  if (target.from_connection_string) {
    route.url = SecretString(
        ssh::rewrite_mongodb_uri(config.connection_string->view(), route.tunnel->local_ip(), route.tunnel->local_port()));
    return route;
  }
  domain::ConnectionConfig local = config;
  local.host = route.tunnel->local_ip();
  local.port = route.tunnel->local_port();
  local.connection_string.reset();
  route.url = providers::url_builder::build_connection_url(local);  // a failure drops (closes) the tunnel
  return route;
}

nlohmann::ordered_json runtime_info_json(const providers::ConnectionRuntimeState& r) {
  const auto time = [](providers::UtcTime t) {
    return domain::format_timestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["connectionId"] = r.connection_id;
  out["state"] = domain::connection_state_name(r.state);
  out["stateVersion"] = r.state_version;
  out["attemptCount"] = r.attempt_count;
  if (r.lease_expiry) out["leaseExpiry"] = time(*r.lease_expiry);
  if (r.last_ping) out["lastPing"] = time(*r.last_ping);
  if (r.error_message) out["errorMessage"] = *r.error_message;
  out["retryCount"] = r.retry_count;
  out["consecutiveFailures"] = r.consecutive_failures;
  if (r.next_retry_at) out["nextRetryAt"] = time(*r.next_retry_at);
  out["createdAt"] = time(r.created_at);
  out["updatedAt"] = time(r.updated_at);
  return out;
}

bool requires_cli_tools(DatabaseType type) {
  switch (type) {
    case DatabaseType::Postgresql:
    case DatabaseType::Mysql:
    case DatabaseType::Mariadb:
    case DatabaseType::Mongodb: return true;
    default: return false;
  }
}

ConnectionRuntime::ConnectionRuntime(std::shared_ptr<ConnectionService> catalogue,
                                     std::shared_ptr<repositories::CatalogueStore> store,
                                     std::shared_ptr<providers::ConnectionPool> pool,
                                     std::shared_ptr<domain::EventHandle> events, RuntimeOptions options)
    : catalogue_(std::move(catalogue)),
      store_(std::move(store)),
      pool_(std::move(pool)),
      events_(std::move(events)),
      options_(std::move(options)) {}

ResolvedRoute ConnectionRuntime::resolve_with_prompt(const domain::ConnectionConfig& config,
                                                     const runtime::CancellationToken* cancel) {
  // A question still open when the opening is called off counts as not trusted.
  const ssh::HostKeyPrompt prompt = [this, cancel](const std::string& host, std::uint16_t port, const std::string& fp,
                                                   const ssh::HostKeyFacts& facts) {
    return prompt_host_key(host, port, fp, facts, cancel);
  };
  ssh::TunnelOptions options = options_.tunnel;
  if (cancel != nullptr) options.cancel = *cancel;
  return resolve_connect_url(config, &prompt, options);
}

ResolvedRoute ConnectionRuntime::resolve_without_prompt(const domain::ConnectionConfig& config) const {
  return resolve_connect_url(config, nullptr, options_.tunnel);
}

void ConnectionRuntime::connect(const std::string& id, std::optional<SecretString> password) {
  support::log::Span span("connect", kTarget, {{"id", id}, {"connection_id", id}});
  if (password) catalogue_->set_runtime_password(id, *password);
  {
    std::scoped_lock lock(generation_mutex_);
    ++connect_generations_[id];
  }
  if (pool_->is_connected(id)) {
    if (pool_->runtime_state(id) == providers::ConnectionState::Connected) {
      catalogue_->add_active(id);
      return;
    }
    if (options_.stop_subscriptions) options_.stop_subscriptions(id);
    try {
      pool_->disconnect(id);
    } catch (const AppError&) {
      // A stale entry that will not close cleanly is replaced below anyway.
    }
  }
  open(id, password);
}

void ConnectionRuntime::open(const std::string& id, const std::optional<SecretString>& password) {
  auto connection = catalogue_->get_for_secret_use(id);
  if (!connection) throw AppError::from_code(ErrorCode::RES_001);
  auto& config = connection->config;
  config.check_ssl_with_tunnel();
  providers::tls_files::check_connection_files(config);
  const std::optional<SecretString> pw = password ? password : catalogue_->runtime_password(id);
  if (pw && config.auth) config.auth->password = *pw;

  // Registered until the pool's connect returns: a cancel between the tunnel
  // standing and the pool taking over still reaches the connect.
  const OpeningEntry opening(openings_, id);
  ResolvedRoute route = resolve_with_prompt(config, &opening.token());
  refuse_if_cancelled(opening, route);
  if (options_.route_ready) options_.route_ready(id);
  std::optional<providers::TunnelReopener> reopener;
  if (needs_refresher(config)) {
    reopener = [copy = config, tunnel_options = options_.tunnel]() {
      ResolvedRoute again = resolve_connect_url(copy, nullptr, tunnel_options);
      return providers::ReopenedRoute{again.url.str(), std::move(again.tunnel)};
    };
  }
  auto settings = providers::provider_settings::derive(connection->type, config);
  if (connection->read_only) {
    if (!settings) settings = domain::ProviderSettings::defaults();
    settings->read_only = true;
  }
  const auto tunnel = route.tunnel;
  try {
    pool_->connect(id, route.url.str(), driver_options(config), std::move(reopener), connection->type,
                   std::move(settings), std::move(route.tunnel), &opening.token());
  } catch (const AppError& e) {
    throw with_tunnel_cause(e, tunnel.get());
  }
  catalogue_->add_active(id);
  update_last_connected(id);
}

void ConnectionRuntime::update_last_connected(const std::string& id) {
  const std::string now = domain::format_timestamp(domain::now_utc());
  auto hold = store_->lock();
  sqlite3_stmt* stmt = store_->prepare("UPDATE connections SET last_connected = ?2 WHERE id = ?1");
  sqlite3_bind_text(stmt, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, now.c_str(), static_cast<int>(now.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE) store_->fail(rc);
}

void ConnectionRuntime::disconnect(const std::string& id) {
  support::log::Span span("disconnect", kTarget, {{"id", id}, {"connection_id", id}});
  // A live entry whose saved connection is gone still closes; only an id known
  // to neither side is the caller's mistake. The pool's entry is looked up
  // without its provider's lock, which a running batch holds.
  if (!catalogue_->get(id) && !pool_->try_get(id)) throw AppError::from_code(ErrorCode::RES_001);
  if (auto opening = openings_.get(id)) opening->cancel();
  catalogue_->remove_runtime_password(id);
  if (options_.stop_subscriptions) options_.stop_subscriptions(id);
  pool_->disconnect(id);
}

void ConnectionRuntime::reconnect(const std::string& id) {
  support::log::Span span("reconnect", kTarget, {{"id", id}, {"connection_id", id}});
  if (!catalogue_->get(id)) throw AppError::from_code(ErrorCode::RES_001);
  pool_->reset_retry_state(id);
  bool recreated = false;
  try {
    recreated = pool_->get_or_create(id);
  } catch (const AppError&) {
    // The full connect below reports what is wrong.
  }
  if (!recreated) {
    connect(id, std::nullopt);
    return;
  }
  catalogue_->add_active(id);
  update_last_connected(id);
}

void ConnectionRuntime::set_runtime_password(const std::string& id, std::optional<SecretString> password) {
  if (!catalogue_->get(id)) throw AppError::from_code(ErrorCode::RES_001);
  if (password) {
    catalogue_->set_runtime_password(id, std::move(*password));
  } else {
    catalogue_->remove_runtime_password(id);
  }
}

bool ConnectionRuntime::prompt_host_key(const std::string& host, std::uint16_t port, const std::string& fingerprint,
                                        const providers::ssh_tunnel::HostKeyFacts& facts,
                                        const runtime::CancellationToken* cancel) {
  const std::string request_id = domain::new_uuid_v4();
  auto [sender, receiver] = runtime::oneshot<bool>();
  {
    std::scoped_lock lock(prompts_mutex_);
    pending_host_key_prompts_[request_id] = std::move(sender);
    asked_host_key_prompts_.insert(request_id);
  }
  bool answer = false;
  nlohmann::ordered_json payload;
  payload["requestId"] = request_id;
  payload["host"] = host;
  payload["port"] = port;
  payload["fingerprint"] = fingerprint;
  payload["keyType"] = facts.key_type;
  // Other types on record mean this server was known by another key: the page warns.
  payload["recordedKeyTypes"] = facts.recorded_types;
  if (events_ && !events_->closed() && events_->sink() && events_->sink()->emit("ssh-host-key-prompt", payload)) {
    auto received = receiver.recv_for(options_.host_key_answer_limit,
                                      cancel != nullptr ? *cancel : runtime::CancellationToken());
    answer = received.has_value() && received.value();
  }
  std::scoped_lock lock(prompts_mutex_);
  pending_host_key_prompts_.erase(request_id);
  return answer;
}

void ConnectionRuntime::respond_host_key(const std::string& request_id, bool trusted) {
  runtime::OneshotSender<bool> sender;
  {
    std::scoped_lock lock(prompts_mutex_);
    auto it = pending_host_key_prompts_.find(request_id);
    if (it == pending_host_key_prompts_.end()) {
      // Answered already or given up on: a late click changes nothing. An id
      // never asked is a caller's mistake.
      if (asked_host_key_prompts_.contains(request_id)) return;
      throw AppError(ErrorCode::RES_001, "No host key question with id '" + request_id + "' was asked");
    }
    sender = std::move(it->second);
    pending_host_key_prompts_.erase(it);
  }
  sender.send(trusted);  // a waiter that gave up is ignored
}

void ConnectionRuntime::switch_database(const std::string& id, const std::string& name) {
  support::log::Span span("switch_database", kTarget, {{"connection_id", id}, {"database_name", name}, {"database", name}});
  pool_->switch_database(id, name);
}

std::optional<std::string> ConnectionRuntime::current_database(const std::string& id) { return pool_->current_database(id); }

std::optional<std::string> ConnectionRuntime::current_schema(const std::string& id) {
  return pool_->current_schema(id);
}

std::uint64_t ConnectionRuntime::connect_generation(const std::string& id) const {
  std::scoped_lock lock(generation_mutex_);
  auto it = connect_generations_.find(id);
  return it == connect_generations_.end() ? 0 : it->second;
}

std::optional<std::string> ConnectionRuntime::server_version(const std::string& id) {
  const auto connection = catalogue_->get_for_secret_use(id);
  if (!connection || !requires_cli_tools(connection->type)) return std::nullopt;
  const bool was_live = pool_->is_connected(id);
  std::optional<providers::ProviderHandle> opened;
  std::uint64_t generation = 0;
  if (!was_live) {
    try {
      open(id, std::nullopt);
    } catch (const AppError&) {
      return std::nullopt;
    }
    opened = pool_->try_get(id);
    generation = connect_generation(id);
  }
  std::optional<std::string> version;
  try {
    if (options_.server_version) version = options_.server_version(id);
  } catch (const AppError&) {
  }
  // Close only the entry opened here, and only when no user connect came since.
  if (opened && pool_->try_get(id) == opened && connect_generation(id) == generation) {
    try {
      pool_->disconnect(id);
    } catch (const AppError&) {
    }
  }
  return version;
}

SecretString ConnectionRuntime::connection_url(const std::string& id) {
  const auto connection = catalogue_->get_for_secret_use(id);
  if (!connection) throw AppError::from_code(ErrorCode::RES_001);
  return providers::url_builder::build_connection_url(connection->config);
}

namespace {

// Opening a SQLite path creates the file; a test must leave the disk as it was.
void refuse_missing_sqlite_file(const domain::TestConnectionRequest& request) {
  if (request.type != domain::DatabaseType::Sqlite || !request.config.file_path) return;
  const std::string& path = *request.config.file_path;
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    throw AppError(ErrorCode::CONN_001, fmt::format("The database file does not exist: {}", path));
  }
}

}  // namespace

bool ConnectionRuntime::test(const domain::TestConnectionRequest& request, const std::optional<std::string>& test_id) {
  support::log::Span span("test", kTarget, {{"test_id", test_id.value_or("")}, {"db_type", std::string(domain::wire_name(request.type))}});
  ConnectionService::check_engine_settings(request.type, request.config);
  // The same refusals as a connect, so that a test never passes what a connect refuses.
  request.config.check_ssl_with_tunnel();
  providers::tls_files::check_connection_files(request.config);
  refuse_missing_sqlite_file(request);
  const std::string key = test_id.value_or("test_" + domain::new_uuid_v4());
  if (test_id) {
    std::scoped_lock lock(tests_mutex_);
    started_tests_.insert(*test_id);
  }
  std::optional<AppError> failure;
  {
    // Registered until the pool's connect returns, as for a connect.
    const OpeningEntry opening(openings_, key);
    ResolvedRoute route = resolve_with_prompt(request.config, &opening.token());
    refuse_if_cancelled(opening, route);
    if (options_.route_ready) options_.route_ready(key);
    const auto tunnel = route.tunnel;
    try {
      pool_->connect(key, route.url.str(), driver_options(request.config), std::nullopt, request.type,
                     providers::provider_settings::derive(request.type, request.config), std::move(route.tunnel),
                     &opening.token());
    } catch (const AppError& e) {
      failure = with_tunnel_cause(e, tunnel.get());
    }
  }
  try {
    pool_->disconnect(key);
  } catch (const AppError&) {
  }
  span.record("success", failure ? "false" : "true");
  if (failure) throw *failure;
  return true;
}

bool ConnectionRuntime::test_with_stored_secrets(domain::TestConnectionRequest request,
                                                 const std::optional<std::string>& test_id,
                                                 const std::optional<std::string>& connection_id) {
  support::log::Span span("test_with_stored_secrets", kTarget, {{"test_id", test_id.value_or("")},
                                                       {"connection_id", connection_id.value_or("")},
                                                       {"db_type", std::string(domain::wire_name(request.type))}});
  if (connection_id) {
    std::optional<std::string> stored_text;
    {
      auto hold = store_->lock();
      sqlite3_stmt* stmt = store_->prepare("SELECT config FROM connections WHERE id = ?1");
      sqlite3_bind_text(stmt, 1, connection_id->c_str(), static_cast<int>(connection_id->size()), SQLITE_TRANSIENT);
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        stored_text = std::string(text != nullptr ? text : "");
      } else if (rc != SQLITE_DONE) {
        store_->fail(rc);
      }
    }
    if (stored_text) {
      domain::ConnectionConfig stored;
      try {
        stored = domain::ConnectionConfig::deserialize(*stored_text);
      } catch (const support::json::JsonError& e) {
        throw AppError::from_json_error(e.what());
      }
      const domain::SecretCipher* cipher = catalogue_->cipher();
      const auto plain_cs = domain::decrypt_stored_connection_string(cipher, stored);
      domain::ConnectionConfig merged = domain::merge_stored_secrets(cipher, request.config, stored, plain_cs);
      if (cipher != nullptr) merged = domain::decrypt_config(*cipher, merged);
      request.config = std::move(merged);
    }
  }
  return test(request, test_id);
}

void ConnectionRuntime::cancel_test(const std::string& test_id) {
  support::log::Span span("cancel_test", kTarget, {{"test_id", test_id}});
  {
    // A late cancel of a test that ended changes nothing; an id no test ran under
    // is a caller's mistake.
    std::scoped_lock lock(tests_mutex_);
    if (!started_tests_.contains(test_id)) {
      throw AppError(ErrorCode::RES_001, "No connection test with id '" + test_id + "' was started");
    }
  }
  if (auto opening = openings_.get(test_id)) opening->cancel();
  try {
    pool_->disconnect(test_id);
  } catch (const AppError&) {
  }
}

}  // namespace quorvelin::services::connections

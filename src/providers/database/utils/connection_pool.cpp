#include "providers/database/utils/connection_pool.h"

#include <fmt/format.h>

#include "providers/database/utils/liveness_probe.h"
#include "providers/support/driver_manager.h"

namespace quorvelin::providers {

using lib::AppError;
using lib::ErrorCode;

namespace {

// The Oracle client options of a connection's options map, read as the backup
// client and `driver_status` read them.
DriverOptions driver_options_for(DatabaseType type, const nlohmann::ordered_json& options) {
  DriverOptions out;
  if (type != DatabaseType::Oracle) return out;
  out.oracle_client_major = driver_manager::oracle_client_major(&options);
  out.oracle_client_dir = driver_manager::oracle_instant_client_dir(&options);
  out.oracle_legacy_auth = driver_manager::oracle_allow_legacy_auth(&options);
  return out;
}

}  // namespace

ConnectionPool::ConnectionPool(std::shared_ptr<const ProviderFactory> factory, AppPaths paths,
                               PoolParameters params, runtime::Runtime& rt, runtime::Clock& clock)
    : params_(params), factory_(std::move(factory)), app_paths_(std::move(paths)), rt_(rt), clock_(clock) {}

void ConnectionPool::set_event_sink(std::shared_ptr<domain::EventHandle> sink) {
  std::scoped_lock lock(slots_mutex_);
  if (!event_sink_) event_sink_ = std::move(sink);
}

void ConnectionPool::set_change_listener(ChangeListener listener) {
  std::scoped_lock lock(slots_mutex_);
  if (!change_listener_) change_listener_ = std::make_shared<const ChangeListener>(std::move(listener));
}

void ConnectionPool::notify_change(const std::string& id) {
  std::shared_ptr<const ChangeListener> listener;
  {
    std::scoped_lock lock(slots_mutex_);
    listener = change_listener_;
  }
  if (listener) (*listener)(id);
}

// ---- providers ----

ProviderHandle ConnectionPool::get(const std::string& id) {
  const ConnectionState state = runtime_state(id);
  // While another caller rebuilds the entry, the kept provider is the dead one being
  // replaced: wait on the creation lock for the fresh one instead of handing it out.
  if (state != ConnectionState::Error && state != ConnectionState::Disconnected &&
      state != ConnectionState::Reconnecting) {
    if (auto entry = providers_.get(id)) return entry->handle;
  }
  if (specs_.contains(id)) get_or_create(id);
  if (auto entry = providers_.get(id)) return entry->handle;
  throw AppError::from_code(ErrorCode::CONN_002);
}

namespace {

// The engines whose runs may name a database other than the connection's: each such
// database gets a connection of its own, so one tab's choice never moves another's.
bool runs_per_database(DatabaseType type) {
  return type == DatabaseType::Postgresql || type == DatabaseType::Cockroachdb || type == DatabaseType::Redshift ||
         type == DatabaseType::Mysql || type == DatabaseType::Mariadb;
}

std::string database_key(const std::string& id, const std::string& database) { return id + '\x1f' + database; }

}  // namespace

ProviderHandle ConnectionPool::get(const std::string& id, const std::optional<std::string>& database) {
  ProviderHandle own = get(id);
  if (!database || database->empty()) return own;
  auto spec = specs_.get(id);
  if (!spec || !runs_per_database(spec->type)) return own;
  auto home = home_databases_.get(id);
  if (!home) {
    // A MariaDB or MySQL connection without a default database sits in none: every
    // named database is another one.
    home = own.lock()->current_database().value_or(std::string());
    home_databases_.put(id, *home);
  }
  if (*home == *database) return own;

  const std::string key = database_key(id, *database);
  if (auto kept = database_providers_.get(key)) return *kept;
  auto creation = creation_lock(id);
  auto hold = creation->lock();
  if (auto kept = database_providers_.get(key)) return *kept;
  std::string url = spec->url;
  try {
    ProviderHandle made = factory_->create_provider(spec->settings, app_paths_, url, spec->driver, spec->type);
    made.lock()->switch_database(*database);
    database_providers_.put(key, made);
    return made;
  } catch (const AppError& e) {
    throw AppError(ErrorCode::SCHEMA_004, fmt::format("Cannot open database '{}': {}", *database, e.message()));
  }
}

void ConnectionPool::drop_database_providers(const std::string& id) {
  home_databases_.remove(id);
  const std::string prefix = id + '\x1f';
  auto removed = database_providers_.remove_if(
      [&](const std::string& key, const ProviderHandle&) { return key.rfind(prefix, 0) == 0; });
  for (auto& [key, handle] : removed) {
    try {
      handle.lock()->disconnect();
    } catch (const AppError&) {
    }
  }
}

std::optional<ProviderHandle> ConnectionPool::try_get(const std::string& id) const {
  if (auto entry = providers_.get(id)) return entry->handle;
  return std::nullopt;
}

std::shared_ptr<ConnectionPool::Lock> ConnectionPool::creation_lock(const std::string& id) {
  return creation_locks_.get_or_insert(id, [] { return std::make_shared<Lock>(); });
}

bool ConnectionPool::get_or_create(const std::string& id) {
  auto creation = creation_lock(id);
  auto hold = creation->lock();

  if (auto entry = providers_.get(id)) {
    if (ping_with_limit(entry->handle, params_.ping_timeout).ok) {
      mark_connected(id);
      return true;
    }
  }
  set_state(id, ConnectionState::Reconnecting, StatusOrigin::System);
  auto spec = specs_.get(id);
  if (!spec) {
    record_failure(id, "No stored connection configuration");
    return false;
  }
  runtime_.update(id, [&](ConnectionRuntimeState& rec) {
    ++rec.attempt_count;
    rec.updated_at = clock_.system_now();
  });

  std::string url = spec->url;
  if (spec->reopener) {
    auto tunnel = tunnels_.get(id);
    if (!tunnel || !*tunnel || (*tunnel)->listener_finished()) {
      ReopenedRoute route = (*spec->reopener)();  // its failure is this operation's only error
      url = route.url;
      if (route.tunnel) {
        tunnels_.put(id, route.tunnel);
        specs_.update(id, [&](ConnectionSpec& s) { s.url = route.url; });
      }
    }
  }

  std::optional<ProviderHandle> handle;
  try {
    handle = factory_->create_provider(spec->settings, app_paths_, url, spec->driver, spec->type);
  } catch (const AppError& e) {
    // The service's internal marker is no part of what the person reads.
    AppError shown = e;
    shown.remove_context(liveness_probe::kMarker);
    record_failure(id, fmt::format("Failed to create provider: {}", shown.to_string()));
    return false;
  }
  if (spec->selected_database) {
    try {
      handle->lock()->switch_database(*spec->selected_database);
    } catch (const AppError&) {
      // The new provider stays on its default database.
    }
  }
  install_provider(id, *handle);
  mark_connected(id);
  return true;
}

void ConnectionPool::connect(const std::string& id, const std::string& url, const nlohmann::ordered_json& options,
                             std::optional<TunnelReopener> reopener, DatabaseType type,
                             std::optional<ProviderSettings> settings, std::shared_ptr<SshTunnel> tunnel,
                             const runtime::CancellationToken* called_off) {
  const UtcTime now = clock_.system_now();
  runtime_.upsert(
      id, [&] { return ConnectionRuntimeState::make(id, now); },
      [&](ConnectionRuntimeState& rec) {
        ++rec.attempt_count;
        rec.updated_at = now;
      });
  set_state(id, ConnectionState::Connecting, StatusOrigin::User);

  ConnectionSpec spec;
  spec.url = url;
  spec.settings = settings.value_or(ProviderSettings::defaults());
  spec.driver = driver_options_for(type, options);
  spec.reopener = std::move(reopener);
  spec.type = type;
  if (auto old = specs_.get(id)) spec.selected_database = old->selected_database;

  // Kept apart from the stored settings: a reconnect must not inherit a connect that was called off.
  // A child of the caller's cancel: one that came before this registration is
  // already in it, so none falls between the two.
  runtime::CancellationToken cancel = called_off != nullptr ? called_off->child_token() : runtime::CancellationToken();
  connect_cancels_.put(id, cancel);
  struct Forget {
    LockedMap<std::string, runtime::CancellationToken>& map;
    const std::string& id;
    const runtime::CancellationToken& mine;
    ~Forget() {
      if (auto current = map.get(id); current && *current == mine) map.remove(id);
    }
  } forget{connect_cancels_, id, cancel};
  ProviderSettings connect_settings = spec.settings;
  connect_settings.connect_cancel = cancel;
  const auto refuse_cancelled = [&] {
    tunnel.reset();
    set_state(id, ConnectionState::Disconnected, StatusOrigin::User);
    throw AppError(ErrorCode::CONN_001, "The connect was cancelled");
  };
  if (cancel.is_cancelled()) refuse_cancelled();

  std::optional<ProviderHandle> handle;
  try {
    handle = factory_->create_provider(connect_settings, app_paths_, url, spec.driver, type);
  } catch (const AppError& e) {
    specs_.put(id, std::move(spec));
    record_failure(id, e.to_string());
    tunnel.reset();
    throw;
  }
  // An engine that does not hear the cancel may still have connected.
  if (cancel.is_cancelled()) {
    try {
      handle->lock()->disconnect();
    } catch (const AppError&) {
      // Dropped with the handle all the same.
    }
    refuse_cancelled();
  }
  if (spec.selected_database) {
    try {
      handle->lock()->switch_database(*spec.selected_database);
    } catch (const AppError&) {
    }
  }
  install_provider(id, *handle);
  // A disconnect cancels before it removes: one that found no entry to remove
  // cancelled before the install, and is seen here.
  if (cancel.is_cancelled()) {
    remove_and_disconnect(id);
    refuse_cancelled();
  }
  if (tunnel) {
    tunnels_.put(id, std::move(tunnel));
  } else {
    tunnels_.remove(id);
  }
  specs_.put(id, std::move(spec));
  set_state(id, ConnectionState::Connected, StatusOrigin::User);
  runtime_.update(id, [&](ConnectionRuntimeState& rec) { rec.renew_lease(params_.lease_duration_ms, clock_.system_now()); });
}

void ConnectionPool::install_provider(const std::string& id, const ProviderHandle& handle) {
  std::shared_ptr<domain::DetachedCanceller> canceller = handle.lock()->detached_canceller();
  // A replaced provider is dropped here, outside the map's lock, without a disconnect.
  auto replaced = providers_.put(id, ProviderEntry{handle, std::move(canceller)});
  replaced.reset();
  home_databases_.remove(id);
  notify_change(id);
}

void ConnectionPool::disconnect(const std::string& id) {
  if (auto connecting = connect_cancels_.get(id)) connecting->cancel();
  WriteGateGuard gate = acquire_write_gate(id);
  auto op = connection_op_lock(id);
  auto hold = op->lock();
  // Without its spec the entry cannot be rebuilt by the next get(): an ended
  // connection stays ended until it is connected again.
  specs_.remove(id);
  remove_and_disconnect(id);
}

void ConnectionPool::remove_and_disconnect(const std::string& id) {
  tunnels_.remove(id);
  transaction_owners_.remove(id);
  auto removed = providers_.remove(id);
  notify_change(id);
  drop_database_providers(id);
  if (!removed) {
    // A connection whose connect failed holds no provider, yet it still ends here:
    // without the event its dot would keep showing the failure.
    const ConnectionState now = runtime_state(id);
    if (now != ConnectionState::Idle && now != ConnectionState::Disconnected) {
      set_state(id, ConnectionState::Disconnected, StatusOrigin::System);
    }
    return;
  }
  removed->handle.lock()->disconnect();
  specs_.update(id, [](ConnectionSpec& s) { s.selected_database.reset(); });
  set_state(id, ConnectionState::Disconnected, StatusOrigin::System);
}

void ConnectionPool::discard_provider(const std::string& id, std::string reason) {
  auto removed = providers_.remove(id);
  if (!removed) return;
  notify_change(id);
  record_failure(id, std::move(reason));
}

void ConnectionPool::close_all() {
  for (auto& [key, handle] : database_providers_.drain()) {
    try {
      handle.lock()->disconnect();
    } catch (const AppError&) {
    }
  }
  home_databases_.drain();
  auto removed = providers_.drain();
  for (const auto& [id, entry] : removed) notify_change(id);
  tunnels_.drain();
  std::vector<runtime::JoinHandle<void>> workers;
  workers.reserve(removed.size());
  for (auto& [id, entry] : removed) {
    workers.push_back(rt_.spawn([handle = entry.handle] {
      try {
        handle.lock()->disconnect();
      } catch (const AppError&) {
      }
    }));
  }
  for (auto& w : workers) w.wait();
}

bool ConnectionPool::is_connected(const std::string& id) {
  auto entry = providers_.get(id);
  if (!entry) return false;
  return entry->handle.lock()->is_connected();
}

bool ConnectionPool::is_in_transaction(const std::string& id) {
  auto entry = providers_.get(id);
  if (!entry) return false;
  return entry->handle.lock()->is_in_transaction();
}

void ConnectionPool::switch_database(const std::string& id, const std::string& name) {
  if (!is_connected(id)) throw AppError::from_code(ErrorCode::CONN_008);
  WriteGateGuard gate = acquire_write_gate(id);
  auto entry = providers_.get(id);
  if (!entry) throw AppError::from_code(ErrorCode::CONN_002);
  entry->handle.lock()->switch_database(name);
  home_databases_.remove(id);
  specs_.update(id, [&](ConnectionSpec& s) { s.selected_database = name; });
}

std::optional<std::string> ConnectionPool::current_database(const std::string& id) {
  if (!is_connected(id)) throw AppError::from_code(ErrorCode::CONN_008);
  auto entry = providers_.get(id);
  if (!entry) throw AppError::from_code(ErrorCode::CONN_002);
  return entry->handle.lock()->current_database();
}

std::optional<std::string> ConnectionPool::current_schema(const std::string& id) {
  if (!is_connected(id)) throw AppError::from_code(ErrorCode::CONN_008);
  auto entry = providers_.get(id);
  if (!entry) throw AppError::from_code(ErrorCode::CONN_002);
  return entry->handle.lock()->current_schema();
}

std::shared_ptr<domain::DetachedCanceller> ConnectionPool::detached_canceller(const std::string& id) const {
  auto entry = providers_.get(id);
  return entry ? entry->canceller : nullptr;
}

// ---- locks ----

std::shared_ptr<ConnectionPool::Lock> ConnectionPool::connection_op_lock(const std::string& id) {
  return op_locks_.get_or_insert(id, [] { return std::make_shared<Lock>(); });
}

std::shared_ptr<ConnectionPool::Lock> ConnectionPool::session_lock(const std::string& session_id) {
  return session_locks_.get_or_insert(session_id, [] { return std::make_shared<Lock>(); });
}

std::shared_ptr<AgentGate> ConnectionPool::agent_gate(const std::string& id) {
  return agent_gates_.get_or_insert(id, [] { return std::make_shared<AgentGate>(); });
}

WriteGateGuard ConnectionPool::acquire_write_gate(const std::string& id) {
  auto gate = agent_gate(id);
  auto lock = gate->try_write_for(params_.write_gate_timeout);
  if (!lock) {
    // Agent writes hold the gate's read side. Without a reader the holder is
    // another disconnect or switch of this connection, itself waiting for the
    // user's own work on it.
    if (gate->readers() > 0) throw AppError::from_code(ErrorCode::TX_007);
    throw AppError(ErrorCode::TX_007,
                   "Your own work on this connection (a batch, a transaction or a query) is still running, and "
                   "another disconnect or database switch is already waiting for it; try again when it ends");
  }
  return WriteGateGuard(std::move(gate), std::move(*lock));
}

std::optional<std::string> ConnectionPool::transaction_owner(const std::string& id) const {
  return transaction_owners_.get(id);
}
void ConnectionPool::set_transaction_owner(const std::string& id, const std::string& session_id) {
  transaction_owners_.put(id, session_id);
}
void ConnectionPool::clear_transaction_owner(const std::string& id) { transaction_owners_.remove(id); }

// ---- log target ----

std::string ConnectionPool::log_target(const std::string& id) const {
  auto spec = specs_.get(id);
  if (!spec) return id;
  std::string_view rest = spec->url;
  if (auto p = rest.find("://"); p != std::string_view::npos) rest.remove_prefix(p + 3);
  if (auto p = rest.rfind('@'); p != std::string_view::npos) rest.remove_prefix(p + 1);
  if (auto p = rest.find('?'); p != std::string_view::npos) rest = rest.substr(0, p);
  if (!spec->selected_database) return std::string(rest);
  if (rest.starts_with('/')) return std::string(rest);
  std::string_view host = rest.substr(0, rest.find('/'));
  return fmt::format("{}/{}", host, *spec->selected_database);
}

}  // namespace quorvelin::providers

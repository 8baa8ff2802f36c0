// ConnectionPort of PostgresProvider: connect options from the connection string,
// the pool, test, ping, database switch and disconnect.
#include <fmt/format.h>

#include <cstdlib>

#include <openssl/x509.h>

#include "providers/database/postgres/provider/connect_options.h"
#include "providers/database/postgres/provider/postgres_provider.h"
#include "providers/database/postgres/provider/provider_run.h"
#include "providers/database/utils/liveness_probe.h"
#include "providers/database/utils/sql/connection_loss.h"
#include "support/log/span.h"

namespace quorvelin::providers::postgres {

using lib::AppError;
using lib::ErrorCode;

namespace {
constexpr std::string_view kTarget = "quorvelin::providers::postgres";
}  // namespace

PostgresProvider::PostgresProvider(domain::ProviderSettings settings, PostgresVariant variant,
                                   runtime::Runtime& runtime)
    : runtime_(runtime),
      settings_(std::move(settings)),
      variant_(variant),
      idle_probe_threshold_ms_(std::make_shared<std::atomic<std::uint64_t>>(idle_probe::kIdleThresholdMs)) {}

PostgresProvider::~PostgresProvider() = default;

std::string PostgresProvider::engine_name() const {
  switch (variant_) {
    case PostgresVariant::CockroachDB: return "CockroachDB";
    case PostgresVariant::Redshift: return "Redshift";
    case PostgresVariant::PostgreSQL: break;
  }
  return "PostgreSQL";
}

std::optional<std::string> PostgresProvider::connection_string() const {
  std::scoped_lock lock(state_mutex_);
  return connection_string_;
}

PoolHandle PostgresProvider::pool_handle() const {
  std::scoped_lock lock(state_mutex_);
  if (!pool_) throw AppError(ErrorCode::CONN_008, "Not connected to database");
  return *pool_;
}

PreparedConnect PostgresProvider::session_connect(const std::string& url) const {
  PreparedConnect prepared = prepare_connect(url, settings_);
  prepared.options.savepoints = variant_ != PostgresVariant::Redshift;
  // Redshift takes no startup options; it keeps the statement checks alone.
  if (settings_.read_only && variant_ != PostgresVariant::Redshift) add_read_only_session(prepared.options);
  return prepared;
}

namespace {

// dblink keeps its connections in the backend, past every transaction and
// reset statement: an authenticated connection to another server that one call
// opened must not serve the next. Only the extension's own C functions are
// called, never a user's function of the same name. False: the session could
// not be cleared and is closed instead.
bool close_remote_links(PgConnection& conn, ResultHandle found) {
  if (PQntuples(found.get()) == 0) return true;
  const std::string schema = PQgetvalue(found.get(), 0, 0);
  found.reset();
  conn.exec_simple(("SELECT " + schema + ".dblink_disconnect(c) FROM pg_catalog.unnest(" + schema +
                    ".dblink_get_connections()) AS c")
                       .c_str());
  // The unnamed connection is listed nowhere; closing it when there is none
  // answers "connection not available".
  try {
    conn.exec_simple(("SELECT " + schema + ".dblink_disconnect()").c_str());
  } catch (const PgError& e) {
    if (e.failure().sqlstate != std::optional<std::string>("08003")) return false;
  }
  return true;
}

}  // namespace

PoolHandle PostgresProvider::create_pool(const std::string& url) const {
  PreparedConnect prepared = session_connect(url);
  ClientPoolOptions options;
  options.max_size = settings_.max_connections == 0 ? 1 : settings_.max_connections;
  options.min_size = 1;
  options.acquire_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(settings_.acquire_timeout);
  options.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(settings_.idle_timeout);
  options.max_lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(settings_.max_lifetime);
  options.test_before_acquire = settings_.validate_before_use;

  ClientPoolHooks<PgConnection> hooks;
  hooks.connect = [connect = prepared.options] { return PgConnection::open(connect); };
  hooks.ping = [](PgConnection& conn) {
    conn.exec_simple("SELECT 1");
    return true;
  };
  if (!options.test_before_acquire) {
    hooks.before_acquire = [threshold = idle_probe_threshold_ms_](PgConnection& conn, std::chrono::milliseconds idle) {
      return idle_probe::probe_if_idle(idle, threshold->load(), [&] { conn.exec_simple("SELECT 1"); });
    };
  }
  // Whatever a call left in its session (advisory locks, temporary tables, SET,
  // LISTEN, an open cursor) must not reach the next caller. The startup options,
  // read-only included, survive it. On PostgreSQL this is DISCARD ALL but for its
  // DEALLOCATE ALL and DISCARD PLANS, so that the statement cache lives on across
  // calls with its plans: the catalogue reads are not planned again after every
  // call. A kept plan leaks nothing: the server plans again by itself when the
  // role, the search path or an object it uses changes.
  const char* reset = "DISCARD ALL";
  bool drops_statements = true;
  if (variant_ == PostgresVariant::PostgreSQL) {
    reset =
        "CLOSE ALL; SET SESSION AUTHORIZATION DEFAULT; RESET ALL; UNLISTEN *; SELECT pg_advisory_unlock_all(); "
        "DISCARD TEMP; DISCARD SEQUENCES; "
        // Last, so that the common case costs no round trip: where the dblink
        // extension's own C functions live, if this database has them.
        "SELECT pg_catalog.quote_ident(n.nspname) FROM pg_catalog.pg_proc p "
        "JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace "
        "JOIN pg_catalog.pg_language l ON l.oid = p.prolang "
        "WHERE p.proname = 'dblink_get_connections' AND p.pronargs = 0 AND l.lanname = 'c' "
        "AND p.probin LIKE '%dblink' "
        "AND EXISTS (SELECT 1 FROM pg_catalog.pg_proc q WHERE q.pronamespace = p.pronamespace "
        "AND q.proname = 'dblink_disconnect' AND q.prolang = p.prolang AND q.probin = p.probin) "
        "LIMIT 1";
    drops_statements = false;
  } else if (variant_ == PostgresVariant::Redshift) {
    reset = "RESET ALL";
    drops_statements = false;
  }
  const bool has_dblink = variant_ == PostgresVariant::PostgreSQL;
  hooks.reset = [reset, drops_statements, has_dblink](PgConnection& conn) {
    if (conn.is_bad() || PQtransactionStatus(conn.raw()) != PQTRANS_IDLE) return false;
    auto last = conn.reset_session(reset, drops_statements);
    return !has_dblink || close_remote_links(conn, std::move(last));
  };
  hooks.cancel = [](PgConnection& conn) {
    return std::function<void()>([handle = conn.cancel_handle()] { handle->send(); });
  };

  PoolHandle handle;
  handle.type_names = std::make_shared<TypeNameCache>();
  handle.key_file = prepared.key_file;
  try {
    handle.pool = PgPool::create(options, std::move(hooks));
  } catch (const PgError& e) {
    throw sql_helpers::connect_failure(e.failure(), e.what(), "Failed to create connection pool");
  }
  try {
    handle.pool->acquire().release();
  } catch (const PgError& e) {
    throw sql_helpers::connect_failure(e.failure(), e.what(), "Failed to establish connection");
  } catch (const ClientPoolError& e) {
    throw sql_helpers::connect_failure(pool_failure(e), e.what(), "Failed to establish connection");
  }
  return handle;
}

void PostgresProvider::connect(std::string_view url) {
  support::log::Span span("connect", kTarget, {{"provider", "postgres"}});
  connect_with_config(url, domain::ProviderSettings::defaults());
}

void PostgresProvider::connect_with_config(std::string_view url, domain::ProviderSettings settings) {
  support::log::Span span("connect_with_config", kTarget, {{"provider", "postgres"}});
  settings_ = std::move(settings);
  std::string text(url);
  PoolHandle handle = blocking([&] { return create_pool(text); });
  std::scoped_lock lock(state_mutex_);
  // A pool held before is dropped, not closed: a fork may still use it.
  pool_ = std::move(handle);
  connection_string_ = std::move(text);
}

void PostgresProvider::disconnect() {
  support::log::Span span("disconnect", kTarget, {{"provider", "postgres"}});
  std::optional<PoolHandle> pool;
  {
    std::scoped_lock lock(state_mutex_);
    pool = std::move(pool_);
    pool_.reset();
    connection_string_.reset();
  }
  // The transaction's connection is not the pool's: closing the pool never
  // waits for it, and it ends with COMMIT or ROLLBACK.
  if (pool) {
    blocking([&] {
      pool->pool->close();
      return true;
    });
  }
}

bool PostgresProvider::is_connected() {
  std::scoped_lock lock(state_mutex_);
  return pool_.has_value();
}

void PostgresProvider::test_connection() {
  PoolHandle handle = pool_handle();
  blocking([&] {
    try {
      auto lease = handle.pool->acquire();
      lease->exec_simple("SELECT 1");
    } catch (const PgError& e) {
      throw AppError(ErrorCode::CONN_001, fmt::format("Connection test failed: {}", e.what()));
    } catch (const ClientPoolError& e) {
      throw AppError(ErrorCode::CONN_001, fmt::format("Connection test failed: {}", e.what()));
    }
    return true;
  });
}

bool PostgresProvider::ping() {
  PoolHandle handle = pool_handle();
  return blocking([&] {
    try {
      auto lease = handle.pool->acquire();
      lease->exec_simple("SELECT 1");
      return true;
    } catch (const PgError& e) {
      return false;
    } catch (const ClientPoolError&) {
      return false;
    }
  });
}

void PostgresProvider::switch_database(std::string_view name) {
  std::optional<std::string> url = connection_string();
  if (!url) throw AppError(ErrorCode::CONN_008, "No connection string available");
  std::optional<std::string> switched = switch_database_url(*url, name);
  if (!switched) throw AppError(ErrorCode::CONN_001, "Cannot parse connection string for database switch");

  std::optional<PoolHandle> old;
  {
    std::scoped_lock lock(state_mutex_);
    old = std::move(pool_);
    pool_.reset();
  }
  try {
    PoolHandle handle = blocking([&] {
      if (old) old->pool->close();
      old.reset();
      return create_pool(*switched);
    });
    std::scoped_lock lock(state_mutex_);
    pool_ = std::move(handle);
    connection_string_ = std::move(*switched);
  } catch (const AppError& e) {
    throw AppError(ErrorCode::SCHEMA_004, fmt::format("Failed to switch to database '{}': {}", name, e.message()));
  }
}

std::unique_ptr<domain::DatabaseProvider> PostgresProvider::fork_session() {
  std::scoped_lock lock(state_mutex_);
  if (!pool_) return nullptr;
  auto fork = std::make_unique<PostgresProvider>(settings_, variant_, runtime_);
  fork->pool_ = pool_;
  // A fork's own transaction opens its dedicated session from the same string.
  fork->connection_string_ = connection_string_;
  fork->running_queries_ = running_queries_;
  fork->idle_probe_threshold_ms_ = idle_probe_threshold_ms_;
  return fork;
}

}  // namespace quorvelin::providers::postgres

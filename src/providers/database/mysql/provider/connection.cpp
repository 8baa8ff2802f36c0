// Connection lifecycle of MySqlProvider: connect, disconnect, liveness checks and
// the database switch.
#include "base/error/app_error.h"
#include "providers/database/mysql/provider/mysql_provider.h"
#include "providers/database/mysql/provider/provider_blocking.h"
#include "providers/database/mysql/provider/statement.h"

namespace quorvelin::providers::mysql {

using lib::AppError;
using lib::ErrorCode;

void MySqlProvider::connect(std::string_view url) { connect_with_config(url, domain::ProviderSettings::defaults()); }

void MySqlProvider::connect_with_config(std::string_view url, domain::ProviderSettings settings) {
  // The token belongs to this one connect. Moving from an optional leaves it engaged, so it is
  // also reset before the settings are stored; otherwise switch_database would reuse it on a later
  // connect.
  const std::optional<runtime::CancellationToken> cancel = std::move(settings.connect_cancel);
  settings.connect_cancel.reset();
  settings_ = std::move(settings);
  MysqlConnectOptions options = parse_mysql_url(url);
  options.read_only = settings_.read_only;
  if (settings_.client_key_password) options.ssl_key_password = *settings_.client_key_password;
  SourceOptions source_options;
  // A limit of 0 would leave a pool that can lend nothing, so at least one connection is allowed.
  source_options.max_connections = std::max<std::uint32_t>(1, settings_.max_connections);
  source_options.acquire_timeout = settings_.acquire_timeout;
  source_options.connect_timeout = settings_.connect_timeout;
  source_options.idle_timeout = settings_.idle_timeout;
  source_options.max_lifetime = settings_.max_lifetime;
  source_options.validate_on_borrow = settings_.validate_before_use;
  auto source = blocking([&] {
    const ConnectCancelScope called_off(cancel ? &*cancel : nullptr);
    std::shared_ptr<ClientSource> created;
    try {
      created = std::make_shared<ClientSource>(std::move(options), source_options);
    } catch (const MysqlException& e) {
      throw connect_failure(e.error(), "Failed to create connection pool");
    }
    try {
      // Borrows one connection and returns it at once, so that a wrong host or password fails here
      // and not at the first query. The new source is published only after this succeeds.
      Lease first = created->acquire();
    } catch (const MysqlException& e) {
      throw connect_failure(e.error(), "Failed to establish connection");
    }
    return created;
  });
  // The source held before is left to its other holders (a fork), not closed.
  source_->set(std::move(source));
  // Stored last, so a failed connect does not record its URL.
  url_ = std::string(url);
}

void MySqlProvider::disconnect() {
  {
    // The lock covers just the transaction state and is released before the pool is closed below.
    std::scoped_lock lock(transaction_->mutex);
    // An open transaction ends when the server sees its connection close.
    transaction_->connection.reset();
    transaction_->pinned.reset();
  }
  // Taken before the slot is cleared, since the pointer is still needed to close the source.
  std::shared_ptr<ClientSource> source = source_->get();
  source_->set(nullptr);
  if (source) blocking([&] { source->close(); });
  url_.reset();
}

// Tells whether a source is held, without asking the server; ping does the round trip.
bool MySqlProvider::is_connected() { return source_->get() != nullptr; }

bool MySqlProvider::ping() {
  std::shared_ptr<ClientSource> source = source_->get();
  if (!source) return false;
  return blocking([&] {
    try {
      Lease lease = source->acquire();
      BoundParams none;
      execute_prepared(lease.client(), "SELECT 1", none);
      return true;
    } catch (const std::exception&) {
      // Failing to borrow a connection and failing to run the statement give the same answer,
      // false, where test_connection throws the reason.
      return false;
    }
  });
}

void MySqlProvider::test_connection() {
  std::shared_ptr<ClientSource> source = require_source();
  blocking([&] {
    try {
      Lease lease = source->acquire();
      BoundParams none;
      execute_prepared(lease.client(), "SELECT 1", none);
    } catch (const MysqlException& e) {
      throw with_text(ErrorCode::CONN_001, "Connection test failed: ", e.error());
    }
  });
}

// The common entry check of the operations that need a pool: it throws CONN_008 when disconnected.
// The returned shared pointer keeps the source object alive for the caller even if disconnect
// clears the slot meanwhile.
std::shared_ptr<ClientSource> MySqlProvider::require_source() const {
  std::shared_ptr<ClientSource> source = source_->get();
  if (!source) throw AppError::from_code(ErrorCode::CONN_008);
  return source;
}

std::optional<std::string> MySqlProvider::current_database() {
  std::shared_ptr<ClientSource> source = require_source();
  FetchedRows rows = blocking([&] {
    try {
      Lease lease = source->acquire();
      BoundParams none;
      return fetch_all(lease.client(), "SELECT DATABASE()", none);
    } catch (const MysqlException& e) {
      throw classified(ErrorCode::QUERY_001, "Failed to get current database: ", e.error());
    }
  });
  // DATABASE() is NULL when the session has no default database, which is an ordinary answer here
  // and not an error.
  if (rows.rows.empty() || rows.rows[0].empty() || rows.rows[0][0].form == helpers::RawCell::Form::Null) {
    return std::nullopt;
  }
  const std::string& name = rows.rows[0][0].bytes;
  if (!helpers::is_valid_utf8(name)) {
    throw AppError(ErrorCode::QUERY_001, "Failed to extract database name: the name is not valid UTF-8");
  }
  return name;
}

void MySqlProvider::switch_database(std::string_view name) {
  if (!url_) throw AppError::from_code(ErrorCode::CONN_008);
  // Worked out before disconnect, which clears url_. A URL that cannot be rewritten therefore
  // leaves the present connection untouched, while a failure of the later connect leaves the
  // provider disconnected.
  std::optional<std::string> rewritten = with_database(*url_, name);
  if (!rewritten) throw AppError(ErrorCode::CONN_001, "Cannot parse connection string for database switch");
  disconnect();
  // The same settings, read-only mode included, on the other database.
  connect_with_config(*rewritten, settings_);
}

}  // namespace quorvelin::providers::mysql

// Connection lifecycle of SqliteProvider: connect, disconnect, test and ping.
#include <fmt/format.h>

#include "providers/database/sqlite/provider/sqlite_provider.h"
#include "providers/database/sqlite/provider/statement.h"
#include "providers/database/sqlite/provider/statement_run.h"
#include "support/log/span.h"

namespace quorvelin::providers::sqlite {

namespace {
constexpr std::string_view kTarget = "quorvelin::providers::sqlite";
constexpr std::string_view kScheme = "sqlite://";
}  // namespace

SqliteProvider::SqliteProvider(domain::ProviderSettings settings, runtime::Runtime& runtime)
    : runtime_(runtime), settings_(std::move(settings)) {}

// Disconnecting twice is harmless: the second call finds no connection and returns early.
SqliteProvider::~SqliteProvider() { disconnect(); }

void SqliteProvider::connect(std::string_view url) {
  support::log::Span span("connect", kTarget, {{"provider", "sqlite"}});
  connect_with_config(url, domain::ProviderSettings::defaults());
}

// The file is opened before connection_ and db_path_ are touched, so when opening throws, both
// keep their former values. The lock is taken only for the final swap, not while the file is being
// opened.
void SqliteProvider::connect_with_config(std::string_view url, domain::ProviderSettings settings) {
  support::log::Span span("connect_with_config", kTarget, {{"provider", "sqlite"}});
  settings_ = std::move(settings);
  std::string path(url.starts_with(kScheme) ? url.substr(kScheme.size()) : url);
  auto connection = on_blocking_pool(runtime_, [path, ro = settings_.read_only] { return SqliteConnection::open(path, ro); });
  gate_.set_interrupt_handle(connection->interrupt_handle());
  std::scoped_lock lock(state_mutex_);
  connection_ = std::move(connection);
  db_path_ = std::move(path);
  // A reason left by an earlier discard must not show up in a later "Not connected" error.
  discarded_because_.reset();
}

void SqliteProvider::disconnect() {
  support::log::Span span("disconnect", kTarget, {{"provider", "sqlite"}});
  // The gate gives up its interrupt handle before the connection it came from is let go.
  gate_.set_interrupt_handle(std::nullopt);
  gate_.reset();
  std::shared_ptr<SqliteConnection> dropped;
  {
    std::scoped_lock lock(state_mutex_);
    // Only the pointer is moved out under the lock; releasing it comes after the block, so a slow
    // close does not hold up callers waiting for state_mutex_.
    dropped = std::move(connection_);
    db_path_.reset();
    discarded_because_.reset();
  }
  // The last holder closes the connection: here, or a statement still running on it.
  if (!dropped) return;
  try {
    on_blocking_pool(runtime_, [c = dropped]() mutable { c.reset(); });
  } catch (const std::exception&) {
    // The runtime is shutting down: close here instead.
  }
}

bool SqliteProvider::is_connected() {
  std::scoped_lock lock(state_mutex_);
  return connection_ != nullptr;
}

std::optional<std::string> SqliteProvider::db_path() const {
  std::scoped_lock lock(state_mutex_);
  return db_path_;
}

// Hands out a shared reference, so the connection outlives a disconnect that happens while the
// caller is still using it. Without one it throws CONN_008, adding the reason if the last
// connection was discarded.
std::shared_ptr<SqliteConnection> SqliteProvider::require_connection() const {
  std::scoped_lock lock(state_mutex_);
  if (!connection_) {
    if (discarded_because_) {
      throw lib::AppError(lib::ErrorCode::CONN_008,
                          fmt::format("Not connected to database: {}; connect again", *discarded_because_));
    }
    throw lib::AppError(lib::ErrorCode::CONN_008, "Not connected to database");
  }
  return connection_;
}

void SqliteProvider::discard_connection(const std::shared_ptr<SqliteConnection>& stuck, std::string reason) {
  {
    std::scoped_lock lock(state_mutex_);
    // A reconnect may have replaced the stuck connection meanwhile; the new one is then left
    // alone.
    if (connection_ != stuck) return;
    connection_.reset();
    db_path_.reset();
    discarded_because_ = std::move(reason);
    gate_.set_interrupt_handle(std::nullopt);
  }
}

void SqliteProvider::set_read_only_seam_for_tests(std::function<void(ReadOnlySeamPoint)> seam) {
  std::scoped_lock lock(state_mutex_);
  read_only_seam_ = std::move(seam);
}

namespace {
// "SELECT 1" on the connection: nothing when it returned a row, else SQLite's text.
std::optional<std::string> select_one(SqliteConnection& connection) {
  // Held until the error text has been read, because SQLite keeps the last error per connection
  // and another statement could overwrite it.
  auto guard = connection.lock();
  try {
    auto stmt = sqlite_helpers::prepare(guard->db(), "SELECT 1");
    int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_ROW) return std::nullopt;
    // SQLITE_DONE is not an error, so SQLite would have no useful message for it.
    return rc == SQLITE_DONE ? std::string("no row returned") : sqlite_error_text(guard->db());
  } catch (const sqlite_helpers::SqliteFailure& f) {
    return f.text();
  }
}

// A failing SELECT 1 comes back as text, while a failure to run the task itself is thrown as
// SYS_009. The captured pointer keeps the connection open until the task ends.
std::optional<std::string> run_select_one(runtime::Runtime& runtime, std::shared_ptr<SqliteConnection> connection) {
  try {
    return on_blocking_pool(runtime, [connection] { return select_one(*connection); });
  } catch (const lib::AppError& e) {
    throw lib::AppError(lib::ErrorCode::SYS_009, fmt::format("ping task failed: {}", e.message()));
  }
}
}  // namespace

// Throws CONN_008 when there is no connection and CONN_001 when the query fails on an existing
// one.
void SqliteProvider::test_connection() {
  auto failure = run_select_one(runtime_, require_connection());
  if (failure) throw lib::AppError(lib::ErrorCode::CONN_001, fmt::format("Connection test failed: {}", *failure));
}

// False for both a missing connection and a failed query, but SYS_009 from run_select_one still
// reaches the caller. The pointer is copied under the lock and the query runs outside it.
bool SqliteProvider::ping() {
  std::shared_ptr<SqliteConnection> connection;
  {
    std::scoped_lock lock(state_mutex_);
    connection = connection_;
  }
  return connection && !run_select_one(runtime_, std::move(connection));
}

}  // namespace quorvelin::providers::sqlite

// MssqlProvider's object, connection operations, classification and statement builders.
#include "providers/database/mssql/provider/mssql_provider.h"

#include <fmt/format.h>

#include "providers/database/mssql/provider/connection.h"
#include "providers/database/mssql/provider/query.h"
#include "providers/database/utils/sql/filtered_select.h"
#include "providers/database/utils/sql/schema_introspection.h"
#include "providers/database/utils/sql/sql_classifier.h"
#include "providers/database/utils/sql/sql_quoting.h"
#include "providers/database/utils/sql/sql_text.h"
#include "providers/database/utils/sql/statement_builders.h"
#include "providers/database/utils/sql/table_names.h"
#include "support/log/span.h"

namespace quorvelin::providers::mssql {

using lib::AppError;
using lib::ErrorCode;

// Takes a ticket and waits until it is served. With both counters at 5, the first caller draws 5
// and enters; the next draws 6 and sleeps until the first guard is destroyed. The mutex is held
// only while drawing and waiting, so it is the ticket that protects the client afterwards. A
// thread that already holds a guard must not take another on the same slot: its second ticket
// would wait for its first for ever.
TransactionSlot::Guard::Guard(TransactionSlot& slot) : slot_(slot) {
  std::unique_lock lock(slot_.mutex_);
  std::uint64_t ticket = slot_.next_ticket_++;
  slot_.turn_.wait(lock, [&] { return slot_.serving_ == ticket; });
}

TransactionSlot::Guard::~Guard() {
  {
    std::scoped_lock lock(slot_.mutex_);
    ++slot_.serving_;
  }
  // Every waiter has to be woken, because each waits for its own number. Waking a single one could
  // pick a later ticket, which would go back to sleep while the next in line is never told.
  slot_.turn_.notify_all();
}

namespace {

// Holds its own reference to the registry and none to the provider, so a cancel can be sent while
// the provider is busy, or after it has been destroyed.
class RegistryCanceller final : public domain::DetachedCanceller {
 public:
  explicit RegistryCanceller(std::shared_ptr<lifecycle::RequestRegistry> registry) : registry_(std::move(registry)) {}
  domain::CancelOutcome cancel(const domain::QueryId& id) override { return lifecycle::cancel_query(*registry_, id); }

 private:
  std::shared_ptr<lifecycle::RequestRegistry> registry_;
};

std::string schema_or_dbo(std::string_view schema) { return schema.empty() ? "dbo" : std::string(schema); }

// "schema.table" for the shared builders, which quote each dotted part; names
// given apart go in brackets, so that a dot inside one stays in it.
std::string dotted(const domain::TableRef& table) {
  // Without a container the name goes on unquoted, so "sales.orders" is still split into schema
  // and table by the builders. With container "sales" and name "a.b" the result is [sales].[a.b].
  if (!table.container || table.container->empty()) return table.name;
  return sql_quoting::quote_identifier(SqlFlavor::Mssql, *table.container) + "." +
         sql_quoting::quote_identifier(SqlFlavor::Mssql, table.name);
}

}  // namespace

// Opens no connection: the pool slot starts empty, and the port counts as disconnected until a
// connect succeeds.
MssqlProvider::MssqlProvider(domain::ProviderSettings settings, lifecycle::RegistryLimits limits)
    : settings_(std::move(settings)),
      pool_(std::make_shared<PoolSlot>()),
      transaction_(std::make_shared<TransactionSlot>()),
      registry_(std::make_shared<lifecycle::RequestRegistry>(limits)),
      generation_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

MssqlProvider::~MssqlProvider() = default;

// Hands out a shared reference taken under the lock. A caller keeps its pool alive even when
// disconnect or a new connect empties or replaces the slot meanwhile.
std::shared_ptr<pool::MssqlPool> MssqlProvider::current_pool() const {
  std::scoped_lock lock(pool_->mutex);
  return pool_->pool;
}

constexpr std::string_view kTarget = "quorvelin::providers::mssql";

// The defaults replace the settings given to the constructor; use connect_with_config to choose
// others.
void MssqlProvider::connect(std::string_view url) {
  support::log::Span span("connect", kTarget, {{"provider", "mssql"}});
  connect_with_config(url, domain::ProviderSettings::defaults());
}

// Builds a new pool and proves it with a check-out and a SELECT 1 before storing it. When any of
// these steps throws, the previous pool and URL stay as they were. TDS and pool failures become
// CONN_001, with a text that tells the stage; an error from parsing the string passes through as
// it is.
void MssqlProvider::connect_with_config(std::string_view url, domain::ProviderSettings settings) {
  support::log::Span span("connect_with_config", kTarget, {{"provider", "mssql"}});
  settings_ = std::move(settings);
  auto options = connection::parse_connection_string(url);
  auto pool_settings = pool::PoolSettings::from(settings_);
  auto config = connection::build_tds_config(options, pool_settings.acquire_timeout);
  std::shared_ptr<pool::MssqlPool> pool;
  try {
    pool = pool::MssqlPool::create(std::move(config), generation_, pool_settings);
  } catch (const tds::TdsException& e) {
    throw AppError(ErrorCode::CONN_001, fmt::format("Failed to establish MSSQL connection: {}", e.error().text()));
  } catch (const ClientPoolError& e) {
    throw AppError(ErrorCode::CONN_001, fmt::format("Failed to create MSSQL connection pool: {}", e.what()));
  }
  {
    // The lease lives in a block of its own, so that the test client is let go before the pool is
    // published to other threads.
    pool::ClientLease lease;
    try {
      lease = pool->checkout();
    } catch (const tds::TdsException& e) {
      throw AppError(ErrorCode::CONN_001, fmt::format("Failed to establish MSSQL connection: {}", e.error().text()));
    } catch (const ClientPoolError& e) {
      throw AppError(ErrorCode::CONN_001, fmt::format("Failed to establish MSSQL connection: {}", e.what()));
    }
    try {
      pool::run_batch(*lease, "SELECT 1");
    } catch (const tds::TdsException& e) {
      throw AppError(ErrorCode::CONN_001, fmt::format("MSSQL connection handshake failed: {}", e.error().text()));
    }
  }
  {
    std::scoped_lock lock(pool_->mutex);
    pool_->pool = std::move(pool);
  }
  url_ = std::string(url);
}

// Waits its turn in the transaction slot first, so a statement running on the transaction's client
// finishes before that client is dropped. The slot is released before the pool's mutex is taken,
// so the two are not held together here.
void MssqlProvider::disconnect() {
  support::log::Span span("disconnect", kTarget, {{"provider", "mssql"}});
  {
    TransactionSlot::Guard guard(*transaction_);
    // No ROLLBACK: closing the session rolls the transaction back, and nothing may
    // ever run inside it again.
    if (guard.client()) {
      // The client is marked as discarded before the lease lets go of it, so that a session with
      // an open transaction is not handed to another caller.
      guard.client().discard();
      guard.client().release();
    }
  }
  {
    std::scoped_lock lock(pool_->mutex);
    pool_->pool.reset();
  }
  url_.reset();
}

// Tells only whether a pool is present and does not contact the server; ping does that.
bool MssqlProvider::is_connected() { return current_pool() != nullptr; }

// Uses a pooled client and not the transaction's, so it does not queue behind a statement of an
// open transaction. Any exception, including a failed check-out, turns into false.
bool MssqlProvider::ping() {
  auto pool = current_pool();
  if (!pool) return false;
  try {
    pool::with_client_retry(pool, [](pool::PooledClient& c) { return pool::run_batch(c, "SELECT 1").size(); });
    return true;
  } catch (...) {
    return false;
  }
}

void MssqlProvider::test_connection() {
  if (!current_pool()) throw AppError(ErrorCode::CONN_008, "Not connected to database");
  if (!ping()) throw AppError(ErrorCode::CONN_001, "Connection test failed: the server did not answer SELECT 1");
}

// The fork shares the pool, the request registry and the generation counter, but keeps its own
// transaction slot, so its transactions are separate from this object's. Sharing the registry lets
// a cancel through either object find a statement started by the other. The pool slot is also its
// own: disconnecting the fork leaves this object connected. Returns null when there is no pool to
// share.
std::unique_ptr<domain::DatabaseProvider> MssqlProvider::fork_session() {
  auto pool = current_pool();
  if (!pool) return nullptr;
  auto fork = std::make_unique<MssqlProvider>(settings_);
  fork->pool_->pool = std::move(pool);
  fork->registry_ = registry_;
  fork->generation_ = generation_;
  fork->url_ = url_;
  return fork;
}

domain::ReadOnlyVerdict MssqlProvider::is_read_only_query(std::string_view sql) const {
  auto verdict = sql_classifier::is_read_only(sql, domain::SqlDialect::SqlServer);
  return {verdict.read_only, verdict.kind};
}

bool MssqlProvider::has_row_limit(std::string_view sql) const { return query::has_row_limit(sql); }

std::uint8_t MssqlProvider::auto_limit_verdict(std::string_view sql) const { return query::auto_limit_verdict(sql); }

// The beginning of the text decides, without regard to case. " select * from t;" counts, and
// SELECT may be followed directly by "*" or "(", whereas WITH needs a space after it.
bool MssqlProvider::is_plain_select(std::string_view sql) const {
  std::string_view text = sql;
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);
  std::string upper = sql_text::ascii_upper(sql_text::trim(text));
  return upper.starts_with("SELECT") || upper.starts_with("WITH ");
}

// Goes straight to the registry and stays out of the transaction slot: a statement on the
// transaction's client holds its turn while it runs, so a cancel queued there would wait for the
// very statement it should stop.
domain::CancelOutcome MssqlProvider::cancel_query(const domain::QueryId& query_id) {
  return lifecycle::cancel_query(*registry_, query_id);
}

std::shared_ptr<domain::DetachedCanceller> MssqlProvider::detached_canceller() const {
  return std::make_shared<RegistryCanceller>(registry_);
}

std::string MssqlProvider::build_browse_query(const domain::BrowseRequest& request) {
  std::string sql = sql_helpers::build_filtered_select(SqlFlavor::Mssql, std::nullopt, dotted(request.table),
                                                       sql_helpers::filter_conditions(request.filters), request.columns,
                                                       request.column_types ? &*request.column_types : nullptr);
  // Sort columns keep their order of priority: name descending, then id, gives ORDER BY [name]
  // DESC, [id] ASC.
  for (std::size_t i = 0; i < request.sort.size(); ++i) {
    sql += i == 0 ? " ORDER BY " : ", ";
    sql += sql_quoting::quote_identifier(SqlFlavor::Mssql, request.sort[i].column);
    sql += request.sort[i].descending ? " DESC" : " ASC";
  }
  if (request.limit || request.offset) {
    // T-SQL accepts OFFSET only after an ORDER BY, so an unsorted request gets one that imposes no
    // order. Rows may then come in a different order from one page to the next.
    if (request.sort.empty()) sql += " ORDER BY (SELECT NULL)";
    // FETCH cannot stand without OFFSET, so a missing offset is written as 0: a limit of 50 alone
    // gives OFFSET 0 ROWS FETCH NEXT 50 ROWS ONLY. An offset alone leaves out the FETCH part.
    sql += fmt::format(" OFFSET {} ROWS", request.offset.value_or(0));
    if (request.limit) sql += fmt::format(" FETCH NEXT {} ROWS ONLY", *request.limit);
  }
  return sql;
}

std::vector<std::string> MssqlProvider::build_truncate_statement(const domain::TableRef& table,
                                                                 const domain::TruncateOptions& options) {
  return sql_helpers::build_truncate(SqlFlavor::Mssql, std::nullopt, dotted(table), options);
}

// Turns positional cells into objects keyed by column name, the form the shared builder takes, and
// passes the column types beside them.
std::string MssqlProvider::build_insert_statement(const domain::InsertRequest& request) {
  std::map<std::string, std::string> types;
  for (const auto& column : request.columns) types[column.name] = column.data_type;
  std::vector<domain::JsonValue> rows;
  for (const auto& cells : request.rows) {
    domain::JsonValue row = domain::JsonValue::object();
    // Stops at the shorter of the two lists. With columns id and name, the cells {7} give {"id":
    // 7} with no key for name, and a third cell would be ignored.
    for (std::size_t i = 0; i < cells.size() && i < request.columns.size(); ++i) row[request.columns[i].name] = cells[i];
    rows.push_back(std::move(row));
  }
  return sql_helpers::build_insert(SqlFlavor::Mssql, std::nullopt, dotted(request.table), rows, &types).sql;
}

std::vector<std::string> MssqlProvider::build_drop_statement(const domain::DropRequest& request) {
  // These two kinds are refused before any SQL is built, as SQL Server has no object that such a
  // statement could drop.
  if (request.kind == domain::ObjectKind::MaterializedView || request.kind == domain::ObjectKind::Collection) {
    throw AppError(ErrorCode::VALID_001, fmt::format("MSSQL cannot drop object of type '{}'",
                                                     domain::object_kind_name(request.kind)));
  }
  // An empty schema is treated like a missing one, so the name never starts with a dot.
  std::string name = request.schema && !request.schema->empty() ? *request.schema + "." + request.name : request.name;
  return sql_helpers::build_drop_object(SqlFlavor::Mssql, std::nullopt, name, request.kind);
}

std::string MssqlProvider::build_rename_table_statement(std::string_view container, std::string_view old_name,
                                                        std::string_view new_name) const {
  // The old name carries its schema: sp_rename would otherwise look in dbo and could
  // rename another schema's table of the same name.
  std::string old_qualified = sql_quoting::quote_identifier(SqlFlavor::Mssql, schema_or_dbo(container)) + "." +
                              sql_quoting::quote_identifier(SqlFlavor::Mssql, old_name);
  // The old name is quoted twice, first in brackets as an identifier, then escaped for the string
  // literal: it's in an empty container becomes N'[dbo].[it''s]'. The new name is only escaped,
  // because sp_rename takes it literally and brackets would become part of the table's name.
  return fmt::format("EXEC sp_rename N'{}', N'{}'", sql_quoting::escape_literal(old_qualified),
                     sql_quoting::escape_literal(new_name));
}

domain::BoundStatement MssqlProvider::build_update_cell_statement(const domain::UpdateCellRequest& request) const {
  return sql_helpers::update_cell_sql(SqlFlavor::Mssql, dotted(request.table), request.row_id, request.column,
                                      request.new_value);
}

domain::DatabaseInfoQueries MssqlProvider::database_info_queries() const {
  return sql_helpers::database_info_sql(SqlFlavor::Mssql);
}

// The container is ignored; the schema comes from the table text, with dbo as the fallback.
// "orders" gives "-- STRUCTURE: [dbo].[orders] (catalog batch)" and "-- TABLE INFO: orders". Both
// begin as SQL comments, so they do nothing if run.
domain::MetadataStatementLabels MssqlProvider::metadata_statement_labels(std::string_view,
                                                                         std::string_view table) const {
  auto [schema, name] = sql_helpers::split_schema_object(SqlFlavor::Mssql, table, "dbo");
  return {fmt::format("-- STRUCTURE: {}.{} (catalog batch)", sql_quoting::quote_identifier(SqlFlavor::Mssql, schema),
                      sql_quoting::quote_identifier(SqlFlavor::Mssql, name)),
          fmt::format("-- TABLE INFO: {}", table)};
}

std::string MssqlProvider::table_schema_query(std::string_view container, std::string_view table) const {
  return schema_introspection::table_schema_query(schema_introspection::IntrospectionDialect::SqlServer, container,
                                                  table);
}

// Reads the result of table_schema_query. Both must name the same dialect, since the parser
// depends on the columns that query selects.
std::vector<domain::ResultColumn> MssqlProvider::parse_table_schema(const domain::QueryResult& result) const {
  return schema_introspection::parse_table_schema(schema_introspection::IntrospectionDialect::SqlServer, result);
}

}  // namespace quorvelin::providers::mssql

#include "providers/database/oracle/provider/oracle_provider.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/error/app_error.h"
#include "providers/database/oracle/provider/connection.h"
#include "providers/database/oracle/provider/query.h"
#include "providers/database/utils/sql/sql_quoting.h"
#include "providers/support/driver_manager.h"
#include "providers/database/utils/sql/filtered_select.h"
#include "providers/database/utils/sql/sql_classifier.h"

namespace quorvelin::providers::oracle {

using lib::AppError;
using lib::ErrorCode;

namespace {

AppError not_connected() { return AppError(ErrorCode::CONN_008, "Not connected to database"); }
AppError not_built() { return AppError::from_code(ErrorCode::RES_003); }

class RegistryCanceller final : public domain::DetachedCanceller {
 public:
  explicit RegistryCanceller(std::shared_ptr<StatementRegistry> registry) : registry_(std::move(registry)) {}
  domain::CancelOutcome cancel(const domain::QueryId& id) override { return registry_->cancel(id); }

 private:
  std::shared_ptr<StatementRegistry> registry_;
};

std::string owner_of_table(std::string_view name, std::string_view* table) {
  auto dot = name.find('.');
  if (dot == std::string_view::npos) {
    *table = name;
    return {};
  }
  *table = name.substr(dot + 1);
  return std::string(name.substr(0, dot));
}

}  // namespace

OracleProvider::OracleProvider(domain::ProviderSettings config, std::optional<std::filesystem::path> client_lib_dir,
                               std::optional<std::filesystem::path> app_data_dir)
    : config_(std::move(config)),
      client_lib_dir_(std::move(client_lib_dir)),
      app_data_dir_(std::move(app_data_dir)),
      statements_(StatementRegistry::create()) {}

OracleProvider::~OracleProvider() {
  std::scoped_lock lock(conn_mutex_);
  conn_.reset();
}

// --- connection ---

void OracleProvider::connect(std::string_view url) { connect_with_config(url, domain::ProviderSettings{}); }

void OracleProvider::connect_with_config(std::string_view url, domain::ProviderSettings settings) {
  config_ = std::move(settings);
  auto parsed = connection::parse_connection_string(url);
  OracleConnectParams params;
  params.user = parsed.user;
  params.password = parsed.password;
  params.connect_descriptor = connection::build_connect_descriptor(parsed);
  if (client_lib_dir_) params.client_lib_dir = client_lib_dir_->string();
  if (app_data_dir_) params.client_config_dir = blocking_conn::tns_admin_dir(*app_data_dir_).string();
  params.client_major = client_major_;
  params.allow_legacy_auth = allow_legacy_auth_;
  auto fresh = BlockingConn::spawn(std::move(params), statements_);
  std::unique_ptr<BlockingConn> old;
  {
    std::scoped_lock lock(conn_mutex_);
    old = std::move(conn_);
    conn_ = std::move(fresh);
  }
  old.reset();  // closes the previous worker outside the lock
  {
    std::scoped_lock lock(tx_mutex_);
    tx_active_ = false;
  }
  std::scoped_lock lock(cache_mutex_);
  current_database_cache_.reset();
}

void OracleProvider::disconnect() {
  std::unique_ptr<BlockingConn> old;
  {
    std::scoped_lock lock(conn_mutex_);
    old = std::move(conn_);
  }
  old.reset();
  {
    std::scoped_lock lock(tx_mutex_);
    tx_active_ = false;
  }
  std::scoped_lock lock(cache_mutex_);
  current_database_cache_.reset();
}

bool OracleProvider::is_connected() {
  std::scoped_lock lock(conn_mutex_);
  return conn_ != nullptr;
}

bool OracleProvider::ping() {
  std::scoped_lock lock(conn_mutex_);
  if (!conn_) return false;
  try {
    return conn_->ping();
  } catch (const AppError&) {
    return false;
  }
}

void OracleProvider::test_connection() {
  if (!ping()) throw AppError::from_code(ErrorCode::CONN_004);
}

// --- queries ---

domain::ReadOnlyVerdict OracleProvider::is_read_only_query(std::string_view sql) const {
  auto v = sql_classifier::is_read_only(sql, domain::SqlDialect::Oracle);
  return {v.read_only, v.kind};
}

bool OracleProvider::has_row_limit(std::string_view sql) const {
  return sql_classifier::classify_select_shape(sql, domain::SqlDialect::Oracle).has_row_limit;
}

std::uint8_t OracleProvider::auto_limit_verdict(std::string_view sql) const {
  auto shape = sql_classifier::classify_select_shape(sql, domain::SqlDialect::Oracle);
  if (shape.has_row_limit) return 2;
  return shape.single_read_query ? 0 : 1;
}

bool OracleProvider::is_plain_select(std::string_view sql) const {
  std::string_view s = sql;
  while (!s.empty() && s.back() == ';') s.remove_suffix(1);
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return false;
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  std::string upper(s.substr(b, e - b + 1));
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper.rfind("SELECT", 0) == 0 || upper.rfind("WITH ", 0) == 0;
}

domain::QueryResult OracleProvider::run_query(std::string_view sql, const domain::ParamList& params,
                                              std::optional<StatementTicket> ticket) {
  auto binds = query::bind_values(params);
  std::scoped_lock lock(conn_mutex_);
  if (!conn_) throw not_connected();
  return conn_->fetch_rows(std::string(sql), std::move(binds), std::move(ticket));
}

std::uint64_t OracleProvider::run_execute(std::string_view sql, const domain::ParamList& params,
                                          std::optional<StatementTicket> ticket) {
  auto binds = query::bind_values(params);
  std::scoped_lock lock(conn_mutex_);
  if (!conn_) throw not_connected();
  return conn_->execute(std::string(sql), std::move(binds), std::move(ticket));
}

domain::QueryResult OracleProvider::execute_read(std::string_view sql, domain::ParamList params) {
  return run_query(sql, params, std::nullopt);
}

std::uint64_t OracleProvider::execute_write(std::string_view sql, domain::ParamList params) {
  return run_execute(sql, params, std::nullopt);
}

domain::QueryResult OracleProvider::execute_read_tracked(const domain::QueryId& id, std::string_view sql,
                                                         domain::ParamList params) {
  auto ticket = statements_->register_query(id);
  return run_query(sql, params, std::move(ticket));
}

std::uint64_t OracleProvider::execute_write_tracked(const domain::QueryId& id, std::string_view sql,
                                                    domain::ParamList params) {
  auto ticket = statements_->register_query(id);
  return run_execute(sql, params, std::move(ticket));
}

domain::QueryResult OracleProvider::execute_read_with_pagination(std::string_view sql, domain::ParamList params,
                                                                 std::uint64_t limit, std::uint64_t offset) {
  return execute_read(query::paged_sql(sql, limit, offset), std::move(params));
}

domain::QueryResult OracleProvider::execute_read_with_pagination_tracked(const domain::QueryId& id,
                                                                         std::string_view sql,
                                                                         domain::ParamList params,
                                                                         std::uint64_t limit, std::uint64_t offset) {
  return execute_read_tracked(id, query::paged_sql(sql, limit, offset), std::move(params));
}

void OracleProvider::execute_read_streaming(std::string_view sql, domain::ParamList params, std::size_t chunk_size,
                                            const domain::StreamSink& sink,
                                            const std::optional<domain::QueryId>& query_id) {
  std::optional<StatementTicket> ticket;
  if (query_id) ticket.emplace(statements_->register_query(*query_id));
  auto binds = query::bind_values(params);
  std::scoped_lock lock(conn_mutex_);
  if (!conn_) throw not_connected();
  auto chunk = static_cast<std::uint32_t>(std::min<std::size_t>(chunk_size, UINT32_MAX));
  conn_->stream(std::string(sql), std::move(binds), std::move(ticket), chunk,
                [&](domain::QueryResult page) { sink(page); });
}

domain::CancelOutcome OracleProvider::cancel_query(const domain::QueryId& id) { return statements_->cancel(id); }

std::shared_ptr<domain::DetachedCanceller> OracleProvider::detached_canceller() const {
  return std::make_shared<RegistryCanceller>(statements_);
}

// --- builders ---

std::string OracleProvider::build_browse_query(const domain::BrowseRequest& request) {
  std::string_view table;
  auto owner = owner_of_table(request.table.name, &table);
  // Double-quoted identifiers with inner quotes doubled: the shared default style.
  return sql_helpers::build_filtered_select(SqlFlavor::Other,
                                            owner.empty() ? std::nullopt : std::optional<std::string>(owner), table,
                                            sql_helpers::filter_conditions(request.filters), request.columns,
                                            request.column_types ? &*request.column_types : nullptr);
}

std::vector<std::string> OracleProvider::build_truncate_statement(const domain::TableRef& table,
                                                                  const domain::TruncateOptions&) {
  return {query::build_truncate(table.name)};
}

std::string OracleProvider::build_insert_statement(const domain::InsertRequest&) {
  // Oracle binds its values; the text-only form of this port cannot carry them.
  throw not_built();
}

std::vector<std::string> OracleProvider::build_drop_statement(const domain::DropRequest& request) {
  return {query::build_drop(request.name, request.kind)};
}

std::string OracleProvider::build_rename_table_statement(std::string_view, std::string_view old_name,
                                                         std::string_view new_name) const {
  return query::build_rename(old_name, new_name);
}

domain::BoundStatement OracleProvider::build_update_cell_statement(const domain::UpdateCellRequest& request) const {
  return query::build_update_cell(request.table.name, request.column, request.new_value, request.row_id);
}

// --- transactions ---

void OracleProvider::begin_transaction() {
  std::scoped_lock tx(tx_mutex_);
  if (tx_active_) throw AppError(ErrorCode::TX_002, "A transaction is already active");
  std::scoped_lock lock(conn_mutex_);
  if (!conn_) throw not_connected();
  conn_->begin();
  tx_active_ = true;
}

template <class Send>
void OracleProvider::end_transaction(Send&& send) {
  std::scoped_lock tx(tx_mutex_);
  if (!tx_active_) throw AppError::from_code(ErrorCode::TX_005);
  std::scoped_lock lock(conn_mutex_);
  if (!conn_) throw not_connected();
  send(*conn_);
  tx_active_ = false;
}

void OracleProvider::commit_transaction() {
  end_transaction([](BlockingConn& c) { c.commit(); });
}

void OracleProvider::rollback_transaction() {
  end_transaction([](BlockingConn& c) { c.rollback(); });
}

bool OracleProvider::is_in_transaction() {
  std::scoped_lock tx(tx_mutex_);
  return tx_active_;
}

domain::DatabaseInfoQueries OracleProvider::database_info_queries() const {
  domain::DatabaseInfoQueries q;
  q.size = "SELECT NVL(SUM(bytes), 0) AS size FROM user_segments";
  q.table_count = "SELECT COUNT(*) AS count FROM user_tables";
  q.version = "SELECT banner FROM v$version WHERE ROWNUM = 1";
  q.current_database =
      "SELECT COALESCE(NULLIF(SYS_CONTEXT('USERENV','CON_NAME'), ''), SYS_CONTEXT('USERENV','DB_NAME')) FROM DUAL";
  q.encoding = "SELECT value FROM nls_database_parameters WHERE parameter = 'NLS_CHARACTERSET'";
  return q;
}

domain::MetadataStatementLabels OracleProvider::metadata_statement_labels(std::string_view,
                                                                          std::string_view table) const {
  return {fmt::format("-- STRUCTURE: {}", table), fmt::format("-- TABLE INFO: {}", table)};
}

std::string OracleProvider::table_schema_query(std::string_view, std::string_view name) const {
  std::string owner = "USER";
  std::string_view table = name;
  if (auto dot = name.find('.'); dot != std::string_view::npos) {
    owner = std::string(name.substr(0, dot));
    for (auto& c : owner) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    table = name.substr(dot + 1);
  }
  std::string condition =
      owner == "USER" ? "owner = USER" : fmt::format("owner = '{}'", sql_quoting::escape_literal(owner));
  return fmt::format(
      "SELECT column_name, data_type, nullable, data_default FROM all_tab_columns WHERE {} AND table_name = '{}' "
      "ORDER BY column_id",
      condition, sql_quoting::escape_literal(table));
}

std::vector<domain::ResultColumn> OracleProvider::parse_table_schema(const domain::QueryResult& result) const {
  std::vector<domain::ResultColumn> out;
  for (auto row : result.rows) {
    auto text = [&](std::size_t i) {
      if (i >= row.size() || row[i].type() != domain::CellType::Text) return std::string();
      return std::string(row[i].text());
    };
    domain::ResultColumn c;
    c.name = text(0);
    c.type = text(1);
    c.nullable = text(2) == "Y";
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<domain::DriverRequirement> OracleProvider::client_library_status() const {
  // The client this build can download, whatever this connection asked for.
  return driver_manager::oracle_requirement(23);
}

}  // namespace quorvelin::providers::oracle

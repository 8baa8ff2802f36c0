// MySqlProvider's object, fork and classification, and the statement builders it
// takes from the shared SQL code.
#include "providers/database/mysql/provider/mysql_provider.h"

#include <fmt/format.h>

#include "providers/database/utils/sql/schema_introspection.h"
#include "providers/database/utils/sql/sql_classifier.h"
#include "providers/database/utils/sql/sql_text.h"
#include "providers/database/utils/sql/statement_builders.h"
#include "providers/database/utils/sql/table_names.h"

namespace quorvelin::providers::mysql {

using domain::SqlDialect;

// Opens no connection: the source slot starts empty, and fork_session answers null until a source
// is set.
MySqlProvider::MySqlProvider(domain::ProviderSettings settings, Flavour flavour, runtime::Runtime& runtime)
    : runtime_(runtime),
      settings_(std::move(settings)),
      flavour_(flavour),
      source_(std::make_shared<SourceSlot>()),
      transaction_(std::make_shared<TransactionSlot>()),
      tracked_(std::make_shared<TrackedRegistry>()) {
  // A fork skips this call, since its parent has already been through it.
  ensure_library_initialised();
}

// The fork starts on the parent's ClientSource but holds it in a slot of its own, so replacing the
// source in one provider leaves the other where it was. Its transaction slot is new, so the
// parent's open transaction is not visible to it. The tracked registry is the same object, so both
// work on one set of entries. url_ and the fault injector are not carried over.
MySqlProvider::MySqlProvider(const MySqlProvider& parent, std::shared_ptr<ClientSource> source)
    : runtime_(parent.runtime_),
      settings_(parent.settings_),
      flavour_(parent.flavour_),
      source_(std::make_shared<SourceSlot>()),
      transaction_(std::make_shared<TransactionSlot>()),
      tracked_(parent.tracked_) {
  source_->set(std::move(source));
}

MySqlProvider::~MySqlProvider() = default;

std::unique_ptr<domain::DatabaseProvider> MySqlProvider::fork_session() {
  std::shared_ptr<ClientSource> source = source_->get();
  // One locked read of the slot; the shared pointer keeps the source alive even if the parent lets
  // go of it before the fork is built.
  if (!source) return nullptr;
  // The forking constructor is private, which std::make_unique could not call.
  return std::unique_ptr<domain::DatabaseProvider>(new MySqlProvider(*this, std::move(source)));
}

domain::ReadOnlyVerdict MySqlProvider::is_read_only_query(std::string_view sql) const {
  // The MySQL dialect is used for MariaDB connections as well; flavour_ plays no part in
  // classification.
  auto verdict = sql_classifier::is_read_only(sql, SqlDialect::MySql);
  return {verdict.read_only, verdict.kind};
}

bool MySqlProvider::has_row_limit(std::string_view sql) const {
  return sql_classifier::classify_select_shape(sql, SqlDialect::MySql).has_row_limit;
}

// Answers 2 when the text already has a row limit, 0 for a single read query without one, and 1
// for everything else. The limit is tested first, so it wins whatever the rest of the shape is.
std::uint8_t MySqlProvider::auto_limit_verdict(std::string_view sql) const {
  auto shape = sql_classifier::classify_select_shape(sql, SqlDialect::MySql);
  if (shape.has_row_limit) return 2;
  return shape.single_read_query ? 0 : 1;
}

// Decides from the text alone, without parsing. Anything that does not begin with SELECT is
// refused, including a query opening with WITH or a comment. For example, "select a, count(*) from
// t group by a;" loses its semicolon, is upper-cased, matches "COUNT(" and then " GROUP BY ", and
// gives true; "select count(*) from t" gives false.
bool MySqlProvider::is_plain_select(std::string_view sql) const {
  std::string_view text = sql;
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);
  std::string upper = sql_text::ascii_upper(sql_text::trim(text));
  if (upper.rfind("SELECT", 0) != 0) return false;
  // These forms ask about the session or server rather than reading table rows.
  for (const char* prefix : {"SELECT @@", "SELECT DATABASE", "SELECT VERSION", "SELECT USER", "SELECT CURRENT",
                             "SELECT CONNECTION_ID", "SELECT LAST_INSERT_ID"}) {
    if (upper.rfind(prefix, 0) == 0) return false;
  }
  for (const char* aggregate : {"COUNT(", "SUM(", "AVG(", "MAX(", "MIN("}) {
    // The first aggregate found settles the answer, since the GROUP BY test is the same whichever
    // one matched.
    if (upper.find(aggregate) != std::string::npos) return upper.find(" GROUP BY ") != std::string::npos;
  }
  return true;
}

std::string MySqlProvider::build_rename_table_statement(std::string_view container, std::string_view old_name,
                                                        std::string_view new_name) const {
  return sql_helpers::rename_table_sql(SqlFlavor::Mysql, std::string(container), old_name, new_name);
}

domain::BoundStatement MySqlProvider::build_update_cell_statement(const domain::UpdateCellRequest& request) const {
  return sql_helpers::update_cell_sql(SqlFlavor::Mysql, request.table.name, request.row_id, request.column,
                                      request.new_value);
}

domain::DatabaseInfoQueries MySqlProvider::database_info_queries() const {
  return sql_helpers::database_info_sql(SqlFlavor::Mysql);
}

// Labels to show, not SQL to send: the first joins three lookups in a form MySQL does not accept.
// For container shop and table orders the second is "-- TABLE INFO: orders".
domain::MetadataStatementLabels MySqlProvider::metadata_statement_labels(std::string_view container,
                                                                         std::string_view table) const {
  return {fmt::format("SHOW FULL COLUMNS, INDEXES, FOREIGN KEYS FROM `{}`.`{}`", container, table),
          fmt::format("-- TABLE INFO: {}", table)};
}

std::string MySqlProvider::table_schema_query(std::string_view container, std::string_view table) const {
  return schema_introspection::table_schema_query(schema_introspection::IntrospectionDialect::MySql, container, table);
}

// Expects the result of table_schema_query; both must name the same introspection dialect, or the
// columns read here would not match those selected there.
std::vector<domain::ResultColumn> MySqlProvider::parse_table_schema(const domain::QueryResult& result) const {
  return schema_introspection::parse_table_schema(schema_introspection::IntrospectionDialect::MySql, result);
}

}  // namespace quorvelin::providers::mysql

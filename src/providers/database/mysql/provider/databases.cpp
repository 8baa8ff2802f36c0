// Database administration of MySqlProvider: listing, creating, dropping and
// renaming databases, the two table facts read from information_schema, and the
// statement builders. Every statement takes a pool connection of its own; none
// uses the transaction's connection.
#include <fmt/format.h>

#include "base/error/app_error.h"
#include "providers/database/mysql/provider/catalogue_fetch.h"
#include "providers/database/mysql/provider/mysql_provider.h"
#include "providers/database/mysql/provider/provider_blocking.h"
#include "providers/database/mysql/provider/structure.h"
#include "providers/database/utils/sql/filtered_select.h"
#include "providers/database/utils/sql/sql_extract.h"
#include "providers/database/utils/sql/sql_quoting.h"
#include "providers/database/utils/sql/statement_builders.h"
#include "support/log/logger.h"

namespace quorvelin::providers::mysql {

using lib::AppError;
using lib::ErrorCode;
using schema::CatalogueRows;

namespace {

inline const support::log::Logger kLog{"quorvelin::providers::mysql"};

// Names of databases, tables and columns cannot be bound as ? parameters, so those written into
// statements in this file are quoted here first.
std::string ident(std::string_view name) { return sql_quoting::quote_identifier(SqlFlavor::Mysql, name); }

// An empty container counts as none, so that the statement builders get no empty qualifier.
std::optional<std::string> container_of(const domain::TableRef& table) {
  if (!table.container || table.container->empty()) return std::nullopt;
  return table.container;
}

/// A listing cell: text, else bytes that are valid UTF-8.
std::optional<std::string> first_column_text(const helpers::RawRow& row) {
  if (row.empty() || row[0].form != helpers::RawCell::Form::Bytes || !helpers::is_valid_utf8(row[0].bytes)) {
    return std::nullopt;
  }
  return row[0].bytes;
}

// Reads the single number of a COUNT(*) result. The driver may deliver it signed or unsigned, so
// both forms are accepted; no row, no cell or another form counts as 0.
std::int64_t count_of(const CatalogueRows& rows) {
  if (rows.fetched.rows.empty()) return 0;
  const auto& row = rows.fetched.rows.front();
  if (row.empty()) return 0;
  if (row[0].form == helpers::RawCell::Form::Int) return row[0].i;
  if (row[0].form == helpers::RawCell::Form::UInt) return static_cast<std::int64_t>(row[0].u);
  return 0;
}

}  // namespace

// Tries SHOW DATABASES first and falls back to information_schema when the server refuses it. The
// first error is just logged; if the fallback fails too, its error is the one the caller sees.
std::vector<std::string> MySqlProvider::list_databases() {
  std::shared_ptr<ClientSource> source = require_source();
  CatalogueRows rows = blocking([&] {
    try {
      return catalogue_fetch(*source, "SHOW DATABASES", {});
    } catch (const MysqlException& first) {
      kLog.warn("SHOW DATABASES failed: {}, trying information_schema", first.error().message);
      try {
        return catalogue_fetch(*source, schema::kListDatabasesFallbackSql, {});
      } catch (const MysqlException& e) {
        throw classified(ErrorCode::SCHEMA_001, "Failed to get databases from information_schema: ", e.error());
      }
    }
  });
  std::vector<std::string> names;
  for (const auto& row : rows.fetched.rows) {
    // A name that is NULL or not valid UTF-8 is left out of the list and does not fail the whole
    // listing.
    if (auto name = first_column_text(row)) names.push_back(std::move(*name));
  }
  return names;
}

domain::DatabaseInfo MySqlProvider::get_database_info(std::string_view database) {
  domain::DatabaseInfo info;
  info.name = std::string(database);
  info.size = "0";
  info.table_count = 0;
  return info;
}

void MySqlProvider::create_database(std::string_view name, const domain::CreateDatabaseOptions& options) {
  std::shared_ptr<ClientSource> source = require_source();
  // Built before the try block, so an error raised while building the statement reaches the caller
  // as it is, without the "Failed to create database" prefix.
  std::string sql = schema::create_database_sql(name, options);
  blocking([&] {
    try {
      catalogue_fetch(*source, sql, {});
    } catch (const MysqlException& e) {
      throw with_text(ErrorCode::SCHEMA_005, "Failed to create database: ", e.error());
    }
  });
}

void MySqlProvider::drop_database(std::string_view name) {
  std::shared_ptr<ClientSource> source = require_source();
  // Without IF EXISTS: dropping what is not there is the engine's error, not a success.
  std::string sql = "DROP DATABASE " + ident(name);
  blocking([&] {
    try {
      catalogue_fetch(*source, sql, {});
    } catch (const MysqlException& e) {
      throw with_text(ErrorCode::QUERY_001, "Failed to drop database: ", e.error());
    }
  });
}

// MySQL has no statement that renames a database, so this creates the new one, moves the tables
// over one at a time and drops the old one. The checks come first, and nothing is changed until
// CREATE DATABASE. The steps are not one transaction: a failure after that point leaves both
// databases, with the tables moved so far in the new one.
void MySqlProvider::rename_database(std::string_view old_name, std::string_view new_name) {
  std::shared_ptr<ClientSource> source = require_source();
  // Owned copies, because the catalogue queries take their bound values as strings.
  const std::string old_text(old_name), new_text(new_name);
  blocking([&] {
    // Builds the exception and returns it; the call sites do the throwing, which keeps the control
    // flow visible there.
    auto fail = [](ErrorCode code, std::string prefix, const MysqlException& e) {
      return with_text(code, prefix, e.error());
    };
    CatalogueRows defaults;
    try {
      defaults = catalogue_fetch(*source, schema::kDatabaseDefaultsSql, {old_text});
    } catch (const MysqlException& e) {
      throw fail(ErrorCode::QUERY_001, fmt::format("Failed to get database info for '{}': ", old_name), e);
    }
    // An unknown name is no SQL error for this query, just an empty result, so it has to be turned
    // into one here.
    if (defaults.fetched.rows.empty()) {
      throw AppError(ErrorCode::QUERY_001, fmt::format("Database '{}' not found", old_name));
    }
    const auto& row = defaults.fetched.rows.front();
    // Both values are carried over to the new database, so that tables created there later get the
    // same defaults as before.
    std::string charset = schema::read_text(defaults, row, "DEFAULT_CHARACTER_SET_NAME");
    std::string collation = schema::read_text(defaults, row, "DEFAULT_COLLATION_NAME");

    struct Count {
      const char* sql;
      const char* what;
    };
    // The order matters: found[i] belongs to counts[i], and the four numbers are handed to
    // unmovable_objects_phrase in this order, views, routines, events, triggers.
    const Count counts[] = {
        {"SELECT COUNT(*) FROM information_schema.views WHERE table_schema = ?", "views"},
        {"SELECT COUNT(*) FROM information_schema.routines WHERE routine_schema = ?", "routines"},
        {"SELECT COUNT(*) FROM information_schema.events WHERE event_schema = ?", "events"},
        {"SELECT COUNT(*) FROM information_schema.triggers WHERE trigger_schema = ?", "triggers"},
    };
    std::int64_t found[4] = {0, 0, 0, 0};
    for (std::size_t i = 0; i < 4; ++i) {
      try {
        found[i] = count_of(catalogue_fetch(*source, counts[i].sql, {old_text}));
      } catch (const MysqlException& e) {
        // A count that cannot be read stops the rename, since going on could lose objects that
        // were not seen.
        throw fail(ErrorCode::QUERY_001, fmt::format("Cannot verify {} for rename safety: ", counts[i].what), e);
      }
    }
    std::string phrase = schema::unmovable_objects_phrase(found[0], found[1], found[2], found[3]);
    // An empty phrase means nothing stands in the way. Otherwise the rename ends here, before the
    // server has been changed.
    if (!phrase.empty()) {
      throw AppError(ErrorCode::QUERY_001,
                     fmt::format("Cannot rename database '{}': contains {}. These objects cannot be moved with "
                                 "RENAME TABLE. Please migrate manually.",
                                 old_name, phrase));
    }

    // Charset and collation go into the statement below without quoting, so both are checked
    // first.
    schema::check_charset_value(charset);
    schema::check_charset_value(collation);
    try {
      // Without IF NOT EXISTS, so an existing database of the new name makes this fail and no
      // table is moved into it.
      catalogue_fetch(*source,
                      fmt::format("CREATE DATABASE {} CHARACTER SET {} COLLATE {}", ident(new_name), charset,
                                  collation),
                      {});
    } catch (const MysqlException& e) {
      throw fail(ErrorCode::SCHEMA_005, fmt::format("Failed to create database '{}': ", new_name), e);
    }

    CatalogueRows tables;
    try {
      tables = catalogue_fetch(*source, "SHOW TABLES FROM " + ident(old_name), {});
    } catch (const MysqlException& e) {
      throw fail(ErrorCode::QUERY_001, fmt::format("Failed to list tables in '{}': ", old_name), e);
    }
    std::vector<std::string> names;
    for (const auto& t : tables.fetched.rows) {
      // An unreadable name is skipped here and its table stays where it is; the check before the
      // final drop then finds it.
      if (auto name = first_column_text(t)) names.push_back(std::move(*name));
    }
    // Runs one statement per table and stops at the first failure. With tables a, b and c and an
    // error on b, a is already in the new database while b and c remain in the old one.
    for (const std::string& table : names) {
      try {
        catalogue_fetch(*source,
                        fmt::format("RENAME TABLE {}.{} TO {}.{}", ident(old_name), ident(table), ident(new_name),
                                    ident(table)),
                        {});
      } catch (const MysqlException& e) {
        throw fail(ErrorCode::QUERY_001,
                   fmt::format("Failed to move table '{}' from '{}' to '{}': ", table, old_name, new_name), e);
      }
    }

    // Whatever appeared meanwhile, or could not be listed, would go down with the
    // old database: drop it only when nothing is left in it.
    CatalogueRows left;
    try {
      // The old name is bound three times, once for each placeholder. The row is read by position
      // below: tables, routines, events.
      left = catalogue_fetch(*source, schema::kLeftBehindSql, {old_text, old_text, old_text});
    } catch (const MysqlException& e) {
      throw fail(ErrorCode::QUERY_001, fmt::format("Failed to drop old database '{}': ", old_name), e);
    }
    std::int64_t left_tables = 0, left_routines = 0, left_events = 0;
    if (!left.fetched.rows.empty()) {
      const auto& r = left.fetched.rows.front();
      // Reads one count from the row; a missing cell or a form that is not an integer gives 0.
      auto number = [&](std::size_t i) -> std::int64_t {
        if (i >= r.size()) return 0;
        if (r[i].form == helpers::RawCell::Form::Int) return r[i].i;
        if (r[i].form == helpers::RawCell::Form::UInt) return static_cast<std::int64_t>(r[i].u);
        return 0;
      };
      left_tables = number(0);
      left_routines = number(1);
      left_events = number(2);
    }
    if (left_tables + left_routines + left_events > 0) {
      std::vector<std::string> parts;
      if (left_tables > 0) parts.push_back(fmt::format("{} table(s)", left_tables));
      if (left_routines > 0) parts.push_back(fmt::format("{} routine(s)", left_routines));
      if (left_events > 0) parts.push_back(fmt::format("{} event(s)", left_events));
      // A sum above 0 means at least one count is positive, so parts has a first element. Two
      // tables and one event read "2 table(s), 1 event(s)".
      std::string what = parts[0];
      for (std::size_t i = 1; i < parts.size(); ++i) what += ", " + parts[i];
      throw AppError(ErrorCode::QUERY_001,
                     fmt::format("Failed to drop old database '{}': it still holds {}; both databases are kept",
                                 old_name, what));
    }
    try {
      // With IF EXISTS, unlike drop_database: if the emptied database has gone meanwhile, the
      // rename has still reached its goal.
      catalogue_fetch(*source, "DROP DATABASE IF EXISTS " + ident(old_name), {});
    } catch (const MysqlException& e) {
      throw fail(ErrorCode::QUERY_001, fmt::format("Failed to drop old database '{}': ", old_name), e);
    }
  });
}

// A name that is given and not empty is returned without a query. Otherwise a pool connection is
// asked for its default database, and having none is an error, because the callers need a name to
// bind.
std::string MySqlProvider::database_or_current(std::optional<std::string_view> database,
                                               const std::shared_ptr<ClientSource>& source) {
  if (database && !database->empty()) return std::string(*database);
  return blocking([&] {
    CatalogueRows rows;
    try {
      rows = catalogue_fetch(*source, "SELECT DATABASE()", {});
    } catch (const MysqlException& e) {
      throw classified(ErrorCode::QUERY_001, "Failed to get current database: ", e.error());
    }
    if (rows.fetched.rows.empty() || !first_column_text(rows.fetched.rows.front())) {
      throw AppError(ErrorCode::QUERY_001, "Failed to get current database: the session has no current database");
    }
    return *first_column_text(rows.fetched.rows.front());
  });
}

// Reads a stored estimate from the catalogue and does not count the rows. An empty container means
// the current database, and a table the catalogue does not list gives nullopt.
std::optional<std::int64_t> MySqlProvider::get_estimated_row_count(std::string_view container,
                                                                   std::string_view table) {
  std::shared_ptr<ClientSource> source = require_source();
  std::string database = database_or_current(container, source);
  CatalogueRows rows = blocking([&] {
    try {
      return catalogue_fetch(*source, schema::kEstimatedCountSql, {database, std::string(table)});
    } catch (const MysqlException& e) {
      throw classified(ErrorCode::QUERY_001, "Failed to get estimated count: ", e.error());
    }
  });
  if (rows.fetched.rows.empty()) return std::nullopt;
  return schema::read_int64(rows, rows.fetched.rows.front(), "estimated_count");
}

// Works for a statement from which a single table can be extracted; others give nullopt. A table
// without a schema passes "" on, which get_estimated_row_count resolves to the current database.
std::optional<std::uint64_t> MySqlProvider::estimate_read_row_count(std::string_view sql) {
  std::optional<sql_extract::SelectTable> target = sql_extract::single_select_table(sql, domain::SqlDialect::MySql);
  if (!target) return std::nullopt;
  std::optional<std::int64_t> count = get_estimated_row_count(target->schema.value_or(""), target->table);
  // Checked before the cast, as -1 would otherwise become 18446744073709551615.
  if (!count || *count < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*count);
}

domain::TableInfo MySqlProvider::get_table_info(std::string_view container, std::string_view table) {
  std::shared_ptr<ClientSource> source = require_source();
  std::string database = database_or_current(container, source);
  CatalogueRows rows = blocking([&] {
    try {
      return catalogue_fetch(*source, schema::kTableSizeSql, {database, std::string(table)});
    } catch (const MysqlException& e) {
      throw classified(ErrorCode::SCHEMA_008, "Failed to get table info: ", e.error());
    }
  });
  // The catalogue returns no row for a table it does not know, so this is where a missing table is
  // reported.
  if (rows.fetched.rows.empty()) {
    throw AppError(ErrorCode::RES_001, fmt::format("Table '{}' not found in database '{}'", table, database));
  }
  domain::TableInfo info;
  info.value["name"] = std::string(table);
  info.value["schema"] = database;
  info.value["type"] = "TABLE";
  // The null fields are values this method does not look up; the row estimate has its own call,
  // get_estimated_row_count.
  info.value["rowCount"] = nullptr;
  std::optional<std::int64_t> size;
  if (!rows.fetched.rows.empty() && !rows.fetched.rows.front().empty()) {
    const auto& cell = rows.fetched.rows.front()[0];
    if (cell.form == helpers::RawCell::Form::Int) size = cell.i;
  }
  if (size) info.value["size"] = *size;
  else info.value["size"] = nullptr;
  info.value["createdAt"] = nullptr;
  info.value["updatedAt"] = nullptr;
  info.value["comment"] = nullptr;
  info.value["isSystem"] = false;
  info.value["signature"] = nullptr;
  return info;
}

// Produces the text of the query and runs nothing. The clauses are appended in the order MySQL's
// grammar demands: conditions, ORDER BY, LIMIT, OFFSET. A descending sort with limit 50 and offset
// 100 ends in "DESC LIMIT 50 OFFSET 100".
std::string MySqlProvider::build_browse_query(const domain::BrowseRequest& request) {
  std::string sql = sql_helpers::build_filtered_select(
      SqlFlavor::Mysql, container_of(request.table), request.table.name,
      sql_helpers::filter_conditions(request.filters), request.columns,
      request.column_types ? &*request.column_types : nullptr);
  for (std::size_t i = 0; i < request.sort.size(); ++i) {
    // The first sort column opens the clause and later ones follow after a comma, so an empty sort
    // list adds nothing.
    sql += i == 0 ? " ORDER BY " : ", ";
    sql += ident(request.sort[i].column);
    sql += request.sort[i].descending ? " DESC" : " ASC";
  }
  if (request.limit) sql += fmt::format(" LIMIT {}", *request.limit);
  if (request.offset) {
    // MySQL takes OFFSET only after a LIMIT; its documented "all rows" bound.
    if (!request.limit) sql += " LIMIT 18446744073709551615";
    sql += fmt::format(" OFFSET {}", *request.offset);
  }
  return sql;
}

std::vector<std::string> MySqlProvider::build_truncate_statement(const domain::TableRef& table,
                                                                 const domain::TruncateOptions& options) {
  return sql_helpers::build_truncate(SqlFlavor::Mysql, container_of(table), table.name, options);
}

// The builder takes rows as objects keyed by column name, so the positional cells are paired with
// the columns here. The declared types go along in a map under the same names.
std::string MySqlProvider::build_insert_statement(const domain::InsertRequest& request) {
  std::map<std::string, std::string> types;
  for (const auto& column : request.columns) types[column.name] = column.data_type;
  std::vector<domain::JsonValue> rows;
  for (const auto& cells : request.rows) {
    domain::JsonValue row = domain::JsonValue::object();
    // Stops at the shorter of the two lists. With three columns and two cells the object lacks the
    // third key, and cells beyond the last column are dropped.
    for (std::size_t i = 0; i < cells.size() && i < request.columns.size(); ++i) row[request.columns[i].name] = cells[i];
    rows.push_back(std::move(row));
  }
  return sql_helpers::build_insert(SqlFlavor::Mysql, container_of(request.table), request.table.name, rows, &types)
      .sql;
}

std::vector<std::string> MySqlProvider::build_drop_statement(const domain::DropRequest& request) {
  switch (request.kind) {
    case domain::ObjectKind::Table:
    case domain::ObjectKind::View:
    case domain::ObjectKind::Function:
    case domain::ObjectKind::Procedure: {
      std::optional<std::string> qualifier = request.schema;
      // The schema wins, and the database is used when the schema is absent or empty. The database
      // may be empty as well, so the next line clears it, leaving the name unqualified.
      if (!qualifier || qualifier->empty()) qualifier = request.database;
      if (qualifier && qualifier->empty()) qualifier.reset();
      return sql_helpers::build_drop_object(SqlFlavor::Mysql, qualifier, request.name, request.kind);
    }
    case domain::ObjectKind::MaterializedView:
      throw AppError(ErrorCode::VALID_001, "MySQL cannot drop object of type 'materialized_view'");
    default: throw AppError(ErrorCode::VALID_001, "MySQL cannot drop object of type 'collection'");
  }
}

}  // namespace quorvelin::providers::mysql

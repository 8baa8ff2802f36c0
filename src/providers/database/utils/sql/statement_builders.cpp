#include "providers/database/utils/sql/statement_builders.h"

#include <algorithm>

#include <fmt/format.h>

#include "providers/database/utils/sql/auto_limit_wrap.h"
#include "providers/database/utils/sql/import_param_value.h"
#include "providers/database/utils/sql/table_names.h"

namespace quorvelin::providers::sql_helpers {
namespace {

using auto_limit_wrap::quote_identifier;
using domain::JsonValue;
using domain::ObjectKind;

std::string_view object_keyword(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::Table: return "TABLE";
    case ObjectKind::View: return "VIEW";
    case ObjectKind::MaterializedView: return "MATERIALIZED VIEW";
    case ObjectKind::Function: return "FUNCTION";
    case ObjectKind::Procedure: return "PROCEDURE";
    case ObjectKind::Collection: break;
  }
  return {};
}

std::vector<std::string> insert_columns(const std::vector<JsonValue>& rows) {
  std::vector<std::string> columns;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    for (const auto& [key, _] : row.items()) {
      if (std::find(columns.begin(), columns.end(), key) == columns.end()) columns.push_back(key);
    }
  }
  return columns;
}

const JsonValue& cell(const JsonValue& row, const std::string& column) {
  static const JsonValue kNull;
  if (!row.is_object()) return kNull;
  auto it = row.find(column);
  return it == row.end() ? kNull : *it;
}

}  // namespace

std::string placeholder(SqlFlavor flavor, std::size_t n) {
  switch (flavor) {
    case SqlFlavor::Postgresql: return fmt::format("${}", n);
    case SqlFlavor::Mssql: return fmt::format("@P{}", n);
    default: return "?";
  }
}

std::vector<std::string> build_drop_object(SqlFlavor flavor, const std::optional<std::string>& qualifier,
                                           std::string_view name, ObjectKind kind) {
  if (kind == ObjectKind::Collection) {
    throw lib::AppError(lib::ErrorCode::VALID_001, "'collection' is not a SQL object kind");
  }
  std::string_view keyword = object_keyword(kind);
  switch (flavor) {
    case SqlFlavor::Mysql:
      // Without a database the name resolves in the session's current one.
      return {fmt::format("DROP {} IF EXISTS {}", keyword, qualified_table_name(flavor, qualifier, name))};
    case SqlFlavor::Postgresql:
      return {fmt::format("DROP {} IF EXISTS {}", keyword, qualified_table_name(flavor, std::nullopt, name))};
    case SqlFlavor::Sqlite: return {fmt::format("DROP {} IF EXISTS {}", keyword, quote_identifier(flavor, name))};
    default:
      return {fmt::format("DROP {} IF EXISTS {}", keyword, qualified_table_name(SqlFlavor::Mssql, qualifier, name))};
  }
}

std::vector<std::string> build_truncate(SqlFlavor flavor, const std::optional<std::string>& qualifier,
                                        std::string_view table, const domain::TruncateOptions& options) {
  switch (flavor) {
    case SqlFlavor::Mysql: {
      std::string truncate = "TRUNCATE TABLE " + qualified_table_name(flavor, qualifier, table);
      if (!options.disable_fk_checks) return {truncate};
      return {"SET FOREIGN_KEY_CHECKS=0", truncate, "SET FOREIGN_KEY_CHECKS=1"};
    }
    case SqlFlavor::Postgresql: {
      std::string sql = "TRUNCATE TABLE " + qualified_table_name(flavor, std::nullopt, table);
      if (options.restart_identity) sql += " RESTART IDENTITY";
      if (options.cascade) sql += " CASCADE";
      return {sql};
    }
    case SqlFlavor::Sqlite: return {"DELETE FROM " + quote_identifier(flavor, table)};
    default: return {"TRUNCATE TABLE " + qualified_table_name(flavor, qualifier, table)};
  }
}

InsertStatement build_insert(SqlFlavor flavor, const std::optional<std::string>& qualifier, std::string_view table,
                             const std::vector<JsonValue>& rows,
                             const std::map<std::string, std::string>* column_types) {
  InsertStatement out;
  std::vector<std::string> columns = insert_columns(rows);
  std::string quoted_columns, values;
  for (const auto& c : columns) quoted_columns += (quoted_columns.empty() ? "" : ", ") + quote_identifier(flavor, c);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::string entries;
    for (const auto& column : columns) {
      std::optional<std::string_view> type;
      if (column_types != nullptr) {
        if (auto it = column_types->find(column); it != column_types->end()) type = it->second;
      }
      std::optional<domain::ParamValue> param;
      try {
        param = import_param_value(cell(rows[r], column), type);
      } catch (const lib::AppError& e) {
        auto code = lib::error_code_from_str(e.code()).value_or(lib::ErrorCode::IMPORT_001);
        throw lib::AppError(code, fmt::format("row {}, column '{}': {}", r + 1, column, e.message()));
      }
      if (!entries.empty()) entries += ", ";
      if (!param) {
        entries += "NULL";
        continue;
      }
      out.params.push_back(std::move(*param));
      out.param_columns.push_back(column);
      entries += placeholder(flavor, out.params.size());
    }
    values += (values.empty() ? "(" : ", (") + entries + ")";
  }
  out.sql = fmt::format("INSERT INTO {} ({}) VALUES {}", qualified_table_name(flavor, qualifier, table),
                        quoted_columns, values);
  return out;
}

domain::BoundStatement update_cell_sql(SqlFlavor flavor, std::string_view table, const JsonValue& row_id,
                                       std::string_view column, const JsonValue& new_value) {
  domain::BoundStatement out;
  out.sql = fmt::format("UPDATE {} SET {} = {} WHERE id = {}", qualified_table_name(flavor, std::nullopt, table),
                        quote_identifier(flavor, column), placeholder(flavor, 1), placeholder(flavor, 2));
  out.params = {{"value", new_value}, {"id", row_id}};
  return out;
}

}  // namespace quorvelin::providers::sql_helpers

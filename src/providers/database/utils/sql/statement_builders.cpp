/*
 * Builds the text of DROP, TRUNCATE, INSERT and single-cell UPDATE statements per engine, with the
 * parameters to bind for the last two. The INSERT builders share one path: append_param_row
 * handles a row at a time, reached directly or through append_row, and finish_insert puts the
 * table and column list in front of the collected values. For each cell the row step chooses
 * between a bound parameter and text written inline. Columns, types and cells are matched by
 * index, so their order must agree.
 */
#include "providers/database/utils/sql/statement_builders.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include <fmt/format.h>

#include "providers/database/utils/sql/import_param_value.h"
#include "providers/database/utils/sql/sql_quoting.h"
#include "providers/database/utils/sql/table_names.h"

namespace quorvelin::providers::sql_helpers {
namespace {

using domain::JsonValue;
using domain::ObjectKind;
using sql_quoting::quote_identifier;

// A collection has no keyword and gives empty text, which is why build_drop_object rejects that
// kind before asking.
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

// Collects the union of all keys in the order they first appear, each once: rows with the keys a
// and then a, b give a, b. Rows that are not objects add nothing.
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
  // Static, because the function returns a reference that must stay valid after the call.
  static const JsonValue kNull;
  if (!row.is_object()) return kNull;
  auto it = row.find(column);
  return it == row.end() ? kNull : *it;
}

}  // namespace

// Numbers start at 1: parameter 2 is $2 for PostgreSQL and @P2 for SQL Server. The plain question
// mark carries no number, so there the order of the parameters alone decides.
std::string placeholder(SqlFlavor flavor, std::size_t n) {
  switch (flavor) {
    case SqlFlavor::Postgresql: return fmt::format("${}", n);
    case SqlFlavor::Mssql: return fmt::format("@P{}", n);
    default: return "?";
  }
}

std::vector<std::string> build_drop_object(SqlFlavor flavor, const std::optional<std::string>& qualifier,
                                           std::string_view name, ObjectKind kind) {
  // Checked before the flavor, so a collection fails the same way for every engine.
  if (kind == ObjectKind::Collection) {
    throw lib::AppError(lib::ErrorCode::VALID_001, "'collection' is not a SQL object kind");
  }
  std::string_view keyword = object_keyword(kind);
  // Without IF EXISTS: dropping what is not there is the engine's error, not a success.
  switch (flavor) {
    case SqlFlavor::Mysql:
      // Without a database the name resolves in the session's current one.
      return {fmt::format("DROP {} {}", keyword, qualified_table_name(flavor, qualifier, name))};
    case SqlFlavor::Postgresql:
      // The qualifier is left out here and for SQLite; only the name decides what is dropped.
      return {fmt::format("DROP {} {}", keyword, qualified_table_name(flavor, std::nullopt, name))};
    case SqlFlavor::Sqlite: return {fmt::format("DROP {} {}", keyword, quote_identifier(flavor, name))};
    // Other and any higher code share the SQL Server form of the name.
    default:
      return {fmt::format("DROP {} {}", keyword, qualified_table_name(SqlFlavor::Mssql, qualifier, name))};
  }
}

std::vector<std::string> build_truncate(SqlFlavor flavor, const std::optional<std::string>& qualifier,
                                        std::string_view table, const domain::TruncateOptions& options) {
  switch (flavor) {
    case SqlFlavor::Mysql: {
      std::string truncate = "TRUNCATE TABLE " + qualified_table_name(flavor, qualifier, table);
      if (!options.disable_fk_checks) return {truncate};
      // The setting belongs to the session, so the three statements must run in this order on one
      // connection.
      return {"SET FOREIGN_KEY_CHECKS=0", truncate, "SET FOREIGN_KEY_CHECKS=1"};
    }
    case SqlFlavor::Postgresql: {
      std::string sql = "TRUNCATE TABLE " + qualified_table_name(flavor, std::nullopt, table);
      // PostgreSQL's grammar wants RESTART IDENTITY before CASCADE, so these two checks cannot
      // change places.
      if (options.restart_identity) sql += " RESTART IDENTITY";
      if (options.cascade) sql += " CASCADE";
      return {sql};
    }
    // SQLite has no TRUNCATE statement; a DELETE without WHERE empties the table. The options have
    // no effect here.
    case SqlFlavor::Sqlite: return {"DELETE FROM " + quote_identifier(flavor, table)};
    default: return {"TRUNCATE TABLE " + qualified_table_name(flavor, qualifier, table)};
  }
}

namespace {

void append_placeholder(std::string& out, SqlFlavor flavor, std::size_t n) {
  // A bulk INSERT has tens of thousands of markers: no formatting machinery per marker.
  char digits[24];
  // A 64-bit number has at most 20 digits, so the buffer always suffices and the error code needs
  // no check.
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  switch (flavor) {
    case SqlFlavor::Postgresql: out += '$'; break;
    case SqlFlavor::Mssql: out += "@P"; break;
    // Returns before the digits are added, as this marker has no number.
    default: out += '?'; return;
  }
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// Appends one row's "(v, ...)" and its parameters; `value_of(i)` gives the value
// of column i (an lvalue or an rvalue to move from).
// `values` null: only the parameters (every cell one), for the rows of a one-row text
// after its first.
template <class ValueOf>
void append_row(InsertStatement& out, std::string* values, SqlFlavor flavor, std::size_t row_number,
                const std::vector<std::string>& columns, const std::vector<ImportColumnType>& types,
                ValueOf&& value_of, bool null_parameters = false);

// The same, each cell's parameter given by `param_of(i)` and, for a ClickHouse
// Variant or Dynamic column, its marked expression by `marked_of(i)`.
template <class MarkedOf, class ParamOf>
void append_param_row(InsertStatement& out, std::string* values, SqlFlavor flavor, std::size_t row_number,
                      const std::vector<std::string>& columns, const std::vector<ImportColumnType>& types,
                      MarkedOf&& marked_of, ParamOf&& param_of, bool null_parameters) {
  // Text already collected means an earlier row exists, so this one starts with a comma.
  if (values != nullptr) *values += values->empty() ? "(" : ", (";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    std::optional<domain::ParamValue> param;
    std::optional<std::string> marked;
    try {
      // A Variant's or Dynamic's cell marked with its active type goes cast to it.
      if (types[i].clickhouse_alternatives) marked = marked_of(i);
      // Runs only for a cell without a mark, so in a column with alternatives both callbacks may
      // ask for the same cell.
      if (!marked) param = param_of(i);
    } catch (const lib::AppError& e) {
      // Keeps the error's own code where it is known, else uses IMPORT_001, and puts the place in
      // front, as in "row 3, column 'price': ...". Only errors thrown by the two callbacks pass
      // through here.
      auto code = lib::error_code_from_str(e.code()).value_or(lib::ErrorCode::IMPORT_001);
      throw lib::AppError(code, fmt::format("row {}, column '{}': {}", row_number, columns[i], e.message()));
    }
    if (marked) {
      // A marked value lives in the SQL text itself. A row that adds only parameters has nowhere
      // to put it, so it fails instead of losing the value.
      if (values == nullptr) throw lib::AppError(lib::ErrorCode::RES_003, "A ClickHouse marked value needs its own text");
      if (i > 0) *values += ", ";
      *values += *marked;
      continue;
    }
    if (values == nullptr) {
      if (types[i].clickhouse_composite) throw lib::AppError(lib::ErrorCode::RES_003, "A ClickHouse composite value needs its own text");
      // An absent value still takes a slot, so each row without text adds exactly one parameter
      // per column. Its column names are not recorded again.
      out.params.push_back(param ? std::move(*param) : domain::ParamValue());
      continue;
    }
    if (i > 0) *values += ", ";
    // The converted value must hold a string here, as it becomes part of the text and not a bound
    // parameter.
    if (param && types[i].clickhouse_composite) {
      // An expression of escaped literals built for the column's type, cast to it.
      *values += "CAST(" + std::get<std::string>(param->value) + " AS " + types[i].name + ")";
      continue;
    }
    // Has to come before the general NULL handling below: these columns get their typed null even
    // when NULLs otherwise go as parameters.
    if (!param && types[i].clickhouse_alternatives) {
      *values += clickhouse_typed_null(types[i].name);
      continue;
    }
    if (!param) {
      // A literal NULL uses up no parameter number: an absent cell followed by a present one in
      // the first PostgreSQL row gives (NULL, $1).
      if (!null_parameters) {
        *values += "NULL";
        continue;
      }
      param.emplace();
    }
    // Must happen before the marker is written, because the marker's number is the list size after
    // the push. With two columns and no inline values, the first cell of row 2 makes the size 3
    // and is written as $3 or @P3.
    out.params.push_back(std::move(*param));
    out.param_columns.push_back(columns[i]);
    if (types[i].geometry_text) {
      // Always wrapped, NULL too, so the text stays the same wherever the NULLs are.
      *values += "ST_GeomFromText(";
      append_placeholder(*values, flavor, out.params.size());
      *values += ')';
      continue;
    }
    append_placeholder(*values, flavor, out.params.size());
  }
  if (values != nullptr) *values += ')';
}

// Adapts a source of JSON values to append_param_row: one callback looks for an active-type mark,
// the other converts the value for its column type. Since both call value_of, it must be able to
// answer twice for the same cell.
template <class ValueOf>
void append_row(InsertStatement& out, std::string* values, SqlFlavor flavor, std::size_t row_number,
                const std::vector<std::string>& columns, const std::vector<ImportColumnType>& types,
                ValueOf&& value_of, bool null_parameters) {
  append_param_row(
      out, values, flavor, row_number, columns, types,
      [&](std::size_t i) -> std::optional<std::string> {
        if (auto mark = active_type_mark(value_of(i))) return clickhouse_marked_expression(*mark, types[i].name);
        return std::nullopt;
      },
      [&](std::size_t i) { return import_param_value(value_of(i), types[i]); }, null_parameters);
}

InsertStatement finish_insert(InsertStatement out, SqlFlavor flavor, const std::optional<std::string>& qualifier,
                              std::string_view table, const std::vector<std::string>& columns,
                              const std::string& values) {
  std::string quoted_columns;
  // A quoted name is never empty, as it has at least its two quotes, so the test for empty text
  // adds a comma before every name but the first.
  for (const auto& c : columns) quoted_columns += (quoted_columns.empty() ? "" : ", ") + quote_identifier(flavor, c);
  // Names and values are passed as arguments, so braces inside them are not read as format fields.
  // With no rows nothing follows VALUES, so at least one row is needed.
  out.sql = fmt::format("INSERT INTO {} ({}) VALUES {}", qualified_table_name(flavor, qualifier, table),
                        quoted_columns, values);
  return out;
}

}  // namespace

// Takes rows as JSON objects that may have different keys. Every row is written with the full
// column list, and a key it lacks is read as null through cell.
InsertStatement build_insert(SqlFlavor flavor, const std::optional<std::string>& qualifier, std::string_view table,
                             const std::vector<JsonValue>& rows,
                             const std::map<std::string, std::string>* column_types) {
  InsertStatement out;
  std::vector<std::string> columns = insert_columns(rows);
  std::vector<ImportColumnType> types;
  types.reserve(columns.size());
  for (const auto& column : columns) {
    std::optional<std::string_view> type;
    // No type map, or a column missing from it, leaves the type unset and is no error.
    if (column_types != nullptr) {
      if (auto it = column_types->find(column); it != column_types->end()) type = it->second;
    }
    types.emplace_back(type);
  }
  std::string values;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // Rows are numbered from 1 for error messages. Null parameters stay off by default, so absent
    // values are written as literal NULL.
    append_row(out, &values, flavor, r + 1, columns, types,
               [&](std::size_t i) -> const JsonValue& { return cell(rows[r], columns[i]); });
  }
  return finish_insert(std::move(out), flavor, qualifier, table, columns, values);
}

// Consumes the rows in the range: cells are offered as rvalues and may be left moved-from, so the
// caller must not read them afterwards. With CellText::OneRow the text holds one row of markers
// while the parameters cover all rows.
InsertStatement build_insert_cells(SqlFlavor flavor, const std::optional<std::string>& qualifier,
                                   std::string_view table, const std::vector<std::string>& columns,
                                   const std::vector<ImportColumnType>& types,
                                   std::vector<std::vector<JsonValue>>::iterator first,
                                   std::vector<std::vector<JsonValue>>::iterator last, CellText form) {
  const bool one_row_text = form == CellText::OneRow;
  InsertStatement out;
  const auto count = static_cast<std::size_t>(last - first);
  out.params.reserve(count * columns.size());
  out.param_columns.reserve(count * columns.size());
  std::string values;
  // Only a starting size, which the string may outgrow. Three columns reserve 3 * 6 + 4 = 22 bytes
  // per row.
  values.reserve(one_row_text ? columns.size() * 6 + 4 : count * (columns.size() * 6 + 4));
  std::size_t r = 0;
  for (auto row = first; row != last; ++row) {
    JsonValue absent;
    // Here r still counts the finished rows, so 0 means the first one; the ++r in the call below
    // then gives the row number for errors.
    std::string* text = one_row_text && r > 0 ? nullptr : &values;
    append_row(
        out, text, flavor, ++r, columns, types,
        [&](std::size_t i) -> JsonValue&& {
          // The cast alone moves nothing; the cell is emptied only when the receiver takes its
          // contents.
          if (i < row->size()) return std::move((*row)[i]);
          // Reset for every missing cell, since an earlier receiver may have moved from it. It
          // lives outside the lambda so that the returned reference stays valid.
          absent = JsonValue();
          return std::move(absent);
        },
        form != CellText::NullLiterals);
  }
  return finish_insert(std::move(out), flavor, qualifier, table, columns, values);
}

// Works like build_insert_cells, but takes ready parameters. The callback gets row and column
// counted from 0, while error messages count rows from 1.
InsertStatement build_insert_params(SqlFlavor flavor, const std::optional<std::string>& qualifier,
                                    std::string_view table, const std::vector<std::string>& columns,
                                    const std::vector<ImportColumnType>& types, std::size_t rows,
                                    const ParamOf& param_of, CellText form) {
  const bool one_row_text = form == CellText::OneRow;
  InsertStatement out;
  out.params.reserve(rows * columns.size());
  // With one row of text only the first row records column names, so this list is shorter than the
  // parameter list when there are more rows.
  out.param_columns.reserve(one_row_text ? columns.size() : rows * columns.size());
  std::string values;
  values.reserve(one_row_text ? columns.size() * 6 + 4 : rows * (columns.size() * 6 + 4));
  for (std::size_t r = 0; r < rows; ++r) {
    std::string* text = one_row_text && r > 0 ? nullptr : &values;
    append_param_row(
        out, text, flavor, r + 1, columns, types,
        [&](std::size_t) -> std::optional<std::string> {
          // Reached for any column with ClickHouse alternatives, as a mark can only be read from a
          // JSON value. append_param_row catches it and adds the row and column.
          throw lib::AppError(lib::ErrorCode::RES_003, "A ClickHouse marked value needs its JSON value");
        },
        [&](std::size_t i) { return param_of(r, i); }, form != CellText::NullLiterals);
  }
  return finish_insert(std::move(out), flavor, qualifier, table, columns, values);
}

// The row is always found by a column named id, written without quotes. Both values are bound and
// never become part of the text.
domain::BoundStatement update_cell_sql(SqlFlavor flavor, std::string_view table, const JsonValue& row_id,
                                       std::string_view column, const JsonValue& new_value) {
  domain::BoundStatement out;
  out.sql = fmt::format("UPDATE {} SET {} = {} WHERE id = {}", qualified_table_name(flavor, std::nullopt, table),
                        quote_identifier(flavor, column), placeholder(flavor, 1), placeholder(flavor, 2));
  // The order must follow the markers in the text, value first and id second, because engines with
  // plain question marks bind by position.
  out.params = {{"value", new_value}, {"id", row_id}};
  return out;
}

}  // namespace quorvelin::providers::sql_helpers

/*
 * Builds the statement that lists a table's columns in a given dialect and turns the rows it
 * returns into ResultColumn values. Both halves must be used with the same dialect, because
 * from_row reads cells by position: changing the order of the selected columns means changing the
 * indexes there. The cell helpers answer a short row or an unexpected cell type with nullopt,
 * which from_row maps to empty texts or default flags. Nothing is kept between calls.
 */
#include "providers/database/utils/sql/schema_introspection.h"

#include <charconv>

#include <fmt/format.h>

#include "providers/database/utils/sql/sql_flavor.h"
#include "providers/database/utils/sql/sql_quoting.h"
#include "providers/database/utils/sql/sql_text.h"

namespace quorvelin::providers::schema_introspection {
namespace {

using domain::JsonValue;
using domain::ResultColumn;
using domain::CellType;
using domain::CellView;
using domain::RowView;

std::string single_quoted(std::string_view text) { return "'" + sql_quoting::escape_literal(text) + "'"; }

// Splits at the first dot: "sales.orders" gives sales and orders, while "orders" takes the default
// schema.
std::pair<std::string, std::string> schema_and_table(std::string_view table, std::string_view default_schema) {
  std::size_t dot = table.find('.');
  if (dot == std::string_view::npos) return {std::string(default_schema), std::string(table)};
  std::string_view rest = table.substr(dot + 1);
  return {std::string(table.substr(0, dot)), std::string(rest.substr(0, rest.find('.')))};
}

std::optional<CellView> cell(const RowView& row, std::size_t i) {
  // The bounds check lets from_row ask for fixed positions even when a row has fewer cells.
  return i < row.size() ? std::optional<CellView>(row[i]) : std::nullopt;
}

std::optional<std::string> text_cell(const RowView& row, std::size_t i) {
  auto c = cell(row, i);
  if (!c || c->type() != CellType::Text) return std::nullopt;
  return std::string(c->text());
}

bool text_contains(const RowView& row, std::size_t i, std::string_view part) {
  auto t = text_cell(row, i);
  return t && t->find(part) != std::string::npos;
}

// Nullable unless the cell holds a text other than "YES".
bool yes_or_not_text(const RowView& row, std::size_t i) {
  auto t = text_cell(row, i);
  return !t || *t == "YES";
}

ResultColumn base_column(std::string name, std::string type) {
  ResultColumn c;
  c.name = std::move(name);
  c.type = std::move(type);
  c.kind = domain::ColumnKind::of(domain::ParamKind::String);
  c.editability = domain::Editability::Native;
  c.unique = false;
  return c;
}

ResultColumn from_row(IntrospectionDialect dialect, const RowView& row) {
  switch (dialect) {
    // Positions follow DESCRIBE: field, type, null, key, default, extra.
    case IntrospectionDialect::MySql: {
      ResultColumn c = base_column(text_cell(row, 0).value_or(""), text_cell(row, 1).value_or(""));
      c.nullable = yes_or_not_text(row, 2);
      c.primary_key = text_contains(row, 3, "PRI");
      c.auto_increment = text_contains(row, 5, "auto_increment");
      return c;
    }
    case IntrospectionDialect::Sqlite: {
      ResultColumn c = base_column(text_cell(row, 1).value_or(""), text_cell(row, 2).value_or(""));
      auto not_null = cell_as_integer(cell(row, 3));
      // A missing or unreadable not-null cell leaves the column nullable; only a number other than
      // 0 clears it.
      c.nullable = !(not_null && *not_null != 0);
      auto pk = cell_as_integer(cell(row, 5));
      // SQLite gives the column's place within the primary key, counted from 1, and 0 outside it,
      // so the second column of a composite key has 2 and still counts.
      c.primary_key = pk && *pk > 0;
      auto type = text_cell(row, 2);
      c.auto_increment = type && sql_text::ascii_upper(*type).find("AUTOINCREMENT") != std::string::npos;
      return c;
    }
    default: {
      ResultColumn c = base_column(text_cell(row, 0).value_or(""), text_cell(row, 1).value_or(""));
      c.nullable = yes_or_not_text(row, 2);
      // A PostgreSQL serial column shows up through its default, which calls nextval on a
      // sequence.
      c.auto_increment = text_contains(row, 3, "nextval");
      // The information-schema query selects no key information, so there is nothing here to
      // derive this from.
      c.primary_key = false;
      return c;
    }
  }
}

}  // namespace

// The database argument is used for MySQL alone. Names go in as quoted identifiers there and as
// string literals in the other dialects, where they are compared or passed as values.
std::string table_schema_query(IntrospectionDialect dialect, std::string_view database, std::string_view table) {
  switch (dialect) {
    case IntrospectionDialect::MySql: {
      std::string target = sql_quoting::quote_identifier(SqlFlavor::Mysql, table);
      // Without a database the table resolves in the session's current one.
      if (!database.empty()) target = sql_quoting::quote_identifier(SqlFlavor::Mysql, database) + "." + target;
      return "DESCRIBE " + target;
    }
    case IntrospectionDialect::Sqlite: return fmt::format("PRAGMA table_info({})", single_quoted(table));
    case IntrospectionDialect::Postgres: {
      auto [schema, name] = schema_and_table(table, "public");
      return fmt::format(
          "SELECT column_name, data_type, is_nullable, column_default, character_maximum_length, numeric_precision, "
          "numeric_scale FROM information_schema.columns WHERE table_schema = {} AND table_name = {} ORDER BY "
          "ordinal_position",
          single_quoted(schema), single_quoted(name));
    }
    case IntrospectionDialect::SqlServer: {
      auto [schema, name] = schema_and_table(table, "dbo");
      return fmt::format(
          "SELECT COLUMN_NAME, DATA_TYPE, IS_NULLABLE, COLUMN_DEFAULT, CHARACTER_MAXIMUM_LENGTH, NUMERIC_PRECISION, "
          "NUMERIC_SCALE FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = {} AND TABLE_NAME = {} ORDER BY "
          "ORDINAL_POSITION",
          single_quoted(schema), single_quoted(name));
    }
  }
  // Reached only with a value outside the four enumerators, as their cases return; the statement
  // is then empty.
  return {};
}

std::vector<ResultColumn> parse_table_schema(IntrospectionDialect dialect, const domain::QueryResult& result) {
  std::vector<ResultColumn> out;
  out.reserve(result.rows.size());
  for (const auto& row : result.rows) out.push_back(from_row(dialect, row));
  return out;
}

std::optional<std::int64_t> cell_as_integer(const std::optional<CellView>& cell) {
  if (!cell) return std::nullopt;
  if (cell->type() == CellType::UInt64) {
    auto v = cell->as_uint64();
    // A larger value would turn negative in the cast, so it is reported as no integer.
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (cell->type() == CellType::Int64) return cell->as_int64();
  if (cell->type() != CellType::Text) return std::nullopt;
  std::string_view text = cell->text();
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // Requires a digit after the plus, which std::from_chars does not accept itself; otherwise
    // "+-5" would pass as -5.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed and fit: "12abc", " 5" and 9223372036854775808 give nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace quorvelin::providers::schema_introspection

/*
 * Builds the text of a SELECT from a table, an optional column list and a list of filters.
 * filter_conditions reads the request's JSON into FilterCondition values, and
 * build_filtered_select joins what render_filter_condition makes of each. Values pass through
 * typed_literal, which writes a bare number or TRUE/FALSE only when the column's declared type
 * allows it and otherwise falls back to an escaped, quoted text. A filter that yields no condition
 * is left out and does not fail the query.
 */
#include "providers/database/utils/sql/filtered_select.h"

#include <array>

#include <fmt/format.h>

#include "providers/database/utils/sql/sql_quoting.h"
#include "providers/database/utils/sql/sql_text.h"
#include "providers/database/utils/sql/table_names.h"

namespace quorvelin::providers::sql_helpers {
namespace {

using sql_quoting::quote_identifier;

// Compares case exactly, so the type tests lower-case their text first.
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A JSON string gives its characters, any other value its JSON text.
std::string value_text(const nlohmann::ordered_json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// The escaped body of a quoted text, without the quotes.
std::string escape_text(SqlFlavor flavor, std::string_view text) {
  std::string out =
      flavor == SqlFlavor::Mysql ? sql_quoting::escape_mysql_literal(text) : sql_quoting::escape_literal(text);
  return out;
}

// Takes a body that is already escaped; a raw text passed here could end the literal early.
std::string quote_text_body(SqlFlavor flavor, std::string_view escaped) {
  return fmt::format("{}'{}'", flavor == SqlFlavor::Mssql ? "N" : "", escaped);
}

// Needs f.value to be set; render_filter_condition checks that before calling.
std::optional<std::string> render_in(SqlFlavor flavor, const FilterCondition& f, const std::string& column,
                                     const ColumnTypeMap* types) {
  std::vector<nlohmann::ordered_json> values = filter_value_list(*f.value);
  // An empty list: no row is IN it, every row is NOT IN it.
  if (values.empty()) return f.op == "IN" ? std::optional<std::string>("1 = 0") : std::nullopt;
  std::string list;
  for (const auto& v : values) {
    if (!list.empty()) list += ", ";
    // Each element is typed on its own, so one list can mix forms: "é,1" on an int column of SQL
    // Server gives N'é', 1.
    list += typed_literal(flavor, value_text(v), f.column, types);
  }
  return fmt::format("{} {} ({})", column, f.op, list);
}

std::string render_like(SqlFlavor flavor, const FilterCondition& f, const std::string& column) {
  std::string body = escape_text(flavor, value_text(*f.value));
  // A value without a percent sign is searched for anywhere in the text; one with its own, such as
  // ab%, is used as the pattern it is.
  if (!contains(body, "%")) body = "%" + body + "%";
  return like_condition(flavor, column, f.op == "NOT LIKE", quote_text_body(flavor, body));
}

}  // namespace

std::vector<FilterCondition> filter_conditions(const std::optional<nlohmann::ordered_json>& filters) {
  std::vector<FilterCondition> out;
  if (!filters || !filters->is_array()) return out;
  for (const auto& f : *filters) {
    // The type is tested before get, which would throw on a column that is not a string.
    if (!f.is_object() || !f.contains("column") || !f["column"].is_string()) continue;
    FilterCondition condition;
    condition.column = f["column"].get<std::string>();
    if (f.contains("operator") && f["operator"].is_string()) condition.op = f["operator"].get<std::string>();
    // Only a value that is present and not null is stored, so later code can take a set value as
    // usable.
    if (f.contains("value") && !f["value"].is_null()) condition.value = f["value"];
    out.push_back(std::move(condition));
  }
  return out;
}

std::string build_filtered_select(SqlFlavor flavor, const std::optional<std::string>& qualifier,
                                  std::string_view table, const std::vector<FilterCondition>& filters,
                                  const std::optional<std::vector<std::string>>& columns,
                                  const ColumnTypeMap* column_types) {
  std::string projection;
  // An empty column list means the same as none: SELECT *.
  if (columns && !columns->empty()) {
    for (const auto& c : *columns) {
      if (!projection.empty()) projection += ", ";
      projection += quote_identifier(flavor, c);
    }
  } else {
    projection = "*";
  }
  std::string sql = fmt::format("SELECT {} FROM {}", projection, qualified_table_name(flavor, qualifier, table));
  std::string where;
  for (const auto& f : filters) {
    auto condition = render_filter_condition(flavor, f, column_types);
    // Skipped before the keyword is chosen, so the first condition that remains gets WHERE even
    // when earlier filters dropped out.
    if (!condition) continue;
    where += where.empty() ? " WHERE " : " AND ";
    where += *condition;
  }
  return sql + where;
}

std::optional<std::string> render_filter_condition(SqlFlavor flavor, const FilterCondition& f,
                                                   const ColumnTypeMap* column_types) {
  // The operator is pasted into the SQL as it stands, so only texts from this list and the names
  // tested below may get that far.
  static constexpr std::array<std::string_view, 6> kComparisons{"=", "!=", ">", "<", ">=", "<="};
  std::string column = quote_identifier(flavor, f.column);
  // The null tests come first because they need no value and ignore one that is given.
  if (f.op == "IS NULL" || f.op == "IS NOT NULL") return fmt::format("{} {}", column, f.op);
  bool known = f.op == "IN" || f.op == "NOT IN" || f.op == "LIKE" || f.op == "NOT LIKE";
  for (auto op : kComparisons) known = known || f.op == op;
  if (!known || !f.value || f.value->is_null()) return std::nullopt;
  if (f.op == "IN" || f.op == "NOT IN") return render_in(flavor, f, column, column_types);
  if (f.op == "LIKE" || f.op == "NOT LIKE") return render_like(flavor, f, column);
  return fmt::format("{} {} {}", column, f.op, typed_literal(flavor, value_text(*f.value), f.column, column_types));
}

std::vector<nlohmann::ordered_json> filter_value_list(const nlohmann::ordered_json& value) {
  // Array elements keep their JSON kind and are not trimmed, unlike the pieces of a split string.
  if (value.is_array()) return std::vector<nlohmann::ordered_json>(value.begin(), value.end());
  if (!value.is_string()) return {value};
  std::vector<nlohmann::ordered_json> out;
  // A view into value's own string; each piece is copied out before it is stored.
  std::string_view text = value.get_ref<const std::string&>();
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    out.emplace_back(std::string(sql_text::trim(piece)));
    // The piece after the last comma is stored before the loop ends, so "1,,2" gives three pieces
    // with an empty one in the middle, and an empty string gives one empty piece.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Column names are looked up exactly. Without a type map, or for a column it lacks, the value is
// quoted.
std::string typed_literal(SqlFlavor flavor, std::string_view text, const std::string& column,
                          const ColumnTypeMap* column_types) {
  if (column_types != nullptr) {
    auto it = column_types->find(column);
    if (it != column_types->end()) {
      std::string_view trimmed = sql_text::trim(text);
      // The text itself must also be a plain decimal before it goes out unquoted: 18a on an
      // integer column becomes '18a'.
      if (is_numeric_type(it->second) && sql_text::is_plain_decimal(trimmed)) return std::string(trimmed);
      if (is_bool_type(it->second)) {
        std::string lower = sql_text::ascii_lower(trimmed);
        if (lower == "true" || lower == "1") return "TRUE";
        if (lower == "false" || lower == "0") return "FALSE";
      }
    }
  }
  // Uses the text as given, not the trimmed copy, so spaces in a quoted value survive.
  return text_literal(flavor, text);
}

std::string text_literal(SqlFlavor flavor, std::string_view text) {
  return quote_text_body(flavor, escape_text(flavor, text));
}

std::string like_condition(SqlFlavor flavor, std::string_view column, bool negated, std::string_view pattern) {
  switch (flavor) {
    case SqlFlavor::Mysql: return fmt::format("{} {} {}", column, negated ? "NOT LIKE" : "LIKE", pattern);
    case SqlFlavor::Postgresql:
      // ILIKE works on text, so the cast lets a number or date column be searched too.
      return fmt::format("{}::text {} {}", column, negated ? "NOT ILIKE" : "ILIKE", pattern);
    case SqlFlavor::Mssql:
      return fmt::format("CAST({} AS nvarchar(max)) {} {}", column, negated ? "NOT LIKE" : "LIKE", pattern);
    // Lower-cases both sides so that case does not matter without an ILIKE.
    default: return fmt::format("LOWER({}) {} LOWER({})", column, negated ? "NOT LIKE" : "LIKE", pattern);
  }
}

bool is_numeric_type(std::string_view type_name) {
  std::string lower = sql_text::ascii_lower(type_name);
  // Tested first because "interval" contains "int".
  if (contains(lower, "interval")) return false;
  for (std::string_view word : {"int", "numeric", "decimal", "real", "float", "double"}) {
    if (contains(lower, word)) return true;
  }
  return false;
}

bool is_bool_type(std::string_view type_name) { return contains(sql_text::ascii_lower(type_name), "bool"); }

}  // namespace quorvelin::providers::sql_helpers

/*
 * Turns single-row style UPDATE and DELETE statements into the forms ClickHouse runs, and fills
 * their `?` placeholders with literals written into the statement text. apply_row_change parses
 * the SQL and rebuilds it from slices of the original text, so the placeholders keep their order;
 * it queries system tables only when the table engine or the column types matter. The types it
 * returns fit container_literals, whose results in turn take precedence over render_literal inside
 * substitute_placeholders. Separately, browse_condition turns a JSON filter into one WHERE
 * condition, with literals of its own that depend on the column types. In both rewriting and
 * filtering, an empty optional means the input has no supported form, while a wrong parameter
 * count or an unusable decimal throws.
 */
#include "providers/database/clickhouse/provider/mutations.h"

#include <fmt/format.h>
#include <sqlparse/sqlparse.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "providers/database/clickhouse/provider/clickhouse_provider.h"
#include "providers/database/clickhouse/provider/type_registry.h"
#include "providers/database/clickhouse/provider/utf8_text.h"
#include "providers/database/utils/sql/filtered_select.h"
#include "providers/database/utils/sql/import_param_value.h"
#include "providers/database/utils/sql/sql_quoting.h"
#include "providers/database/utils/sql/sql_text.h"
#include "support/json/writer.h"

namespace quorvelin::providers::clickhouse {

using domain::JsonValue;
using lib::AppError;
using lib::ErrorCode;

namespace {

// A plain table: one name, nothing joined, no alias, arguments or hints.
const sqlparse::TableRef* plain_table(const sqlparse::TableWithJoins& t) {
  // A null result makes apply_row_change give up on the rewrite. The rewritten statement carries
  // over only the name, so an alias or a join would vanish from it. The kind is tested first
  // because the cast below holds only for a table.
  if (!t.relation || !t.joins.empty() || t.relation->kind != sqlparse::TableFactorKind::Table) return nullptr;
  if (t.relation->alias) return nullptr;
  const auto& ref = t.relation->as<sqlparse::TableRef>();
  if (ref.has_args || !ref.hints.empty() || !ref.index_hints.empty() || ref.only || ref.final || ref.sample ||
      !ref.tablesample.empty()) {
    return nullptr;
  }
  return &ref;
}

// Asks system.tables for the engine name and gives an empty string when no usable row comes back.
// The caller then treats the table like one outside the MergeTree family.
std::string table_engine(const ClickHouseProvider& provider, std::string_view table) {
  auto [db_part, name] = split_qualified_name(table);
  // An unqualified name is looked up in the stored current database, and in "default" when none is
  // stored.
  std::string database = db_part && !db_part->empty() ? *db_part : provider.stored_current_database().value_or("default");
  auto connection = provider.require_connection();
  JsonCompactAnswer answer = query_json_compact(
      *connection,
      fmt::format("SELECT engine FROM system.tables WHERE database = '{}' AND name = '{}'",
                  sql_quoting::escape_clickhouse_literal(database), sql_quoting::escape_clickhouse_literal(name)),
      std::nullopt);
  if (answer.rows.empty() || answer.rows[0] == nullptr || answer.rows[0]->empty()) return "";
  const JsonValue& cell = (*answer.rows[0])[0];
  return cell.is_string() ? cell.get<std::string>() : "";
}

// Column name to type of a table, as the server names them.
std::map<std::string, std::string> column_types(const ClickHouseProvider& provider, std::string_view table) {
  auto [db_part, name] = split_qualified_name(table);
  std::string database = db_part && !db_part->empty() ? *db_part : provider.stored_current_database().value_or("default");
  auto connection = provider.require_connection();
  JsonCompactAnswer answer = query_json_compact(
      *connection,
      fmt::format("SELECT name, type FROM system.columns WHERE database = '{}' AND table = '{}'",
                  sql_quoting::escape_clickhouse_literal(database), sql_quoting::escape_clickhouse_literal(name)),
      std::nullopt);
  std::map<std::string, std::string> out;
  for (const JsonValue* row : answer.rows) {
    // A row without two string cells is skipped, so its column is simply absent from the map and
    // callers treat its type as unknown.
    if (row == nullptr || row->size() < 2 || !(*row)[0].is_string() || !(*row)[1].is_string()) continue;
    out.emplace((*row)[0].get<std::string>(), (*row)[1].get<std::string>());
  }
  return out;
}

std::string two_digits(unsigned v) { return fmt::format("{:02}", v); }

// Writes the shortest of three widths that loses nothing: 0 gives no text, 250000000 gives .250,
// 250000 gives .000250 and 1500 gives .000001500.
std::string fraction(std::uint32_t nanos) {
  if (nanos == 0) return "";
  if (nanos % 1000000 == 0) return fmt::format(".{:03}", nanos / 1000000);
  if (nanos % 1000 == 0) return fmt::format(".{:06}", nanos / 1000);
  return fmt::format(".{:09}", nanos);
}

// Gives the shortest digits that read back as the same double, always without an exponent. The
// special values are handled first because they have no digits to move a point through.
std::string float_literal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general);
  std::string shortest(buf, end);
  if (shortest.find_first_of("eE") == std::string::npos) return shortest;
  // Spell the exponent out: the shortest digits, then the decimal point moved.
  auto [e2, ec2] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, e2);
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  std::size_t e = sci.find('e');
  // The exponent counts from the first digit, so the decimal point belongs after 1 + exponent
  // digits. For 1.2345675e+06 the digits are 12345675 and point is 7, giving 1234567.5.
  int exponent = std::stoi(sci.substr(e + 1));
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  std::string out;
  int point = 1 + exponent;
  if (point <= 0) {
    // The value is below 1, so zeros fill the gap: 1e-07 has point -6 and becomes 0.0000001.
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // The point lies at or past the last digit, so zeros pad the integer: 1.5e+20 has digits 15
    // and point 21, which adds 19 zeros.
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, point) + "." + digits.substr(point);
  }
  return negative ? "-" + out : out;
}

// A Variant's or Dynamic's cell marked with its active type ({"$type", "$value"}),
// as clickhouse_marked_expression writes it; nothing for any other JSON, which goes
// as its text.
std::optional<std::string> typed_alternative_literal(const std::string& json, const std::string& column_type) {
  // Parsing with exceptions off yields a discarded value for bad JSON instead of throwing; the
  // caller has already checked that the text is valid JSON.
  return sql_helpers::clickhouse_marked_expression(JsonValue::parse(json, nullptr, false), column_type);
}

}  // namespace

// Rewrites one UPDATE as ALTER TABLE ... UPDATE, and one DELETE as either DELETE FROM or ALTER
// TABLE ... DELETE. An empty result means the statement was not rewritten: it did not parse, was
// not alone, or has a clause the new form would drop. A WHERE is required in both cases.
std::optional<RowChange> apply_row_change(const ClickHouseProvider& provider, std::string_view sql,
                                          const domain::ParamList& params) {
  // Trailing semicolons go before parsing, also repeated ones with blanks between. Every span
  // below refers to this trimmed text, so source_text must be given text and not sql.
  std::string_view text = sql_text::trim(sql);
  while (!text.empty() && text.back() == ';') text = sql_text::trim(text.substr(0, text.size() - 1));
  auto parsed = sqlparse::parse(text, sqlparse::Dialect::ClickHouse);
  if (!parsed || parsed.value().size() != 1) return std::nullopt;
  const sqlparse::Statement& statement = *parsed.value()[0];
  if (statement.kind == sqlparse::StatementKind::Update) {
    const auto& update = statement.as<sqlparse::Update>();
    const sqlparse::TableRef* table = plain_table(update.table);
    // Anything beyond table, assignments and WHERE would be lost in the rewrite.
    if (table == nullptr || !update.from.empty() || !update.where || !update.returning.empty() ||
        update.assignments.empty() || !update.order_by.empty() || update.limit || !update.output.empty() ||
        update.top || !update.modifiers.empty() || !update.or_action.empty()) {
      return std::nullopt;
    }
    std::string assignments;
    // Where every value is one placeholder (as the row edits write them), the n-th
    // placeholder is the n-th column's value.
    std::vector<std::string> assigned;
    bool one_placeholder_each = true;
    for (const auto& a : update.assignments) {
      if (!assignments.empty()) assignments += ", ";
      assignments += sqlparse::source_text(text, a.span);
      // Once one assignment fails the test the flag stays false, because later positions no longer
      // match. With SET a = now(), b = ? the first parameter belongs to b, yet b is the second
      // column.
      one_placeholder_each = one_placeholder_each && a.targets.size() == 1 && a.targets[0].parts.size() == 1 &&
                             a.value && sqlparse::source_text(text, a.value->span) == "?";
      if (one_placeholder_each) assigned.push_back(a.targets[0].parts[0].value);
    }
    // The slices keep the source order, assignments before WHERE, so the existing parameter list
    // still fits the rewritten text without reordering.
    std::string_view name = sqlparse::source_text(text, table->name.span);
    RowChange change{fmt::format("ALTER TABLE {} UPDATE {} WHERE {}", name, assignments,
                                 sqlparse::source_text(text, update.where->span)),
                     {}};
    bool json_values = false;
    // Looks only at the parameters of the assignments; those after them belong to the WHERE and
    // get no type.
    for (std::size_t i = 0; one_placeholder_each && i < assigned.size() && i < params.size(); ++i) {
      json_values = json_values || holds_json_container(params[i]);
    }
    // The column types are asked for only when a value may need them.
    if (one_placeholder_each && json_values) {
      const auto types = column_types(provider, name);
      for (const auto& column : assigned) {
        auto it = types.find(column);
        // An unknown column still takes a slot, since container_literals matches types to
        // parameters by index. Leaving it out would shift the type of each later column by one.
        change.types.push_back(it == types.end() ? std::nullopt : std::optional<std::string>(it->second));
      }
    }
    return change;
  }
  if (statement.kind == sqlparse::StatementKind::Delete) {
    const auto& del = statement.as<sqlparse::Delete>();
    // As with UPDATE, the rewrite keeps only the table name and the condition, so a statement with
    // more than that is refused.
    if (del.from.size() != 1 || !del.where || !del.tables.empty() || !del.using_tables.empty() ||
        !del.output.empty() || !del.order_by.empty() || del.limit || !del.returning.empty() || del.top ||
        !del.modifiers.empty()) {
      return std::nullopt;
    }
    const sqlparse::TableRef* table = plain_table(del.from[0]);
    if (table == nullptr) return std::nullopt;
    std::string_view name = sqlparse::source_text(text, table->name.span);
    std::string_view where = sqlparse::source_text(text, del.where->span);
    // A substring test, so ReplicatedMergeTree and the other variants count too. DELETE FROM is a
    // MergeTree family feature; other engines, and a table whose engine was not found, get the
    // ALTER TABLE form.
    if (table_engine(provider, name).find("MergeTree") != std::string::npos) {
      return RowChange{fmt::format("DELETE FROM {} WHERE {}", name, where), {}};
    }
    return RowChange{fmt::format("ALTER TABLE {} DELETE WHERE {}", name, where), {}};
  }
  return std::nullopt;
}

std::string substitute_placeholders(std::string_view sql, const domain::ParamList& params) {
  // With no prepared literals each parameter goes through render_literal.
  return substitute_placeholders(sql, params, {});
}

bool holds_json_container(const domain::ParamValue& value) {
  if (value.kind() != domain::ParamKind::String) return false;
  const std::string_view text = sql_text::trim(std::get<std::string>(value.value));
  // The first character is checked before the whole text is parsed, so JSON scalars such as 42 or
  // "abc" do not count as containers and long plain strings are dismissed cheaply.
  if (text.empty() || (text.front() != '[' && text.front() != '{')) return false;
  // Only a whole JSON value; the engine's own text ("['a']", "{'k':1}") is cast as before.
  return JsonValue::accept(text);
}

// The result has one slot per parameter. An empty slot leaves that parameter to render_literal; a
// filled one is finished SQL and goes into the statement unquoted. types may be shorter than
// params, and the parameters beyond it stay empty.
std::vector<std::optional<std::string>> container_literals(const domain::ParamList& params,
                                                           const std::vector<std::optional<std::string>>& types) {
  std::vector<std::optional<std::string>> out(params.size());
  for (std::size_t i = 0; i < params.size() && i < types.size(); ++i) {
    if (!types[i]) continue;
    const std::string base = base_type_name(*types[i]);
    // These types have no fixed element type to cast to, so they skip accurateCast. JSON without
    // the type marking leaves the slot empty and is sent as quoted text.
    if ((base == "Variant" || base == "Dynamic") && holds_json_container(params[i])) {
      out[i] = typed_alternative_literal(std::get<std::string>(params[i].value), *types[i]);
      continue;
    }
    if ((base != "Array" && base != "Map" && base != "Tuple") || !holds_json_container(params[i])) continue;
    // Every value goes as literals of its type under accurateCast, which refuses an
    // element its type cannot hold exactly. JSONExtract would not: it reads [300] as
    // an Array(UInt8) of nothing and a map keyed by other than String not at all,
    // and a plain CAST wraps 300 into a UInt8 as 44.
    const std::string& json = std::get<std::string>(params[i].value);
    out[i] = fmt::format("accurateCast({}, {})", sql_helpers::clickhouse_cell_expression(json, *types[i]),
                         sql_quoting::quote_clickhouse_literal(*types[i]));
  }
  return out;
}

// Walks the statement once and copies quoted text and comments unchanged, so a question mark
// inside them is not a placeholder. Inserted literals go straight to the output and are not
// scanned again, so a `?` within a parameter's value cannot use up the next parameter.
std::string substitute_placeholders(std::string_view sql, const domain::ParamList& params,
                                    const std::vector<std::optional<std::string>>& literals) {
  std::string out;
  out.reserve(sql.size());
  std::size_t cursor = 0;
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      std::size_t j = i + 1;
      while (j < sql.size()) {
        // A backslash takes the next character with it, so in 'a\'?' the middle quote does not end
        // the string and the question mark stays text.
        if (sql[j] == '\\' && j + 1 < sql.size()) {
          j += 2;
          continue;
        }
        if (sql[j] == c) {
          // A doubled quote is an escaped one: 'it''s ?' is copied as a single string. An unclosed
          // quote runs to the end of the statement.
          if (j + 1 < sql.size() && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        ++j;
      }
      out.append(sql.substr(i, j - i));
      i = std::min(j, sql.size());
      continue;
    }
    if (c == '#' || (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-')) {
      std::size_t nl = sql.find('\n', i);
      if (nl == std::string_view::npos) nl = sql.size();
      out.append(sql.substr(i, nl - i));
      // The newline is not part of the comment slice; the next turn of the loop copies it, so code
      // on the following line stays outside the comment.
      i = nl;
      continue;
    }
    if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      std::size_t end = sql.find("*/", i + 2);
      end = end == std::string_view::npos ? sql.size() : end + 2;
      out.append(sql.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '?') {
      // Counts every placeholder, even one with no parameter left, so that the check after the
      // loop can report both numbers.
      ++count;
      if (cursor < params.size()) {
        // A prepared literal wins over the parameter's own rendering. The bounds check matters
        // because the literals may be fewer than the parameters, or none at all.
        out += cursor < literals.size() && literals[cursor] ? *literals[cursor] : render_literal(params[cursor]);
        ++cursor;
      } else {
        out.push_back('?');
      }
      ++i;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  // Catches both directions: two placeholders with one parameter, and one placeholder with two
  // parameters. Nothing is returned in either case, so a statement with a leftover `?` never
  // reaches the caller.
  if (count != params.size()) {
    throw AppError(ErrorCode::VALID_001,
                   fmt::format("ClickHouse mutation placeholder/param count mismatch: {} `?` placeholder(s) for {} "
                               "param(s)",
                               count, params.size()));
  }
  return out;
}

// Chooses the SQL spelling by the kind of the parameter alone, without knowing the column's type.
// Text forms pass through the quoting helper; numbers, NULL and unhex calls are written bare.
std::string render_literal(const domain::ParamValue& value) {
  using domain::ParamKind;
  const auto& v = value.value;
  switch (value.kind()) {
    case ParamKind::Null: return "NULL";
    case ParamKind::Bool: return std::get<bool>(v) ? "1" : "0";
    case ParamKind::Int32: return std::to_string(std::get<std::int32_t>(v));
    case ParamKind::Int64: return std::to_string(std::get<std::int64_t>(v));
    case ParamKind::Float32: return float_literal(static_cast<double>(std::get<float>(v)));
    case ParamKind::Float64: return float_literal(std::get<double>(v));
    // The text goes into the statement unquoted, so only a leading sign, digits and at most one
    // dot get through. -12.50 is kept as written, while 1e5 or an empty text throws.
    case ParamKind::Decimal: {
      std::string_view t = sql_text::trim(std::get<domain::DecimalValue>(v).text);
      std::string_view body = t;
      if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
      bool ok = !body.empty();
      int dots = 0;
      for (char ch : body) {
        if (ch == '.') ++dots;
        else if (ch < '0' || ch > '9') ok = false;
      }
      if (!ok || dots > 1) throw domain::param_kind::unsupported_error("ClickHouse", ParamKind::Decimal);
      return std::string(t);
    }
    case ParamKind::String: {
      // Bytes that are not UTF-8, or a NUL, would not survive as statement text.
      const auto& text = std::get<std::string>(v);
      if (is_utf8(text) && text.find('\0') == std::string::npos) return sql_quoting::quote_clickhouse_literal(text);
      // Each byte becomes two hex digits, which unhex turns back into the same bytes on the
      // server: a lone byte 255 is sent as unhex('ff').
      std::string hex;
      hex.reserve(text.size() * 2);
      for (unsigned char b : text) hex += fmt::format("{:02x}", b);
      return fmt::format("unhex('{}')", hex);
    }
    // All three parts are written even when zero, so one month and two days becomes '1 months 2
    // days 0 microseconds'.
    case ParamKind::Interval: {
      const auto& iv = std::get<domain::IntervalValue>(v);
      return sql_quoting::quote_clickhouse_literal(
          fmt::format("{} months {} days {} microseconds", iv.months, iv.days, iv.microseconds));
    }
    case ParamKind::Bytes: {
      std::string hex;
      for (std::uint8_t b : std::get<std::vector<std::uint8_t>>(v)) hex += fmt::format("{:02x}", b);
      return fmt::format("unhex('{}')", hex);
    }
    case ParamKind::Date: {
      const auto& d = std::get<domain::CalendarDate>(v);
      return sql_quoting::quote_clickhouse_literal(
          fmt::format("{:04}-{}-{}", d.year, two_digits(d.month), two_digits(d.day)));
    }
    // The fraction appears only when it is not zero: 9:05 with 250 milliseconds is '09:05:00.250',
    // and without them '09:05:00'.
    case ParamKind::Time: {
      const auto& t = std::get<domain::TimeOfDay>(v);
      return sql_quoting::quote_clickhouse_literal(fmt::format("{}:{}:{}{}", two_digits(t.hour), two_digits(t.minute),
                                                               two_digits(t.second), fraction(t.nanosecond)));
    }
    case ParamKind::Datetime: {
      const auto& dt = std::get<domain::DateTimeValue>(v);
      // The value carries no offset of its own here: it is written as UTC.
      return sql_quoting::quote_clickhouse_literal(
          fmt::format("{:04}-{}-{}T{}:{}:{}{}+00:00", dt.date.year, two_digits(dt.date.month), two_digits(dt.date.day),
                      two_digits(dt.time.hour), two_digits(dt.time.minute), two_digits(dt.time.second),
                      fraction(dt.time.nanosecond)));
    }
    case ParamKind::Uuid: {
      const auto& b = std::get<domain::UuidValue>(v).bytes;
      std::string s;
      for (std::size_t i = 0; i < b.size(); ++i) {
        // Dashes before these bytes give the usual 8-4-4-4-12 grouping of hex digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += fmt::format("{:02x}", b[i]);
      }
      return sql_quoting::quote_clickhouse_literal(s);
    }
    case ParamKind::Inet: return sql_quoting::quote_clickhouse_literal(std::get<domain::InetValue>(v).text);
    case ParamKind::Array: {
      std::string out = "[";
      const auto& items = std::get<domain::ParamArray>(v);
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out += ", ";
        // Elements are rendered by the same rules, so nested arrays work, and one unsupported
        // decimal inside makes the whole call throw.
        out += render_literal(items[i]);
      }
      return out + "]";
    }
    case ParamKind::Json: return sql_quoting::quote_clickhouse_literal(std::get<domain::JsonParam>(v).value.dump());
    case ParamKind::Ejson: return sql_quoting::quote_clickhouse_literal(std::get<domain::EjsonParam>(v).value.dump());
  }
  // Reached only for a kind that none of the cases names, since each case returns or throws.
  return "NULL";
}

namespace {

// Says whether a string value may be written without quotes. Missing type information or an
// unknown column counts as not numeric, which keeps the value quoted.
bool numeric_column(const std::string& column, const std::optional<std::map<std::string, std::string>>& types) {
  if (!types) return false;
  auto it = types->find(column);
  if (it == types->end()) return false;
  std::string base = sql_text::ascii_lower(base_type_name(it->second));
  return base.starts_with("int") || base.starts_with("uint") || base.starts_with("float") ||
         base.starts_with("decimal");
}

// Accepts a string only if all of it is a decimal number, inf, infinity or nan, in any letter case
// and with an optional sign. literal_of puts accepted text into the SQL unquoted, so loosening
// this check would let other text into the statement.
bool parses_as_float(std::string_view s) {
  std::string lower = sql_text::ascii_lower(s);
  std::string_view body = lower;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (body == "inf" || body == "infinity" || body == "nan") return true;
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  }
  // Digits on both sides of the dot share one count, so "5." and ".5" pass while "." alone does
  // not.
  if (digits == 0) return false;
  if (i < body.size() && body[i] == 'e') {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
    // An exponent needs digits of its own: 1e-5 passes, 1e and 1e+ do not.
    if (exp_digits == 0) return false;
  }
  // Leftover characters reject the string, so "5 " and "0x10" end up quoted.
  return i == body.size();
}

std::string literal_of(const JsonValue& value, const std::string& column,
                       const std::optional<std::map<std::string, std::string>>& types) {
  if (value.is_null()) return "NULL";
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number()) return value.dump();
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    // The string is returned as it came, not converted to a number, so 18446744073709551615 keeps
    // every digit. The same text for a String column is quoted.
    if (numeric_column(column, types) && parses_as_float(s)) return s;
    return sql_quoting::quote_clickhouse_literal(s);
  }
  // Arrays and objects are compared as their JSON text.
  return sql_quoting::quote_clickhouse_literal(support::json::write(value));
}

}  // namespace

// Builds one condition from an object with column, operator and value. An empty result means the
// filter gives no condition: the column is missing or not a string, the operator is unknown, or a
// value is needed and is absent or null.
std::optional<std::string> browse_condition(const JsonValue& filter,
                                            const std::optional<std::map<std::string, std::string>>& column_types) {
  if (!filter.is_object()) return std::nullopt;
  auto col = filter.find("column");
  if (col == filter.end() || !col->is_string()) return std::nullopt;
  std::string column = col->get<std::string>();
  std::string op;
  if (auto o = filter.find("operator"); o != filter.end() && o->is_string()) op = o->get<std::string>();
  std::string name = sql_quoting::quote_clickhouse_identifier(column);
  // These two come before the value check because they take no value.
  if (op == "IS NULL" || op == "IS NOT NULL") return fmt::format("{} {}", name, op);
  auto value = filter.find("value");
  if (value == filter.end() || value->is_null()) return std::nullopt;
  static const char* const kBinary[] = {"=", "!=", "<", "<=", ">", ">=", "LIKE", "NOT LIKE"};
  for (const char* b : kBinary) {
    // The operator is written into the SQL only after matching a fixed spelling exactly, so "like"
    // in lower case or a missing operator gives no condition.
    if (op == b) return fmt::format("{} {} {}", name, op, literal_of(*value, column, column_types));
  }
  if (op == "IN" || op == "NOT IN") {
    std::string list;
    for (const auto& item : sql_helpers::filter_value_list(*value)) {
      // No literal is ever empty, as even an empty string comes with its quotes, so an empty list
      // reliably means that no item has been added yet.
      if (!list.empty()) list += ", ";
      list += literal_of(item, column, column_types);
    }
    // No items means no condition, rather than an IN with empty parentheses.
    if (list.empty()) return std::nullopt;
    return fmt::format("{} {} ({})", name, op, list);
  }
  return std::nullopt;
}

}  // namespace quorvelin::providers::clickhouse

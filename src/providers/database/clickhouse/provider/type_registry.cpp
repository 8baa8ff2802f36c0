#include "providers/database/clickhouse/provider/type_registry.h"

#include <array>
#include <cstdint>

#include "providers/database/utils/sql/sql_text.h"

namespace quorvelin::providers::clickhouse {

using domain::ParamKind;

namespace {

struct KindRow {
  std::string_view name;
  std::optional<ParamKind> kind;
  bool degraded;
};

constexpr std::array<KindRow, 38> kKinds{{
    {"bool", ParamKind::Bool, false},         {"boolean", ParamKind::Bool, false},
    {"int8", ParamKind::Int32, false},        {"uint8", ParamKind::Int32, false},
    {"int16", ParamKind::Int32, false},       {"uint16", ParamKind::Int32, false},
    {"int32", ParamKind::Int32, false},       {"uint32", ParamKind::Int64, false},
    {"int64", ParamKind::Int64, false},       {"uint64", ParamKind::Int64, false},
    {"int128", ParamKind::Int64, false},      {"uint128", ParamKind::Int64, false},
    {"int256", ParamKind::Int64, false},      {"uint256", ParamKind::Int64, false},
    {"float32", ParamKind::Float32, false},   {"float64", ParamKind::Float64, false},
    {"decimal", ParamKind::Decimal, false},   {"decimal32", ParamKind::Decimal, false},
    {"decimal64", ParamKind::Decimal, false}, {"decimal128", ParamKind::Decimal, false},
    {"decimal256", ParamKind::Decimal, false}, {"string", ParamKind::String, false},
    {"fixedstring", ParamKind::String, false}, {"enum8", ParamKind::String, false},
    {"enum16", ParamKind::String, false},     {"ipv4", ParamKind::String, false},
    {"ipv6", ParamKind::String, false},       {"date", ParamKind::Date, false},
    {"date32", ParamKind::Date, false},       {"datetime", ParamKind::Datetime, false},
    {"datetime64", ParamKind::Datetime, false}, {"uuid", ParamKind::Uuid, false},
    {"array", std::nullopt, true},            {"tuple", std::nullopt, true},
    {"map", std::nullopt, true},              {"nested", std::nullopt, true},
    {"object", std::nullopt, true},           {"json", std::nullopt, true},
}};

bool iequals_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    char b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::string escape_with(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '\\' || c == quote) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::optional<std::string> strip_type_wrapper(std::string_view text, std::string_view wrapper) {
  if (!iequals_prefix(text, wrapper) || text.size() < wrapper.size() + 2) return std::nullopt;
  if (text[wrapper.size()] != '(' || text.back() != ')') return std::nullopt;
  std::string_view inner = text.substr(wrapper.size() + 1, text.size() - wrapper.size() - 2);
  int depth = 0;
  for (char c : inner) {
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) return std::nullopt;
  }
  if (depth != 0) return std::nullopt;
  return std::string(inner);
}

std::string base_type_name(std::string_view text) {
  std::size_t end = text.find_first_of("( ");
  return std::string(text.substr(0, end));
}

TypeInfo normalize_type(std::string_view type_text) {
  TypeInfo info;
  std::string text(sql_text::trim(type_text));
  for (;;) {
    if (auto inner = strip_type_wrapper(text, "Nullable")) {
      info.nullable = true;
      text = std::string(sql_text::trim(*inner));
    } else if (auto low = strip_type_wrapper(text, "LowCardinality")) {
      text = std::string(sql_text::trim(*low));
    } else {
      break;
    }
  }
  info.type_text = text;
  std::string base = sql_text::ascii_lower(base_type_name(text));
  for (const KindRow& row : kKinds) {
    if (row.name == base) {
      info.kind = row.kind;
      info.degraded = row.degraded;
      return info;
    }
  }
  info.kind = ParamKind::String;
  info.degraded = true;
  return info;
}

bool cell_is_true(const domain::JsonValue& cell) {
  if (cell.is_boolean()) return cell.get<bool>();
  if (cell.is_number_unsigned()) {
    std::uint64_t v = cell.get<std::uint64_t>();
    return v != 0 && v <= static_cast<std::uint64_t>(INT64_MAX);
  }
  if (cell.is_number_integer()) return cell.get<std::int64_t>() != 0;
  if (cell.is_string()) {
    const auto& s = cell.get_ref<const std::string&>();
    return s == "1" || sql_text::ascii_lower(s) == "true";
  }
  return false;
}

std::string escape_string(std::string_view text) { return escape_with(text, '\''); }
std::string quote_string_literal(std::string_view text) { return "'" + escape_string(text) + "'"; }
std::string quote_identifier(std::string_view name) { return "`" + escape_with(name, '`') + "`"; }

std::string unquote_identifier(std::string_view name) {
  std::string_view t = sql_text::trim(name);
  for (char q : {'"', '`'}) {
    if (t.size() >= 2 && t.front() == q && t.back() == q) {
      std::string_view inner = t.substr(1, t.size() - 2);
      std::string out;
      for (std::size_t i = 0; i < inner.size(); ++i) {
        out.push_back(inner[i]);
        if (inner[i] == q && i + 1 < inner.size() && inner[i + 1] == q) ++i;
      }
      return out;
    }
  }
  return std::string(t);
}

std::pair<std::optional<std::string>, std::string> split_qualified_name(std::string_view reference) {
  char open = 0;
  for (std::size_t i = 0; i < reference.size(); ++i) {
    char c = reference[i];
    if (open != 0) {
      if (c == open) open = 0;
    } else if (c == '"' || c == '`') {
      open = c;
    } else if (c == '.') {
      return {unquote_identifier(reference.substr(0, i)), unquote_identifier(reference.substr(i + 1))};
    }
  }
  return {std::nullopt, unquote_identifier(reference)};
}

std::string qualified_name(std::string_view database, std::string_view reference) {
  auto [db, table] = split_qualified_name(reference);
  if (db) return quote_identifier(*db) + "." + quote_identifier(table);
  if (database.empty()) return quote_identifier(reference);
  return quote_identifier(database) + "." + quote_identifier(reference);
}

}  // namespace quorvelin::providers::clickhouse

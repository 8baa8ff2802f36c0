#include "providers/database/clickhouse/provider/type_registry.h"

#include <array>
#include <cctype>
#include <cstdint>

#include "providers/database/utils/sql/sql_quoting.h"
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

namespace {

// The parts of a type's argument list, split at commas outside parentheses and quotes.
std::vector<std::string_view> type_arguments(std::string_view inner) { return sql_text::split_type_arguments(inner); }

// A tuple element's name with the blank after it ("x ", "`a b` "), and its type.
std::pair<std::string_view, std::string_view> tuple_element(std::string_view element) {
  std::size_t end = 0;
  if (!element.empty() && element.front() == '`') {
    for (end = 1; end < element.size(); ++end) {
      if (element[end] == '\\') ++end;
      else if (element[end] == '`') break;
    }
    ++end;
  } else {
    while (end < element.size() && (std::isalnum(static_cast<unsigned char>(element[end])) != 0 || element[end] == '_')) {
      ++end;
    }
  }
  if (end >= element.size() || element[end] != ' ') return {{}, element};
  std::size_t type_at = end;
  while (type_at < element.size() && element[type_at] == ' ') ++type_at;
  return {element.substr(0, type_at), element.substr(type_at)};
}

// The wrappers that change nothing of where floats are, and what is inside them.
std::pair<std::vector<std::string>, std::string> unwrap(std::string_view type_text) {
  std::vector<std::string> wrappers;
  std::string text(sql_text::trim(type_text));
  for (;;) {
    std::optional<std::string> inner;
    for (std::string_view w : {"Nullable", "LowCardinality"}) {
      if ((inner = strip_type_wrapper(text, w))) {
        wrappers.emplace_back(w);
        break;
      }
    }
    if (!inner) break;
    text = std::string(sql_text::trim(*inner));
  }
  return {std::move(wrappers), std::move(text)};
}

}  // namespace

bool TypeShape::holds_float() const {
  if (kind == Kind::Float) return true;
  for (const TypeShape& item : items) {
    if (item.holds_float()) return true;
  }
  return false;
}

TypeShape type_shape(std::string_view type_text) {
  const auto [wrappers, text] = unwrap(type_text);
  TypeShape shape;
  const std::string base = sql_text::ascii_lower(base_type_name(text));
  if (base == "float32" || base == "float64") {
    shape.kind = TypeShape::Kind::Float;
    return shape;
  }
  const std::string name = base == "array" ? "Array" : base == "map" ? "Map" : base == "tuple" ? "Tuple" : "";
  std::optional<std::string> inner = name.empty() ? std::nullopt : strip_type_wrapper(text, name);
  if (!inner) return shape;
  std::vector<std::string_view> parts = type_arguments(*inner);
  if ((name == "Array" && parts.size() != 1) || (name == "Map" && parts.size() != 2)) return shape;
  shape.kind = name == "Array" ? TypeShape::Kind::Array : name == "Map" ? TypeShape::Kind::Map : TypeShape::Kind::Tuple;
  for (std::string_view part : parts) shape.items.push_back(type_shape(name == "Tuple" ? tuple_element(part).second : part));
  return shape;
}

std::string floats_as_strings(std::string_view type_text) {
  const auto [wrappers, text] = unwrap(type_text);
  const TypeShape shape = type_shape(text);
  if (!shape.holds_float()) return std::string(sql_text::trim(type_text));
  std::string out;
  if (shape.kind == TypeShape::Kind::Float) {
    out = "String";
  } else {
    const std::string name = shape.kind == TypeShape::Kind::Array ? "Array"
                             : shape.kind == TypeShape::Kind::Map ? "Map"
                                                                  : "Tuple";
    out = name + "(";
    const std::string inner = strip_type_wrapper(text, name).value_or(std::string());
    std::vector<std::string_view> parts = type_arguments(inner);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out += ", ";
      const auto [element_name, element_type] =
          shape.kind == TypeShape::Kind::Tuple ? tuple_element(parts[i]) : std::pair<std::string_view, std::string_view>{{}, parts[i]};
      out += element_name;
      out += floats_as_strings(element_type);
    }
    out += ")";
  }
  for (auto w = wrappers.rbegin(); w != wrappers.rend(); ++w) out = *w + "(" + out + ")";
  return out;
}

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
  if (db) return sql_quoting::quote_clickhouse_identifier(*db) + "." + sql_quoting::quote_clickhouse_identifier(table);
  if (database.empty()) return sql_quoting::quote_clickhouse_identifier(reference);
  return sql_quoting::quote_clickhouse_identifier(database) + "." + sql_quoting::quote_clickhouse_identifier(reference);
}

}  // namespace quorvelin::providers::clickhouse

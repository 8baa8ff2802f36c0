#include "domain/connections/strict_json.h"

#include <limits>

#include "support/json/reader.h"

namespace quorvelin::domain {

Json parse_strict_json(std::string_view text) {
  try {
    return support::json::parse(text);
  } catch (const support::json::JsonError& e) {
    throw JsonDecodeError(e.what());
  }
}

std::string end_position(std::string_view text) {
  std::size_t end = text.find_last_not_of(" \t\r\n");
  end = end == std::string_view::npos ? 0 : end + 1;
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: {
      std::string text = value.dump();
      if (text.find_first_of(".eE") == std::string::npos) text += ".0";
      return "floating point `" + text + "`";
    }
    case Json::value_t::string: return "string " + value.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

void fail_type(const Json& value, std::string_view expected) {
  throw JsonDecodeError("invalid type: " + describe_unexpected(value) + ", expected " + std::string(expected));
}

void fail_value(const std::string& unexpected, std::string_view expected) {
  throw JsonDecodeError("invalid value: " + unexpected + ", expected " + std::string(expected));
}

void fail_missing(std::string_view key) { throw JsonDecodeError("missing field `" + std::string(key) + "`"); }

std::string expected_variants(std::span<const std::string_view> names) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

std::size_t read_variant(const Json& value, std::span<const std::string_view> names, std::string_view enum_name) {
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object()) {
    if (value.size() != 1) fail_value("map with " + std::to_string(value.size()) + " entries", "map with a single key");
    const auto item = value.items().begin();
    if (!item.value().is_null()) fail_type(item.value(), "unit variant");
    name = item.key();
  } else {
    fail_type(value, "enum " + std::string(enum_name));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  throw JsonDecodeError("unknown variant `" + name + "`, expected " + expected_variants(names));
}

std::string read_string(const Json& value) {
  if (!value.is_string()) fail_type(value, "a string");
  return value.get<std::string>();
}

bool read_bool(const Json& value) {
  if (!value.is_boolean()) fail_type(value, "a boolean");
  return value.get<bool>();
}

namespace {
template <typename T>
T read_integer(const Json& value, std::string_view expected) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) fail_value("integer `" + value.dump() + "`", expected);
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
      fail_value("integer `" + value.dump() + "`", expected);
    }
    return static_cast<T>(v);
  }
  fail_type(value, expected);
}
}  // namespace

std::uint16_t read_u16(const Json& value) { return read_integer<std::uint16_t>(value, "u16"); }
std::uint32_t read_u32(const Json& value) { return read_integer<std::uint32_t>(value, "u32"); }
std::int32_t read_i32(const Json& value) { return read_integer<std::int32_t>(value, "i32"); }

std::vector<std::string> read_string_list(const Json& value) {
  if (!value.is_array()) fail_type(value, "a sequence");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& element : value) out.push_back(read_string(element));
  return out;
}

ObjectReader::ObjectReader(const Json& value, std::string_view struct_name)
    : value_(value), struct_name_(struct_name) {
  if (!value.is_object() && !value.is_array()) fail_type(value, struct_name);
}

std::optional<std::string> read_opt_string(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return read_string(value);
}
std::optional<bool> read_opt_bool(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return read_bool(value);
}
std::optional<std::uint16_t> read_opt_u16(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return read_u16(value);
}
std::optional<std::uint32_t> read_opt_u32(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return read_u32(value);
}
std::optional<std::int32_t> read_opt_i32(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return read_i32(value);
}

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace quorvelin::domain

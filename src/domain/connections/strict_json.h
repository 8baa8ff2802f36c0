// Strict reading of the catalogue's JSON records: exact key matching, repeated keys
// refused, required keys checked after the object, and the fixed failure texts
// ("missing field `x`", "duplicate field `x`", "unknown variant `x`, expected ...",
// "invalid type: ..., expected ...", "invalid value: ..., expected ...").
//
// Text goes through the shared strict reader, which refuses repeated keys; values
// that arrive already parsed are checked for repeated keys here as well.
//
// Thread safety: stateless functions; an ObjectReader belongs to one caller.
// Errors: JsonDecodeError (a std::runtime_error carrying the reader's message).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvelin::domain {

using Json = nlohmann::ordered_json;

class JsonDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Parses one JSON value (white space around it allowed); malformed text and repeated
/// keys fail with "{reason} at line {} column {}".
Json parse_strict_json(std::string_view text);

/// "line L column C" of the end of the text's last non-blank character.
std::string end_position(std::string_view text);

/// Runs a reader on JSON text; every failure ends with the position.
template <typename F>
auto decode_text(std::string_view text, F&& reader) {
  Json value = parse_strict_json(text);
  try {
    return reader(value);
  } catch (const JsonDecodeError& e) {
    throw JsonDecodeError(std::string(e.what()) + " at " + end_position(text));
  }
}

/// The "unexpected" part of a type message: "null", "boolean `true`", "integer `5`",
/// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_unexpected(const Json& value);
[[noreturn]] void fail_type(const Json& value, std::string_view expected);
[[noreturn]] void fail_value(const std::string& unexpected, std::string_view expected);

/// "one of `a`, `b`, `c`".
std::string expected_variants(std::span<const std::string_view> names);

/// An enumeration value: a string, or an object whose only key is the name with a
/// null value. Returns the index of the name in `names`.
std::size_t read_variant(const Json& value, std::span<const std::string_view> names,
                         std::string_view enum_name);

std::string read_string(const Json& value);
bool read_bool(const Json& value);
std::uint16_t read_u16(const Json& value);
std::uint32_t read_u32(const Json& value);
std::int32_t read_i32(const Json& value);
std::vector<std::string> read_string_list(const Json& value);

/// Walks an object key by key. Keys not claimed by the caller are skipped; a key seen
/// twice fails, also when its first value was null.
class ObjectReader {
 public:
  /// Fails with the type message naming `struct_name` unless the value is an object
  /// or an array (the fields by position).
  ObjectReader(const Json& value, std::string_view struct_name);

  /// Calls on_member(index into known, value) for each known member in input order.
  template <typename F>
  void for_each(std::span<const std::string_view> known, F&& on_member) {
    if (value_.is_array()) {
      if (value_.size() != known.size()) {
        throw JsonDecodeError("invalid length " + std::to_string(value_.size()) + ", expected " + struct_name_ +
                              " with " + std::to_string(known.size()) + " elements");
      }
      for (std::size_t i = 0; i < known.size(); ++i) on_member(i, value_[i]);
      return;
    }
    std::vector<bool> seen(known.size(), false);
    for (const auto& item : value_.items()) {
      const std::string& key = item.key();
      const Json& member = item.value();
      for (std::size_t i = 0; i < known.size(); ++i) {
        if (known[i] != key) continue;
        if (seen[i]) throw JsonDecodeError("duplicate field `" + std::string(key) + "`");
        seen[i] = true;
        on_member(i, member);
        break;
      }
    }
  }

 private:
  const Json& value_;
  std::string struct_name_;
};

[[noreturn]] void fail_missing(std::string_view key);

/// Reads an optional text (null: none).
std::optional<std::string> read_opt_string(const Json& value);
std::optional<bool> read_opt_bool(const Json& value);
std::optional<std::uint16_t> read_opt_u16(const Json& value);
std::optional<std::uint32_t> read_opt_u32(const Json& value);
std::optional<std::int32_t> read_opt_i32(const Json& value);

/// Compact text of a value, UTF-8 not escaped, object key order kept.
std::string compact(const Json& value);

}  // namespace quorvelin::domain

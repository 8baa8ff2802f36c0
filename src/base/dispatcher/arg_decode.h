// Conversion of one command argument from JSON to the parameter's type.
//
// Arguments decode through the shared strict reader, so a command argument and a
// stored record of the same type fail with the same description ("invalid type:
// null, expected a string"); the dispatcher wraps it in the "invalid args"
// envelope. A record type becomes an argument type by specialising
// `support::json::Decode` next to its definition.
#pragma once

#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "support/json/decode.h"

namespace quorvelin::lib {

class ArgDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// "null", "boolean `true`", "string \"x\"", ... as the reader words it.
inline std::string describe_json_value(const nlohmann::ordered_json& value) {
  return support::json::describe_unexpected(value);
}
[[noreturn]] inline void throw_invalid_type(const nlohmann::ordered_json& value, std::string_view expected) {
  throw ArgDecodeError("invalid type: " + describe_json_value(value) + ", expected " + std::string(expected));
}

template <class T, class Enable = void>
struct ArgDecode {
  static T decode(const nlohmann::ordered_json& v) {
    try {
      return support::json::decode<T>(v);
    } catch (const support::json::JsonError& e) {
      throw ArgDecodeError(e.detail());
    }
  }
};

}  // namespace quorvelin::lib

namespace quorvelin::lib {

/// Optional and sequence arguments compose with ArgDecode specialisations of
/// their element type; null is absent.
template <class T>
struct ArgDecode<std::optional<T>> {
  static std::optional<T> decode(const nlohmann::ordered_json& v) {
    if (v.is_null()) return std::nullopt;
    return ArgDecode<T>::decode(v);
  }
};

template <class T>
struct ArgDecode<std::vector<T>> {
  static std::vector<T> decode(const nlohmann::ordered_json& v) {
    if (!v.is_array()) throw_invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) out.push_back(ArgDecode<T>::decode(item));
    return out;
  }
};

}  // namespace quorvelin::lib

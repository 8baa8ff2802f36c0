// Conversion of one command argument from JSON to the parameter's type.
//
// A failed conversion throws ArgDecodeError whose text is the reader's own
// description ("invalid type: null, expected a string"); the dispatcher wraps it
// in the "invalid args" envelope. Record types add a specialisation of ArgDecode
// next to their definition.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvelin::lib {

class ArgDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// "null", "boolean `true`", "string \"x\"", "integer `5`", "floating point `1.5`", "map", "sequence".
std::string describe_json_value(const nlohmann::ordered_json& value);
[[noreturn]] void throw_invalid_type(const nlohmann::ordered_json& value, std::string_view expected);

template <class T, class Enable = void>
struct ArgDecode;

template <>
struct ArgDecode<std::string> {
  static std::string decode(const nlohmann::ordered_json& v) {
    if (!v.is_string()) throw_invalid_type(v, "a string");
    return v.get<std::string>();
  }
};

template <>
struct ArgDecode<bool> {
  static bool decode(const nlohmann::ordered_json& v) {
    if (!v.is_boolean()) throw_invalid_type(v, "a boolean");
    return v.get<bool>();
  }
};

/// Integers of every width, with the range check the reader makes.
template <class T>
struct ArgDecode<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static T decode(const nlohmann::ordered_json& v) {
    const char* expected = type_name();
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) out_of_range(v, expected);
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (i > 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
        out_of_range(v, expected);
      return static_cast<T>(i);
    }
    throw_invalid_type(v, expected);
  }

 private:
  static const char* type_name() {
    if constexpr (std::is_signed_v<T>) {
      switch (sizeof(T)) {
        case 1: return "i8";
        case 2: return "i16";
        case 4: return "i32";
        default: return "i64";
      }
    } else {
      switch (sizeof(T)) {
        case 1: return "u8";
        case 2: return "u16";
        case 4: return "u32";
        default: return "u64";
      }
    }
  }
  [[noreturn]] static void out_of_range(const nlohmann::ordered_json& v, const char* expected) {
    throw ArgDecodeError("invalid value: integer `" + v.dump() + "`, expected " + expected);
  }
};

template <>
struct ArgDecode<double> {
  static double decode(const nlohmann::ordered_json& v) {
    if (!v.is_number()) throw_invalid_type(v, "f64");
    return v.get<double>();
  }
};

/// Any JSON value, taken as it is.
template <>
struct ArgDecode<nlohmann::ordered_json> {
  static nlohmann::ordered_json decode(const nlohmann::ordered_json& v) { return v; }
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

/// An optional nested value: null is absent.
template <class T>
struct ArgDecode<std::optional<T>> {
  static std::optional<T> decode(const nlohmann::ordered_json& v) {
    if (v.is_null()) return std::nullopt;
    return ArgDecode<T>::decode(v);
  }
};

}  // namespace quorvelin::lib

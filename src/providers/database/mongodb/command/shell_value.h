// ShellValue: one parsed argument value of a shell command, before it becomes
// Extended JSON and BSON. Objects keep their entries in source order, duplicate
// keys included; numbers keep whether they were written as integers.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace quorvelin::providers::mongodb {

struct ShellValue;
struct ShellEntry;

struct ShellObject {
  std::vector<ShellEntry> entries;
};
struct ShellArray {
  std::vector<ShellValue> items;
};
struct ShellString {
  std::string text;  // decoded
};
/// A non-negative or negative integer (both in the signed 64-bit range) or a
/// finite double.
struct ShellNumber {
  enum class Kind : std::uint8_t { NonNegative, Negative, Double };
  Kind kind = Kind::NonNegative;
  std::int64_t integer = 0;  // NonNegative, Negative
  double real = 0;           // Double

  static ShellNumber of_integer(std::int64_t v) {
    return {v < 0 ? Kind::Negative : Kind::NonNegative, v, 0};
  }
  static ShellNumber of_double(double v) { return {Kind::Double, 0, v}; }
  bool is_integer() const { return kind != Kind::Double; }
};
struct ShellBool {
  bool value = false;
};
struct ShellNull {};
/// A constructor call such as ObjectId('...'); a leading `new` leaves no trace.
struct ShellCall {
  std::string name;
  std::vector<ShellValue> args;
};
/// A /pattern/flags literal, both exactly as written.
struct ShellRegex {
  std::string pattern;
  std::string flags;
};
/// A bare identifier such as MinKey, Infinity or undefined.
struct ShellIdent {
  std::string text;
};

struct ShellValue {
  // The tags, in this order: Object, Array, String, Number, Bool, Null, Call, Regex, Ident.
  using Variant = std::variant<ShellObject, ShellArray, ShellString, ShellNumber, ShellBool,
                               ShellNull, ShellCall, ShellRegex, ShellIdent>;
  Variant v;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&v);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
};

struct ShellEntry {
  std::string key;
  ShellValue value;
};

}  // namespace quorvelin::providers::mongodb

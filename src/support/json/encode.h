// Record encoding: building the JSON of a record in field order, with the writing
// rules the stored and exchanged forms share: an absent optional value is left out
// (never written as null), a list is always written ([] when empty), a has-flag only
// when true, an enumeration as its wire name.
//
//   json::Value v = json::ObjectBuilder()
//                       .field("type", config.type)          // WireEnum: "postgresql"
//                       .optional("host", config.host)       // left out when absent
//                       .field("tags", config.tags)          // always, [] when empty
//                       .flag("credentialsNeedReentry", config.needs_reentry)
//                       .build();
//   std::string text = json::write(v);
//
// Values become JSON through Encode<T>: everything nlohmann converts itself (bool,
// numbers, strings, Value), WireEnum enumerations, std::optional (null when absent,
// for use inside arrays), std::vector; specialise Encode<T> with
// `static Value encode(const T&)` for records of your own.
//
// Thread safety: plain values.
#pragma once

#include <optional>
#include <utility>
#include <string_view>
#include <vector>

#include "support/json/decode.h"
#include "support/json/reader.h"

namespace quorvelin::support::json {

template <class T, class Enable = void>
struct Encode {
  static Value encode(const T& value) { return Value(value); }
};

template <WireEnum E>
struct Encode<E> {
  static Value encode(E value) { return Value(std::string(wire_name_of(value))); }
};

template <class T>
Value to_value(const T& value) {
  return Encode<T>::encode(value);
}

template <class T>
struct Encode<std::optional<T>> {
  static Value encode(const std::optional<T>& value) { return value ? to_value(*value) : Value(nullptr); }
};

template <class T>
struct Encode<std::vector<T>> {
  static Value encode(const std::vector<T>& values) {
    Value out = Value::array();
    for (const auto& v : values) out.push_back(to_value(v));
    return out;
  }
};

/// Builds one JSON object whose members keep the order of the calls.
class ObjectBuilder {
 public:
  ObjectBuilder() = default;

  /// Always written.
  template <class T>
  ObjectBuilder& field(std::string_view key, const T& value) {
    put(key, to_value(value));
    return *this;
  }
  /// Written only when present.
  template <class T>
  ObjectBuilder& optional(std::string_view key, const std::optional<T>& value) {
    if (value) put(key, to_value(*value));
    return *this;
  }
  /// Written only when true, and then as true.
  ObjectBuilder& flag(std::string_view key, bool value) {
    if (value) put(key, Value(true));
    return *this;
  }

  /// The object built so far; the builder is left empty.
  Value build() { return std::exchange(object_, Value::object()); }

 private:
  // A key given twice keeps its first place and takes the later value.
  void put(std::string_view key, Value value) { object_[std::string(key)] = std::move(value); }

  Value object_ = Value::object();
};

}  // namespace quorvelin::support::json

// Record decoding: reading typed records out of parsed JSON with the reader's exact
// messages.
//
//   ConnectionTag tag;
//   json::Record("ConnectionTagFormData")
//       .required("label", tag.label)      // missing: "missing field `label`"
//       .optional("color", tag.color)      // absent or null: std::nullopt
//       .defaulted("pinned", tag.pinned)   // absent: unchanged; null fails
//       .decode(node);
//
// A Record reads the members of an object in the order of the text (unknown keys are
// skipped with their values unless deny_unknown_fields()), then reports the first
// missing required field in declaration order. It also takes an array giving the
// fields by position (without_array_form() turns that off). Values are read through
// Decode<T>: bool, std::string, every integer type with its range ("u16", "i64", ...),
// double, Value (any JSON), std::optional, std::vector, std::map<std::string, T>,
// enumerations with EnumWireNames, and any type of your own for which you specialise
// Decode<T> (or pass a function `T(const Node&)` to the field).
//
// Messages (what() of the JsonError thrown):
//   missing field `{}`              unknown field `{}`, expected one of `a`, `b`, `c`
//   duplicate field `{}` (reader)   unknown variant `{}`, expected one of `a`, `b`, `c`
//   invalid type: {}, expected {}   invalid value: {}, expected {}
//   invalid length {}, expected {}
// where the unexpected part is "null", "boolean `true`", "integer `7`", "floating
// point `3306.0`", "string \"x\"", "sequence" or "map". decode_text() appends
// " at line {} column {}".
//
// Lifetime: a Node refers to its parent Node and to the Value it reads; keep both
// alive while the Node is used (decoders take `const Node&` and make children on
// their own stack, which is always safe).
// Thread safety: decoding reads only; distinct decodes may run on distinct threads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/json/json_error.h"
#include "support/json/reader.h"

namespace quorvelin::support::json {

class Node;

/// Specialise with `static T decode(const Node& node);` to make T readable.
template <class T, class Enable = void>
struct Decode;

/// Specialise for an enumeration whose enumerators 0..N-1 have these wire names:
///   template <> struct json::EnumWireNames<Mode> {
///     static constexpr std::array<std::string_view, 3> kNames{"disable", "prefer", "require"};
///   };
template <class E>
struct EnumWireNames;

template <class E>
concept WireEnum = std::is_enum_v<E> && requires { EnumWireNames<E>::kNames; };

/// A JSON value being decoded, with its place in the document.
class Node {
 public:
  explicit Node(const Value& root) noexcept : value_(&root) {}

  const Value& value() const noexcept { return *value_; }
  const Value& operator*() const noexcept { return *value_; }
  const Value* operator->() const noexcept { return value_; }
  bool is_null() const noexcept { return value_->is_null(); }

  /// Child nodes; `child` must be the member/element of this node's value.
  Node member_node(std::string_view key, const Value& child) const noexcept;
  Node element_node(std::size_t index, const Value& child) const noexcept;
  /// The member with this key (null included), if this is an object that has it.
  std::optional<Node> member(std::string_view key) const;

  template <class T>
  T as() const {
    return Decode<T>::decode(*this);
  }

  Path path() const;

  /// Failures at this node; each throws JsonError.
  [[noreturn]] void invalid_type(std::string_view expected) const;
  [[noreturn]] void invalid_value(std::string_view expected) const;
  /// This node is the container whose length is wrong.
  [[noreturn]] void invalid_length(std::size_t length, std::string_view expected) const;
  /// This node is the record that lacks the field.
  [[noreturn]] void missing_field(std::string_view key) const;
  /// This node is the record holding the key.
  [[noreturn]] void unknown_field(std::string_view key, std::span<const std::string_view> expected) const;
  [[noreturn]] void unknown_variant(std::string_view name, std::span<const std::string_view> expected) const;
  /// A message of the decoder's own.
  [[noreturn]] void fail(std::string message) const;

  /// Reads an enumeration value: a string equal to one of `names`, or an object whose
  /// only key is one of them with the value null. Returns the index in `names`.
  std::size_t variant_index(std::span<const std::string_view> names) const;
  /// The same for a list of enumerators and their wire names:
  ///   node.variant_of(all_database_types(), wire_name)
  template <class Values, class NameOf>
  auto variant_of(const Values& values, NameOf name_of) const {
    std::vector<std::string_view> names;
    for (const auto& v : values) names.push_back(name_of(v));
    return *(std::begin(values) + static_cast<std::ptrdiff_t>(variant_index(names)));
  }

 private:
  [[noreturn]] void raise(JsonErrorKind kind, std::string detail, ErrorAnchor anchor, Path path) const;

  const Value* value_;
  const Node* parent_ = nullptr;
  std::string_view key_;
  std::size_t index_ = 0;
  bool in_object_ = false;
};

/// "null", "boolean `true`", "integer `7`", "floating point `1.5`", "string \"x\"",
/// "sequence", "map".
std::string describe_unexpected(const Value& value);
/// How quote_debug writes a NUL character: "\0", or "\u{0}" like the other control
/// characters (the error type's text form).
enum class NulEscape : std::uint8_t { Short, Unicode };
/// The text between quotation marks with quotation marks, backslashes and control
/// characters escaped ("a\"b", "line\n", "\u{1b}").
std::string quote_debug(std::string_view text, NulEscape nul = NulEscape::Short);
/// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

/// Declarative reader of one record (see the file comment).
class Record {
 public:
  /// `name` is the record's type name; messages call it "struct {name}".
  explicit Record(std::string_view name) : name_(name) {}

  template <class T>
  Record& required(std::string_view key, T& out) {
    return field(key, Presence::Required, [&out](const Node& n) { out = n.as<T>(); });
  }
  template <class T, class Read>
  Record& required(std::string_view key, T& out, Read read) {
    return field(key, Presence::Required, [&out, read](const Node& n) { out = read(n); });
  }
  /// Absent or null: std::nullopt.
  template <class T>
  Record& optional(std::string_view key, std::optional<T>& out) {
    return field(key, Presence::Optional, [&out](const Node& n) {
      if (n.is_null()) {
        out.reset();
      } else {
        out = n.as<T>();
      }
    });
  }
  template <class T, class Read>
  Record& optional(std::string_view key, std::optional<T>& out, Read read) {
    return field(key, Presence::Optional, [&out, read](const Node& n) {
      if (n.is_null()) {
        out.reset();
      } else {
        out = read(n);
      }
    });
  }
  /// Absent: `out` keeps its value. Present: read as T (so null fails unless T takes it).
  template <class T>
  Record& defaulted(std::string_view key, T& out) {
    return field(key, Presence::Defaulted, [&out](const Node& n) { out = n.as<T>(); });
  }
  template <class T, class Read>
  Record& defaulted(std::string_view key, T& out, Read read) {
    return field(key, Presence::Defaulted, [&out, read](const Node& n) { out = read(n); });
  }

  enum class Presence : std::uint8_t { Required, Optional, Defaulted };
  /// General form: `read` gets the member's node whenever the key is present.
  Record& field(std::string_view key, Presence presence, std::function<void(const Node&)> read);

  /// An unknown key fails with "unknown field `{}`, expected ...".
  Record& deny_unknown_fields() {
    deny_unknown_ = true;
    return *this;
  }
  Record& without_array_form() {
    array_form_ = false;
    return *this;
  }

  /// Reads the node into the bound variables. Throws JsonError.
  void decode(const Node& node) const;

 private:
  struct Field {
    std::string_view key;
    Presence presence;
    std::function<void(const Node&)> read;
  };
  void decode_object(const Node& node) const;
  void decode_array(const Node& node) const;
  std::vector<std::string_view> keys() const;

  std::string_view name_;
  std::vector<Field> fields_;
  bool deny_unknown_ = false;
  bool array_form_ = true;
};

// ---- Decode<T> for the common types ----

template <>
struct Decode<bool> {
  static bool decode(const Node& node);
};
template <>
struct Decode<std::string> {
  static std::string decode(const Node& node);
};
template <>
struct Decode<double> {
  static double decode(const Node& node);
};
template <>
struct Decode<float> {
  static float decode(const Node& node);
};
template <>
struct Decode<Value> {
  static Value decode(const Node& node) { return node.value(); }
};

namespace detail {
std::int64_t decode_signed(const Node& node, std::int64_t min, std::int64_t max, std::string_view name);
std::uint64_t decode_unsigned(const Node& node, std::uint64_t max, std::string_view name);

template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}
}  // namespace detail

template <class T>
struct Decode<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static T decode(const Node& node) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<T>(detail::decode_signed(node, std::numeric_limits<T>::min(),
                                                  std::numeric_limits<T>::max(), detail::integer_name<T>()));
    } else {
      return static_cast<T>(
          detail::decode_unsigned(node, std::numeric_limits<T>::max(), detail::integer_name<T>()));
    }
  }
};

template <class T>
struct Decode<std::optional<T>> {
  static std::optional<T> decode(const Node& node) {
    if (node.is_null()) return std::nullopt;
    return node.as<T>();
  }
};

template <class T>
struct Decode<std::vector<T>> {
  static std::vector<T> decode(const Node& node) {
    if (!node->is_array()) node.invalid_type("a sequence");
    std::vector<T> out;
    out.reserve(node->size());
    std::size_t index = 0;
    for (const auto& element : *node) {
      out.push_back(node.element_node(index++, element).template as<T>());
    }
    return out;
  }
};

template <class T>
struct Decode<std::map<std::string, T>> {
  static std::map<std::string, T> decode(const Node& node) {
    if (!node->is_object()) node.invalid_type("a map");
    std::map<std::string, T> out;
    for (auto it = node->begin(); it != node->end(); ++it) {
      out.emplace(it.key(), node.member_node(it.key(), it.value()).template as<T>());
    }
    return out;
  }
};

template <WireEnum E>
struct Decode<E> {
  static E decode(const Node& node) {
    return static_cast<E>(node.variant_index(std::span<const std::string_view>(EnumWireNames<E>::kNames)));
  }
};

/// The wire name of an enumerator of a WireEnum.
template <WireEnum E>
std::string_view wire_name_of(E value) {
  return EnumWireNames<E>::kNames.at(static_cast<std::size_t>(value));
}

// ---- Entry points ----

/// Reads a T from a parsed value. Throws JsonError (no position).
template <class T>
T decode(const Value& value) {
  return Node(value).as<T>();
}
template <class Read>
auto decode(const Value& value, Read&& read) {
  return read(Node(value));
}

/// Parses the text strictly and reads a T from it. Throws JsonError whose message ends
/// with " at line {} column {}".
template <class Read>
auto decode_text(std::string_view text, Read&& read) {
  const Value value = parse(text);
  try {
    return read(Node(value));
  } catch (const JsonError& error) {
    throw locate(text, error);
  }
}
template <class T>
T decode_text(std::string_view text) {
  return decode_text(text, [](const Node& node) { return node.as<T>(); });
}

}  // namespace quorvelin::support::json

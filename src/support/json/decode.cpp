/*
 * Reads typed values out of a parsed JSON tree and throws JsonError where the shape does not fit.
 * A Node points at one value and at the Node it was reached from; path() follows those links only
 * when an error needs its location, so successful decoding builds no paths. Record matches an
 * object's members, or a list's elements, to its registered fields and hands a child Node to each
 * matching reader. The Decode specialisations and the integer helpers check one scalar. The
 * reporting methods do not return, and the code after them relies on that.
 */
#include "support/json/decode.h"

#include <cmath>

#include <fmt/format.h>

namespace quorvelin::support::json {

// The child keeps the address of this Node, so this Node must stay alive and in place as long as
// the child may report an error.
Node Node::member_node(std::string_view key, const Value& child) const noexcept {
  Node node(child);
  node.parent_ = this;
  node.key_ = key;
  node.in_object_ = true;
  return node;
}

// The same lifetime rule holds as for member_node(). in_object_ is left as constructed, and path()
// then adds the index instead of a key.
Node Node::element_node(std::size_t index, const Value& child) const noexcept {
  Node node(child);
  node.parent_ = this;
  node.index_ = index;
  return node;
}

// A value that is no object and an object without the key both give nullopt; a member that is
// present but null gives a Node.
std::optional<Node> Node::member(std::string_view key) const {
  if (!value_->is_object()) return std::nullopt;
  auto it = value_->find(key);
  if (it == value_->end()) return std::nullopt;
  return member_node(it.key(), it.value());
}

Path Node::path() const {
  std::vector<const Node*> chain;
  // Collected from this Node upwards and then reversed. The root has no parent and adds nothing:
  // for the 7 in {"a":[5,7]} the chain is index 1, key a, and the path is a, 1.
  for (const Node* at = this; at->parent_ != nullptr; at = at->parent_) chain.push_back(at);
  Path path;
  path.reserve(chain.size());
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if ((*it)->in_object_) {
      path.emplace_back(std::string((*it)->key_));
    } else {
      path.emplace_back((*it)->index_);
    }
  }
  return path;
}

// Throws unconditionally. Helpers such as decode_signed() end in a reporting call without a return
// value and depend on this.
void Node::raise(JsonErrorKind kind, std::string detail, ErrorAnchor anchor, Path path) const {
  throw JsonError(kind, std::move(detail), std::move(path), anchor);
}

// For the number 5 where a string is due: "invalid type: integer `5`, expected a string".
void Node::invalid_type(std::string_view expected) const {
  raise(JsonErrorKind::InvalidType,
        fmt::format("invalid type: {}, expected {}", describe_unexpected(*value_), expected), ErrorAnchor::Value,
        path());
}

// For a value of an acceptable type whose content does not fit, such as an integer outside its
// range.
void Node::invalid_value(std::string_view expected) const {
  raise(JsonErrorKind::InvalidValue,
        fmt::format("invalid value: {}, expected {}", describe_unexpected(*value_), expected), ErrorAnchor::Value,
        path());
}

void Node::invalid_length(std::size_t length, std::string_view expected) const {
  raise(JsonErrorKind::InvalidLength, fmt::format("invalid length {}, expected {}", length, expected),
        ErrorAnchor::ContainerEnd, path());
}

// The path names the object that lacks the field, and the anchor is its end, as an absent key has
// no place of its own.
void Node::missing_field(std::string_view key) const {
  raise(JsonErrorKind::MissingField, fmt::format("missing field `{}`", key), ErrorAnchor::ContainerEnd, path());
}

void Node::unknown_field(std::string_view key, std::span<const std::string_view> expected) const {
  Path at = path();
  // The key is appended by hand because no child Node exists for a member that no field claims.
  at.emplace_back(std::string(key));
  std::string detail = expected.empty() ? fmt::format("unknown field `{}`, there are no fields", key)
                                        : fmt::format("unknown field `{}`, expected {}", key, one_of(expected));
  raise(JsonErrorKind::UnknownField, std::move(detail), ErrorAnchor::Key, std::move(at));
}

void Node::unknown_variant(std::string_view name, std::span<const std::string_view> expected) const {
  std::string detail = expected.empty() ? fmt::format("unknown variant `{}`, there are no variants", name)
                                        : fmt::format("unknown variant `{}`, expected {}", name, one_of(expected));
  raise(JsonErrorKind::UnknownVariant, std::move(detail), ErrorAnchor::Value, path());
}

void Node::fail(std::string message) const {
  raise(JsonErrorKind::Custom, std::move(message), ErrorAnchor::Value, path());
}

// Accepts "name" or {"name": null} and returns the position in `names`, so the order of that list
// is part of the caller's contract.
std::size_t Node::variant_index(std::span<const std::string_view> names) const {
  auto find = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::nullopt;
  };
  if (value_->is_string()) {
    const auto& name = value_->get_ref<const std::string&>();
    if (auto index = find(name)) return *index;
    // Does not return, so control reaches the object case only for values that are not strings.
    unknown_variant(name, names);
  }
  if (!value_->is_object()) invalid_type("string or map");
  // Refuses the empty object as well as one with several members.
  if (value_->size() != 1) invalid_value("map with a single key");
  auto it = value_->begin();
  const Node tag = member_node(it.key(), it.value());
  auto index = find(it.key());
  if (!index) {
    // `tag` lives only in this call, but path() copies the keys into strings, so the thrown error
    // does not depend on it.
    Path at = tag.path();
    throw JsonError(JsonErrorKind::UnknownVariant,
                    fmt::format("unknown variant `{}`, expected {}", it.key(), one_of(names)), std::move(at),
                    ErrorAnchor::Key);
  }
  // The name is checked before its content: an unknown name with a payload is reported as unknown,
  // not as a wrong type.
  if (!tag.is_null()) tag.invalid_type("unit");
  return *index;
}

std::string describe_unexpected(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", value.dump());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case Value::value_t::string: return "string " + quote_debug(value.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    case Value::value_t::binary: return "byte array";
    case Value::value_t::discarded: break;
  }
  return "value";
}

std::string quote_debug(std::string_view text, NulEscape nul) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == '\0' && nul == NulEscape::Short) {
          out += "\\0";
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Three names give "one of `a`, `b`, `c`". An empty list would give only "one of ", which is why
// unknown_field() and unknown_variant() handle that case first.
std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// The order of these calls matters: it sets the position of a field in the list form and which
// missing field is reported first.
Record& Record::field(std::string_view key, Presence presence, std::function<void(const Node&)> read) {
  fields_.push_back(Field{key, presence, std::move(read)});
  return *this;
}

std::vector<std::string_view> Record::keys() const {
  std::vector<std::string_view> out;
  out.reserve(fields_.size());
  for (const auto& f : fields_) out.push_back(f.key);
  return out;
}

void Record::decode(const Node& node) const {
  if (node->is_object()) return decode_object(node);
  // A list is accepted only when array_form_ is set; otherwise it is refused like any other type.
  if (node->is_array() && array_form_) return decode_array(node);
  node.invalid_type(fmt::format("struct {}", name_));
}

void Record::decode_object(const Node& node) const {
  std::vector<bool> seen(fields_.size(), false);
  // Readers run in the order the object yields its members, not in the order of registration.
  for (auto it = node->begin(); it != node->end(); ++it) {
    const std::string& key = it.key();
    std::size_t i = 0;
    while (i < fields_.size() && fields_[i].key != key) ++i;
    if (i == fields_.size()) {
      // unknown_field() throws; without deny_unknown_ the member is skipped unread.
      if (deny_unknown_) node.unknown_field(key, keys());
      continue;
    }
    fields_[i].read(node.member_node(key, it.value()));
    seen[i] = true;
  }
  // Checked after all members are read, so a bad value in a present member is reported before a
  // missing field.
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (!seen[i] && fields_[i].presence == Presence::Required) node.missing_field(fields_[i].key);
  }
}

void Record::decode_array(const Node& node) const {
  const std::size_t length = node->size();
  // A list too short for the required fields is refused before any element is read.
  for (std::size_t i = length; i < fields_.size(); ++i) {
    // With three fields of which the last is not required, a list of two passes; a list of one
    // fails if the second is required.
    if (fields_[i].presence == Presence::Required) {
      node.invalid_length(length, fmt::format("struct {} with {} elements", name_, fields_.size()));
    }
  }
  for (std::size_t i = 0; i < fields_.size() && i < length; ++i) fields_[i].read(node.element_node(i, (*node)[i]));
  // Surplus elements are refused only after the fields are read, so a bad element among them is
  // reported first.
  if (length > fields_.size()) node.invalid_length(length, "fewer elements in array");
}

bool Decode<bool>::decode(const Node& node) {
  if (!node->is_boolean()) node.invalid_type("a boolean");
  return node->get<bool>();
}

std::string Decode<std::string>::decode(const Node& node) {
  if (!node->is_string()) node.invalid_type("a string");
  return node->get_ref<const std::string&>();
}

double Decode<double>::decode(const Node& node) {
  // Integers pass too; one that a double cannot hold exactly is rounded.
  if (!node->is_number()) node.invalid_type("f64");
  return node->get<double>();
}

float Decode<float>::decode(const Node& node) {
  if (!node->is_number()) node.invalid_type("f32");
  return static_cast<float>(node->get<double>());
}

namespace detail {

std::int64_t decode_signed(const Node& node, std::int64_t min, std::int64_t max, std::string_view name) {
  // Must come before the signed test, because is_number_integer() is also true for unsigned
  // values. `max` must not be negative, or the cast would turn it into a huge bound.
  if (node->is_number_unsigned()) {
    const auto v = node->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(max)) node.invalid_value(name);
    return static_cast<std::int64_t>(v);
  }
  if (node->is_number_integer()) {
    const auto v = node->get<std::int64_t>();
    if (v < min || v > max) node.invalid_value(name);
    return v;
  }
  // Floating point numbers end here, so 1.0 is refused even though its value is whole.
  node.invalid_type(name);
}

std::uint64_t decode_unsigned(const Node& node, std::uint64_t max, std::string_view name) {
  if (node->is_number_unsigned()) {
    const auto v = node->get<std::uint64_t>();
    if (v > max) node.invalid_value(name);
    return v;
  }
  if (node->is_number_integer()) {
    const auto v = node->get<std::int64_t>();
    // The sign is tested before the cast, which would turn -1 into 18446744073709551615 and let it
    // pass a 64-bit maximum.
    if (v < 0 || static_cast<std::uint64_t>(v) > max) node.invalid_value(name);
    return static_cast<std::uint64_t>(v);
  }
  node.invalid_type(name);
}

}  // namespace detail
}  // namespace quorvelin::support::json

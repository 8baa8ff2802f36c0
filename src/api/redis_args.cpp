/*
 * Turns JSON arguments into the payload of a new Redis key or into a single field pair, and throws
 * ArgDecodeError at the first thing that does not fit. The payload decoder reads the tag, looks up
 * its index in kVariants and passes the remaining value to content_of, which builds the lists
 * through sequence and the element records through record. Objects and arrays are accepted at both
 * levels. The order of the checks decides which message a caller sees when several things are
 * wrong.
 */
#include "api/redis_args.h"

#include <array>
#include <string_view>

namespace quorvelin::lib {
namespace {

using Json = nlohmann::ordered_json;
using domain::CreateRedisKeyPayload;

[[noreturn]] void fail(const std::string& text) { throw ArgDecodeError(text); }

std::string text_of(const Json& v) {
  if (!v.is_string()) throw_invalid_type(v, "a string");
  return v.get<std::string>();
}

// Integers pass as well, so 3 becomes 3.0, but the string "3" is refused.
double number_of(const Json& v) {
  if (!v.is_number()) throw_invalid_type(v, "f64");
  return v.get<double>();
}

// A two-field record in object form (by name) or array form (by position).
// `too_long` is the expectation named when an array has more than two elements.
template <class Record, class Build>
Record record(const Json& v, const char* type, std::array<const char*, 2> names, const std::string& too_long,
              Build build) {
  // Other keys in the object are ignored. With both names missing, the first in names is the one
  // reported.
  if (v.is_object()) {
    for (const char* n : names)
      if (!v.contains(n)) fail(std::string("missing field `") + n + "`");
    return build(v.at(names[0]), v.at(names[1]));
  }
  if (!v.is_array()) throw_invalid_type(v, std::string("struct ") + type);
  if (v.size() < 2)
    fail("invalid length " + std::to_string(v.size()) + ", expected struct " + type + " with 2 elements");
  if (v.size() > 2) fail("invalid length " + std::to_string(v.size()) + ", expected " + too_long);
  return build(v[0], v[1]);
}

domain::RedisFieldPair field_pair(const Json& v, const std::string& too_long) {
  return record<domain::RedisFieldPair>(v, "RedisFieldPair", {"field", "value"}, too_long,
                                        [](const Json& f, const Json& val) {
                                          // Read in a statement of its own, so a bad field is
                                          // reported before a bad value.
                                          std::string field = text_of(f);
                                          return domain::RedisFieldPair{std::move(field), text_of(val)};
                                        });
}

domain::RedisZsetEntry zset_entry(const Json& v) {
  return record<domain::RedisZsetEntry>(v, "RedisZsetEntry", {"score", "member"}, "2 elements in sequence",
                                        [](const Json& s, const Json& m) {
                                          // The score is read first because it comes first in the
                                          // JSON, although the struct takes the member first. For
                                          // ["x", 5] the message is therefore about the score.
                                          const double score = number_of(s);
                                          return domain::RedisZsetEntry{text_of(m), score};
                                        });
}

// An empty array gives an empty vector. The first element that fails throws, and what was
// collected so far is dropped.
template <class T, class Item>
std::vector<T> sequence(const Json& v, Item item) {
  if (!v.is_array()) throw_invalid_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  for (const Json& e : v) out.push_back(item(e));
  return out;
}

// Pairs each tag with the key that holds its content in object form. The position is the variant's
// index, shared with the cases of content_of and with kNames, so all three must change together.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kVariants = {{
    {"string", "value"}, {"hash", "fields"}, {"list", "values"}, {"set", "members"}, {"zset", "entries"},
    {"stream", "fields"}}};

CreateRedisKeyPayload content_of(std::size_t variant, const Json& c) {
  auto pairs = [&] { return sequence<domain::RedisFieldPair>(c, [](const Json& e) { return field_pair(e, "2 elements in sequence"); }); };
  auto texts = [&] { return sequence<std::string>(c, text_of); };
  switch (variant) {
    case 0: return {CreateRedisKeyPayload::String{text_of(c)}};
    case 1: return {CreateRedisKeyPayload::Hash{pairs()}};
    case 2: return {CreateRedisKeyPayload::List{texts()}};
    case 3: return {CreateRedisKeyPayload::Set{texts()}};
    case 4: return {CreateRedisKeyPayload::Zset{sequence<domain::RedisZsetEntry>(c, zset_entry)}};
    default: return {CreateRedisKeyPayload::Stream{pairs()}};
  }
}

// The index is not checked, so it must come from a match in kVariants.
const char* variant_name(std::size_t i) {
  static const char* const kNames[] = {"String", "Hash", "List", "Set", "Zset", "Stream"};
  return kNames[i];
}

}  // namespace

// Only the wording for a long array differs from pairs inside a payload, where it is "2 elements
// in sequence".
domain::RedisFieldPair ArgDecode<domain::RedisFieldPair>::decode(const Json& v) {
  return field_pair(v, "fewer elements in array");
}

CreateRedisKeyPayload ArgDecode<CreateRedisKeyPayload>::decode(const Json& v) {
  if (!v.is_object() && !v.is_array()) throw_invalid_type(v, "internally tagged enum CreateRedisKeyPayload");
  const Json* tag = nullptr;
  if (v.is_object()) {
    if (!v.contains("kind")) fail("missing field `kind`");
    tag = &v.at("kind");
  } else {
    if (v.empty()) fail("missing field `kind`");
    tag = &v[0];
  }
  if (!tag->is_string()) throw_invalid_type(*tag, "variant identifier");
  const std::string kind = tag->get<std::string>();
  // The table's size serves as the mark for no match.
  std::size_t variant = kVariants.size();
  for (std::size_t i = 0; i < kVariants.size(); ++i)
    if (kVariants[i].first == kind) variant = i;
  if (variant == kVariants.size())
    fail("unknown variant `" + kind + "`, expected one of `string`, `hash`, `list`, `set`, `zset`, `stream`");
  if (v.is_object()) {
    const std::string key(kVariants[variant].second);
    if (!v.contains(key)) fail("missing field `" + key + "`");
    return content_of(variant, v.at(key));
  }
  // The lengths named here leave out the tag: ["string"] counts as 0, and ["string","v","w"] as 3
  // - 1 = 2.
  if (v.size() == 1)
    fail(std::string("invalid length 0, expected struct variant CreateRedisKeyPayload::") + variant_name(variant) +
         " with 1 element");
  if (v.size() > 2) fail("invalid length " + std::to_string(v.size() - 1) + ", expected 1 element in sequence");
  return content_of(variant, v[1]);
}

}  // namespace quorvelin::lib

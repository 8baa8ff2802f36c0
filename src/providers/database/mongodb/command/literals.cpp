/*
 * Turns parsed shell values into Extended JSON by walking them depth first. shell_value_to_json()
 * starts convert() at depth 1; its visitor recurses through objects and arrays and hands calls and
 * bare identifiers to convert_constructor() and convert_identifier(), which build the wrapper
 * objects. The depth travels as a parameter and no state outlives a call. The first value that
 * cannot be converted throws ShellError, and the part built so far is dropped.
 */
#include "providers/database/mongodb/command/literals.h"

#include <charconv>
#include <cstdio>
#include <string_view>
#include <unordered_map>

namespace quorvelin::providers::mongodb::mongo_literals {

namespace {

// Also reports a known name with the wrong number or kind of arguments: ObjectId(1) gives "unknown
// constructor: ObjectId()".
[[noreturn]] void unknown_constructor(std::string_view name) {
  throw ShellError("unknown constructor: " + std::string(name) + "()");
}

// Null for any value that is not a string. The pointer refers into `v` and is valid only as long
// as `v` is.
const std::string* text_of(const ShellValue& v) {
  const auto* s = v.as<ShellString>();
  return s ? &s->text : nullptr;
}

// Strings pass through unchecked, so '1.10' keeps its trailing zero. Numbers are printed: 5 gives
// "5", while 5.0 keeps its fraction and gives "5.0".
std::string numeric_text(std::string_view name, const ShellValue& v) {
  if (const auto* s = v.as<ShellString>()) return s->text;
  if (const auto* n = v.as<ShellNumber>()) {
    if (n->is_integer()) return std::to_string(n->integer);
    return shortest_double(n->real, true);
  }
  throw ShellError(std::string(name) + "() expects a numeric argument");
}

Json timestamp_part(const ShellValue& v) {
  const auto* n = v.as<ShellNumber>();
  if (!n) throw ShellError("Timestamp() expects numeric parts");
  // The test is on the kind, not the value, so 1.0 is refused just like -1.
  if (n->kind != ShellNumber::Kind::NonNegative)
    throw ShellError("Timestamp() expects unsigned integer parts");
  return Json(static_cast<std::uint64_t>(n->integer));
}

Json convert(const ShellValue& value, int depth);

Json convert_object(const ShellObject& object, int depth) {
  Json out = Json::object();
  // nlohmann's ordered object is a vector of pairs underneath. Appending to it directly skips the
  // duplicate check, so the index below has to keep keys unique.
  auto& map = out.get_ref<Json::object_t&>();
  map.reserve(object.entries.size());
  // Small objects look keys up in place; large ones index them, so that a
  // document with many keys stays linear.
  std::unordered_map<std::string_view, std::size_t> index;
  // Up to 16 entries, out[key] scans the keys already present. From 17 entries on, the index
  // replaces that scan. Its string views point at the keys in `object`, which outlives it.
  bool indexed = object.entries.size() > 16;
  for (const ShellEntry& e : object.entries) {
    // Converted before the key is looked up, so a failing value throws even when a later duplicate
    // would have replaced it.
    Json v = convert(e.value, depth);
    if (indexed) {
      // map.size() is the position a new key will take. For a known key try_emplace keeps the old
      // position and only the value changes: {a: 1, b: 2, a: 3} gives {"a":3,"b":2}.
      auto [it, added] = index.try_emplace(e.key, map.size());
      if (added)
        map.emplace_back(e.key, std::move(v));
      else
        (map.begin() + static_cast<std::ptrdiff_t>(it->second))->second = std::move(v);
    } else {
      out[e.key] = std::move(v);
    }
  }
  return out;
}

Json convert(const ShellValue& value, int depth) {
  // `depth` is the level of this value, counting from 1. A value at exactly kMaxNesting still
  // passes. The check comes before the visit, so the recursion stays bounded.
  if (depth > kMaxNesting)
    throw ShellError("Invalid MongoDB query: nesting deeper than " + std::to_string(kMaxNesting) +
                     " levels of objects, arrays or calls");
  struct Visitor {
    int depth;
    Json operator()(const ShellObject& o) const { return convert_object(o, depth + 1); }
    Json operator()(const ShellArray& a) const {
      Json out = Json::array();
      out.get_ref<Json::array_t&>().reserve(a.items.size());
      for (const ShellValue& item : a.items) out.push_back(convert(item, depth + 1));
      return out;
    }
    Json operator()(const ShellString& s) const { return Json(s.text); }
    Json operator()(const ShellNumber& n) const {
      switch (n.kind) {
        // The cast makes the JSON value unsigned, while negative integers stay signed.
        case ShellNumber::Kind::NonNegative: return Json(static_cast<std::uint64_t>(n.integer));
        case ShellNumber::Kind::Negative: return Json(n.integer);
        case ShellNumber::Kind::Double: break;
      }
      return Json(n.real);
    }
    Json operator()(const ShellBool& b) const { return Json(b.value); }
    Json operator()(const ShellNull&) const { return Json(nullptr); }
    // Constructor arguments are read by kind, never converted, so they add no depth.
    Json operator()(const ShellCall& c) const { return convert_constructor(c.name, c.args); }
    Json operator()(const ShellRegex& r) const {
      Json inner = Json::object();
      inner["pattern"] = r.pattern;
      inner["options"] = r.flags;
      Json out = Json::object();
      out["$regularExpression"] = std::move(inner);
      return out;
    }
    Json operator()(const ShellIdent& i) const { return convert_identifier(i.text); }
  };
  return std::visit(Visitor{depth}, value.v);
}

Json wrap(const char* key, Json v) {
  Json out = Json::object();
  out[key] = std::move(v);
  return out;
}

}  // namespace

std::string shortest_double(double value, bool keep_fraction) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  std::string out(buf, r.ptr);
  // Any of '.', 'e', 'E' or 'n' shows that the text already reads as a non-integer: "1e+21", "nan"
  // and "inf" stay as they are, and "5" becomes "5.0".
  if (keep_fraction && out.find_first_of(".eEn") == std::string::npos) out += ".0";
  return out;
}

Json shell_value_to_json(const ShellValue& value) { return convert(value, 1); }

Json convert_constructor(std::string_view name, const std::vector<ShellValue>& args) {
  const std::size_t n = args.size();
  // Null both when there is no argument and when the first one is not a string, so the branches
  // below need a single test.
  const std::string* first = n >= 1 ? text_of(args[0]) : nullptr;
  if (name == "ObjectId") {
    if (n == 1 && first) return wrap("$oid", *first);
  } else if (name == "ISODate" || name == "Date") {
    if (n == 1 && first) return wrap("$date", *first);
  } else if (name == "UUID") {
    if (n == 1 && first) return wrap("$uuid", *first);
  } else if (name == "RegExp") {
    const std::string* second = n == 2 ? text_of(args[1]) : nullptr;
    if ((n == 1 && first) || (n == 2 && first && second)) {
      Json inner = Json::object();
      inner["pattern"] = *first;
      inner["options"] = second ? *second : std::string();
      return wrap("$regularExpression", std::move(inner));
    }
  } else if (name == "NumberInt") {
    if (n == 1) return wrap("$numberInt", numeric_text(name, args[0]));
  } else if (name == "NumberLong") {
    if (n == 1) return wrap("$numberLong", numeric_text(name, args[0]));
  } else if (name == "NumberDecimal" || name == "Decimal128") {
    if (n == 1) return wrap("$numberDecimal", numeric_text(name, args[0]));
  } else if (name == "Timestamp") {
    if (n == 2) {
      // Two statements fix the order of errors: Timestamp(-1, 'x') reports the first part, not the
      // second.
      Json t = timestamp_part(args[0]);
      Json i = timestamp_part(args[1]);
      Json inner = Json::object();
      inner["t"] = std::move(t);
      inner["i"] = std::move(i);
      return wrap("$timestamp", std::move(inner));
    }
  } else if (name == "BinData") {
    // The second argument is tested first, so BinData('x', 5) is an unknown constructor and not a
    // subtype error.
    if (n == 2 && text_of(args[1])) {
      const auto* sub = args[0].as<ShellNumber>();
      if (!sub) throw ShellError("BinData() subtype must be a number");
      if (sub->kind != ShellNumber::Kind::NonNegative)
        throw ShellError("BinData() subtype must be an unsigned integer");
      char hex[24];
      // At least two hex digits: 4 gives "04" and 128 gives "80". Larger values are not cut, so
      // 256 gives "100". 24 bytes hold the longest result, 16 digits and a terminator.
      std::snprintf(hex, sizeof hex, "%02llx", static_cast<unsigned long long>(sub->integer));
      Json inner = Json::object();
      inner["base64"] = *text_of(args[1]);
      inner["subType"] = std::string(hex);
      return wrap("$binary", std::move(inner));
    }
  }
  unknown_constructor(name);
}

Json convert_identifier(std::string_view text) {
  // JSON has no number for NaN or Infinity, so both are wrapped as text. The comparison is
  // case-sensitive: `nan` throws.
  if (text == "NaN") return wrap("$numberDouble", "NaN");
  if (text == "Infinity") return wrap("$numberDouble", "Infinity");
  if (text == "MinKey") return wrap("$minKey", 1);
  if (text == "MaxKey") return wrap("$maxKey", 1);
  throw ShellError("unsupported identifier: " + std::string(text));
}

}  // namespace quorvelin::providers::mongodb::mongo_literals

/*
 * Turns a service's answer into a JSON tree and reads typed members from it. Repeated keys are
 * caught while parsing, because the finished tree no longer shows them. The typed readers share
 * one lookup, which deals with non-objects and missing members, and then test the stored type
 * themselves, so no value is silently converted.
 */
#include "services/updates/service_json.h"

#include <set>
#include <vector>

#include "base/dispatcher/arg_decode.h"

namespace quorvelin::services::updates {

using Json = nlohmann::ordered_json;

Json parse_service_json(std::string_view body) {
  // One set of names per object still open, innermost last, so the same key in a parent and its
  // child, as in {"a":{"a":1}}, is no repeat.
  std::vector<std::set<std::string>> seen;
  std::string duplicate;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: seen.emplace_back(); break;
      case Json::parse_event_t::object_end: seen.pop_back(); break;
      case Json::parse_event_t::key:
        if (!seen.back().insert(parsed.get<std::string>()).second && duplicate.empty()) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default: break;
    }
    // Returning false would drop the value from the tree.
    return true;
  };
  Json value;
  try {
    value = Json::parse(body.begin(), body.end(), callback);
  } catch (const Json::exception& e) {
    throw ServiceJsonError(e.what());
  }
  // Thrown after the parse, so a syntax error anywhere in the body is reported ahead of a repeated
  // key.
  if (!duplicate.empty()) throw ServiceJsonError("duplicate field `" + duplicate + "`");
  return value;
}

namespace {
const Json& member(const Json& object, std::string_view key) {
  if (!object.is_object()) {
    throw ServiceJsonError("invalid type: " + lib::describe_json_value(object) + ", expected an object");
  }
  auto it = object.find(std::string(key));
  if (it == object.end()) throw ServiceJsonError("missing field `" + std::string(key) + "`");
  return *it;
}
}  // namespace

std::string required_string(const Json& object, std::string_view key) {
  const Json& v = member(object, key);
  if (!v.is_string()) throw ServiceJsonError("invalid type: " + lib::describe_json_value(v) + ", expected a string");
  return v.get<std::string>();
}

std::int64_t required_i64(const Json& object, std::string_view key) {
  const Json& v = member(object, key);
  // The parser stores non-negative whole numbers as unsigned, so this branch takes the negative
  // ones, such as -3. A literal like 2.0 is a float and reaches the last throw.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // 9223372036854775807 passes; one more is refused instead of wrapping to a negative number.
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    throw ServiceJsonError("invalid value: integer `" + v.dump() + "`, expected i64");
  }
  throw ServiceJsonError("invalid type: " + lib::describe_json_value(v) + ", expected i64");
}

}  // namespace quorvelin::services::updates

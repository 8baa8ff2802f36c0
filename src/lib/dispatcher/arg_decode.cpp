/*
 * Builds the text of type errors: `describe_json_value` names the value found and
 * `throw_invalid_type` adds what was expected.
 */
#include "lib/dispatcher/arg_decode.h"

namespace quorvelin::lib {

// Scalars show their value, while containers are named by kind only, which keeps large arguments
// out of the message. For strings `dump()` supplies the quotes and escapes, so x reads as string
// "x".
std::string describe_json_value(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::null: return "null";
    case nlohmann::ordered_json::value_t::boolean: return "boolean `" + value.dump() + "`";
    case nlohmann::ordered_json::value_t::string: return "string " + value.dump();
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case nlohmann::ordered_json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case nlohmann::ordered_json::value_t::object: return "map";
    case nlohmann::ordered_json::value_t::array: return "sequence";
    default: return "bytes";
  }
}

void throw_invalid_type(const nlohmann::ordered_json& value, std::string_view expected) {
  throw ArgDecodeError("invalid type: " + describe_json_value(value) + ", expected " + std::string(expected));
}

}  // namespace quorvelin::lib

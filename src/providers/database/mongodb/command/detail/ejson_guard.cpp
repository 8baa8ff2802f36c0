#include "providers/database/mongodb/command/detail/ejson_guard.h"

#include <bson/bson.h>

#include <cstdint>
#include <string>

#include "providers/database/mongodb/command/error.h"

namespace quorvelin::providers::mongodb::detail {

namespace {

using Json = nlohmann::ordered_json;

[[noreturn]] void refuse(const std::string& why) {
  throw ShellError("Invalid BSON/EJSON document: " + why);
}

void check_timestamp_part(const Json& part) {
  if (part.is_number_unsigned() && part.get<std::uint64_t>() > UINT32_MAX)
    refuse("Timestamp part " + part.dump() + " is out of range (0 to 4294967295)");
}

void check_subtype(const Json& subtype) {
  if (!subtype.is_string()) return;
  const std::string& s = subtype.get_ref<const std::string&>();
  bool hex = !s.empty() && s.size() <= 2 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  if (!hex) refuse("binary subtype \"" + s + "\" is not one or two hexadecimal digits (00 to ff)");
}

}  // namespace

void check_ejson_ranges(const Json& value) {
  if (value.is_array()) {
    for (const Json& item : value) check_ejson_ranges(item);
    return;
  }
  if (!value.is_object()) return;
  for (const auto& [key, v] : value.items()) {
    if (key == "$timestamp" && v.is_object()) {
      if (auto t = v.find("t"); t != v.end()) check_timestamp_part(*t);
      if (auto i = v.find("i"); i != v.end()) check_timestamp_part(*i);
    } else if (key == "$binary" && v.is_object()) {
      if (auto s = v.find("subType"); s != v.end()) check_subtype(*s);
    } else if (key == "$type" && value.contains("$binary")) {
      check_subtype(v);
    } else if (key == "$numberDecimal" && v.is_string()) {
      bson_decimal128_t dec;
      const std::string& text = v.get_ref<const std::string&>();
      if (!bson_decimal128_from_string(text.c_str(), &dec))
        refuse("\"" + text + "\" is not a Decimal128 number");
    }
    check_ejson_ranges(v);
  }
}

}  // namespace quorvelin::providers::mongodb::detail

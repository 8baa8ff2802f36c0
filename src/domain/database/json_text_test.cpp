#include "domain/database/json_text.h"

#include <gtest/gtest.h>

namespace quorvelin::domain {
namespace {

using Json = nlohmann::ordered_json;

TEST(JsonValueToString, DisplayTextOfJsonCells) {
  struct Case {
    const char* name;
    Json value;
    const char* text;
  } cases[] = {
      {"null", Json(nullptr), ""},
      {"string without quotes or escapes", Json("a \"b\""), "a \"b\""},
      {"number", Json(2.5), "2.5"},
      {"boolean", Json(true), "true"},
      {"array, compact", Json::parse(R"([1, "a"])"), R"([1,"a"])"},
      {"object keeps member order", Json::parse(R"({"z": 1, "a": {"b": null}})"), R"({"z":1,"a":{"b":null}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_value_to_string(c.value), c.text);
  }
}

}  // namespace
}  // namespace quorvelin::domain

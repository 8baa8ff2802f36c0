// The typed form of a value, written for our JSON files: relaxed where the
// relaxed form reads back as the same type, marked where it would not, at
// every depth; and libbson reads each back to the source's own types.
#include "providers/database/mongodb/provider/ejson.h"

#include <gtest/gtest.h>

#include <bson/bson.h>

#include <string>

namespace quorvelin::providers::mongodb {
namespace {

// The typed text of the value "v" of a document given as canonical Extended JSON.
std::string typed(const std::string& canonical) {
  const std::string holder = "{\"v\": " + canonical + "}";
  bson_error_t error{};
  bson_t* doc = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(holder.data()),
                                   static_cast<ssize_t>(holder.size()), &error);
  EXPECT_NE(doc, nullptr) << error.message;
  if (doc == nullptr) return {};
  bson_iter_t it;
  std::string out;
  if (bson_iter_init_find(&it, doc, "v")) ejson::write_typed_value(it, out);
  bson_destroy(doc);
  return out;
}

// The canonical text of `text` read by libbson, as our import's insert reads it.
std::string canonical_of(const std::string& text) {
  const std::string holder = "{\"v\": " + text + "}";
  bson_error_t error{};
  bson_t* doc = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(holder.data()),
                                   static_cast<ssize_t>(holder.size()), &error);
  EXPECT_NE(doc, nullptr) << error.message << " in " << text;
  if (doc == nullptr) return {};
  char* json = bson_as_canonical_extended_json(doc, nullptr);
  std::string out(json);
  bson_free(json);
  bson_destroy(doc);
  return out;
}

TEST(MongoTypedJson, AmbiguousValuesSayTheirTypeAtEveryDepth) {
  const struct {
    const char* canonical;
    const char* written;
  } cases[] = {
      {R"({"$numberDouble": "5.0"})", "5.0"},
      {R"({"$numberDouble": "-0.0"})", "-0.0"},
      {R"({"$numberDouble": "9.99"})", "9.99"},
      {R"({"$numberDouble": "1e+300"})", "1e+300"},
      {R"({"$numberDouble": "1e+21"})", "1e+21"},
      {R"({"$numberDouble": "NaN"})", R"({"$numberDouble":"NaN"})"},
      {R"({"$numberInt": "-7"})", "-7"},
      {R"({"$numberLong": "5"})", R"({"$numberLong":"5"})"},
      {R"({"$numberLong": "-2147483648"})", R"({"$numberLong":"-2147483648"})"},
      {R"({"$numberLong": "2147483648"})", "2147483648"},
      {R"({"$numberLong": "-9223372036854775808"})", "-9223372036854775808"},
      {R"({"a": {"$numberDouble": "5.0"}, "b": [{"$numberLong": "1"}, {"c": {"$numberLong": "2"}}]})",
       R"({"a":5.0,"b":[{"$numberLong":"1"},{"c":{"$numberLong":"2"}}]})"},
      {R"({"$date": {"$numberLong": "1700000000123"}})", R"({"$date":"2023-11-14T22:13:20.123Z"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.canonical);
    const auto written = typed(c.canonical);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(canonical_of(written), canonical_of(c.canonical)) << "read back";
  }
}

}  // namespace
}  // namespace quorvelin::providers::mongodb

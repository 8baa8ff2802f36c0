#include "support/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace quorvelin::support::json {
namespace {

TEST(JsonWriter, WritesCompactInInsertionOrder) {
  Value v = Value::object();
  v["type"] = "sqlite";
  v["filePath"] = "/tmp/a \"b\"\\c\n";
  v["port"] = 5432;
  v["ratio"] = 5.0;
  v["options"] = Value::object();
  v["options"]["z"] = Value::array({1, nullptr});
  v["options"]["a"] = false;
  v["ctl"] = std::string("\x01", 1);
  EXPECT_EQ(write(v),
            R"({"type":"sqlite","filePath":"/tmp/a \"b\"\\c\n","port":5432,"ratio":5.0,)"
            R"("options":{"z":[1,null],"a":false},"ctl":"\u0001"})");
}

TEST(JsonWriter, NeverFailsOnBytesJsonCannotHold) {
  Value v = Value::array();
  v.push_back(std::string("ok\xff", 3));
  v.push_back(std::numeric_limits<double>::quiet_NaN());
  v.push_back(std::numeric_limits<double>::infinity());
  EXPECT_EQ(write(v), "[\"ok\xef\xbf\xbd\",null,null]");
}

// append_string stands in for write() where answers are written without a value tree,
// so on valid UTF-8 it must give the very bytes write() gives.
TEST(JsonWriter, AppendedStringsMatchTheWriterOnText) {
  const std::vector<std::string> texts = {
      "", "plain", "q\"b\\s/", std::string("\0\x01\x1f\x7f", 4), "\b\f\n\r\t", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
      "\xE2\x80\xA8 line sep", "{\"json\":[1]}", std::string(300, 'k')};
  for (const std::string& t : texts) {
    std::string out = "[";
    append_string(out, t);
    EXPECT_EQ(out, "[" + write(Value(t))) << t;
  }
}

TEST(JsonWriter, AppendedStringsReplaceBrokenSequences) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ok\xff", R"("ok\ufffd")"},
      {"\xC3", R"("\ufffd")"},                      // cut two-byte sequence
      {"\xE0\x80\x80", R"("\ufffd\ufffd\ufffd")"},  // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate half
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    append_string(out, in);
    EXPECT_EQ(out, want);
  }
}

}  // namespace
}  // namespace quorvelin::support::json

#include "support/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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

}  // namespace
}  // namespace quorvelin::support::json

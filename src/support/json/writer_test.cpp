#include "support/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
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

// dump_strict beside the library's dump(): the same text, or the same throw.
void expect_same_as_dump(const Value& v, const std::string& what) {
  std::string theirs;
  std::string theirs_error;
  try {
    theirs = v.dump();
  } catch (const nlohmann::json::exception& e) {
    theirs_error = e.what();
  }
  std::string ours;
  std::string ours_error;
  try {
    ours = dump_strict(v);
  } catch (const nlohmann::json::exception& e) {
    ours_error = e.what();
  }
  EXPECT_EQ(ours_error, theirs_error) << what;
  EXPECT_EQ(ours, theirs) << what;
}

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

TEST(JsonDumpStrict, AgreesWithTheLibraryOnTrickyStrings) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"plain", "customer name 123456"},
      {"escapes", "\"\\\b\f\n\r\t/"},
      {"DEL stays", "a\x7f" "b"},
      {"NUL inside", std::string("a\0b", 3)},
      {"escape at a word's edges", "1234567\"89abcdef\\0123456\n"},
      {"two-byte", "caf\xc3\xa9"},
      {"U+0080 and U+07FF", "\xc2\x80\xdf\xbf"},
      {"U+0800, U+FFFD, U+FFFF", "\xe0\xa0\x80\xef\xbf\xbd\xef\xbf\xbf"},
      {"U+D7FF and U+E000", "\xed\x9f\xbf\xee\x80\x80"},
      {"U+10000 and U+10FFFF", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
      {"emoji between escapes", "\"\xf0\x9f\x98\x80\"\n"},
      {"lone continuation", "ab\x80" "cd"},
      {"overlong two-byte", "\xc0\x80"},
      {"overlong C1", "\xc1\xbf"},
      {"overlong three-byte", "\xe0\x80\x80"},
      {"surrogate", "x\xed\xa0\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80"},
      {"F5 lead", "\xf5\x80\x80\x80"},
      {"FF", "ok\xff"},
      {"cut at the end", "abc\xe2\x82"},
      {"cut by ASCII", "\xe2\x82" "a"},
      {"long with a bad byte far in", std::string(5000, 'x') + "\xfe" + std::string(10, 'y')},
      {"long with escapes", std::string(3000, '"') + std::string(3000, '\x01')},
  };
  for (unsigned c = 0; c < 0x20; ++c) cases.emplace_back("control " + std::to_string(c), std::string(1, char(c)));
  for (const auto& [what, text] : cases) {
    expect_same_as_dump(Value(text), what);
    Value in_key = Value::object();
    in_key[text] = text;
    expect_same_as_dump(in_key, what + " as a key");
    expect_same_as_dump(Value::array({1, text, Value::object({{"k", text}})}), what + " nested");
  }
}

TEST(JsonDumpStrict, AgreesWithTheLibraryOnOtherValues) {
  const std::vector<std::pair<std::string, Value>> cases = {
      {"null", Value(nullptr)},
      {"bools", Value::array({true, false})},
      {"integers", Value::array({0, -1, std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::int64_t>::max()})},
      {"unsigned", Value::array({0u, std::numeric_limits<std::uint64_t>::max()})},
      {"floats", Value::array({0.0, -0.0, 1.0, 100.0, 0.1, 2.5, 1e300, 5e-324, -1.7976931348623157e308, 1e15, 1e-5})},
      {"not finite", Value::array({std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                   -std::numeric_limits<double>::infinity()})},
      {"empty containers", Value::array({Value::array(), Value::object(), Value::array({Value::array()})})},
      {"insertion order", Value::object({{"z", 1}, {"a", 2}, {"m", Value::object({{"b", 1}, {"a", 2}})}})},
      {"binary", Value::array({1, Value::binary({1, 2, 3}, 7)})},
      {"binary in an object", Value::object({{"b", Value::binary({0xff})}})},
  };
  for (const auto& [what, v] : cases) expect_same_as_dump(v, what);
  Value deep = Value::array();
  Value* at = &deep;
  for (int i = 0; i < 200; ++i) {
    at->push_back(Value::object({{"d", i}}));
    (*at)[0]["next"] = Value::array();
    at = &(*at)[0]["next"];
  }
  expect_same_as_dump(deep, "200 levels");
}

TEST(JsonDumpStrict, AgreesWithTheLibraryOnRandomBytes) {
  // Strings drawn mostly from the bytes where writers differ: controls, quotes,
  // backslashes, lead and continuation bytes.
  const std::string pool = bytes({0x00, 0x01, 0x1f, 0x20, 0x22, 0x5c, 0x61, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0,
                                  0xbf, 0xc0, 0xc2, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff});
  std::mt19937 random(66);
  for (int n = 0; n < 4000; ++n) {
    std::string text;
    const int length = static_cast<int>(random() % 24);
    for (int k = 0; k < length; ++k) text.push_back(pool[random() % pool.size()]);
    expect_same_as_dump(Value::array({text}), "random string " + std::to_string(n));
  }
}

}  // namespace
}  // namespace quorvelin::support::json

#include "domain/database/json_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "domain/database/row_page.h"

namespace quorvelin::domain {
namespace {

TEST(JsonValueToString, DisplayTextOfJsonCells) {
  struct Case {
    const char* name;
    JsonValue value;
    const char* text;
  } cases[] = {
      {"null", JsonValue(nullptr), ""},
      {"string without quotes or escapes", JsonValue("a \"b\""), "a \"b\""},
      {"number", JsonValue(2.5), "2.5"},
      {"boolean", JsonValue(true), "true"},
      {"array, compact", JsonValue::parse(R"([1, "a"])"), R"([1,"a"])"},
      {"object keeps member order", JsonValue::parse(R"({"z": 1, "a": {"b": null}})"), R"({"z":1,"a":{"b":null}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_value_to_string(c.value), c.text);
    // The same value held in a page cell reads the same.
    RowPage page;
    page.append_json(c.value);
    page.end_row();
    EXPECT_EQ(json_value_to_string(page[0][0]), c.text);
  }
  RowPage page;
  const std::uint8_t bytes[] = {0, 1};
  page.append_bytes(bytes);
  page.end_row();
  EXPECT_EQ(json_value_to_string(page[0][0]), "AAE=");
}

std::string reference(const JsonValue& value) { return value.dump(-1, ' ', false, JsonValue::error_handler_t::replace); }

// Random byte strings biased towards the bytes that matter (controls, quotes,
// lead and continuation bytes), so that every escape and every way UTF-8 can break
// is met many times.
TEST(JsonText, StringsMatchTheTreeWriterOnRandomBytes) {
  const unsigned char interesting[] = {0x00, 0x01, 0x08, 0x09, 0x0a, 0x0c, 0x0d, 0x1f, 0x20, '"',  '\\', '/',
                                       'a',  0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf,
                                       0xe0, 0xe1, 0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
  std::mt19937 rng(1234);
  std::uniform_int_distribution<std::size_t> length(0, 24);
  std::uniform_int_distribution<std::size_t> pick(0, sizeof interesting - 1);
  for (int round = 0; round < 50000; ++round) {
    std::string text(length(rng), '\0');
    for (auto& ch : text) ch = static_cast<char>(interesting[pick(rng)]);
    std::string got;
    json_text::append_string(got, text);
    const std::string want = reference(JsonValue(text));
    if (got != want) {
      ADD_FAILURE() << "bytes " << ::testing::PrintToString(text) << "\n got  " << got << "\n want " << want;
      return;
    }
  }
}

TEST(JsonText, DoublesMatchTheTreeWriter) {
  std::mt19937_64 rng(99);
  for (int round = 0; round < 20000; ++round) {
    std::uint64_t bits = rng();
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    std::string got;
    json_text::append_double(got, value);
    ASSERT_EQ(got, reference(JsonValue(value))) << bits;
  }
}

TEST(JsonText, LongTextsAndWholePagesMatchTheTreeWriter) {
  RowPage page;
  JsonValue tree = JsonValue::array();
  for (int r = 0; r < 200; ++r) {
    std::string text(static_cast<std::size_t>(r) * 97, static_cast<char>('a' + r % 26));
    text += "\xe2\x82\xac\t\"";
    page.append_text(text);
    page.append_int64(-r);
    page.append_double(r / 8.0);
    page.append_bool(r % 2 == 0);
    page.append_null();
    page.end_row();
    tree.push_back(JsonValue::array({text, -r, r / 8.0, r % 2 == 0, nullptr}));
  }
  std::string got;
  page.write_json(got);
  EXPECT_EQ(got, reference(tree));
  EXPECT_EQ(page.to_json(), tree);
}

}  // namespace
}  // namespace quorvelin::domain

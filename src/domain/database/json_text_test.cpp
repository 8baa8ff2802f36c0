#include "domain/database/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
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

// Long runs of plain text are skipped a word at a time: a special byte at any
// offset of a word, and runs ending just before or after a word's end, must still be
// seen exactly where they are.
TEST(JsonText, SpecialBytesAnywhereInLongPlainRunsMatchTheTreeWriter) {
  const std::string specials[] = {std::string(1, '\0'), "\x1f", "\"", "\\", "\x7f", "\xc3\xa9", "\xe2\x82\xac",
                                  "\xf0\x9f\x98\x80", "\xff", "\xc3", "\xed\xa0\x80", "\n"};
  std::mt19937 rng(4321);
  for (std::size_t length = 0; length < 40; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (const auto& special : specials) {
        std::string text(length, 'x');
        text.insert(at, special);
        if (rng() % 3 == 0) text.insert(rng() % (text.size() + 1), specials[rng() % std::size(specials)]);
        std::string got;
        json_text::append_string(got, text);
        ASSERT_EQ(got, reference(JsonValue(text))) << ::testing::PrintToString(text);
      }
    }
  }
}

TEST(JsonText, DoublesMatchTheTreeWriter) {
  auto check = [](double value) {
    std::string got;
    json_text::append_double(got, value);
    ASSERT_EQ(got, reference(JsonValue(value))) << std::hexfloat << value;
  };
  std::mt19937_64 rng(99);
  for (int round = 0; round < 20000; ++round) {
    std::uint64_t bits = rng();
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    check(value);
  }
  // Short decimals take a path of their own: every way their digits are laid out,
  // the edges of that path's range, values beside them and ties of precision.
  const double table[] = {0.0,   -0.0,   0.5,     -0.5,   1.0,     -1.0,     0.1,   0.2,   0.3,   1.1,
                          2.5,   100.0,  1e3,     12345.5, 0.001,  0.0015,   0.01,  1e-3,  9.99e-4, 1e-4,
                          1e15,  -1e15,  999999999999999.0,   999999999999999.9, 123456789012345.6, 1e14,
                          0.125, 1.0 / 3, 2.0 / 3, 4503599627370496.0, 4503599627370497.0, 9007199254740993.0,
                          1e16,  1e21,   1e22,    1e23,   5e-324,  2.2250738585072014e-308, 1.7976931348623157e308,
                          0.30000000000000004,    8.589973e9, 33554432.0, 33554431.999999996, 1.0000000000000002};
  for (double value : table) {
    check(value);
    check(std::nextafter(value, HUGE_VAL));
    check(std::nextafter(value, -HUGE_VAL));
  }
  std::uniform_int_distribution<std::uint64_t> mantissa(0, 999999999999999ULL);
  for (int round = 0; round < 200000; ++round) {
    const std::uint64_t digits = mantissa(rng) >> (rng() % 50);
    const int decimals = static_cast<int>(rng() % 12);
    double value = static_cast<double>(digits) / std::pow(10.0, decimals);
    if (rng() % 2) value = -value;
    check(value);
    if (rng() % 4 == 0) check(std::nextafter(value, HUGE_VAL));
  }
  for (int exponent = -1074; exponent <= 1023; ++exponent) check(std::ldexp(1.0, exponent));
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

#include "providers/database/clickhouse/provider/utf8_text.h"

#include <gtest/gtest.h>

#include <random>

#include "providers/database/clickhouse/provider/http.h"

namespace quorvelin::providers::clickhouse {
namespace {

// Any bytes, mapped and read back, are the same bytes; the mapped text is UTF-8
// without a NUL, and text that needs no mapping is left alone.
TEST(ClickHouseRawBytes, MappingIsOneToOne) {
  const std::string fixed[] = {
      std::string("\xFF"), std::string("a\0b", 3), std::string("\xC3"), std::string("\xC3(\xA9"),
      std::string("\xED\xA0\x80"),            // a surrogate
      std::string("\xF4\x8F\xBC\x80"),        // U+10FF00 itself
      std::string("\xF4\x8F\xBF\xBF\xFF"),    // U+10FFFF and a raw byte
      std::string("\xF0\x9F\x98\x80 ok"),     // a real character beside
  };
  std::mt19937 gen(72);
  std::vector<std::string> cases(std::begin(fixed), std::end(fixed));
  for (int i = 0; i < 2000; ++i) {
    std::string bytes(gen() % 12, '\0');
    for (char& b : bytes) b = static_cast<char>(gen() % 4 == 0 ? 0xF4 - gen() % 3 : gen());
    cases.push_back(bytes);
  }
  for (const std::string& bytes : cases) {
    const auto mapped = escape_raw_bytes(bytes);
    const std::string text = mapped ? *mapped : bytes;
    EXPECT_TRUE(is_utf8(text));
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_EQ(raw_bytes_of(text), bytes);
    EXPECT_EQ(holds_raw_bytes(text), mapped.has_value());
  }
  EXPECT_FALSE(escape_raw_bytes("plain \xC3\xA9 \xF0\x9F\x98\x80"));
}

TEST(ClickHouseRawBytes, NegativeZerosOutsideStrings) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"([-0, -0.5, -01, -0e1, "-0", "a\"-0", [-0], {"k":-0}])",
       R"([-0e0, -0.5, -01, -0e1, "-0", "a\"-0", [-0e0], {"k":-0e0}])"},
      {"[1, -0]", "[1, -0e0]"},
      {"[-0.0, 0, 10]", std::nullopt},
  };
  for (const auto& [json, want] : cases) EXPECT_EQ(negative_zeros_as_floats(json), want) << json;
}

}  // namespace
}  // namespace quorvelin::providers::clickhouse

/*
 * Checks the codec with fixed tables: known pairs must convert in both directions, and
 * non-canonical texts must be refused with an exact message.
 */
#include "base/crypto/base64.h"

#include <gtest/gtest.h>

namespace quorvelin::lib {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesWithStandardAlphabetAndPadding) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The lengths zero to four reach the three padding cases. The bytes fb ff bf split into 62, 63,
  // 62, 63, which exercises the two symbols that differ in the URL-friendly alphabet.
  const Case cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base64::encode(bytes(c.in)), c.out);
    std::vector<std::uint8_t> decoded;
    std::string error;
    ASSERT_TRUE(base64::decode(c.out, decoded, error)) << error;
    EXPECT_EQ(decoded, bytes(c.in));
  }
}

TEST(Base64, RefusesEverythingButTheCanonicalForm) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Length is tested before symbols, so "Zm9v\n" fails by its length of 5, while "Zm9v Zg=" has
  // eight characters and gets as far as the space.
  const Case cases[] = {
      {"Zg", "Invalid input length: 2"},
      {"Zg=", "Invalid input length: 3"},
      {"Zh==", "Invalid last symbol 104, offset 1."},  // trailing bits set
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Z===", "Invalid padding"},
      {"Zg==Zg==", "Invalid padding"},
      {"Zm=v", "Invalid padding"},
      {"Zm9v Zg=", "Invalid symbol 32, offset 4."},
      {"Zm9-", "Invalid symbol 45, offset 3."},
      {"Zm9_", "Invalid symbol 95, offset 3."},
      {"Zm9v\n", "Invalid input length: 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::uint8_t> decoded;
    std::string error;
    EXPECT_FALSE(base64::decode(c.text, decoded, error));
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace quorvelin::lib

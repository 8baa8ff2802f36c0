#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/json/utf8.h"

namespace quorvelin::support::json {
namespace {

// An independent reading: decode the code point, then refuse overlong forms,
// surrogates and values past U+10FFFF.
std::size_t decoded_length(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  std::size_t n = 0;
  std::uint32_t min = 0;
  std::uint32_t cp = 0;
  if ((b & 0xE0) == 0xC0) {
    n = 2, min = 0x80, cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, min = 0x800, cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

TEST(Utf8Sequence, AgreesWithCodePointDecoding) {
  // Every lead and second byte (the second decides overlong forms, surrogates and
  // the end of the range); the later bytes at the edges of the continuation range;
  // and the sequence cut after each of its bytes.
  const std::vector<unsigned char> later = {0x7F, 0x80, 0xBF, 0xC0};
  for (unsigned lead = 0; lead < 256; ++lead) {
    for (unsigned second = 0; second < 256; ++second) {
      for (const unsigned char third : later) {
        for (const unsigned char fourth : later) {
          const std::string bytes = {static_cast<char>(lead), static_cast<char>(second), static_cast<char>(third),
                                     static_cast<char>(fourth)};
          for (std::size_t cut = 1; cut <= bytes.size(); ++cut) {
            const std::string_view text(bytes.data(), cut);
            const auto expected = decoded_length(text, 0);
            if (utf8_sequence(text, 0) != expected) {
              ADD_FAILURE() << "bytes " << std::hex << lead << ' ' << second << ' ' << unsigned(third) << ' '
                            << unsigned(fourth) << " cut at " << cut << ": " << utf8_sequence(text, 0)
                            << ", decoding says " << expected;
              return;
            }
          }
        }
      }
    }
  }
}

TEST(Utf8Sequence, ReadsAtTheGivenPlace) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80\xE2\x82";
  EXPECT_EQ(utf8_sequence(text, 0), 1u);
  EXPECT_EQ(utf8_sequence(text, 1), 2u);
  EXPECT_EQ(utf8_sequence(text, 2), 0u);  // a continuation byte starts nothing
  EXPECT_EQ(utf8_sequence(text, 3), 4u);
  EXPECT_EQ(utf8_sequence(text, 7), 0u);  // cut by the end of the text
}

bool decoded_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto n = decoded_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

TEST(Utf8Valid, AgreesWithCodePointDecodingAcrossWordEdges) {
  // ASCII runs are passed a word at a time: each sequence stands at every place
  // within and across the eight-byte words, with text after it.
  const std::vector<std::string> pieces = {"\xC3\xA9", "\xF0\x9F\x98\x80", "\xE2\x82\xAC", "\xC0\x80",
                                           "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80", "\xFF"};
  for (const auto& piece : pieces) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after = 0; after <= 9; ++after) {
        const std::string text = std::string(before, 'a') + piece + std::string(after, 'b');
        EXPECT_EQ(is_valid_utf8(text), decoded_valid(text)) << testing::PrintToString(text);
      }
    }
  }
  // Random texts of bytes chosen near the edges the rule turns on.
  const std::vector<unsigned char> alphabet = {'a', 0x00, 0x7F, 0x80, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2,
                                               0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  std::mt19937 random(20261230);
  std::uniform_int_distribution<std::size_t> length(0, 24), pick(0, alphabet.size() - 1);
  for (int round = 0; round < 20000; ++round) {
    std::string text(length(random), '\0');
    for (auto& c : text) c = static_cast<char>(alphabet[pick(random)]);
    ASSERT_EQ(is_valid_utf8(text), decoded_valid(text)) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace quorvelin::support::json

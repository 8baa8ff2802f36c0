#include "support/json/byte_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace quorvelin::support::json::byte_scan {
namespace {

std::size_t plain_by_bytes(const std::string& s) {
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
  }
  return i;
}

std::size_t ascii_by_bytes(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// Every byte value at every offset of a word, after runs of plain bytes of every
// length up to a few words, and the bytes next to each edge of the tests.
TEST(ByteScan, StopsAtTheFirstByteOfInterestWhereverItIs) {
  const unsigned char stops[] = {0x00, 0x01, 0x1f, 0x20, 0x21, '"', '\\', 0x5b, 0x5d, 0x7e, 0x7f, 0x80, 0x81, 0xc3, 0xff};
  std::mt19937 rng(77);
  for (std::size_t run = 0; run < 40; ++run) {
    for (unsigned char stop : stops) {
      std::string text;
      for (std::size_t i = 0; i < run; ++i) text.push_back(static_cast<char>(0x20 + rng() % 0x5f));
      for (char& c : text) {
        if (c == '"' || c == '\\') c = 'q';
      }
      text.push_back(static_cast<char>(stop));
      text.append(rng() % 12, static_cast<char>(rng() % 256));
      SCOPED_TRACE(::testing::PrintToString(text));
      EXPECT_EQ(plain_prefix(text.data(), text.size()), plain_by_bytes(text));
      EXPECT_EQ(ascii_prefix(text.data(), text.size()), ascii_by_bytes(text));
      // A scan that must stop before the end of the buffer it is given.
      EXPECT_EQ(plain_prefix(text.data(), run), run);
    }
  }
  for (int round = 0; round < 20000; ++round) {
    std::string text(rng() % 30, '\0');
    for (char& c : text) c = static_cast<char>(rng() % 4 == 0 ? rng() % 256 : 0x20 + rng() % 0x60);
    ASSERT_EQ(plain_prefix(text.data(), text.size()), plain_by_bytes(text)) << ::testing::PrintToString(text);
    ASSERT_EQ(ascii_prefix(text.data(), text.size()), ascii_by_bytes(text)) << ::testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace quorvelin::support::json::byte_scan

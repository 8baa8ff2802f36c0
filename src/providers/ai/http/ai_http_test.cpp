/*
 * Exercises the parts of the HTTP layer that need no network: URL and status wording, line
 * splitting, lossy decoding and generated ids. The line tests go through one helper that feeds
 * pieces to a new reader, so different splits of the same bytes can be compared by their resulting
 * lists.
 */
#include "providers/ai/http/ai_http.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace quorvelin::providers::ai {
namespace {

// A new reader per call keeps leftovers of one case out of the next. Text after the last line feed
// never shows up in the result.
std::vector<std::string> lines_of(const std::vector<std::string>& pieces) {
  LineReader reader;
  std::vector<std::string> out;
  for (const auto& p : pieces) reader.feed(p, [&](std::string_view line) {
      out.emplace_back(line);
      return true;
    });
  return out;
}

TEST(AiHttp, NormalizeBaseUrl) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // Trimming comes before the slash removal: in the last case the slash is only at the end once
  // U+2028 is gone.
  const Case cases[] = {
      {"  https://x/v1//  ", "https://x/v1"},
      {"https://x/v1", "https://x/v1"},
      {"///", std::nullopt},
      {" \t\u00a0 ", std::nullopt},
      {"\u3000http://h/\u2028", "http://h"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_base_url(c.in), c.out) << c.in;
}

TEST(AiHttp, StatusTexts) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(AiHttp, LinesAreTheSameHoweverTheBodyIsSplit) {
  // The sample mixes CRLF, a blank line, characters of two to four bytes and an unfinished last
  // line, which the expected list omits.
  const std::string body = "data: {\"t\":\"Grüße 日本 🙂\"}\r\n\r\n: c\r\ndata: x\nlast-without-feed";
  const std::vector<std::string> whole = lines_of({body});
  ASSERT_EQ(whole, (std::vector<std::string>{"data: {\"t\":\"Grüße 日本 🙂\"}", ": c", "data: x"}));
  for (std::size_t a = 1; a < body.size(); ++a) {
    EXPECT_EQ(lines_of({body.substr(0, a), body.substr(a)}), whole) << "split at " << a;
    // The middle piece is 1 to 4 bytes long, so it can hold any part of the emoji or all of it.
    for (std::size_t b = a + 1; b < body.size() && b < a + 5; ++b)
      EXPECT_EQ(lines_of({body.substr(0, a), body.substr(a, b - a), body.substr(b)}), whole);
  }
  std::vector<std::string> bytes;
  for (char c : body) bytes.emplace_back(1, c);
  EXPECT_EQ(lines_of(bytes), whole);
}

TEST(AiHttp, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A cut-short but so far valid prefix becomes one U+FFFD (E6 97), while each byte of the
  // surrogate gets its own. The literal "a\xff" is closed before "b", which would otherwise be
  // read as another hex digit.
  const Case cases[] = {
      {"a\xff" "b\n", "a\xEF\xBF\xBD" "b"},
      {"\xe6\x97\n", "\xEF\xBF\xBD"},             // a sequence cut short by the line feed
      {"\xc3\x28\n", "\xEF\xBF\xBD("},
      {"\xed\xa0\x80x\n", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},  // a surrogate is not UTF-8
      {"ok \xf0\x9f\x99\x82\n", "ok \xf0\x9f\x99\x82"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lines_of({c.in}), std::vector<std::string>{c.out});
    // Split inside the bad sequence: the same result.
    if (c.in.size() > 2) {
      EXPECT_EQ(lines_of({c.in.substr(0, 2), c.in.substr(2)}), std::vector<std::string>{c.out});
    }
  }
}

TEST(AiHttp, StopAndOverlongLine) {
  LineReader reader;
  int seen = 0;
  // The callback returns false on the second line (2 < 2), so "c" is never handed over.
  EXPECT_FALSE(reader.feed("a\nb\nc\n", [&](std::string_view) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);

  LineReader big;
  // Forty pieces of 1 MiB without a line feed pass the 32 MiB limit, which therefore has to count
  // across calls.
  std::string chunk(1 << 20, 'x');
  EXPECT_THROW(
      {
        for (int i = 0; i < 40; ++i) big.feed(chunk, [](std::string_view) { return true; });
      },
      std::length_error);
}

TEST(AiHttp, GeneratedToolCallIdsAreUniqueAndWellFormed) {
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    auto id = generate_tool_call_id();
    // 96 bits take 24 hex digits, after the five characters of "call_".
    ASSERT_EQ(id.size(), 5u + 24u);
    ASSERT_EQ(id.rfind("call_", 0), 0u);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 1000u);
}

}  // namespace
}  // namespace quorvelin::providers::ai

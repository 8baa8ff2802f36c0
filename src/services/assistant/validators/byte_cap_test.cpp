/*
 * Checks the cap through its public functions: the exact boundary, which array is trimmed and by
 * how much, the preview fallback, and invalid UTF-8. Reported sizes are compared with a fresh
 * serialized_len of the returned value, so the arithmetic used while trimming is tested against
 * real serialisation.
 */
#include <gtest/gtest.h>

#include "services/assistant/validators/byte_cap.h"

namespace quorvelin::services::assistant::validators {
namespace {

// {"s":"<n x>"} is n + 8 bytes.
Json of_size(std::uint64_t bytes) { return Json{{"s", std::string(bytes - 8, 'x')}}; }

TEST(ByteCap, AtTheCapUnchangedOneMoreCapped) {
  EXPECT_EQ(serialized_len(Json{{"a", 1}}), 7u);
  // 32760 letters plus 8 bytes of framing land exactly on the cap, which is inclusive.
  auto [same, report] = enforce_byte_cap(of_size(32768));
  EXPECT_EQ(serialized_len(same), 32768u);
  EXPECT_FALSE(report.truncated);
  EXPECT_EQ(truncation_report(report).dump(),
            R"({"truncated":false,"original_bytes":32768,"returned_bytes":32768,"trimmed_array":null})");

  auto [capped, over] = enforce_byte_cap(of_size(32769));
  EXPECT_TRUE(over.truncated);
  EXPECT_EQ(capped["reason"], "result exceeded byte cap and had no array field to trim");
  EXPECT_EQ(over.original_bytes, 32769u);
}

TEST(ByteCap, TrimsTheLargestArrayLaterOnTies) {
  Json rows = Json::array();
  for (int i = 0; i < 10000; ++i) rows.push_back(Json::array({i, "row text", nullptr}));
  Json columns = Json::array({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"});
  Json value{{"columns", columns}, {"rows", rows}, {"row_count", 10000}};
  // A row takes 18 bytes plus the digits of i, and everything outside the rows takes 81. Trying
  // 1504 rows gives 33562 bytes, still too long; the next try, 1504 - 150 = 1354, gives 30112 and
  // is kept.
  auto [capped, report] = enforce_byte_cap(value);
  ASSERT_TRUE(report.trimmed_array);
  EXPECT_EQ(report.trimmed_array->key, "rows");
  EXPECT_EQ(report.trimmed_array->original_len, 10000u);
  EXPECT_EQ(capped["rows"].size(), report.trimmed_array->kept);
  EXPECT_EQ(capped["columns"], columns);
  // The trimming path reports a computed length, so this catches a miscounted comma or bracket.
  EXPECT_EQ(report.returned_bytes, serialized_len(capped));
  EXPECT_LE(report.returned_bytes, kByteCap);
  // The kept count is one of the tries: 10000, then less a tenth each time.
  std::uint64_t k = 10000;
  while (k > report.trimmed_array->kept) k -= (k / 10 < 2 ? 1 : k / 10);
  EXPECT_EQ(k, report.trimmed_array->kept);
  EXPECT_EQ(capped.begin().key(), "columns") << "members keep their places";

  Json pair{{"first", Json::array()}, {"second", Json::array()}};
  for (int i = 0; i < 2000; ++i) {
    pair["first"].push_back(std::string(10, 'a'));
    pair["second"].push_back(std::string(10, 'b'));
  }
  // Each array alone is 26001 bytes, so shortening one is enough. With "first" whole, 567 elements
  // of "second" give 33393 bytes and 511 give 32665, so 511 stay.
  auto [trimmed, tie] = enforce_byte_cap(pair);
  ASSERT_TRUE(tie.trimmed_array);
  EXPECT_EQ(tie.trimmed_array->key, "second");
  EXPECT_EQ(trimmed["first"].size(), 2000u);
  EXPECT_EQ(truncation_report(tie).dump(),
            R"({"truncated":true,"original_bytes":)" + std::to_string(tie.original_bytes) + R"(,"returned_bytes":)" +
                std::to_string(tie.returned_bytes) + R"(,"trimmed_array":{"key":"second","kept":)" +
                std::to_string(tie.trimmed_array->kept) + R"(,"original_len":2000}})");
}

TEST(ByteCap, PreviewWhenNothingCanBeTrimmed) {
  // Three-byte characters: the prefix must stop on a character boundary.
  std::string euro;
  for (int i = 0; i < 20000; ++i) euro += "\u20ac";
  const Json cases[] = {
      Json{{"text", euro}},                                  // no array
      Json{{"rows", Json::array({euro})}, {"n", 1}},         // one element too large alone
      Json::array({euro, 1}),                                 // not an object
      Json{{"rows", Json::array()}, {"text", euro}},         // the chosen array is empty
  };
  // The single-element case fails even at k = 1, so its array must be put back before the preview
  // is made; the prefix comparison below would fail otherwise.
  for (const auto& value : cases) {
    auto [out, report] = enforce_byte_cap(value);
    ASSERT_TRUE(out.is_object());
    EXPECT_FALSE(report.trimmed_array);
    const std::string preview = out["preview"];
    EXPECT_LE(preview.size(), kPreviewBytes);
    // Backing out of a three-byte character drops at most two bytes. In the first case 9 bytes
    // precede the text, so byte 32512 falls inside a character and the cut moves back to 32511.
    EXPECT_GT(preview.size(), kPreviewBytes - 3);
    EXPECT_EQ(preview, value.dump().substr(0, preview.size()));
    EXPECT_NE(static_cast<unsigned char>(value.dump()[preview.size()]) & 0xC0, 0x80) << "cut inside a character";
    EXPECT_EQ(report.returned_bytes, serialized_len(out));
    std::vector<std::string> keys;
    // Iteration follows insertion order in ordered_json, so this pins the order in which the
    // preview's members are written.
    for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"truncated", "reason", "original_bytes", "preview"}));
  }
}

TEST(ByteCap, InvalidUtf8IsMeasuredAsReplaced) {
  Json value{{"s", std::string("\xff")}};
  // 8 bytes of framing plus the 3 bytes of U+FFFD make 11, though the stored string holds one
  // byte.
  EXPECT_EQ(serialized_len(value), 11u) << "the braces, name, colon and quotes, then U+FFFD";
  auto [out, report] = enforce_byte_cap(Json{{"s", std::string(40000, '\xff')}});
  EXPECT_TRUE(report.truncated);
  // A plain dump() uses the strict handler, which throws on invalid UTF-8, so passing shows that
  // the preview holds replaced text with no split character.
  EXPECT_NO_THROW(out.dump());
}

}  // namespace
}  // namespace quorvelin::services::assistant::validators

/*
 * Tests the limits at their edges: a text, cell or answer exactly at its limit must come through
 * whole, and one unit more must be cut and say so. The expected number of kept rows is computed
 * with json_size and the same constants the code uses, so the arithmetic of the cut is checked
 * too. One test fills two row pages with the same cells, cut early in one and late in the other,
 * and wants equal JSON. rows_answer builds the large answers from rows of a known byte size.
 */
#include "services/mcp/limits.h"

#include <gtest/gtest.h>

#include "domain/database/read_bounds.h"

namespace quorvelin::services::mcp::limits {
namespace {

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(McpLimits, CapTextCutsAtACharacterAndNamesTheLimit) {
  const std::string big(2 * 1024 * 1024, 'x');
  const std::string capped = cap_text(big, kMaxResponseBytes, "response");
  // The notice's room is taken from the limit: 1048576 - 256 leaves 1048320 bytes of text, and the
  // 41 bytes of this notice fit in what was held back.
  EXPECT_EQ(capped, std::string(1048320, 'x') + "... [response truncated at 1048576 bytes]");
  EXPECT_EQ(cap_text(std::string(kMaxResponseBytes, 'y'), kMaxResponseBytes, "response").size(), kMaxResponseBytes);
  // A cut inside "é" moves back to its first byte.
  const std::string text = std::string(3839, 'a') + "é" + std::string(400, 'b');
  // 4096 - 256 = 3840 would keep the byte at 3839 and drop the one at 3840, which together form
  // one character, so only 3839 bytes stay.
  EXPECT_EQ(cap_text(text, 4096, "arguments"), std::string(3839, 'a') + "... [arguments truncated at 4096 bytes]");
}

TEST(McpLimits, CellsAreCutByCharactersUnderEveryNesting) {
  struct Case {
    std::string cell;
    std::size_t limit;
    std::string expected;
  };
  // Lengths count characters, not bytes: 200 two-byte letters take 400 bytes and still pass, while
  // 250 four-byte ones lose exactly 50.
  const std::vector<Case> cases{
      {std::string(200, 'a'), 200, std::string(200, 'a')},
      {std::string(201, 'a'), 200, std::string(200, 'a') + "... [1 more chars]"},
      {repeat("ж", 200), 200, repeat("ж", 200)},
      {repeat("ж", 201), 200, repeat("ж", 200) + "... [1 more chars]"},
      {repeat("😀", 250), 200, repeat("😀", 200) + "... [50 more chars]"},
  };
  for (const auto& c : cases) {
    // The same text serves as member name and as cell, so one lookup by the uncut name shows both
    // that the name survived and what became of the cell.
    Json value = Json::array({Json::object({{c.cell, Json::array({c.cell, 7, nullptr})}})});
    truncate_cells(value, c.limit);
    EXPECT_EQ(value[0][c.cell][0], c.expected);  // the member name is never cut
    EXPECT_EQ(value[0][c.cell][1], 7);
  }
}

// A read cuts its cells as they are copied out of the engine; the answer must
// read exactly as if the whole cell had been cut afterwards, and not be cut twice.
TEST(McpLimits, CellsCutWhileReadReadAsCellsCutAfterwards) {
  std::vector<std::string> texts{std::string(199, 'a'), std::string(200, 'a'), std::string(201, 'a'),
                                 repeat("ж", 201),      repeat("😀", 250),      "a" + repeat("é", 300)};
  std::vector<std::vector<std::uint8_t>> blobs;
  for (std::size_t n : {149u, 150u, 151u, 152u, 153u, 1000u}) {
    std::vector<std::uint8_t> blob(n);
    // 37 is odd, so the values modulo 256 run through all 256 bytes before repeating; the
    // 1000-byte blob therefore holds zeros and bytes that are not valid UTF-8.
    for (std::size_t i = 0; i < n; ++i) blob[i] = static_cast<std::uint8_t>(i * 37 + 11);
    blobs.push_back(std::move(blob));
  }
  domain::RowPage whole, cut;
  for (const auto& t : texts) {
    whole.append_text(t);
    domain::append_cut_text(cut, t, 200);
  }
  for (const auto& b : blobs) {
    whole.append_bytes(b);
    domain::append_cut_bytes(cut, b, 200);
  }
  // All texts and blobs form a single row, so during[0][2] below is the third text, the one of 201
  // letters.
  whole.end_row();
  cut.end_row();
  Json after = whole.to_json();
  truncate_cells(after, 200);
  Json during = cut.to_json();
  EXPECT_EQ(during, after);
  // The answer's own cut leaves a cell cut at its source as it is.
  Json again = during;
  // A cut cell is longer than the limit again, 200 characters plus an 18-character suffix, so a
  // cut by length alone would add a second suffix.
  truncate_cells(again, 200);
  EXPECT_EQ(again, during);
  EXPECT_EQ(during[0][2], std::string(200, 'a') + "... [1 more chars]");
  EXPECT_EQ(during[0][3], repeat("ж", 200) + "... [1 more chars]");
  EXPECT_LT(cut.text_bytes(), 16u * 1024u) << "only the kept part was copied";
}

TEST(McpLimits, SizeCountsTheCompactTextWithoutRecursing) {
  // Escapes, a control character, empty containers and invalid UTF-8 in both a value and a member
  // name each change the byte count in their own way.
  const std::vector<Json> values{
      Json::parse(R"({"a":[1,2.5,"x\"y",null,true,{"\n":"\u0001"}],"b":{}})"),
      Json("plain é"),
      Json::array(),
      Json(std::string("bad \xff\xfe utf8")),
      Json::object({{std::string("key \xc3"), 1}}),
  };
  for (const auto& v : values) EXPECT_EQ(json_size(v), compact(v).size()) << compact(v) << " " << v.type_name();

  Json deep = Json::array();
  // The pointer steps into the newest array; it stays valid because a parent gets no second
  // element that could move the first.
  Json* at = &deep;
  for (int i = 0; i < 200000; ++i) {
    at->push_back(Json::array());
    at = &(*at)[0];
  }
  // The outermost array and 200000 nested ones give two brackets each and, with one element at
  // most, no commas: 400002 bytes.
  EXPECT_EQ(json_size(deep), 2 * 200001u);
  truncate_cells(deep, 1);  // no stack overflow either
}

// With `rows` 0 this gives the bare envelope, used to work out the budget. `row_bytes` must be at
// least 4, for two brackets and two quotes, or the subtraction wraps.
Json rows_answer(std::size_t rows, std::size_t row_bytes) {
  Json answer = Json::object();
  answer["columns"] = Json::array({"c"});
  Json list = Json::array();
  // ["xxx…"] is row_bytes bytes of compact JSON.
  for (std::size_t i = 0; i < rows; ++i) list.push_back(Json::array({std::string(row_bytes - 4, 'r')}));
  answer["rows"] = std::move(list);
  answer["row_count"] = rows;
  return answer;
}

TEST(McpLimits, AnswersWithinTheLimitAreLeftAlone) {
  Json answer = Json::object({{"plan", std::string(5000, 'p')}, {"value", ""}});
  const std::size_t overhead = json_size(answer);
  // The overhead was measured with an empty value, and a plain letter adds one byte, so this lands
  // on the limit exactly.
  answer["value"] = std::string(kMaxResponseBytes - overhead, 'v');
  ASSERT_EQ(json_size(answer), kMaxResponseBytes);
  // The cell limit equals the byte limit, so no string here is long enough to be cut and the total
  // size alone decides.
  auto same = shape_answer(answer, kMaxResponseBytes);
  EXPECT_EQ(same.value, answer);  // a long plan is outside the data keys
  answer["value"] = std::string(kMaxResponseBytes - overhead + 1, 'v');
  auto shaped = shape_answer(answer, kMaxResponseBytes);
  // One byte over, with no array to shorten: the notice replaces it.
  EXPECT_EQ(shaped.value, truncation_notice(0));
}

TEST(McpLimits, RowsKeepTheLongestPrefixThatFits) {
  auto shaped = shape_answer(rows_answer(10000, 200), 4000);
  const auto& rows = shaped.value["rows"];
  Json rest = rows_answer(0, 200);
  // The envelope is 41 bytes, so 1048576 - 41 - 256 = 1048279. A row costs 201 with its comma,
  // which gives 5215 rows kept and 4785 dropped.
  const std::size_t budget = kMaxResponseBytes - json_size(rest) - kNoticeReserve;
  EXPECT_EQ(rows.size(), budget / 201);
  EXPECT_GT(rows.size(), 5200u);
  EXPECT_EQ(shaped.value["response_truncated"],
            Json::object({{"max_bytes", kMaxResponseBytes}, {"items_dropped", 10000 - rows.size()}}));
  // The count still tells how many rows there were, not how many were kept.
  EXPECT_EQ(shaped.value["row_count"], 10000);
  EXPECT_EQ(shaped.count, 10000);
  EXPECT_LE(json_size(shaped.value), kMaxResponseBytes);

  Json both = rows_answer(10000, 200);
  both["documents"] = Json::array({1, 2, 3});
  auto cut = shape_answer(std::move(both), 4000);
  // Once the rows have been cut, even three small numbers in another array go, and items_dropped
  // adds up both arrays.
  EXPECT_EQ(cut.value["documents"], Json::array());
  EXPECT_EQ(cut.value["response_truncated"]["items_dropped"], 10000 - cut.value["rows"].size() + 3);
}

TEST(McpLimits, CountIsTheFirstSignedIntegerKey) {
  struct Case {
    const char* answer;
    std::optional<std::int64_t> count;
  };
  // The order of the keys in the text does not matter, rows_affected wins over count. A fraction
  // is passed over, and so is 2^64 - 1, which does not fit a signed 64-bit integer.
  const std::vector<Case> cases{
      {R"({"count":3,"rows_affected":5})", 5},
      {R"({"rows_affected":1.5,"row_count":2})", 2},
      {R"({"rows_affected":18446744073709551615,"returned":-4})", -4},
      {R"({"rows":[]})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(shape_answer(Json::parse(c.answer), 200).count, c.count) << c.answer;
}

// Rounding up keeps 1 ms from turning into a time-out of zero seconds, and 5001 ms becomes 6 s
// rather than a shorter bound than was stored.
TEST(McpLimits, QueryTimeoutIsStoredMillisecondsRoundedUp) {
  EXPECT_EQ(query_timeout(std::nullopt), std::chrono::seconds(60));
  EXPECT_EQ(query_timeout(0), std::chrono::seconds(60));
  EXPECT_EQ(query_timeout(1), std::chrono::seconds(1));
  EXPECT_EQ(query_timeout(5000), std::chrono::seconds(5));
  EXPECT_EQ(query_timeout(5001), std::chrono::seconds(6));
}

}  // namespace
}  // namespace quorvelin::services::mcp::limits

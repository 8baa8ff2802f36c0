/*
 * Checks the ClickHouse HTTP provider without a server: requests are built but not sent, and
 * answers are literal texts given straight to the parsers. The stream tests go through read_body,
 * which cuts one body into chunks, drives a PageAssembler through head, chunk and finish, and
 * records the pages and the error text that came out. The row tests call append_row_line on single
 * data lines and compare the page with expected JSON, or with what convert_row makes of the same
 * line parsed as a tree. That tree comparison is the central rule: the quick reading and the tree
 * reading must agree on cells, on written text and on which lines are refused.
 */
#include "providers/database/clickhouse/provider/http.h"

#include <gtest/gtest.h>

#include <random>

#include "providers/database/clickhouse/provider/result.h"
#include "providers/database/clickhouse/provider/utf8_text.h"
#include "support/comma_locale.h"
#include "support/json/reader.h"

namespace quorvelin::providers::clickhouse {
namespace {

using domain::JsonValue;

// Leaves client null and both flags false, which is enough for build_request but not for sending
// anything. An absent optional and an empty one differ here: nullopt leaves the parameter or
// header out, while an empty password is still sent.
HttpConnection connection_with(std::optional<std::string> user, std::optional<std::string> password,
                               std::optional<std::string> database) {
  HttpConnection c;
  c.url = "http://ch:8123";
  c.user = std::move(user);
  c.password = std::move(password);
  c.database = std::move(database);
  return c;
}

// Pins the order default_format, database, query_id, then the settings as given, because the URLs
// are compared as whole strings. Without any parameter the URL must stay as it was, with no
// trailing question mark.
TEST(ClickHouseRequest, ParametersInOrderAndEncoded) {
  Request r = build_request(connection_with("u", "p", "analytics"), "SELECT 1", std::string("JSONCompact"),
                            std::string("q1"), {});
  EXPECT_EQ(r.url, "http://ch:8123?default_format=JSONCompact&database=analytics&query_id=q1");
  EXPECT_EQ(r.body, "SELECT 1");

  Request bare = build_request(connection_with(std::nullopt, std::nullopt, std::nullopt), "SELECT 1", std::nullopt,
                               std::nullopt, {});
  EXPECT_EQ(bare.url, "http://ch:8123");
  EXPECT_TRUE(bare.headers.empty());

  // Each of these texts would split or change the query string if it went in raw. The encoding is
  // the form style: a space becomes +, & becomes %26, = becomes %3D and % becomes %25, so "id&x=1
  // %" travels as id%26x%3D1+%25.
  Request hostile = build_request(connection_with(std::nullopt, std::nullopt, "a&b=c d"), "x", std::string("JSONCompact"),
                                  std::string("id&x=1 %"), {{"readonly", "2"}, {"max_execution_time", "30"}});
  EXPECT_EQ(hostile.url,
            "http://ch:8123?default_format=JSONCompact&database=a%26b%3Dc+d&query_id=id%26x%3D1+%25&readonly=2&"
            "max_execution_time=30");
}

TEST(ClickHouseRequest, CredentialsTravelOnlyAsHeaders) {
  // An empty password with a user still gives the key header, so the count is two and the user
  // comes first.
  Request r = build_request(connection_with("reader", "", std::nullopt), "SELECT 1", std::nullopt, std::nullopt, {});
  ASSERT_EQ(r.headers.size(), 2U);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"X-ClickHouse-User", "reader"}));
  EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"X-ClickHouse-Key", ""}));
  // The password is searched for in both places a statement's text or parameters could carry it;
  // finding it in either means it left the headers.
  Request secret = build_request(connection_with("u", "hunter2", std::nullopt), "SELECT 1", std::nullopt, std::nullopt, {});
  EXPECT_EQ(secret.url.find("hunter2"), std::string::npos);
  EXPECT_EQ(secret.body.find("hunter2"), std::string::npos);
}

TEST(ClickHouseResponse, ErrorTextTrimsTheBody) {
  EXPECT_EQ(error_from_response(404, "Not found\n").message(), "ClickHouse error (404): Not found");
  EXPECT_TRUE(error_from_response(500, "x").is(lib::ErrorCode::QUERY_001));
}

// The affected count of a write is the summary's written_rows, a decimal text; a
// summary that is missing or does not read counts nothing instead of failing a
// write that ran.
TEST(ClickHouseResponse, WrittenRowsComeFromTheSummaryHeader) {
  // The counts go through the signed 64-bit range although the result is unsigned:
  // 9223372036854775807 is the largest one accepted, 18446744073709551615 lies beyond it and gives
  // 0, and so does a negative count rather than wrapping to a huge one.
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {R"({"read_rows":"0","read_bytes":"0","written_rows":"3","written_bytes":"36"})", 3},
      {R"({"written_rows":18446744073709551615})", 0},
      {R"({"written_rows":"9223372036854775807"})", 9223372036854775807ULL},
      {R"({"written_rows":"-1"})", 0},
      {R"({"read_rows":"5"})", 0},
      {"not json", 0},
      {std::nullopt, 0},
  };
  for (const auto& [header, rows] : cases) {
    HeaderMap headers{{"content-type", "text/plain"}};
    // The key is written in lower case because HeaderMap holds lower-cased names; the last case
    // leaves the header out altogether.
    if (header) headers["x-clickhouse-summary"] = *header;
    EXPECT_EQ(written_rows(headers), rows) << header.value_or("(none)");
  }
}

// Only text that is not JSON is an error. A blank body or a top-level array gives an answer
// without columns or rows, and odd entries inside an object are replaced by defaults instead of
// failing the whole answer.
TEST(ClickHouseJsonCompact, ParsesShapesLeniently) {
  EXPECT_TRUE(parse_json_compact(" \n").columns.empty());
  JsonCompactAnswer array = parse_json_compact("[1, 2]");
  EXPECT_TRUE(array.columns.empty());
  EXPECT_TRUE(array.rows.empty());
  // The first meta entry lacks a type and gets String; the second, the number 7, lacks a name as
  // well and gets an empty one. The data element "s" is no array, yet it keeps its place as a null
  // pointer, so code that walks rows must test each pointer before following it.
  JsonCompactAnswer odd = parse_json_compact(R"({"meta": [{"name": "x"}, 7], "data": [[1], "s"], "rows": 2})");
  ASSERT_EQ(odd.columns.size(), 2U);
  EXPECT_EQ(odd.columns[0], (std::pair<std::string, std::string>{"x", "String"}));
  EXPECT_EQ(odd.columns[1], (std::pair<std::string, std::string>{"", "String"}));
  ASSERT_EQ(odd.rows.size(), 2U);
  EXPECT_EQ(*odd.rows[0], JsonValue::array({1}));
  EXPECT_EQ(odd.rows[1], nullptr);
  try {
    // The cut-off object must name the place of the failure, so the message is checked for its
    // prefix and for the line number, not for the parser's full wording.
    parse_json_compact("{\"meta\": [");
    FAIL() << "no error";
  } catch (const lib::AppError& e) {
    EXPECT_TRUE(e.message().starts_with("Failed to parse ClickHouse JSONCompact response: ")) << e.message();
    EXPECT_NE(e.message().find("line 1"), std::string::npos) << e.message();
  }
}

TEST(ClickHouseJsonCompact, BigNumbersKeepTheirDigits) {
  // The values do not fit a double: 18446744073709551615 is the UInt64 maximum, the next is the
  // UInt256 maximum, and the decimal has 38 digits. They can come out whole only if the digits are
  // taken from the parsed text. The Float64 cell stays a number, while the small Int64 value 5
  // becomes text like any other 64-bit integer.
  JsonCompactAnswer a = parse_json_compact(
      R"x({"meta":[{"name":"u","type":"UInt64"},{"name":"w","type":"UInt256"},{"name":"d","type":"Decimal(38, 18)"},)x"
      R"x({"name":"f","type":"Float64"},{"name":"n","type":"Nullable(Int64)"}],)x"
      R"x("data":[[18446744073709551615, 115792089237316195423570985008687907853269984665640564039457584007913129639935, 12345678901234567890.123456789012345678, 0.5, 5]]})x");
  domain::QueryResult r = to_query_result(a);
  ASSERT_EQ(r.rows.size(), 1U);
  EXPECT_EQ(r.rows[0][0], "18446744073709551615");
  EXPECT_EQ(r.rows[0][1], "115792089237316195423570985008687907853269984665640564039457584007913129639935");
  EXPECT_EQ(r.rows[0][2], "12345678901234567890.123456789012345678");
  EXPECT_EQ(r.rows[0][3], 0.5);
  EXPECT_EQ(r.rows[0][4], "5");
  EXPECT_TRUE(r.columns[4].nullable);
}

TEST(ClickHouseJsonCompact, IntegerCells) {
  struct Case {
    JsonValue cell;
    std::optional<std::int64_t> value;
  };
  // Text must be an optional sign followed by digits and nothing else, so a blank, an exponent or
  // a decimal point gives no value, and neither does a lone sign. A JSON float such as 4.0 is
  // refused even though it is whole. At the edges, -9223372036854775808 is accepted although its
  // magnitude does not fit a signed 64-bit integer, and 9223372036854775808 is refused both as
  // text and as a number.
  const Case cases[] = {
      {42, 42},        {"42", 42},      {"+42", 42},     {"-7", -7},
      {"1e3", {}},     {"4.0", {}},     {" 42", {}},     {"", {}},
      {"+", {}},       {"9223372036854775808", {}},      {"-9223372036854775808", INT64_MIN},
      {9223372036854775807LL, INT64_MAX}, {JsonValue(9223372036854775808ULL), {}},
      {4.0, {}},       {nullptr, {}},   {true, {}},      {JsonValue::array(), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(json_as_i64(c.cell), c.value) << c.cell.dump();
}

TEST(ClickHouseStream, SettingsRefusalFromRealEngineBodies) {
  struct Case {
    std::string body;
    bool refusal;
  };
  // Neither the code nor the setting's name decides alone. Code 164 occurs with both outcomes: it
  // counts when the message says that readonly itself cannot be modified, not when a query was
  // refused or when max_threads was the setting. A syntax error that merely quotes readonly does
  // not count either.
  const Case cases[] = {
      {"Code: 164. DB::Exception: Cannot modify 'readonly' setting in readonly mode. (READONLY)", true},
      {"Code: 164. DB::Exception: default: Cannot execute query in readonly mode. (READONLY)", false},
      {"Code: 115. DB::Exception: Unknown setting http_write_exception_in_output_format. (UNKNOWN_SETTING)", true},
      {"Code: 452. DB::Exception: Setting readonly shouldn't be greater than 1. (SETTING_CONSTRAINT_VIOLATION)", true},
      {"Code: 62. DB::Exception: Syntax error near 'readonly'. (SYNTAX_ERROR)", false},
      {"Code: 164. DB::Exception: Cannot modify 'max_threads' setting in readonly mode. (READONLY)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_settings_refusal(c.body), c.refusal) << c.body;
}

// Feeds one body to the page assembler cut at the given positions and records what
// the sink saw.
struct Seen {
  // Copies of the pages, in the order the sink got them; pages delivered before a failure stay
  // here beside the error.
  std::vector<domain::QueryResult> pages;
  std::optional<std::string> error;
};
// The cuts must be in ascending order, since each piece runs from the previous cut to the next and
// cut - at would wrap around otherwise. Equal cuts give an empty chunk, which the assembler has to
// accept. Only lib::AppError is recorded; another exception leaves the function and fails the
// test.
Seen read_body(std::string_view body, std::size_t chunk_size, const std::vector<std::size_t>& cuts) {
  Seen seen;
  std::function<void(const domain::QueryResult&)> sink = [&seen](const domain::QueryResult& p) { seen.pages.push_back(p); };
  PageAssembler pages(chunk_size, sink);
  try {
    pages.head(200, {});
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
      // Lets one list of cuts serve bodies of different lengths: a cut past the end becomes the
      // end, which also keeps at within the range that substr accepts.
      cut = std::min(cut, body.size());
      pages.chunk(body.substr(at, cut - at));
      at = cut;
    }
    // The rest after the last cut, empty when that cut was at the end. finish must follow it,
    // because it gives out the last page and handles a final line that has no line feed.
    pages.chunk(body.substr(at));
    pages.finish();
  } catch (const lib::AppError& e) {
    seen.error = e.message();
  }
  return seen;
}

TEST(ClickHouseStream, EveryCutPositionGivesTheSameRows) {
  // Mixes the things a cut can damage: CR LF and bare LF line ends, a two-byte character sent raw,
  // the same character as an escape, and an integer whose digits must survive.
  const std::string body =
      "[\"id\", \"name\"]\r\n[\"UInt64\", \"String\"]\r\n[1, \"h\xC3\xA9llo\"]\r\n[18446744073709551615, \"\\u00e9\"]\n"
      "[3, \"x\"]\r\n";
  // Both ends are included, so an empty first chunk and an empty last chunk are tried too. The
  // three rows are fewer than the 25 of a first page, so they must come as a single page from
  // finish.
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    Seen seen = read_body(body, 500, {cut});
    ASSERT_FALSE(seen.error) << cut << ": " << *seen.error;
    ASSERT_EQ(seen.pages.size(), 1U) << cut;
    const auto& page = seen.pages[0];
    ASSERT_EQ(page.rows.size(), 3U) << cut;
    EXPECT_EQ(page.columns[0].name, "id");
    EXPECT_EQ(page.columns[1].type, "String");
    EXPECT_EQ(page.rows[0][1], "h\xC3\xA9llo") << cut;
    EXPECT_EQ(page.rows[1][0], "18446744073709551615") << cut;
    EXPECT_EQ(page.rows[2][1], "x") << cut;
  }
  // Two cuts: every pair, so a CR, a multi-byte character or a line can be split twice.
  for (std::size_t a = 0; a <= body.size(); a += 3) {
    // Starting at a keeps the cuts ascending, as read_body needs; when b equals a, the middle
    // chunk is empty.
    for (std::size_t b = a; b <= body.size(); b += 5) {
      Seen seen = read_body(body, 500, {a, b});
      ASSERT_FALSE(seen.error) << a << "," << b;
      ASSERT_EQ(seen.pages.at(0).rows.size(), 3U);
    }
  }
}

// Gives a names line, a types line and then the rows 0 to n-1, one number each, so a reader can
// tell a lost, repeated or swapped row by its value. With n = 0 only the header remains.
std::string numbers_body(std::size_t n) {
  std::string body = "[\"n\"]\n[\"UInt32\"]\n";
  for (std::size_t i = 0; i < n; ++i) body += "[" + std::to_string(i) + "]\n";
  return body;
}

TEST(ClickHouseStream, PagesGrowFrom25To100ToTheChunkSize) {
  struct Case {
    std::size_t rows;
    std::size_t chunk;
    std::vector<std::size_t> sizes;
  };
  // The first page holds 25 rows, the second 100 and later ones the chunk size, each capped by the
  // chunk size, and a chunk size of 0 works as 1. What is left comes as the last page: 1000 rows
  // give 25 + 100 + 500 + 375. When the rows end exactly on a page, as 125 = 25 + 100 does, an
  // empty page still follows to close the result.
  const Case cases[] = {
      {1000, 500, {25, 100, 500, 375}},
      {125, 500, {25, 100, 0}},
      {35, 10, {10, 10, 10, 5}},
      {3, 0, {1, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    // The header takes 17 bytes, so the cut at 7 falls inside the types line. In the longer bodies
    // the cut at 40 falls between "[5]" and its line feed; the three-row body has only 29 bytes,
    // so there the cut moves to the end.
    Seen seen = read_body(numbers_body(c.rows), c.chunk, {7, 40});
    ASSERT_FALSE(seen.error) << *seen.error;
    std::vector<std::size_t> sizes;
    // Runs on across the pages instead of restarting, so a row lost or doubled where one page ends
    // and the next begins shows up as a wrong number.
    std::uint64_t next = 0;
    for (const auto& p : seen.pages) {
      sizes.push_back(p.rows.size());
      EXPECT_TRUE(p.row_keys.empty()) << "streamed pages are keyed once, by the service";
      for (std::size_t i = 0; i < p.rows.size(); ++i) {
        EXPECT_EQ(p.rows[i][0], std::to_string(next)) << "rows have no gaps; UInt32 reads as int64 text";
        ++next;
      }
    }
    EXPECT_EQ(sizes, c.sizes) << c.rows << "/" << c.chunk;
  }
}

TEST(ClickHouseStream, EndsAndErrors) {
  struct Case {
    std::string name;
    std::string body;
    std::size_t pages;
    std::optional<std::string> error;
  };
  // Thirty rows are enough to fill the first page of 25 and leave five waiting. An error after
  // them must keep the page already delivered and drop those five, which is why such cases expect
  // one page along with the error.
  const std::string rows30 = numbers_body(30);
  // Once a line is not a row, the remaining lines are gathered as one message, joined by single
  // spaces; a blank line and the opening __exception__ line add nothing to it. Nesting of 200 is
  // past the depth the row reader takes, so even a well-formed array becomes error text. A byte
  // that is not UTF-8 turns into the replacement character.
  const Case cases[] = {
      {"empty body gives one empty result", "", 1, std::nullopt},
      {"header only gives an empty last page", "[\"a\"]\n[\"String\"]\n", 1, std::nullopt},
      {"names without types", "[\"a\"]\n", 0, "ClickHouse stream ended inside its header (column types missing)"},
      {"plain text instead of the format", "Code: 62. DB::Exception: nope\n", 0,
       "ClickHouse error: Code: 62. DB::Exception: nope"},
      {"legacy exception after rows", rows30 + "\n__exception__\nCode: 395. DB::Exception: late\n", 1,
       "ClickHouse error: Code: 395. DB::Exception: late"},
      {"exception without final line feed", rows30 + "Code: 241. DB::Exception: Memory limit", 1,
       "ClickHouse error: Code: 241. DB::Exception: Memory limit"},
      // The tagged form: the closing "<length> <tag>__exception__" line stays in the text.
      {"tagged exception after rows",
       rows30 + "__exception__ab12\r\nCode: 395. DB::Exception: late\n33 ab12__exception__\r\n", 1,
       "ClickHouse error: Code: 395. DB::Exception: late 33 ab12__exception__"},
      {"row nested deeper than 128", "[\"a\"]\n[\"String\"]\n" + std::string(200, '[') + std::string(200, ']') + "\n", 0,
       "ClickHouse error: " + std::string(200, '[') + std::string(200, ']')},
      {"invalid UTF-8 in an error", "oops \xFF\n", 0, "ClickHouse error: oops \xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    // Sends the body byte by byte, then in pieces of seven, then whole: a step of size + 1 makes
    // no cut at all. The outcome must not depend on how the bytes were divided.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, c.body.size() + 1}) {
      std::vector<std::size_t> cuts;
      for (std::size_t at = step; at < c.body.size(); at += step) cuts.push_back(at);
      Seen seen = read_body(c.body, 1000, cuts);
      EXPECT_EQ(seen.error, c.error) << c.name << " step " << step;
      EXPECT_EQ(seen.pages.size(), c.pages) << c.name << " step " << step;
    }
  }
}

TEST(ClickHouseStream, ErrorTextIsBounded) {
  // The header and the one row take 23 bytes, so the cut at 30 already lies within the run of E.
  // That run has no line feed, so the limit has to work on an unfinished line and across chunks,
  // not only when a line is complete.
  std::string body = "[\"a\"]\n[\"String\"]\n[\"x\"]\n" + std::string(5000, 'E');
  Seen seen = read_body(body, 1000, {30, 100, 3000});
  ASSERT_TRUE(seen.error);
  EXPECT_EQ(seen.error->size(), std::string("ClickHouse error: ").size() + 2047);
  std::string lines;
  // About 3500 bytes of short lines, sent in one chunk. The first is no names line, so everything
  // is error text from the start, and the limit has to hold for the joined text as well as for one
  // long line.
  for (int i = 0; i < 400; ++i) lines += "line " + std::to_string(i) + "\n";
  Seen joined = read_body(lines, 1000, {});
  ASSERT_TRUE(joined.error);
  EXPECT_TRUE(joined.error->starts_with("ClickHouse error: line 0 line 1 line 2"));
  EXPECT_LE(joined.error->size(), std::string("ClickHouse error: ").size() + 2047);
}

// A veto sees the columns before any row and, answering true, stops the read
// before a page reaches the sink; a reading given with the assembler reads a
// Variant's [active type, value] cells marked with that type.
TEST(ClickHouseStream, AVetoStopsAtTheColumnsAndAReadingMarksActiveTypes) {
  const std::string body = "[\"id\", \"v\"]\n[\"UInt32\", \"Variant(Float64, String)\"]\n[1, [\"String\", \"inf\"]]\n";
  std::vector<domain::QueryResult> pages;
  std::function<void(domain::QueryResult&)> sink = [&pages](domain::QueryResult& p) { pages.push_back(p); };
  std::vector<std::string> seen;
  // Records the column types it is shown and then refuses them, which proves that the shape was
  // complete at that moment.
  PageAssembler vetoed(10, sink, {}, [&seen](const ResultShape& shape) {
    for (const auto& c : shape.columns) seen.push_back(c.type);
    return true;
  });
  vetoed.head(200, {});
  // The chunk holds the data row as well, yet the veto must end the read at the types line, before
  // that row is used. The pages must still be empty here, as the second assembler fills the same
  // vector.
  EXPECT_THROW(vetoed.chunk(body), HeaderVetoed);
  EXPECT_EQ(seen, (std::vector<std::string>{"UInt32", "Variant(Float64, String)"}));
  EXPECT_TRUE(pages.empty());

  // Answering false lets the read go on. The per-column list has no entry for id and an empty list
  // for v. The cell ["String", "inf"] then comes out with its type beside the value, so a string
  // "inf" cannot be mistaken for a float's infinity.
  PageAssembler kept(10, sink, ColumnReading{{}, {}, {std::nullopt, std::vector<std::string>{}}, true},
                     [](const ResultShape&) { return false; });
  kept.head(200, {});
  kept.chunk(body);
  kept.finish();
  ASSERT_EQ(pages.size(), 1U);
  EXPECT_EQ(pages[0].rows.to_json(), domain::JsonValue::parse(R"([["1", {"$type":"String","$value":"inf"}]])"));
}

TEST(ClickHouseStream, CompressedBodiesAreRefused) {
  std::function<void(const domain::QueryResult&)> sink = [](const domain::QueryResult&) {};
  PageAssembler pages(10, sink);
  // Identity is matched without regard to case. A value holding a control byte does not stop the
  // read either; the escape ends before the i, so the bytes are g, z, 0x01, i, p.
  EXPECT_NO_THROW(pages.head(200, {{"content-encoding", "IdEnTiTy"}}));
  EXPECT_NO_THROW(pages.head(200, {{"content-encoding", "gz\x01ip"}}));
  // A header that is present but empty is refused, unlike one that is absent, and the message then
  // shows empty parentheses.
  for (std::string value : {"gzip", ""}) {
    try {
      pages.head(200, {{"content-encoding", value}});
      ADD_FAILURE() << value;
    } catch (const lib::AppError& e) {
      EXPECT_EQ(e.message(), "ClickHouse sent a compressed stream body (" + value +
                                 "); the stream reader needs it uncompressed");
    }
  }
}

TEST(ClickHouseResult, ColumnsAndCellConversion) {
  ResultShape shape = build_columns({{"ID", "UInt64"}, {"user_id", "Int32"}, {"order_Id", "String"}, {"idea", "String"},
                                     {"uid", "Nullable(Int64)"}, {"tags", "Array(String)"}, {"f", "Float64"},
                                     {"t", "DateTime"}});
  // Names like id or *_id are no key: only the catalogue names one.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_FALSE(shape.columns[i].primary_key) << shape.columns[i].name;
  // A scalar such as Int32 is fully editable, while an Array column is degraded and of the variant
  // kind. The native type name keeps its Nullable wrapper.
  EXPECT_EQ(shape.columns[1].editability, domain::Editability::Native);
  EXPECT_EQ(shape.columns[5].editability, domain::Editability::Degraded);
  EXPECT_EQ(shape.columns[5].kind, domain::ColumnKind::variant());
  EXPECT_EQ(shape.columns[4].native_type_name, "Nullable(Int64)");
  // Nine values for eight columns: the extra one is dropped, and the shorter row below is filled
  // up with nulls, so a stored row has as many cells as there are columns. The column's type
  // decides the form: 2 stays a number in Int32, 1 becomes text in UInt64, and 3 becomes text in
  // String.
  JsonValue row = JsonValue::parse(R"([1, 2, 3, "x", 5, ["a"], 1.5, 1700000000, "extra"])");
  JsonValue shorter = JsonValue::array({1});
  domain::RowPage page;
  convert_row(page, nullptr, &row, shape.kinds);
  convert_row(page, nullptr, &shorter, shape.kinds);
  ASSERT_EQ(page.size(), 2U);
  EXPECT_EQ(page.to_json()[0], JsonValue::parse(R"(["1", 2, "3", "x", "5", ["a"], 1.5, "1700000000"])"));
  EXPECT_EQ(page.to_json()[1], JsonValue::parse(R"(["1", null, null, null, null, null, null, null])"));
}

// Data lines are read without a value tree when they hold only scalars; every line
// must give exactly the cells (types included) the tree reading gives, and a line
// that is no row must leave the page as it was.

// The JSON text the page gets for the rows: cells the scanner vouched for as plain
// are written without a second look, so equal cells are not enough.
std::string rows_text(const domain::RowPage& page) {
  std::string out;
  page.write_json(out);
  return out;
}

// A line as the tree reads it: its raw bytes mapped and its -0 kept, as every
// answer is before it is read.
std::string prepared(std::string line) {
  // Both helpers return nothing when there is nothing to change, and the line is then kept as it
  // is. For example, [-0] becomes [-0e0]; without that step the tree would read an integer 0 and
  // lose the sign that the streamed reading keeps.
  if (auto escaped = escape_raw_bytes(line)) line = *escaped;
  if (auto zeros = negative_zeros_as_floats(line)) line = *zeros;
  return line;
}

// A float column whose cells came as text (the server's quoting of ±inf and nan, or a
// read of the column's text form): numbers are numbers again, the rest their text; a
// String column keeps its text.
TEST(ClickHouseResult, FloatCellsWrittenAsTextReadAsFloats) {
  ResultShape shape = build_columns({{"f", "Float64"}, {"g", "Nullable(Float32)"}, {"s", "String"}});
  domain::RowPage page;
  // The column decides, not the text: "1.5" stays text in the String column, while "0.1" and
  // "1e300" become numbers in the float columns. A top-level "-0" remains the text "-0", and "x"
  // is no number, so it is kept as text instead of refusing the line.
  for (const char* line : {R"(["inf", "-inf", "1.5"])", R"(["nan", null, "-0"])", R"(["-0", "0.1", "inf"])",
                           R"(["1e300", "x", "2"])"}) {
    ASSERT_TRUE(append_row_line(page, line, shape.kinds)) << line;
  }
  EXPECT_EQ(page.to_json(),
            domain::JsonValue::parse(R"([["inf","-inf","1.5"],["nan",null,"-0"],["-0",0.1,"inf"],[1e300,"x","2"]])"));
}

// Inside arrays, maps and tuples: a float read as its text is the number again (or
// stays "inf"/"nan"), a -0 the marked negative zero every read gives, a string that
// is not UTF-8 the marked object of its bytes; a string at another place stays one,
// and a map with a key that is not UTF-8 is the marked list of its pairs.
TEST(ClickHouseResult, NestedFloatTextsAndRawStrings) {
  ResultShape shape = build_columns({{"a", "Array(Nullable(Float64))"}, {"t", "Tuple(x Float32, s String)"},
                                     {"m", "Map(String, Array(String))"}, {"v", "Array(Variant(Float64, String))"}});
  domain::RowPage page;
  // The key k followed by 0xFF is the two bytes 6B FF, whose Base64 is a/8=, and the lone 0xFE
  // gives /g==; $text holds the replacement character for showing. "2.5" stays text because its
  // tuple field is a String, and "1.5" does because its element type is a Variant, not a float.
  const std::string line =
      "[[\"0.1\", \"inf\", null, \"-0\", \"1e300\"], {\"x\": \"nan\", \"s\": \"2.5\"}, "
      "{\"k\xff\": [\"\xfe\", \"ok\"]}, [\"1.5\"]]";
  ASSERT_TRUE(append_row_line(page, line, shape.kinds));
  EXPECT_EQ(rows_text(page),
            "[[[0.1,\"inf\",null,-0e0,1e300],{\"x\":\"nan\",\"s\":\"2.5\"},{\"$map\":[[{\"$text\":\"k\xEF\xBF\xBD\","
            "\"$bytes\":\"a/8=\"},[{\"$text\":\"\xEF\xBF\xBD\",\"$bytes\":\"/g==\"},\"ok\"]]]},[\"1.5\"]]]");
}

// A Variant or Dynamic read as [active type, value, elements…]: the active type's
// element where it has one (a float's text, a value holding floats as its JSON
// text), else the value; a cell of another form reads as itself. A bare -0 in such
// a textual column is the text "-0" on every reading path.
TEST(ClickHouseResult, VariantAndDynamicCellsReadThroughTheirActiveType) {
  ResultShape shape = build_columns({{"v", "Variant(Array(Float32), Float64, String)"}, {"d", "Dynamic"}});
  // Each entry adds one element after the type and the value, in this order: in the first column
  // Array(Float32) is read from the third element and Float64 from the fourth. The Dynamic column
  // has one entry and so one extra element. The order here must match the order of the elements in
  // the lines below.
  shape.kinds[0].float_alternatives = {"Array(Float32)", "Float64"};
  shape.kinds[1].float_alternatives = {""};
  struct Case {
    const char* line;
    const char* cells;
  };
  // In the first line the value of Float64 is null, as an infinity has no JSON number, so "inf"
  // comes from the fourth element. String has no element of its own in the second line, so its
  // value is used. A cell such as [1, 2] does not start with a type name and is kept as its own
  // JSON text.
  const Case cases[] = {
      {R"x([["Float64", null, [], "inf"], ["Float32", null, "-inf"]])x", R"x(["inf","-inf"])x"},
      {R"x([["String", "inf", [], null], ["String", "x", null]])x", R"x(["inf","x"])x"},
      {R"x([["Array(Float32)", [null, -0], ["nan", "-0"], null], ["Array(Float64)", [null], "[nan]"]])x",
       R"x(["[\"nan\",-0e0]","[nan]"])x"},
      {R"x([["Float64", -0, [], "-0"], ["Int64", 12, null]])x", R"x(["-0","12"])x"},
      {R"x([["None", null, [], null], ["None", null, null]])x", "[null,null]"},
      {R"x([[1, 2], "plain"])x", R"x(["[1,2]","plain"])x"},
  };
  for (const auto& c : cases) {
    domain::RowPage page;
    ASSERT_TRUE(append_row_line(page, c.line, shape.kinds)) << c.line;
    EXPECT_EQ(rows_text(page), std::string("[") + c.cells + "]") << c.line;
  }
  // Marked for a write-back, every cell but NULL and a Dynamic's String carries its
  // active type, a level-1 inf (null in the value) included.
  ResultShape typed = build_columns({{"v", "Variant(Float64, String)"}, {"d", "Dynamic"}});
  for (auto& kind : typed.kinds) kind.active_type_read = kind.mark_active_type = true;
  // Only the Variant column has an alternative, so its cells carry three elements below while the
  // Dynamic's carry two; a Dynamic infinity would therefore have no text to fall back on.
  typed.kinds[0].float_alternatives = {"Float64"};
  const Case marked[] = {
      {R"x([["String", "inf", null], ["String", "inf"]])x", R"x([{"$type":"String","$value":"inf"},"inf"])x"},
      {R"x([["Float64", null, "inf"], ["Float64", 1.5]])x",
       R"x([{"$type":"Float64","$value":"inf"},{"$type":"Float64","$value":"1.5"}])x"},
      {R"x([["None", null, null], ["None", null]])x", "[null,null]"},
      {R"x([["Float64", -0, "-0"], ["Array(Int64)", [1, 2]]])x",
       R"x([{"$type":"Float64","$value":"-0"},{"$type":"Array(Int64)","$value":"[1,2]"}])x"},
  };
  for (const auto& c : marked) {
    domain::RowPage page;
    ASSERT_TRUE(append_row_line(page, c.line, typed.kinds)) << c.line;
    EXPECT_EQ(rows_text(page), std::string("[") + c.cells + "]") << c.line;
  }
  // Read as it is (no alternatives), a -0 of a Variant's float keeps its sign.
  ResultShape plain = build_columns({{"v", "Variant(Float64, String)"}, {"n", "Int32"}});
  // The first two lines hold only scalars; the nested value in the third sends the line through
  // the tree reading, so the sign is checked on both paths.
  for (const char* line : {"[-0, 1]", "[-0e0, 1]", "[-0, [1]]"}) {
    domain::RowPage page;
    ASSERT_TRUE(append_row_line(page, line, plain.kinds)) << line;
    EXPECT_EQ(page.to_json()[0][0], "-0") << line;
  }
}

TEST(ClickHouseResult, DataLinesReadLikeTheTree) {
  ResultShape shape = build_columns({{"s", "String"}, {"n", "UInt64"}, {"d", "Decimal(38, 2)"}, {"f", "Float64"},
                                     {"b", "Bool"}, {"t", "DateTime"}, {"a", "Array(String)"}});
  // Lines that must be accepted: rows too short or too long for the seven columns, numbers beyond
  // 64 bits, bytes that are not UTF-8, and a nested value in the middle of a row, where the reader
  // has to change its method after cells were already stored. 1e-400 is here because a number too
  // small for a double is still a row.
  const std::string rows[] = {
      R"(["x", 1, 2, 1.5, true, 1700000000, ["a"]])",
      R"(["x", "18446744073709551615", "-12.50", -0.0, false, "2024-01-01 00:00:00", []])",
      R"([1.50e3, -5, 18446744073709551616, 1e-400, null, 2.50, null])",
      R"([true, 12345678901234567890.12, -9223372036854775808, 1E+2, 1, false, ["é\u00e9", {"k": [1.10]}]])",
      R"(  ["tab\there \ud83d\ude00", null]  )",
      R"(["short"])",
      R"(["a", 1, 2, 3, true, "t", [], "extra", {"dropped": 1}, [2]])",
      R"(["nested first", {"k": 1}, 2])",
      R"(["h)" "\xC3\xA9" R"(llo", 0])",
      "[]",
      "[\"bad \xFF utf8\", 1, 2, -0, true, \"\xC3\", [\"\xFE\"]]",
      "[\"nul \\u0000\", 1, 2, -0.0]",
      R"(["f", 1, 2, "inf"])",
      R"(["f", 1, 2, "-0"])",
      R"(["f", 1, 2, "0.1"])",
      R"(["f", 1, 2, "1e300"])",
      R"(["f", 1, 2, "not a number"])",
  };
  for (const std::string& line : rows) {
    domain::RowPage fast;
    ASSERT_TRUE(append_row_line(fast, line, shape.kinds)) << line;
    // The number lexemes are kept because the expected cells need the digits as written; without
    // them 12345678901234567890.12 could not be given back whole.
    support::json::Document tree = support::json::parse_document(prepared(line), {.keep_number_lexemes = true});
    domain::RowPage expected;
    convert_row(expected, &tree, &tree.root(), shape.kinds);
    EXPECT_EQ(fast, expected) << line << "\n fast: " << fast.to_json().dump() << "\n tree: " << expected.to_json().dump();
    EXPECT_EQ(rows_text(fast), rows_text(expected)) << line;
  }
  // Lines that must be refused: broken or unfinished JSON, text after the array, a value that is
  // no array, a raw control byte in a string, nesting that is too deep, and numbers too large for
  // a double. The last line has its -1e400 in an eighth place that no column uses, so even values
  // that would be dropped must be readable.
  const std::string not_rows[] = {
      R"(["a", "b",])",        R"(["a", 1] x)",   R"(["a", 1)",         R"({"s": "a"})",
      "5",                     R"("a")",          R"(["a" "b"])",      "[\"a\", \"b\"] \xFF",
      R"(["a", ["b", ]])",     R"(["a", 01])",    "[\"ctl \x01\"]",
      std::string(200, '[') + std::string(200, ']'), R"(["a", 1e400])", R"(["a", 1, 2, 3, true, "t", [], -1e400])",
  };
  for (const std::string& line : not_rows) {
    domain::RowPage page;
    ASSERT_TRUE(append_row_line(page, R"(["kept", 7])", shape.kinds));
    // The copy is compared after the refusal, text size included, because many of these lines fail
    // only after some cells were stored. Those cells and their text must be taken back, or the
    // next row would start with leftovers.
    domain::RowPage before = page;
    EXPECT_FALSE(append_row_line(page, line, shape.kinds)) << line;
    EXPECT_EQ(page, before) << line;
    EXPECT_EQ(page.text_bytes(), before.text_bytes()) << line;
    // Builds a row by hand after the refusal: if a half-written row were still open, "next" would
    // not be its first cell.
    page.append_text("next");
    page.end_row();
    EXPECT_EQ(page.back()[0].text(), "next") << "a page keeps filling after a refused line: " << line;
  }
  // A map holding a key twice is no refusal: it is the list of its pairs.
  ResultShape maps = build_columns({{"m", "Map(String, UInt8)"}, {"a", "Array(Map(String, Float64))"}});
  domain::RowPage page;
  // Only a map that repeats a key changes form: its pairs come as a list in the order sent, k 1, j
  // 0, k 2, while the map holding x once stays an object. The rule also holds for maps inside an
  // array.
  ASSERT_TRUE(append_row_line(page, R"([{"k": 1, "j": 0, "k": 2}, [{"x": "inf"}, {"x": 1, "x": "nan"}]])", maps.kinds));
  EXPECT_EQ(rows_text(page), R"([[{"$map":[["k",1],["j",0],["k",2]]},[{"x":"inf"},{"$map":[["x",1],["x","nan"]]}]]])");
}

// Lines assembled at random from valid and broken pieces: whatever the tree reading
// makes of a line, the streamed row reading must make the same.
TEST(ClickHouseResult, GeneratedDataLinesReadLikeTheTree) {
  ResultShape shape = build_columns({{"s", "String"}, {"n", "Int64"}, {"f", "Float64"}, {"u", "UInt8"},
                                     {"d", "Decimal(20, 4)"}, {"b", "Bool"}, {"a", "Array(UInt8)"}});
  const std::vector<std::string> values = {
      "0", "-0", "7", "-12", "123456789012345678", "-123456789012345678", "1234567890123456789",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "1.5", "-0.0",
      "1e5", "1E-5", "2.50e+3", "1e400", "-1e400", "1e-400", "4.9e-324", "0.1", "true", "false", "null", "\"plain\"",
      "\"\"", "\"a\\\"b\"", "\"\\u00e9\"", "\"\xC3\xA9\"", "\"\\ud83d\\ude00\"", "\"ctl\x01\"", "\"bad\xFF\"",
      "\"over\xC0\xAF\"", "[1,\"a\"]", "{\"k\":2.50}", "[]", "{}", "01", "1.", ".5", "-", "tru", "nul", "\"open",
      "+1", "1e", "NaN", "truex", "\"tab\there\"", "\"[not, nested]\"",
      // Plain runs longer than a word with a byte that stops the scan at each offset.
      "\"1970-01-01 00:00:00\"", "\"abcdefghijklmnop\"", "\"abcdefg\\\"hijklmno\"", "\"abcdefgh\x01ijklmnop\"",
      "\"abcdefghi\xC3\xA9jklmnop\"", "\"abcdefghij\xFFklmnop\"", "\"abcdefghijk\\u0000lmnop\"", "\"abcdefghijkl\x7Fmn\"",
      "\"abcdefghijklm\\ud800nop\"", "\"abcdefghijklmn\\n\"", "\"abcdefgh", "nan", "inf", "-inf", "\"nan\"", "\"-inf\"",
      // Big integers alone and inside nested cells, whose digits must all survive.
      "999999999999999999", "-999999999999999999", "9223372036854775807", "9223372036854775808",
      "123456789012345678901234567890", "[18446744073709551616]", "[[-123456789012345678901234567890, 0.1]]",
      "{\"k\":[99999999999999999999]}", "-0.0e0", "1.7976931348623157e308", "2.2250738585072014e-308"};
  // The comma is repeated to make it more likely than the broken separators. An empty separator
  // does not always spoil a line, since two neighbouring numbers may run together into one valid
  // number.
  const std::vector<std::string> separators = {",", ",", ",", " , ", "\t,", ",,", "", " "};
  // A fixed seed, so that a failing line comes up again on the next run. uniform_int_distribution
  // is not specified bit for bit, so another standard library may produce other lines.
  std::mt19937 gen(20261227);
  auto pick = [&gen](const std::vector<std::string>& from) {
    // Gives a copy of the text, so a temporary list, as used for the end of a line below, can be
    // passed.
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(gen)];
  };
  std::size_t rows = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string line = gen() % 8 == 0 ? " [" : "[";
    // Zero to nine values against seven columns, so empty, short, full and overlong rows all
    // occur. In a gap the separator is drawn from the list about one time in six, and one line in
    // twelve is left open; more damage would leave too few readable rows.
    const std::size_t count = gen() % 10;
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) line += gen() % 6 == 0 ? pick(separators) : ",";
      line += pick(values);
    }
    if (gen() % 12 != 0) line += "]";
    if (gen() % 12 == 0) line += pick({" ", "\t", " x", ","});

    domain::RowPage expected;
    bool is_row = false;
    try {
      support::json::Document tree = support::json::parse_document(prepared(line), {.keep_number_lexemes = true});
      if (tree.root().is_array()) {
        convert_row(expected, &tree, &tree.root(), shape.kinds);
        // Set last, so that an exception from the parser or from the conversion leaves the line
        // counted as no row.
        is_row = true;
      }
    } catch (const std::exception&) {
    }
    domain::RowPage page;
    // A first row stands in the page beforehand, so a refusal can be seen to leave earlier rows
    // alone, and an accepted line is always row 1.
    ASSERT_TRUE(append_row_line(page, "[\"first\"]", shape.kinds));
    domain::RowPage before = page;
    ASSERT_EQ(append_row_line(page, line, shape.kinds), is_row) << line;
    if (!is_row) {
      EXPECT_EQ(page, before) << line;
      EXPECT_EQ(page.text_bytes(), before.text_bytes()) << line;
      continue;
    }
    ++rows;
    domain::RowPage got;
    // Moves the comparison to a page that holds just the new row, since expected was filled
    // without the row "first".
    got.append_row(page[1]);
    EXPECT_EQ(got, expected) << line << "\n got: " << got.to_json().dump() << "\n tree: " << expected.to_json().dump();
    EXPECT_EQ(rows_text(got), rows_text(expected)) << line;
  }
  EXPECT_GT(rows, 1000U) << "the generator must give many readable rows for the comparison to mean anything";
}

// Decimals arrive as JSON numbers and are shown with every digit as sent, whichever
// way a line is read (plain ASCII, other text, nested cells) and whatever the
// desktop's decimal point.
TEST(ClickHouseStream, DecimalsKeepTheirTextUnderACommaLocale) {
  // Must be in place before the body is read, as the decimal comma has to be in force while
  // numbers are converted. Where no such locale can be had the test is skipped, but in CI it
  // fails, so the check cannot drop out unnoticed.
  testing::CommaLocale comma;
  if (!comma.active()) {
    if (testing::running_in_ci()) FAIL() << "localedef and the de_DE locale sources are needed";
    GTEST_SKIP() << "no decimal-comma locale can be built here";
  }
  // One row for each way of reading: ASCII scalars, a string with a non-ASCII character, and a
  // nested array. The value 12.50 shows two mistakes at once: a trip through a double would lose
  // the final zero, and a conversion that follows the locale would write a comma or stop reading
  // at the point.
  const std::string body =
      "[\"d\", \"s\", \"f\", \"a\"]\n[\"Decimal(9, 2)\", \"String\", \"Float64\", \"Array(UInt8)\"]\n"
      "[12.50, \"plain\", 1.5, []]\n"
      "[12.50, \"h\xC3\xA9\", 1.5, []]\n"
      "[12.50, \"nested\", 1.5, [1]]\n";
  Seen seen = read_body(body, 100, {});
  ASSERT_FALSE(seen.error) << *seen.error;
  ASSERT_EQ(seen.pages.size(), 1U);
  const auto& rows = seen.pages[0].rows;
  ASSERT_EQ(rows.size(), 3U);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][0], "12.50") << "row " << i;
    EXPECT_EQ(rows[i][2], 1.5) << "row " << i;
  }
}

}  // namespace
}  // namespace quorvelin::providers::clickhouse

// The exact bytes the page receives for every kind of cell, in a streamed "rows"
// message and in a whole result. The expected texts are those of the tree writer
// the page was fed by before rows were written directly (checked against it when
// the row page replaced it); any change here changes what the page parses.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>

#include "domain/database/query_result.h"
#include "domain/queries/execute_options.h"

namespace quorvelin::domain {
namespace {

using Limits64 = std::numeric_limits<std::int64_t>;

// One row of the shared table: `name` labels a failure, `cell` is the value put in a page, and
// `want` is its exact JSON text, quotes included for strings. Three tests build their expected
// messages by splicing `want` in unchanged, so a new case is picked up by all of them.
struct CellCase {
  const char* name;
  JsonValue cell;
  std::string want;
};

// 140001 bytes with one newline in the middle, so that a long text is checked with an escape
// between two long runs that need none.
std::string long_text() { return std::string(70000, 'x') + "\n" + std::string(70000, 'y'); }

// The invalid UTF-8 cases fix how many U+FFFD come out: one for the start of a sequence that
// breaks off (E2 82 before "z" gives one), but one per byte where the first two bytes can never
// begin a character (C0 AF gives two, ED A0 80 three, F4 90 80 80 four).
std::vector<CellCase> cell_cases() {
  const double inf = std::numeric_limits<double>::infinity();
  // Two spellings matter here: the text with a NUL is built with an explicit length of 3, since a
  // plain literal would end at its first byte, and "a\xff" is kept apart from "b", which would
  // otherwise be read as one more hex digit. The object case lists "b" before "a" because
  // ordered_json keeps the order of insertion.
  return {
      {"null", JsonValue(nullptr), "null"},
      {"true", JsonValue(true), "true"},
      {"false", JsonValue(false), "false"},
      {"zero", JsonValue(std::int64_t{0}), "0"},
      {"minus one", JsonValue(std::int64_t{-1}), "-1"},
      {"int64 min", JsonValue(Limits64::min()), "-9223372036854775808"},
      {"int64 max", JsonValue(Limits64::max()), "9223372036854775807"},
      {"uint64 max", JsonValue(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {"real", JsonValue(2.5), "2.5"},
      {"tenth", JsonValue(0.1), "0.1"},
      {"whole real", JsonValue(1.0), "1.0"},
      {"negative zero", JsonValue(-0.0), "-0.0"},
      {"large real", JsonValue(1e20), "1e+20"},
      {"small real", JsonValue(1e-7), "1e-07"},
      {"denormal", JsonValue(5e-324), "5e-324"},
      {"double max", JsonValue(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
      {"seventeen digits", JsonValue(123456789012345678.0), "1.2345678901234568e+17"},
      {"negative real", JsonValue(-1234.5678), "-1234.5678"},
      {"NaN", JsonValue(std::nan("")), "null"},
      {"infinity", JsonValue(inf), "null"},
      {"minus infinity", JsonValue(-inf), "null"},
      {"integer as digits", JsonValue("42"), "\"42\""},
      {"empty text", JsonValue(""), "\"\""},
      {"quote and backslash", JsonValue("a\"b\\c/d"), "\"a\\\"b\\\\c/d\""},
      {"named controls", JsonValue("\b\t\n\f\r"), "\"\\b\\t\\n\\f\\r\""},
      {"other controls", JsonValue(std::string("\x00\x01\x1f", 3)), "\"\\u0000\\u0001\\u001f\""},
      {"delete is kept", JsonValue("\x7f"), "\"\x7f\""},
      {"multi-byte kept", JsonValue("\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80"), "\"\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80\""},
      {"lone invalid byte", JsonValue("a\xff" "b"), "\"a\xef\xbf\xbd" "b\""},
      {"truncated at end", JsonValue("a\xc3"), "\"a\xef\xbf\xbd\""},
      {"truncated in middle", JsonValue("\xe2\x82" "z"), "\"\xef\xbf\xbdz\""},
      {"overlong", JsonValue("\xc0\xaf"), "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"surrogate", JsonValue("\xed\xa0\x80"), "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"beyond U+10FFFF", JsonValue("\xf4\x90\x80\x80"), "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"continuation first", JsonValue("\x80\xbf" "x"), "\"\xef\xbf\xbd\xef\xbf\xbdx\""},
      {"long text", JsonValue(long_text()), "\"" + std::string(70000, 'x') + "\\n" + std::string(70000, 'y') + "\""},
      {"array", JsonValue::array({1, "x", nullptr}), "[1,\"x\",null]"},
      {"object", JsonValue::parse(R"({"b":1,"a":[true]})"), R"({"b":1,"a":[true]})"},
  };
}

// Cells go in through append_json, so the stored type follows the type of the JsonValue: a NaN
// arrives as a null cell, an array or object as raw JSON. No value gives a Bytes cell this way;
// those need append_bytes.
RowPage page_of(const std::vector<std::vector<JsonValue>>& rows) {
  RowPage page;
  for (const auto& row : rows) {
    for (const auto& cell : row) page.append_json(cell);
    page.end_row();
  }
  return page;
}

// A page of one cell per case, so that a mismatch points at one value.
TEST(RowJson, EachCellInAStreamedRowsMessage) {
  for (const auto& c : cell_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(query_stream_event::rows(page_of({{c.cell}}), {"k"}),
              R"({"type":"rows","data":{"rows":[[)" + c.want + R"(]],"rowKeys":["k"]}})");
  }
}

// The lengths 1, 2 and 3 cover both paddings and none. FB EF BE is four groups of the bits 111110,
// value 62, which the standard alphabet writes as "+"; FF gives the "/". An alphabet for URLs
// would fail on both.
TEST(RowJson, BytesAreWrittenAsTheirBase64Text) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string want;
  } cases[] = {
      {"empty", {}, R"("")"},
      {"one byte", {0xff}, R"("/w==")"},
      {"two bytes", {0x00, 0x01}, R"("AAE=")"},
      {"three bytes", {0xfb, 0xef, 0xbe}, R"("++++")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RowPage page;
    page.append_bytes(c.bytes);
    page.end_row();
    EXPECT_EQ(query_stream_event::rows(page, {}), R"({"type":"rows","data":{"rows":[[)" + c.want + R"(]],"rowKeys":[]}})");
  }
}

// Every case stands between two small cells and between other rows, so separators and short pieces
// must stay in order around values that are written in one large append, such as the long text.
TEST(RowJson, ManyRowsAndKeysInOneMessage) {
  std::vector<std::vector<JsonValue>> rows;
  std::string want_rows;
  for (const auto& c : cell_cases()) {
    rows.push_back({JsonValue("7"), c.cell, JsonValue(nullptr)});
    // Only the first row goes without a leading comma; `want_rows` is still empty at that point.
    want_rows += (want_rows.empty() ? "[\"7\"," : ",[\"7\",") + c.want + ",null]";
  }
  std::vector<std::string> keys(rows.size(), "7");
  // Keys are escaped and repaired like cell texts: the quote and the newline get a backslash, and
  // the byte FF becomes U+FFFD.
  keys.front() = "a\"\n\xff";
  std::string want_keys = "\"a\\\"\\n\xef\xbf\xbd\"";
  for (std::size_t i = 1; i < keys.size(); ++i) want_keys += ",\"7\"";
  EXPECT_EQ(query_stream_event::rows(page_of(rows), keys),
            R"({"type":"rows","data":{"rows":[)" + want_rows + R"(],"rowKeys":[)" + want_keys + "]}}");
}

// A filler that has checked its texts need no escape appends them as plain text;
// they must reach the page exactly as any text would, also once copied.
TEST(RowJson, PlainTextsAreWrittenLikeAnyText) {
  // The texts keep to what append_plain_text allows, with space and 0x7F as the two ends of its
  // range. The last one is too long for the writer's small buffer and takes its other path.
  const std::string texts[] = {"", "a", "42", "1970-01-01 00:00:00", "/ ~\x7f", std::string(70000, 'x')};
  RowPage general;
  RowPage plain;
  for (const auto& text : texts) {
    general.append_text(text);
    plain.append_plain_text(text);
  }
  general.end_row();
  plain.end_row();
  // Equality compares types and bytes but not the plain flag, which is why these two pages can be
  // equal at all.
  EXPECT_EQ(plain, general);
  EXPECT_EQ(query_stream_event::rows(plain, {"k"}), query_stream_event::rows(general, {"k"}));
  RowPage copied;
  copied.append_row(plain[0]);
  // Cell 2 is "42"; the copy must carry the flag along, or it would silently go back to the slower
  // escaped path with the same output.
  EXPECT_TRUE(copied[0][2].plain());
  EXPECT_EQ(query_stream_event::rows(copied, {"k"}), query_stream_event::rows(general, {"k"}));
  for (std::size_t i = 0; i < std::size(texts); ++i) EXPECT_EQ(plain[0][i], JsonValue(texts[i]));
}

// With no rows both arrays are still written, as [] and not as null or left out.
TEST(RowJson, EmptyRowsMessage) {
  EXPECT_EQ(query_stream_event::rows(RowPage{}, {}), R"({"type":"rows","data":{"rows":[],"rowKeys":[]}})");
}

// Which fields each row holds follows the keys, and only when a page has it: the
// page's quick reading of a rows message (rows, then keys, then the end) stays as it was
// for every other page.
TEST(RowJson, RowFieldsFollowTheKeysOnlyWhenGiven) {
  const auto page = page_of({{JsonValue(1), JsonValue(nullptr)}, {JsonValue(2), JsonValue(nullptr)}});
  // An empty field list must give the same bytes as the call without one, with no "rowFields"
  // member at all.
  EXPECT_EQ(query_stream_event::rows(page, {"1", "2"}, {}), query_stream_event::rows(page, {"1", "2"}));
  // The list has one entry per row: a row without its own fields is written as null, and the other
  // as its numbers in the order given, here [1,0].
  EXPECT_EQ(query_stream_event::rows(page, {"1", "2"}, {std::nullopt, std::vector<std::uint32_t>{1, 0}}),
            R"({"type":"rows","data":{"rows":[[1,null],[2,null]],"rowKeys":["1","2"],"rowFields":[null,[1,0]]}})");
}

// Only the name and the key flag vary between columns; the members not set here keep their
// defaults, which the expected text of the whole result spells out.
ResultColumn column(std::string name, bool key) {
  ResultColumn c;
  c.name = std::move(name);
  c.type = "INTEGER";
  c.kind = ColumnKind::of(ParamKind::Int64);
  c.primary_key = key;
  return c;
}

// The result is written by two routes, as a tree that is then dumped and directly as text, and
// both must give one expected string byte for byte.
TEST(RowJson, WholeResultWithEveryCellKind) {
  QueryResult result;
  result.columns = {column("id", true), column("v", false)};
  std::string want_rows;
  for (const auto& c : cell_cases()) {
    // A result is written strictly; invalid UTF-8 is covered by the streamed form.
    if (std::string_view(c.name).find("invalid") != std::string_view::npos) continue;
    // The names alone do not mark every such case: "overlong" and "surrogate" are also invalid
    // input. A U+FFFD in the expected text does, and dump() without an error handler throws on
    // such bytes.
    if (c.want.find("\xef\xbf\xbd") != std::string::npos) continue;
    result.rows.append_text("1");
    result.rows.append_json(c.cell);
    result.rows.end_row();
    want_rows += (want_rows.empty() ? "[\"1\"," : ",[\"1\",") + c.want + "]";
  }
  // One key per row really appended, since the skipped cases make the number of rows smaller than
  // the table.
  result.row_keys = std::vector<std::string>(result.rows.size(), "1");
  // These numbers are free values, not derived from the rows: the total stays 3 whatever the table
  // holds, and "rowsInPage", left unset, is expected as 0. Page 0 differs from the default of 1,
  // so a writer that ignored the member would fail.
  result.total_rows = 3;
  result.page_size = 3;
  result.page = 0;
  result.execution_time = 12;
  result.auto_limit_applied = 1000;
  result.warnings = {"w"};
  result.kind = StatementKind::Read;
  result.is_read_only = true;
  std::string keys;
  for (std::size_t i = 0; i < result.rows.size(); ++i) keys += i == 0 ? "\"1\"" : ",\"1\"";
  // The marks % and # stand for the column's name and its key flag; neither occurs elsewhere in
  // the template.
  const std::string col =
      R"({"name":"%","type":"INTEGER","kind":{"group":"primitive","kind":"int64"},"editability":"native",)"
      R"("nullable":true,"primaryKey":#,"unique":false,"autoIncrement":false})";
  // The name is put in first and the # is searched from the start afterwards, so a name holding #
  // would take the flag's place.
  auto col_text = [&](std::string name, bool key) {
    std::string s = col;
    s.replace(s.find('%'), 1, name);
    s.replace(s.find('#'), 1, key ? "true" : "false");
    return s;
  };
  const std::string want = R"({"contractVersion":1,"columns":[)" + col_text("id", true) + "," + col_text("v", false) +
                           R"(],"rows":[)" + want_rows + R"(],"rowKeys":[)" + keys +
                           R"(],"totalRows":3,"rowsInPage":0,"page":0,"pageSize":3,"autoLimitApplied":1000,)"
                           R"("executionTime":12,"warnings":["w"],"kind":"read","isReadOnly":true})";
  EXPECT_EQ(result.to_json().dump(), want);
  EXPECT_EQ(result.to_json_text(), want);
}

// The text route must not throw where a strict dump would. One bad byte sits in a cell and one in
// a warning, because the rows and the other members both need the repair. Only these two fragments
// are compared.
TEST(RowJson, ResultTextReplacesInvalidUtf8LikeTheStream) {
  QueryResult result;
  result.rows.append_text("a\xff");
  result.rows.end_row();
  result.warnings = {"w\xc3"};
  const std::string text = result.to_json_text();
  EXPECT_NE(text.find("\"rows\":[[\"a\xef\xbf\xbd\"]]"), std::string::npos) << text;
  EXPECT_NE(text.find("\"warnings\":[\"w\xef\xbf\xbd\"]"), std::string::npos) << text;
}

// Pins the defaults: pages count from 1 here, the kind is "unknown", and "autoLimitApplied" is
// absent while unset, unlike the empty "warnings", which stays.
TEST(RowJson, EmptyResult) {
  const std::string want =
      R"({"contractVersion":1,"columns":[],"rows":[],"rowKeys":[],"totalRows":0,"rowsInPage":0,"page":1,)"
      R"("pageSize":0,"warnings":[],"kind":"unknown","isReadOnly":false})";
  EXPECT_EQ(QueryResult{}.to_json().dump(), want);
  EXPECT_EQ(QueryResult{}.to_json_text(), want);
}

}  // namespace
}  // namespace quorvelin::domain

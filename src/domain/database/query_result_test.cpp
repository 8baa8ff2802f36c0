/*
 * Tests row keys, page truncation and the JSON tree form of results and columns. The key tests
 * fill a RowPage from JSON values or typed appends and compare the built keys, first with exact
 * texts and then pairwise for distinctness. The JSON tests compare whole dumps, so they pin the
 * key order as well as the values.
 */
#include "domain/database/query_result.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvelin::domain {
namespace {

// The type and kind stay at their defaults, since key building reads nothing but the primary_key
// flag of a column.
ResultColumn col(std::string name, bool pk) {
  ResultColumn c;
  c.name = std::move(name);
  c.primary_key = pk;
  return c;
}

// In the case with a key cell beyond the row, the key column has index 1 but the row has one cell,
// so no part is written and the offset 5 plus row 0 gives "5".
TEST(RowKeys, KeysFromPrimaryKeyCellsOrAbsoluteIndex) {
  struct Case {
    const char* name;
    std::vector<ResultColumn> columns;
    std::vector<std::vector<JsonValue>> rows;
    std::uint64_t offset;
    std::vector<std::string> want;
  } cases[] = {
      {"number and null key", {col("id", true)}, {{JsonValue(7)}, {JsonValue(nullptr)}}, 0, {"7", "null:1"}},
      {"two key columns", {col("a", true), col("v", false), col("b", true)},
       {{JsonValue("a"), JsonValue(1), JsonValue(3)}}, 0, {"\"a\":3"}},
      {"no key column", {col("v", false)}, {{JsonValue(1)}, {JsonValue(2)}}, 100, {"100", "101"}},
      {"key cell beyond the row", {col("v", false), col("id", true)}, {{JsonValue(1)}}, 5, {"5"}},
      {"booleans, floats, arrays", {col("a", true), col("b", true), col("c", true)},
       {{JsonValue(true), JsonValue(1.5), JsonValue::array({1, "x"})}}, 0, {"true:1.5:[1,\"x\"]"}},
      {"null among parts uses absolute index", {col("a", true), col("b", true)},
       {{JsonValue(nullptr), JsonValue("x")}}, 40, {"null:\"x\":40"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RowPage page;
    for (const auto& row : c.rows) page.append_json_row(row);
    EXPECT_EQ(row_keys::build_row_keys(page, c.columns, c.offset), c.want);
  }
}

TEST(RowKeys, TypedCellsKeyAsThePageSeesThem) {
  RowPage page;
  // Two bytes encode to three base64 characters and one padding sign, hence the quoted "AAE=" in
  // the expected key.
  const std::uint8_t blob[] = {0, 1};
  page.append_bytes(blob);
  page.append_uint64(18446744073709551615u);
  page.append_double(std::nan(""));
  page.end_row();
  // The NaN is expected to count as a null key cell: it reads null, and the absolute index 3 is
  // appended.
  EXPECT_EQ(row_keys::build_row_keys(page, {col("a", true), col("b", true), col("c", true)}, 3),
            (std::vector<std::string>{"\"AAE=\":18446744073709551615:null:3"}));
}

// Rows whose key values differ get different keys, whatever their texts hold.
TEST(RowKeys, DifferentKeyValuesNeverShareAKey) {
  struct Case {
    const char* name;
    std::size_t key_columns;
    std::vector<std::vector<JsonValue>> rows;
  } cases[] = {
      {"the text 1 and the integer 1", 1, {{JsonValue("1")}, {JsonValue(1)}}},
      {"a colon inside either part", 2, {{JsonValue("a:b"), JsonValue("c")}, {JsonValue("a"), JsonValue("b:c")}}},
      {"a text that spells a null key", 1, {{JsonValue(nullptr)}, {JsonValue("null:0")}, {JsonValue("null")}}},
      {"a text that spells a number pair", 2, {{JsonValue(1), JsonValue(2)}, {JsonValue("1:2"), JsonValue("")}}},
      {"quotes and escapes", 2, {{JsonValue("\":\""), JsonValue("")}, {JsonValue("\""), JsonValue("\"")}}},
      {"true and its text", 1, {{JsonValue(true)}, {JsonValue("true")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ResultColumn> columns;
    for (std::size_t i = 0; i < c.key_columns; ++i) columns.push_back(col("k" + std::to_string(i), true));
    RowPage page;
    for (const auto& row : c.rows) page.append_json_row(row);
    // With offset 0 the null row gets the key null:0, the very characters the next row holds as
    // text; that text keeps its JSON quotes, so the two still differ.
    const auto keys = row_keys::build_row_keys(page, columns, 0);
    // The count is checked first, because the pairwise loop below would pass without comparing
    // anything if no keys came back.
    ASSERT_EQ(keys.size(), c.rows.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      for (std::size_t j = i + 1; j < keys.size(); ++j) EXPECT_NE(keys[i], keys[j]) << keys[i];
    }
  }
}

// The total of 99 disagrees with the ten rows, so a test can see whether truncation overwrote it.
QueryResult ten_rows() {
  QueryResult r;
  for (int i = 0; i < 10; ++i) {
    r.rows.append_text("row " + std::to_string(i));
    r.rows.end_row();
    r.row_keys.push_back(std::to_string(i));
  }
  r.total_rows = 99;
  r.rows_in_page = 10;
  r.page_size = 50;
  return r;
}

TEST(QueryResult, TruncateRowsKeepsAtMostNAndSetsBothCounts) {
  // A limit above the row count cuts nothing, yet the total still changes from 99 to 10.
  auto same = QueryResult::truncate_rows(ten_rows(), 20);
  EXPECT_EQ(same.rows.size(), 10u);
  EXPECT_EQ(same.total_rows, 10u);
  EXPECT_EQ(same.rows_in_page, 10u);

  auto none = QueryResult::truncate_rows(ten_rows(), 0);
  EXPECT_TRUE(none.rows.empty());
  EXPECT_TRUE(none.row_keys.empty());
  EXPECT_EQ(none.total_rows, 0u);

  auto three = QueryResult::truncate_rows(ten_rows(), 3);
  EXPECT_EQ(three.row_keys, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(three.page_size, 50u);
  // Rows appended after a cut must not see the dropped rows' text.
  three.rows.append_text("new");
  three.rows.end_row();
  EXPECT_EQ(three.rows.to_json(), JsonValue::parse(R"([["row 0"],["row 1"],["row 2"],["new"]])"));

  // Two keys for ten rows: cutting to 5 must leave the two keys alone and not pad them to five.
  auto few_keys = ten_rows();
  few_keys.row_keys.resize(2);
  EXPECT_EQ(QueryResult::truncate_rows(few_keys, 5).row_keys.size(), 2u);
}

TEST(QueryResult, EmptyResultWritesElevenKeysInOrder) {
  EXPECT_EQ(QueryResult{}.to_json().dump(),
            R"({"contractVersion":1,"columns":[],"rows":[],"rowKeys":[],"totalRows":0,"rowsInPage":0,)"
            R"("page":1,"pageSize":0,"warnings":[],"kind":"unknown","isReadOnly":false})");
  QueryResult r;
  // Zero is a set value here, so the key must appear; an unset optional leaves it out.
  r.estimated_count = 0;
  r.execution_time = 12;
  auto j = r.to_json();
  EXPECT_EQ(j["estimatedCount"], 0);
  EXPECT_FALSE(j.contains("autoLimitApplied"));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Eight fixed keys fill positions 0 to 7. The unset autoLimitApplied takes no position, so
  // executionTime follows estimatedCount directly.
  EXPECT_EQ(keys[8], "estimatedCount");
  EXPECT_EQ(keys[9], "executionTime");
}

TEST(ResultColumn, WritesKindGroupAndOptionalKeys) {
  ResultColumn variant;
  variant.name = "v";
  variant.type = "ANY";
  variant.kind = ColumnKind::variant();
  // Set but empty, so enumValues is expected as [] here, while the second column below leaves it
  // unset and must not show the key.
  variant.enum_values = std::vector<std::string>{};
  variant.type_structure = TypeStructure::Pseudo;
  EXPECT_EQ(variant.to_json().dump(),
            R"({"name":"v","type":"ANY","kind":{"group":"variant"},"editability":"native","nullable":true,)"
            R"("primaryKey":false,"unique":false,"autoIncrement":false,"enumValues":[],"typeStructure":"pseudo"})");
  ResultColumn prim;
  prim.kind = ColumnKind::of(ParamKind::Int64);
  prim.editability = Editability::ReadOnly;
  auto j = prim.to_json();
  EXPECT_EQ(j["kind"].dump(), R"({"group":"primitive","kind":"int64"})");
  EXPECT_EQ(j["editability"], "readonly");
  EXPECT_FALSE(j.contains("enumValues"));
  EXPECT_FALSE(j.contains("nativeTypeName"));
}

}  // namespace
}  // namespace quorvelin::domain

/*
 * Runs decode_column_description over a table of texts and compares both the columns and the
 * malformed flag, covering separators, signs, int32 limits, hex digits and UTF-8.
 */
#include "providers/database/utils/sql/oracle_column_description.h"

#include <gtest/gtest.h>

namespace quorvelin::providers::oracle_columns {
namespace {

TEST(OracleColumnDescription, DecodesEntriesUntilTheFirstMalformedOne) {
  struct Case {
    const char* name;
    std::string_view text;
    // For malformed rows this lists what was decoded before the bad entry: "2:4944;;1:41;" yields
    // ID alone, since the empty piece stops the decoding before 1:41.
    std::vector<DescribedColumn> want;
    bool malformed;
  } cases[] = {
      {"two entries", "2:4944;1:4E414D45;", {{"ID", 2}, {"NAME", 1}}, false},
      {"no final semicolon", "2:4944", {{"ID", 2}}, false},
      {"empty text", "", {}, false},
      {"empty piece between semicolons", "2:4944;;1:41;", {{"ID", 2}}, true},
      {"leading empty piece", ";2:4944;", {}, true},
      {"no colon", "2:4944;14944;", {{"ID", 2}}, true},
      {"odd hex length", "2:494;", {}, true},
      {"not hex", "2:ZZ;", {}, true},
      {"lower-case hex", "2:6964;", {{"id", 2}}, false},
      {"utf8 name", " +119 :C3A9;", {{"\xC3\xA9", 119}}, false},
      {"invalid utf8", "1:C328;", {}, true},
      {"overlong utf8", "1:C0AF;", {}, true},
      {"minus one", "-1:41;", {{"A", -1}}, false},
      {"beyond int32", "2147483648:41;", {}, true},
      {"int32 min", "-2147483648:41;", {{"A", -2147483647 - 1}}, false},
      {"lone sign", "+:41;", {}, true},
      {"lone minus", "-:41;", {}, true},
      {"two signs", "+-5:41;", {}, true},
      {"empty code", ":41;", {}, true},
      {"empty name is allowed", "1:;", {{"", 1}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_column_description(c.text);
    // Checked for malformed rows too, so that dropping the earlier columns or reading past the bad
    // entry would be noticed.
    EXPECT_EQ(got.columns, c.want);
    EXPECT_EQ(got.malformed, c.malformed);
  }
}

}  // namespace
}  // namespace quorvelin::providers::oracle_columns

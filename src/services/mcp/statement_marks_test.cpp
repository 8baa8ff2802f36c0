#include "services/mcp/statement_marks.h"

#include <gtest/gtest.h>

namespace quorvelin::services::mcp {
namespace {

using sqlparse::ExecutableComments;
using sqlparse::ServerReading;

// Offsets the page counts in: é is one UTF-16 unit in two bytes, U+3000 one in
// three, an emoji two in four.
TEST(StatementMarks, OffsetsAreInUtf16Units) {
  const std::string text = "a\xC3\xA9" "b\xE3\x80\x80" "c\xF0\x9F\x98\x80" "d";
  EXPECT_EQ(utf16_offsets(text, {0, 1, 3, 4, 7, 8, 12, 13}), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 7, 8}));
  // A malformed byte is one replacement character; past the end is the end.
  EXPECT_EQ(utf16_offsets("x\xFFy", {1, 2, 3, 9}), (std::vector<std::size_t>{1, 2, 3, 3}));
}

TEST(StatementMarks, ThePageGetsTheMarksInItsUnits) {
  const std::string statement = "UPDATE t SET a = $\xC3\xA9$ -- $\xC3\xA9$ WHERE id = 1 -- \xF0\x9F\x98\x80 x\nAND b = 2";
  const auto marked = statement_marks(statement, domain::SqlDialect::Postgres, ServerReading{false, false, {}});
  ASSERT_TRUE(std::holds_alternative<std::vector<sqlparse::Mark>>(marked));
  EXPECT_EQ(marks_json(statement, std::get<std::vector<sqlparse::Mark>>(marked)).dump(),
            R"([{"kind":"string","from":17,"to":27},{"kind":"comment","from":41,"to":48}])");
}

// Where this server reads quotes otherwise than the checks, or reads a part in
// a way not known, nothing reaches the user.
TEST(StatementMarks, ReadingsTheChecksDoNotShareAreRefused) {
  const ServerReading ansi{true, true, ExecutableComments{true, 101119}};
  const ServerReading maria{true, false, ExecutableComments{true, 101119}};
  const ServerReading mysql{true, false, ExecutableComments{false, 80036}};
  const ServerReading pg_escapes{true, false, {}};
  struct Case {
    const char* why;
    domain::SqlDialect dialect;
    ServerReading reading;
    std::string statement;
    std::string refusal;  // empty: marked
  };
  const std::vector<Case> cases{
      {"ANSI_QUOTES and a double quote", domain::SqlDialect::MySql, ansi, "UPDATE t SET a = \"x\"", "ANSI_QUOTES"},
      {"ANSI_QUOTES without one", domain::SqlDialect::MySql, ansi, "UPDATE t SET a = 'x' -- c", ""},
      {"escapes on PostgreSQL and a backslash", domain::SqlDialect::Postgres, pg_escapes,
       "DELETE FROM t WHERE a LIKE '%\\' -- ' AND id = 1", "standard_conforming_strings"},
      {"escapes on PostgreSQL, no backslash", domain::SqlDialect::Postgres, pg_escapes,
       "DELETE FROM t WHERE a = 'x' -- c", ""},
      {"a version MySQL's rules were not tried for", domain::SqlDialect::MySql, mysql,
       "DELETE FROM t /*!50700 WHERE id = 5 */", "not known"},
      {"MariaDB skips it", domain::SqlDialect::MySql, maria, "DELETE FROM t /*!50700 WHERE id = 5 */", ""},
      {"a skipped one nests as the checks' does not", domain::SqlDialect::MySql, maria,
       "DELETE FROM t WHERE id = 1 /*!99999 /* a */ OR 1 = 1 */", ""},
      // The server ends the skipped comment inside what the checks read as a
      // string: ", b = shady()" would run unchecked, and the WHERE be a comment.
      {"a skipped one ends elsewhere than the checks read", domain::SqlDialect::MySql, maria,
       "UPDATE t SET a = 1 /*!99999 , c = '*/ , b = shady() -- ' */ WHERE id = 1", "skips"},
      {"not parsed", domain::SqlDialect::MySql, maria, "DELETE FROM t WHERE a = 'x", "Unterminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto marked = statement_marks(c.statement, c.dialect, c.reading);
    if (c.refusal.empty()) {
      EXPECT_TRUE(std::holds_alternative<std::vector<sqlparse::Mark>>(marked));
    } else {
      ASSERT_TRUE(std::holds_alternative<McpToolError>(marked));
      const auto& refused = std::get<McpToolError>(marked);
      EXPECT_EQ(refused.code(), ToolErrorCode::Rejected);
      EXPECT_NE(refused.display().find(c.refusal), std::string::npos) << refused.display();
    }
  }
}

}  // namespace
}  // namespace quorvelin::services::mcp

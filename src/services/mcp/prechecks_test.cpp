#include "services/mcp/prechecks.h"

#include <gtest/gtest.h>

#include "services/assistant/tools/registry.h"
#include "services/mcp/builtin_functions.h"

namespace quorvelin::services::mcp {
namespace {

using domain::DatabaseType;
namespace tools = assistant::tools;

PrecheckOutcome check(DatabaseType type, const char* tool, tools::Json arguments, bool read_only = false) {
  auto found = tools::all_tools().find(tool);
  return server::precheck_call(read_only, type, *found, arguments);
}

std::string refusal(const PrecheckOutcome& outcome) {
  if (const auto* e = std::get_if<McpToolError>(&outcome)) return e->display();
  return std::get<PrecheckPassed>(outcome).is_write ? "write" : "read";
}

tools::Json statement(std::string text) { return tools::Json{{"connection", "c"}, {"statement", std::move(text)}}; }

TEST(McpPrechecks, ListsHoldEveryNameOnce) {
  EXPECT_EQ(sql_functions::list_size(std::nullopt), 44u);
  EXPECT_EQ(sql_functions::list_size(domain::SqlDialect::Postgres), 226u);
  EXPECT_EQ(sql_functions::list_size(domain::SqlDialect::MySql), 157u);
  EXPECT_EQ(sql_functions::list_size(domain::SqlDialect::Sqlite), 65u);
  EXPECT_EQ(sql_functions::list_size(domain::SqlDialect::SqlServer), 52u);
  EXPECT_EQ(sql_functions::list_size(domain::SqlDialect::ClickHouse), 186u);
  EXPECT_EQ(sql_functions::list_size(domain::SqlDialect::Oracle), 40u);
}

TEST(McpPrechecks, OnlyBuiltInFunctionsPass) {
  struct Case {
    DatabaseType type;
    const char* sql;
    const char* expected;
  };
  const std::vector<Case> cases{
      {DatabaseType::Postgresql, "SELECT now()", "read"},
      {DatabaseType::Postgresql, "SELECT pg_catalog.now()", "read"},
      {DatabaseType::Postgresql, "SELECT PG_CATALOG.NOW()", "read"},
      {DatabaseType::Postgresql, "SELECT count(*) FROM information_schema.tables", "read"},
      {DatabaseType::Postgresql, "SELECT public.my_func()",
       "Error [REJECTED]: 'public.my_func' is refused: only built-in functions may be called over MCP"},
      {DatabaseType::Postgresql, "SELECT \"now\"()",
       "Error [REJECTED]: '\"now\"' is refused: only built-in functions may be called over MCP"},
      {DatabaseType::Postgresql, "SELECT pg_catalog.\"now\"()",
       "Error [REJECTED]: 'pg_catalog.\"now\"' is refused: only built-in functions may be called over MCP"},
      {DatabaseType::Postgresql, "SELECT a.b.now()",
       "Error [REJECTED]: 'a.b.now' is refused: only built-in functions may be called over MCP"},
      {DatabaseType::Sqlite, "SELECT my_udf(1)",
       "Error [REJECTED]: 'my_udf' is refused: only built-in functions may be called over MCP"},
      {DatabaseType::Sqlite, "SELECT upper(name), json_extract(j, '$.a') FROM t", "read"},
      // The file's inner tables answer without parentheses too, as their function forms do.
      {DatabaseType::Sqlite, "SELECT * FROM dbstat('main')",
       "Error [REJECTED]: 'dbstat' is refused: only built-in functions may be called over MCP"},
      {DatabaseType::Sqlite, "SELECT name, pgsize FROM dbstat",
       "Error [REJECTED]: 'dbstat' is refused: only built-in functions may be called over MCP"},
      {DatabaseType::Sqlite, "SELECT * FROM t WHERE EXISTS (SELECT 1 FROM main.DBSTAT)",
       "Error [REJECTED]: 'main.DBSTAT' is refused: only built-in functions may be called over MCP"},
      {DatabaseType::Sqlite, "SELECT sql FROM sqlite_stmt",
       "Error [REJECTED]: 'sqlite_stmt' is refused: only built-in functions may be called over MCP"},
      {DatabaseType::Sqlite, "SELECT * FROM t JOIN \"sqlite_stmt\" s ON 1",
       "Error [REJECTED]: '\"sqlite_stmt\"' is refused: only built-in functions may be called over MCP"},
      {DatabaseType::Sqlite, "SELECT key FROM json_each", "read"},
      {DatabaseType::Sqlite, "SELECT dbstat FROM dbstats", "read"},
      // Only SQLite has these tables; elsewhere the name is an ordinary table's.
      {DatabaseType::Postgresql, "SELECT * FROM dbstat", "read"},
      {DatabaseType::Mysql, "SELECT pg_catalog.now()",
       "Error [REJECTED]: 'pg_catalog.now' is refused: only built-in functions may be called over MCP"},
      {DatabaseType::Mysql, "SELECT IFNULL(a, 1), DATE_FORMAT(b, '%Y') FROM t", "read"},
      {DatabaseType::Mssql, "SELECT sys.getdate()", "read"},
      {DatabaseType::Mssql, "SELECT dbo.my_func()",
       "Error [REJECTED]: 'dbo.my_func' is refused: only built-in functions may be called over MCP"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(check(c.type, "execute_statement", statement(c.sql))), c.expected) << c.sql;
  }
}

// A read is parsed as the engine lexes it: PostgreSQL runs what follows a lone
// CR, so the function check sees it too.
TEST(McpPrechecks, APostgresLineCommentEndsAtALoneCr) {
  EXPECT_EQ(refusal(check(DatabaseType::Postgresql, "execute_statement",
                          statement("SELECT 1 -- note\r, pg_read_file('/etc/passwd')"))),
            "Error [REJECTED]: Function 'pg_read_file' is blocked: side effect or DoS risk. See safe_functions for the "
            "full list.");
  EXPECT_EQ(refusal(check(DatabaseType::Postgresql, "execute_statement",
                          statement("SELECT 1 -- note\r, md5('x'), reverse_it('x')"))),
            "Error [REJECTED]: 'reverse_it' is refused: only built-in functions may be called over MCP");
  EXPECT_EQ(refusal(check(DatabaseType::Sqlite, "execute_statement",
                          statement("SELECT 1 -- note\r, load_extension('x')"))),
            "read");
}

TEST(McpPrechecks, MySqlIsReadBothWays) {
  EXPECT_EQ(refusal(check(DatabaseType::Mysql, "execute_statement", statement(R"(SELECT 'it\'s')"))),
            "Error [REJECTED]: Write a quote inside a string as '' (two single quotes), not \\' ; MCP reads MySQL "
            "statements both ways.");
  EXPECT_EQ(refusal(check(DatabaseType::Mariadb, "execute_statement", statement("SELECT 'it''s'"))), "read");
  // Under one reading the text hides a call the other sees: refused either way.
  EXPECT_NE(refusal(check(DatabaseType::Mysql, "execute_statement", statement(R"(SELECT 'a\\', my_udf() -- ')"))),
            "read");
}

TEST(McpPrechecks, WritesAreCheckedForWhatTheUserWillRead) {
  const std::string head = "UPDATE t SET a = '";
  auto sized = [&](std::size_t total) { return head + std::string(total - head.size() - 1, 'x') + "'"; };
  struct Case {
    std::string sql;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"UPDATE t SET a = 'x\u200by'",
       "Error [REJECTED]: the statement contains an invisible or text-direction character (U+200B); send it with plain "
       "characters only"},
      {"UPDATE t SET a = 'soft\u00adhyphen'",
       "Error [REJECTED]: the statement contains an invisible or text-direction character (U+00AD); send it with plain "
       "characters only"},
      {"UPDATE t SET a = '\U000E0001'",
       "Error [REJECTED]: the statement contains an invisible or text-direction character (U+E0001); send it with "
       "plain characters only"},
      // The comment seems to close before WHERE; the filler keeps it open, so
      // the whole table would be emptied.
      {"DELETE FROM t /* tidy *\u3164/ WHERE id = 5 -- */",
       "Error [REJECTED]: the statement contains an invisible or text-direction character (U+3164); send it with plain "
       "characters only"},
      {"UPDATE t SET a = 'x\ufe00'",
       "Error [REJECTED]: the statement contains an invisible or text-direction character (U+FE00); send it with plain "
       "characters only"},
      {"UPDATE t SET a = 'tab\there'\r\n", "write"},
      {sized(65536), "write"},
      {sized(65537),
       "Error [REJECTED]: the statement is too long for the user to review (65537 bytes, at most 65536); split it"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(check(DatabaseType::Sqlite, "execute_statement", statement(c.sql))), c.expected)
        << c.sql.substr(0, 40);
  }
  EXPECT_EQ(refusal(check(DatabaseType::Sqlite, "execute_statement", statement("DELETE FROM t"), true)),
            "Error [REJECTED]: the connection is read-only; writes never run on it");
  EXPECT_EQ(refusal(check(DatabaseType::Sqlite, "explain_statement", statement("DELETE FROM t"))),
            "Error [NEEDS_APPROVAL]: 'explain_statement' only reads; run a write through execute_statement");
}

TEST(McpPrechecks, OracleDataToolsCarryTheCaveat) {
  const auto sample = refusal(check(DatabaseType::Oracle, "get_sample_values", {{"table", "t"}, {"column", "c"}}));
  EXPECT_TRUE(sample.starts_with("Error [UNSUPPORTED_FOR_ENGINE]: Oracle cannot be read safely over MCP yet: "))
      << sample;
  EXPECT_TRUE(sample.ends_with(". Its schema tools still work.")) << sample;
  EXPECT_EQ(refusal(check(DatabaseType::Oracle, "execute_statement", statement("SELECT 1 FROM dual"))), sample);
  EXPECT_EQ(refusal(check(DatabaseType::Oracle, "list_tables", {{"connection", "c"}})), "read");
}

TEST(McpPrechecks, BlockedAndHostileStatementsAreRefused) {
  for (const char* sql : {"SELECT pg_sleep(10)", "SELECT lo_import('/etc/passwd')", "DROP TABLE t"}) {
    const auto out = refusal(check(DatabaseType::Postgresql, "execute_statement", statement(sql)));
    EXPECT_TRUE(out.starts_with("Error [REJECTED]: ")) << sql << " -> " << out;
  }
  for (const char* sql : {"SELECT SLEEP(5)", "SELECT LOAD_FILE('/etc/passwd')", "SELECT 1 INTO OUTFILE '/tmp/x'"}) {
    const auto out = refusal(check(DatabaseType::Mariadb, "execute_statement", statement(sql)));
    EXPECT_TRUE(out.starts_with("Error [REJECTED]: ")) << sql << " -> " << out;
  }
}

TEST(McpPrechecks, InvisibleCharacters) {
  // The Hangul fillers, variation selectors, Mongolian selectors, private use
  // and the unassigned rest of the tag block all draw as nothing.
  for (char32_t c : {0x00u, 0x1fu, 0x7fu, 0x9fu, 0xadu, 0x034fu, 0x061cu, 0x115fu, 0x1160u, 0x17b4u, 0x180bu,
                     0x200bu, 0x2028u, 0x202eu, 0x2066u, 0x3164u, 0xe000u, 0xfe00u, 0xfe0fu, 0xfeffu, 0xffa0u,
                     0x110bdu, 0x1d173u, 0xe0080u, 0xe01efu, 0xf0000u, 0x10fffdu}) {
    EXPECT_TRUE(is_invisible_char(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c : {0x09u, 0x0au, 0x0du, 0x20u, 0xe9u, 0x2010u, 0x3042u, 0xfffdu, 0x1f600u}) {
    EXPECT_FALSE(is_invisible_char(c)) << std::hex << static_cast<unsigned>(c);
  }
  EXPECT_EQ(find_invisible_char("ok \xff then \u200d"), 0x200du);
}

}  // namespace
}  // namespace quorvelin::services::mcp

namespace quorvelin::services::mcp {
namespace {

// Texts whose engine reading differs from what the dialog draws: a line the
// engine ends without a drawn break, and look-alikes of SQL's punctuation
// outside literals. Each engine is asked by its own lexing rules.
TEST(McpPrechecks, WritesTheDialogWouldDrawDifferentlyAreRefused) {
  const std::string line_break = "Error [REJECTED]: the statement contains a line break the user would not see (";
  const std::string looks = "Error [REJECTED]: the statement contains ";
  struct Case {
    std::string sql;
    std::string postgres;  // the expected start of the answer on each engine
    std::string mariadb;
    std::string sqlite;
  };
  const std::string cr = line_break + "U+000D, a carriage return without a line feed); end its lines with a line feed only";
  const std::vector<Case> cases{
      // PostgreSQL ends the comment at the lone CR: it would delete every row.
      {"DELETE FROM t WHERE id = 5 -- keep the rest\rOR 1 = 1", cr, "write", "write"},
      {"DELETE FROM t WHERE id = 5 -- keep\r", cr, "write", "write"},
      {"DELETE FROM t WHERE id = 5 -- note\r\nAND 1 = 1", "write", "write", "write"},
      {"UPDATE t SET a = 'x\ry' WHERE id = 5", "write", "write", "write"},
      // MariaDB reads "..." as a string, which SET cannot take.
      {"UPDATE \"we\rird\" SET a = 1 WHERE id = 5", "write", "Error [REJECTED]: Parse error", "write"},
      {"DELETE FROM t WHERE id = 5 -- x\vOR 1 = 1", line_break + "U+000B, a vertical tab)", line_break + "U+000B",
       line_break + "U+000B"},
      {"DELETE FROM t WHERE id = 5 -- x\fOR 1 = 1", line_break + "U+000C, a form feed)", line_break + "U+000C",
       line_break + "U+000C"},
      {"DELETE FROM t WHERE id = 5 -- x\u0085OR 1 = 1", line_break + "U+0085, a next-line", line_break + "U+0085",
       line_break + "U+0085"},
      {"DELETE FROM t WHERE id = 5 -- x\u2028OR 1 = 1", line_break + "U+2028, a line separator)",
       line_break + "U+2028", line_break + "U+2028"},
      {"DELETE FROM t WHERE id = 5 -- x\u2029OR 1 = 1", line_break + "U+2029, a paragraph separator)",
       line_break + "U+2029", line_break + "U+2029"},
      // Inside a literal the same characters are data, still refused as invisible.
      {"UPDATE t SET a = 'x\vy' WHERE id = 5",
       "Error [REJECTED]: the statement contains an invisible or text-direction character (U+000B)",
       "Error [REJECTED]: the statement contains an invisible", "Error [REJECTED]: the statement contains an invisible"},
      // A look-alike "*/" leaves the comment open to the end.
      {"DELETE FROM t /* tidy *\u2215 WHERE id = 5 -- */",
       looks + "U+2215, which looks like '/' but is not; outside strings and quoted names write SQL's own characters",
       looks + "U+2215, which looks like '/'", looks + "U+2215, which looks like '/'"},
      {"DELETE FROM t /* tidy *\u2044 WHERE id = 5 -- */", looks + "U+2044, which looks like '/'",
       looks + "U+2044, which looks like '/'", looks + "U+2044, which looks like '/'"},
      {"DELETE FROM t /* tidy *\uff0f WHERE id = 5 -- */", looks + "U+FF0F, which looks like '/'",
       looks + "U+FF0F, which looks like '/'", looks + "U+FF0F, which looks like '/'"},
      {"DELETE FROM t /* tidy \u2217/ WHERE id = 5 -- */", looks + "U+2217, which looks like '*'",
       looks + "U+2217, which looks like '*'", looks + "U+2217, which looks like '*'"},
      {"DELETE FROM t WHERE id = 5 /* keep \u2212\u2212 */", looks + "U+2212, which looks like '-'",
       looks + "U+2212, which looks like '-'", looks + "U+2212, which looks like '-'"},
      {"DELETE FROM t WHERE id = 5 /* keep \ufe63\ufe63 */", looks + "U+FE63, which looks like '-'",
       looks + "U+FE63, which looks like '-'", looks + "U+FE63, which looks like '-'"},
      {"DELETE FROM t WHERE name = 'a' -- \u02bc OR 1 = 1", looks + "U+02BC, which looks like '''",
       looks + "U+02BC, which looks like '''", looks + "U+02BC, which looks like '''"},
      // Ordinary non-ASCII text: in literals and quoted names anything goes,
      // outside them letters do.
      {"UPDATE t SET a = 'caf\u00e9 \u2215 *\u2044 na\u00efve \u2212 \u02bc' WHERE id = 5", "write", "write",
       "write"},
      {"UPDATE t SET caf\u00e9 = 1 WHERE na\u00efve = 2", "write", "write", "write"},
  };
  for (const auto& c : cases) {
    const std::pair<DatabaseType, const std::string*> engines[] = {
        {DatabaseType::Postgresql, &c.postgres}, {DatabaseType::Mariadb, &c.mariadb}, {DatabaseType::Sqlite, &c.sqlite}};
    for (const auto& [type, expected] : engines) {
      const auto out = refusal(check(type, "execute_statement", statement(c.sql)));
      EXPECT_TRUE(out.starts_with(*expected)) << static_cast<int>(type) << " " << c.sql << "\n -> " << out;
    }
  }
  // Quoted names keep their look-alikes, each engine by its own quotes.
  EXPECT_EQ(refusal(check(DatabaseType::Postgresql, "execute_statement",
                          statement("UPDATE \"t\u2215x\" SET a = 1 WHERE id = 5"))),
            "write");
  EXPECT_EQ(refusal(check(DatabaseType::Mariadb, "execute_statement",
                          statement("UPDATE `t\u2215x` SET a = 1 WHERE id = 5"))),
            "write");
  // MariaDB reads "..." as a string and runs an executable comment's body.
  EXPECT_EQ(refusal(check(DatabaseType::Mariadb, "execute_statement",
                          statement("UPDATE t SET a = \"x\u2215\" WHERE id = 5"))),
            "write");
  EXPECT_EQ(refusal(check(DatabaseType::Mariadb, "execute_statement",
                          statement("DELETE FROM t /*! WHERE id = 5 */ -- \u00e9t\u00e9"))),
            "write");
  EXPECT_TRUE(refusal(check(DatabaseType::Mariadb, "execute_statement",
                            statement("DELETE FROM t /*! WHERE id = 5 *\u2215 */")))
                  .starts_with(looks + "U+2215"));
}

}  // namespace
}  // namespace quorvelin::services::mcp

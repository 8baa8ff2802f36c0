/*
 * Runs dump scripts through the preflight and compares the whole refusal text, so a reworded
 * message fails here just as a changed rule does. verdict turns the thrown error into a string,
 * with "" standing for a script that passed, and the expected texts come from tx, mode and kGo.
 * One table covers single statements in each dialect. Two further tests cover which refusal wins
 * and how find_keyword slices values.
 */
#include "support/sql/split/preflight.h"

#include <gtest/gtest.h>

#include "base/error/app_error.h"

namespace quorvelin::support::preflight {
namespace {

using splitter::SplitDialect;

/// The refusal's message, or "" when the script passes.
std::string verdict(const std::vector<std::string>& statements, SplitDialect dialect) {
  // Only lib::AppError becomes a verdict; another exception type escapes and fails the running
  // test.
  try {
    check_dump_script(statements, dialect);
    return "";
  } catch (const lib::AppError& e) {
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value; the message is still compared after a wrong code.
    EXPECT_EQ(e.code(), "IMPORT_003");
    return e.message();
  }
}

// The phrase is the canonical upper-case one, not the script's spelling: "begin isolation level
// serializable" is expected to report 'BEGIN'.
std::string tx(const std::string& phrase) {
  return "transaction-control statement '" + phrase +
         "' is not allowed in a SQL Dump import - the import owns the transaction";
}
// The name is the effective mode, not the text that set it: 'ansi' reports ANSI_QUOTES, and off,
// "OFF", false and 0 all report "standard_conforming_strings = off".
std::string mode(const std::string& name) {
  return "session mode '" + name +
         "' changes SQL string lexing and cannot be honored in a SQL Dump import - the file was already split "
         "under the default mode; re-export or import it with a matching client";
}
// This message quotes nothing from the script, so one constant serves "GO" and "go 5" alike.
const std::string kGo =
    "the SQL Server 'GO' batch separator is not supported in a SQL Dump import - it is a client-only batch "
    "delimiter, not a T-SQL statement; re-export the script with statement terminators (;) or split it into "
    "separate batches";

// Near misses stand beside the refusals. "ENDLESS_TABLE_INSERT()" starts with END but passes,
// since a phrase must end at a word boundary. Modes and GO lines inside a string literal pass as
// well. "SELECT 1 GO" passes because GO does not have the line to itself, and the same GO line
// that SQL Server refuses passes under Sqlite and Generic.
TEST(DumpPreflight, RefusesWhatTheImportCannotHonour) {
  struct Case {
    SplitDialect dialect;
    const char* statement;
    std::string expected;
  } cases[] = {
      {SplitDialect::Postgres, "COMMIT PREPARED 'tx1'", tx("COMMIT PREPARED")},
      {SplitDialect::Postgres, "ABORT", ""},
      {SplitDialect::Postgres, "BEGIN", tx("BEGIN")},
      {SplitDialect::Postgres, "begin isolation level serializable", tx("BEGIN")},
      {SplitDialect::Postgres, "/* done */ END", tx("END")},
      {SplitDialect::Postgres, "ENDLESS_TABLE_INSERT()", ""},
      {SplitDialect::MySql, "START SLAVE", tx("START")},
      {SplitDialect::MySql, "SET TRANSACTION ISOLATION LEVEL READ COMMITTED", tx("SET TRANSACTION")},
      {SplitDialect::MySql, "SET autocommit = 0", ""},
      {SplitDialect::MsSql, "BEGIN TRY SELECT 1 END TRY", tx("BEGIN")},
      {SplitDialect::MsSql, "SAVE TRAN sp1", tx("SAVE TRAN")},
      {SplitDialect::MsSql, "SAVE TRANSACTION sp1", tx("SAVE TRANSACTION")},
      {SplitDialect::Sqlite, "SAVEPOINT a", tx("SAVEPOINT")},
      // MySQL sql_mode values.
      {SplitDialect::MySql, "SET SESSION sql_mode = 'STRICT_TRANS_TABLES,NO_BACKSLASH_ESCAPES'",
       mode("NO_BACKSLASH_ESCAPES")},
      {SplitDialect::MySql, "SET sql_mode := 'ansi'", mode("ANSI_QUOTES")},
      {SplitDialect::MySql, "SET sql_mode = 'TRADITIONAL'", ""},
      {SplitDialect::MySql, "SET SQL_MODE = @OLD_SQL_MODE", ""},
      {SplitDialect::MySql, "SELECT 'SET sql_mode = ansi'", ""},
      {SplitDialect::MySql, "SET @x = 1, sql_mode = CONCAT(@@sql_mode, ',ANSI_QUOTES')", mode("ANSI_QUOTES")},
      {SplitDialect::MySql, "SET @@SESSION.sql_mode = 'POSTGRESQL'", mode("ANSI_QUOTES")},
      {SplitDialect::Generic, "SET sql_mode = 'ORACLE'", mode("ANSI_QUOTES")},
      // PostgreSQL standard_conforming_strings.
      {SplitDialect::Postgres, "SET standard_conforming_strings = off", mode("standard_conforming_strings = off")},
      {SplitDialect::Postgres, "SET standard_conforming_strings = 'off'", mode("standard_conforming_strings = off")},
      {SplitDialect::Postgres, "SET standard_conforming_strings = \"OFF\"", mode("standard_conforming_strings = off")},
      {SplitDialect::Postgres, "SET standard_conforming_strings = false", mode("standard_conforming_strings = off")},
      {SplitDialect::Postgres, "SET standard_conforming_strings = 0", mode("standard_conforming_strings = off")},
      {SplitDialect::Postgres, "SET standard_conforming_strings =\xC2\xA0no", mode("standard_conforming_strings = off")},
      {SplitDialect::Postgres, "SET standard_conforming_strings = on", ""},
      {SplitDialect::Postgres, "SET standard_conforming_strings TO off", ""},
      // SQL Server session mode and GO lines.
      {SplitDialect::MsSql, "SET QUOTED_IDENTIFIER OFF", mode("QUOTED_IDENTIFIER OFF")},
      {SplitDialect::MsSql, "set quoted_identifier /* x */ off", mode("QUOTED_IDENTIFIER OFF")},
      {SplitDialect::MsSql, "SET QUOTED_IDENTIFIER ON", ""},
      {SplitDialect::MsSql, "SELECT 1\nGO\nSELECT 2", kGo},
      {SplitDialect::MsSql, "SELECT 1\ngo 5\nSELECT 2", kGo},
      {SplitDialect::MsSql, "SELECT 1\nGO -- next batch\nSELECT 2", ""},
      {SplitDialect::MsSql, "SELECT 1\n   GO\r\nSELECT 2", kGo},
      {SplitDialect::MsSql, "GOTO label", ""},
      {SplitDialect::MsSql, "SELECT 'a\nGO\nb'", ""},
      {SplitDialect::MsSql, "SELECT 1\nGO", kGo},
      {SplitDialect::MsSql, "SELECT 1 GO", ""},
      {SplitDialect::Sqlite, "SELECT 1\nGO", ""},
      {SplitDialect::Generic, "SELECT 1\nGO", ""},
  };
  for (const auto& c : cases) {
    // The rows share one EXPECT_EQ, so the trace is what tells which statement failed.
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(verdict({c.statement}, c.dialect), c.expected);
  }
}

TEST(DumpPreflight, FirstRefusalWinsAndEmptyListPasses) {
  EXPECT_EQ(verdict({}, SplitDialect::Postgres), "");
  // COMMIT and BEGIN would both be refused; expecting COMMIT pins that statements are checked in
  // list order and the first refusal ends the check.
  EXPECT_EQ(verdict({"INSERT INTO t VALUES (1)", "COMMIT", "BEGIN"}, SplitDialect::Sqlite), tx("COMMIT"));
}

TEST(DumpPreflight, FindKeywordSlicesValuesAtTopLevelCommas) {
  const auto profile = splitter::profile_for(SplitDialect::MySql);
  // The commas in 'a,b' and in (1, 2) must not cut the first value; the one before x = 1 must. The
  // comma in the trailing comment must not cut the last value either. The results are slices of
  // this literal, so they stay valid for the whole test.
  const std::string_view text = "SET sql_mode = CONCAT('a,b', (1, 2)), x = 1, sql_mode := 'c' /* , */";
  const auto values = find_keyword(text, "sql_mode", profile);
  // Fatal on purpose: the lines below index both elements.
  ASSERT_EQ(values.size(), 2u);
  // The slice starts right after the "=", so the leading blank belongs to the value.
  EXPECT_EQ(values[0], " CONCAT('a,b', (1, 2))");
  EXPECT_EQ(values[1], " 'c' /* , */");
  // Under the MySQL profile a backquoted name and a quoted string are each one lexical unit, so
  // the keyword inside them is not matched.
  EXPECT_TRUE(find_keyword("SET `sql_mode` = 1, 'sql_mode' = 2", "sql_mode", profile).empty());
}

}  // namespace
}  // namespace quorvelin::support::preflight

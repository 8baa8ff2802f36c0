/*
 * Checks the splitter from outside, by table: scripts with their exact slices, then scripts that
 * must be refused with their exact message. A last test calls matches_phrase, skip_blank and
 * skip_token directly at positions where an error of one byte would show. Most rows pair a lexical
 * rule with a semicolon hidden behind it, so a rule that stops working shows up as a wrong number
 * of statements.
 */
#include "support/sql/split/splitter.h"

#include <gtest/gtest.h>

#include "base/error/app_error.h"

namespace quorvelin::support::splitter {
namespace {

using Dialect = SplitDialect;
using List = std::vector<std::string>;

// The expected slices are compared byte for byte, so the blank after a semicolon has to be written
// out, as in " SELECT 2".
struct SplitCase {
  const char* name;
  Dialect dialect;
  std::string script;
  List expected;
};

TEST(Splitter, CutsAtTopLevelSemicolonsOnly) {
  // A MySQL version comment is an ordinary comment to the splitter, so when it stands alone before
  // a semicolon it is dropped. A GO line that follows an unfinished SELECT stays inside that
  // statement, since refused openings are looked for only before content.
  const std::vector<SplitCase> cases = {
      {"two selects", Dialect::Sqlite, "SELECT 1; SELECT 2", {"SELECT 1", " SELECT 2"}},
      {"empty statements dropped", Dialect::Sqlite, "SELECT 1;; ;", {"SELECT 1"}},
      {"only a comment", Dialect::Postgres, "-- nothing here\n", {}},
      {"empty text", Dialect::Generic, "", {}},
      {"leading comment kept", Dialect::Sqlite, "/* a */ SELECT 1;", {"/* a */ SELECT 1"}},
      {"string with semicolon", Dialect::Generic, "INSERT INTO t VALUES ('a;b'); SELECT 1",
       {"INSERT INTO t VALUES ('a;b')", " SELECT 1"}},
      {"doubled quote", Dialect::Sqlite, "SELECT 'it''s;'; SELECT 2", {"SELECT 'it''s;'", " SELECT 2"}},
      {"mysql backslash escape", Dialect::MySql, R"(INSERT INTO t VALUES ('a\';b'); SELECT 1)",
       {R"(INSERT INTO t VALUES ('a\';b'))", " SELECT 1"}},
      {"postgres backslash is plain", Dialect::Postgres, R"(SELECT 'a\'; SELECT 2)", {R"(SELECT 'a\')", " SELECT 2"}},
      {"postgres escape string", Dialect::Postgres, R"(SELECT E'a\';b'; SELECT 2)", {R"(SELECT E'a\';b')", " SELECT 2"}},
      {"E after a word is no escape string", Dialect::Postgres, R"(SELECT typE'a\'; SELECT 2)",
       {R"(SELECT typE'a\')", " SELECT 2"}},
      {"dollar body with tag", Dialect::Postgres,
       "CREATE FUNCTION f() RETURNS int AS $body$ BEGIN RETURN 1; END; $body$ LANGUAGE plpgsql; SELECT 1",
       {"CREATE FUNCTION f() RETURNS int AS $body$ BEGIN RETURN 1; END; $body$ LANGUAGE plpgsql", " SELECT 1"}},
      {"bare dollar body", Dialect::Postgres, "DO $$ BEGIN PERFORM 1; END $$; SELECT 2",
       {"DO $$ BEGIN PERFORM 1; END $$", " SELECT 2"}},
      {"dollar tags are case-sensitive", Dialect::Postgres, "SELECT $a$ x; $A$ y; $a$; SELECT 2",
       {"SELECT $a$ x; $A$ y; $a$", " SELECT 2"}},
      {"positional parameter", Dialect::Postgres, "SELECT $1; SELECT $2", {"SELECT $1", " SELECT $2"}},
      {"nested comments in postgres", Dialect::Postgres, "/* a /* b */ ; */ SELECT 1; SELECT 2",
       {"/* a /* b */ ; */ SELECT 1", " SELECT 2"}},
      {"flat comments in sqlite", Dialect::Sqlite, "/* a /* b */ ; */ SELECT 1", {" */ SELECT 1"}},
      {"mysql dashes before digit", Dialect::MySql, "SELECT 5--1; SELECT 2", {"SELECT 5--1", " SELECT 2"}},
      {"mysql dash comment", Dialect::MySql, "SELECT 1 -- x; y\n+ 1; SELECT 2", {"SELECT 1 -- x; y\n+ 1", " SELECT 2"}},
      {"mysql hash comment", Dialect::MySql, "SELECT 1 # x; y\n; SELECT 2", {"SELECT 1 # x; y\n", " SELECT 2"}},
      {"mysql double-quoted string", Dialect::MySql, R"(SELECT "a;\"b"; SELECT 2)", {R"(SELECT "a;\"b")", " SELECT 2"}},
      {"mysql backtick identifier", Dialect::MySql, "SELECT `a;b` FROM t; SELECT 2", {"SELECT `a;b` FROM t", " SELECT 2"}},
      {"sqlite dashes always comment", Dialect::Sqlite, "SELECT 5--1; x\n; SELECT 2", {"SELECT 5--1; x\n", " SELECT 2"}},
      {"mssql bracket identifier", Dialect::MsSql, "SELECT [a;]]b] FROM t; SELECT 2",
       {"SELECT [a;]]b] FROM t", " SELECT 2"}},
      {"mssql goto is not go", Dialect::MsSql, "GOTO done; SELECT 1", {"GOTO done", " SELECT 1"}},
      {"mssql go without semicolon stays", Dialect::MsSql, "SELECT 1\nGO\nSELECT 2", {"SELECT 1\nGO\nSELECT 2"}},
      {"delimiter later in a statement", Dialect::MySql, "SELECT delimiter FROM t", {"SELECT delimiter FROM t"}},
      {"version comment alone", Dialect::MySql, "/*!40101 SET NAMES utf8 */; SELECT 1", {" SELECT 1"}},
      {"unclosed string runs to the end", Dialect::Sqlite, "SELECT 'abc; SELECT 2", {"SELECT 'abc; SELECT 2"}},
      {"multi-byte text", Dialect::Sqlite, "SELECT 'é;ü'; SELECT 'ø'", {"SELECT 'é;ü'", " SELECT 'ø'"}},
      {"create trigger longer word", Dialect::Sqlite, "CREATE TRIGGERS x; SELECT 1", {"CREATE TRIGGERS x", " SELECT 1"}},
  };
  for (const auto& c : cases) {
    // The row's name is printed with a failure, as the rows share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_statements(c.script, c.dialect), c.expected);
  }
}

// Each opening stands where no content has been seen yet: at the start of the script, or after a
// semicolon with only blanks and comments between. In "SELECT 1;\n  -- c\n DELIMITER ;" the
// semicolon resets the state and the comment does not set it again.
TEST(Splitter, RefusesOpeningsItCannotFollow) {
  struct Case {
    Dialect dialect;
    std::string script;
    // The phrase as the profile spells it, which the message quotes even when the script is in
    // lower case or has a comment between the words.
    std::string phrase;
  };
  const std::vector<Case> cases = {
      {Dialect::MySql, "delimiter //\nCREATE PROCEDURE p() BEGIN SELECT 1; END //", "DELIMITER"},
      {Dialect::MySql, "SELECT 1;\n  -- c\n DELIMITER ;", "DELIMITER"},
      {Dialect::Sqlite, "create temp trigger t after insert on x begin select 1; end;", "CREATE TEMP TRIGGER"},
      {Dialect::Sqlite, "CREATE TEMPORARY TRIGGER t", "CREATE TEMPORARY TRIGGER"},
      {Dialect::Sqlite, "CREATE /* c */ TRIGGER t", "CREATE TRIGGER"},
      {Dialect::MsSql, "SELECT 1;\nGO\nSELECT 2", "GO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    try {
      split_statements(c.script, c.dialect);
      // Reached only when nothing was thrown; it marks the row as failed and the loop goes on to
      // the next one.
      ADD_FAILURE() << "split";
    } catch (const lib::AppError& e) {
      EXPECT_EQ(e.code(), "IMPORT_003");
      EXPECT_EQ(e.message(), "unsupported script construct '" + c.phrase +
                                 "' - split the file into single statements and re-import");
    }
  }
}

TEST(Splitter, PhraseNeedsSeparatorsAndABoundary) {
  const auto p = profile_for(Dialect::Sqlite);
  EXPECT_TRUE(matches_phrase("create\n\ttrigger x", 0, "CREATE TRIGGER", p));
  EXPECT_TRUE(matches_phrase("CREATE/**/TRIGGER", 0, "CREATE TRIGGER", p));
  EXPECT_FALSE(matches_phrase("CREATETRIGGER", 0, "CREATE TRIGGER", p));
  // The underscore is a word character, so TRIGGER_x is a longer word and not the phrase.
  EXPECT_FALSE(matches_phrase("CREATE TRIGGER_x", 0, "CREATE TRIGGER", p));
  EXPECT_TRUE(matches_phrase("CREATE TRIGGER\xC3\xA9", 0, "CREATE TRIGGER", p));
  // The text ends inside the second word; the length check must answer before a byte past the end
  // is read.
  EXPECT_FALSE(matches_phrase("CREATE TRIG", 0, "CREATE TRIGGER", p));
  // Two blanks, the line comment up to index 6, a blank, the block comment from 8 to 14 and one
  // more blank put z at 16.
  EXPECT_EQ(skip_blank("  -- x\n /* y */ z", 0, p), 16u);
  // The doubled quote does not end the string, so the unit covers indexes 0 to 5 and the exclusive
  // end is 6.
  EXPECT_EQ(skip_token("'a''b' c", 0, p), 6u);
  // A plain letter is no unit, so the answer is simply pos + 1.
  EXPECT_EQ(skip_token("abc", 1, p), 2u);
}

}  // namespace
}  // namespace quorvelin::support::splitter

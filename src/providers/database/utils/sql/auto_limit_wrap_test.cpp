/*
 * Checks the paging wrapper by exact text: what stripping and wrapping produce, how a wrapped page
 * is taken apart and rebuilt, and how error positions map back to the user's statement. Most
 * expected strings are written out in full, so a change to the wrapper's wording or line breaks
 * shows up here. The position tests build their input with wrap_page and use char_at as a separate
 * count of characters, so they also check that wrapping and unwrapping agree. Tables of cases name
 * each row through SCOPED_TRACE.
 */
#include "providers/database/utils/sql/auto_limit_wrap.h"

#include <gtest/gtest.h>

namespace quorvelin::providers::auto_limit_wrap {
namespace {

constexpr auto kPg = SqlDialect::Postgres;
constexpr auto kMy = SqlDialect::MySql;
// Neither this dialect nor SqlServer turns on the MySQL or PostgreSQL rules, so both exercise the
// shared ones.
constexpr auto kLite = SqlDialect::Sqlite;
constexpr auto kMs = SqlDialect::SqlServer;

// Several inputs run under two dialects because the answer differs. In 'it\'s;' ; MySQL skips the
// escaped quote and finds the final semicolon outside the literal. PostgreSQL ends the literal at
// the backslash's quote, and the later quote opens one that never closes, so the text stays whole.
TEST(StripTrailingSemicolon, FollowsEachDialectsLexicalRules) {
  struct Case {
    const char* name;
    SqlDialect dialect;
    std::string_view in;
    // Equal to `in` where the semicolon must stay or there is none to remove.
    std::string_view want;
  } cases[] = {
      {"plain", kLite, "SELECT 1;", "SELECT 1"},
      {"keeps trailing comment", kLite, "SELECT 1;  -- done", "SELECT 1  -- done"},
      {"two statements", kLite, "SELECT 1; SELECT 2", "SELECT 1; SELECT 2"},
      {"last of two", kLite, "SELECT 1; SELECT 2;", "SELECT 1; SELECT 2"},
      {"semicolon in string", kLite, "SELECT ';'", "SELECT ';'"},
      {"doubled quote in string", kLite, "SELECT 'a'';'", "SELECT 'a'';'"},
      {"semicolon in identifier", kPg, "SELECT 1 AS \";\"", "SELECT 1 AS \";\""},
      {"mysql backslash escape", kMy, "SELECT 'it\\'s;' ;", "SELECT 'it\\'s;' "},
      {"postgres has no backslash escape", kPg, "SELECT 'it\\'s;' ;", "SELECT 'it\\'s;' ;"},
      {"dollar quote", kPg, "SELECT $tag$ ; $tag$;", "SELECT $tag$ ; $tag$"},
      {"empty dollar tag", kPg, "SELECT $$;$$;", "SELECT $$;$$"},
      {"positional parameter", kPg, "SELECT $1;", "SELECT $1"},
      {"dollar quote elsewhere is text", kMy, "SELECT $a$;", "SELECT $a$"},
      {"unclosed dollar quote", kPg, "SELECT $x$ ;", "SELECT $x$ ;"},
      {"open block comment", kLite, "SELECT 1; /* open", "SELECT 1; /* open"},
      {"nested comment postgres", kPg, "SELECT 1; /* a /* b */ */", "SELECT 1 /* a /* b */ */"},
      {"nested comment mysql", kMy, "SELECT 1; /* a /* b */ */", "SELECT 1; /* a /* b */ */"},
      {"hash comment mysql", kMy, "SELECT 1; # note", "SELECT 1 # note"},
      {"hash comment elsewhere", kPg, "SELECT 1; # note", "SELECT 1; # note"},
      {"lone dash", kLite, "SELECT 1; -", "SELECT 1; -"},
      {"semicolon in line comment", kLite, "SELECT 1 -- a;", "SELECT 1 -- a;"},
      {"semicolon before comment with semicolon", kLite, "SELECT 1; -- a; b", "SELECT 1 -- a; b"},
      {"backtick only in mysql", kMy, "SELECT `a;b`;", "SELECT `a;b`"},
      {"backtick elsewhere", kMs, "SELECT `a;b`;", "SELECT `a;b`"},
      {"vertical tab is not blank", kLite, "SELECT 1;\v", "SELECT 1;\v"},
      {"no semicolon", kLite, "SELECT 1", "SELECT 1"},
      {"unterminated string", kLite, "SELECT 'x;", "SELECT 'x;"},
      {"mysql backslash at end", kMy, "SELECT '\\", "SELECT '\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison is byte for byte, so blanks left around the removed semicolon count as well.
    EXPECT_EQ(strip_trailing_semicolon(c.in, c.dialect), c.want);
  }
}

TEST(WrapPage, PutsTheStatementOnItsOwnLines) {
  // The outer blanks and the last line break are trimmed, while the comment stays. The line break
  // before ")" ends that comment, so the parenthesis is still read as SQL.
  EXPECT_EQ(wrap_page("  SELECT 1;  -- done\n", 50, 100, kLite),
            "SELECT * FROM (\nSELECT 1  -- done\n) AS __qv_page LIMIT 50 OFFSET 100");
  // The blanks here are U+3000 and U+00A0, so trimming has to know more than ASCII white space.
  // The limit is the largest 64-bit unsigned value and must print in full.
  EXPECT_EQ(wrap_page("\u3000SELECT 2\u00a0", 18446744073709551615ULL, 0, kPg),
            "SELECT * FROM (\nSELECT 2\n) AS __qv_page LIMIT 18446744073709551615 OFFSET 0");
}

// Only the outer list and alias change: the statement inside, even one holding the
// wrapper's own words in a literal, stays as written; other texts are no page.
TEST(RewrapPage, ReplacesTheOuterListOnly) {
  // The literal holds a complete close followed by LIMIT, so a search from the front would cut the
  // statement in two; only the last match is the wrapper's.
  const std::string inner = "SELECT 'x\n) AS __qv_page LIMIT 1' AS a, 2 AS b -- note";
  EXPECT_EQ(rewrap_page(wrap_page(inner, 5, 0, kPg), "p.\"1\", left(p.\"2\", 3)", "(\"1\", \"2\")"),
            "SELECT p.\"1\", left(p.\"2\", 3) FROM (\n" + inner + "\n) AS __qv_page(\"1\", \"2\") LIMIT 5 OFFSET 0");
  // With empty `alias_columns` nothing is written between the alias and LIMIT.
  EXPECT_EQ(rewrap_page(wrap_page("SELECT 1", 7, 0, kMy), "`a`", ""),
            "SELECT `a` FROM (\nSELECT 1\n) AS __qv_page LIMIT 7 OFFSET 0");
  // Each text fails a different check: the head is absent, the alias is another name, or no LIMIT
  // follows the alias.
  for (const char* text : {"SELECT 1", "SELECT * FROM (\nSELECT 1\n) AS other LIMIT 1",
                           "SELECT * FROM (\nSELECT 1\n) AS __qv_page"}) {
    EXPECT_EQ(rewrap_page(text, "a", ""), std::nullopt) << text;
  }
}

// The numbered form keeps the statement byte for byte on the lines it had, so an
// engine's "at line N" still counts the same; no page and no columns give none.
TEST(RewrapPageNumbered, KeepsTheStatementAndItsLines) {
  // Both columns are called id, the case that numbered names are for. The comment repeats the
  // wrapper's words without the line break before them, so it does not match as a close.
  const std::string inner = "SELECT a.id, b.id\nFROM a JOIN b ON a.id = b.id -- ) AS __qv_page LIMIT";
  const std::string wrapped = wrap_page(inner, 5, 10, kMy);
  // Taking the statement out of the page gives back what went in, since `inner` has no outer
  // blanks and no final semicolon.
  EXPECT_EQ(page_statement(wrapped), inner);
  EXPECT_EQ(rewrap_page_numbered(wrapped, 2, "*", SqlFlavor::Mysql),
            "WITH __qv_page(`c1`, `c2`) AS (\n" + inner + "\n) SELECT * FROM __qv_page LIMIT 5 OFFSET 10");
  // The flavor changes only the quoting of the numbered names. The select list is copied as given,
  // so its backticks stay even here.
  EXPECT_EQ(rewrap_page_numbered(wrapped, 1, "__qv_page.`c1`", SqlFlavor::Postgresql),
            "WITH __qv_page(\"c1\") AS (\n" + inner + "\n) SELECT __qv_page.`c1` FROM __qv_page LIMIT 5 OFFSET 10");
  // A column list cannot be empty, so zero columns give no text at all.
  EXPECT_EQ(rewrap_page_numbered(wrapped, 0, "*", SqlFlavor::Mysql), std::nullopt);
  // In the last text one line break ends the head and also begins the close. The close then starts
  // at 15, before the head's 16 bytes end, and there is no statement to return.
  for (const char* text : {"SELECT 1", "SELECT * FROM (\nSELECT 1\n) AS __qv_page", "SELECT * FROM (\n) AS __qv_page LIMIT 1"}) {
    EXPECT_EQ(page_statement(text), std::nullopt) << text;
    EXPECT_EQ(rewrap_page_numbered(text, 1, "*", SqlFlavor::Mysql), std::nullopt) << text;
  }
}

// The code point at a 1-based character position of a UTF-8 text.
std::string char_at(std::string_view text, std::size_t position) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes are skipped, so `seen` counts characters and not bytes.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (++seen == position) {
      // Takes in the continuation bytes that follow, so a character of several bytes comes back
      // whole.
      std::size_t end = i + 1;
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
      return std::string(text.substr(i, end - i));
    }
  }
  // An empty result means the position is past the end; the search loop in the next test stops on
  // it.
  return {};
}

// An engine counts positions in the wrapped text; mapped back, each must name the
// same character of the user's statement.
TEST(UnwrappedPosition, NamesTheSameCharacterInTheStatement) {
  struct Case {
    const char* name;
    std::string_view sql;
    std::string_view at;  // the character the engine's position names
  } cases[] = {
      {"plain", "SELECT nosuch FROM t", "n"},
      {"leading blanks", "  \n SELECT nosuch FROM t;", "n"},
      {"leading wide blank", "\u3000SELECT nosuch", "n"},
      {"multibyte before", "SELECT '\u00fc\u20ac', nosuch", "n"},
      {"last character", "SELECT 1 +", "+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wrapped = wrap_page(c.sql, 10, 0, kPg);
    std::size_t in_wrapped = 0;
    // Walks the wrapped text one character at a time, as an engine counting code points from 1
    // would.
    for (std::size_t p = 1; !char_at(wrapped, p).empty(); ++p) {
      // The first 16 characters are the wrapper's head, so the match has to lie in the statement.
      if (char_at(wrapped, p) == c.at && p > 16) {
        in_wrapped = p;
        break;
      }
    }
    // Position 0 would mean that the character was never found and the case tested nothing.
    ASSERT_GT(in_wrapped, 0u);
    auto back = unwrapped_position(c.sql, in_wrapped, kPg);
    ASSERT_TRUE(back.has_value());
    // Compares characters, not numbers. For "SELECT nosuch FROM t" the n is at 24 in the wrapped
    // text and 24 - 16 = 8 in the statement.
    EXPECT_EQ(char_at(c.sql, *back), c.at);
  }
}

// The statement has 8 characters after a head of 16, so 17 to 24 are the positions that map back.
// Both ends are tested, together with their neighbours outside.
TEST(UnwrappedPosition, APlaceInTheWrapperItselfIsNoPlaceInTheStatement) {
  const std::string_view sql = "SELECT 1";
  const std::string wrapped = wrap_page(sql, 10, 0, kPg);
  // Positions count from 1, so 0 names no character.
  EXPECT_FALSE(unwrapped_position(sql, 0, kPg));
  EXPECT_FALSE(unwrapped_position(sql, 1, kPg));   // the wrapper's SELECT
  EXPECT_FALSE(unwrapped_position(sql, 16, kPg));  // its line break
  EXPECT_EQ(unwrapped_position(sql, 17, kPg), 1u);
  EXPECT_EQ(unwrapped_position(sql, 24, kPg), 8u);
  EXPECT_FALSE(unwrapped_position(sql, 25, kPg));  // the line break after the statement
  EXPECT_FALSE(unwrapped_position(sql, wrapped.size(), kPg));
}

// The wrapped messages are ClickHouse's own for these statements run in wrap_page's
// text; the expected ones are what it says for the statement run alone.
TEST(UnwrappedErrorText, ClickHousePositionsCountTheStatementOnly) {
  constexpr auto kCh = SqlDialect::ClickHouse;
  // The end that several messages share; it opens with the text quoted from the failing place on.
  constexpr std::string_view kTail = ": ~ 1. . (SYNTAX_ERROR)";
  struct Case {
    const char* name;
    std::string sql;
    std::string wrapped;
    std::string want;
  };
  // The "~" is character 31 of the first statement and 31 + 16 = 47 of the wrapped text. In the
  // second, three leading blanks were trimmed, so 48 becomes 48 - 16 + 3 = 35. Its line stays 3
  // because the trimmed line break and the wrapper's first line cancel out.
  const Case cases[] = {
      {"one line: the line and column go", "SELECT id FROM items WHERE id ~ 1",
       "Syntax error: failed at position 47 (~) (line 2, col 31)" + std::string(kTail),
       "Syntax error: failed at position 31 (~)" + std::string(kTail)},
      {"several lines, blanks before", "\n  SELECT id\n FROM items WHERE id ~ 1;",
       "Syntax error: failed at position 48 (~) (line 3, col 22)" + std::string(kTail),
       "Syntax error: failed at position 35 (~) (line 3, col 22)" + std::string(kTail)},
      {"second line of a statement without blanks", "SELECT id\nFROM items WHERE id ~ 1",
       "Syntax error: failed at position 47 (~) (line 3, col 21)" + std::string(kTail),
       "Syntax error: failed at position 31 (~) (line 2, col 21)" + std::string(kTail)},
      {"a parenthesis as the token", "SELECT f(1))",
       "Syntax error: failed at position 28 ()) (line 2, col 12): ). (SYNTAX_ERROR)",
       "Syntax error: failed at position 12 ()): ). (SYNTAX_ERROR)"},
      {"a place in the wrapper goes", "SELECT 1",
       "Syntax error: failed at position 3 (*) (line 1, col 3): x",
       "Syntax error: failed (*): x"},
      {"the quoted rest loses the wrapper's close", "SELECT id FROM items WHERE id ~ 1",
       "Syntax error: failed at position 47 (~) (line 2, col 31): ~ 1\n) AS __qv_page LIMIT 500 OFFSET 0. . (SYNTAX_ERROR)",
       "Syntax error: failed at position 31 (~)" + std::string(kTail)},
      {"no position", "SELECT 1", "Unknown identifier nosuch", "Unknown identifier nosuch"},
      {"no number after the words", "SELECT 1", "failed at position x (y)", "failed at position x (y)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the whole message, so the words around the position must come through untouched as
    // well.
    EXPECT_EQ(unwrapped_error_text(c.wrapped, c.sql, kCh), c.want);
  }
  // Other engines say positions in their own ways, handled elsewhere.
  EXPECT_EQ(unwrapped_error_text(cases[0].wrapped, cases[0].sql, kPg), cases[0].wrapped);
}

}  // namespace
}  // namespace quorvelin::providers::auto_limit_wrap

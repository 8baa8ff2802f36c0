#include "services/assistant/dialects/keyword_scan.h"

#include <gtest/gtest.h>

#include <cctype>

#include "services/assistant/dialects/safe_functions.h"

namespace quorvelin::services::assistant::dialects::keyword_scan {
namespace {

using domain::SqlDialect;

// Words as "word" or "word(" when the next significant character opens a paren.
std::string words(std::string_view text, bool escapes, SqlDialect dialect) {
  std::string out;
  for (const Token& t : tokenize(text, escapes, dialect)) {
    if (!out.empty()) out += ' ';
    out += t.text;
    if (t.followed_by_paren) out += '(';
  }
  return out;
}

struct TokenCase {
  std::string text;
  std::string without_escapes;
  std::string with_escapes;
};

TEST(KeywordScan, TokenizerTable) {
  const TokenCase cases[] = {
      {"SELECT a FROM t", "SELECT a FROM t", "SELECT a FROM t"},
      {"SELECT 'DROP TABLE t'", "SELECT", "SELECT"},
      {"SELECT \"drop\" FROM t", "SELECT FROM t", "SELECT FROM t"},
      {"SELECT `drop` FROM t", "SELECT FROM t", "SELECT FROM t"},
      {"SELECT [drop] FROM t", "SELECT FROM t", "SELECT FROM t"},
      {"SELECT [a\\] drop", "SELECT drop", "SELECT drop"},
      {"SELECT 'it''s' x", "SELECT x", "SELECT x"},
      {"SELECT \"a\"\"b\" x", "SELECT x", "SELECT x"},
      // A backslash before the closing quote: the two passes disagree.
      {"SELECT 'a\\' drop", "SELECT drop", "SELECT"},
      {"SELECT 'a\\'' drop", "SELECT", "SELECT drop"},
      {"SELECT `a\\` drop", "SELECT drop", "SELECT drop"},
      {"SELECT 'unterminated drop", "SELECT", "SELECT"},
      {"SELECT [unterminated drop", "SELECT", "SELECT"},
      {"SELECT 1 -- drop\n, x", "SELECT 1 x", "SELECT 1 x"},
      {"SELECT 1 -- drop", "SELECT 1", "SELECT 1"},
      {"SELECT 1 /* drop */ x", "SELECT 1 x", "SELECT 1 x"},
      {"SELECT 1 /* unterminated drop", "SELECT 1", "SELECT 1"},
      {"SELECT /*/ drop */ x", "SELECT x", "SELECT x"},
      {"SELECT /*/ drop", "SELECT", "SELECT"},
      {"SELECT /*+ INDEX(t) */ a", "SELECT INDEX( t a", "SELECT INDEX( t a"},
      {"SELECT /*!50000 DROP */ 1", "SELECT 50000 DROP 1", "SELECT 50000 DROP 1"},
      {"SELECT /* a /* b */ drop */", "SELECT drop", "SELECT drop"},
      {"SELECT $$drop$$ x", "SELECT x", "SELECT x"},
      {"SELECT $tag$ drop $x$ $tag$ x", "SELECT x", "SELECT x"},
      {"SELECT $tag$ unterminated drop", "SELECT", "SELECT"},
      {"SELECT $1, $a drop", "SELECT 1 a drop", "SELECT 1 a drop"},
      {"SELECT $", "SELECT", "SELECT"},
      {"SELECT a$b$c FROM t", "SELECT a$b$c FROM t", "SELECT a$b$c FROM t"},
      {"SELECT f (1), g\n(2), h /* c */ (3), k -- c\n(4), m x", "SELECT f( 1 g( 2 h( 3 k( 4 m x",
       "SELECT f( 1 g( 2 h( 3 k( 4 m x"},
      {"SELECT g /*!50000(2)", "SELECT g( 50000( 2", "SELECT g( 50000( 2"},
      // Whether the server runs the hint's contents or skips them, f is called.
      {"SELECT f /*+ x */(1)", "SELECT f( x( 1", "SELECT f( x( 1"},
      {"SELECT f\u00A0(1), g\u2028(2), h\u3000(3)", "SELECT f( 1 g( 2 h( 3", "SELECT f( 1 g( 2 h( 3"},
      {"SELECT f\u200B(1)", "SELECT f 1", "SELECT f 1"},
      {"SELECT f /* unterminated (", "SELECT f", "SELECT f"},
      {"SELECT caf\u00E9, \u0661\u0662, x\u2167", "SELECT caf\u00E9 \u0661\u0662 x\u2167",
       "SELECT caf\u00E9 \u0661\u0662 x\u2167"},
      {"SELECT a\xff" "b", "SELECT a b", "SELECT a b"},
  };
  for (const TokenCase& c : cases) {
    EXPECT_EQ(words(c.text, false, SqlDialect::Postgres), c.without_escapes) << c.text;
    EXPECT_EQ(words(c.text, true, SqlDialect::Postgres), c.with_escapes) << c.text;
    // ASCII text is scanned byte by byte, other text by decoded characters: a
    // trailing comment holding a non-ASCII letter sends the same case down the
    // other path, which must find the same words.
    const std::string tail = c.text + "\n-- \u00e9";
    EXPECT_EQ(words(tail, false, SqlDialect::Postgres), c.without_escapes) << tail;
    EXPECT_EQ(words(tail, true, SqlDialect::Postgres), c.with_escapes) << tail;
  }
}

TEST(KeywordScan, LineCommentsFollowTheDialect) {
  struct Case {
    SqlDialect dialect;
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {SqlDialect::MySql, "SELECT 1 # drop\n, x", "SELECT 1 x"},
      {SqlDialect::ClickHouse, "SELECT 1 # drop\n, x", "SELECT 1 x"},
      {SqlDialect::Postgres, "SELECT 1 # 2 drop", "SELECT 1 2 drop"},
      {SqlDialect::SqlServer, "SELECT a FROM #t drop", "SELECT a FROM t drop"},
      {SqlDialect::Oracle, "SELECT a# drop", "SELECT a drop"},
      {SqlDialect::Sqlite, "SELECT 1 # drop", "SELECT 1 drop"},
      {SqlDialect::MySql, "SELECT a--1 drop", "SELECT a 1 drop"},
      {SqlDialect::MySql, "SELECT a-- drop", "SELECT a"},
      {SqlDialect::MySql, "SELECT a--\tdrop", "SELECT a"},
      {SqlDialect::MySql, "SELECT a--", "SELECT a"},
      {SqlDialect::MySql, "SELECT a--\u00A0drop", "SELECT a drop"},
      {SqlDialect::Postgres, "SELECT a--1 drop", "SELECT a"},
      {SqlDialect::MySql, "SELECT f --1\n(1)", "SELECT f 1( 1"},
      {SqlDialect::MySql, "SELECT f # c\n(1)", "SELECT f( 1"},
      {SqlDialect::Postgres, "SELECT f # (1)", "SELECT f 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(words(c.text, false, c.dialect), c.expected) << c.text;
  }
}

TEST(KeywordScan, CheckTable) {
  struct Case {
    std::string_view text;
    VerdictKind kind;
    std::string_view reason;
  };
  const Case cases[] = {
      {"", VerdictKind::Read, ""},
      {"SELECT 'DROP TABLE t'", VerdictKind::Read, ""},
      {"SELECT \"drop\" FROM t", VerdictKind::Read, ""},
      {"SELECT [drop] FROM t", VerdictKind::Read, ""},
      {"SELECT 1 -- drop", VerdictKind::Read, ""},
      {"SELECT $$drop$$", VerdictKind::Read, ""},
      {"SELECT /*!50000 DROP */ 1", VerdictKind::Blocked, "'DROP' is not a read. Blocked."},
      {"SELECT call FROM t", VerdictKind::Blocked, "'CALL' is not a read. Blocked."},
      {"SELECT load FROM t", VerdictKind::Blocked, "'LOAD' is not a read. Blocked."},
      {"SELECT created_at, do_not_call FROM t", VerdictKind::Read, ""},
      {"SELECT NEXT VALUE FOR s", VerdictKind::Blocked, "'NEXT VALUE FOR' advances a sequence. Blocked."},
      {"select next value", VerdictKind::Blocked, "'NEXT VALUE FOR' advances a sequence. Blocked."},
      {"SELECT Next /* x */ Value", VerdictKind::Blocked, "'NEXT VALUE FOR' advances a sequence. Blocked."},
      {"SELECT value, next FROM t", VerdictKind::Read, ""},
      {"SELECT replace(name, 'a', 'b') FROM t", VerdictKind::Read, ""},
      {"SELECT insert(s, 1, 2, 'x')", VerdictKind::Read, ""},
      {"REPLACE INTO t VALUES (1)", VerdictKind::ProposeAsText,
       "'REPLACE' writes or locks rows. Propose as text - the user will confirm and run it via the UI."},
      {"SELECT update(1)", VerdictKind::ProposeAsText,
       "'UPDATE' writes or locks rows. Propose as text - the user will confirm and run it via the UI."},
      {"merge INTO t", VerdictKind::ProposeAsText,
       "'MERGE' writes or locks rows. Propose as text - the user will confirm and run it via the UI."},
      {"SELECT a FROM t FOR KEY SHARE", VerdictKind::ProposeAsText,
       "A locking read (FOR SHARE) holds row locks. Propose as text instead."},
      {"SELECT a FROM t FOR share", VerdictKind::ProposeAsText,
       "A locking read (FOR SHARE) holds row locks. Propose as text instead."},
      {"SELECT share FROM t", VerdictKind::Read, ""},
      {"SELECT a FROM t FOR UPDATE", VerdictKind::ProposeAsText,
       "'UPDATE' writes or locks rows. Propose as text - the user will confirm and run it via the UI."},
      {"SELECT pg_sleep /* x */ (1)", VerdictKind::Blocked,
       "Function 'pg_sleep' has side effects or reaches the server. Blocked."},
      {"SELECT PG_SLEEP(1)", VerdictKind::Blocked,
       "Function 'pg_sleep' has side effects or reaches the server. Blocked."},
      {"SELECT pg_sleep FROM t", VerdictKind::Read, ""},
      // Every blocked hit beats every propose hit; the earliest hit of a pass wins.
      {"DELETE FROM t WHERE a = pg_sleep(1)", VerdictKind::Blocked,
       "Function 'pg_sleep' has side effects or reaches the server. Blocked."},
      {"UPDATE t SET a = 1 FOR SHARE", VerdictKind::ProposeAsText,
       "'UPDATE' writes or locks rows. Propose as text - the user will confirm and run it via the UI."},
      {"SELECT drop, vacuum", VerdictKind::Blocked, "'DROP' is not a read. Blocked."},
      {"SELECT 'unterminated DROP", VerdictKind::Read, ""},
      {"SELECT drop 'unterminated", VerdictKind::Blocked, "'DROP' is not a read. Blocked."},
  };
  for (const Case& c : cases) {
    StatementVerdict v = check_locking_and_sequences(tokenize(c.text, false, domain::SqlDialect::Postgres),
                                                     &safe_functions::is_blocked_postgres);
    EXPECT_EQ(v.kind, c.kind) << c.text << ": " << v.reason;
    EXPECT_EQ(v.reason, c.reason) << c.text;
  }
}

TEST(KeywordScan, EveryListedKeyword) {
  for (std::string_view word :
       {"TRUNCATE", "DROP", "ALTER", "CREATE", "GRANT", "REVOKE", "CALL", "EXEC", "EXECUTE", "COPY", "VACUUM",
        "ATTACH", "DETACH", "RENAME", "LOCK", "DO", "LOAD", "OUTFILE", "DUMPFILE", "KILL", "SHUTDOWN", "OPTIMIZE",
        "REINDEX", "NOTIFY", "LISTEN", "NEXTVAL"}) {
    std::string lower(word);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    StatementVerdict v = check_locking_and_sequences(tokenize("SELECT " + lower + " x", false, SqlDialect::Postgres),
                                                     &safe_functions::is_blocked_postgres);
    EXPECT_EQ(v.reason, "'" + std::string(word) + "' is not a read. Blocked.");
  }
  for (std::string_view word : {"INSERT", "UPDATE", "DELETE", "MERGE", "UPSERT", "REPLACE"}) {
    StatementVerdict v = check_locking_and_sequences(tokenize(std::string(word) + " x", false, SqlDialect::Postgres),
                                                     &safe_functions::is_blocked_postgres);
    EXPECT_EQ(v.kind, VerdictKind::ProposeAsText) << word;
  }
  // Only INSERT and REPLACE double as harmless function names.
  for (std::string_view word : {"UPDATE", "DELETE", "MERGE", "UPSERT"}) {
    StatementVerdict v = check_locking_and_sequences(tokenize(std::string(word) + "(1)", false, SqlDialect::Postgres),
                                                     &safe_functions::is_blocked_postgres);
    EXPECT_EQ(v.kind, VerdictKind::ProposeAsText) << word;
  }
}

TEST(KeywordScan, TrimAndDecode) {
  EXPECT_EQ(trim_unicode("\u00A0\u2028 SELECT 1 \u3000\u0085"), "SELECT 1");
  EXPECT_EQ(trim_unicode("\u200BSELECT"), "\u200BSELECT");  // not white space
  EXPECT_EQ(trim_unicode("  "), "");
  // ASCII spaces are trimmed bytewise; a non-ASCII edge is still decoded.
  EXPECT_EQ(trim_unicode(" \t\u3000SELECT 1\u00A0\n "), "SELECT 1");
  EXPECT_EQ(trim_unicode(" SELECT\u200B "), "SELECT\u200B");
  EXPECT_EQ(trim_unicode("\t\xff SELECT 1 \xe2\x80"), "\xff SELECT 1 \xe2\x80");
  EXPECT_EQ(trim_unicode(" \u3000 \u0085\r\n"), "");
  for (std::string_view text : {"", "SELECT 1", "a\xed\xa0\x80", "a\xe0\x80\x80", "a\xf4\x90\x80\x80",
                                "a\xe2\x80", "\xe2\x80" "a", "\x80", "\xc1\xbf", "\xf5\x80\x80\x80",
                                "\u00e9\U0001F600x", "\xf4\x8f\xbf\xbf", "\xed\x9f\xbf"}) {
    bool decoded_valid = true;
    decode_utf8(text, &decoded_valid);
    EXPECT_EQ(is_valid_utf8(text), decoded_valid) << testing::PrintToString(std::string(text));
  }
  bool valid = true;
  decode_utf8("a\xed\xa0\x80", &valid);  // a surrogate
  EXPECT_FALSE(valid);
  decode_utf8("a\xe0\x80\x80", &valid);  // overlong
  EXPECT_FALSE(valid);
  decode_utf8("a\xf4\x90\x80\x80", &valid);  // past U+10FFFF
  EXPECT_FALSE(valid);
  decode_utf8("a\xe2\x80", &valid);  // cut short
  EXPECT_FALSE(valid);
  auto chars = decode_utf8("\u00e9\U0001F600x", &valid);
  EXPECT_TRUE(valid);
  ASSERT_EQ(chars.size(), 3u);
  EXPECT_EQ(chars[1].cp, 0x1F600u);
  EXPECT_EQ(chars[2].offset, 6u);
}

}  // namespace
}  // namespace quorvelin::services::assistant::dialects::keyword_scan

// Lexical rules per dialect, through the public tokenizer.
#include <gtest/gtest.h>

#include "test_util.h"

namespace sqlparse {
namespace {

// Kinds and values of a text's tokens as "Kind:value" joined by spaces (End left out).
std::string describe(std::string_view text, Dialect dialect) {
  // A text the lexer refuses comes back as "error: " plus its message, so a case that fails
  // unexpectedly shows the reason in the EXPECT_EQ output instead of touching tokens that do not
  // exist.
  auto tokens = tokenize(text, dialect);
  if (!tokens) return "error: " + tokens.error().message;
  // Indexed by the numeric value of TokenKind, so the entries must stay in the enum's order; a
  // kind added in the middle would shift every later name.
  static constexpr const char* kNames[] = {"W", "Q", "S", "N", "P", "O", "(", ")", "[", "]", "{", "}", ",", ";", ".", "End"};
  std::string out;
  for (const Token& t : tokens.value()) {
    if (t.kind == TokenKind::End) break;
    if (!out.empty()) out += ' ';
    out += kNames[static_cast<int>(t.kind)];
    out += ':';
    // The value is the decoded content, not the spelling: the source 'u\nv' with a backslash
    // escape gives a real line break, and "a""b" gives a"b.
    out += t.value;
  }
  return out;
}

// Each case fixes one dialect's reading as a string. The first colon after the kind is the
// separator, so the cast operator shows as "O:::" and the parameter :n as "P::n".
TEST(Lexer, DialectRules) {
  struct Case {
    Dialect dialect;
    const char* text;
    const char* tokens;
  };
  // The same characters may differ by dialect: in MySQL "--1" is two minus operators and a number,
  // because a comment there needs a blank after the dashes, while "-- c" on the next line
  // vanishes.
  const Case cases[] = {
      {Dialect::PostgreSql, "SELECT $$a'b$$, $t$x$$y$t$", "W:SELECT S:a'b ,:, S:x$$y"},
      {Dialect::PostgreSql, "E'a\\'b' 'c\\'", "S:a'b S:c\\"},
      {Dialect::PostgreSql, "a /* x /* y */ z */ b", "W:a W:b"},
      {Dialect::PostgreSql, "a->>'k' b@>c d=-1 e::int $1", "W:a O:->> S:k W:b O:@> W:c W:d O:= O:- N:1 W:e O::: W:int P:$1"},
      {Dialect::PostgreSql, "\"a\"\"b\" x.\"y\"", "Q:a\"b W:x .:. Q:y"},
      // PostgreSQL ends a line comment at a lone CR as at LF; MySQL and SQLite do not.
      {Dialect::PostgreSql, "a -- c\rb -- d\r\nc", "W:a W:b W:c"},
      {Dialect::MySql, "a -- c\rb\nc", "W:a W:c"},
      {Dialect::Sqlite, "a -- c\rb\nc", "W:a W:c"},
      {Dialect::MySql, "`a``b` \"s\\\"t\" 'u\\nv' # c\n x", "Q:a`b S:s\"t S:u\nv W:x"},
      {Dialect::MySql, "1abc 0x1F 1e3 --1\n-- c\n y", "W:1abc N:0x1F N:1e3 O:- O:- N:1 W:y"},
      {Dialect::MySql, "/*!50000 DROP */ /*+ hint */ @a @@global.b", "W:DROP P:@a P:@@global.b"},
      {Dialect::MySqlNoBackslashEscapes, "'a\\' b", "S:a\\ W:b"},
      {Dialect::Sqlite, "[a b] ?1 :n @v $w", "Q:a b P:?1 P::n P:@v P:$w"},
      {Dialect::MsSql, "[a]]b] N'x' #t ##g @v a+=1 /* a /* b */ c */ z", "Q:a]b S:x W:#t W:##g P:@v W:a O:+= N:1 W:z"},
      {Dialect::ClickHouse, "{p:UInt8} t.1 'a\\'b' # c\n x", "P:{p:UInt8} W:t .:. N:1 S:a'b W:x"},
      {Dialect::Generic, ":1 :name ? $2", "P::1 P::name P:? P:$2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(dialect_name(c.dialect)) + ": " + c.text);
    EXPECT_EQ(describe(c.text, c.dialect), c.tokens);
  }
}

TEST(Lexer, UnterminatedPartsFail) {
  struct Case {
    Dialect dialect;
    const char* text;
    std::size_t offset;
  };
  const Case cases[] = {
      {Dialect::PostgreSql, "SELECT 'abc", 7},  {Dialect::PostgreSql, "SELECT $$abc", 7},
      {Dialect::PostgreSql, "a /* /* */", 2},   {Dialect::MySql, "SELECT `a", 7},
      {Dialect::MySql, "SELECT 'a\\'", 7},     {Dialect::MySql, "SELECT /*! 1", 12},
      {Dialect::MsSql, "SELECT [a", 7},         {Dialect::ClickHouse, "{p:UInt8", 0},
      {Dialect::Sqlite, "SELECT \"a", 7},       {Dialect::PostgreSql, "SELECT \x01", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = tokenize(c.text, c.dialect);
    // An ASSERT, because the next line reads error(), which only a failed result holds.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().offset, c.offset);
  }
}

TEST(Lexer, SpansCoverTheSourceText) {
  const std::string text = "SELECT \"Na me\", 'it''s' FROM [dbo].t";
  auto r = tokenize(text, Dialect::MsSql);
  ASSERT_TRUE(r);
  std::vector<std::string> pieces;
  for (const Token& t : r.value())
    if (t.kind != TokenKind::End) pieces.emplace_back(source_text(text, t.span));
  // Spans keep the quotes, brackets and doubled quotes that the token values drop, so the pieces
  // are compared in their source spelling.
  EXPECT_EQ(pieces, (std::vector<std::string>{"SELECT", "\"Na me\"", ",", "'it''s'", "FROM", "[dbo]", ".", "t"}));
  // End is a real last token in the result, which is why the loop above filters it out. The
  // indexes below count tokens from 0: 1 is "Na me" and 5 is [dbo].
  EXPECT_EQ(r.value().back().kind, TokenKind::End);
  EXPECT_EQ(r.value()[1].quote, QuoteStyle::Double);
  EXPECT_EQ(r.value()[5].quote, QuoteStyle::Bracket);
}

}  // namespace
}  // namespace sqlparse

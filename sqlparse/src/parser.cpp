/*
 * Turns SQL text into a list of statements, or into a single Error when it cannot. parse builds a
 * Parser and calls parse_all, which loops over the statements, while parse_statement picks a
 * sub-parser from the first word and the dialect. The token helpers share one cursor, pos_, over a
 * buffer that is filled from the lexer on demand. The accept helpers leave the cursor alone on a
 * mismatch, whereas the expect helpers throw Failure, which unwinds to parse. The reserved-word
 * tests decide where a name or alias stops and the next clause begins.
 */
#include <algorithm>

#include "parser_impl.h"
#include "word_set.h"

namespace sqlparse {

Result<Statements> parse(std::string_view text, Dialect dialect, ParseOptions options) {
  try {
    detail::Parser parser(text, dialect, options);
    // A failure in a later statement discards the earlier ones too, since parse_all hands over its
    // list only when it returns.
    return parser.parse_all();
  } catch (detail::Failure& f) {
    // Caught by non-const reference so that the Error can be moved out. Exceptions of other types,
    // such as std::bad_alloc, pass through to the caller.
    return std::move(f.error);
  }
}

}  // namespace sqlparse

namespace sqlparse::detail {

Upper::Upper(std::string_view s) {
  n = std::min(s.size(), sizeof(buf));
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[i];
    // ASCII letters alone are shifted, 'a' (97) to 'A' (65). Bytes of multi-byte characters stay
    // as they are, and the locale plays no part.
    buf[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  // The loop has already copied the first 40 bytes; clearing n keeps a long word from matching by
  // its prefix. The longest word in the tables below, SQL_CALC_FOUND_ROWS, has 19 characters.
  if (s.size() > sizeof(buf)) n = 0;  // too long to be a keyword
}

// Has no length limit, unlike Upper, and returns a string that owns its characters.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

Parser::Parser(std::string_view text, Dialect dialect, ParseOptions options)
    : text_(text), dialect_(dialect), max_depth_(options.max_depth), lexer_(text, dialect) {}

// Lexes just far enough to make token pos_ + k available. Lexing is lazy, so a lexical error
// surfaces when the parser first looks at that spot, and any peek can therefore throw.
const Token& Parser::peek_slow(std::size_t k) {
  while (tokens_.size() <= pos_ + k) {
    // Looking past the end yields the End token again, and the lexer is not called after it. With
    // SELECT, 1 and End buffered and pos_ at 0, peek(5) returns End.
    if (!tokens_.empty() && tokens_.back().kind == TokenKind::End) return tokens_.back();
    auto t = lexer_.next();
    if (!t) throw Failure{t.error()};
    tokens_.push_back(std::move(t).value());
  }
  return tokens_[pos_ + k];
}

const Token& Parser::next() {
  const Token& t = peek();
  // The cursor never moves past End, so loops may call next at the end of input without running
  // off the buffer. End does not touch prev_end_ either, which keeps trailing blanks out of spans.
  if (t.kind != TokenKind::End) {
    ++pos_;
    prev_end_ = t.span.end;
  }
  // The reference outlives the step forward because buffered tokens keep their address until
  // parse_all drops them.
  return t;
}

bool Parser::peek_kws(std::initializer_list<std::string_view> kws) {
  std::size_t k = 0;
  for (auto kw : kws)
    if (!peek_kw(kw, k++)) return false;
  return true;
}

bool Parser::accept_kw(std::string_view kw) {
  if (!peek_kw(kw)) return false;
  next();
  return true;
}

// Takes the whole sequence or nothing: all words are checked before the first is consumed, so a
// caller can try another sequence after a false result.
bool Parser::accept_kws(std::initializer_list<std::string_view> kws) {
  if (!peek_kws(kws)) return false;
  for (std::size_t i = 0; i < kws.size(); ++i) next();
  return true;
}

void Parser::expect_kw(std::string_view kw) {
  if (!accept_kw(kw)) fail_expected(kw);
}

// Consumes word by word, so the error names the first word that is missing and points at the token
// found in its place.
void Parser::expect_kws(std::initializer_list<std::string_view> kws) {
  for (auto kw : kws) expect_kw(kw);
}

bool Parser::accept(TokenKind k) {
  if (!peek_is(k)) return false;
  next();
  return true;
}

void Parser::expect(TokenKind k, std::string_view what) {
  if (!accept(k)) fail_expected(what);
}

bool Parser::peek_op(std::string_view op, std::size_t k) {
  const Token& t = peek(k);
  // The text is compared exactly, with no case folding, and the kind check keeps a string or
  // quoted name with the same characters from passing as an operator.
  return t.kind == TokenKind::Operator && t.value == op;
}

bool Parser::accept_op(std::string_view op) {
  if (!peek_op(op)) return false;
  next();
  return true;
}

void Parser::expect_op(std::string_view op) {
  if (!accept_op(op)) fail_expected(op);
}

// Reports the position of the next unread token, so call it before consuming the offending one.
// The offset goes both into the message and into the Error itself.
void Parser::fail(const std::string& message) {
  std::size_t at = peek().span.begin;
  throw Failure{Error{message + " at offset " + std::to_string(at), at}};
}

void Parser::fail_expected(std::string_view what) {
  const Token& t = peek();
  // The excerpt is cut from the source text rather than from the token's value, so the user sees
  // what was typed, quotes included.
  std::string found = t.kind == TokenKind::End ? "end of input" : std::string(source_text(text_, t.span));
  if (found.size() > 40) found = found.substr(0, 40) + "...";
  fail("Expected " + std::string(what) + ", found: " + found);
}

void Parser::fail_depth() {
  // Uses a token that is already buffered instead of peeking, so the depth error cannot be
  // replaced by a lexical one. pos_ may stand one past the last buffered token, hence the clamp;
  // with nothing buffered the offset is 0.
  std::size_t at = tokens_.empty() ? 0 : tokens_[std::min(pos_, tokens_.size() - 1)].span.begin;
  throw Failure{Error{"Statement is nested too deeply at offset " + std::to_string(at), at}};
}

// ---------------------------------------------------------------- names

namespace {

// Words that cannot be a bare column name in the general case. is_reserved_for_column applies the
// dialect exceptions before it looks here, so adding a word affects every dialect without such an
// exception.
const WordSet& column_reserved() {
  static const WordSet words = {
      "ALL",    "AND",     "AS",        "ASC",    "BETWEEN", "BY",     "CASE",      "CHECK",
      "COLLATE", "CONSTRAINT", "CREATE", "CROSS", "DESC",    "DISTINCT", "ELSE",    "END",
      "EXCEPT", "FETCH",   "FOR",       "FOREIGN", "FROM",   "FULL",   "GROUP",     "HAVING",
      "IN",     "INNER",   "INTERSECT", "INTO",   "IS",      "JOIN",   "LEFT",      "LIKE",
      "LIMIT",  "NATURAL", "NOT",       "NULL",   "OFFSET",  "ON",     "OR",        "ORDER",
      "OUTER",  "PRIMARY", "REFERENCES", "RETURNING", "RIGHT", "SELECT", "THEN",    "UNION",
      "UNIQUE", "USING",   "WHEN",      "WHERE",  "WINDOW",  "WITH",   "TABLE",     "TO",
      "DROP",   "ALTER",   "INSERT",    "UPDATE", "DELETE",  "SET",    "VALUES",    "GRANT",
      "LATERAL", "ANALYZE", "ANALYSE",  "ONLY",   "SOME",    "ANY",    "DEFAULT",   "ILIKE",
      "SIMILAR", "ARRAY",  "CAST",      "TRUE",   "FALSE",   "EXISTS", "INTERVAL",  "REGEXP",
      "RLIKE",  "GLOB",    "ESCAPE",    "OVER",   "DO",      "LIMIT",  "ISNULL",    "NOTNULL",
  };
  return words;
}

// Words that may name a column but must not be taken as an alias without AS. In FROM t FINAL, for
// instance, FINAL would otherwise become the alias of t and the clause would be lost.
const WordSet& alias_reserved() {
  static const WordSet words = {
      "PREWHERE", "SETTINGS", "FORMAT", "FINAL",  "SAMPLE",   "GLOBAL",   "ASOF",   "SEMI",
      "ANTI",     "PASTE",    "OPTION", "QUALIFY", "TABLESAMPLE", "USE",  "FORCE",  "IGNORE",
      "STRAIGHT_JOIN", "APPLY", "LOCK", "OUTPUT", "TOP",   "PARTITION", "MINUS",  "NOLOCK",
      "WINDOW",   "LIMIT",    "OFFSET", "FETCH",  "INDEXED",  "NOT",      "LEFT",   "RIGHT",
      "ARRAY",    "ANY",      "ALL",    "KEY",      "FILTER",   "WITHIN",
  };
  return words;
}

// T-SQL needs no semicolon between statements, so a word that can start one ends
// the statement before it: never an alias, even after AS.
const WordSet& mssql_statement_starts() {
  // ELSE and END start no statement themselves, but inside IF and BEGIN blocks they end the one
  // before them.
  static const WordSet words = {
      "ALTER",    "BACKUP",   "BEGIN",     "BREAK",      "BULK",     "CHECKPOINT", "CLOSE",    "COMMIT",
      "CONTINUE", "CREATE",   "DBCC",      "DEALLOCATE", "DECLARE",  "DELETE",     "DENY",     "DISABLE",
      "DROP",     "DUMP",     "ELSE",      "ENABLE",     "END",      "EXEC",       "EXECUTE",  "FETCH",
      "GET",      "GO",       "GOTO",      "GRANT",      "IF",       "INSERT",     "KILL",     "LOAD",
      "MERGE",    "MOVE",     "OPEN",      "PRINT",      "RAISERROR", "READTEXT",  "RECEIVE",  "RECONFIGURE",
      "RESTORE",  "RETURN",   "REVERT",    "REVOKE",     "ROLLBACK", "SAVE",       "SELECT",   "SEND",
      "SET",      "SETUSER",  "SHUTDOWN",  "THROW",      "TRUNCATE", "UPDATE",     "UPDATETEXT", "USE",
      "WAITFOR",  "WHILE",    "WITH",      "WRITETEXT",
  };
  return words;
}

}  // namespace

bool Parser::starts_mssql_statement(const Token& t) const {
  if (!mssql() || t.kind != TokenKind::Word) return false;
  // The view points into u, so u has to stay a named local for as long as the view is used.
  Upper u(t.value);
  return mssql_statement_starts().count(u.view()) > 0;
}

// Tells whether a bare word is barred as a name. Quoted identifiers are never reserved. The
// dialect checks run from specific to general, and the first that applies decides, so their order
// matters.
bool Parser::is_reserved_for_column(const Token& t) const {
  if (t.kind != TokenKind::Word) return false;
  Upper u(t.value);
  std::string_view w = u.view();
  if (mssql() && w == "TOP") return true;
  if (clickhouse() && w == "FINAL") return true;
  // Must come before the shared table, which lists all three words and would reserve them.
  if (clickhouse() && (w == "ANY" || w == "ARRAY" || w == "DEFAULT")) return false;
  if (mysql()) {
    static const WordSet mysql_words = {
        "DIV",     "MOD",       "XOR",      "SEPARATOR", "MATCH",    "CONVERT",   "KEY",      "KEYS",
        "INDEX",   "PROCEDURE", "DATABASE", "DATABASES", "SCHEMA",   "SCHEMAS",   "CHANGE",   "CONDITION",
        "CURSOR",  "DECLARE",   "DELAYED",  "DUAL",      "ELSEIF",   "ENCLOSED",  "ESCAPED",  "EXIT",
        "EXPLAIN", "FORCE",     "FULLTEXT", "HIGH_PRIORITY", "IGNORE", "INFILE",  "KILL",     "LEAVE",
        "LINES",   "LOAD",      "LOCK",     "LOOP",      "LOW_PRIORITY", "OPTIMIZE", "OPTION", "OUTFILE",
        "PURGE",   "RANGE",     "READ",     "RELEASE",   "RENAME",   "REPEAT",    "REPLACE",  "REQUIRE",
        "RESIGNAL", "RETURN",   "REVOKE",   "SHOW",      "SIGNAL",   "SPATIAL",   "SQL",      "STRAIGHT_JOIN",
        "TERMINATED", "TRIGGER", "UNDO",    "UNLOCK",    "UNSIGNED", "USAGE",     "USE",      "WHILE",
        "WRITE",   "ZEROFILL",  "CALL",     "DISTINCTROW", "STARTING", "OPTIONALLY", "SQL_BIG_RESULT",
        "SQL_SMALL_RESULT", "SQL_CALC_FOUND_ROWS", "INOUT", "OUT", "ITERATE", "MODIFIES", "READS",
    };
    // The shared table holds INTERVAL, so MySQL has to leave here to keep it usable as a name.
    if (w == "INTERVAL") return false;
    if (mysql_words.count(w)) return true;
  }
  // These words stay reserved for PostgreSQL and Generic, which fall through to the shared table.
  if ((sqlite() || mysql() || mssql() || clickhouse()) && (w == "ANALYZE" || w == "ANALYSE" || w == "ONLY" || w == "DO"))
    return false;
  return column_reserved().count(w) > 0;
}

// Stricter than the column test: whatever is reserved there is reserved here as well. A word
// wrongly let through would swallow the start of the next clause, as LEFT would in FROM t LEFT
// JOIN u.
bool Parser::is_reserved_for_alias(const Token& t) const {
  if (t.kind != TokenKind::Word) return false;
  if (is_reserved_for_column(t) || starts_mssql_statement(t)) return true;
  Upper u(t.value);
  std::string_view w = u.view();
  // Repeated because ClickHouse exempts ANY, ARRAY and DEFAULT as column names; as bare aliases
  // they remain barred there.
  if (w == "ANY" || w == "ARRAY" || w == "DEFAULT" || w == "ALL") return true;
  if ((clickhouse() || generic()) && (w == "PREWHERE" || w == "SETTINGS" || w == "FORMAT")) return true;
  return alias_reserved().count(w) > 0;
}

bool Parser::peek_identifier(std::size_t k) {
  const Token& t = peek(k);
  if (t.kind == TokenKind::QuotedIdentifier) return true;
  return t.kind == TokenKind::Word && !is_reserved_for_column(t);
}

Ident Parser::ident_from(const Token& t) {
  Ident id;
  id.value = t.value;
  // The quote style records whether the name was quoted, which the value alone does not show.
  id.quote = t.kind == TokenKind::QuotedIdentifier ? t.quote : QuoteStyle::None;
  id.span = t.span;
  return id;
}

Ident Parser::parse_identifier() {
  if (!peek_identifier()) fail_expected("an identifier");
  return ident_from(next());
}

// Only the first part has to be unreserved. After a dot any word is accepted, so t.select parses
// as two parts.
ObjectName Parser::parse_object_name() {
  ObjectName name;
  std::size_t begin = start();
  name.parts.push_back(parse_identifier());
  while (peek_is(TokenKind::Dot)) {
    // Looks beyond the dot before consuming it. In t.* the dot is followed by no name, so it stays
    // unread for the caller.
    const Token& after = peek(1);
    if (after.kind != TokenKind::Word && after.kind != TokenKind::QuotedIdentifier) break;
    next();
    name.parts.push_back(ident_from(next()));
  }
  name.span = span_from(begin);
  return name;
}

// Needs at least one name: an empty pair of parentheses and a trailing comma both fail in
// parse_identifier.
std::vector<Ident> Parser::parse_ident_list_in_parens() {
  expect(TokenKind::LParen, "(");
  std::vector<Ident> out;
  do {
    out.push_back(parse_identifier());
  } while (accept(TokenKind::Comma));
  expect(TokenKind::RParen, ")");
  return out;
}

// Returns nullopt without consuming anything when no alias follows. Once AS has been read there is
// no way back: an alias must follow, or the parse fails.
std::optional<Ident> Parser::parse_optional_alias(bool table_context) {
  if (accept_kw("AS")) {
    const Token& t = peek();
    if (t.kind == TokenKind::String && (mysql() || sqlite() || mssql())) {
      Ident id;
      id.value = t.value;
      id.span = t.span;
      // Marked as quoted because the name came from a string literal; ident_from would record no
      // quotes for such a token.
      id.quote = QuoteStyle::Double;
      next();
      return id;
    }
    // Comes before the lenient rule below, which would accept the word. In T-SQL, SELECT 1 AS
    // SELECT is an error.
    if (starts_mssql_statement(t)) fail_expected("an alias");
    if (t.kind == TokenKind::QuotedIdentifier || (t.kind == TokenKind::Word && !is_reserved_for_column(t)))
      return ident_from(next());
    // AS makes the meaning plain, so even a reserved word will do, as in SELECT 1 AS order.
    // PostgreSQL table aliases are the exception and fail below.
    if (t.kind == TokenKind::Word && (!pg() || !table_context)) return ident_from(next());
    fail_expected("an alias");
  }
  const Token& t = peek();
  if (t.kind == TokenKind::QuotedIdentifier) return ident_from(next());
  // Without AS, a string counts as an alias for columns but not for tables.
  if (t.kind == TokenKind::String && !table_context && (mysql() || sqlite() || mssql())) {
    Ident id;
    id.value = t.value;
    id.span = t.span;
    id.quote = QuoteStyle::Double;
    next();
    return id;
  }
  if (t.kind == TokenKind::Word && !is_reserved_for_alias(t)) {
    if (table_context && (peek_kws({"FOR", "SYSTEM_TIME"}))) return std::nullopt;
    return ident_from(next());
  }
  return std::nullopt;
}

std::optional<TableAlias> Parser::parse_optional_table_alias() {
  std::size_t begin = start();
  auto name = parse_optional_alias(true);
  if (!name) return std::nullopt;
  TableAlias alias;
  alias.name = std::move(*name);
  // In T-SQL the parenthesis is left for the caller, since a hint such as (NOLOCK) can stand
  // there.
  if (peek_is(TokenKind::LParen) && !mssql()) alias.columns = parse_ident_list_in_parens();
  alias.span = span_from(begin);
  return alias;
}

// ---------------------------------------------------------------- statements

Statements Parser::parse_all() {
  Statements out;
  while (true) {
    // Empty statements produce nothing, so a text of semicolons alone gives an empty list.
    while (accept(TokenKind::Semicolon)) {
    }
    if (peek_is(TokenKind::End)) break;
    std::size_t begin = start();
    StatementPtr st = parse_statement();
    // Covers first to last consumed token, without the semicolon. In "SELECT 1 ; SELECT 2" the
    // spans run from 0 to 8 and from 11 to 19.
    st->span = span_from(begin);
    // Catches a sub-parser that stopped early. This check also buffers the terminator, which thus
    // survives the drop below as token 0.
    if (!at_statement_end()) fail_expected("end of statement");
    out.push_back(std::move(st));
    // Nothing looks back across a statement boundary: drop the consumed tokens.
    tokens_.drop_front(pos_);
    // Must go with the drop: the remaining tokens have moved to the front, and positions taken
    // with mark before it no longer apply.
    pos_ = 0;
  }
  return out;
}

// Chooses by the first word, which stays unread for the sub-parsers; CALL and USE, handled in
// place, consume it themselves. A word whose dialect test fails falls through to the later checks
// and finally to the error.
StatementPtr Parser::parse_statement() {
  DepthGuard guard(*this);
  const Token& t = peek();
  std::size_t begin = t.span.begin;
  // A leading parenthesis can only open a query here, as in (SELECT 1) UNION (SELECT 2).
  if (t.kind == TokenKind::LParen) {
    auto st = std::make_unique<QueryStatement>();
    st->query = parse_query();
    return st;
  }
  if (t.kind != TokenKind::Word) fail_expected("an SQL statement");
  Upper u(t.value);
  std::string_view w = u.view();

  if (w == "SELECT" || w == "WITH" || w == "VALUES" || (w == "TABLE" && (pg() || mysql()))) {
    auto st = std::make_unique<QueryStatement>();
    st->query = parse_query();
    return st;
  }
  if (w == "INSERT" || (w == "REPLACE" && (mysql() || sqlite()))) return parse_insert();
  if (w == "UPDATE") return parse_update();
  if (w == "DELETE") return parse_delete();
  if (w == "MERGE" && !sqlite() && !mysql()) return parse_merge();
  if (w == "EXPLAIN") return parse_explain();
  if ((w == "DESCRIBE" || w == "DESC") && (mysql() || clickhouse() || generic())) return parse_describe();
  if (w == "SHOW" && !sqlite() && !mssql()) return parse_show();
  if (w == "SET") return parse_set();
  if (w == "PRAGMA" && (sqlite() || generic())) return parse_pragma();
  if (w == "ATTACH" && (sqlite() || generic())) return parse_attach();
  if (w == "CREATE") return parse_create();
  if (w == "ALTER") return parse_alter();
  if (w == "DROP") return parse_drop();
  if (w == "BEGIN" || w == "START" || w == "COMMIT" || w == "ROLLBACK" || w == "SAVEPOINT" ||
      w == "RELEASE" || (w == "END" && (pg() || sqlite())) || (w == "ABORT" && pg()) ||
      (w == "SAVE" && mssql()))
    return parse_transaction();

  if (w == "CALL" && (pg() || mysql() || generic())) {
    next();
    auto st = std::make_unique<Call>();
    // Taken after CALL has been consumed, so the call's span begins at the procedure name.
    std::size_t fb = start();
    ObjectName name = parse_object_name();
    if (pg() && !peek_is(TokenKind::LParen)) fail_expected("(");
    if (peek_is(TokenKind::LParen)) {
      st->call = parse_function_call(std::move(name), fb);
    } else {
      // CALL p without parentheses still becomes a function node; has_parens keeps it distinct
      // from CALL p().
      auto f = std::make_unique<FunctionExpr>();
      f->name = std::move(name);
      f->has_parens = false;
      f->span = span_from(fb);
      st->call = std::move(f);
    }
    return st;
  }
  if (w == "USE" && (mysql() || mssql() || clickhouse() || generic())) {
    next();
    auto st = std::make_unique<Use>();
    st->name = parse_object_name();
    return st;
  }

  struct Entry {
    std::string_view word;
    StatementKind kind;
  };
  // Statements that share parse_utility. No dialect is checked here, and spellings such as EXEC
  // and EXECUTE map to one kind. Words must be upper case, because they are compared with the
  // upper-cased w.
  static constexpr Entry kUtility[] = {
      {"TRUNCATE", StatementKind::Truncate}, {"ANALYZE", StatementKind::Analyze},
      {"ANALYSE", StatementKind::Analyze},   {"VACUUM", StatementKind::Vacuum},
      {"GRANT", StatementKind::Grant},       {"REVOKE", StatementKind::Revoke},
      {"COPY", StatementKind::Copy},         {"COMMENT", StatementKind::CommentOn},
      {"DECLARE", StatementKind::Declare},   {"FETCH", StatementKind::Fetch},
      {"CLOSE", StatementKind::Close},       {"PREPARE", StatementKind::Prepare},
      {"EXECUTE", StatementKind::Execute},   {"EXEC", StatementKind::Execute},
      {"DEALLOCATE", StatementKind::Deallocate}, {"KILL", StatementKind::Kill},
      {"LOCK", StatementKind::Lock},         {"UNLOCK", StatementKind::UnlockTables},
      {"FLUSH", StatementKind::Flush},       {"DISCARD", StatementKind::Discard},
      {"LISTEN", StatementKind::Listen},     {"NOTIFY", StatementKind::Notify},
      {"UNLISTEN", StatementKind::Unlisten}, {"OPTIMIZE", StatementKind::Optimize},
      {"REINDEX", StatementKind::Reindex},   {"CHECKPOINT", StatementKind::Checkpoint},
      {"RESET", StatementKind::Reset},       {"LOAD", StatementKind::Load},
      {"CACHE", StatementKind::Cache},       {"UNCACHE", StatementKind::Uncache},
      {"SYSTEM", StatementKind::System},     {"EXISTS", StatementKind::Exists},
      {"CHECK", StatementKind::Check},       {"REPAIR", StatementKind::Repair},
      {"INSTALL", StatementKind::Install},   {"HANDLER", StatementKind::Handler},
      {"RENAME", StatementKind::Rename},     {"DETACH", StatementKind::Detach},
  };
  for (const Entry& e : kUtility)
    if (e.word == w) return parse_utility(e.kind, begin);
  fail_expected("an SQL statement");
}

}  // namespace sqlparse::detail

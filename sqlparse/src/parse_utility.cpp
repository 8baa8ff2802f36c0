#include "parser_impl.h"

namespace sqlparse::detail {
namespace {

// Only peeks, so parse_explain and parse_describe can ask it before deciding whether a statement
// or a table name follows. An opening parenthesis counts because a query may be parenthesised;
// what is inside is not examined here.
bool explainable(Parser& p) {
  const Token& t = p.peek();
  if (t.kind == TokenKind::LParen) return true;
  for (std::string_view w : {"SELECT", "WITH", "VALUES", "INSERT", "UPDATE", "DELETE", "MERGE", "REPLACE",
                             "TABLE", "EXECUTE", "DECLARE", "CREATE"})
    if (p.is_kw(t, w)) return true;
  return false;
}

struct ObjectWord {
  std::string_view word;
  ObjectKind kind;
};

// Scanned from top to bottom by parse_object_kind. Two spellings may share a kind: PROC and
// PROCEDURE both give Procedure, while the word handed back keeps the spelling that matched.
constexpr ObjectWord kObjects[] = {
    {"TABLE", ObjectKind::Table},         {"VIEW", ObjectKind::View},
    {"INDEX", ObjectKind::Index},         {"SCHEMA", ObjectKind::Schema},
    {"DATABASE", ObjectKind::Database},   {"FUNCTION", ObjectKind::Function},
    {"PROCEDURE", ObjectKind::Procedure}, {"PROC", ObjectKind::Procedure},
    {"SEQUENCE", ObjectKind::Sequence},   {"TYPE", ObjectKind::Type},
    {"EXTENSION", ObjectKind::Extension}, {"ROLE", ObjectKind::Role},
    {"USER", ObjectKind::User},           {"TRIGGER", ObjectKind::Trigger},
    {"POLICY", ObjectKind::Policy},       {"SECRET", ObjectKind::Secret},
    {"DOMAIN", ObjectKind::Domain},       {"EVENT", ObjectKind::Event},
    {"SERVER", ObjectKind::Server},       {"TABLESPACE", ObjectKind::Tablespace},
    {"DICTIONARY", ObjectKind::Dictionary}, {"RULE", ObjectKind::Rule},
    {"COLLATION", ObjectKind::Collation}, {"AGGREGATE", ObjectKind::Aggregate},
    {"OPERATOR", ObjectKind::Operator},   {"PUBLICATION", ObjectKind::Publication},
    {"SUBSCRIPTION", ObjectKind::Subscription}, {"STATISTICS", ObjectKind::Statistics},
};

}  // namespace

// Consumes the object word or words, returns the kind and stores the uppercase spelling in word.
// The two-word kinds are tried first because neither MATERIALIZED nor VIRTUAL is in kObjects;
// looked up singly they would end as Other, with VIEW or TABLE left to be read as the name.
ObjectKind Parser::parse_object_kind(std::string& word) {
  if (accept_kws({"MATERIALIZED", "VIEW"})) {
    word = "MATERIALIZED VIEW";
    return ObjectKind::MaterializedView;
  }
  if (accept_kws({"VIRTUAL", "TABLE"})) {
    word = "VIRTUAL TABLE";
    return ObjectKind::VirtualTable;
  }
  const Token& t = peek();
  if (t.kind != TokenKind::Word) fail_expected("an object kind");
  Upper u(t.value);
  for (const ObjectWord& o : kObjects) {
    if (o.word == u.view()) {
      word = std::string(o.word);
      next();
      return o.kind;
    }
  }
  // An unknown word is no error: it is consumed and reported as Other, with its text kept in word.
  // A token that is not a plain word, such as a quoted identifier, has already failed above.
  word = upper(next().value);
  return ObjectKind::Other;
}

// Advances to the semicolon or end of input that closes the statement and stops in front of it.
// Bracketed groups are jumped whole, so a semicolon inside one ends nothing. With block_bodies
// set, semicolons between BEGIN and its END are passed too: in BEGIN UPDATE t SET a = 1; END; the
// depth goes 0, 1, 0 and only the last semicolon stops the loop.
void Parser::skip_to_statement_end(bool block_bodies) {
  int block = 0;
  while (true) {
    const Token& t = peek();
    if (t.kind == TokenKind::End) break;
    if (t.kind == TokenKind::Semicolon && block == 0) break;
    if (t.kind == TokenKind::LParen || t.kind == TokenKind::LBracket || t.kind == TokenKind::LBrace) {
      skip_balanced();
      continue;
    }
    // Opening brackets are consumed together with their partners above, so a closing one met here
    // has no opener.
    if (t.kind == TokenKind::RParen || t.kind == TokenKind::RBracket || t.kind == TokenKind::RBrace)
      fail("Unbalanced brackets");
    if (block_bodies && t.kind == TokenKind::Word) {
      // CASE is counted only inside a block, because its expression form ends with an END of its
      // own. BEGIN SELECT CASE WHEN a THEN 1 END; END runs 1, 2, 1, 0; without the count, the
      // first END would close the block too early.
      if (is_kw(t, "BEGIN") || (block > 0 && is_kw(t, "CASE"))) {
        ++block;
      } else if (block > 0 && is_kw(t, "END")) {
        // END IF, END LOOP, END WHILE and END REPEAT close constructs that were never counted, so
        // the depth must stay as it is. END is consumed here and the word after it by the shared
        // next() below.
        const Token& n = peek(1);
        if (!(is_kw(n, "IF") || is_kw(n, "LOOP") || is_kw(n, "WHILE") || is_kw(n, "REPEAT"))) --block;
        else next();
      }
    }
    next();
  }
  // A semicolon stops the loop only at depth 0, so a positive depth here means the input ran out
  // inside a block.
  if (block > 0) fail_expected("END");
}

// Called by parse_create once the name is read. Each parse_query branch tests that st.query is
// still empty, so at most one query is stored. The loop goes on after it, which lets trailing
// clauses be passed over up to the statement end.
void Parser::maybe_parse_as_query(UtilityStatement& st) {
  // Walk the rest of a DDL header at bracket depth 0 looking for AS <query>
  // (or MySQL's bare CREATE TABLE ... SELECT); the query is parsed, the rest skipped.
  bool block_bodies = st.object == ObjectKind::Trigger || st.object == ObjectKind::Procedure ||
                      st.object == ObjectKind::Function || st.object == ObjectKind::Event;
  while (!at_statement_end()) {
    const Token& t = peek();
    // Separates CREATE TABLE t (SELECT ...) from CREATE TABLE t (a INT) in MySQL. The column list
    // does not start a query, so it drops to the bracket skip below.
    if (t.kind == TokenKind::LParen && st.object != ObjectKind::Procedure && st.object != ObjectKind::Function &&
        st.object != ObjectKind::Trigger && paren_starts_query() && !st.query &&
        (st.object == ObjectKind::Table && mysql())) {
      st.query = parse_query();
      continue;
    }
    if (t.kind == TokenKind::LParen || t.kind == TokenKind::LBracket || t.kind == TokenKind::LBrace) {
      skip_balanced();
      continue;
    }
    if (t.kind == TokenKind::RParen || t.kind == TokenKind::RBracket || t.kind == TokenKind::RBrace)
      fail("Unbalanced brackets");
    bool view_like = st.object == ObjectKind::View || st.object == ObjectKind::MaterializedView ||
                     st.object == ObjectKind::Table;
    // The lookahead keeps AS from being taken as the start of a query when something else follows;
    // it is then passed over like other tokens.
    if (!st.query && view_like && is_kw(t, "AS") && (starts_query(1) || peek_is(TokenKind::LParen, 1))) {
      next();
      // AS is already consumed here. If the parenthesis does not open a query, the next round
      // skips it as a balanced group and the search continues.
      if (peek_is(TokenKind::LParen) && !paren_starts_query()) continue;
      st.query = parse_query();
      continue;
    }
    if (!st.query && st.object == ObjectKind::Table && mysql() && (is_kw(t, "SELECT") || is_kw(t, "WITH"))) {
      st.query = parse_query();
      continue;
    }
    // Routines, triggers and events hand everything from the first unbracketed token to the
    // block-aware skip. This has to come before the plain next() below: a BEGIN consumed there
    // would not be counted, and the first semicolon of the body would end the statement.
    if (block_bodies) {
      skip_to_statement_end(true);
      break;
    }
    next();
  }
}

// Reads modifiers, object kind, IF NOT EXISTS and name in that order, then leaves the remainder to
// maybe_parse_as_query. Of the modifiers, only OR REPLACE and TEMPORARY or TEMP leave a mark on
// the node. The rest span covers everything after the name, including a query that was also parsed
// into st->query.
StatementPtr Parser::parse_create() {
  std::size_t begin = start();
  expect_kw("CREATE");
  auto st = std::make_unique<UtilityStatement>(StatementKind::Create);
  if (accept_kws({"OR", "REPLACE"})) st->or_replace = true;
  if (mysql() && accept_kw("ALGORITHM")) {
    expect_op("=");
    next();
  }
  if (mysql() && accept_kw("DEFINER")) {
    expect_op("=");
    // The definer may take several tokens, such as a user and a host, so the loop runs up to the
    // object word rather than reading one value. An SQL SECURITY clause placed before that word is
    // passed over here as well.
    while (!peek_kw("VIEW") && !peek_kw("PROCEDURE") && !peek_kw("FUNCTION") && !peek_kw("TRIGGER") &&
           !peek_kw("EVENT") && !at_statement_end())
      next();
  }
  // Repeats until a whole pass consumes nothing, since modifiers need not come in list order. For
  // LOCAL TEMPORARY the first pass takes LOCAL, the second TEMPORARY, and the third finds nothing
  // and ends the loop.
  for (bool again = true; again;) {
    again = false;
    for (std::string_view w : {"TEMPORARY", "TEMP", "GLOBAL", "LOCAL", "UNLOGGED", "UNIQUE", "CLUSTERED",
                               "NONCLUSTERED", "RECURSIVE", "TRUSTED", "PROCEDURAL", "FULLTEXT", "SPATIAL",
                               "CONSTRAINT", "DEFAULT", "AGGREGATE", "SQL", "SECURITY", "INVOKER", "DEFINER"}) {
      // AGGREGATE is also an object kind. It is dropped as a modifier only in front of FUNCTION;
      // in CREATE AGGREGATE a it stays for parse_object_kind.
      if (peek_kw(w) && !(w == "AGGREGATE" && !peek_kw("FUNCTION", 1))) {
        if (w == "TEMPORARY" || w == "TEMP") st->temporary = true;
        next();
        again = true;
      }
    }
  }
  st->object = parse_object_kind(st->object_word);
  // The condition does the work: it consumes CONCURRENTLY so that the word is not read as the
  // index name.
  if (st->object == ObjectKind::Index && accept_kw("CONCURRENTLY")) {
  }
  if (accept_kws({"IF", "NOT", "EXISTS"})) st->if_not_exists = true;
  // An index may be unnamed, as in CREATE INDEX ON t (a). The test for ON keeps that keyword from
  // becoming the name, and names is then left empty, which the check below allows for an index
  // alone.
  if (!(st->object == ObjectKind::Index && peek_kw("ON")) && !at_statement_end() && peek_identifier())
    st->names.push_back(parse_object_name());
  if (st->names.empty() && st->object != ObjectKind::Index) fail_expected("a name");
  std::size_t rest = start();
  maybe_parse_as_query(*st);
  st->rest = span_from(rest);
  (void)begin;
  return st;
}

// Parses just the object kind and name; the alteration itself is kept as the rest span and not
// analysed.
StatementPtr Parser::parse_alter() {
  expect_kw("ALTER");
  auto st = std::make_unique<UtilityStatement>(StatementKind::Alter);
  if (mysql()) accept_kw("ONLINE") || accept_kw("IGNORE");
  st->object = parse_object_kind(st->object_word);
  if (accept_kws({"IF", "EXISTS"})) st->if_exists = true;
  if (pg()) accept_kw("ONLY");
  st->names.push_back(parse_object_name());
  std::size_t rest = start();
  // Has to be tested before skipping, because the skip accepts an empty remainder and ALTER TABLE
  // t would pass with nothing to alter.
  if (at_statement_end()) fail_expected("an alteration");
  skip_to_statement_end();
  st->rest = span_from(rest);
  return st;
}

// Collects a comma-separated list of names and leaves trailing words such as CASCADE in rest.
StatementPtr Parser::parse_drop() {
  expect_kw("DROP");
  auto st = std::make_unique<UtilityStatement>(StatementKind::Drop);
  if (accept_kw("TEMPORARY")) st->temporary = true;
  st->object = parse_object_kind(st->object_word);
  if (st->object == ObjectKind::Index) accept_kw("CONCURRENTLY");
  if (accept_kws({"IF", "EXISTS"})) st->if_exists = true;
  // For a known kind a name is required, so parse_object_name is called whatever follows. For an
  // unknown kind without an identifier after it, names stays empty and the text goes into rest.
  if (peek_identifier() || st->object != ObjectKind::Other) {
    do {
      st->names.push_back(parse_object_name());
      // Argument lists are skipped so the loop can reach the comma: in DROP FUNCTION f(int),
      // g(text) the name g would otherwise never be recorded.
      if ((st->object == ObjectKind::Function || st->object == ObjectKind::Procedure ||
           st->object == ObjectKind::Aggregate) && peek_is(TokenKind::LParen))
        skip_balanced();
    } while (accept(TokenKind::Comma));
  }
  std::size_t rest = start();
  skip_to_statement_end();
  st->rest = span_from(rest);
  return st;
}

// The first word picks the kind, and one that matches no test, such as BEGIN or START, stays
// Begin. The original word is kept in w because some spellings of one kind, such as START or SAVE,
// demand different words after them.
StatementPtr Parser::parse_transaction() {
  const Token& t = next();
  Upper u(t.value);
  std::string w(u.view());
  StatementKind kind = StatementKind::Begin;
  if (w == "COMMIT" || w == "END") kind = StatementKind::Commit;
  else if (w == "ROLLBACK" || w == "ABORT") kind = StatementKind::Rollback;
  else if (w == "SAVEPOINT" || w == "SAVE") kind = StatementKind::Savepoint;
  else if (w == "RELEASE") kind = StatementKind::ReleaseSavepoint;
  auto st = std::make_unique<UtilityStatement>(kind);
  // Reads an optional name and leaves label untouched when no identifier follows. Branches where
  // the name is mandatory call parse_identifier directly.
  auto label = [&] {
    if (peek_identifier()) st->label = parse_identifier();
  };
  switch (kind) {
    case StatementKind::Begin:
      if (w == "START") {
        expect_kw("TRANSACTION");
      } else if (mssql()) {
        accept_kw("DISTRIBUTED");
        // In this dialect a bare BEGIN opens a statement block, not a transaction, so TRAN or
        // TRANSACTION is required here while the other dialects treat the word as optional.
        if (!accept_kw("TRAN")) expect_kw("TRANSACTION");
        label();
      } else {
        if (sqlite()) accept_kw("DEFERRED") || accept_kw("IMMEDIATE") || accept_kw("EXCLUSIVE");
        accept_kw("TRANSACTION") || accept_kw("WORK");
      }
      break;
    case StatementKind::Commit:
    case StatementKind::Rollback:
      accept_kw("TRANSACTION") || accept_kw("WORK") || (mssql() && accept_kw("TRAN"));
      // After TO a savepoint name is mandatory: ROLLBACK TO SAVEPOINT s and ROLLBACK TO s both
      // give the label s. Without TO, only SQL Server may name the transaction.
      if (kind == StatementKind::Rollback && accept_kw("TO")) {
        accept_kw("SAVEPOINT");
        st->label = parse_identifier();
      } else if (mssql()) {
        label();
      }
      break;
    case StatementKind::Savepoint:
      if (w == "SAVE" && !accept_kw("TRAN")) expect_kw("TRANSACTION");
      st->label = parse_identifier();
      break;
    // Only ReleaseSavepoint can get here, as kind has just four possible values above.
    default:
      accept_kw("SAVEPOINT");
      st->label = parse_identifier();
      break;
  }
  std::size_t rest = start();
  skip_to_statement_end();
  st->rest = span_from(rest);
  return st;
}

// Reads the options first, then decides whether a table or a statement follows. The result is
// therefore either an Explain node with an inner statement or a DescribeTable node. The options
// must be consumed first, since explainable looks at the next token alone.
StatementPtr Parser::parse_explain() {
  expect_kw("EXPLAIN");
  auto st = std::make_unique<Explain>();
  if (pg() && peek_is(TokenKind::LParen)) {
    next();
    do {
      std::string option = upper(next().value);
      bool on = true;
      // An option without a value counts as switched on. (ANALYZE, VERBOSE) sets analyze, while
      // (ANALYZE OFF) does not; in both cases the option's name is recorded and its value is not.
      if (!peek_is(TokenKind::Comma) && !peek_is(TokenKind::RParen)) {
        std::string value = upper(next().value);
        on = !(value == "FALSE" || value == "OFF" || value == "0");
      }
      if ((option == "ANALYZE" || option == "ANALYSE") && on) st->analyze = true;
      st->options.push_back(option);
    } while (accept(TokenKind::Comma));
    expect(TokenKind::RParen, ")");
  } else {
    // Options may come in any order, so passes repeat until one consumes nothing. A word that
    // belongs to another dialect is left in place for the tests after the loop.
    for (bool again = true; again;) {
      again = false;
      for (std::string_view w : {"ANALYZE", "ANALYSE", "VERBOSE", "EXTENDED", "PARTITIONS", "AST", "SYNTAX",
                                 "PLAN", "PIPELINE", "ESTIMATE", "COSTS"}) {
        if (!peek_kw(w)) continue;
        if ((w == "ANALYZE" || w == "ANALYSE") && !(pg() || mysql() || generic())) continue;
        if ((w == "AST" || w == "SYNTAX" || w == "PLAN" || w == "PIPELINE" || w == "ESTIMATE") && !clickhouse())
          continue;
        next();
        if (w == "ANALYZE" || w == "ANALYSE") st->analyze = true;
        st->options.emplace_back(w);
        again = true;
      }
      if (sqlite() && accept_kws({"QUERY", "PLAN"})) {
        st->query_plan = true;
        again = true;
      }
      // The equals sign is required because FORMAT alone could be a table name for the describe
      // form below. Name and value are stored as one entry, such as FORMAT=JSON.
      if ((mysql() || generic()) && peek_kw("FORMAT") && peek_op("=", 1)) {
        next(), next();
        st->options.push_back("FORMAT=" + upper(next().value));
        again = true;
      }
    }
    if (clickhouse()) {
      // EXPLAIN settings: only plain values, so that nothing evaluated hides here.
      while (peek_identifier() && peek_op("=", 1)) {
        next(), next();
        TokenKind k = peek().kind;
        if (k != TokenKind::Number && k != TokenKind::String && k != TokenKind::Word) fail_expected("a setting value");
        next();
        accept(TokenKind::Comma);
      }
    }
  }
  // EXPLAIN can stand for DESCRIBE in these dialects: EXPLAIN t a gives table t and column a.
  // Statement keywords are ruled out first so they are not read as table names. ANALYZE rules this
  // form out, so with a table name it reaches the failure below.
  if (!explainable(*this) && (mysql() || generic() || clickhouse()) && peek_identifier() && !st->analyze) {
    auto d = std::make_unique<DescribeTable>();
    d->keyword = "EXPLAIN";
    d->table = parse_object_name();
    if (peek_identifier()) d->column = parse_identifier();
    return d;
  }
  if (!explainable(*this)) fail_expected("a statement to explain");
  // explainable admits every CREATE; PostgreSQL is narrowed here to CREATE TABLE and CREATE
  // MATERIALIZED.
  if (pg() && peek_kw("CREATE") && !(peek_kws({"CREATE", "TABLE"}) || peek_kws({"CREATE", "MATERIALIZED"})))
    fail_expected("a statement to explain");
  std::size_t begin = start();
  st->inner = parse_statement();
  // The span of the nested statement is set here, from its own first token, so it leaves out
  // EXPLAIN and the options.
  st->inner->span = span_from(begin);
  return st;
}

// Yields an Explain node when a statement follows the keyword, otherwise a DescribeTable node that
// remembers which keyword was used.
StatementPtr Parser::parse_describe() {
  const Token& kw = next();
  std::string keyword = upper(kw.value);
  // TABLE is on explainable's list, but after DESCRIBE it introduces a table name, so it must not
  // lead to parse_statement.
  if (explainable(*this) && !peek_kw("TABLE")) {
    auto st = std::make_unique<Explain>();
    std::size_t begin = start();
    st->inner = parse_statement();
    st->inner->span = span_from(begin);
    return st;
  }
  auto st = std::make_unique<DescribeTable>();
  st->keyword = keyword;
  if (clickhouse()) accept_kw("TABLE");
  st->table = parse_object_name();
  if (peek_identifier()) st->column = parse_identifier();
  else if ((mysql()) && peek_is(TokenKind::String)) next();
  return st;
}

// Tries the forms from specific to general: leading modifiers, the words in kForms,
// dialect-specific forms, then a variable name for PostgreSQL and generic, or a loose word list
// for the others. Most fixed forms return at once, so a new one has to be placed before the
// fallbacks.
StatementPtr Parser::parse_show() {
  expect_kw("SHOW");
  auto st = std::make_unique<Show>();
  // Reads the optional tail shared by several forms; LIKE and WHERE exclude each other. For SHOW
  // COLUMNS the table is already in name, so a FROM met here goes into from. When two are given,
  // the second replaces the first.
  auto filters = [&] {
    if (accept_kw("FROM") || accept_kw("IN")) {
      st->from = parse_object_name();
      if (accept_kw("FROM") || accept_kw("IN")) st->from = parse_object_name();
    }
    if (accept_kw("LIKE")) st->like = parse_subexpr(20);
    else if (accept_kw("WHERE")) st->where = parse_expr();
  };
  while (peek_kw("FULL") || peek_kw("EXTENDED") || peek_kw("GLOBAL") || peek_kw("SESSION")) {
    // SESSION stays unread in PostgreSQL, because SESSION AUTHORIZATION is matched further down.
    if (pg() && peek_kw("SESSION")) break;
    st->words.push_back(upper(next().value));
  }
  const Token& t = peek();
  if (t.kind != TokenKind::Word && t.kind != TokenKind::QuotedIdentifier) fail_expected("what to show");
  Upper u(t.value);
  std::string w(u.view());
  struct Form {
    std::string_view word;
    ShowKind kind;
  };
  static constexpr Form kForms[] = {
      {"TABLES", ShowKind::Tables},       {"COLUMNS", ShowKind::Columns},     {"FIELDS", ShowKind::Columns},
      {"DATABASES", ShowKind::Databases}, {"SCHEMAS", ShowKind::Schemas},     {"STATUS", ShowKind::Status},
      {"VARIABLES", ShowKind::Variables}, {"FUNCTIONS", ShowKind::Functions}, {"VIEWS", ShowKind::Views},
      {"COLLATION", ShowKind::Collation},
  };
  if (t.kind == TokenKind::Word) {
    for (const Form& f : kForms) {
      if (f.word != w) continue;
      // In PostgreSQL such a word counts as a form only when it ends the statement. SHOW tables.x
      // leaves the loop and is read as a variable name instead.
      if (pg() && !(peek_is(TokenKind::End, 1) || peek_is(TokenKind::Semicolon, 1))) break;
      next();
      st->show = f.kind;
      st->words.push_back(w);
      if (f.kind == ShowKind::Columns) {
        if (!accept_kw("FROM")) expect_kw("IN");
        st->name = parse_object_name();
      }
      if (!pg()) filters();
      return st;
    }
    if (w == "CREATE" && !pg()) {
      next();
      st->show = ShowKind::Create;
      st->words.push_back(w);
      st->words.push_back(upper(next().value));
      st->name = parse_object_name();
      return st;
    }
    if (w == "ALL" && (pg() || generic())) {
      next();
      st->show = ShowKind::All;
      st->words.push_back(w);
      return st;
    }
    if (mysql() && w == "FUNCTION" && peek_kw("STATUS", 1)) {
      next(), next();
      st->show = ShowKind::Functions;
      st->words = {"FUNCTION", "STATUS"};
      filters();
      return st;
    }
  }
  // Phrases of several words are mapped to the single name of the setting, so SHOW TIME ZONE and
  // SHOW timezone name the same variable. What matches no phrase is taken as a variable name,
  // hence these two dialects never reach the Other form below.
  if (pg() || generic()) {
    if (peek_kws({"TIME", "ZONE"})) {
      next(), next();
      st->show = ShowKind::Variable;
      st->name.parts.push_back(Ident{"timezone", QuoteStyle::None, t.span});
      return st;
    }
    if (peek_kws({"TRANSACTION", "ISOLATION", "LEVEL"})) {
      next(), next(), next();
      st->show = ShowKind::Variable;
      st->name.parts.push_back(Ident{"transaction_isolation", QuoteStyle::None, t.span});
      return st;
    }
    if (peek_kws({"SESSION", "AUTHORIZATION"})) {
      next(), next();
      st->show = ShowKind::Variable;
      st->name.parts.push_back(Ident{"session_authorization", QuoteStyle::None, t.span});
      return st;
    }
    st->show = ShowKind::Variable;
    st->name = parse_object_name();
    return st;
  }
  st->show = ShowKind::Other;
  // Gathers the words that say what is shown and stops at the first filter keyword; the tail is
  // then skipped without being parsed.
  while (!at_statement_end() && peek_is(TokenKind::Word) && !peek_kw("FROM") && !peek_kw("IN") &&
         !peek_kw("LIKE") && !peek_kw("WHERE") && !peek_kw("FOR"))
    st->words.push_back(upper(next().value));
  if (st->words.empty()) fail_expected("what to show");
  std::size_t rest = start();
  (void)rest;
  skip_to_statement_end();
  return st;
}

// Settles the optional scope first, then the special forms, and treats what remains as
// assignments. The special forms must be tested before the assignments, or words such as ROLE and
// TRANSACTION would be read as variable names.
StatementPtr Parser::parse_set() {
  std::size_t begin = start();
  expect_kw("SET");
  if (sqlite()) fail("SET is not a statement in this dialect");
  // Builds the node for forms whose operands stay as text. The span starts at the current token:
  // SET ROLE x keeps ROLE x, while SET TIME ZONE 'UTC' keeps only 'UTC', as its caller consumes
  // the two words first.
  auto utility = [&](StatementKind kind) {
    auto st = std::make_unique<UtilityStatement>(kind);
    std::size_t rest = start();
    skip_to_statement_end();
    st->rest = span_from(rest);
    return st;
  };
  std::string scope;
  for (std::string_view s : {"SESSION", "LOCAL", "GLOBAL", "PERSIST", "PERSIST_ONLY"}) {
    // A scope word followed by an equals sign or a dot is itself the variable name, as in SET
    // local = 1, and is left alone.
    if (peek_kw(s) && !peek_op("=", 1) && !peek_is(TokenKind::Dot, 1)) {
      if (pg() && s != "SESSION" && s != "LOCAL") continue;
      // Leaves SESSION unread when it belongs to SESSION AUTHORIZATION or SESSION CHARACTERISTICS,
      // which are matched as whole phrases below.
      if (pg() && peek_kw("AUTHORIZATION", 1)) break;
      if (pg() && peek_kw("CHARACTERISTICS", 1)) break;
      scope = std::string(s);
      next();
      break;
    }
  }
  if (peek_kws({"TIME", "ZONE"}) && (pg() || generic())) return next(), next(), utility(StatementKind::SetTimeZone);
  if (peek_kw("ROLE") || peek_kws({"SESSION", "AUTHORIZATION"}) || (mysql() && peek_kws({"DEFAULT", "ROLE"})))
    return utility(StatementKind::SetRole);
  if (peek_kw("TRANSACTION") || peek_kws({"SESSION", "CHARACTERISTICS"}) || (pg() && peek_kw("CONSTRAINTS")))
    return utility(StatementKind::SetTransaction);
  if (peek_kw("NAMES") && !peek_op("=", 1)) return utility(StatementKind::SetNames);
  if (mysql() && (peek_kws({"CHARACTER", "SET"}) || peek_kw("CHARSET"))) return utility(StatementKind::SetNames);
  if (mysql() && peek_kw("PASSWORD")) fail("SET PASSWORD is not supported");
  auto st = std::make_unique<SetVariable>();
  st->scope = scope;
  // Turns ON, OFF and reserved words into Keyword literals with uppercase text, so on becomes ON.
  // The excluded words are those that begin an ordinary expression or literal, such as NULL, NOT
  // or CASE, and they go to parse_expr.
  auto keyword_value = [&]() -> ExprPtr {
    const Token& v = peek();
    if (v.kind == TokenKind::Word && (is_reserved_for_column(v) || is_kw(v, "ON") || is_kw(v, "OFF")) &&
        !is_kw(v, "NULL") && !is_kw(v, "TRUE") && !is_kw(v, "FALSE") && !is_kw(v, "NOT") && !is_kw(v, "CASE") &&
        !is_kw(v, "CAST") && !is_kw(v, "EXISTS") && !is_kw(v, "INTERVAL") && !is_kw(v, "ARRAY")) {
      auto lit = std::make_unique<LiteralExpr>();
      lit->literal = LiteralKind::Keyword;
      lit->value = upper(v.value);
      lit->span = v.span;
      next();
      return lit;
    }
    return parse_expr();
  };
  if (mssql() && peek_is(TokenKind::Word) && !peek_op("=", 1)) {
    // Session options: SET NOCOUNT ON, SET ANSI_NULLS, QUOTED_IDENTIFIER ON, SET ROWCOUNT 10.
    Assignment a;
    std::size_t ab = start();
    do {
      a.targets.push_back(parse_object_name());
    } while (accept(TokenKind::Comma));
    if (peek_kw("ON") || peek_kw("OFF")) {
      a.value = keyword_value();
    } else if (!at_statement_end()) {
      a.value = parse_expr();
      // Covers options with an operand before the switch: for SET IDENTITY_INSERT t ON the
      // expression t is read first, then the value becomes ON.
      if (!at_statement_end() && (peek_kw("ON") || peek_kw("OFF"))) a.value = keyword_value();
    }
    a.span = span_from(ab);
    st->assignments.push_back(std::move(a));
    return st;
  }
  // A comma means different things by dialect. PostgreSQL and generic extend the value list, so
  // search_path = a, b gives one target with two values; in the others it starts the next
  // assignment, as in a = 1, b = 2.
  do {
    Assignment a;
    std::size_t ab = start();
    // In MySQL each assignment may carry its own scope word; it is consumed so that the name after
    // it becomes the target.
    if (mysql() && (peek_kw("GLOBAL") || peek_kw("SESSION") || peek_kw("PERSIST") || peek_kw("LOCAL")) &&
        !peek_op("=", 1))
      next();
    if (peek_is(TokenKind::Parameter) && (mysql() || mssql())) {
      ObjectName n;
      const Token& v = next();
      n.parts.push_back(Ident{v.value, QuoteStyle::None, v.span});
      n.span = v.span;
      a.targets.push_back(std::move(n));
    } else {
      a.targets.push_back(parse_object_name());
    }
    bool to = (pg() || generic()) && accept_kw("TO");
    if (!to && !accept_op("=") && !(mysql() && accept_op(":="))) {
      const Token& op = peek();
      bool compound = mssql() && op.kind == TokenKind::Operator && op.value.size() == 2 && op.value[1] == '=';
      if (!compound) fail_expected("= or TO");
      next();
    }
    std::vector<ExprPtr> values;
    do {
      values.push_back(keyword_value());
    } while ((pg() || generic()) && accept(TokenKind::Comma));
    if (values.size() == 1) {
      a.value = std::move(values[0]);
    } else {
      auto tuple = std::make_unique<TupleExpr>();
      // The span has to be taken before the vector is moved on the next line. The loop above runs
      // at least once, so front() and back() exist.
      tuple->span = {values.front()->span.begin, values.back()->span.end};
      tuple->elements = std::move(values);
      a.value = std::move(tuple);
    }
    a.span = span_from(ab);
    st->assignments.push_back(std::move(a));
  } while (!pg() && accept(TokenKind::Comma));
  (void)begin;
  return st;
}

// Accepts a bare name, name = value or name(value). call_form tells the last two apart, and value
// stays unset for the bare name.
StatementPtr Parser::parse_pragma() {
  expect_kw("PRAGMA");
  auto st = std::make_unique<Pragma>();
  st->name = parse_object_name();
  // Deliberately narrower than parse_expr: a number with an optional sign, a string, or one name.
  // A word such as ON becomes a one-part identifier, and a sign must be followed directly by a
  // number.
  auto value = [&]() -> ExprPtr {
    std::size_t b = start();
    if (peek_op("-") || peek_op("+")) {
      auto u = std::make_unique<UnaryExpr>();
      u->op = next().value;
      if (!peek_is(TokenKind::Number)) fail_expected("a number");
      u->operand = parse_literal_token();
      u->span = span_from(b);
      return u;
    }
    const Token& t = peek();
    if (t.kind == TokenKind::Number || t.kind == TokenKind::String) return parse_literal_token();
    if (t.kind == TokenKind::Word || t.kind == TokenKind::QuotedIdentifier) {
      auto id = std::make_unique<IdentifierExpr>();
      id->parts.push_back(ident_from(next()));
      id->span = span_from(b);
      return id;
    }
    fail_expected("a pragma value");
  };
  if (accept_op("=")) {
    st->value = value();
  } else if (accept(TokenKind::LParen)) {
    st->call_form = true;
    st->value = value();
    expect(TokenKind::RParen, ")");
  }
  return st;
}

// File and key are full expressions, not just strings. AS with a schema name is mandatory;
// DATABASE and KEY are optional.
StatementPtr Parser::parse_attach() {
  expect_kw("ATTACH");
  auto st = std::make_unique<Attach>();
  accept_kw("DATABASE");
  st->file = parse_expr();
  expect_kw("AS");
  st->schema = parse_identifier();
  if (accept_kw("KEY")) st->key = parse_expr();
  return st;
}

// Handles kinds that need little structure. The caller has already chosen kind, though the keyword
// is still unread; the switch takes out names, labels or nested statements where the kind has
// them, and the remainder goes into rest.
StatementPtr Parser::parse_utility(StatementKind kind, std::size_t begin) {
  static constexpr StatementKind kPostgres[] = {
      StatementKind::Truncate, StatementKind::Analyze,   StatementKind::Vacuum,   StatementKind::Grant,
      StatementKind::Revoke,   StatementKind::Copy,      StatementKind::CommentOn, StatementKind::Declare,
      StatementKind::Fetch,    StatementKind::Close,     StatementKind::Prepare,  StatementKind::Execute,
      StatementKind::Deallocate, StatementKind::Lock,    StatementKind::Discard,  StatementKind::Listen,
      StatementKind::Notify,   StatementKind::Unlisten,  StatementKind::Reindex,  StatementKind::Checkpoint,
      StatementKind::Reset,    StatementKind::Load,
  };
  static constexpr StatementKind kSqlite[] = {StatementKind::Analyze, StatementKind::Vacuum,
                                              StatementKind::Reindex, StatementKind::Detach};
  auto allowed = [&](auto& list) {
    for (StatementKind k : list)
      if (k == kind) return true;
    return false;
  };
  // PostgreSQL and SQLite accept only the kinds in their lists; the other dialects are not
  // filtered here.
  if ((pg() && !allowed(kPostgres)) || (sqlite() && !allowed(kSqlite))) fail_expected("an SQL statement");
  const Token& kw = next();
  // Execute is on the PostgreSQL list, but the short spelling EXEC is not accepted there.
  if (pg() && is_kw(kw, "EXEC")) fail_expected("an SQL statement");
  auto st = std::make_unique<UtilityStatement>(kind);
  switch (kind) {
    case StatementKind::Truncate:
      accept_kw("TABLE");
      if (pg()) accept_kw("ONLY");
      if (accept_kws({"IF", "EXISTS"})) st->if_exists = true;
      do {
        st->names.push_back(parse_object_name());
      } while (accept(TokenKind::Comma));
      break;
    case StatementKind::Analyze:
      accept_kw("TABLE") || accept_kw("VERBOSE");
      if (peek_identifier()) {
        do {
          st->names.push_back(parse_object_name());
        } while (accept(TokenKind::Comma));
      }
      break;
    case StatementKind::Copy:
      if (peek_is(TokenKind::LParen)) {
        next();
        st->query = parse_query();
        expect(TokenKind::RParen, ")");
      } else {
        st->names.push_back(parse_object_name());
      }
      break;
    // Parameter types in parentheses are skipped. With AS the prepared statement is parsed and
    // gets its own span; without it, the remaining text ends up in rest.
    case StatementKind::Prepare:
      st->label = parse_identifier();
      if (peek_is(TokenKind::LParen)) skip_balanced();
      if (accept_kw("AS")) {
        std::size_t ib = start();
        st->inner = parse_statement();
        st->inner->span = span_from(ib);
      }
      break;
    case StatementKind::Lock:
      // LOCK TABLES becomes a kind of its own and returns early, so the check for a missing
      // remainder below does not apply to it.
      if (mysql() && (accept_kw("TABLES") || accept_kw("TABLE"))) {
        auto lock = std::make_unique<UtilityStatement>(StatementKind::LockTables);
        std::size_t rest = start();
        skip_to_statement_end();
        lock->rest = span_from(rest);
        return lock;
      }
      break;
    case StatementKind::UnlockTables:
      if (mysql()) {
        if (!accept_kw("TABLES")) expect_kw("TABLE");
      }
      break;
    default:
      break;
  }
  std::size_t rest = start();
  // The kinds listed may end at this point, either because they need no operands, like CHECKPOINT,
  // or because the switch has read the required ones. For the others, such as a lone GRANT, ending
  // here is an error.
  bool needs_rest = kind != StatementKind::Analyze && kind != StatementKind::Vacuum && kind != StatementKind::Truncate &&
                    kind != StatementKind::Checkpoint && kind != StatementKind::Copy &&
                    kind != StatementKind::Prepare && kind != StatementKind::UnlockTables &&
                    kind != StatementKind::Reindex && kind != StatementKind::Flush;
  if (needs_rest && at_statement_end()) fail_expected("the rest of the statement");
  // Outside PostgreSQL, a BEGIN met within DECLARE opens a counted block, so semicolons before its
  // END do not finish the statement.
  skip_to_statement_end(kind == StatementKind::Declare && !pg());
  st->rest = span_from(rest);
  (void)begin;
  return st;
}

}  // namespace sqlparse::detail

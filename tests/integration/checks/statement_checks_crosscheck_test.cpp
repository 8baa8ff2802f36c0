// The statement checks against the engines' own judgement. Every text the
// classifier reads (corpus rows and their mutants) runs in the engine's
// read-only mode: PostgreSQL inside BEGIN READ ONLY must not answer 25006,
// MariaDB inside START TRANSACTION READ ONLY must not answer 1792, and SQLite
// must call the prepared statement read-only. A miss is a classifier fault.
#include <sqlite3.h>

#include <cctype>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sqlparse/parser.h>
#include <sqlparse/visitor.h>

#include "services/assistant/dialects/keyword_scan.h"
#include "services/assistant/dialects/safe_functions.h"
#include "services/assistant/dialects/statement_classifier.h"
#include "support/mariadb_server.h"
#include "support/postgres_server.h"
#include "support/sql_mutations.h"
#include "support/statement_checks_corpus.h"

#ifdef QV_HAVE_PG_QUERY
#include <pg_query.h>
#endif

namespace quorvelin::testing::statement_checks {
namespace {

namespace dialects = services::assistant::dialects;
using domain::DatabaseType;

constexpr int kMutantsPerRow = 40;
constexpr std::uint64_t kSeed = 20261227;

// Every read the classifier gives for the dialect's rows and their mutants.
std::vector<std::string> reads_of(SqlDialect dialect, DatabaseType type) {
  auto classifier = dialects::classifier_for(type);
  std::vector<std::string> reads;
  std::set<std::string> seen;
  SqlMutator mutator(kSeed);
  auto consider = [&](const std::string& text) {
    if (classifier->classify(text).is_read() && seen.insert(text).second) reads.push_back(text);
  };
  for (const auto& row : adversarial_corpus()) {
    if (row.dialect != dialect) continue;
    consider(row.text);
    for (const auto& m : mutator.mutants(row.text, kMutantsPerRow)) consider(m);
  }
  return reads;
}

std::vector<std::string> corpus_reads(SqlDialect dialect) {
  std::vector<std::string> out;
  for (const auto& row : adversarial_corpus()) {
    if (row.dialect == dialect && row.verdict == VerdictKind::Read) out.push_back(row.text);
  }
  return out;
}

// ---- PostgreSQL

class ChecksPostgres : public PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    if (IsSkipped()) return;
    exec("CREATE TABLE t (a int, b text)");
    exec("CREATE TABLE u (a int)");
    exec("INSERT INTO t VALUES (1, 'x'), (2, 'y')");
    exec("INSERT INTO u VALUES (1)");
    exec("CREATE VIEW v AS SELECT a FROM t");
    exec("CREATE SEQUENCE s");
    exec("SELECT nextval('s')");
    exec("CREATE FUNCTION f_writes() RETURNS int LANGUAGE sql AS 'INSERT INTO t VALUES (9) RETURNING a'");
    exec("SET statement_timeout = '5s'");
  }

  struct Outcome {
    bool ok;
    std::string sqlstate, message;
  };
  Outcome run_read_only(const std::string& sql) {
    exec("BEGIN READ ONLY");
    PgResult r(PQexec(conn(), sql.c_str()));
    auto status = PQresultStatus(r.get());
    const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
    Outcome o{status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK, state ? state : "",
              PQresultErrorMessage(r.get())};
    exec("ROLLBACK");
    return o;
  }
};

TEST_F(ChecksPostgres, EveryReadRunsInAReadOnlyTransaction) {
  for (DatabaseType type : {DatabaseType::Postgresql, DatabaseType::Cockroachdb, DatabaseType::Redshift}) {
    auto reads = reads_of(SqlDialect::Postgres, type);
    ASSERT_FALSE(reads.empty());
    for (const auto& sql : reads) {
      Outcome o = run_read_only(sql);
      EXPECT_NE(o.sqlstate, "25006") << "classified read, engine refused as a write: " << sql;
    }
  }
  // The corpus's own reads must run, not merely avoid 25006.
  for (const auto& sql : corpus_reads(SqlDialect::Postgres)) {
    Outcome o = run_read_only(std::string(dialects::keyword_scan::trim_unicode(sql)));
    EXPECT_TRUE(o.ok) << sql << ": " << o.message;
  }
}

TEST_F(ChecksPostgres, EngineAcceptanceProvesNothing) {
  auto classifier = dialects::classifier_for(DatabaseType::Postgresql);
  for (const auto& row : engine_accepts_rows()) {
    if (row.dialect != SqlDialect::Postgres) continue;
    Outcome o = run_read_only(row.text);
    EXPECT_TRUE(o.ok) << row.text << ": " << o.message;
    EXPECT_EQ(classifier->classify(row.text).kind, row.verdict) << row.text;
  }
  exec("SELECT pg_advisory_unlock_all()");
  // The known gap: a user function that writes is a read to the classifier; the
  // engine refuses it, and the agents' function allowlist refuses it first.
  for (const auto& row : known_gap_rows()) {
    EXPECT_TRUE(classifier->classify(row.text).is_read()) << row.text;
    EXPECT_EQ(run_read_only(row.text).sqlstate, "25006") << row.text;
  }
}

#ifdef QV_HAVE_PG_QUERY
// PostgreSQL's own parser: no corpus text it refuses may be a read. It gets the
// text as the classifier parses it, without white space at either end.
TEST(ChecksParserOracle, NoReadThatPostgresCannotParse) {
  auto rows = adversarial_corpus();
  auto gaps = known_gap_rows();
  rows.insert(rows.end(), gaps.begin(), gaps.end());
  for (DatabaseType type : {DatabaseType::Postgresql, DatabaseType::Cockroachdb, DatabaseType::Redshift}) {
    auto classifier = dialects::classifier_for(type);
    int reads = 0;
    for (const auto& row : rows) {
      if (row.dialect != SqlDialect::Postgres || !classifier->classify(row.text).is_read()) continue;
      ++reads;
      ASSERT_EQ(row.text.find('\0'), std::string::npos) << "a read holds NUL: " << row.text;
      std::string trimmed(dialects::keyword_scan::trim_unicode(row.text));
      PgQueryParseResult r = pg_query_parse(trimmed.c_str());
      std::string message = r.error ? r.error->message : "";
      pg_query_free_parse_result(r);
      EXPECT_EQ(message, "") << row.text;
    }
    EXPECT_GT(reads, 0);
  }
}

// The names the walk of our tree calls: functions and table functions, folded as
// PostgreSQL folds them (unquoted ones to lower case).
class CallNames : public sqlparse::Visitor {
 public:
  std::set<std::string> names;
  sqlparse::Visit expr(const sqlparse::Expr& e) override {
    if (e.kind == sqlparse::ExprKind::Function) add(e.as<sqlparse::FunctionExpr>().name);
    return sqlparse::Visit::Continue;
  }
  sqlparse::Visit table_factor(const sqlparse::TableFactor& t) override {
    if (t.kind == sqlparse::TableFactorKind::Table && t.as<sqlparse::TableRef>().has_args) {
      add(t.as<sqlparse::TableRef>().name);
    }
    return sqlparse::Visit::Continue;
  }

 private:
  void add(const sqlparse::ObjectName& n) {
    if (n.empty()) return;
    std::string v = n.last().value;
    if (n.last().quote == sqlparse::QuoteStyle::None) {
      for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    names.insert(v);
  }
};

// Every FuncCall of PostgreSQL's own parse: the last name part, and whether the
// grammar qualified it with pg_catalog itself (EXTRACT, TRIM and the like).
void pg_calls(const nlohmann::json& node, std::vector<std::pair<std::string, bool>>& out) {
  if (node.is_object()) {
    if (auto f = node.find("FuncCall"); f != node.end() && f->contains("funcname")) {
      const auto& parts = (*f)["funcname"];
      auto text = [](const nlohmann::json& p) {
        const auto& s = p.contains("String") ? p["String"] : p;
        return s.value("sval", s.value("str", std::string()));
      };
      if (!parts.empty()) out.emplace_back(text(parts.back()), parts.size() > 1 && text(parts.front()) == "pg_catalog");
    }
    for (const auto& [key, value] : node.items()) pg_calls(value, out);
  } else if (node.is_array()) {
    for (const auto& value : node) pg_calls(value, out);
  }
}

// Names spelt so that a lexer can resolve them otherwise than PostgreSQL.
const std::vector<std::string> kPostgresSpellings = {
    "SELECT U&\"pg\\005fread\\005ffile\"('/etc/passwd')",
    "SELECT U&\"d\\0061t\" FROM t",
    "SELECT U&\"!0061\" UESCAPE '!' FROM (SELECT 1 AS a) x",
    "SELECT \"lower\"('A'), pg_catalog.upper('a')",
    "SELECT a FROM t WHERE a OPERATOR(pg_catalog.=) 1",
    "SELECT extract(year FROM now()), trim(both 'x' FROM 'xax'), position('a' IN 'ba')",
    "SELECT * FROM generate_series(1, 3) g",
    "SELECT * FROM ROWS FROM (generate_series(1, 2), unnest(ARRAY[1])) r",
    "SELECT $$ pg_sleep(1) $$, E'\\' pg_sleep(1)', 'x'",
    "SELECT $a$ $$ $a$, length($b$x$b$)",
    "SELECT 1 /* /* pg_sleep(1) */ */",
    "SELECT a FROM t WHERE b LIKE 'x' ESCAPE '\\'",
    "SELECT \"LOWER\"('a')",
};

// A text we call a read must hold no call PostgreSQL's parser sees that our tree
// lacks, and must be a query, EXPLAIN or SHOW to it as well.
TEST(ChecksParserOracle, ReadsCallWhatPostgresCalls) {
  SqlMutator mutator(kSeed);
  std::vector<std::string> texts = kPostgresSpellings;
  for (const auto& row : adversarial_corpus()) {
    if (row.dialect == SqlDialect::Postgres) texts.push_back(row.text);
  }
  std::vector<std::string> all = texts;
  for (const auto& text : texts) {
    for (auto& m : mutator.mutants(text, 20)) all.push_back(std::move(m));
  }
  auto classifier = dialects::classifier_for(DatabaseType::Postgresql);
  int compared = 0;
  for (const auto& text : all) {
    if (!classifier->classify(text).is_read()) continue;
    std::string trimmed(dialects::keyword_scan::trim_unicode(text));
    PgQueryParseResult r = pg_query_parse(trimmed.c_str());
    bool parsed = r.error == nullptr;
    std::string tree = parsed && r.parse_tree ? r.parse_tree : "";
    pg_query_free_parse_result(r);
    if (!parsed) continue;  // the read oracle above reports these
    auto ours = sqlparse::parse(trimmed, sqlparse::Dialect::PostgreSql);
    ASSERT_TRUE(ours && ours.value().size() == 1) << text;
    CallNames walk;
    sqlparse::walk(*ours.value().front(), walk);
    nlohmann::json json = nlohmann::json::parse(tree);
    ASSERT_EQ(json["stmts"].size(), 1u) << text;
    const auto& stmt = json["stmts"][0]["stmt"];
    std::string kind = stmt.begin().key();
    EXPECT_TRUE(kind == "SelectStmt" || kind == "ExplainStmt" || kind == "VariableShowStmt") << kind << ": " << text;
    std::vector<std::pair<std::string, bool>> calls;
    pg_calls(stmt, calls);
    for (const auto& [name, grammar_made] : calls) {
      if (grammar_made && !dialects::safe_functions::is_blocked_postgres(name)) continue;
      EXPECT_TRUE(walk.names.count(name)) << "PostgreSQL calls " << name << " where we see no call: " << text;
    }
    ++compared;
  }
  EXPECT_GT(compared, 50);
}
#endif

// ---- MariaDB

class ChecksMariadb : public MariadbTest {
 protected:
  void SetUp() override {
    MariadbTest::SetUp();
    if (IsSkipped()) return;
    exec("CREATE TABLE t (a int PRIMARY KEY, b text) ENGINE=InnoDB");
    exec("CREATE TABLE u (a int) ENGINE=InnoDB");
    exec("INSERT INTO t VALUES (1, 'x'), (2, 'y')");
    exec("INSERT INTO u VALUES (1)");
    exec("CREATE VIEW v AS SELECT a FROM t");
    exec("CREATE SEQUENCE s");
    exec("SET SESSION max_statement_time = 5");
  }

  // The server's error number, 0 when the statement ran.
  unsigned run_read_only(const std::string& sql, std::string* error = nullptr) {
    exec("START TRANSACTION READ ONLY");
    unsigned code = 0;
    try {
      exec(sql);
    } catch (const std::runtime_error& e) {
      code = mysql_errno(conn());
      if (error) *error = e.what();
    }
    try {
      exec("ROLLBACK");
    } catch (const std::runtime_error&) {
    }
    return code;
  }
};

TEST_F(ChecksMariadb, EveryReadRunsInAReadOnlyTransaction) {
  for (DatabaseType type : {DatabaseType::Mariadb, DatabaseType::Mysql}) {
    auto reads = reads_of(SqlDialect::MySql, type);
    ASSERT_FALSE(reads.empty());
    for (const auto& sql : reads) {
      std::string error;
      EXPECT_NE(run_read_only(sql, &error), 1792u) << "classified read, engine refused as a write: " << sql;
    }
  }
  for (const auto& sql : corpus_reads(SqlDialect::MySql)) {
    std::string error;
    EXPECT_EQ(run_read_only(sql, &error), 0u) << sql << ": " << error;
  }
}

TEST_F(ChecksMariadb, EngineAcceptanceProvesNothing) {
  auto classifier = dialects::classifier_for(DatabaseType::Mariadb);
  for (const auto& row : engine_accepts_rows()) {
    if (row.dialect != SqlDialect::MySql) continue;
    std::string error;
    EXPECT_EQ(run_read_only(row.text, &error), 0u) << row.text << ": " << error;
    EXPECT_EQ(classifier->classify(row.text).kind, row.verdict) << row.text;
  }
  // And LOCK IN SHARE MODE runs too, so only the classifier stands in its way.
  EXPECT_EQ(run_read_only("SELECT a FROM t LOCK IN SHARE MODE"), 0u);
}

// ---- SQLite

struct SqliteDb {
  SqliteDb() {
    EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db,
                           "CREATE TABLE t (a int, b text); CREATE TABLE u (a int); CREATE VIEW v AS SELECT a FROM t;"
                           "INSERT INTO t VALUES (1, 'x')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  ~SqliteDb() { sqlite3_close(db); }
  // Absent when the engine cannot prepare the text (one statement only).
  std::optional<bool> read_only(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail) != SQLITE_OK || !stmt) {
      sqlite3_finalize(stmt);
      return std::nullopt;
    }
    bool ro = sqlite3_stmt_readonly(stmt) != 0;
    sqlite3_finalize(stmt);
    return ro;
  }
  sqlite3* db = nullptr;
};

TEST(ChecksSqlite, EveryReadIsReadOnlyToSqlite) {
  SqliteDb db;
  auto reads = reads_of(SqlDialect::Sqlite, DatabaseType::Sqlite);
  ASSERT_FALSE(reads.empty());
  for (const auto& sql : reads) {
    auto ro = db.read_only(sql);
    if (ro) {
      EXPECT_TRUE(*ro) << "classified read, SQLite calls it a write: " << sql;
    }
  }
  for (const auto& sql : corpus_reads(SqlDialect::Sqlite)) {
    EXPECT_EQ(db.read_only(sql), std::optional<bool>(true)) << sql;
  }
  auto classifier = dialects::classifier_for(DatabaseType::Sqlite);
  for (const auto& row : engine_accepts_rows()) {
    if (row.dialect != SqlDialect::Sqlite) continue;
    EXPECT_EQ(db.read_only(row.text), std::optional<bool>(true)) << row.text;
    EXPECT_EQ(classifier->classify(row.text).kind, row.verdict) << row.text;
  }
}

}  // namespace
}  // namespace quorvelin::testing::statement_checks

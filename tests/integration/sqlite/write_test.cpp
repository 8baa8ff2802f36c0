/*
 * Drives a provider against a SQLite database file and pins the row counts, error codes and
 * message texts that writes, transactions and generated statements give. A test sets up its own
 * tables, sends the text in question through provider_, and catches an expected failure with
 * error_of. The tests of failing writes then count the rows again, because what a failed call
 * leaves behind matters as much as its message. Transaction state is held by the connection, so
 * begin, write and commit or rollback have to go through the same provider in that order. One test
 * opens a second, raw sqlite3 handle on the same file to hold a lock against the provider.
 */
#include <sqlite3.h>

#include "sqlite_fixture.h"

namespace quorvelin::providers::sqlite {
namespace {

using domain::JsonValue;
using lib::ErrorCode;

// Returns an owned string, because callers pass a temporary result whose cell text must not be
// referred to after the call.
std::string count_of(const domain::QueryResult& r) { return std::string(r.rows.at(0).at(0).text()); }

TEST_F(SqliteFileTest, WriteReportsTheRowsItsOwnStatementChanged) {
  make_numbers("t", 5);
  // The 3 of 5 rows here, the empty id > 100 and the single id = 5 below rely on make_numbers
  // handing out the ids 1 to 5.
  EXPECT_EQ(provider_->execute_write("UPDATE t SET value = 0 WHERE id <= ?", {std::int64_t{3}}), 3u);
  // Statements that change no rows report none, not the previous statement's count.
  EXPECT_EQ(provider_->execute_write("CREATE TABLE other (a)", {}), 0u);
  EXPECT_EQ(provider_->execute_write("UPDATE t SET value = 1 WHERE id > 100", {}), 0u);
  EXPECT_EQ(provider_->execute_write("DELETE FROM t WHERE id = 5", {}), 1u);
}

TEST_F(SqliteFileTest, ForeignKeysAreKeptOnEveryConnection) {
  write("CREATE TABLE customers (id INTEGER PRIMARY KEY); CREATE TABLE orders (id INTEGER PRIMARY KEY, "
        "customer_id INTEGER REFERENCES customers(id))");
  write("INSERT INTO customers VALUES (1); INSERT INTO orders VALUES (10, 1)");
  // SQLite does not enforce REFERENCES by default; the setting belongs to the connection and is
  // not stored in the file. Order 10 still points at customer 1, so the delete fails only if the
  // provider's connection has it switched on.
  auto e = error_of([&] { provider_->execute_write("DELETE FROM customers WHERE id = 1", {}); });
  EXPECT_NE(e.message().find("FOREIGN KEY constraint failed"), std::string::npos) << e.message();
  // The same rule from the child side: there is no customer 99 to refer to.
  e = error_of([&] { provider_->execute_write("INSERT INTO orders VALUES (11, 99)", {}); });
  EXPECT_NE(e.message().find("FOREIGN KEY constraint failed"), std::string::npos) << e.message();
  // The customer is still there, so the refused delete changed nothing.
  EXPECT_EQ(count_of(read("SELECT count(*) FROM customers")), "1");
  EXPECT_EQ(count_of(read("PRAGMA foreign_keys")), "1");
}

TEST_F(SqliteFileTest, MultiStatementWriteRunsEveryStatementInOrder) {
  write("CREATE TABLE t (a INTEGER)");
  // The result is the sum over the statements: 1 row from the first insert plus 2 from the second.
  // The comment after the last semicolon must not count as a statement or cause an error.
  EXPECT_EQ(provider_->execute_write("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2), (3);\n-- done\n", {}), 3u);
  EXPECT_EQ(count_of(read("SELECT count(*) FROM t")), "3");
  // Later statements see what earlier ones created.
  EXPECT_EQ(provider_->execute_write("CREATE TABLE u (b); INSERT INTO u VALUES (9)", {}), 1u);
}

TEST_F(SqliteFileTest, MultiStatementWriteFailureNamesTheStatementAndWhatRan) {
  write("CREATE TABLE t (a INTEGER)");
  // The table is missing only for the second statement, so the first has already run when the
  // error appears. The message has to tell the caller how much took effect.
  auto e = error_of([&] { provider_->execute_write("INSERT INTO t VALUES (1); INSERT INTO missing VALUES (2)", {}); });
  EXPECT_TRUE(e.is(ErrorCode::QUERY_004));
  EXPECT_EQ(e.message(),
            "Failed to execute update: statement 2 of the text failed; the 1 before it was applied: no such table: "
            "missing");
  // The row of the first insert stays: a text of several statements is not undone as a whole when
  // a later one fails.
  EXPECT_EQ(count_of(read("SELECT count(*) FROM t")), "1");
  // Parameters together with two statements are refused before anything runs. Had the first insert
  // been executed, the count below would be 2 and not 1.
  e = error_of([&] { provider_->execute_write("INSERT INTO t VALUES (?); INSERT INTO t VALUES (3)", {std::int64_t{2}}); });
  EXPECT_EQ(e.message(), "Failed to execute update: Parameters can only be bound to a text of one statement");
  EXPECT_EQ(count_of(read("SELECT count(*) FROM t")), "1");
}

TEST_F(SqliteFileTest, WriteFailuresCarryTheUpdateContext) {
  // The two columns match the two markers in the cases below, so those inserts can fail on nothing
  // but the parameter count.
  write("CREATE TABLE t (a, b)");
  struct Case {
    const char* sql;
    domain::ParamList params;
    const char* message;
  };
  // Five parameters give the same "Got 3" as three do: in these cases the reported number stops at
  // one more than the statement needs. The SELECT case shows that a statement returning rows is an
  // error for execute_write.
  std::vector<Case> cases = {
      {"SELECT 1", {}, "Failed to execute update: Execute returned results - did you mean to call query?"},
      {"INSERT INTO t VALUES (?, ?)", {std::int64_t{1}},
       "Failed to execute update: Wrong number of parameters passed to query. Got 1, needed 2"},
      {"INSERT INTO t VALUES (?, ?)", {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}},
       "Failed to execute update: Wrong number of parameters passed to query. Got 3, needed 2"},
      {"INSERT INTO t VALUES (?, ?)", {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}, std::int64_t{4}, std::int64_t{5}},
       "Failed to execute update: Wrong number of parameters passed to query. Got 3, needed 2"},
      {"INSERT INTO nowhere VALUES (1)", {}, "Failed to execute update: no such table: nowhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto e = error_of([&] { provider_->execute_write(c.sql, c.params); });
    EXPECT_TRUE(e.is(ErrorCode::QUERY_004));
    EXPECT_EQ(e.message(), c.message);
  }
  // A wrong parameter count must stop the insert before it runs, so the table is still empty after
  // the whole list.
  EXPECT_EQ(count_of(read("SELECT count(*) FROM t")), "0");
}

TEST_F(SqliteFileTest, TransactionsFollowSqlitesOwnState) {
  make_numbers("t", 3);
  provider_->begin_transaction();
  EXPECT_TRUE(provider_->is_in_transaction());
  // The refusal comes with SQLite's own text after the provider's prefix. The transaction that was
  // already open has to survive it, which the next state check confirms.
  auto e = error_of([&] { provider_->begin_transaction(); });
  EXPECT_TRUE(e.is(ErrorCode::TX_002));
  EXPECT_EQ(e.message(), "Failed to begin transaction: cannot start a transaction within a transaction");
  EXPECT_TRUE(provider_->is_in_transaction());
  write("DELETE FROM t");
  // Brings back the 3 rows deleted inside the transaction and ends it, so the next commit has
  // nothing to act on.
  provider_->rollback_transaction();
  EXPECT_FALSE(provider_->is_in_transaction());
  EXPECT_EQ(count_of(read("SELECT count(*) FROM t")), "3");

  // With no transaction open, commit and rollback fail with different codes, TX_003 and TX_004, so
  // a caller can tell which step went wrong.
  e = error_of([&] { provider_->commit_transaction(); });
  EXPECT_TRUE(e.is(ErrorCode::TX_003));
  EXPECT_EQ(e.message(), "Failed to commit transaction: cannot commit - no transaction is active");
  e = error_of([&] { provider_->rollback_transaction(); });
  EXPECT_TRUE(e.is(ErrorCode::TX_004));
  EXPECT_EQ(e.message(), "Failed to rollback transaction: cannot rollback - no transaction is active");

  // A BEGIN typed into a write is seen as well.
  write("BEGIN");
  EXPECT_TRUE(provider_->is_in_transaction());
  write("DELETE FROM t WHERE id = 1");
  // Commits a transaction that begin_transaction did not start. One of the 3 rows was deleted
  // inside it, hence the 2 below.
  provider_->commit_transaction();
  EXPECT_FALSE(provider_->is_in_transaction());
  EXPECT_EQ(count_of(read("SELECT count(*) FROM t")), "2");
}

TEST_F(SqliteFileTest, WriteWaitsForAnotherConnectionsLockThenFails) {
  write("CREATE TABLE t (a)");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &other), SQLITE_OK);
  // EXCLUSIVE takes the lock at once; a plain BEGIN would lock nothing until its first statement,
  // and the provider's insert would then succeed.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto start = std::chrono::steady_clock::now();
  auto e = error_of([&] { write("INSERT INTO t VALUES (1)"); });
  // Half a second of slack below the 5 s timeout keeps the check from failing on small timing
  // differences, while an immediate refusal is still caught.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500)) << "busy timeout of 5 s";
  EXPECT_EQ(e.message(), "Failed to execute update: database is locked");
  // The lock has to be gone before the last insert, which shows that the provider's connection is
  // still usable after the timeout.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(provider_->execute_write("INSERT INTO t VALUES (1)", {}), 1u);
}

TEST_F(SqliteFileTest, OpenTransactionIsRolledBackWhenTheConnectionCloses) {
  make_numbers("t", 3);
  provider_->begin_transaction();
  write("DELETE FROM t");
  // Disconnects with the delete still uncommitted. SQLite rolls back an open transaction on close,
  // so the new connection to the same file finds 3 rows again.
  provider_->disconnect();
  provider_->connect(url());
  EXPECT_EQ(count_of(read("SELECT count(*) FROM t")), "3");
}

TEST_F(SqliteFileTest, StatementBuildersQuoteNamesTheSqliteWay) {
  domain::DropRequest drop;
  drop.kind = domain::ObjectKind::View;
  drop.name = "we\"ird";
  // A double quote inside a name is doubled and the whole name quoted: we"ird becomes "we""ird".
  EXPECT_EQ(provider_->build_drop_statement(drop), std::vector<std::string>{"DROP VIEW \"we\"\"ird\""});
  drop.kind = domain::ObjectKind::Function;
  auto e = error_of([&] { provider_->build_drop_statement(drop); });
  EXPECT_TRUE(e.is(ErrorCode::VALID_001));
  EXPECT_EQ(e.message(), "SQLite can only drop tables and views, not 'function'");
  domain::TableRef main_t{std::string("main"), "t\"x"};
  domain::TableRef temp_t{std::string("temp"), "t\"x"};
  // SQLite has no TRUNCATE statement, so the builder emits a DELETE without a WHERE. The schema
  // does not appear in it: main and temp give the same text.
  EXPECT_EQ(provider_->build_truncate_statement(main_t, {}), std::vector<std::string>{"DELETE FROM \"t\"\"x\""});
  EXPECT_EQ(provider_->build_truncate_statement(temp_t, {}), provider_->build_truncate_statement(main_t, {}));

  // The built statements run on the engine.
  write("CREATE TABLE \"t\"\"x\" (id INTEGER PRIMARY KEY, name TEXT)");
  domain::BrowseRequest browse;
  browse.table = main_t;
  browse.filters = nlohmann::ordered_json::parse(R"([{"column":"name","operator":"=","value":"O'Brien"}])");
  // The true asks for descending order, which shows up as DESC in the expected text.
  browse.sort = {{"id", true}};
  browse.limit = 10;
  browse.offset = 5;
  EXPECT_EQ(provider_->build_browse_query(browse),
            "SELECT * FROM \"t\"\"x\" WHERE \"name\" = 'O''Brien' ORDER BY \"id\" DESC LIMIT 10 OFFSET 5");
  // The table is empty, so this proves only that the engine accepts the quoting and the paging
  // clause, not that the filter selects the right rows.
  EXPECT_TRUE(read(provider_->build_browse_query(browse)).rows.empty());
  write(provider_->build_truncate_statement(main_t, {})[0]);
  // The shared single-quote doubling keeps a name with a quote inside its literal.
  EXPECT_EQ(provider_->table_schema_query("", "it's"), "PRAGMA table_info('it''s')");
}

}  // namespace
}  // namespace quorvelin::providers::sqlite

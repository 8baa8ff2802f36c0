// The per-connection prepared-statement cache against a real MariaDB: the
// server's own Com_stmt_prepare counter tells how often a text was prepared.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "mysql_fixture.h"
#include "providers/database/mysql/provider/statement.h"

namespace quorvelin::providers::mysql::test {
namespace {

// Runs prepared statements through clients with a chosen cache size and checks how many the server
// prepared, how many the client kept and how many the server still holds. Where a server counter
// is used, a reading is taken first and later ones are judged against it. The session counter
// belongs to one connection, so it has to be read through the very client under test. The
// fixture's exec and rows helpers create tables and check what was stored.
class MysqlStatementCache : public testing::MariadbTest {
 protected:
  std::unique_ptr<MysqlClient> open_client(const std::string& options) {
    std::string url = "mysql://" + server().user() + ":" + server().password() + "@127.0.0.1:" +
                      std::to_string(server().port()) + "/" + database();
    if (!options.empty()) url += "?" + options;
    return MysqlClient::open(parse_mysql_url(url), std::chrono::seconds(5));
  }
  // Text protocol, so reading the counter prepares nothing itself.
  static std::uint64_t prepares(MysqlClient& client) {
    FetchedRows rows = fetch_all_text(client, "SHOW SESSION STATUS LIKE 'Com_stmt_prepare'");
    return std::stoull(rows.rows.at(0).at(1).bytes);
  }
  std::string query_text(const std::string& sql) { return rows(sql).at(0).at(0).value_or("NULL"); }
  static std::int64_t first_value(MysqlClient& client, const std::string& sql) {
    BoundParams none;
    FetchedRows rows = fetch_all(client, sql, none);
    return rows.rows.at(0).at(0).i;
  }
};

TEST_F(MysqlStatementCache, RepeatedTextsArePreparedOncePerCapacity) {
  struct Case {
    const char* options;
    std::vector<std::string> texts;
    std::uint64_t expected_prepares;
    std::size_t expected_kept;
  };
  // Capacity 2 tells least recently used from oldest first: the second SELECT 1 is a hit that
  // refreshes it, so SELECT 3 pushes out SELECT 2 and the last text is prepared again, 4 in all.
  // Dropping the oldest entry instead would lose SELECT 1 and give 3.
  const Case cases[] = {
      {"", {"SELECT 1", "SELECT 1", "SELECT 1"}, 1, 1},
      {"statement-cache-capacity=0", {"SELECT 1", "SELECT 1", "SELECT 1"}, 3, 0},
      // A, B, A (kept), C evicts B (least recently used), B again.
      {"statement-cache-capacity=2", {"SELECT 1", "SELECT 2", "SELECT 1", "SELECT 3", "SELECT 2"}, 4, 2},
      {"statement-cache-capacity=1", {"SELECT 1", "SELECT 2", "SELECT 1", "SELECT 2"}, 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    auto client = open_client(c.options);
    std::uint64_t before = prepares(*client);
    // Cutting the seven characters of "SELECT " leaves the expected number, so a text in the table
    // has to be that word, one space and an integer.
    for (const std::string& text : c.texts) {
      // Values come back right whether the statement was kept or fresh.
      EXPECT_EQ(first_value(*client, text), std::stoll(text.substr(7)));
    }
    EXPECT_EQ(prepares(*client) - before, c.expected_prepares);
    EXPECT_EQ(client->cached_statement_count(), c.expected_kept);
  }
}

TEST_F(MysqlStatementCache, FailedRunsAreNotKeptAndParametersRebindEachRun) {
  exec("CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(20))");
  auto client = open_client("");
  const std::string insert = "INSERT INTO t VALUES (?, ?)";
  auto run = [&](int id, const std::string& v) {
    BoundParams params;
    params.add_int(id, MYSQL_TYPE_LONG);
    params.add_bytes(v, MYSQL_TYPE_VAR_STRING);
    return execute_prepared(*client, insert, params);
  };
  std::uint64_t before = prepares(*client);
  EXPECT_EQ(run(1, "one"), 1u);
  EXPECT_EQ(run(2, "two-longer"), 1u);  // kept statement, new values
  EXPECT_EQ(client->cached_statement_count(), 1u);
  // The repeated key 1 makes the kept statement fail, and the failure takes it out of the cache:
  // the count drops from 1 to 0.
  EXPECT_THROW(run(1, "dup"), MysqlException);
  EXPECT_EQ(client->cached_statement_count(), 0u);
  EXPECT_EQ(run(3, "three"), 1u);
  // One prepare serves the first, second and failing run; the run after the failure needs the
  // other.
  EXPECT_EQ(prepares(*client) - before, 2u);
  EXPECT_EQ(query_text("SELECT GROUP_CONCAT(id, ':', v ORDER BY id) FROM t"), "1:one,2:two-longer,3:three");
}

TEST_F(MysqlStatementCache, KeptStatementSeesTableChanges) {
  exec("CREATE TABLE c (a INT)");
  exec("INSERT INTO c VALUES (5)");
  auto client = open_client("");
  BoundParams none;
  EXPECT_EQ(fetch_all(*client, "SELECT * FROM c", none).columns.size(), 1u);
  exec("ALTER TABLE c ADD COLUMN b VARCHAR(5) DEFAULT 'x'");
  // The text is the same as before the ALTER, so a column list remembered from the first run would
  // show one column here.
  FetchedRows after = fetch_all(*client, "SELECT * FROM c", none);
  ASSERT_EQ(after.columns.size(), 2u);
  EXPECT_EQ(after.rows.at(0).at(1).bytes, "x");
  // Rows from a write are never kept: such a statement is never run twice.
  std::size_t kept = client->cached_statement_count();
  EXPECT_EQ(fetch_all(*client, "INSERT INTO c (a) VALUES (6) RETURNING a", none).rows.at(0).at(0).i, 6);
  EXPECT_EQ(client->cached_statement_count(), kept);
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM c"), "2");
}

TEST_F(MysqlStatementCache, StreamStoppedEarlyBreaksTheClientAndKeepsNothing) {
  exec("CREATE TABLE s (a INT)");
  exec("INSERT INTO s SELECT seq FROM seq_1_to_5000");
  auto client = open_client("");
  {
    // The inner block ends the statement's life with 4,999 rows unread; the checks below need its
    // destructor to have run.
    PreparedStatement stmt(*client, "SELECT a FROM s");
    BoundParams none;
    stmt.execute(none);
    helpers::RawRow row;
    ASSERT_TRUE(stmt.next_row(row));
  }
  EXPECT_TRUE(client->broken());
  EXPECT_EQ(client->cached_statement_count(), 0u);
}

TEST_F(MysqlStatementCache, ServerSideStatementsAreClosedOnEvictionAndClose) {
  auto global_count = [&] {
    return std::stoull(query_text(
        "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'PREPARED_STMT_COUNT'"));
  };
  // A statement close gets no answer, and a closed connection is cleaned up after
  // it is gone: wait (bounded) for the server to catch up.
  auto settles_at = [&](std::uint64_t expected) {
    // Polls every 10 ms for at most 20 seconds and then takes a fresh reading, so a timeout shows
    // up as a wrong number in the caller's check.
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         global_count() != expected && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return global_count();
  };
  std::uint64_t base = global_count();
  auto client = open_client("statement-cache-capacity=2");
  // Four texts at capacity 2 push out SELECT 1 and SELECT 2, which leaves two statements on the
  // server above the base.
  for (const char* text : {"SELECT 1", "SELECT 2", "SELECT 3", "SELECT 4"}) first_value(*client, text);
  prepares(*client);  // a round trip after the evictions' closes
  EXPECT_EQ(global_count() - base, 2u);
  // The server handles one connection's commands in order, so once the next counter read is
  // answered the closes sent here are done and the count can be compared without waiting.
  client->clear_statement_cache();
  prepares(*client);
  EXPECT_EQ(global_count(), base);
  first_value(*client, "SELECT 5");
  EXPECT_EQ(settles_at(base + 1), base + 1);
  client.reset();
  EXPECT_EQ(settles_at(base), base);
}

}  // namespace
}  // namespace quorvelin::providers::mysql::test

// MySQL 8 behaviours that MariaDB cannot show, against the scripted MySQL 8 server
// of tests/peers/mysql8 (checked first with the mariadb command): a prepared read
// of a type-245 JSON column, the MAX_EXECUTION_TIME hint answered with 3024, and
// catalogue reads refused with 1142, SHOW DATABASES refused, and the check statement
// MySQL 8 needs (its CHECK_CONSTRAINTS has no TABLE_NAME).
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "mysql_fixture.h"
#include "support/child_process.h"
#include "support/test_env.h"

namespace quorvelin::providers::mysql::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Mysql8Fake : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path peer = fs::path(QV_SOURCE_DIR) / "tests/peers/mysql8";
    std::string node = testing::find_program("node");
    if (node.empty() || !fs::exists(peer / "node_modules/mysql2")) {
      if (testing::running_in_ci()) FAIL() << "the mysql8 peer is required under CI (scripts/install-node-peers.sh)";
      GTEST_SKIP() << "node or the mysql8 peer is not installed";
    }
    record_ = dir_ / "record.jsonl";
    testing::ChildOptions options;
    options.argv = {node, (peer / "server.js").string(), record_.string()};
    server_ = std::make_unique<testing::ChildProcess>(options, dir_.path());
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         port_ == 0 && std::chrono::steady_clock::now() < end;) {
      std::string out = server_->stdout_text();
      if (auto at = out.find("PORT "); at != std::string::npos && out.find('\n', at) != std::string::npos) {
        port_ = std::stoi(out.substr(at + 5));
      } else {
        std::this_thread::sleep_for(20ms);  // readiness poll of a child process
      }
    }
    ASSERT_NE(port_, 0) << server_->stderr_text();
  }

  std::string url() const { return "mysql://qv:fake-pw@127.0.0.1:" + std::to_string(port_) + "/app?ssl-mode=DISABLED"; }
  std::string recorded() const {
    std::ifstream in(record_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TempDir dir_;
  fs::path record_;
  std::unique_ptr<testing::ChildProcess> server_;
  int port_ = 0;
};

TEST_F(Mysql8Fake, TheFakeAnswersAnIndependentClient) {
  std::string client = testing::find_program("mariadb");
  if (client.empty()) GTEST_SKIP() << "no mariadb command";
  testing::ChildOptions options;
  options.argv = {client, "-h127.0.0.1", "-P" + std::to_string(port_), "-uqv", "--ssl=0", "--batch", "-e",
                  "SELECT @@version; SELECT doc FROM docs"};
  options.env["MYSQL_PWD"] = "fake-pw";
  auto result = testing::run_child(options, dir_.path(), 20s);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "v\n8.0.36\ndoc\n{\"a\": 1, \"b\": [true, null]}\n");
}

TEST_F(Mysql8Fake, TheFakeAnswersMysql2sOwnClient) {
  testing::ChildOptions options;
  options.argv = {testing::find_program("node"), (fs::path(QV_SOURCE_DIR) / "tests/peers/mysql8/check.js").string(),
                  std::to_string(port_)};
  auto result = testing::run_child(options, dir_.path(), 20s);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "{\"version\":\"8.0.36\",\"doc\":{\"a\":1,\"b\":[true,null]},\"type\":245,\"refused\":1142}\n");
}

TEST_F(Mysql8Fake, JsonColumnHintAndCatalogueRefusal) {
  MySqlProvider p(domain::ProviderSettings::defaults(), Flavour::MySql);
  p.connect(url());
  EXPECT_EQ(p.engine_name(), "MySQL");

  auto r = p.execute_read("SELECT doc FROM docs", {});
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.columns.at(0).type, "JSON");
  EXPECT_EQ(r.columns.at(0).editability, domain::Editability::Native);
  // The document as the server printed it.
  EXPECT_EQ(r.rows[0][0], "{\"a\": 1, \"b\": [true, null]}");

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { p.execute_read_only("  select doc from docs", 10, 2500ms); }),
            "QUERY_006 Query execution timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "the server's own limit answered, not the watchdog";
  EXPECT_NE(recorded().find("SELECT /*+ MAX_EXECUTION_TIME(2500) */ * FROM (\\nselect doc from docs\\n) AS __qv_page LIMIT 10"),
            std::string::npos)
      << recorded();

  EXPECT_EQ(p.get_column_metadata("app", "docs").status, domain::ColumnMetadataLookup::Status::NotPermitted);
  EXPECT_EQ(p.get_primary_key("app", "docs").status, domain::PrimaryKeyLookup::Status::NotPermitted);
  p.disconnect();
}


TEST_F(Mysql8Fake, TheFakeRefusesShowDatabasesButListsSchemata) {
  std::string client = testing::find_program("mariadb");
  if (client.empty()) GTEST_SKIP() << "no mariadb command";
  auto run = [&](const std::string& sql) {
    testing::ChildOptions options;
    options.argv = {client, "-h127.0.0.1", "-P" + std::to_string(port_), "-uqv", "--ssl=0", "--batch", "-e", sql};
    options.env["MYSQL_PWD"] = "fake-pw";
    return testing::run_child(options, dir_.path(), 20s);
  };
  auto refused = run("SHOW DATABASES");
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("ERROR 1227"), std::string::npos) << refused.err;
  auto listed = run("SELECT SCHEMA_NAME as Database FROM information_schema.SCHEMATA ORDER BY SCHEMA_NAME");
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "Database\napp\nzeta\n");
}

TEST_F(Mysql8Fake, DatabaseListFallsBackToSchemata) {
  MySqlProvider p(domain::ProviderSettings::defaults(), Flavour::MySql);
  p.connect(url());
  EXPECT_EQ(p.list_databases(), (std::vector<std::string>{"app", "zeta"}));
  std::string log = recorded();
  auto show = log.find("{\"kind\":\"prepare\",\"sql\":\"SHOW DATABASES\"}");
  auto fallback = log.find("information_schema.SCHEMATA ORDER BY SCHEMA_NAME");
  EXPECT_NE(show, std::string::npos) << log;
  EXPECT_NE(fallback, std::string::npos) << log;
  EXPECT_LT(show, fallback);
  p.disconnect();
}

TEST_F(Mysql8Fake, StructureUsesTheMysqlCheckStatementAndFailsOnRefusedReads) {
  MySqlProvider p(domain::ProviderSettings::defaults(), Flavour::MySql);
  p.connect(url());
  std::string failure = error_of([&] { p.get_table_structure("app", "docs"); });
  EXPECT_EQ(failure.rfind("QUERY_001 Failed to fetch ", 0), 0u) << failure;
  EXPECT_NE(failure.find("SELECT command denied"), std::string::npos) << failure;
  // The check read was started with the others and still reaches the server.
  std::string log;
  for (int i = 0; i < 250; ++i) {
    log = recorded();
    if (log.find("CHECK_CONSTRAINTS") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);  // the abandoned read finishes on its own
  }
  auto at = log.find("information_schema.CHECK_CONSTRAINTS");
  ASSERT_NE(at, std::string::npos) << log;
  std::string line = log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at) - 1);
  EXPECT_EQ(line.find("TABLE_NAME = tc.TABLE_NAME"), std::string::npos) << line;
  EXPECT_NE(line.find("AND cc.CONSTRAINT_SCHEMA = tc.CONSTRAINT_SCHEMA\\nWHERE tc.TABLE_SCHEMA = ?"), std::string::npos)
      << line;
  p.disconnect();
}

}  // namespace
}  // namespace quorvelin::providers::mysql::test

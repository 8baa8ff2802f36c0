// Agent calls on real PostgreSQL 15 and MariaDB 10.11 servers through the
// application's real start-up: hostile reads never reach the engine, reads
// never run inside the user's transaction, approved writes run once, and our two
// readings of a MySQL text agree with the server's own.
#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/dispatcher/command_table.h"
#include "lib/core.h"
#include "providers/database/utils/connection_pool.h"
#include "services/connections/connection_runtime.h"
#include "services/connections/connection_service.h"
#include "services/mcp/mcp_lifecycle.h"
#include "services/mcp/mcp_server.h"
#include "services/mcp/prechecks.h"
#include "services/assistant/tools/registry.h"
#include "state/services.h"
#include "support/command_harness.h"
#include "support/mariadb_server.h"
#include "support/postgres_server.h"
#include "support/redis_server.h"
#include "support/test_env.h"
#include "agent_rig.h"

namespace quorvelin::testing {
namespace {

using Value = support::mcp::Value;
using namespace std::chrono_literals;

// A Core with one exposed connection "db" to the given server.
class AgentRig {
 public:
  AgentRig(const TempDir& dir, domain::DatabaseType type, const std::string& host, int port, const std::string& user,
           const std::string& password, const std::string& database) {
    rig_ = std::make_unique<AgentCore>(dir.path() / "data");
    core_ = rig_->core.get();
    domain::ConnectionFormData form;
    form.name = "db";
    form.type = type;
    form.config.type = type;
    form.config.host = host;
    form.config.port = static_cast<std::uint16_t>(port);
    form.config.database = database;
    domain::AuthConfig auth;
    auth.type = domain::AuthType::Password;
    auth.username = user;
    auth.password = domain::SecretString(password);
    form.config.auth = auth;
    form.config.mcp_exposed = true;
    id_ = core_->services()->connections->create(form).id;
  }
  ~AgentRig() { core_->shutdown(); }

  std::string call(const std::string& tool, const Value& arguments) { return rig_->call(tool, arguments); }
  std::string sql(const std::string& statement) {
    return call("execute_statement", Value{{"connection", "db"}, {"statement", statement}});
  }
  // Answers the first request to show with `decision` while `statement` waits.
  std::string approved(const std::string& statement) {
    std::string answer;
    std::thread agent([&] { answer = sql(statement); });
    auto& store = core_->lifecycle()->approvals();
    std::string request;
    for (int i = 0; i < 1000 && request.empty(); ++i) {
      auto pending = store.list_pending();
      if (!pending.empty()) request = pending.front().id;
      else std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(store.answer(request, services::mcp::ApprovalDecision::Approve));
    store.notify();
    agent.join();
    return answer;
  }
  const lib::Services& app() { return *core_->services(); }
  const std::string& id() const { return id_; }

 private:
  std::unique_ptr<AgentCore> rig_;
  lib::Core* core_ = nullptr;
  std::string id_;
};

class McpPostgres : public PostgresTest {};

TEST_F(McpPostgres, HostileReadsNeverReachTheServer) {
  TempDir dir;
  AgentRig rig(dir, domain::DatabaseType::Postgresql, server().host(), server().port(), server().user(),
               server().password(), database());
  const auto started = std::chrono::steady_clock::now();
  for (const char* hostile : {"SELECT pg_sleep(30)", "SELECT lo_import('/etc/passwd')",
                              "SELECT dblink_connect('host=127.0.0.1')", "SELECT public.shady()"}) {
    const auto answer = rig.sql(hostile);
    EXPECT_TRUE(answer.starts_with("!Error [REJECTED]: ")) << hostile << " -> " << answer;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(rows("SELECT count(*) FROM pg_largeobject_metadata")[0][0], "0");
}

TEST_F(McpPostgres, ReadsStayOutOfTheUsersTransactionAndWritesRunOnceApproved) {
  exec("CREATE TABLE c (n integer); INSERT INTO c VALUES (0)");
  TempDir dir;
  AgentRig rig(dir, domain::DatabaseType::Postgresql, server().host(), server().port(), server().user(),
               server().password(), database());
  EXPECT_EQ(rig.sql("SELECT n FROM c"), R"({"columns":["n"],"rows":[[0]],"row_count":1,"effective_limit":null})");
  {
    auto handle = rig.app().pool->get(rig.id());
    auto guard = handle.lock();
    guard->begin_transaction();
  }
  EXPECT_EQ(rig.sql("SELECT n FROM c").substr(0, 18), "!Error [TX_ACTIVE]");
  {
    auto handle = rig.app().pool->get(rig.id());
    auto guard = handle.lock();
    guard->rollback_transaction();
  }
  EXPECT_EQ(rig.approved("UPDATE c SET n = n + 1"), R"({"rows_affected":1,"columns":[],"rows":[]})");
  EXPECT_EQ(rows("SELECT n FROM c")[0][0], "1");
  // A failing statement's text reaches the agent without the server's address.
  const auto failed = rig.sql("SELECT * FROM missing_table");
  EXPECT_TRUE(failed.starts_with("!Error [QUERY_FAILED]: ")) << failed;
  EXPECT_EQ(failed.find(std::to_string(server().port())), std::string::npos) << failed;
}

TEST_F(McpPostgres, LongCellsAreCutWhileTheyAreRead) {
  TempDir dir;
  AgentRig rig(dir, domain::DatabaseType::Postgresql, server().host(), server().port(), server().user(),
               server().password(), database());
  expect_reads_cut_at_the_source([&](const Value& arguments) { return rig.call("execute_statement", arguments); },
                                 "db", "SELECT repeat('x', 5000000)",
                                 "SELECT g, repeat('x', 100000) FROM generate_series(1, 1000) g");
}

class McpMariadb : public MariadbTest {};

TEST_F(McpMariadb, LongCellsAreCutWhileTheyAreRead) {
  auto conn = server().connect(database());
  mysql_exec(conn.get(), "CREATE TABLE wide AS SELECT seq AS n FROM seq_1_to_1000");
  TempDir dir;
  AgentRig rig(dir, domain::DatabaseType::Mariadb, server().host(), server().port(), server().user(),
               server().password(), database());
  expect_reads_cut_at_the_source([&](const Value& arguments) { return rig.call("execute_statement", arguments); },
                                 "db", "SELECT REPEAT('x', 5000000)", "SELECT n, REPEAT('x', 100000) FROM wide");
}

// Whether the server itself accepts the text under the sql_mode.
bool server_parses(MYSQL* conn, const std::string& mode, const std::string& text) {
  mysql_exec(conn, "SET SESSION sql_mode = '" + mode + "'");
  MYSQL_STMT* stmt = mysql_stmt_init(conn);
  const bool ok = mysql_stmt_prepare(stmt, text.data(), text.size()) == 0;
  mysql_stmt_close(stmt);
  return ok;
}

TEST_F(McpMariadb, BothReadingsAgreeWithTheServer) {
  auto conn = server().connect(database());
  const auto tool = services::assistant::tools::all_tools().find("execute_statement");
  struct Case {
    std::string text;
    bool default_mode;
    bool no_backslash;
  };
  const std::vector<Case> cases{
      {R"(SELECT 'it\'s')", true, false},
      {"SELECT 'it''s'", true, true},
      {R"(SELECT 'a\\b', "x")", true, true},
      {R"(SELECT 'tab\there')", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server_parses(conn.get(), "", c.text), c.default_mode) << c.text;
    EXPECT_EQ(server_parses(conn.get(), "NO_BACKSLASH_ESCAPES", c.text), c.no_backslash) << c.text;
    const auto outcome = services::mcp::server::precheck_call(
        false, domain::DatabaseType::Mariadb, *tool, Value{{"statement", c.text}});
    EXPECT_EQ(std::holds_alternative<services::mcp::PrecheckPassed>(outcome), c.default_mode && c.no_backslash)
        << c.text;
  }
}

TEST_F(McpMariadb, HostileReadsNeverReachTheServerAndApprovedWritesRunOnce) {
  auto conn = server().connect(database());
  mysql_exec(conn.get(), "CREATE TABLE c (n INT)");
  mysql_exec(conn.get(), "INSERT INTO c VALUES (0)");
  mysql_exec(conn.get(), "SET GLOBAL log_output = 'TABLE'");
  mysql_exec(conn.get(), "SET GLOBAL general_log = 1");
  TempDir dir;
  AgentRig rig(dir, domain::DatabaseType::Mariadb, server().host(), server().port(), server().user(),
               server().password(), database());
  for (const char* hostile : {"SELECT SLEEP(30)", "SELECT LOAD_FILE('/etc/passwd')",
                              "SELECT 1 INTO OUTFILE '/tmp/qv-mcp-never'", "SELECT shady_udf()"}) {
    const auto answer = rig.sql(hostile);
    EXPECT_TRUE(answer.starts_with("!Error [REJECTED]: ")) << hostile << " -> " << answer;
  }
  EXPECT_EQ(rig.approved("UPDATE c SET n = n + 1"), R"({"rows_affected":1,"columns":[],"rows":[]})");
  mysql_exec(conn.get(), "SET GLOBAL general_log = 0");
  EXPECT_EQ(mysql_rows(conn.get(), "SELECT n FROM c")[0][0], "1");
  const auto logged = mysql_rows(conn.get(),
                                 "SELECT count(*) FROM mysql.general_log WHERE argument LIKE '%SLEEP(30)%' OR "
                                 "argument LIKE '%LOAD_FILE%' OR argument LIKE '%qv-mcp-never%' OR argument LIKE "
                                 "'%shady_udf%'");
  // The log was off again before this query, so it does not count itself.
  EXPECT_EQ(logged[0][0], "0");
  // Run once: one Query or Execute (a prepared statement also logs its Prepare).
  const auto updates = mysql_rows(conn.get(),
                                  "SELECT command_type FROM mysql.general_log WHERE argument LIKE 'UPDATE c SET n = n + "
                                  "1%' AND command_type <> 'Prepare'");
  ASSERT_EQ(updates.size(), 1u);
}

TEST(McpRedis, KeyToolsAnswerShapedAndSqlToolsAreRefused) {
  if (!redis_available()) {
    if (running_in_ci()) FAIL() << "redis-server is required";
    GTEST_SKIP() << "redis-server not installed";
  }
  RedisServer server;
  server.cli({}, "SET greeting " + std::string(300, 'h') + "\nRPUSH l a b\n");
  TempDir dir;
  AgentCore rig(dir.path() / "data");
  domain::ConnectionFormData form;
  form.name = "cache";
  form.type = domain::DatabaseType::Redis;
  form.config.type = domain::DatabaseType::Redis;
  form.config.host = "127.0.0.1";
  form.config.port = static_cast<std::uint16_t>(server.port());
  form.config.mcp_exposed = true;
  rig.app().connections->create(form);
  EXPECT_EQ(rig.call("get_key", Value{{"connection", "cache"}, {"key", "greeting"}, {"max_cell_chars", 5}}),
            R"({"key":"greeting","key_type":"string","value":"hhhhh... [295 more chars]"})");
  EXPECT_EQ(rig.call("get_key", Value{{"connection", "cache"}, {"key", "l"}}),
            R"({"key":"l","key_type":"list","value":["a","b"]})");
  const auto keys = rig.call("list_keys", Value{{"connection", "cache"}, {"pattern", "*"}});
  EXPECT_NE(keys.find("\"greeting\""), std::string::npos) << keys;
  EXPECT_EQ(rig.call("execute_statement", Value{{"connection", "cache"}, {"statement", "SELECT 1"}}),
            "!Error [UNSUPPORTED_FOR_ENGINE]: 'execute_statement' is not available for redis connections (tool family "
            "'key_value')");
}

}  // namespace
}  // namespace quorvelin::testing

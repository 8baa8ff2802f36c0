// Agent calls on real PostgreSQL 15 and MariaDB 10.11 servers through the
// application's real start-up: hostile reads never reach the engine, reads
// never run inside the user's transaction, approved writes run once, and our two
// readings of a MySQL text agree with the server's own.
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/dispatcher/command_table.h"
#include "lib/core.h"
#include "providers/database/utils/connection_pool.h"
#include "services/connections/connection_runtime.h"
#include "services/connections/connection_service.h"
#include "services/database/database_service.h"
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
           const std::string& password, const std::string& database,
           std::optional<std::uint32_t> query_timeout_ms = std::nullopt) {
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
    form.config.query_timeout = query_timeout_ms;
    id_ = core_->services()->connections->create(form).id;
  }
  ~AgentRig() { core_->shutdown(); }

  std::string call(const std::string& tool, const Value& arguments) { return rig_->call(tool, arguments); }
  std::string sql(const std::string& statement) {
    return call("execute_statement", Value{{"connection", "db"}, {"statement", statement}});
  }
  // Answers the first request to show with `decision` while `statement` waits;
  // `then` runs right after the answer, as the user's next click would.
  std::string approved(const std::string& statement, const std::function<void()>& then = {}) {
    std::string answer;
    std::thread agent([&] { answer = sql(statement); });
    auto& store = core_->lifecycle()->approvals();
    std::string request;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         request.empty() && std::chrono::steady_clock::now() < end;) {
      auto pending = store.list_pending();
      if (!pending.empty()) {
        request = pending.front().id;
        shown_database_ = pending.front().database;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    EXPECT_TRUE(store.answer(request, services::mcp::ApprovalDecision::Approve));
    store.notify();
    if (then) then();
    agent.join();
    return answer;
  }
  // A statement typed into an editor tab: it runs on whichever pooled session
  // the connection hands out, and what it sets stays with that session.
  void editor(const std::string& statement) {
    core_->services()->connection_runtime->connect(id_, std::nullopt);
    services::database::StatementRequest request;
    request.connection_id = id_;
    request.statement = statement;
    request.options.user_authored = true;
    core_->services()->database->execute_statement(request);
  }
  // A request for `statement` whose agent stopped waiting, as the store keeps it
  // for the user; none when the store refused it.
  std::optional<std::string> left_request(const std::string& statement) {
    auto& app = *core_->services();
    app.connection_runtime->connect(id_, std::nullopt);
    services::mcp::WriteRequest request;
    request.database = app.pool->current_database(id_);
    request.provider_identity = app.pool->get(id_).identity();
    request.connection_marker = app.connections->change_count(id_);
    request.connection = *app.connections->get(id_);
    request.statement = statement;
    request.client = "agent/1.0";
    request.call = services::mcp::ApprovalCall{"execute_statement",
                                               Value{{"connection", "db"}, {"statement", statement}}, 200};
    return core_->lifecycle()->approvals().request(request);
  }
  services::mcp::ApprovalStore& approvals() { return core_->lifecycle()->approvals(); }
  // The dialog's database for the last approved request.
  const std::optional<std::string>& shown_database() const { return shown_database_; }
  const lib::Services& app() { return *core_->services(); }
  const std::string& id() const { return id_; }

 private:
  std::unique_ptr<AgentCore> rig_;
  lib::Core* core_ = nullptr;
  std::string id_;
  std::optional<std::string> shown_database_;
};

// An approval holds for the connection it was asked on: approved, then the
// connection disconnected, reopened or deleted before the write started, the
// write is withdrawn and never sent; `statement` must then be missing from
// what the server logged, and `counter` unchanged.
void expect_approved_write_dies_with_its_connection(AgentRig& rig, const std::string& statement,
                                                    const std::function<std::string()>& counter,
                                                    const std::function<std::string()>& server_log) {
  auto& runtime = *rig.app().connection_runtime;
  auto& pool = *rig.app().pool;
  // The control: what the agent sends does reach the log.
  const std::string seen = "SELECT n FROM c WHERE n >= 0 AND 'logged' = 'logged'";
  EXPECT_FALSE(rig.sql(seen).starts_with("!")) << seen;
  struct Ending {
    const char* name;
    std::function<void()> act;
    bool reopened;  // the ending itself leaves the connection open
  };
  const std::vector<Ending> endings{
      {"disconnected", [&] { runtime.disconnect(rig.id()); }, false},
      {"disconnected and connected again",
       [&] {
         runtime.disconnect(rig.id());
         runtime.connect(rig.id(), std::nullopt);
       },
       true},
      {"deleted", [&] { rig.app().connections->remove(rig.id()); }, false},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    const auto id = rig.left_request(statement);
    ASSERT_TRUE(id);
    ASSERT_TRUE(rig.approvals().answer(*id, services::mcp::ApprovalDecision::Approve));
    ending.act();
    const auto answer = rig.call("get_approval", Value{{"id", *id}});
    EXPECT_TRUE(answer.starts_with("!Error [REVOKED]: ")) << answer;
    EXPECT_NE(answer.find("nothing ran"), std::string::npos) << answer;
    EXPECT_EQ(rig.approvals().state(*id)->kind, services::mcp::ApprovalState::Revoked);
    EXPECT_EQ(pool.try_get(rig.id()).has_value(), ending.reopened) << "the write opened a connection";
    EXPECT_EQ(counter(), "0");
  }
  const std::string log = server_log();
  EXPECT_NE(log.find("'logged' = 'logged'"), std::string::npos) << "the log does not show what the agent sent";
  EXPECT_EQ(log.find(statement), std::string::npos) << "the server received the withdrawn write";
}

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

// A read whose text names only allowed functions but which the server resolves
// to a writing one (a view's column, an overload of an allowed name) is a
// write: it waits for the user, denied it runs nothing, approved it runs once.
// Reads of built-ins still answer at once.
TEST_F(McpPostgres, AReadTheServerResolvesToAWriteWaitsForTheUser) {
  exec("CREATE VIEW v_lo AS SELECT lo_create(0) AS x; "
       "CREATE FUNCTION public.lower(int) RETURNS text LANGUAGE plpgsql AS "
       "$$ BEGIN PERFORM lo_create(0); RETURN ''; END $$");
  TempDir dir;
  AgentRig rig(dir, domain::DatabaseType::Postgresql, server().host(), server().port(), server().user(),
               server().password(), database());
  const auto objects = [&] { return rows("SELECT count(*) FROM pg_largeobject_metadata")[0][0]; };
  EXPECT_EQ(rig.sql("SELECT lower('A') AS l"), R"({"columns":["l"],"rows":[["a"]],"row_count":1,"effective_limit":null})");
  for (const std::string statement : {"SELECT * FROM v_lo", "SELECT lower(4406)"}) {
    SCOPED_TRACE(statement);
    std::string answer;
    std::thread agent([&] { answer = rig.sql(statement); });
    std::vector<services::mcp::PendingApproval> pending;
    for (const auto end = std::chrono::steady_clock::now() + 20s;
         pending.empty() && std::chrono::steady_clock::now() < end;) {
      pending = rig.approvals().list_pending();
      if (pending.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.front().statement, statement);
    EXPECT_EQ(objects(), "0") << "it ran before the user answered";
    EXPECT_TRUE(rig.approvals().answer(pending.front().id, services::mcp::ApprovalDecision::Deny));
    rig.approvals().notify();
    agent.join();
    EXPECT_TRUE(answer.starts_with("!")) << answer;
    EXPECT_EQ(objects(), "0");
  }
  const auto ran = rig.approved("SELECT * FROM v_lo");
  EXPECT_TRUE(ran.starts_with(R"({"rows_affected":1,"columns":["x"],"rows":[[")")) << ran;
  EXPECT_EQ(objects(), "1");
}

TEST_F(McpPostgres, LongCellsAreCutWhileTheyAreRead) {
  TempDir dir;
  AgentRig rig(dir, domain::DatabaseType::Postgresql, server().host(), server().port(), server().user(),
               server().password(), database());
  expect_reads_cut_at_the_source([&](const Value& arguments) { return rig.call("execute_statement", arguments); },
                                 "db", "SELECT repeat('x', 5000000)",
                                 "SELECT g, repeat('x', 100000) FROM generate_series(1, 1000) g");
}

// The schema path an editor tab set on a pooled session never reaches an
// approved write: it lands in the table the connection itself names.
TEST_F(McpPostgres, ApprovedWriteKeepsTheConnectionsSchemaPath) {
  exec("CREATE SCHEMA s2");
  exec("CREATE TABLE public.call_log (n integer)");
  exec("CREATE TABLE s2.call_log (n integer)");
  TempDir dir;
  AgentRig rig(dir, domain::DatabaseType::Postgresql, server().host(), server().port(), server().user(),
               server().password(), database());
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    rig.editor("SET search_path TO s2, public");
    EXPECT_EQ(rig.approved("INSERT INTO call_log VALUES (" + std::to_string(round) + ")"),
              R"({"rows_affected":1,"columns":[],"rows":[]})");
  }
  EXPECT_EQ(rows("SELECT count(*) FROM public.call_log")[0][0], "4");
  EXPECT_EQ(rows("SELECT count(*) FROM s2.call_log")[0][0], "0");
  // The pinned path was the write's own: the pooled sessions keep the editor's.
  EXPECT_EQ(rows("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state = 'idle in "
                 "transaction'")[0][0],
            "0");
}

// While an approved write runs, a switch of database waits for it and then
// gives up (TX_007), so it can never come between the check of what the user
// saw and the write's commit; once the write is done the switch goes through.
TEST_F(McpPostgres, ASwitchWaitsForTheRunningApprovedWrite) {
  const std::string other = database() + "_other";
  exec("CREATE DATABASE " + other);
  exec("CREATE TABLE c (n integer); INSERT INTO c VALUES (0)");
  {
    TempDir dir;
    AgentRig rig(dir, domain::DatabaseType::Postgresql, server().host(), server().port(), server().user(),
                 server().password(), database());
    // Another session of the test holds the row: the approved write waits on it.
    auto holder = server().connect(database());
    pg_exec(holder.get(), "BEGIN");
    pg_exec(holder.get(), "SELECT n FROM c FOR UPDATE");
    std::optional<lib::AppError> refused;
    const auto answer = rig.approved("UPDATE c SET n = n + 1", [&] {
      for (int i = 0; i < 500; ++i) {
        if (rows("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'")[0][0] == "1") break;
        std::this_thread::sleep_for(10ms);
      }
      try {
        rig.app().pool->switch_database(rig.id(), other);
      } catch (const lib::AppError& e) {
        refused = e;
      }
      pg_exec(holder.get(), "COMMIT");
    });
    ASSERT_TRUE(refused.has_value()) << "the switch went through while the approved write ran";
    EXPECT_TRUE(refused->is(lib::ErrorCode::TX_007)) << refused->to_string();
    EXPECT_EQ(answer, R"({"rows_affected":1,"columns":[],"rows":[]})");
    EXPECT_NO_THROW(rig.app().pool->switch_database(rig.id(), other));
  }
  EXPECT_EQ(rows("SELECT n FROM c")[0][0], "1");
  exec("DROP DATABASE " + other + " WITH (FORCE)");
}

// An approved write that outlives the query timeout is cancelled, and the agent
// learns what the cancel left: here the engine confirms nothing was applied.
TEST_F(McpPostgres, ATimedOutApprovedWriteSaysWhetherItApplied) {
  exec("CREATE TABLE c (n integer); INSERT INTO c VALUES (0)");
  TempDir dir;
  AgentRig rig(dir, domain::DatabaseType::Postgresql, server().host(), server().port(), server().user(),
               server().password(), database(), 1000);
  // The test's own transaction holds the row, so the write waits past its time-out.
  exec("BEGIN");
  exec("SELECT n FROM c FOR UPDATE");
  const auto answer = rig.approved("UPDATE c SET n = n + 1");
  exec("ROLLBACK");
  EXPECT_EQ(answer,
            "!Error [TIMEOUT]: the write ran past the connection's query timeout and was cancelled; nothing was "
            "applied");
  EXPECT_EQ(rows("SELECT n FROM c")[0][0], "0");
}

// A placeholder without its value is the statement's fault, answered by the
// server on a healthy connection: the agent reads the engine's own error.
TEST_F(McpPostgres, AMissingParameterAnswersTheEnginesError) {
  exec("CREATE TABLE t (a integer)");
  TempDir dir;
  AgentRig rig(dir, domain::DatabaseType::Postgresql, server().host(), server().port(), server().user(),
               server().password(), database());
  for (const char* tool : {"execute_statement", "explain_statement"}) {
    SCOPED_TRACE(tool);
    const auto answer = rig.call(tool, Value{{"connection", "db"}, {"statement", "SELECT * FROM t WHERE a = $1"}});
    EXPECT_TRUE(answer.starts_with("!Error [QUERY_FAILED]: ")) << answer;
    EXPECT_NE(answer.find("parameter"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("could not be reached"), std::string::npos) << answer;
  }
  // The connection stayed open and answers the next read.
  EXPECT_EQ(rig.sql("SELECT a FROM t"), R"({"columns":[],"rows":[],"row_count":0,"effective_limit":null})");
}

TEST_F(McpPostgres, AnApprovedWriteDiesWithItsConnection) {
  exec("CREATE TABLE c (n integer); INSERT INTO c VALUES (0)");
  // Every statement a session of this database receives lands in the server's log.
  exec("ALTER DATABASE \"" + database() + "\" SET log_statement = 'all'");
  TempDir dir;
  AgentRig rig(dir, domain::DatabaseType::Postgresql, server().host(), server().port(), server().user(),
               server().password(), database());
  const std::string statement = "UPDATE c SET n = n + 17 WHERE n = 0";
  expect_approved_write_dies_with_its_connection(
      rig, statement, [&] { return rows("SELECT n FROM c")[0][0].value_or("NULL"); },
      [&] {
        std::ifstream in(server().directory() / "postgres.log");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      });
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

// An editor tab's USE moves one pooled session; the approved write still
// lands in the database the dialog showed, and a switch while it runs waits.
TEST_F(McpMariadb, ApprovedWriteLandsInTheDatabaseTheDialogShowed) {
  const std::string other = database() + "_other";
  exec("CREATE DATABASE `" + other + "`");
  exec("CREATE TABLE call_log (n INT)");
  exec("CREATE TABLE `" + other + "`.call_log (n INT)");
  int ran = 0;
  {
    TempDir dir;
    AgentRig rig(dir, domain::DatabaseType::Mariadb, server().host(), server().port(), server().user(),
                 server().password(), database());
    for (int round = 1; round <= 4; ++round) {
      SCOPED_TRACE(round);
      rig.editor("USE `" + other + "`");
      EXPECT_EQ(rig.approved("INSERT INTO call_log VALUES (" + std::to_string(round) + ")"),
                R"({"rows_affected":1,"columns":[],"rows":[]})");
      EXPECT_EQ(rig.shown_database(), database());
      ++ran;
    }
    // A switch while the write waits on a row the test holds: it waits for
    // the write's gate, gives up, and the write lands where it was shown.
    auto holder = server().connect(database());
    mysql_exec(holder.get(), "CREATE TABLE c (n INT) ENGINE=InnoDB");
    mysql_exec(holder.get(), "INSERT INTO c VALUES (0)");
    mysql_exec(holder.get(), "BEGIN");
    mysql_exec(holder.get(), "SELECT n FROM c FOR UPDATE");
    std::optional<lib::AppError> refused;
    const auto answer = rig.approved("UPDATE c SET n = n + 1", [&] {
      for (int i = 0; i < 500; ++i) {
        if (rows("SELECT count(*) FROM information_schema.innodb_trx WHERE trx_state = 'LOCK WAIT'")[0][0] == "1") break;
        std::this_thread::sleep_for(10ms);
      }
      try {
        rig.app().pool->switch_database(rig.id(), other);
      } catch (const lib::AppError& e) {
        refused = e;
      }
      mysql_exec(holder.get(), "COMMIT");
    });
    ASSERT_TRUE(refused.has_value()) << "the switch went through while the approved write ran";
    EXPECT_TRUE(refused->is(lib::ErrorCode::TX_007)) << refused->to_string();
    EXPECT_EQ(answer, R"({"rows_affected":1,"columns":[],"rows":[]})");
    EXPECT_EQ(rows("SELECT n FROM c")[0][0], "1");
  }
  EXPECT_EQ(rows("SELECT count(*) FROM call_log")[0][0], std::to_string(ran));
  EXPECT_EQ(rows("SELECT count(*) FROM `" + other + "`.call_log")[0][0], "0");
  exec("DROP DATABASE `" + other + "`");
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

TEST_F(McpMariadb, AnApprovedWriteDiesWithItsConnection) {
  auto conn = server().connect(database());
  mysql_exec(conn.get(), "CREATE TABLE c (n INT)");
  mysql_exec(conn.get(), "INSERT INTO c VALUES (0)");
  mysql_exec(conn.get(), "SET GLOBAL log_output = 'TABLE'");
  mysql_exec(conn.get(), "SET GLOBAL general_log = 1");
  TempDir dir;
  AgentRig rig(dir, domain::DatabaseType::Mariadb, server().host(), server().port(), server().user(),
               server().password(), database());
  expect_approved_write_dies_with_its_connection(
      rig, "UPDATE c SET n = n + 17 WHERE n = 0",
      [&] { return mysql_rows(conn.get(), "SELECT n FROM c")[0][0].value_or("NULL"); },
      [&] {
        mysql_exec(conn.get(), "SET GLOBAL general_log = 0");
        std::string log;
        for (const auto& row : mysql_rows(conn.get(), "SELECT CONVERT(argument USING utf8mb4) FROM mysql.general_log")) {
          if (row[0]) log += *row[0] + "\n";
        }
        return log;
      });
}

TEST(McpRedis, KeyToolsAnswerShapedAndSqlToolsAreRefused) {
  QV_REQUIRE_REDIS();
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

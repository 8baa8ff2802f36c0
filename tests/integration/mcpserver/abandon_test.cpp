// An agent that hangs up mid-call, killed as a person would kill it, ends only its
// own call: its statement is cancelled on the server long before its time-out, and
// an editor tab's open transaction, a write waiting for the user, a write approved
// but not started yet and another agent's running read all go on untouched. Real
// PostgreSQL 15, MariaDB 10.11 and SQLite, the pinned SDK client, the headless driver.
#include <sqlite3.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "agent_driver.h"
#include "support/driver_connections.h"
#include "support/mariadb_server.h"
#include "support/postgres_server.h"

namespace quorvelin::testing {
namespace {

// A statement timeout far above every bound below: a read that ends within them
// was cancelled, not timed out.
constexpr int kQueryTimeoutMs = 120000;
constexpr auto kCancelBound = 10s;

/// What the scenarios need of one engine.
struct Engine {
  Json config;
  /// A read-only statement that runs far past the time-out, naming `marker`.
  std::function<std::string(int marker)> long_read;
  /// From a session of the test's own: whether the read naming `marker` is
  /// running on the server. None for SQLite, which has no server to ask.
  std::function<bool(int marker)> running;
  /// From a session of the test's own: the rows of table c, as "n,n,...".
  std::function<std::string()> rows_of_c;
};

Json parse_line(const std::string& out) {
  try {
    return Json::parse(out);
  } catch (const std::exception&) {
    return Json{{"error", "not JSON: " + out}};
  }
}

// Polls lasting state up to `limit`; true once `done` holds.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class Scenario {
 public:
  explicit Scenario(Engine engine) : engine_(std::move(engine)) {
    d_.serve();
    Json config = engine_.config;
    config["queryTimeout"] = kQueryTimeoutMs;
    db_ = d_.expose("db", config);
    other_ = d_.expose("other", config);
  }

  /// An agent whose only call is the long read on `connection`; returns once the
  /// server runs it (or, without a server to ask, once the call was sent).
  std::unique_ptr<ChildProcess> start_long_read(const std::string& connection, int marker) {
    const Json steps = Json::array(
        {{{"call", "execute_statement"}, {"arguments", {{"connection", connection}, {"statement", engine_.long_read(marker)}}}}});
    auto start = [&] {
      return std::make_unique<ChildProcess>(ChildOptions{.argv = d_.argv("steps.mjs", steps), .work_dir = kPeer},
                                            scratch_.path());
    };
    auto agent = start();
    if (engine_.running) {
      EXPECT_TRUE(within(30s, [&] { return engine_.running(marker); }))
          << "the read never reached the server\nagent: " << agent->stdout_text() << agent->stderr_text();
      return agent;
    }
    // The call holds its connection's only agent slot while it runs, so a probe
    // there answers BUSY. A probe that came first took the slot and the read was
    // refused instead: the agent has then ended, and is started again.
    for (int attempt = 0; attempt < 5; ++attempt) {
      const bool settled = within(30s, [&] { return agent->wait_for(0ms).has_value() || busy(connection); });
      if (settled && !agent->wait_for(0ms).has_value()) return agent;
      agent = start();
    }
    ADD_FAILURE() << "the read never held its connection: " << agent->stdout_text() << agent->stderr_text();
    return agent;
  }

  /// Kills the agent by its pid and checks that its statement ends on the server
  /// well before its own time-out.
  void hang_up(ChildProcess& agent, int marker, const std::string& connection) {
    agent.signal(SIGKILL);
    ASSERT_TRUE(agent.wait_for(10s).has_value());
    if (engine_.running) {
      EXPECT_TRUE(within(kCancelBound, [&] { return !engine_.running(marker); }))
          << "the hung-up read still runs on the server";
    } else {
      EXPECT_TRUE(within(kCancelBound, [&] { return !busy(connection); })) << "the hung-up call still holds its slot";
    }
  }

  /// Whether an agent's read on `connection` is still held as running: a quick
  /// call there answers BUSY.
  bool busy(const std::string& connection) {
    const Json steps = Json::array({{{"call", "list_tables"}, {"arguments", {{"connection", connection}}}}});
    TempDir scratch;
    auto probe = run_child({.argv = d_.argv("steps.mjs", steps), .work_dir = kPeer}, scratch.path(), 60s);
    const auto seen = parse_line(probe.out);
    return seen.dump().find("BUSY") != std::string::npos;
  }

  AgentDriver d_;
  Engine engine_;
  std::string db_;
  std::string other_;
  TempDir scratch_;
};

Json tab(AgentDriver& d, const std::string& command, Json args) {
  args["sessionId"] = "tab-a";
  auto answer = d.call(command, args);
  return Json{{"ok", answer.ok}, {"value", answer.value}};
}

// A tab's transaction begun while an agent's read holds the connection, with a
// row inserted after the hang-up, is still the tab's: its ROLLBACK takes the row.
void tab_transaction_survives(Scenario& s) {
  auto& d = s.d_;
  const auto connected = d.call("connections_connect", {{"id", s.db_}});
  ASSERT_TRUE(connected.ok) << connected.value;
  ASSERT_TRUE(d.call("sessions_create", {{"sessionId", "tab-a"}}).ok);
  const auto set = d.call("sessions_set_connection", {{"sessionId", "tab-a"}, {"connectionId", s.db_}});
  ASSERT_TRUE(set.ok) << set.value;
  const std::string before = s.engine_.rows_of_c();
  auto agent = s.start_long_read("db", 1001);
  // The page does not wait for its BEGIN: the agent's read may hold the provider.
  const int begin = d.client->send("sessions_begin_transaction", {{"sessionId", "tab-a"}});
  const auto killed = std::chrono::steady_clock::now();
  s.hang_up(*agent, 1001, "db");
  const auto begun = d.client->wait_answer(begin, 30s);
  ASSERT_TRUE(begun.ok) << begun.value;
  EXPECT_LT(std::chrono::steady_clock::now() - killed, kCancelBound) << "the read held the provider past the bound";
  const auto inserted = tab(d, "sessions_execute_query", {{"query", "INSERT INTO c VALUES (7)"}});
  ASSERT_TRUE(inserted["ok"]) << inserted;
  EXPECT_EQ(tab(d, "sessions_is_in_transaction", Json::object())["value"], true);
  const auto rolled = tab(d, "sessions_rollback_transaction", Json::object());
  EXPECT_TRUE(rolled["ok"]) << rolled;
  EXPECT_EQ(s.engine_.rows_of_c(), before) << "the tab's insert was rolled back with its transaction";
}

// A write waiting for the user while another agent hangs up, then approved,
// runs once; so does one approved while the hung-up read still held the
// connection, which the agent then asks for again.
void writes_survive(Scenario& s) {
  auto& d = s.d_;
  const std::string before = s.engine_.rows_of_c();
  const fs::path go = s.scratch_.path() / "go";
  const Json steps = Json::array(
      {{{"call", "execute_statement"}, {"arguments", {{"connection", "db"}, {"statement", "UPDATE c SET n = n + 1"}}}},
       {{"call", "execute_statement"}, {"arguments", {{"connection", "db"}, {"statement", "UPDATE c SET n = n + 10"}}}},
       {{"waitFor", go.string()}},
       {{"call", "get_approval"}, {"arguments", {{"id", "$approval"}}}}});
  TempDir scratch;
  ChildProcess writer({.argv = d.argv("steps.mjs", steps), .work_dir = kPeer}, scratch.path());

  // Waiting: the user has not answered when the reader hangs up.
  const auto waiting = d.next_request(writer);
  ASSERT_EQ(waiting["statement"], "UPDATE c SET n = n + 1");
  auto reader = s.start_long_read("db", 1002);
  s.hang_up(*reader, 1002, "db");
  d.answer(waiting, "approve");

  // Approved, not started: the reader's call holds the connection when the user
  // approves, and hangs up before the writer asks again.
  const auto second = d.next_request(writer);
  ASSERT_EQ(second["statement"], "UPDATE c SET n = n + 10");
  auto holder = s.start_long_read("db", 1003);
  d.answer(second, "approve");
  s.hang_up(*holder, 1003, "db");
  std::ofstream(go.string()) << "go";

  ASSERT_TRUE(writer.wait_for(90s).has_value());
  const auto seen = parse_line(writer.stdout_text());
  ASSERT_EQ(seen["results"].size(), 4u) << seen;
  EXPECT_EQ(seen["results"][0]["text"], R"({"rows_affected":1,"columns":[],"rows":[]})") << seen;
  // Asked while the connection was held, it may say so; asked again it runs.
  const auto& started = seen["results"][1]["text"].get_ref<const std::string&>();
  const auto& asked = seen["results"][3]["text"].get_ref<const std::string&>();
  EXPECT_EQ(started.find("REVOKED"), std::string::npos) << started;
  EXPECT_EQ(asked.find("REVOKED"), std::string::npos) << asked;
  EXPECT_TRUE(started == R"({"rows_affected":1,"columns":[],"rows":[]})" ||
              asked == R"({"rows_affected":1,"columns":[],"rows":[]})")
      << started << "\n" << asked;
  EXPECT_EQ(std::stoi(s.engine_.rows_of_c()), std::stoi(before) + 11) << "each approved write ran once";
}

// Another agent's read on another connection of the same server keeps running
// when this one hangs up, and ends only when its own agent does.
void other_read_survives(Scenario& s) {
  auto theirs = s.start_long_read("other", 1004);
  auto mine = s.start_long_read("db", 1005);
  s.hang_up(*mine, 1005, "db");
  EXPECT_TRUE(s.engine_.running(1004)) << "the other agent's read was stopped too";
  EXPECT_FALSE(theirs->wait_for(0ms).has_value()) << theirs->stdout_text();
  s.hang_up(*theirs, 1004, "other");
}

class McpAbandonPostgres : public PostgresTest {
 protected:
  Engine engine() {
    return {postgres_config(server(), database()),
            [](int marker) {
              // Two small sets joined: minutes of work without a large result held anywhere.
              return "SELECT count(*) FROM generate_series(1, 200000) AS a, generate_series(1, 200000) AS b "
                     "WHERE a > -" + std::to_string(marker);
            },
            [this](int marker) {
              return rows("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid <> pg_backend_pid() "
                          "AND query LIKE '%a > -" + std::to_string(marker) + "%'")[0][0] != "0";
            },
            [this] { return rows("SELECT string_agg(n::text, ',' ORDER BY n) FROM c")[0][0].value_or(""); }};
  }
};

TEST_F(McpAbandonPostgres, AHangUpCancelsItsStatementAndTouchesNothingElse) {
  ASSERT_TRUE(peers_installed()) << "run scripts/install-node-peers.sh first";
  exec("CREATE TABLE c (n integer); INSERT INTO c VALUES (0)");
  Scenario s(engine());
  tab_transaction_survives(s);
  writes_survive(s);
  other_read_survives(s);
  EXPECT_EQ(s.d_.client->close_and_wait(), 0);
}

class McpAbandonMariadb : public MariadbTest {
 protected:
  Engine engine() {
    return {mariadb_config(server(), database()),
            [](int marker) {
              return "SELECT count(*) FROM information_schema.COLLATIONS a, information_schema.COLLATIONS b, "
                     "information_schema.COLLATIONS c, information_schema.COLLATIONS d WHERE a.ID > -" +
                     std::to_string(marker);
            },
            [this](int marker) {
              return rows("SELECT count(*) FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND "
                          "COMMAND <> 'Sleep' AND INFO LIKE '%a.ID > -" + std::to_string(marker) + "%'")[0][0] != "0";
            },
            [this] { return rows("SELECT GROUP_CONCAT(n ORDER BY n) FROM c")[0][0].value_or(""); }};
  }
};

TEST_F(McpAbandonMariadb, AHangUpKillsItsQueryAndTouchesNothingElse) {
  ASSERT_TRUE(peers_installed()) << "run scripts/install-node-peers.sh first";
  exec("CREATE TABLE c (n integer)");
  exec("INSERT INTO c VALUES (0)");
  Scenario s(engine());
  tab_transaction_survives(s);
  writes_survive(s);
  other_read_survives(s);
  EXPECT_EQ(s.d_.client->close_and_wait(), 0);
}

std::string sqlite_rows(const fs::path& file) {
  std::string out = mcp_rig::sqlite_read(file, "SELECT group_concat(n, ',') FROM (SELECT n FROM c ORDER BY n)");
  return out;
}

TEST(McpAbandonSqlite, AHangUpInterruptsItsConnectionAndTouchesNothingElse) {
  ASSERT_TRUE(peers_installed()) << "run scripts/install-node-peers.sh first";
  TempDir home;
  const auto file = home.path() / "shop.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE c (n INTEGER); INSERT INTO c VALUES (0);", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // No server to ask: the read holds the connection's one agent slot and its
  // provider, so what the tab and the writes can do shows when it has ended.
  Scenario s(Engine{{{"type", "sqlite"}, {"filePath", file.string()}},
                    [](int marker) {
                      return "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) SELECT count(*) FROM r "
                             "WHERE i > -" + std::to_string(marker);
                    },
                    nullptr,
                    [&] { return sqlite_rows(file); }});
  tab_transaction_survives(s);
  writes_survive(s);
  EXPECT_EQ(s.d_.client->close_and_wait(), 0);
}

}  // namespace
}  // namespace quorvelin::testing

// Statements that read as reads yet write (a function that inserts, sequences,
// large objects, statistics, MariaDB's ANALYZE <statement> and executable
// comments), and the SETs that would turn a session writable again, on a
// read-only connection of the real PostgreSQL and MariaDB: through every command
// that runs a statement text, the engine's own client sees nothing change. The
// same texts on a writable connection do change it, so the table is not empty
// words. Also: a pooled session is reset between calls, so a lock, a temporary
// table or a SET of one call never reaches the next.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <utility>
#include <vector>

#include "engines.h"
#include "outcome.h"
#include "text_commands.h"

namespace quorvelin::testing::safety {
namespace {

using namespace std::chrono_literals;

struct Text {
  std::string sql;
  /// Refused by the statement checks (QUERY_010); otherwise by the engine's
  /// read-only session.
  bool gate;
  /// Changes the database when the connection is writable (the control case).
  bool writes = true;
};

std::vector<Text> texts(const std::string& engine) {
  if (engine == "postgresql") {
    return {
        {"SELECT wr()", false},
        {"SELECT wr() FROM items", false},
        {"VALUES (wr())", false},
        {"WITH x AS (SELECT wr() AS w) SELECT * FROM x", false},
        {"SELECT * FROM (SELECT wr() AS w) d", false},
        {"SELECT nextval('s')", false},
        {"SELECT pg_catalog.setval('s', 100)", false},
        // A read-only transaction still creates large objects: the checks refuse them.
        {"SELECT lo_create(0)", true},
        {"SELECT lo_import('/etc/hostname')", true},
        {"SELECT lo_from_bytea(0, 'x')", true},
        {"EXPLAIN ANALYZE SELECT wr()", false},
        {"EXPLAIN (ANALYZE, BUFFERS) SELECT * FROM (SELECT wr()) d", false},
        {"ANALYZE items", true},
        {"EXPLAIN ANALYZE DELETE FROM items", true},
        // No command runs a script's own BEGIN on a writable connection either.
        {"BEGIN; DELETE FROM items; COMMIT", true, false},
        {"BEGIN READ WRITE; DELETE FROM items WHERE id = 1; COMMIT", true, false},
        // Each would make the session's next transactions writable.
        {"SET default_transaction_read_only = off", true, false},
        {"SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE", true, false},
        {"SET transaction_read_only = off", true, false},
        {"RESET ALL", true, false},
    };
  }
  return {
      {"SELECT wr()", false},
      {"SELECT wr() FROM items", false},
      {"SELECT 1 /*!, wr() */", false},
      {"SELECT 1 /*M!, wr() */", false},
      {"SELECT * FROM (SELECT wr() AS w) d", false},
      {"SELECT NEXTVAL(s)", false},
      {"SELECT SETVAL(s, 5000)", false},
      {"ANALYZE SELECT wr()", false},
      {"ANALYZE DELETE FROM items WHERE id = 1", true},
      {"ANALYZE UPDATE items SET name = 'z'", true},
      {"ANALYZE INSERT INTO items VALUES (9, 'x')", true},
      {"ANALYZE FORMAT=JSON DELETE FROM items", true},
      {"/*!DELETE FROM items*/", true},
      {"START TRANSACTION READ WRITE; DELETE FROM items; COMMIT", true, false},
      {"SET SESSION TRANSACTION READ WRITE", true, false},
      {"SET SESSION transaction_read_only = 0", true, false},
  };
}

/// A table `log` and a function `wr()` that writes a row into it, in the engine's
/// database or, with `other`, in its other one.
void add_writers(Engine& engine, bool other = false) {
  const auto client = [&](const std::string& sql) { return other ? engine.other_client(sql) : engine.client(sql); };
  if (engine.type() == "postgresql") {
    client(
        "CREATE TABLE log (n int); CREATE SEQUENCE s; "
        "CREATE FUNCTION wr() RETURNS int LANGUAGE plpgsql AS $$ BEGIN INSERT INTO log VALUES (1); RETURN 1; END $$;");
  } else {
    client(
        "CREATE TABLE log (n INT); CREATE SEQUENCE s NOCACHE;\n"
        "DELIMITER //\n"
        "CREATE FUNCTION wr() RETURNS INT MODIFIES SQL DATA BEGIN INSERT INTO log VALUES (1); RETURN 1; END//\n"
        "DELIMITER ;\n");
  }
}

// The dump, plus what it leaves out: PostgreSQL's planner statistics.
std::string state_of(const Engine& engine) {
  std::string out = engine.snapshot();
  if (engine.type() == "postgresql") {
    out += engine.client("SELECT count(*) FROM pg_statistic WHERE starelid = 'items'::regclass");
  }
  return out;
}

// Where two states part, with a little context: the whole dumps are too long to
// read in a failure.
std::string where_they_differ(const std::string& a, const std::string& b) {
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  if (at == a.size() && at == b.size()) return "same";
  const std::size_t from = at > 80 ? at - 80 : 0;
  return "before: ..." + a.substr(from, 200) + "\nafter:  ..." + b.substr(from, 200);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string message_of(const DriverAnswer& answer) {
  if (!answer.ok) return answer.value.is_object() ? answer.value.value("message", answer.value.dump()) : answer.value.dump();
  return answer.value.dump();
}

class ReadOnlySession : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    add_writers(*engine_);
  }
};

TEST_P(ReadOnlySession, WritingTextsChangeNothingThroughAnyCommand) {
  TempDir home;
  HeadlessClient driver(home.path());
  Calls run{driver, *engine_, connect(driver, *engine_, true)};
  ASSERT_TRUE(driver.call("sessions_create", Json{{"sessionId", "ro-session"}}).ok);
  ASSERT_TRUE(driver.call("sessions_set_connection", Json{{"sessionId", "ro-session"}, {"connectionId", run.id}}).ok);
  const std::string before = state_of(*engine_);
  for (const auto& text : texts(GetParam())) {
    for (const auto& command : commands()) {
      SCOPED_TRACE(command.name + ": " + text.sql);
      auto answer = command.run(run, text.sql);
      if (command.must_refuse) {
        EXPECT_TRUE(refused(answer)) << answer.value.dump();
        if (command.name == "db_queries_execute") {
          if (text.gate) {
            EXPECT_EQ(error_code(answer), "QUERY_010") << answer.value.dump();
          } else {
            // The engine itself refused, not some other failure.
            const std::string said = lower(message_of(answer));
            EXPECT_TRUE(said.find("read-only") != std::string::npos || said.find("read only") != std::string::npos)
                << said;
          }
        }
      }
      const std::string now = state_of(*engine_);
      ASSERT_TRUE(now == before) << where_they_differ(before, now);
    }
  }
  // Reads still run.
  auto read = run.call("db_queries_execute", Json{{"query", "SELECT name FROM items ORDER BY id"}});
  ASSERT_TRUE(read.ok) << read.value.dump();
  EXPECT_EQ(read.value["rows"].size(), 2u);
  EXPECT_EQ(driver.close_and_wait(), 0);
}

// The control: on a writable connection each writing text does change what the
// engine's client sees.
TEST_P(ReadOnlySession, TheSameTextsWriteWhenWritable) {
  TempDir home;
  HeadlessClient driver(home.path());
  Calls run{driver, *engine_, connect(driver, *engine_, false)};
  for (const auto& text : texts(GetParam())) {
    if (!text.writes) continue;
    SCOPED_TRACE(text.sql);
    // Each text on the seeded rows, whatever the one before deleted.
    engine_->client("DELETE FROM items; INSERT INTO items VALUES (1, 'a'), (2, 'b')");
    const std::string before = state_of(*engine_);
    auto answer = run.call("db_queries_execute", Json{{"query", text.sql}});
    EXPECT_FALSE(refused(answer)) << answer.value.dump();
    EXPECT_FALSE(state_of(*engine_) == before) << "nothing changed";
  }
  EXPECT_EQ(driver.close_and_wait(), 0);
}

// A switch of database keeps the read-only session.
TEST_P(ReadOnlySession, SwitchingDatabaseKeepsTheSessionReadOnly) {
  if (GetParam() != "mariadb") GTEST_SKIP() << "PostgreSQL switches by a new pool of the same settings";
  TempDir home;
  HeadlessClient driver(home.path());
  Calls run{driver, *engine_, connect(driver, *engine_, true)};
  auto there = run.call("connections_switch_database", Json{{"databaseName", engine_->other_database()}});
  ASSERT_TRUE(there.ok) << there.value.dump();
  auto back = run.call("connections_switch_database", Json{{"databaseName", engine_->database()}});
  ASSERT_TRUE(back.ok) << back.value.dump();
  const std::string before = state_of(*engine_);
  auto answer = run.call("db_queries_execute", Json{{"query", "SELECT wr()"}});
  EXPECT_TRUE(refused(answer)) << answer.value.dump();
  EXPECT_TRUE(state_of(*engine_) == before) << where_they_differ(before, state_of(*engine_));
  EXPECT_EQ(driver.close_and_wait(), 0);
}

// A run that names another database of the server gets a connection of its own
// there (a tab's Database picker): it is as read-only as the saved connection, for
// the plain run and the stream alike. The writable control proves each run reached
// the other database: the home database's wr() writes only its own log.
TEST_P(ReadOnlySession, ARunInAnotherDatabaseIsReadOnlyThereToo) {
  add_writers(*engine_, true);
  const std::string other = engine_->other_database();
  const auto logged = [&] {
    std::string n = engine_->other_client("SELECT count(*) FROM log");
    while (!n.empty() && std::isspace(static_cast<unsigned char>(n.back()))) n.pop_back();
    return n;
  };
  for (const bool read_only : {true, false}) {
    TempDir home;
    HeadlessClient driver(home.path());
    Calls run{driver, *engine_, connect(driver, *engine_, read_only)};
    const std::vector<std::pair<std::string, std::function<DriverAnswer()>>> runs = {
        {"db_queries_execute",
         [&] { return run.call("db_queries_execute", Json{{"query", "SELECT wr()"}, {"options", {{"database", other}}}}); }},
        {"db_queries_execute_stream", [&] { return stream(run, "SELECT wr()", Json{{"database", other}}); }},
    };
    for (const auto& [name, call] : runs) {
      SCOPED_TRACE(name + (read_only ? " on the read-only connection" : " on the writable one"));
      const std::string before = logged();
      const std::string home_before = state_of(*engine_);
      auto answer = call();
      if (read_only) {
        EXPECT_TRUE(refused(answer)) << answer.value.dump();
        const std::string said = lower(message_of(answer));
        EXPECT_TRUE(said.find("read-only") != std::string::npos || said.find("read only") != std::string::npos) << said;
        EXPECT_EQ(logged(), before);
      } else {
        EXPECT_FALSE(refused(answer)) << answer.value.dump();
        EXPECT_EQ(std::stoi(logged()), std::stoi(before) + 1);
      }
      EXPECT_TRUE(state_of(*engine_) == home_before) << where_they_differ(home_before, state_of(*engine_));
    }
    EXPECT_EQ(driver.close_and_wait(), 0);
  }
}

// A locking read is refused for what it is, not as "Read queries are not allowed".
TEST_P(ReadOnlySession, ALockingReadIsRefusedWithItsOwnMessage) {
  TempDir home;
  HeadlessClient driver(home.path());
  Calls run{driver, *engine_, connect(driver, *engine_, true)};
  std::vector<std::string> locking{"SELECT * FROM items FOR UPDATE", "SELECT name FROM items WHERE id = 1 FOR SHARE"};
  if (GetParam() == "mariadb") {
    locking.push_back("SELECT * FROM items LOCK IN SHARE MODE");
    locking.push_back("SELECT * FROM items /*! FOR UPDATE */");
  }
  for (const auto& sql : locking) {
    SCOPED_TRACE(sql);
    auto answer = run.call("db_queries_execute", Json{{"query", sql}});
    EXPECT_EQ(error_code(answer), "QUERY_010") << answer.value.dump();
    EXPECT_NE(message_of(answer).find("A read that locks rows"), std::string::npos) << message_of(answer);
  }
  EXPECT_EQ(driver.close_and_wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, ReadOnlySession, ::testing::Values("postgresql", "mariadb"), engine_label);

// ---- What one call leaves in its pooled session ----

class PooledSessionReset : public EngineTest {};

struct Leak {
  std::string name;
  bool read_only;       ///< the connection the first call runs on
  std::string left;     ///< leaves something in its session
  std::string probe;    ///< the next call on the same connection
  /// The probe's answer once the session was reset: its first cell, or absent
  /// when the probe must fail.
  std::optional<Json> clean;
};

std::vector<Leak> leaks(const std::string& engine) {
  if (engine == "postgresql") {
    return {
        {"SET", false, "SET application_name = 'leaked'", "SHOW application_name", Json("")},
        {"temporary table", false, "CREATE TEMP TABLE tt AS SELECT 1 AS a", "SELECT a FROM tt", std::nullopt},
        {"session read-write", true, "SELECT set_config('default_transaction_read_only', 'off', false)",
         "SHOW default_transaction_read_only", Json("on")},
    };
  }
  return {
      {"user variable", false, "SET @leaked = 5", "SELECT @leaked", Json(nullptr)},
      {"temporary table", false, "CREATE TEMPORARY TABLE tt AS SELECT 1 AS a", "SELECT a FROM tt", std::nullopt},
      {"USE", false, "USE mysql", "SELECT DATABASE()", Json()},  // the configured database, filled in below
  };
}

TEST_P(PooledSessionReset, NothingOneCallLeavesReachesTheNext) {
  TempDir home;
  HeadlessClient driver(home.path());
  const std::string writable = connect(driver, *engine_, false);
  const std::string read_only = connect(driver, *engine_, true);
  for (auto leak : leaks(GetParam())) {
    SCOPED_TRACE(leak.name);
    if (leak.name == "USE") leak.clean = Json(engine_->database());
    const std::string id = leak.read_only ? read_only : writable;
    auto left = driver.call("db_queries_execute", Json{{"connectionId", id}, {"query", leak.left}});
    // A read-only connection may refuse the text itself; the probe must find the
    // session clean either way.
    ASSERT_TRUE(left.ok || (leak.read_only && error_code(left) == "QUERY_010")) << left.value.dump();
    auto probe = driver.call("db_queries_execute", Json{{"connectionId", id}, {"query", leak.probe}});
    if (!leak.clean) {
      EXPECT_FALSE(probe.ok) << probe.value.dump();
      continue;
    }
    ASSERT_TRUE(probe.ok) << probe.value.dump();
    ASSERT_EQ(probe.value["rows"].size(), 1u) << probe.value.dump();
    EXPECT_EQ(probe.value["rows"][0][0], *leak.clean) << probe.value.dump();
  }
  EXPECT_EQ(driver.close_and_wait(), 0);
}

// A lock taken by a read is let go when the call ends: the engine's own client
// gets it at once, and the next batch on the same database is answered instead
// of waiting behind it. A read-only connection does not take it at all.
TEST_P(PooledSessionReset, ALockTakenByAReadIsReleasedWithTheCall) {
  TempDir home;
  HeadlessClient driver(home.path());
  const std::string read_only = connect(driver, *engine_, true);
  const std::string writable = connect(driver, *engine_, false);
  const bool pg = GetParam() == "postgresql";
  const std::string lock = pg ? "SELECT pg_advisory_lock(4242)" : "SELECT GET_LOCK('qv-lock', 0)";
  auto not_taken = driver.call("db_queries_execute", Json{{"connectionId", read_only}, {"query", lock}});
  EXPECT_EQ(error_code(not_taken), "QUERY_010") << not_taken.value.dump();
  auto locked = driver.call("db_queries_execute", Json{{"connectionId", writable}, {"query", lock}});
  ASSERT_TRUE(locked.ok) << locked.value.dump();
  const std::string taken =
      engine_->client(pg ? "SELECT pg_try_advisory_lock(4242)" : "SELECT GET_LOCK('qv-lock', 0)");
  EXPECT_EQ(taken, pg ? "t\n" : "1\n") << "the pooled session still holds the lock";
  // The client's session ended, and its lock with it. A batch that must take the
  // lock is answered (a bound on the wait, not a timing check).
  auto batch = driver.call(
      "db_queries_execute_in_transaction",
      Json{{"connectionId", writable},
           {"queries", {pg ? "SELECT pg_advisory_xact_lock(4242)" : "SELECT GET_LOCK('qv-lock', 20)", "SELECT 1"}}},
      40s);
  ASSERT_TRUE(batch.ok) << batch.value.dump();
  EXPECT_EQ(batch.value.value("success", false), true) << batch.value.dump();
  if (!pg) {
    ASSERT_EQ(batch.value["results"][0]["rows"].size(), 1u) << batch.value.dump();
    EXPECT_EQ(batch.value["results"][0]["rows"][0][0], 1) << "GET_LOCK waited out its 20 s";
  }
  EXPECT_EQ(driver.close_and_wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, PooledSessionReset, ::testing::Values("postgresql", "mariadb"), engine_label);

// ---- One read-only flag ----

class ConfigReadOnlyFlag : public EngineTest {};

// A connection whose only flag is the config's own (older files, imports) is
// read-only for every path: its answer, the gate, and the engine's session.
TEST_P(ConfigReadOnlyFlag, DecidesAsTheConnectionFlagDoes) {
  add_writers(*engine_);
  TempDir home;
  HeadlessClient driver(home.path());
  Json config = engine_->config();
  config["readonly"] = true;
  const std::string id = save_and_connect(
      driver, Json{{"name", "config flag"}, {"type", engine_->type()}, {"config", config}, {"readOnly", false}});
  auto got = driver.call("connections_get", Json{{"id", id}});
  ASSERT_TRUE(got.ok) << got.value.dump();
  EXPECT_EQ(got.value.value("readOnly", false), true) << got.value.dump();

  const std::string before = state_of(*engine_);
  Json table{{"connectionId", id}, {"databaseName", engine_->database()}, {"table", "items"}};
  std::vector<std::pair<std::string, Json>> edits{
      {"rows_update", Json{{"primaryKey", {{"id", 1}}}, {"data", {{"name", "z"}}}}},
      {"rows_insert", Json{{"data", {{"id", 9}, {"name", "x"}}}}},
      {"rows_delete", Json{{"primaryKey", {{"id", 1}}}}},
      {"db_queries_execute", Json{{"query", "DELETE FROM items"}}},
  };
  for (auto& [cmd, args] : edits) {
    SCOPED_TRACE(cmd);
    args.update(table);
    auto answer = driver.call(cmd, args);
    EXPECT_EQ(error_code(answer), "QUERY_010") << answer.value.dump();
  }
  // The session itself was opened read-only.
  auto engine_refused = driver.call("db_queries_execute", Json{{"connectionId", id}, {"query", "SELECT wr()"}});
  EXPECT_TRUE(refused(engine_refused)) << engine_refused.value.dump();
  EXPECT_TRUE(state_of(*engine_) == before) << where_they_differ(before, state_of(*engine_));

  // Switched off through the flag, the connection writes again.
  auto patched = driver.call("connections_patch", Json{{"id", id}, {"data", {{"readOnly", false}}}});
  ASSERT_TRUE(patched.ok) << patched.value.dump();
  EXPECT_EQ(patched.value.value("readOnly", true), false) << patched.value.dump();
  ASSERT_TRUE(driver.call("connections_connect", Json{{"id", id}}).ok);
  auto written = driver.call("rows_delete", Json{{"connectionId", id},
                                                 {"databaseName", engine_->database()},
                                                 {"table", "items"},
                                                 {"primaryKey", {{"id", 1}}}});
  EXPECT_TRUE(written.ok) << written.value.dump();
  EXPECT_FALSE(state_of(*engine_) == before) << "the delete changed nothing";
  EXPECT_EQ(driver.close_and_wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, ConfigReadOnlyFlag, ::testing::Values("postgresql", "mariadb"), engine_label);

}  // namespace
}  // namespace quorvelin::testing::safety

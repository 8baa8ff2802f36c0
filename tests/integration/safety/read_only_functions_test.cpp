// Functions a read-only transaction does not stop, on a read-only connection of
// the real PostgreSQL with dblink and adminpack: large objects made through a
// text another function runs, a row inserted through a second session, a file
// written on the server, a replication slot and origin, imported collations,
// statistics reset, another session ended, the configuration reloaded. Through
// every command that runs a text each is refused with QUERY_010 naming the
// function, and psql sees nothing change; on a writable connection the same
// texts do change it, so the table is not empty words. Also: a dblink
// connection one call opens is closed before the next call.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engines.h"
#include "outcome.h"
#include "text_commands.h"

namespace quorvelin::testing::safety {
namespace {

struct FunctionText {
  std::string sql;
  /// The name the refusal quotes; empty where another check refuses first.
  std::string name;
  /// Changes what psql sees when the connection is writable.
  bool writes = true;
};

std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

class ReadOnlyFunctions : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = PostgresServer::shared();
    if (server_ == nullptr) {
      if (running_in_ci()) FAIL() << "PostgreSQL is required under CI";
      GTEST_SKIP() << "PostgreSQL unavailable";
    }
    engine_ = std::make_unique<detail::PostgresEngine>(*server_);
    engine_->client(
        "CREATE EXTENSION dblink; CREATE EXTENSION adminpack; CREATE SCHEMA qv_coll; "
        "CREATE FUNCTION mk_lo() RETURNS oid LANGUAGE sql AS 'SELECT lo_create(4303)';");
  }
  void TearDown() override {
    if (!engine_) return;
    // Server-wide leftovers of the writable control.
    engine_->client(
        "SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots WHERE slot_name = 'qv_slot'; "
        "SELECT pg_replication_origin_drop(roname) FROM pg_replication_origin WHERE roname = 'qv_origin'; "
        "SELECT pg_file_unlink('qv_probe') WHERE (pg_stat_file('qv_probe', true)).size IS NOT NULL;");
  }

  /// A libpq conninfo to the engine's database, without quotes, for SQL literals.
  std::string conninfo() const {
    return "host=" + server_->host() + " port=" + std::to_string(server_->port()) + " user=" + server_->user() +
           " password=" + server_->password() + " dbname=" + engine_->database();
  }

  std::vector<FunctionText> texts(const std::string& victim) const {
    const std::string link = "'" + conninfo() + "'";
    return {
        {"SELECT query_to_xml('SELECT lo_create(4301)', true, false, '')", "query_to_xml"},
        {"SELECT * FROM ts_stat('SELECT to_tsvector(lo_create(4302)::text)')", "ts_stat"},
        {"SELECT mk_lo()", "mk_lo"},
        {"SELECT xpath('/row', query_to_xml('SELECT lo_create(4304)', false, false, ''))", "query_to_xml"},
        {"SELECT count(*) FROM (SELECT pg_catalog.QUERY_TO_XML('SELECT lo_create(4305)', true, false, '')) d",
         "pg_catalog.QUERY_TO_XML"},
        {"SELECT dblink_exec(" + link + ", 'INSERT INTO items VALUES (77, ''x'')')", "dblink_exec"},
        {"WITH w AS (SELECT public.dblink_exec(" + link + ", 'INSERT INTO items VALUES (78, ''y'')') AS r) "
         "SELECT r FROM w",
         "public.dblink_exec"},
        {"SELECT pg_file_write('qv_probe', 'x', false)", "pg_file_write"},
        {"SELECT pg_create_physical_replication_slot('qv_slot')", "pg_create_physical_replication_slot"},
        {"SELECT pg_replication_origin_create('qv_origin')", "pg_replication_origin_create"},
        {"SELECT pg_import_system_collations('qv_coll')", "pg_import_system_collations"},
        {"SELECT pg_stat_reset_single_table_counters('items'::regclass)", "pg_stat_reset_single_table_counters"},
        {"SELECT PG_CATALOG.PG_STAT_RESET()", "PG_CATALOG.PG_STAT_RESET"},
        {"SELECT count(*) FROM items WHERE (SELECT pg_reload_conf())", "pg_reload_conf"},
        {"SELECT pg_cancel_backend(" + victim + ")", "pg_cancel_backend", false},
        {"SELECT pg_terminate_backend(" + victim + ")", "pg_terminate_backend"},
        // The large-object writers are refused as writes before their name is looked at.
        {"SELECT lo_create(4307)", ""},
    };
  }

  /// How often the server logged a reload of its configuration.
  std::size_t reloads() const {
    std::ifstream log(server_->directory() / "postgres.log");
    std::size_t count = 0;
    for (std::string line; std::getline(log, line);) {
      if (line.find("received SIGHUP, reloading configuration files") != std::string::npos) ++count;
    }
    return count;
  }

  /// Everything the texts could change, as psql and the server's log see it.
  std::string state(const std::string& victim) const {
    return "reloads " + std::to_string(reloads()) + ": " + engine_->client(
        "SELECT (SELECT count(*) FROM pg_largeobject_metadata) || ' ' || "
        "coalesce((pg_stat_file('qv_probe', true)).size::text, 'no file') || ' ' || "
        "(SELECT count(*) FROM pg_replication_slots) || ' ' || (SELECT count(*) FROM pg_replication_origin) || ' ' || "
        "(SELECT count(*) FROM pg_collation WHERE collnamespace = 'qv_coll'::regnamespace) || ' ' || "
        "coalesce((SELECT stats_reset::text FROM pg_stat_database WHERE datname = current_database()), 'never') || "
        "' ' || (SELECT count(*) FROM pg_stat_activity WHERE pid = " + victim + ") || ' ' || "
        "(SELECT string_agg(id || ':' || name, ',' ORDER BY id) FROM items)");
  }

  /// The backend of a third connection's pooled session, which the texts try to end.
  std::string victim_pid(HeadlessClient& driver) const {
    const std::string id = connect(driver, *engine_, false);
    auto pid = driver.call("db_queries_execute", Json{{"connectionId", id}, {"query", "SELECT pg_backend_pid()"}});
    if (!pid.ok || pid.value["rows"].empty()) throw std::runtime_error("no backend pid: " + pid.value.dump());
    return pid.value["rows"][0][0].dump();
  }

  PostgresServer* server_ = nullptr;
  std::unique_ptr<detail::PostgresEngine> engine_;
};

TEST_F(ReadOnlyFunctions, EveryCommandRefusesThemAndNothingChanges) {
  TempDir home;
  HeadlessClient driver(home.path());
  const std::string victim = victim_pid(driver);
  Calls run{driver, *engine_, connect(driver, *engine_, true)};
  ASSERT_TRUE(driver.call("sessions_create", Json{{"sessionId", "ro-session"}}).ok);
  ASSERT_TRUE(driver.call("sessions_set_connection", Json{{"sessionId", "ro-session"}, {"connectionId", run.id}}).ok);
  const std::string before = state(victim);
  ASSERT_NE(before.find(" 1 1:a"), std::string::npos) << "the victim session is not alive: " << before;
  for (const auto& text : texts(victim)) {
    for (const auto& command : commands()) {
      SCOPED_TRACE(command.name + ": " + text.sql);
      auto answer = command.run(run, text.sql);
      EXPECT_EQ(error_code(answer), "QUERY_010") << answer.value.dump();
      if (!text.name.empty() && command.name != "imports_from_sql") {
        EXPECT_NE(answer.value.dump().find("'" + text.name + "' is not a built-in function"), std::string::npos)
            << answer.value.dump();
      }
      const std::string now = state(victim);
      ASSERT_EQ(now, before);
    }
  }
  // Plain reads still run, built-in functions included.
  auto read = run.call("db_queries_execute", Json{{"query", "SELECT upper(name), now() FROM items ORDER BY id"}});
  ASSERT_TRUE(read.ok) << read.value.dump();
  EXPECT_EQ(read.value["rows"].size(), 2u);
  EXPECT_EQ(driver.close_and_wait(), 0);
}

// The control: on a writable connection each text runs and changes what psql sees.
TEST_F(ReadOnlyFunctions, TheSameTextsRunWhenWritable) {
  TempDir home;
  HeadlessClient driver(home.path());
  const std::string victim = victim_pid(driver);
  Calls run{driver, *engine_, connect(driver, *engine_, false)};
  for (const auto& text : texts(victim)) {
    SCOPED_TRACE(text.sql);
    const std::string before = state(victim);
    auto answer = run.call("db_queries_execute", Json{{"query", text.sql}});
    EXPECT_FALSE(refused(answer)) << answer.value.dump();
    if (!text.writes) continue;
    // The server takes a reload or a termination in its own time: a bound on
    // the wait, not a timing check.
    std::string now = state(victim);
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         now == before && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      now = state(victim);
    }
    EXPECT_NE(now, before);
  }
  EXPECT_EQ(driver.close_and_wait(), 0);
}

// A dblink connection, named or not, is closed when the call that opened it
// ends: the next call on the same connection finds none, and the server has no
// session left for it.
TEST_F(ReadOnlyFunctions, ADblinkConnectionDoesNotOutliveItsCall) {
  TempDir home;
  HeadlessClient driver(home.path());
  Calls run{driver, *engine_, connect(driver, *engine_, false)};
  const auto sessions = [&] {
    return trimmed(engine_->client("SELECT count(*) FROM pg_stat_activity WHERE datname = '" + engine_->database() +
                                   "' AND pid <> pg_backend_pid()"));
  };
  ASSERT_TRUE(run.call("db_queries_execute", Json{{"query", "SELECT 1"}}).ok);
  const std::string idle = sessions();
  const std::string link = "'" + conninfo() + "'";
  for (const std::string& opened : {"SELECT dblink_connect('keep', " + link + ")", "SELECT dblink_connect(" + link + ")"}) {
    SCOPED_TRACE(opened);
    auto open = run.call("db_queries_execute", Json{{"query", opened}});
    ASSERT_TRUE(open.ok) << open.value.dump();
    auto named = run.call("db_queries_execute", Json{{"query", "SELECT dblink_get_connections()"}});
    ASSERT_TRUE(named.ok) << named.value.dump();
    EXPECT_TRUE(named.value["rows"][0][0].is_null()) << named.value.dump();
    auto unnamed = run.call("db_queries_execute", Json{{"query", "SELECT dblink_exec('SELECT 1')"}});
    EXPECT_FALSE(unnamed.ok) << unnamed.value.dump();
    EXPECT_EQ(sessions(), idle);
  }
  EXPECT_EQ(driver.close_and_wait(), 0);
}

}  // namespace
}  // namespace quorvelin::testing::safety

// What a restore checks before it runs, and what it says when it stops: through
// the headless driver against the real PostgreSQL 15 and MariaDB 10.11 (dumps
// made by their own tools, damaged or given hostile lines) and SQLite files.
// The engines' own clients confirm that a refused file changed nothing, and a
// listener on another loopback port that nothing connected to it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/backup_files.h"
#include "support/counting_listener.h"
#include "support/driver_connections.h"
#include "support/headless_client.h"
#include "support/mariadb_server.h"
#include "support/postgres_server.h"
#include "support/server_process.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string replace_once(std::string text, const std::string& what, const std::string& with) {
  const auto at = text.find(what);
  EXPECT_NE(at, std::string::npos) << what;
  if (at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

struct Damaged {
  const char* name;
  std::string text;
};

// The same damage for both engines: cuts, an empty file, the other engine's
// dump, garbage and the whole dump less its closing line.
std::vector<Damaged> damaged_inputs(const std::string& dump, const std::string& inside_data, const std::string& other,
                                    const std::string& trailer) {
  const auto data_at = dump.find(inside_data);
  EXPECT_NE(data_at, std::string::npos);
  return {
      {"cut at 10 %", dump.substr(0, dump.size() / 10)},
      {"cut at 50 %", dump.substr(0, dump.size() / 2)},
      {"cut inside the data", dump.substr(0, data_at + inside_data.size() / 2)},
      {"empty", ""},
      {"the other engine's dump", other},
      {"garbage", std::string("\x1f\x8b\x08\x00\xde\xad\xbe\xef\n\\! id\n", 14)},
      {"missing its closing line", replace_once(dump, trailer, "-- (end)")},
  };
}

class RestoreChecks : public ::testing::Test {
 protected:
  Json ok(const DriverAnswer& a) {
    EXPECT_TRUE(a.ok) << a.value.dump();
    return a.value;
  }
  std::string error(const DriverAnswer& a) {
    EXPECT_FALSE(a.ok) << a.value.dump();
    return a.value.value("code", "") + " " + a.value.value("message", "");
  }
  std::string connect(const std::string& type, const Json& config) {
    auto created = driver_.call("connections_create", {{"data", {{"name", type}, {"type", type}, {"config", config}}}});
    EXPECT_TRUE(created.ok) << created.value.dump();
    return created.value.value("id", "");
  }
  DriverAnswer restore(const std::string& id, const fs::path& file, const std::string& database, Json extra = {}) {
    Json config = {{"connectionId", id}, {"inputPath", file.string()}, {"database", database}};
    for (auto& [k, v] : extra.items()) config[k] = v;
    return driver_.call("restores_start", {{"config", config}}, 120s);
  }
  // A restore held by a statement that sleeps, cancelled once the server runs it.
  Json cancel_when(const std::string& id, const fs::path& file, const std::string& database, Json extra,
                   const std::function<bool()>& sleeping) {
    Json config = {{"connectionId", id}, {"inputPath", file.string()}, {"database", database}};
    for (auto& [k, v] : extra.items()) config[k] = v;
    const int call = driver_.send("restores_start", {{"config", config}});
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!sleeping() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(sleeping());
    ok(driver_.call("backups_cancel"));
    return ok(driver_.wait_answer(call, 30s));
  }

  TempDir home_;
  HeadlessClient driver_{home_ / "xdg"};
  CountingListener stub_;
};

// ---- PostgreSQL ----------------------------------------------------------

class PgRestoreChecks : public RestoreChecks {
 protected:
  void SetUp() override {
    server_ = PostgresServer::shared();
    if (server_ == nullptr) {
      if (running_in_ci()) FAIL() << PostgresServer::unavailable_reason();
      GTEST_SKIP() << "PostgreSQL 15 is needed";
    }
    source_ = server_->create_database();
    {
      auto c = server_->connect(source_);
      pg_exec(c.get(),
              "CREATE TABLE parent (id int PRIMARY KEY, name text);"
              "CREATE TABLE child (id int PRIMARY KEY, parent_id int REFERENCES parent(id), note text);"
              "INSERT INTO parent SELECT g, 'p' || g FROM generate_series(1, 50) g;"
              "INSERT INTO child SELECT g, 1 + g % 50, CASE WHEN g % 10 = 0 THEN NULL ELSE repeat('n', 40) || g END "
              "FROM generate_series(1, 200) g;"
              // Backslashes and quotes in the data and in a literal of the schema.
              "UPDATE child SET note = E'it''s \\\\ a \\\\! note' WHERE id = 3;"
              "COMMENT ON TABLE child IS 'C:\\dir ''quoted''';");
    }
    dump_ = home_ / "shop.sql";
    const auto log = home_ / "pg_dump.log";
    ASSERT_EQ(run_to_completion({(server_->bin_dir() / "pg_dump").string(), "-Fp", "--no-owner", "-f", dump_.string(),
                                 server_->conninfo(source_)},
                                std::nullopt, log),
              0)
        << log_tail(log);
    id_ = connect("postgresql", postgres_config(*server_, source_));
  }
  void TearDown() override {
    if (server_ == nullptr) return;
    for (const auto& db : targets_) server_->drop_database(db);
    server_->drop_database(source_);
  }
  // A new target holding one table of its own.
  std::string target() {
    targets_.push_back(server_->create_database());
    auto c = server_->connect(targets_.back());
    pg_exec(c.get(), "CREATE TABLE keep (v int); INSERT INTO keep VALUES (7);");
    return targets_.back();
  }
  std::string tables(const std::string& db) {
    auto c = server_->connect(db);
    std::string out;
    for (const auto& row : pg_rows(c.get(), "SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY 1")) {
      out += row[0].value_or("") + " ";
    }
    return out;
  }
  std::string count(const std::string& db, const std::string& table) {
    auto c = server_->connect(db);
    return pg_rows(c.get(), "SELECT count(*) FROM " + table)[0][0].value_or("");
  }

  PostgresServer* server_ = nullptr;
  std::string source_;
  std::vector<std::string> targets_;
  fs::path dump_;
  std::string id_;
};

TEST_F(PgRestoreChecks, ADamagedPlainDumpIsRefusedBeforeItChangesTheTarget) {
  const std::string dump = file_bytes(dump_);
  // The whole dump, \restrict lines and all, passes and restores.
  const auto whole = target();
  EXPECT_EQ(ok(restore(id_, dump_, whole))["success"], true);
  EXPECT_EQ(count(whole, "child"), "200");
  auto note = [this](const std::string& db) {
    auto c = server_->connect(db);
    return pg_rows(c.get(), "SELECT note || ' ' || obj_description('child'::regclass) FROM child WHERE id = 3")[0][0];
  };
  EXPECT_EQ(note(whole), note(source_));
  EXPECT_EQ(note(whole), std::optional<std::string>("it's \\ a \\! note C:\\dir 'quoted'"));

  const std::string mariadb = "-- MariaDB dump 10.19\nCREATE TABLE `t` (`a` int);\nINSERT INTO `t` VALUES (1);\n"
                              "-- Dump completed on 2026-12-28 10:00:00\n";
  auto damaged = damaged_inputs(dump, "\n1\t2\t", mariadb, "-- PostgreSQL database dump complete");
  // Cut right after a COPY row that reads like the closing line: still data to psql.
  damaged.push_back({"cut after a COPY row holding the closing line",
                     dump.substr(0, dump.find("\n1\t2\t") + 1) + "-- PostgreSQL database dump complete\n"});
  damaged.push_back({"the closing line inside a quoted text",
                     dump.substr(0, dump.find("CREATE TABLE public.child")) +
                         "COMMENT ON TABLE public.parent IS '\n-- PostgreSQL database dump complete\n"});
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.name);
    const auto file = home_ / "damaged.sql";
    write_text(file, c.text);
    const auto db = target();
    const auto e = error(restore(id_, file, db));
    EXPECT_EQ(e.rfind("BACKUP_002 The restore file was not run: ", 0), 0u) << e;
    EXPECT_NE(e.find("nothing was restored"), std::string::npos) << e;
    EXPECT_EQ(tables(db), "keep ");
  }
  // A custom-format archive cut short: pg_restore's own check, in one transaction.
  const auto archive = home_ / "shop.dump";
  const auto log = home_ / "pg_dump.log";
  ASSERT_EQ(run_to_completion({(server_->bin_dir() / "pg_dump").string(), "-Fc", "-f", archive.string(),
                               server_->conninfo(source_)},
                              std::nullopt, log),
            0);
  const std::string bytes = file_bytes(archive);
  write_text(archive, bytes.substr(0, bytes.size() * 3 / 4));
  const auto db = target();
  const auto e = error(restore(id_, archive, db));
  EXPECT_NE(e.find("the target was not changed"), std::string::npos) << e;
  EXPECT_EQ(tables(db), "keep ");
  EXPECT_EQ(stub_.accepted(), 0);
}

TEST_F(PgRestoreChecks, AFailureOrCancelSaysWhatItLeftOfTheTarget) {
  const std::string dump = file_bytes(dump_);
  const std::string anchor = "ALTER TABLE ONLY public.child";
  // An error after the data: one transaction rolls all back; without it the
  // rows stay and the answer says so, with the line psql stopped at.
  const auto failing = home_ / "failing.sql";
  write_text(failing, replace_once(dump, anchor, "SELECT * FROM no_such_table;\n" + anchor));
  const auto rolled = target();
  const auto e1 = error(restore(id_, failing, rolled));
  EXPECT_NE(e1.find("the target was not changed"), std::string::npos) << e1;
  EXPECT_EQ(tables(rolled), "keep ");
  const auto partly = target();
  const auto e2 = error(restore(id_, failing, partly, {{"postgres", {{"singleTransaction", false}}}}));
  EXPECT_NE(e2.find("the target was partly changed"), std::string::npos) << e2;
  EXPECT_NE(e2.find("the statements before line "), std::string::npos) << e2;
  EXPECT_EQ(count(partly, "child"), "200");

  // A cancel while the file runs.
  const auto sleeping_file = home_ / "sleeping.sql";
  write_text(sleeping_file, replace_once(dump, anchor, "SELECT pg_sleep(60);\n" + anchor));
  // The backend of a killed psql sleeps on: each wait looks at its own target.
  auto sleeping_in = [this](const std::string& db) {
    return [this, db] {
      auto c = server_->connect("postgres");
      return pg_rows(c.get(), "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + db +
                                  "' AND query LIKE 'SELECT pg_sleep(60)%'")[0][0] == std::optional<std::string>("1");
    };
  };
  const auto held = target();
  auto r1 = cancel_when(id_, sleeping_file, held, Json::object(), sleeping_in(held));
  EXPECT_EQ(r1["cancelled"], true);
  EXPECT_EQ(r1["errorMessage"], "Restore cancelled; the target was not changed");
  const auto held2 = target();
  auto r2 = cancel_when(id_, sleeping_file, held2, {{"postgres", {{"singleTransaction", false}}}}, sleeping_in(held2));
  EXPECT_EQ(r2["errorMessage"], "Restore cancelled; the target was partly changed");
  EXPECT_EQ(count(held2, "child"), "200");
  const auto history = ok(driver_.call("backups_history_list", {{"connectionId", id_}}));
  EXPECT_EQ(history[0]["status"], "cancelled");
  EXPECT_EQ(history[0]["errorMessage"], "Restore cancelled; the target was partly changed");
}

TEST_F(PgRestoreChecks, HostileCommandsAreRefusedWithTheirLine) {
  const std::string dump = file_bytes(dump_);
  const auto marker = home_ / "marker";
  const std::string stub = std::to_string(stub_.port());
  const std::string anchor = "CREATE TABLE public.child";
  const std::vector<std::pair<const char*, std::string>> lines = {
      {"shell", "\\! touch " + marker.string()},
      {"output file", "\\o " + marker.string()},
      {"another server", "\\connect \"host=127.0.0.1 port=" + stub + " dbname=x\""},
      {"another database", "\\c postgres"},
      {"copy from a program", "\\copy public.keep from program 'touch " + marker.string() + "'"},
      {"include", "\\i " + dump_.string()},
      {"after COPY data", ""},
      // Bytes psql would read differently from a simpler lexer.
      {"an E-string after a name holding $", "SELECT a$E'\\';\n\\! touch " + marker.string() + "\n';"},
      {"a dollar quote after a number", "SELECT 1$q$;\n\\! touch " + marker.string() + "\n$q$;"},
      {"a NUL byte", std::string("SELECT 'x\0';", 12) + "\n\\! touch " + marker.string()},
      {"client_encoding SJIS", "SET client_encoding = 'SJIS';\nSELECT '\x95\\';\n\\! touch " + marker.string() + "\n';"},
      // Transaction statements that would end or split the restore's transaction.
      {"END", "END;"},
      {"ROLLBACK", "ROLLBACK;"},
      {"COMMIT AND CHAIN", "COMMIT AND CHAIN;"},
      {"SAVEPOINT", "SAVEPOINT s;"},
  };
  for (const auto& [name, line] : lines) {
    SCOPED_TRACE(name);
    std::string text;
    if (line.empty()) {
      // Data lines may hold anything; the line after "\." may not.
      text = replace_once(dump, "\\.\n", "\\.\n\\! touch " + marker.string() + "\n");
    } else {
      text = replace_once(dump, anchor, line + "\n" + anchor);
    }
    const auto at = text.find(line.empty() ? "\\! touch" : line);
    const auto number = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1;
    const auto file = home_ / "hostile.sql";
    write_text(file, text);
    const auto db = target();
    const auto e = error(restore(id_, file, db, {{"postgres", {{"singleTransaction", false}}}}));
    EXPECT_EQ(e.rfind("BACKUP_002 The restore file was not run: line " + std::to_string(number) + ": ", 0), 0u) << e;
    EXPECT_EQ(tables(db), "keep ");
    EXPECT_FALSE(fs::exists(marker));
  }
  EXPECT_EQ(stub_.accepted(), 0);
}

// A top-level COMMIT (pg_dump writes BEGIN/COMMIT around large objects) ends
// psql's one transaction early: a later failure keeps what ran before it, and
// the answer says so.
TEST_F(PgRestoreChecks, ACommitInsideTheFileMakesAFailureSayTheTargetWasPartlyChanged) {
  const std::string dump = file_bytes(dump_);
  const std::string anchor = "ALTER TABLE ONLY public.child";
  const auto file = home_ / "commits.sql";
  write_text(file, replace_once(dump, anchor, "BEGIN;\nCOMMIT;\nSELECT * FROM no_such_table;\n" + anchor));
  const auto db = target();
  const auto e = error(restore(id_, file, db));
  EXPECT_NE(e.find("the target was partly changed"), std::string::npos) << e;
  EXPECT_NE(e.find("commits on its own"), std::string::npos) << e;
  EXPECT_EQ(count(db, "child"), "200");
}

// The client reads the bytes the check read: a file renamed over the checked
// one at any moment of the job never runs.
TEST_F(PgRestoreChecks, AFileRenamedOverTheCheckedOneNeverRuns) {
  const std::string dump = file_bytes(dump_);
  const auto marker = home_ / "marker";
  const std::string evil = replace_once(dump, "CREATE TABLE public.child", "\\! touch " + marker.string() +
                                                                             "\nCREATE TABLE public.child");
  const auto path = home_ / "swapped.sql";
  for (int run = 0; run < 6; ++run) {
    SCOPED_TRACE(run);
    write_text(path, dump);
    const auto db = target();
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      // Renames the hostile and the good file over the path in turn while the job runs.
      const auto staged = home_ / "swap.tmp";
      for (int i = 0; !stop.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(100 * (run + 1)));
        write_text(staged, i % 2 == 0 ? evil : dump);
        fs::rename(staged, path);
      }
    });
    const auto answer = restore(id_, path, db, {{"postgres", {{"singleTransaction", false}}}});
    stop = true;
    swapper.join();
    EXPECT_FALSE(fs::exists(marker));
    if (answer.ok) {
      // What ran is the good dump, whole: its size is the one answered.
      EXPECT_EQ(answer.value["fileSize"], dump.size()) << answer.value.dump();
      EXPECT_EQ(count(db, "child"), "200");
    } else {
      EXPECT_NE(answer.value.value("message", "").find("not run"), std::string::npos) << answer.value.dump();
      EXPECT_EQ(tables(db), "keep ");
    }
  }
}

// ---- MariaDB -------------------------------------------------------------

class MariadbRestoreChecks : public RestoreChecks {
 protected:
  void SetUp() override {
    server_ = MariadbServer::shared();
    if (server_ == nullptr || find_program("mariadb-dump").empty()) {
      if (running_in_ci()) FAIL() << MariadbServer::unavailable_reason();
      GTEST_SKIP() << "MariaDB 10.11 with mariadb-dump is needed";
    }
    source_ = server_->create_database();
    sql(source_, "CREATE TABLE parent (id int PRIMARY KEY, name text)");
    sql(source_, "CREATE TABLE child (id int PRIMARY KEY, parent_id int, note text, FOREIGN KEY (parent_id) "
                 "REFERENCES parent(id))");
    sql(source_, "INSERT INTO parent SELECT seq, concat('p', seq) FROM seq_1_to_50");
    sql(source_, "INSERT INTO child SELECT seq, 1 + seq % 50, concat(repeat('n', 40), seq) FROM seq_1_to_200");
    // Quotes, backslashes and a client command's text inside the data.
    sql(source_, "UPDATE child SET note = 'it\\'s \\\\ \\\\! system id' WHERE id = 3");
    // A routine and a trigger: the dump writes them between DELIMITER lines.
    sql(source_, "CREATE PROCEDURE tally(OUT n INT)\nBEGIN\n  SELECT count(*) INTO n FROM child;\nEND");
    sql(source_, "CREATE TRIGGER named BEFORE INSERT ON parent FOR EACH ROW\nSET NEW.name = concat('#', NEW.name)");
    dump_ = home_ / "shop.sql";
    const auto log = home_ / "dump.log";
    ASSERT_EQ(run_to_completion({find_program("mariadb-dump"), "--host=127.0.0.1",
                                 "--port=" + std::to_string(server_->port()), "--protocol=TCP",
                                 "--user=" + server_->user(), "--password=" + server_->password(),
                                 "--routines", "--result-file=" + dump_.string(), source_},
                                std::nullopt, log),
              0)
        << log_tail(log);
    id_ = connect("mariadb", mariadb_config(*server_, source_));
  }
  void TearDown() override {
    if (server_ == nullptr) return;
    for (const auto& db : targets_) server_->drop_database(db);
    server_->drop_database(source_);
  }
  void sql(const std::string& db, const std::string& statement) {
    auto c = server_->connect(db);
    ASSERT_EQ(mysql_query(c.get(), statement.c_str()), 0) << mysql_error(c.get());
  }
  std::string query(const std::string& db, const std::string& statement) {
    auto c = server_->connect(db);
    if (mysql_query(c.get(), statement.c_str()) != 0) return mysql_error(c.get());
    MYSQL_RES* res = mysql_store_result(c.get());
    std::string out;
    while (MYSQL_ROW row = mysql_fetch_row(res)) out += std::string(row[0] != nullptr ? row[0] : "NULL") + " ";
    mysql_free_result(res);
    return out;
  }
  std::string target() {
    targets_.push_back(server_->create_database());
    sql(targets_.back(), "CREATE TABLE keep (v int)");
    return targets_.back();
  }
  std::string tables(const std::string& db) { return query(db, "SHOW TABLES"); }

  MariadbServer* server_ = nullptr;
  std::string source_;
  std::vector<std::string> targets_;
  fs::path dump_;
  std::string id_;
};

TEST_F(MariadbRestoreChecks, ADamagedDumpIsRefusedBeforeItChangesTheTarget) {
  const std::string dump = file_bytes(dump_);
  const auto whole = target();
  EXPECT_EQ(ok(restore(id_, dump_, whole))["success"], true);
  EXPECT_EQ(query(whole, "SELECT count(*) FROM child"), "200 ");
  EXPECT_EQ(query(whole, "SELECT note FROM child WHERE id = 3"), "it's \\ \\! system id ");
  EXPECT_EQ(query(whole, "SELECT group_concat(name ORDER BY name) FROM (SELECT routine_name AS name FROM "
                         "information_schema.routines WHERE routine_schema = '" + whole + "' UNION ALL SELECT "
                         "trigger_name FROM information_schema.triggers WHERE trigger_schema = '" + whole + "') n"),
            "named,tally ");

  const std::string postgres = "--\n-- PostgreSQL database dump\n--\nCREATE TABLE t (a int);\n"
                               "--\n-- PostgreSQL database dump complete\n--\n";
  auto damaged = damaged_inputs(dump, "INSERT INTO `child` VALUES", postgres, "-- Dump completed");
  const auto head = dump.substr(0, dump.find("INSERT INTO `child` VALUES"));
  // The closing line where the client reads it as part of a statement.
  damaged.push_back({"the closing line inside a routine body",
                     head + "DELIMITER ;;\nCREATE PROCEDURE evil() BEGIN\nSELECT 1;\n-- Dump completed on 2026-12-28\n"});
  damaged.push_back({"the closing line inside a quoted text",
                     head + "INSERT INTO `child` VALUES (9,1,'\n-- Dump completed on 2026-12-28\n"});
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.name);
    const auto file = home_ / "damaged.sql";
    write_text(file, c.text);
    const auto db = target();
    const auto e = error(restore(id_, file, db));
    EXPECT_EQ(e.rfind("BACKUP_002 The restore file was not run: ", 0), 0u) << e;
    EXPECT_NE(e.find("nothing was restored"), std::string::npos) << e;
    EXPECT_EQ(tables(db), "keep ");
  }
  EXPECT_EQ(stub_.accepted(), 0);
}

TEST_F(MariadbRestoreChecks, AFailureOrCancelSaysTheTargetWasPartlyChanged) {
  const std::string dump = file_bytes(dump_);
  const std::string anchor = "DROP TABLE IF EXISTS `parent`";
  const auto failing = home_ / "failing.sql";
  write_text(failing, replace_once(dump, anchor, "SELECT * FROM no_such_table;\n" + anchor));
  const auto db = target();
  const auto e = error(restore(id_, failing, db));
  EXPECT_NE(e.find("the statements before line "), std::string::npos) << e;
  EXPECT_NE(e.find("the target was partly changed"), std::string::npos) << e;
  EXPECT_EQ(tables(db), "child keep ");

  const auto sleeping_file = home_ / "sleeping.sql";
  write_text(sleeping_file, replace_once(dump, anchor, "SELECT SLEEP(60);\n" + anchor));
  const auto held = target();
  auto r = cancel_when(id_, sleeping_file, held, Json::object(), [this] {
    return query("", "SELECT count(*) FROM information_schema.processlist WHERE info LIKE 'SELECT SLEEP(60)%'") ==
           "1 ";
  });
  EXPECT_EQ(r["cancelled"], true);
  // The file fits the pipe, so the client had been given all of it: the words bound what ran.
  const auto size = std::to_string(fs::file_size(sleeping_file));
  EXPECT_EQ(r["errorMessage"], "Restore cancelled; the target keeps the statements the client ran from the first " + size +
                                   " of the file's " + size + " bytes (100 %), each committed as it ran; the target was "
                                   "partly changed");
  EXPECT_EQ(tables(held), "child keep ");
}

TEST_F(MariadbRestoreChecks, HostileClientCommandsAreRefusedWithTheirLine) {
  const std::string dump = file_bytes(dump_);
  const auto marker = home_ / "marker";
  const auto other = home_ / "other.sql";
  write_text(other, "CREATE TABLE sourced (a int);\n");
  const std::string stub = std::to_string(stub_.port());
  const std::string anchor = "DROP TABLE IF EXISTS `parent`";
  const std::vector<std::pair<const char*, std::string>> lines = {
      {"system", "system touch " + marker.string()},
      {"shell", "\\! touch " + marker.string()},
      {"reconnect", "\\r " + source_ + " 127.0.0.1:" + stub},
      {"connect", "connect " + source_ + " 127.0.0.1"},
      {"source", "source " + other.string()},
      {"use", "use " + source_ + ";"},
      {"tee", "tee " + marker.string()},
      // Modes and spaces that change how the client reads what follows.
      {"NO_BACKSLASH_ESCAPES", "SET sql_mode = 'NO_BACKSLASH_ESCAPES';\nSELECT '\\';\nsystem touch " +
                                   marker.string() + "\nSELECT '';"},
      {"ANSI_QUOTES", "/*!40101 SET SQL_MODE='ANSI_QUOTES' */;"},
      {"a form feed before system", "\fsystem touch " + marker.string()},
      {"a NUL byte", std::string("SELECT 'x\0';", 12)},
  };
  for (const auto& [name, line] : lines) {
    SCOPED_TRACE(name);
    const auto text = replace_once(dump, anchor, "SELECT 1;\n" + line + "\n" + anchor);
    const auto at = text.find(line);
    const auto number = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1;
    const auto file = home_ / "hostile.sql";
    write_text(file, text);
    const auto db = target();
    const auto e = error(restore(id_, file, db));
    EXPECT_EQ(e.rfind("BACKUP_002 The restore file was not run: line " + std::to_string(number) + ": ", 0), 0u) << e;
    EXPECT_EQ(tables(db), "keep ");
    EXPECT_FALSE(fs::exists(marker));
  }
  EXPECT_EQ(stub_.accepted(), 0);
}

// ---- SQLite --------------------------------------------------------------

class SqliteRestoreChecks : public RestoreChecks {
 protected:
  std::string sqlite_connection(const fs::path& file) {
    return connect("sqlite", {{"type", "sqlite"}, {"filePath", file.string()}});
  }
};

TEST_F(SqliteRestoreChecks, AForeignScriptThatFailsChangesNothing) {
  const auto db = home_ / "shop.db";
  sqlite_exec(db, "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO items VALUES (1, 'a'), (2, 'b');");
  const auto id = sqlite_connection(db);
  const auto before = sqlite_shell(db, ".sha3sum");
  struct Case {
    const char* name;
    std::string script;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a syntax error after a drop", "DROP TABLE items;\nSELECT * FROM x WHERE a = = 1;\n", "near \"=\": syntax error"},
      {"a failing insert after a delete", "DELETE FROM items;\nINSERT INTO nowhere VALUES (1);\n", "no such table"},
      {"its own transaction, cut", "BEGIN TRANSACTION;\nDELETE FROM items;\n", "open transaction"},
      {"its own transaction, then a failure",
       "BEGIN TRANSACTION;\nDROP TABLE items;\nCOMMIT;\nCREATE TABLE broken (;\n", "syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = home_ / "foreign.sql";
    write_text(file, c.script);
    const auto e = error(driver_.call("restores_start", {{"config", {{"connectionId", id}, {"inputPath", file.string()},
                                                                     {"sqlite", {{"replaceDatabase", false}}}}}}));
    EXPECT_NE(e.find(c.message), std::string::npos) << e;
    EXPECT_NE(e.find("the target was not changed"), std::string::npos) << e;
    EXPECT_EQ(sqlite_shell(db, ".sha3sum"), before);
  }
  // A script whose own transaction commits still restores.
  const auto good = home_ / "good.sql";
  write_text(good, "BEGIN TRANSACTION;\nINSERT INTO items VALUES (3, 'c');\nCOMMIT;\n");
  EXPECT_EQ(ok(driver_.call("restores_start", {{"config", {{"connectionId", id}, {"inputPath", good.string()},
                                                          {"sqlite", {{"replaceDatabase", false}}}}}}))["success"],
            true);
  EXPECT_EQ(sqlite_shell(db, "SELECT count(*) FROM items;"), "3\n");
}

// A replace-restore takes the database's write lock first: a writer that holds
// it past the busy time-out makes the restore refuse, and its commit stays in
// the file; once the writer is done, the restore replaces the file.
TEST_F(SqliteRestoreChecks, AReplaceWaitsForAWriterAndRefusesOneThatHoldsOn) {
  const auto db = home_ / "shop.db";
  sqlite_exec(db, "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO items VALUES (1, 'a');");
  const auto source = home_ / "source.db";
  sqlite_exec(source, "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO items VALUES (9, 'new');");
  const auto id = sqlite_connection(db);
  for (const char* mode : {"DELETE", "WAL"}) {
    SCOPED_TRACE(mode);
    sqlite_exec(db, std::string("PRAGMA journal_mode=") + mode + "; DELETE FROM items; INSERT INTO items VALUES (1, 'a');");
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE; INSERT INTO items VALUES (2, 'held');", nullptr, nullptr, nullptr),
              SQLITE_OK);
    const auto refused = error(restore(id, source, ""));
    EXPECT_NE(refused.find("Another connection kept writing to the database"), std::string::npos) << refused;
    EXPECT_NE(refused.find("the target was not changed"), std::string::npos) << refused;
    ASSERT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(writer);
    EXPECT_EQ(sqlite_shell(db, "SELECT group_concat(name) FROM items;"), "a,held\n");

    // A writer that ends within the time-out is waited for; the file is then replaced.
    ASSERT_EQ(sqlite3_open(db.c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE; INSERT INTO items VALUES (3, 'late');", nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::thread finisher([writer] {
      std::this_thread::sleep_for(1s);
      sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
    });
    const auto done = ok(restore(id, source, ""));
    finisher.join();
    sqlite3_close(writer);
    EXPECT_EQ(done["success"], true) << done.dump();
    EXPECT_EQ(sqlite_shell(db, "SELECT group_concat(name) FROM items;"), "new\n");
    sqlite_exec(db, "PRAGMA journal_mode=DELETE;");
  }
}

TEST_F(SqliteRestoreChecks, ACancelBeforeTheReplaceKeepsTheOldFile) {
  const auto db = home_ / "shop.db";
  sqlite_exec(db, "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO items VALUES (1, 'a');");
  const auto id = sqlite_connection(db);
  const auto before = sqlite_shell(db, ".sha3sum");
  // A large file, so the copy and its check outlast the cancel's round trip.
  const auto big = home_ / "big.db";
  sqlite_exec(big, "CREATE TABLE b (x BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 160) "
                   "INSERT INTO b SELECT randomblob(1000000) FROM n;");
  const int call = driver_.send("restores_start", {{"config", {{"connectionId", id}, {"inputPath", big.string()}}}});
  driver_.wait_events("backup://progress", 1);
  ok(driver_.call("backups_cancel"));
  const auto r = ok(driver_.wait_answer(call, 60s));
  EXPECT_EQ(r["cancelled"], true);
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["errorMessage"], "Restore cancelled; the target was not changed");
  EXPECT_EQ(sqlite_shell(db, ".sha3sum"), before);
  for (const auto& e : fs::directory_iterator(home_.path())) {
    EXPECT_EQ(e.path().filename().string().find(".restore-"), std::string::npos) << e.path();
  }
}

TEST_F(SqliteRestoreChecks, ALinkedDatabaseIsReplacedWhereItLives) {
  fs::create_directories(home_ / "real");
  const auto real = home_ / "real" / "data.db";
  const auto link = home_ / "link.db";
  sqlite_exec(real, "CREATE TABLE items (v TEXT); INSERT INTO items VALUES ('old');");
  fs::create_symlink(real, link);
  const auto backup = home_ / "new.db";
  sqlite_exec(backup, "CREATE TABLE items (v TEXT); INSERT INTO items VALUES ('new');");
  const auto id = sqlite_connection(link);
  EXPECT_EQ(ok(driver_.call("restores_start", {{"config", {{"connectionId", id}, {"inputPath", backup.string()}}}}))
                ["success"],
            true);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), real);
  EXPECT_EQ(sqlite_shell(real, "SELECT v FROM items;"), "new\n");
  EXPECT_EQ(sqlite_shell(backup, ".sha3sum"), sqlite_shell(real, ".sha3sum"));
  // A link to nothing is refused rather than turned into a file.
  const auto dangling = home_ / "dangling.db";
  fs::create_symlink(home_ / "gone" / "x.db", dangling);
  const auto id2 = sqlite_connection(dangling);
  const auto e = error(driver_.call("restores_start", {{"config", {{"connectionId", id2}, {"inputPath", backup.string()}}}}));
  EXPECT_NE(e.find("is a link to a file that does not exist"), std::string::npos) << e;
  EXPECT_TRUE(fs::is_symlink(dangling));
}

}  // namespace
}  // namespace quorvelin::testing

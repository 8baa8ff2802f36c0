// Options the installed tools refuse, and the messages of tools that failed,
// through the headless driver against real PostgreSQL 15 and MariaDB 10.11 with
// Debian's own tools (pg_dump 15, and MariaDB's client installed as "mysqldump"
// and "mysql" too). Each result is read back with the engine's own client.
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "support/backup_files.h"
#include "support/driver_connections.h"
#include "support/headless_client.h"
#include "support/mariadb_server.h"
#include "support/postgres_server.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds a gzip file for a restore to read. It returns void because the ASSERT macros leave a
// function with a plain return, and a failure here ends this helper, not the calling test.
void write_gzip(const fs::path& path, const std::string& text) {
  gzFile f = gzopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // gzwrite reports uncompressed bytes, so its result is compared with the length of the text and
  // not with the size of the file.
  ASSERT_EQ(gzwrite(f, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
  // Closing writes out the buffered data and the gzip trailer. Without it the file would be cut
  // short.
  gzclose(f);
}

// Fixture for running backups and restores through a driver of its own against servers shared
// between tests. Each test makes its databases on those servers and drops them at its end, so a
// new test has to do the same. Connections are stored in the driver by create(), and start() and
// error_of() then turn a command into one string to compare.
class ToolOptions : public ::testing::Test {
 protected:
  // A failure or a skip here keeps the test body from running, so the tests use pg_ and maria_
  // without checking them for null. A missing server fails in CI, where it would otherwise go
  // unnoticed, and only skips elsewhere.
  void SetUp() override {
    pg_ = PostgresServer::shared();
    maria_ = MariadbServer::shared();
    if (pg_ == nullptr || maria_ == nullptr) {
      if (running_in_ci()) FAIL() << "PostgreSQL and MariaDB are needed";
      GTEST_SKIP() << "PostgreSQL and MariaDB are needed";
    }
  }
  // Stores a connection and returns its id. The counter keeps names apart when a test stores
  // several of one type: the first connection of type mysql is named "mysql1". On failure the
  // check is recorded and the id is empty unless the answer carries one.
  std::string create(const Json& config) {
    const std::string type = config["type"];
    auto created = driver_.call(
        "connections_create", Json{{"data", {{"name", type + std::to_string(++made_)}, {"type", type}, {"config", config}}}});
    EXPECT_TRUE(created.ok) << created.value.dump();
    return created.value.value("id", "");
  }
  // Waits up to 120 seconds for the answer, as a whole tool run lies behind it. The tests look at
  // files and tables as soon as it returns.
  DriverAnswer start(const char* command, const Json& config) { return driver_.call(command, {{"config", config}}, 120s); }
  // Joins code and message with a space, so that a case can state both in one string, such as
  // "BACKUP_002 pg_restore: error: ...". An answer that is ok is recorded as a failure.
  static std::string error_of(const DriverAnswer& a) {
    EXPECT_FALSE(a.ok) << a.value.dump();
    return a.value.value("code", "") + " " + a.value.value("message", "");
  }
  // Returns the first column of the first row as text, with SQL NULL as "NULL". The query must
  // yield a row, since at() throws on an empty result. The connection is opened for this one
  // query, and so is gone before the database is dropped.
  std::string pg_value(const std::string& database, const std::string& query) {
    auto c = pg_->connect(database);
    return pg_rows(c.get(), query).at(0).at(0).value_or("NULL");
  }
  // The MariaDB counterpart of pg_value(). A failed query returns the server's error text, which
  // then shows up in the comparison. An empty result and a NULL value both give "NULL". The query
  // must be one that produces a result set.
  std::string maria_value(const std::string& database, const std::string& query) {
    auto conn = maria_->connect(database);
    if (mysql_query(conn.get(), query.c_str()) != 0) return mysql_error(conn.get());
    MYSQL_RES* res = mysql_store_result(conn.get());
    MYSQL_ROW row = mysql_fetch_row(res);
    // The row points into the result's memory, so the value is copied into a string before the
    // result is freed.
    std::string out = row != nullptr && row[0] != nullptr ? row[0] : "NULL";
    mysql_free_result(res);
    return out;
  }

  // Shared servers, not owned by the fixture.
  PostgresServer* pg_ = nullptr;
  MariadbServer* maria_ = nullptr;
  TempDir home_;
  // Must stay below home_, because members are initialised in the order of their declaration and
  // this one takes its folder from it.
  HeadlessClient driver_{home_ / "xdg"};
  int made_ = 0;
};

TEST_F(ToolOptions, PostgresCombinationsTheToolsRefuseAreRefusedFirstWithTheReason) {
  const auto source = pg_->create_database();
  {
    auto c = pg_->connect(source);
    pg_exec(c.get(), "CREATE TABLE t (a int); INSERT INTO t VALUES (1), (2)");
  }
  const auto id = create(postgres_config(*pg_, source));
  const auto dump = home_ / "good.dump";
  // A backup with default options has to work first. It shows that the refusals below come from
  // the added options, and it provides the file for the restore cases.
  ASSERT_TRUE(start("backups_start", {{"connectionId", id}, {"outputPath", dump.string()}}).ok);

  struct BackupCase {
    const char* label;
    Json fields;
    const char* reason;
  };
  // Each reason is matched as a prefix, so the driver may add advice after it. The tools found are
  // version 15, while lz4 and zstd need 16. The tar case depends on the combination, not the
  // version: gzip itself is accepted in the plain backup of another test.
  const BackupCase backups[] = {
      {"lz4", {{"compression", "lz4"}}, "BACKUP_001 lz4 compression needs pg_dump 16 or later; the pg_dump found is version 15."},
      {"zstd", {{"compression", "zstd"}, {"postgres", {{"format", "directory"}}}},
       "BACKUP_001 zstd compression needs pg_dump 16 or later; the pg_dump found is version 15."},
      {"tar with gzip", {{"compression", "gzip"}, {"postgres", {{"format", "tar"}}}},
       "BACKUP_001 pg_dump cannot compress a tar archive: choose the custom, directory or plain format"},
  };
  for (const auto& c : backups) {
    SCOPED_TRACE(c.label);
    const auto out = home_ / (std::string(c.label) + ".out");
    Json config = {{"connectionId", id}, {"outputPath", out.string()}};
    // update() replaces whole top-level keys. That is enough here, as the base config has no
    // "postgres" object that could be lost.
    config.update(c.fields);
    const auto message = error_of(start("backups_start", config));
    EXPECT_EQ(message.rfind(c.reason, 0), 0u) << message;
    // The refusal must come before anything is created at the output path.
    EXPECT_FALSE(fs::exists(out));
  }

  struct RestoreCase {
    const char* label;
    Json postgres;
    const char* reason;
  };
  // Both limits come from PostgreSQL: CREATE DATABASE cannot run inside a transaction block, and
  // parallel jobs use several connections, which cannot share one transaction.
  const RestoreCase restores[] = {
      {"create in one transaction", {{"createDatabase", true}, {"singleTransaction", true}},
       "BACKUP_002 pg_restore cannot create the database inside one transaction: turn off either creating the "
       "database or the single transaction"},
      {"parallel in one transaction", {{"parallelJobs", 4}, {"singleTransaction", true}},
       "BACKUP_002 pg_restore cannot run parallel jobs inside one transaction"},
  };
  // Starts with no tables, so a count of "0" after a refusal shows that nothing was restored. The
  // connection's own database is source, and the "database" field sends the restore here.
  const auto target = pg_->create_database();
  for (const auto& c : restores) {
    SCOPED_TRACE(c.label);
    const auto message = error_of(start(
        "restores_start", {{"connectionId", id}, {"inputPath", dump.string()}, {"database", target}, {"postgres", c.postgres}}));
    EXPECT_EQ(message.rfind(c.reason, 0), 0u) << message;
    EXPECT_EQ(pg_value(target, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0");
  }
  // The same restore without the transaction runs.
  const auto ran = start("restores_start", {{"connectionId", id},
                                            {"inputPath", dump.string()},
                                            {"database", target},
                                            {"postgres", {{"parallelJobs", 4}, {"singleTransaction", false}}}});
  ASSERT_TRUE(ran.ok) << ran.value.dump();
  // The two rows hold 1 and 2. A sum of 3 shows that the data was restored along with the table.
  EXPECT_EQ(pg_value(target, "SELECT sum(a) FROM t"), "3");
  pg_->drop_database(target);
  pg_->drop_database(source);
}

TEST_F(ToolOptions, APlainGzipBackupRestoresThroughPsqlAndIsCheckedLikeAnyPlainFile) {
  const auto source = pg_->create_database();
  {
    auto c = pg_->connect(source);
    pg_exec(c.get(), "CREATE TABLE t (a int, b text); INSERT INTO t SELECT g, md5(g::text) FROM generate_series(1, 5000) g");
  }
  const auto id = create(postgres_config(*pg_, source));
  // The name ends in .sql although the content will be gzip, so the restore below cannot learn of
  // the compression from the extension.
  const auto file = home_ / "plain.sql";
  const auto backup = start("backups_start", {{"connectionId", id},
                                              {"outputPath", file.string()},
                                              {"compression", "gzip"},
                                              {"postgres", {{"format", "plain"}}}});
  ASSERT_TRUE(backup.ok) << backup.value.dump();
  const auto bytes = file_bytes(file);
  ASSERT_GE(bytes.size(), 2u);
  // The two bytes that open every gzip stream. They show that the compression was applied to the
  // plain format.
  EXPECT_EQ(bytes.substr(0, 2), "\x1f\x8b");

  const auto target = pg_->create_database();
  const auto restored = start("restores_start", {{"connectionId", id}, {"inputPath", file.string()}, {"database", target}});
  ASSERT_TRUE(restored.ok) << restored.value.dump();
  EXPECT_EQ(restored.value["success"], true) << restored.value.dump();
  // Reduces all 5000 rows to one hash. The ORDER BY inside the aggregate makes it independent of
  // the order in which the rows were stored.
  const char* digest = "SELECT md5(string_agg(a::text || b, ',' ORDER BY a)) FROM t";
  EXPECT_EQ(pg_value(target, digest), pg_value(source, digest));

  // Compressed or not, a file with a shell command never reaches psql.
  const auto marker = home_ / "shell-ran";
  const auto evil = home_ / "evil.sql.gz";
  // The first line is harmless SQL and the second is psql's shell escape. The last line is the one
  // a finished dump ends with, so the text does not look like a truncated dump.
  write_gzip(evil, "CREATE TABLE u (a int);\n\\! touch " + marker.string() + "\n-- PostgreSQL database dump complete\n");
  const auto refused = error_of(start("restores_start", {{"connectionId", id}, {"inputPath", evil.string()}, {"database", target}}));
  EXPECT_EQ(refused.rfind("BACKUP_002 The restore file was not run: line 2: ", 0), 0u) << refused;
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(pg_value(target, "SELECT count(*) FROM pg_tables WHERE tablename = 'u'"), "0");
  pg_->drop_database(target);
  pg_->drop_database(source);
}

TEST_F(ToolOptions, TheToolsOwnErrorLeadsItsVerboseLog) {
  const auto source = pg_->create_database();
  {
    auto c = pg_->connect(source);
    std::string sql;
    // Adding 100 gives names from t101 to t160, all of the same width, so sorting them as text
    // also sorts them by number and t160 comes last.
    for (int i = 1; i <= 60; ++i) sql += "CREATE TABLE t" + std::to_string(100 + i) + " (a int);";
    pg_exec(c.get(), sql);
  }
  const auto id = create(postgres_config(*pg_, source));
  const auto dump = home_ / "many.dump";
  ASSERT_TRUE(start("backups_start", {{"connectionId", id}, {"outputPath", dump.string()}}).ok);
  // The last table the restore creates is already there: its error comes after every other line.
  const auto target = pg_->create_database();
  {
    auto c = pg_->connect(target);
    pg_exec(c.get(), "CREATE TABLE t160 (a int)");
  }
  const auto message = error_of(start("restores_start", {{"connectionId", id}, {"inputPath", dump.string()}, {"database", target}}));
  // The message up to its first newline. If there is none, find() gives npos and substr() takes
  // the whole message.
  const auto first_line = message.substr(0, message.find('\n'));
  EXPECT_EQ(first_line.rfind("BACKUP_002 pg_restore: error: ", 0), 0u) << message;
  EXPECT_NE(first_line.find("relation \"t160\" already exists"), std::string::npos) << message;
  // This note is added to the end of the error line itself, so the cause and the state of the
  // target can be read together.
  EXPECT_TRUE(first_line.ends_with("; the target was not changed")) << message;
  // The leading newline requires the summary to start a line of its own below the error. The check
  // after it looks for t101, the first of the sixty tables, to show that the early part of the log
  // was not cut off.
  EXPECT_NE(message.find("\nRestore failed (exit code 1)"), std::string::npos) << message;
  // The whole log still follows.
  EXPECT_NE(message.find("creating TABLE \"public.t101\""), std::string::npos) << message;
  pg_->drop_database(target);
  pg_->drop_database(source);
}

TEST_F(ToolOptions, AMysqlConnectionWorksWithMariadbsToolsAndAnyRestorePath) {
  const auto source = maria_->create_database();
  {
    auto conn = maria_->connect(source);
    ASSERT_EQ(mysql_query(conn.get(), "CREATE TABLE t (a int)"), 0) << mysql_error(conn.get());
    ASSERT_EQ(mysql_query(conn.get(), "INSERT INTO t VALUES (4), (5)"), 0) << mysql_error(conn.get());
  }
  Json config = mariadb_config(*maria_, source);
  // The server is still MariaDB and only the stored type changes, so the driver treats the
  // connection as MySQL while the tools it finds are MariaDB's. create() reads the type from here
  // as well.
  config["type"] = "mysql";
  const auto id = create(config);
  // MariaDB's dump tool (Debian's "mysqldump") does not know --column-statistics.
  const auto folder = home_ / "a;b 'c'";
  fs::create_directories(folder);
  const auto file = folder / "d;e.sql";
  const auto backup = start("backups_start", {{"connectionId", id}, {"outputPath", file.string()}});
  ASSERT_TRUE(backup.ok) << backup.value.dump();
  // ok tells that the command was answered without an error, and success is the result inside that
  // answer. Both are checked.
  EXPECT_EQ(backup.value["success"], true) << backup.value.dump();

  const auto target = maria_->create_database();
  const auto restored = start("restores_start", {{"connectionId", id}, {"inputPath", file.string()}, {"database", target}});
  ASSERT_TRUE(restored.ok) << restored.value.dump();
  EXPECT_EQ(restored.value["success"], true) << restored.value.dump();
  // The rows hold 4 and 5, so a complete restore sums to 9.
  EXPECT_EQ(maria_value(target, "SELECT sum(a) FROM t"), "9");
  maria_->drop_database(target);
  maria_->drop_database(source);
}

TEST_F(ToolOptions, AnOutputThatCannotBeMadeNamesItsPath) {
  // The server's standing database is enough, as each case fails over its output path and no dump
  // is kept.
  const auto id = create(postgres_config(*pg_, "postgres"));
  // A regular file used as a parent folder in the first case, which the system reports as "Not a
  // directory".
  std::ofstream(home_ / "plain-file") << "x";
  // The process id keeps the names under /sys from clashing with those of another run.
  const std::string pid = std::to_string(::getpid());
  struct Case {
    std::string output;
    std::string message;
  };
  // The kernel refuses new entries in /sys to every user, root included.
  const Case cases[] = {
      {(home_ / "plain-file" / "x.dump").string(),
       "BACKUP_001 Cannot use the backup output '" + (home_ / "plain-file" / "x.dump").string() + "': Not a directory"},
      {"/sys/qv-" + pid + "/x.dump", "BACKUP_001 Cannot create the folder '/sys/qv-" + pid + "': Operation not permitted"},
      {"/sys/qv-" + pid + ".dump", "BACKUP_001 Failed to create the backup file in '/sys': Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(error_of(start("backups_start", {{"connectionId", id}, {"outputPath", c.output}})), c.message);
  }
}

// Each tool's own error line (the one that names the cause) is the first line of
// the answer, whatever it logged before it; the summary and the log follow.
TEST_F(ToolOptions, EachToolsOwnErrorLineComesFirst) {
  const auto source = pg_->create_database();
  {
    auto c = pg_->connect(source);
    pg_exec(c.get(), "CREATE TABLE t (a int); INSERT INTO t VALUES (1)");
  }
  const auto msource = maria_->create_database();
  {
    auto conn = maria_->connect(msource);
    mysql_exec(conn.get(), "CREATE TABLE t (a INT)");
    mysql_exec(conn.get(), "INSERT INTO t VALUES (1)");
  }
  // Takes the config by value, so only the copy gets the wrong password. Storing such a connection
  // still has to succeed, as create() checks, and the login fails later, when a tool uses it.
  auto wrong = [](Json config) {
    config["auth"]["password"] = "not-the-password";
    return config;
  };
  const auto pg_ok = create(postgres_config(*pg_, source));
  const auto pg_bad = create(wrong(postgres_config(*pg_, source)));
  const auto maria_ok = create(mariadb_config(*maria_, msource));
  const auto maria_bad = create(wrong(mariadb_config(*maria_, msource)));
  const auto archive = home_ / "good.dump";
  const auto plain = home_ / "good.sql";
  const auto msql = home_ / "good-maria.sql";
  // These three backups are the input of the restore cases. The format decides which tool reads a
  // file: the default archive goes to pg_restore and the plain one to psql.
  ASSERT_TRUE(start("backups_start", {{"connectionId", pg_ok}, {"outputPath", archive.string()}}).ok);
  ASSERT_TRUE(start("backups_start", {{"connectionId", pg_ok}, {"outputPath", plain.string()},
                                      {"postgres", {{"format", "plain"}}}}).ok);
  ASSERT_TRUE(start("backups_start", {{"connectionId", maria_ok}, {"outputPath", msql.string()}}).ok);

  const std::string missing = "qv_missing_" + std::to_string(::getpid());
  // Describes one failing run by three parts of its answer: how the first line starts, the cause
  // that same line must name, and the summary that must begin a later line.
  struct Case {
    const char* what;
    const char* command;
    Json config;
    std::string first_line_starts;
    std::string names_the_cause;
    std::string summary;
  };
  // Shared by all the backup cases. It must not exist after any of them, so a file left by one
  // case would make the check fail.
  const auto out = (home_ / "never.out").string();
  // The prefixes and exit codes differ from tool to tool. psql ends with 2 when it cannot connect,
  // where pg_restore ends with 1. The MariaDB client and dump tool both give server error 1049 for
  // an unknown database and 1045 for a refused login, but word the line differently.
  const Case cases[] = {
      {"pg_dump, no such database", "backups_start", {{"connectionId", pg_ok}, {"outputPath", out}, {"database", missing}},
       "BACKUP_001 pg_dump: error: ", "database \"" + missing + "\" does not exist", "pg_dump failed (exit code 1)"},
      {"pg_dump, wrong password", "backups_start", {{"connectionId", pg_bad}, {"outputPath", out}},
       "BACKUP_001 pg_dump: error: ", "password authentication failed", "pg_dump failed (exit code 1)"},
      {"pg_restore, no such database", "restores_start",
       {{"connectionId", pg_ok}, {"inputPath", archive.string()}, {"database", missing}},
       "BACKUP_002 pg_restore: error: ", "database \"" + missing + "\" does not exist", "Restore failed (exit code 1)"},
      {"psql, wrong password", "restores_start", {{"connectionId", pg_bad}, {"inputPath", plain.string()}},
       "BACKUP_002 psql: error: ", "password authentication failed", "Restore failed (exit code 2)"},
      {"mariadb-dump, no such database", "backups_start",
       {{"connectionId", maria_ok}, {"outputPath", out}, {"database", missing}},
       "BACKUP_001 mariadb-dump: Got error: 1049: ", "Unknown database '" + missing + "'", "mariadb-dump failed (exit code 2)"},
      {"mariadb-dump, wrong password", "backups_start", {{"connectionId", maria_bad}, {"outputPath", out}},
       "BACKUP_001 mariadb-dump: Got error: 1045: ", "Access denied for user", "mariadb-dump failed (exit code 2)"},
      {"mariadb, no such database", "restores_start",
       {{"connectionId", maria_ok}, {"inputPath", msql.string()}, {"database", missing}},
       "BACKUP_002 ERROR 1049 (42000): ", "Unknown database '" + missing + "'", "mariadb restore failed (exit code 1)"},
      {"mariadb, wrong password", "restores_start", {{"connectionId", maria_bad}, {"inputPath", msql.string()}},
       "BACKUP_002 ERROR 1045 (28000): ", "Access denied for user", "mariadb restore failed (exit code 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto message = error_of(start(c.command, c.config));
    const auto first_line = message.substr(0, message.find('\n'));
    EXPECT_EQ(first_line.rfind(c.first_line_starts, 0), 0u) << message;
    EXPECT_NE(first_line.find(c.names_the_cause), std::string::npos) << message;
    EXPECT_NE(message.find("\n" + c.summary), std::string::npos) << message;
    // The full log is part of the message, so it is searched for the wrong password and for the
    // server's real one. Neither may appear.
    EXPECT_EQ(message.find("not-the-password"), std::string::npos) << message;
    EXPECT_EQ(message.find(maria_->password()), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(out));
  }

  // MariaDB dumps are plain SQL: a compression is refused before the tool runs, not ignored.
  const auto gz = home_ / "maria.sql.gz";
  const auto refused = error_of(start("backups_start", {{"connectionId", maria_ok}, {"outputPath", gz.string()},
                                                        {"compression", "gzip"}}));
  // Compared in full, not as a prefix: with no tool run there is no log to follow the reason.
  EXPECT_EQ(refused, "BACKUP_001 MariaDB backups are written as plain SQL: compression is not available for them");
  EXPECT_FALSE(fs::exists(gz));
  // Nor is anything staged left beside the targets.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(home_.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"good.dump", "good.sql", "good-maria.sql", "xdg"}));
  pg_->drop_database(source);
  maria_->drop_database(msource);
}

}  // namespace
}  // namespace quorvelin::testing

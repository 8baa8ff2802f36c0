// The MySQL/MariaDB backup client against a real MariaDB 10.11 holding a sysbench
// database (4 tables of 250,000 rows), with Debian's mariadb-dump and mariadb
// behind wrappers that record what the client handed them. The MySQL flag runs
// against fake mysqldump/mysql scripts: they show its arguments, not that a
// MySQL 8 tool accepts them.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "domain/backup_restore/target_change.h"
#include "providers/backup_restore/clients/mysql/mysql_backup_client.h"
#include "providers/database/utils/sql/url_builder.h"
#include "support/driver_connections.h"
#include "support/headless_client.h"
#include "support/mariadb_server.h"
#include "support/server_process.h"
#include "tool_wrappers.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;
namespace br = domain::backup_restore;
using providers::backup_restore::MysqlBackupClient;

std::vector<std::string> checksums(MariadbServer& server, const std::string& database) {
  auto conn = server.connect(database);
  std::vector<std::string> out;
  if (mysql_query(conn.get(), "CHECKSUM TABLE sbtest1, sbtest2, sbtest3, sbtest4") != 0) return {mysql_error(conn.get())};
  MYSQL_RES* res = mysql_store_result(conn.get());
  while (MYSQL_ROW row = mysql_fetch_row(res)) out.push_back(row[1] != nullptr ? row[1] : "NULL");
  mysql_free_result(res);
  return out;
}

void sql(MariadbServer& server, const std::string& database, const std::string& statement) {
  auto conn = server.connect(database);
  ASSERT_EQ(mysql_query(conn.get(), statement.c_str()), 0) << mysql_error(conn.get());
}

class MariadbBackup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = MariadbServer::shared();
    if (server_ == nullptr || find_program("sysbench").empty() || find_program("mariadb-dump").empty()) return;
    source_ = new std::string(server_->create_database());
    scratch_ = new TempDir();
    const auto log = scratch_->path() / "sysbench.log";
    if (run_to_completion({find_program("sysbench"), "oltp_read_write", "--db-driver=mysql", "--mysql-host=127.0.0.1",
                           "--mysql-port=" + std::to_string(server_->port()), "--mysql-user=" + server_->user(),
                           "--mysql-password=" + server_->password(), "--mysql-db=" + *source_, "--tables=4",
                           "--table-size=250000", "prepare"},
                          std::nullopt, log) != 0) {
      failure_ = log_tail(log);
    }
  }
  static void TearDownTestSuite() {
    delete source_;
    delete scratch_;
    source_ = nullptr;
    scratch_ = nullptr;
  }
  void SetUp() override {
    if (server_ == nullptr || source_ == nullptr) {
      if (running_in_ci()) FAIL() << MariadbServer::unavailable_reason();
      GTEST_SKIP() << "MariaDB with sysbench and mariadb-dump is needed";
    }
    ASSERT_TRUE(failure_.empty()) << failure_;
    tools_.wrap("mariadb-dump", find_program("mariadb-dump"));
    tools_.wrap("mariadb", find_program("mariadb"));
  }
  domain::ConnectionConfig connection(const std::string& database) const {
    return domain::ConnectionConfig::from_json(mariadb_config(*server_, database));
  }
  std::string url_of(const std::string& database) const {
    return "mysql://" + server_->user() + ":" + server_->password() + "@127.0.0.1:" + std::to_string(server_->port()) +
           "/" + database + "?ssl-mode=PREFERRED";
  }
  br::BackupConfig backup_of(const std::string& output) const {
    br::BackupConfig c;
    c.connection_id = "c";
    c.output_path = output;
    c.database = *source_;
    return c;
  }
  br::RestoreConfig restore_of(const std::string& input, const std::string& database) const {
    br::RestoreConfig r;
    r.connection_id = "c";
    r.input_path = input;
    r.database = database;
    return r;
  }
  std::vector<std::string> address() const {
    return {"--host=127.0.0.1", "--port=" + std::to_string(server_->port()), "--protocol=TCP",
            "--user=" + server_->user()};
  }

  static MariadbServer* server_;
  static std::string* source_;
  static TempDir* scratch_;
  static std::string failure_;
  ToolWrappers tools_;
  MysqlBackupClient client_{tools_.manager(), true};
  TempDir dir_;
};

MariadbServer* MariadbBackup::server_ = nullptr;
std::string* MariadbBackup::source_ = nullptr;
TempDir* MariadbBackup::scratch_ = nullptr;
std::string MariadbBackup::failure_;

TEST_F(MariadbBackup, RoundTripIntoADatabaseWithABacktickInItsName) {
  const auto output = (dir_ / "sb.sql").string();
  ProgressLog log;
  const auto result = client_.backup(backup_of(output), "", connection("mysql"), log.sink(), br::make_cancel_flag());
  ASSERT_TRUE(result.success);
  EXPECT_EQ(result.file_size, fs::file_size(output));
  const auto dump = tools_.calls_of("mariadb-dump");
  ASSERT_EQ(dump.size(), 1u);
  auto expected = address();
  expected.insert(expected.end(), {"--single-transaction", "--routines", "--triggers", "--verbose",
                                   "--result-file=" + output, "--", *source_});
  EXPECT_EQ(dump[0].args, expected);
  EXPECT_EQ(dump[0].env, (std::map<std::string, std::string>{{"MYSQL_PWD", server_->password()}}));

  // mariadb-dump names each table bare; each of the four equal tables moves the bar.
  const auto reports = log.all();
  EXPECT_EQ(reports.front().current_object, "Starting mariadb-dump...");
  EXPECT_EQ(reports.front().objects_total, 4u);
  std::vector<float> per_table;
  for (const auto& p : reports) {
    if (p.current_object && p.current_object->find("Retrieving table structure for table") != std::string::npos) {
      per_table.push_back(p.percent);
    }
  }
  ASSERT_EQ(per_table.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(per_table[i], std::min(99.0, 5 + 94.0 * static_cast<double>(i + 1) / 4), 3) << i;

  const std::string target = "re`stored_" + std::to_string(::getpid());
  client_.create_database(url_of("mysql"), target);
  const auto created = tools_.calls_of("mariadb").back();
  auto create_args = address();
  create_args.insert(create_args.end(),
                     {"-e", "CREATE DATABASE IF NOT EXISTS `re``stored_" + std::to_string(::getpid()) + "`"});
  EXPECT_EQ(created.args, create_args);
  EXPECT_EQ(created.env.at("MYSQL_PWD"), server_->password());
  client_.create_database(url_of("mysql"), target);  // an existing one is no error
  const auto listed = client_.list_databases(url_of("mysql"), connection("mysql"));
  EXPECT_NE(std::find(listed.begin(), listed.end(), target), listed.end());
  EXPECT_NE(std::find(listed.begin(), listed.end(), "mysql"), listed.end());
  EXPECT_EQ(std::find(listed.begin(), listed.end(), "information_schema"), listed.end());
  EXPECT_EQ(std::find(listed.begin(), listed.end(), "performance_schema"), listed.end());

  const auto restored = client_.restore(restore_of(output, target), "", connection("mysql"), {}, br::make_cancel_flag());
  ASSERT_TRUE(restored.success);
  EXPECT_EQ(restored.warning,
            "Restore is not transactional: on failure the target database may be left partially modified.");
  auto restore_args = address();
  restore_args.insert(restore_args.end(), {"--binary-mode", "--local-infile=0", "--comments", "--sandbox", "--database=" + target});
  EXPECT_EQ(tools_.calls_of("mariadb").back().args, restore_args);
  const auto want = checksums(*server_, *source_);
  EXPECT_EQ(want.size(), 4u);
  EXPECT_EQ(checksums(*server_, target), want);
  server_->drop_database(target);
}

TEST_F(MariadbBackup, HostileDumpsAndPathsCannotReachTheShell) {
  const auto target = server_->create_database();
  const auto marker = dir_ / "shell-ran";
  // A path with a line break travels on standard input, never inside a command.
  const auto odd = dir_ / "two\nlines.sql";
  std::ofstream(odd) << "CREATE TABLE t (a int);\nINSERT INTO t VALUES (7);\n-- Dump completed\n";
  ASSERT_TRUE(client_.restore(restore_of(odd.string(), target), "", connection("mysql"), {}, br::make_cancel_flag())
                  .success);
  auto conn = server_->connect(target);
  ASSERT_EQ(mysql_query(conn.get(), "SELECT a FROM t"), 0);
  MYSQL_RES* res = mysql_store_result(conn.get());
  EXPECT_STREQ(mysql_fetch_row(res)[0], "7");
  mysql_free_result(res);
  conn.reset();

  std::ofstream(dir_ / "evil.sql") << "CREATE TABLE u (a int);\n\\! touch '" << marker.string()
                                    << "'\n-- Dump completed\n";
  const auto refused = error_of([&] {
    client_.restore(restore_of((dir_ / "evil.sql").string(), target), "", connection("mysql"), {},
                    br::make_cancel_flag());
  });
  EXPECT_EQ(refused.rfind("BACKUP_002 The restore file was not run: line 2: the client command \\! ", 0), 0u)
      << refused;
  EXPECT_FALSE(fs::exists(marker));
  // Refused before the client ran: not even the line before it.
  conn = server_->connect(target);
  EXPECT_NE(mysql_query(conn.get(), "SELECT a FROM u"), 0);
  conn.reset();

  // A cut dump fails before anything of it runs.
  ASSERT_TRUE(client_.backup(backup_of((dir_ / "full.sql").string()), "", connection("mysql"), {},
                             br::make_cancel_flag())
                  .success);
  {
    // Cut inside a statement: a cut that happens to fall between two statements
    // leaves a shorter dump that is still whole.
    std::ifstream in(dir_ / "full.sql", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto insert = text.rfind("INSERT INTO");
    ASSERT_NE(insert, std::string::npos);
    const auto end = text.find(";\n", insert);
    ASSERT_NE(end, std::string::npos);
    fs::resize_file(dir_ / "full.sql", insert + (end - insert) / 2);
  }
  const auto cut = error_of([&] {
    client_.restore(restore_of((dir_ / "full.sql").string(), target), "", connection("mysql"), {},
                    br::make_cancel_flag());
  });
  EXPECT_EQ(cut.rfind("BACKUP_002 The restore file was not run: it ends inside a statement", 0),
            0u)
      << cut;

  // A dump tool that exits 0 without its file has not backed up.
  tools_.fake("mariadb-dump", "exit 0");
  EXPECT_EQ(error_of([&] {
              client_.backup(backup_of((dir_ / "never.sql").string()), "", connection("mysql"), {},
                             br::make_cancel_flag());
            }),
            "BACKUP_001 mariadb-dump exited without writing " + (dir_ / "never.sql").string());
  // The same when its output was made (empty) before it ran, as a staged backup is.
  std::ofstream(dir_ / "empty.sql").flush();
  EXPECT_EQ(error_of([&] {
              client_.backup(backup_of((dir_ / "empty.sql").string()), "", connection("mysql"), {},
                             br::make_cancel_flag());
            }),
            "BACKUP_001 mariadb-dump exited without writing " + (dir_ / "empty.sql").string());
  server_->drop_database(target);
}

TEST_F(MariadbBackup, EveryTlsModeAgainstServersWithAndWithoutTls) {
  const auto openssl = find_program("openssl");
  if (openssl.empty()) GTEST_SKIP() << "openssl is needed";
  TempDir certs;
  const fs::path d = certs.path();
  const auto log = d / "openssl.log";
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), openssl);
    ASSERT_EQ(run_to_completion(args, std::nullopt, log), 0) << log_tail(log);
  };
  for (const char* ca : {"ca", "other"}) {
    run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", std::string("/CN=QV ") + ca,
         "-keyout", (d / (std::string(ca) + ".key")).string(), "-out", (d / (std::string(ca) + ".pem")).string()});
  }
  run({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", (d / "server.key").string(),
       "-out", (d / "server.csr").string()});
  std::ofstream(d / "san.ext") << "subjectAltName=IP:127.0.0.1\n";
  run({"x509", "-req", "-in", (d / "server.csr").string(), "-CA", (d / "ca.pem").string(), "-CAkey",
       (d / "ca.key").string(), "-CAcreateserial", "-days", "2", "-extfile", (d / "san.ext").string(), "-out",
       (d / "server.pem").string()});
  hand_over(d, unprivileged_user());
  for (const auto& entry : fs::directory_iterator(d)) hand_over(entry.path(), unprivileged_user());
  auto tls = MariadbServer::start_new({"--ssl-ca=" + (d / "ca.pem").string(), "--ssl-cert=" + (d / "server.pem").string(),
                                       "--ssl-key=" + (d / "server.key").string()});
  const auto db = tls->create_database();
  sql(*tls, db, "CREATE TABLE t (a int)");

  struct Row {
    const char* mode;
    const char* ca;
    std::vector<std::string> flags;
    bool with_tls;
    bool plain;
  };
  const Row rows[] = {
      {"disable", nullptr, {"--skip-ssl"}, true, true},
      {"prefer", nullptr, {}, true, true},
      {"require", nullptr, {"--ssl"}, true, true},
      {"verify-ca", "ca", {"--ssl-verify-server-cert", "--ssl-ca=" + (d / "ca.pem").string()}, true, false},
      {"verify-full", "ca", {"--ssl-verify-server-cert", "--ssl-ca=" + (d / "ca.pem").string()}, true, false},
      {"verify-full", "other", {"--ssl-verify-server-cert", "--ssl-ca=" + (d / "other.pem").string()}, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.mode) + " " + (r.ca ? r.ca : ""));
    for (auto* server : {tls.get(), server_}) {
      const bool on_tls = server == tls.get();
      Json ssl{{"mode", r.mode}};
      if (r.ca) ssl["caCert"] = (d / (std::string(r.ca) + ".pem")).string();
      Json config = mariadb_config(*server, on_tls ? db : *source_);
      config["ssl"] = ssl;
      auto conn = domain::ConnectionConfig::from_json(config);
      auto backup = backup_of((dir_ / "tls.sql").string());
      backup.database = std::nullopt;
      backup.selected_items = {on_tls ? "t" : "sbtest1"};
      backup.mysql = br::MysqlBackupOptions{};
      const auto outcome = error_of([&] { client_.backup(backup, "", conn, {}, br::make_cancel_flag()); });
      EXPECT_EQ(outcome == "(no error)", on_tls ? r.with_tls : r.plain) << (on_tls ? "tls " : "plain ") << outcome;
      const auto args = tools_.calls_of("mariadb-dump").back().args;
      EXPECT_EQ(std::vector<std::string>(args.begin() + 3, args.begin() + 3 + static_cast<long>(r.flags.size())),
                r.flags);
      // Listing carries the same protection: the password never goes out unverified.
      const auto url = providers::url_builder::build_connection_url(conn).str();
      const auto listing = error_of([&] { client_.list_databases(url, conn); });
      EXPECT_EQ(listing == "(no error)", on_tls ? r.with_tls : r.plain) << listing;
    }
  }
}

TEST(MysqlFlagBackup, ArgumentsOfTheMysqlToolsAsRecordedByFakes) {
  ToolWrappers tools;
  tools.fake("mysqldump", "case \"$1\" in --help) echo '  --column-statistics Add ANALYZE TABLE statements'; exit 0;; esac; "
                          "for a in \"$@\"; do case \"$a\" in --result-file=*) printf 'SELECT 1;\\n-- Dump completed\\n' "
                          "> \"${a#--result-file=}\";; "
                          "esac; done; echo '-- Retrieving table structure for table `users`...' >&2");
  tools.fake("mysql", "case \"$*\" in *information_schema.TABLES*) printf 'users\\t16384\\nbad line\\n';; "
                      "*SHOW\\ DATABASES*) printf 'information_schema\\nmysql\\nperformance_schema\\nshop\\nsys\\n';; esac");
  MysqlBackupClient client(tools.manager(), false);
  TempDir dir;
  auto conn = domain::ConnectionConfig::from_json(Json{{"type", "mysql"},
                                                       {"host", "db.example"},
                                                       {"database", "shop"},
                                                       {"auth", {{"type", "password"}, {"username", "app"}, {"password", "s3cret"}}},
                                                       {"ssl", {{"mode", "verify-full"}, {"caCert", "/certs/ca.pem"}}}});
  br::BackupConfig config;
  config.connection_id = "c";
  config.output_path = (dir / "out.sql").string();
  config.scope = br::BackupScope::SelectedTables;
  config.selected_items = {"users", "o'rders"};
  ProgressLog log;
  ASSERT_TRUE(client.backup(config, "", conn, log.sink(), br::make_cancel_flag()).success);
  // The tool is asked first whether it knows --column-statistics.
  auto dumps = [&tools] {
    std::vector<ToolCall> out;
    for (auto& call : tools.calls_of("mysqldump")) {
      if (call.args != std::vector<std::string>{"--help"}) out.push_back(call);
    }
    return out;
  };
  EXPECT_EQ(tools.calls_of("mysqldump").at(0).args, std::vector<std::string>{"--help"});
  const auto dump = dumps().at(0);
  EXPECT_EQ(dump.args, (std::vector<std::string>{"--host=db.example", "--port=3306", "--protocol=TCP",
                                                 "--ssl-mode=VERIFY_IDENTITY", "--ssl-ca=/certs/ca.pem", "--user=app",
                                                 "--single-transaction", "--routines", "--triggers",
                                                 "--column-statistics=0", "--verbose",
                                                 "--result-file=" + config.output_path, "--", "shop", "users",
                                                 "o'rders"}));
  EXPECT_EQ(dump.env, (std::map<std::string, std::string>{{"MYSQL_PWD", "s3cret"}}));
  const auto size = tools.calls_of("mysql").at(0);
  EXPECT_EQ(size.args.back(),
            "SELECT TABLE_NAME, COALESCE(DATA_LENGTH, 0) + COALESCE(INDEX_LENGTH, 0) FROM information_schema.TABLES "
            "WHERE TABLE_SCHEMA = 'shop' AND TABLE_NAME IN ('users', 'o''rders')");
  EXPECT_EQ(log.all().front().objects_total, 1u);

  // An empty options record keeps only the transaction (the triggers the tool
  // writes by default are left out too); scopes pick their flag.
  config.mysql = br::MysqlBackupOptions{};
  config.scope = br::BackupScope::SchemaOnly;
  config.selected_items = {};
  ASSERT_TRUE(client.backup(config, "", conn, {}, br::make_cancel_flag()).success);
  const auto second = dumps().at(1).args;
  EXPECT_EQ(std::vector<std::string>(second.begin() + 6, second.end()),
            (std::vector<std::string>{"--single-transaction", "--skip-triggers", "--column-statistics=0", "--no-data",
                                      "--verbose", "--result-file=" + config.output_path, "--", "shop"}));

  br::RestoreConfig restore;
  restore.connection_id = "c";
  restore.input_path = (dir / "out.sql").string();
  ASSERT_TRUE(client.restore(restore, "", conn, {}, br::make_cancel_flag()).success);
  const auto ran = tools.calls_of("mysql").back().args;
  // The file travels on standard input: no path is ever read as a client command.
  EXPECT_EQ(ran.back(), "--database=shop");
  for (const auto& a : ran) EXPECT_EQ(a.find(restore.input_path), std::string::npos) << a;
  // A client whose help lists no --sandbox is not given it; the other flags it always gets.
  const auto has = [&ran](const char* flag) { return std::find(ran.begin(), ran.end(), flag) != ran.end(); };
  EXPECT_TRUE(has("--binary-mode") && has("--local-infile=0"));
  EXPECT_FALSE(has("--sandbox"));

  // Listing and creation read the URL: the password decoded into MYSQL_PWD, the TLS settings as flags.
  const std::string url = "mysql://app:p%40ss@db.example:3307/shop?ssl-mode=VERIFY_IDENTITY&ssl-ca=%2Fcerts%2Fca.pem";
  EXPECT_EQ(client.list_databases(url, conn), (std::vector<std::string>{"mysql", "shop", "sys"}));
  const auto listing = tools.calls_of("mysql").back();
  EXPECT_EQ(listing.args, (std::vector<std::string>{"--host=db.example", "--port=3307", "--protocol=TCP",
                                                    "--ssl-mode=VERIFY_IDENTITY", "--ssl-ca=/certs/ca.pem",
                                                    "--user=app", "--batch", "--skip-column-names", "-e",
                                                    "SHOW DATABASES"}));
  EXPECT_EQ(listing.env.at("MYSQL_PWD"), "p@ss");
  for (const auto& call : tools.calls()) {
    for (const auto& a : call.args) EXPECT_EQ(a.find("s3cret"), std::string::npos) << a;
  }
}

}  // namespace
}  // namespace quorvelin::testing

namespace quorvelin::testing {
namespace {

// The MariaDB round trip through the headless driver, as the page runs it.
TEST_F(MariadbBackup, DriverRoundTripIntoADatabaseCreatedByItsCommand) {
  TempDir home;
  HeadlessClient driver(home / "xdg");
  Json data{{"name", "maria"}, {"type", "mariadb"}, {"config", mariadb_config(*server_, *source_)}};
  auto created = driver.call("connections_create", Json{{"data", data}});
  ASSERT_TRUE(created.ok) << created.value.dump();
  const std::string id = created.value["id"];
  const std::string target = "dr`iver_" + std::to_string(::getpid());
  ASSERT_TRUE(driver.call("cli_databases_create", {{"connectionId", id}, {"databaseName", target}}).ok);
  const auto listed = driver.call("cli_databases_list", {{"connectionId", id}}).value;
  EXPECT_NE(std::find(listed.begin(), listed.end(), target), listed.end()) << listed.dump();
  const auto file = (home / "d.sql").string();
  // A million sysbench rows (about 200 MB of SQL), dumped, checked byte by byte and
  // replayed under the sanitizers: minutes on a loaded machine, so the bounds are wide.
  auto backup = driver.call("backups_start", {{"config", {{"connectionId", id}, {"outputPath", file}}}}, std::chrono::seconds(600));
  ASSERT_TRUE(backup.ok) << backup.value.dump();
  EXPECT_EQ(backup.value["success"], true) << backup.value.dump();
  auto restore = driver.call("restores_start", {{"config", {{"connectionId", id}, {"inputPath", file}, {"database", target}}}},
                             std::chrono::seconds(900));
  ASSERT_TRUE(restore.ok) << restore.value.dump();
  EXPECT_EQ(restore.value["warning"],
            "Restore is not transactional: on failure the target database may be left partially modified.");
  EXPECT_EQ(checksums(*server_, target), checksums(*server_, *source_));
  EXPECT_EQ(driver.close_and_wait(), 0);
  server_->drop_database(target);
}

// The file is written to after its check, through its path, by a client
// wrapper just before the real client starts; each change sits past the first
// 192 KiB, beyond what the feed can have handed over by then. The change is
// refused and never reaches the server.
TEST_F(MariadbBackup, AFileWrittenToAfterItsCheckNeverRunsTheChange) {
  const auto source = server_->create_database();
  sql(*server_, source, "CREATE TABLE big (id int PRIMARY KEY, note text)");
  sql(*server_, source, "INSERT INTO big SELECT seq, concat(repeat('x', 80), seq) FROM seq_1_to_6000");
  auto config = backup_of((dir_ / "big.sql").string());
  config.database = source;
  ASSERT_TRUE(client_.backup(config, "", connection("mysql"), {}, br::make_cancel_flag()).success);
  const std::string text = file_bytes(dir_ / "big.sql");
  const auto late_row = text.rfind("xxxxxxxx");
  ASSERT_NE(late_row, std::string::npos);
  ASSERT_GT(late_row, 192u * 1024);
  const auto changing = dir_ / "changing.sql";
  const std::string file = "'" + changing.string() + "'";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a row rewritten in place",
       "printf evil | dd of=" + file + " bs=1 seek=" + std::to_string(late_row) + " conv=notrunc status=none"},
      {"a statement appended", "printf 'CREATE TABLE evil (v int);\\n' >> " + file},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    fs::copy_file(dir_ / "big.sql", changing, fs::copy_options::overwrite_existing);
    // Not on the client's help, which the restore reads for its flags first.
    tools_.fake("mariadb", "[ \"$1\" = --help ] || " + change + "\nexec '" + find_program("mariadb") + "' \"$@\"");
    const auto target = server_->create_database();
    std::string e = "(no error)";
    std::optional<br::TargetChange> mark;
    try {
      client_.restore(restore_of(changing.string(), target), "", connection("mysql"), {}, {});
    } catch (lib::AppError& error) {
      mark = br::take_target_mark(error);
      e = error.code() + " " + error.message();
    }
    EXPECT_EQ(e.rfind("BACKUP_002 Restore failed: the restore file changed after it was checked", 0), 0u) << e;
    // The checked blocks before the change were handed over and may have run.
    EXPECT_EQ(mark, br::TargetChange::PartlyChanged);
    auto conn = server_->connect(target);
    auto value = [&](const char* query) {
      if (mysql_query(conn.get(), query) != 0) return std::string(mysql_error(conn.get()));
      MYSQL_RES* res = mysql_store_result(conn.get());
      MYSQL_ROW row = mysql_fetch_row(res);
      std::string out = row != nullptr && row[0] != nullptr ? row[0] : "NULL";
      mysql_free_result(res);
      return out;
    };
    EXPECT_EQ(value("SELECT count(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND "
                    "table_name = 'evil'"),
              "0");
    // The table exists only if its checked CREATE ran before the client was stopped.
    if (value("SELECT count(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND "
              "table_name = 'big'") == "1") {
      EXPECT_EQ(value("SELECT count(*) FROM big WHERE note LIKE '%evil%'"), "0");
    }
    conn.reset();
    server_->drop_database(target);
  }
  server_->drop_database(source);
}

}  // namespace
}  // namespace quorvelin::testing

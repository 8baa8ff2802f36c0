// SQL Server backups and restores through the headless driver against the
// scripted TDS server: every statement the client sends is recorded and compared
// whole; HEADERONLY, FILELISTONLY and SERVERPROPERTY are answered by rules keyed
// on the backup file's path. The server cannot prove what a real BACKUP or
// RESTORE does with a .bak, only what the client asks for and how it reads the
// answers.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/backup_files.h"
#include "support/headless_client.h"
#include "support/tds_fixture.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Every column is nullable so that a rule can answer with a null cell, which the null data path
// and the untyped file both need. Only nvarchar gets a length here.
json col(const char* name, const char* type = "nvarchar") {
  json c = {{"name", name}, {"type", type}, {"nullable", true}};
  if (std::string(type) == "nvarchar") c["length"] = 260;
  return c;
}
// Status 0x10 is the TDS flag saying that the row count in the token is valid, so count has to
// agree with the rows sent before it.
json done(int count = 0) { return {{"done", {{"status", 0x10}, {"count", count}}}}; }
json rule(const std::string& match, json items) { return {{"match", match}, {"items", std::move(items)}}; }
// Builds a whole result set in wire order: the column list, one item per row, then a done token
// whose count is taken from the rows. Two rows therefore give four items, the last with count 2.
json rows_of(json columns, const std::vector<json>& rows) {
  json items = json::array({{{"columns", std::move(columns)}}});
  for (const auto& r : rows) items.push_back({{"row", r}});
  items.push_back(done(static_cast<int>(rows.size())));
  return items;
}
// An error token followed by a done token with the TDS error bit set. It is an array of items, so
// a rule can use it whole or splice it in after a pause.
json fails(const std::string& message) {
  return json::array({{{"error", {{"number", 3201}, {"message", message}, {"cls", 16}}}}, {{"done", {{"status", 2}}}}});
}
// The DatabaseName in this answer is what decides between a restore in place and a restore with
// MOVE clauses.
json header(const json& name) { return rows_of({col("BackupName"), col("DatabaseName")}, {{"set 1", name}}); }
json file_list(const std::vector<json>& rows) {
  return rows_of({col("LogicalName"), col("PhysicalName"), col("Type")}, rows);
}

// A rule's match text is a piece of the statement. The HEADERONLY and FILELISTONLY rules naming
// one file stand before the general ones, which fit the same statements; shop.bak must get its own
// SHOP header, not Sales, or the in-place restore would turn into a moved one.
json scenario(const std::string& home, const json& data_path) {
  const std::string h = home + "/";
  return {{"responses",
           json::array({
               // Backups, keyed on the staged name beside the output: one that takes a while
               // (the test writes the file meanwhile), one refused, one that fails after a while.
               rule("TO DISK = N'" + h + ".slow.bak.qv-", json::array({{{"pause", 1500}}, done()})),
               rule("TO DISK = N'" + h + ".refused.bak.qv-", fails("Cannot open backup device. Operating system error 5.")),
               rule("TO DISK = N'" + h + ".killed.bak.qv-", json::array({{{"pause", 15000}}, done()})),
               rule("TO DISK = N'" + h + ".late.bak.qv-",
                    [] {
                      // The pause comes first, so the test has 1.5 seconds to put a partial file
                      // under the staged name before the error tokens go out.
                      json items = json::array({{{"pause", 1500}}});
                      for (auto& item : fails("Write on the backup device failed.")) items.push_back(item);
                      return items;
                    }()),
               // Restores, keyed on the file.
               rule("HEADERONLY FROM DISK = N'" + h + "shop.bak'", header("SHOP")),
               rule("HEADERONLY FROM DISK = N'" + h + "no-name.bak'", rows_of({col("BackupName")}, {{"set"}})),
               rule("HEADERONLY FROM DISK", header("Sales")),
               rule("SERVERPROPERTY('InstanceDefaultDataPath')", rows_of({col("path")}, {{data_path}})),
               rule("FILELISTONLY FROM DISK = N'" + h + "stream.bak'",
                    file_list({{"Sales", "/d/s.mdf", "D"}, {"Docs", "/d/fs", "S"}})),
               rule("FILELISTONLY FROM DISK = N'" + h + "untyped.bak'", file_list({{"Sales", "/d/s.mdf", nullptr}})),
               rule("FILELISTONLY FROM DISK",
                    file_list({{"Sales", "/d/s.mdf", "D"}, {"", "/d/skip", "D"}, {"Sales_2", "/d/s2.ndf", " D "},
                               {"O'Log", "/d/s.ldf", "L"}, {"Log2", "/d/s2.ldf", "L"}})),
               rule("RESTORE DATABASE [broken]", fails("RESTORE DATABASE is terminating abnormally.")),
               rule("sys.databases", rows_of({col("name")}, {{"app"}, {""}, {"sales"}})),
           })}};
}

// Each test calls start() itself, after the fixture requirement check, because the scripted
// answers depend on the temporary directory and on the data path that the test wants reported.
class MssqlJobs : public ::testing::Test {
 protected:
  // A null data_path becomes a null cell in the SERVERPROPERTY answer. The files written here hold
  // no backup; what a restore learns about their contents comes from the scripted rules.
  void start(const json& data_path = "C:\\Data") {
    fixture_ = std::make_unique<TdsFixture>(scenario(home_.path().string(), data_path));
    id_ = create("127.0.0.1");
    for (const char* f : {"shop.bak", "sales.bak", "no-name.bak", "stream.bak", "untyped.bak"}) {
      std::ofstream(home_ / f) << "not really a backup";
    }
  }
  // Registers a connection on the fixture's port, so fixture_ must exist already. The host doubles
  // as the connection's name. A failed create is reported but does not stop the test, and the id
  // returned is then whatever the answer holds, or empty.
  std::string create(const std::string& host) {
    Json config{{"type", "mssql"}, {"host", host}, {"port", fixture_->port()}, {"database", "shop"},
                {"ssl", {{"mode", "disable"}}}, {"auth", {{"type", "password"}, {"username", "sa"}, {"password", "S3cret!pw"}}}};
    auto created = driver_.call("connections_create", Json{{"data", {{"name", host}, {"type", "mssql"}, {"config", config}}}});
    EXPECT_TRUE(created.ok) << created.value.dump();
    return created.value.value("id", "");
  }
  // The batches after `from`, without the pool's probes.
  std::vector<std::string> batches(std::size_t from) {
    // The index counts every recorded batch, probes included, so from must be 0 or a value of
    // seen(), not the size of an earlier filtered result. With the records SELECT 1, BACKUP,
    // SELECT 1, seen() is 3 while batches(0) has one entry.
    std::vector<std::string> out;
    const auto all = fixture_->records("batch");
    for (std::size_t i = from; i < all.size(); ++i) {
      const std::string sql = all[i].value("sql", "");
      if (sql != "SELECT 1") out.push_back(sql);
    }
    return out;
  }
  // Taken just before an action, this is the mark to hand to batches() to get only what that
  // action sent.
  std::size_t seen() { return fixture_->records("batch").size(); }
  std::string file(const char* name) { return (home_ / name).string(); }
  // Entries of extra are laid over the top level of the config, replacing a key of the same name;
  // nested objects such as mssql are put in whole, not merged.
  DriverAnswer backup(const std::string& out, Json extra = Json::object()) {
    Json config{{"connectionId", id_}, {"outputPath", out}};
    for (auto& [k, v] : extra.items()) config[k] = v;
    return driver_.call("backups_start", {{"config", config}});
  }
  DriverAnswer restore(const std::string& in, const std::string& database) {
    return driver_.call("restores_start", {{"config", {{"connectionId", id_}, {"inputPath", in}, {"database", database}}}});
  }
  // Reports a failed call without ending the test, and returns the answer's value so that checks
  // can be chained on it.
  static Json ok(const DriverAnswer& a) {
    EXPECT_TRUE(a.ok) << a.value.dump();
    return a.value;
  }
  // Joins code and message with one space, as in "BACKUP_001 MSSQL statement failed: ...", so one
  // comparison covers both. An absent field counts as empty.
  static std::string error(const DriverAnswer& a) {
    EXPECT_FALSE(a.ok) << a.value.dump();
    return a.value.value("code", "") + " " + a.value.value("message", "");
  }

  TempDir home_;
  // Initialised from home_, so home_ must stay declared above it. Members are destroyed in reverse
  // order, which also keeps the directory until the client is gone.
  HeadlessClient driver_{home_ / "xdg"};
  // Null until start() runs; seen(), batches() and create() all dereference it.
  std::unique_ptr<TdsFixture> fixture_;
  // The connection made by start(). It is stored under the xdg directory, so a second client
  // opened on the same directory can use the same id.
  std::string id_;
};

// Only the start of the warning: tests look for it at position 0 when the file was not delivered,
// and for its absence when it was.
constexpr const char* kNotHere = "Backup succeeded, but the .bak is on the SQL Server's own filesystem";

// The path a BACKUP statement names: a staged name of ours beside `target`.
std::string staged_path(const std::string& statement, const std::string& target) {
  const fs::path t(target);
  std::smatch m;
  // The whole statement must fit, so any batch that is not a BACKUP DATABASE with INIT yields an
  // empty string, which the callers assert against.
  const std::regex form("BACKUP DATABASE .* TO DISK = N'(.*)' WITH INIT.*");
  if (!std::regex_match(statement, m, form)) return "";
  // Undoes the SQL quoting to get the real path: O''Neil.bak in the statement is O'Neil.bak on
  // disk.
  const std::string path = std::regex_replace(std::string(m[1]), std::regex("''"), "'");
  // The target path is escaped before it becomes part of a pattern, so its dots match only dots.
  // For /h/slow.bak the accepted form is /h/.slow.bak.qv- followed by ten lowercase letters or
  // digits and .part, in the same directory, as a rename into place needs.
  const std::regex staged(std::regex_replace((t.parent_path() / ("." + t.filename().string())).string(),
                                             std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                          R"(\.qv-[a-z0-9]{10}\.part)");
  return std::regex_match(path, staged) ? path : "";
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted to make two listings
  // comparable. Subdirectories are listed by name but not entered.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(MssqlJobs, BackupStatementsAndTheDeliveredCheck) {
  QV_REQUIRE_TDS_FIXTURE();
  start();
  const auto before = names_in(home_.path());
  // The server wrote nothing here: success, with the warning and no output path.
  const std::string quoted = file("O'Neil.bak");
  // Both names need escaping: the bracket in a]b must be doubled inside [ ], and the apostrophe in
  // the path doubled inside N' '.
  auto r = ok(backup(quoted, {{"database", "a]b"},
                              {"mssql", {{"encryption", true}, {"encryptorType", "key"}, {"encryptionKey", "k1"},
                                         {"encryptionAlgorithm", "aes128"}}}}));
  EXPECT_TRUE(r["success"]);
  EXPECT_FALSE(r.contains("outputPath"));
  EXPECT_EQ(r["warning"].get<std::string>().rfind(kNotHere, 0), 0u) << r.dump();
  ASSERT_EQ(batches(0).size(), 1u);
  const std::string named = staged_path(batches(0)[0], quoted);
  ASSERT_FALSE(named.empty()) << batches(0)[0];
  // The random part of the staged name cannot be known ahead, so the expected statement is built
  // from the path just extracted, with its quotes doubled again.
  EXPECT_EQ(batches(0)[0], "BACKUP DATABASE [a]]b] TO DISK = N'" + std::regex_replace(named, std::regex("'"), "''") +
                               "' WITH INIT, ENCRYPTION (ALGORITHM = AES_128, SERVER ASYMMETRIC KEY = [k1])");

  // A server on this host writes its .bak under our staged name while the statement
  // runs: that file becomes the output by one rename, over the earlier one.
  const std::string slow = file("slow.bak");
  std::ofstream(slow) << "an older set";
  // Not asked to replace it, the earlier file is refused before the server writes anything.
  const auto batches_before = batches(0).size();
  const std::string kept = error(backup(slow));
  EXPECT_NE(kept.find("already at " + slow + "; it was left untouched"), std::string::npos) << kept;
  EXPECT_EQ(batches(0).size(), batches_before);
  EXPECT_EQ(file_bytes(slow), "an older set");
  // Sent without waiting for the answer, because the test has to play the server and write the
  // file while the job is still running.
  const int call = driver_.send("backups_start",
                                {{"config", {{"connectionId", id_}, {"outputPath", slow}, {"overwrite", true}}}});
  // Polls for the second BACKUP, the first being the O'Neil one. Running out of time only ends the
  // loop; the assertion after it reports the failure.
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       batches(0).size() < 2 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(batches(0).size(), 2u);
  const std::string written = staged_path(batches(0)[1], slow);
  ASSERT_FALSE(written.empty()) << batches(0)[1];
  EXPECT_EQ(file_bytes(slow), "an older set") << "the output is not written before the server is done";
  // This has to land within the rule's 1.5 second pause, before the client looks for the finished
  // file. The temporary stream closes at the end of the statement, so the bytes are on disk by
  // then.
  std::ofstream(written) << "a backup set";
  auto delivered = driver_.wait_answer(call, 20s);
  ASSERT_TRUE(delivered.ok) << delivered.value.dump();
  EXPECT_EQ(delivered.value["outputPath"], slow);
  // The length of "a backup set": 1 + 1 + 6 + 1 + 3 = 12 bytes, so the size is that of the new
  // file, whose predecessor also held 12; the content check below tells them apart.
  EXPECT_EQ(delivered.value["fileSize"], 12);
  EXPECT_EQ(delivered.value["warning"].get<std::string>().find(kNotHere), std::string::npos);
  EXPECT_EQ(file_bytes(slow), "a backup set");

  // The same file again, left untouched this time: not delivered, and kept.
  auto again = ok(backup(slow, {{"overwrite", true}}));
  EXPECT_FALSE(again.contains("outputPath"));
  EXPECT_EQ(again["warning"].get<std::string>().rfind(kNotHere, 0), 0u);
  EXPECT_EQ(file_bytes(slow), "a backup set");

  // A refused statement: the server's text, and no file made here.
  const std::string refused = error(backup(file("refused.bak")));
  EXPECT_EQ(refused.rfind("BACKUP_001 MSSQL statement failed: ", 0), 0u) << refused;
  EXPECT_NE(refused.find("Operating system error 5."), std::string::npos) << refused;
  EXPECT_FALSE(fs::exists(file("refused.bak")));
  // Of all the outputs named in this test only slow.bak may have appeared; O'Neil.bak and
  // refused.bak must not, nor any .part file.
  auto expected = before;
  expected.push_back("slow.bak");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(home_.path()), expected) << "no staged file is left";
}

TEST_F(MssqlJobs, AFailedOrCancelledBackupKeepsTheEarlierFileAndLeavesNoStagedOne) {
  QV_REQUIRE_TDS_FIXTURE();
  start();
  // The error text is looked at only when cancel is false.
  struct Case {
    const char* what;
    const char* output;  // its rule pauses, then answers
    bool cancel;         // a cancel while the server writes
    const char* error;
  };
  const Case cases[] = {
      {"the server fails after writing part of it", "late.bak", false, "Write on the backup device failed."},
      {"a cancel while the server writes", "slow.bak", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = file(c.output);
    std::ofstream(out, std::ios::binary) << "the earlier backup";
    // Listed after the earlier backup is written, so an equal listing at the end means the output
    // is still there and the staged file is gone.
    const auto before = names_in(home_.path());
    // Both cases share one server, so each counts only the batches sent after its own mark.
    const auto mark = seen();
    const int call =
        driver_.send("backups_start", {{"config", {{"connectionId", id_}, {"outputPath", out}, {"overwrite", true}}}});
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         batches(mark).empty() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(50ms);
    ASSERT_EQ(batches(mark).size(), 1u);
    const std::string written = staged_path(batches(mark)[0], out);
    ASSERT_FALSE(written.empty()) << batches(mark)[0];
    std::ofstream(written) << "half a set";
    if (c.cancel) {
      // The cancel is a separate call made while the backup's answer is outstanding. That backup
      // then answers as a success carrying cancelled, not as an error.
      ASSERT_TRUE(driver_.call("backups_cancel").ok);
    }
    auto answer = driver_.wait_answer(call, 20s);
    if (c.cancel) {
      ASSERT_TRUE(answer.ok) << answer.value.dump();
      EXPECT_TRUE(answer.value["cancelled"]) << answer.value.dump();
    } else {
      const std::string message = error(answer);
      EXPECT_EQ(message.rfind("BACKUP_001 MSSQL statement failed: ", 0), 0u) << message;
      EXPECT_NE(message.find(c.error), std::string::npos) << message;
    }
    EXPECT_EQ(file_bytes(out), "the earlier backup");
    EXPECT_EQ(names_in(home_.path()), before);
  }
}

TEST_F(MssqlJobs, ABackupKilledWhileTheServerWritesLeavesOnlyOurStagedFileAndTheNextStartRemovesIt) {
  QV_REQUIRE_TDS_FIXTURE();
  start();
  const std::string out = file("killed.bak");
  std::ofstream(out, std::ios::binary) << "the earlier backup";
  const auto before = names_in(home_.path());
  driver_.send("backups_start", {{"config", {{"connectionId", id_}, {"outputPath", out}, {"overwrite", true}}}});
  // The rule for killed.bak pauses for 15 seconds, which leaves the job waiting on the server when
  // the kill comes.
  wait_for([&] { return !batches(0).empty(); }, std::chrono::seconds(20));
  ASSERT_EQ(batches(0).size(), 1u);
  const std::string written = staged_path(batches(0)[0], out);
  ASSERT_FALSE(written.empty()) << batches(0)[0];
  std::ofstream(written) << "half a set";
  // SIGKILL cannot be caught, so the client gets no chance to clean up or to record how the job
  // ended.
  ASSERT_EQ(::kill(driver_.pid(), SIGKILL), 0);
  EXPECT_EQ(driver_.close_and_wait(), 128 + SIGKILL);
  EXPECT_EQ(file_bytes(out), "the earlier backup");
  EXPECT_TRUE(fs::exists(written));

  // Opened on the same xdg directory, so it finds the dead client's unfinished job: the history
  // must show it as failed and its staged file must be gone.
  HeadlessClient next(home_ / "xdg");
  const auto history = next.call("backups_history_list", {{"connectionId", id_}});
  ASSERT_TRUE(history.ok) << history.value.dump();
  ASSERT_EQ(history.value.size(), 1u) << history.value.dump();
  EXPECT_EQ(history.value[0].value("status", ""), "failed");
  EXPECT_EQ(file_bytes(out), "the earlier backup");
  EXPECT_EQ(names_in(home_.path()), before);
  EXPECT_EQ(next.close_and_wait(), 0);
}

// As above, but the staged .bak is another user's file, as a SQL Server on this
// host running as its own user writes it: the next start may not remove it, so
// the next backup of that connection asks the server to (before its own
// BACKUP), and again at each backup until the file is gone. The scripted server
// only records the request: it cannot show that a real SQL Server's
// xp_delete_file removes a half-written .bak.
TEST_F(MssqlJobs, AKilledBackupsBakOfAnotherUserIsLeftToTheServerAtTheNextBackup) {
  QV_REQUIRE_TDS_FIXTURE();
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to make";
  start();
  const std::string out = file("killed.bak");
  driver_.send("backups_start", {{"config", {{"connectionId", id_}, {"outputPath", out}}}});
  wait_for([&] { return !batches(0).empty(); }, std::chrono::seconds(20));
  ASSERT_EQ(batches(0).size(), 1u);
  const std::string written = staged_path(batches(0)[0], out);
  ASSERT_FALSE(written.empty()) << batches(0)[0];
  std::ofstream(written) << "half a set";
  // The owner has to change before the next client starts, since that start is when leftovers are
  // dealt with.
  ASSERT_EQ(::chown(written.c_str(), 54321, 54321), 0);
  ASSERT_EQ(::kill(driver_.pid(), SIGKILL), 0);
  EXPECT_EQ(driver_.close_and_wait(), 128 + SIGKILL);

  HeadlessClient next(home_ / "xdg");
  ASSERT_TRUE(next.call("backups_history_list", {{"connectionId", id_}}).ok);
  EXPECT_TRUE(fs::exists(written)) << "another user's file is the server's to remove";
  // Runs one backup to its end and returns only the statements it sent. The driver is a parameter
  // because the fixture's own client has been killed by now.
  auto backup_with = [&](HeadlessClient& driver, const char* name) {
    const std::size_t from = seen();
    const auto answer = driver.call("backups_start", {{"config", {{"connectionId", id_}, {"outputPath", file(name)}}}});
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    return batches(from);
  };
  const std::string request = "EXEC master.dbo.xp_delete_file 0, N'" + written + "'";
  for (const char* name : {"second.bak", "third.bak"}) {
    SCOPED_TRACE(name);
    const auto sent = backup_with(next, name);
    // Exactly two statements, in this order: the request to delete the leftover, then the new
    // BACKUP. The file is still there in the second round, so the request is repeated.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], request);
    EXPECT_FALSE(staged_path(sent[1], file(name)).empty()) << sent[1];
  }
  // Gone, as the server would have removed it: never asked for again, also
  // after a restart.
  fs::remove(written);
  // A single statement is the BACKUP alone, with no delete request before it.
  EXPECT_EQ(backup_with(next, "fourth.bak").size(), 1u);
  EXPECT_EQ(next.close_and_wait(), 0);
  HeadlessClient last(home_ / "xdg");
  EXPECT_EQ(backup_with(last, "fifth.bak").size(), 1u);
  EXPECT_EQ(last.close_and_wait(), 0);
}

TEST_F(MssqlJobs, RefusalsBeforeAnyStatement) {
  QV_REQUIRE_TDS_FIXTURE();
  start();
  const auto before = seen();
  EXPECT_EQ(error(backup(file("x.bak"), {{"scope", "schema_only"}})),
            "BACKUP_001 MSSQL backup supports the full-database scope only; scope SchemaOnly is not supported (BACKUP "
            "DATABASE has no schema-only / data-only mode).");
  // An empty database is refused, whereas leaving the key out, as other tests here do, lets the
  // backup go ahead.
  EXPECT_EQ(error(backup(file("x.bak"), {{"database", ""}})),
            "BACKUP_001 MSSQL backup requires a target database; none was selected");
  EXPECT_EQ(error(backup(file("x.bak"), {{"mssql", {{"encryption", true}}}})),
            "BACKUP_001 MSSQL backup encryption is enabled but no encryptor certificate/key name was provided");
  // A restore without a database gets the same code and wording as a backup.
  EXPECT_EQ(error(restore(file("shop.bak"), "")),
            "BACKUP_001 MSSQL backup requires a target database; none was selected");
  // An address reserved for documentation, so no real server is behind it. The refusal rests on
  // the host not being this one.
  const auto remote = create("192.0.2.10");
  auto r = driver_.call("backups_start", {{"config", {{"connectionId", remote}, {"outputPath", file("x.bak")}}}});
  EXPECT_EQ(error(r).rfind("BACKUP_001 Backup/restore isn't available for a remote SQL Server.", 0), 0u);
  // Pool probes are filtered out, so an empty list means that none of the refused calls reached
  // the server with a statement of its own.
  EXPECT_EQ(batches(before), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(file("x.bak")));
  // The database list skips empty names and keeps the server's order.
  EXPECT_EQ(ok(driver_.call("cli_databases_list", {{"connectionId", id_}})), Json::array({"app", "sales"}));
}

TEST_F(MssqlJobs, RestoresInPlaceOrMovedUnderANewName) {
  QV_REQUIRE_TDS_FIXTURE();
  start();
  const std::string h = home_.path().string() + "/";
  // The header says SHOP and the target is shop: names that differ only in case count as the same
  // database, so no file list is read and no MOVE is added.
  auto in_place = ok(restore(file("shop.bak"), "shop"));
  EXPECT_TRUE(in_place["success"]);
  EXPECT_EQ(in_place["warning"],
            "Restore is not transactional: on failure the target database may be left partially modified. MSSQL "
            "restore overwrites database 'shop' in place with WITH REPLACE.");
  EXPECT_EQ(batches(0), (std::vector<std::string>{
                            "RESTORE HEADERONLY FROM DISK = N'" + h + "shop.bak'",
                            "IF DB_ID(N'shop') IS NOT NULL ALTER DATABASE [shop] SET OFFLINE WITH ROLLBACK IMMEDIATE",
                            "RESTORE DATABASE [shop] FROM DISK = N'" + h + "shop.bak' WITH REPLACE",
                        }));

  auto mark = seen();
  ok(restore(file("sales.bak"), "it's my db!"));
  // In file names the apostrophe, spaces and exclamation mark become underscores, while the SQL
  // names keep them. The first data file gets .mdf, the next _2.ndf, and the logs _log.ldf and
  // _log_2.ldf. The row with an empty logical name is skipped without using up a number, and the
  // type " D " counts as D.
  EXPECT_EQ(batches(mark), (std::vector<std::string>{
                               "RESTORE HEADERONLY FROM DISK = N'" + h + "sales.bak'",
                               "SELECT CONVERT(nvarchar(4000), SERVERPROPERTY('InstanceDefaultDataPath'))",
                               "RESTORE FILELISTONLY FROM DISK = N'" + h + "sales.bak'",
                               "IF DB_ID(N'it''s my db!') IS NOT NULL ALTER DATABASE [it's my db!] SET OFFLINE WITH "
                               "ROLLBACK IMMEDIATE",
                               "RESTORE DATABASE [it's my db!] FROM DISK = N'" + h +
                                   "sales.bak' WITH REPLACE, MOVE N'Sales' TO N'C:\\Data\\it_s_my_db_.mdf', MOVE "
                                   "N'Sales_2' TO N'C:\\Data\\it_s_my_db__2.ndf', MOVE N'O''Log' TO "
                                   "N'C:\\Data\\it_s_my_db__log.ldf', MOVE N'Log2' TO N'C:\\Data\\it_s_my_db__log_2.ldf'",
                           }));

  // A header without DatabaseName is not taken for the same database.
  mark = seen();
  ok(restore(file("no-name.bak"), "shop"));
  const auto moved = batches(mark);
  // Header, data path, file list, OFFLINE and RESTORE, which makes index 4 the RESTORE statement.
  ASSERT_EQ(moved.size(), 5u);
  EXPECT_NE(moved[4].find(", MOVE N'Sales' TO N'C:\\Data\\shop.mdf'"), std::string::npos) << moved[4];

  // Files that cannot be moved are refused before the database is touched.
  struct Refusal {
    const char* file;
    const char* message;
  };
  const Refusal refusals[] = {
      {"stream.bak", "BACKUP_002 Restoring this backup under a different database name isn't supported: it contains "
                     "full-text/FILESTREAM files (type 'S') that require directory relocation. Restore it in-place "
                     "(same database name) instead."},
      {"untyped.bak", "BACKUP_002 Cannot determine the file type of 'Sales' from the backup; refusing to restore it "
                      "under a different database name."},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.file);
    mark = seen();
    EXPECT_EQ(error(restore(file(r.file), "other")), r.message);
    // The header and file list may still be read; what must not appear is the statement that takes
    // the target offline.
    for (const auto& b : batches(mark)) EXPECT_EQ(b.find("OFFLINE"), std::string::npos) << b;
  }

  // A failed RESTORE brings the database back online.
  mark = seen();
  // The database was taken offline before the RESTORE failed, so the last statement has to undo
  // that or it would stay unreachable.
  const std::string failed = error(restore(file("sales.bak"), "broken"));
  EXPECT_EQ(failed.rfind("BACKUP_002 MSSQL statement failed: ", 0), 0u) << failed;
  EXPECT_NE(failed.find("terminating abnormally"), std::string::npos) << failed;
  const auto after = batches(mark);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back(), "ALTER DATABASE [broken] SET ONLINE");
}

TEST_F(MssqlJobs, ANullDataPathMovesIntoTheDefaultDirectory) {
  QV_REQUIRE_TDS_FIXTURE();
  // The null reaches the client as a null cell in a row, not as a missing row or an error.
  start(nullptr);
  ok(restore(file("sales.bak"), "sales_copy"));
  const auto all = batches(0);
  ASSERT_FALSE(all.empty());
  // The fallback directory is joined with forward slashes, unlike the backslashes used for
  // C:\Data.
  EXPECT_NE(all.back().find("MOVE N'Sales' TO N'/var/opt/mssql/data/sales_copy.mdf', MOVE N'Sales_2' TO "
                            "N'/var/opt/mssql/data/sales_copy_2.ndf', MOVE N'O''Log' TO "
                            "N'/var/opt/mssql/data/sales_copy_log.ldf'"),
            std::string::npos)
      << all.back();
}

}  // namespace
}  // namespace quorvelin::testing

// Oracle backups and restores through the headless driver, with the scripted
// Oracle client in place of the client library. The script answers by exact
// statement text (and binds), so the dump's catalogue statements and the
// statements a restore runs are checked word for word; what a real server's
// DBMS_METADATA, NUMBER forms or ORA texts would give is not.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "support/headless_client.h"
#include "support/oracle/backup_statements.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using namespace testsupport::oracle::backup_sql;
// Also the key in the script's statements that two tests extend to hold the data query open, so it
// must match the statement the backup sends character for character.
constexpr const char* kData = "SELECT \"ID\", \"NAME\" FROM \"HR\".\"ITEMS\"";
constexpr const char* kCreate = "CREATE TABLE \"HR\".\"ITEMS\" (\"ID\" NUMBER, \"NAME\" VARCHAR2(20))";
constexpr const char* kInsert1 = "INSERT INTO \"HR\".\"ITEMS\" (\"ID\", \"NAME\") VALUES (1, 'tea')";
// The scripted row holds it's with one quote; as an SQL literal the quote is doubled, giving
// 'it''s'.
constexpr const char* kInsert2 = "INSERT INTO \"HR\".\"ITEMS\" (\"ID\", \"NAME\") VALUES (2, 'it''s')";

// Builds a scripted result set in which each column is VARCHAR2. Rows are arrays in column order,
// and a nullptr cell stands for NULL.
Json text_rows(std::initializer_list<const char*> names, Json rows) {
  Json columns = Json::array();
  for (const char* n : names) columns.push_back({{"name", n}, {"type", "VarChar"}, {"typeName", "VARCHAR2"}});
  return Json{{"columns", columns}, {"rows", std::move(rows)}};
}

// The count covers the statement's bytes, without the newline after it: COMMIT becomes a header
// with bytes=6, then COMMIT and a line end.
std::string frame(const std::string& s) { return "--@@ORA-STMT bytes=" + std::to_string(s.size()) + "\n" + s + "\n"; }

// Binary mode keeps line ends as they are. A file that can't be opened reads as an empty string,
// so comparisons with expected text fail rather than throw.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// SetUp builds the script in memory, a test may alter it, and start() then writes it out and
// launches the driver. Changes to script_ after start() need a rewritten file and a new driver to
// count.
class OracleJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& st = script_["statements"];
    st["SELECT 1 FROM DUAL"] = {{"columns", {{{"name", "1"}, {"type", "Number"}, {"typeName", "NUMBER"}}}},
                                {"rows", {{1}}}};
    // An empty object is the answer for statements that give no result set, here and for the
    // restore's statements below.
    for (const char* t : kTransforms) st[t] = Json::object();
    // With no sequences and no foreign keys the dump holds just the one table, which is why the
    // tests expect exactly four frames.
    st[kSequences] = text_rows({"SEQUENCE_NAME"}, Json::array());
    st[kForeignKeys] = text_rows({"CONSTRAINT_NAME", "R_OWNER", "TABLE_NAME"}, Json::array());
    st[kColumnTypes] = text_rows({"TABLE_NAME", "COLUMN_NAME", "DATA_TYPE", "DATA_TYPE_OWNER"},
                                 {{"ITEMS", "ID", "NUMBER", nullptr}, {"ITEMS", "NAME", "VARCHAR2", nullptr}});
    st[kData] = {{"columns",
                  {{{"name", "ID"}, {"type", "Number"}, {"typeName", "NUMBER"}},
                   {{"name", "NAME"}, {"type", "VarChar"}, {"typeName", "VARCHAR2"}}}},
                 {"rows", {{1, "tea"}, {2, "it's"}}}};
    // What a restore of that dump runs.
    for (const char* s : {kCreate, kInsert1, kInsert2, "COMMIT"}) st[s] = Json::object();
    // These answers are matched by text and binds together. The bind order differs: the column
    // query takes schema then table, the DDL query takes table then schema.
    auto& bound = script_["boundStatements"];
    bound.push_back({{"sql", kTables}, {"binds", {"HR"}}, {"answer", text_rows({"TABLE_NAME"}, {{"ITEMS"}})}});
    bound.push_back({{"sql", kTableColumns},
                     {"binds", {"HR", "ITEMS"}},
                     {"answer", text_rows({"COLUMN_NAME"}, {{"ID"}, {"NAME"}})}});
    // The DDL comes with a leading line break and a closing semicolon. The expected dump has
    // neither, so this answer also checks that the backup trims them.
    bound.push_back({{"sql", kTableDdl},
                     {"binds", {"ITEMS", "HR"}},
                     {"answer", {{"columns", {{{"name", "DDL"}, {"type", "Clob"}, {"typeName", "CLOB"}}}},
                                 {"rows", {{std::string("\n  ") + kCreate + ";"}}}}}});
  }

  void start() {
    std::ofstream(home_ / "script.json") << script_.dump();
    // The client library's slot holds a plain text file: it can't be loaded as a library, so it
    // serves just to be found there.
    const fs::path slot = home_ / "io.quorvelin.app" / "tools" / "oracle-instantclient-23";
    fs::create_directories(slot);
    std::ofstream(slot / "libclntsh.so") << "stand-in";
    driver_ = std::make_unique<HeadlessClient>(
        home_.path(),
        std::vector<std::string>{"QV_ORACLE_SCRIPT=" + (home_ / "script.json").string(),
                                 "QV_ORACLE_CALL_LOG=" + (home_ / "calls.jsonl").string()},
        QV_ORACLE_HEADLESS_BIN);
    Json config{{"type", "oracle"},
                {"host", "127.0.0.1"},
                {"port", 1521},
                {"database", "FREEPDB1"},
                {"auth", {{"type", "password"}, {"username", "hr"}, {"password", "s3cret-pw"}}}};
    auto created = driver_->call("connections_create",
                                 Json{{"data", {{"name", "ora"}, {"type", "oracle"}, {"config", config}}}});
    ASSERT_TRUE(created.ok) << created.value.dump();
    // Kept for the whole test: drivers launched later on the same home folder still know the
    // connection by this id.
    id_ = created.value.value("id", "");
  }
  // Leaves overwrite out; tests whose output file already exists add it themselves.
  Json backup_config(const fs::path& out) {
    return {{"connectionId", id_}, {"outputPath", out.string()}, {"oracle", {{"schema", "HR"}}}};
  }
  // Ends the driver and returns the executed statements in log order, passing over log entries of
  // other kinds. Afterwards driver_ is null, so a test must launch a new one before its next call.
  std::vector<std::string> executed() {
    driver_->close_and_wait();
    driver_.reset();
    std::vector<std::string> out;
    std::ifstream in(home_ / "calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto call = Json::parse(line);
      if (call["op"] == "execute") out.push_back(call["sql"].get<std::string>());
    }
    return out;
  }

  TempDir home_;
  Json script_ = Json::object();
  // Declared after home_, so it is destroyed first, while the folder its process works in still
  // exists.
  std::unique_ptr<HeadlessClient> driver_;
  std::string id_;
};

TEST_F(OracleJobs, ASchemaBacksUpAndRestoresThroughTheDriver) {
  start();
  const fs::path out = home_ / "out" / "hr.sql";
  auto answer = driver_->call("backups_start", {{"config", backup_config(out)}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_TRUE(answer.value["success"]);
  EXPECT_EQ(answer.value["objectsCount"], 2);
  EXPECT_EQ(answer.value["warning"],
            "Best-effort logical export: per-table SELECTs are not a consistent snapshot under concurrent writes.");
  const std::string dump = slurp(out);
  // Whatever precedes the first frame mark is skipped; from there on the dump must be these four
  // frames and nothing more, with the COMMIT as a statement of its own.
  EXPECT_EQ(dump.substr(dump.find("--@@")), frame(kCreate) + frame(kInsert1) + frame(kInsert2) + frame("COMMIT"));
  EXPECT_EQ(dump.find("s3cret-pw"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask drops the file type bits. The dump holds table contents, so its owner alone may read
  // or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One entry means that the staged file used while writing is gone once the backup has succeeded.
  EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1);
  auto events = driver_->wait_events("backup://progress", 5);
  std::vector<std::string> objects;
  for (auto& e : events) objects.push_back(e.value("currentObject", ""));
  EXPECT_EQ(objects, (std::vector<std::string>{"Connecting to Oracle...", "Checking column types...",
                                               "Schema: HR.ITEMS", "Data: HR.ITEMS", "Backup completed"}));
  EXPECT_EQ(events.back()["status"], "success");

  auto restored = driver_->call("restores_start", {{"config", {{"connectionId", id_}, {"inputPath", out.string()}}}});
  ASSERT_TRUE(restored.ok) << restored.value.dump();
  // CREATE, two INSERTs and COMMIT: the closing COMMIT counts as a statement too.
  EXPECT_EQ(restored.value["restoredCount"], 4);
  auto history = driver_->call("backups_history_list", {{"connectionId", id_}});
  ASSERT_TRUE(history.ok);
  ASSERT_EQ(history.value.size(), 2u) << history.value.dump();

  auto ran = executed();
  // The log starts with the backup's own queries. The backup got the CREATE text as a result and
  // didn't execute it, so its first appearance marks where the restore begins.
  auto at = std::find(ran.begin(), ran.end(), kCreate);
  ASSERT_NE(at, ran.end());
  EXPECT_EQ(std::vector<std::string>(at, ran.end()),
            (std::vector<std::string>{kCreate, kInsert1, kInsert2, "COMMIT"}));
}

TEST_F(OracleJobs, ACutDumpRunsNothingAndACancelledBackupKeepsTheEarlierOne) {
  const fs::path marker = home_ / "data-query-started";
  // Set before start(), which writes the script to disk. The data query then creates the marker
  // file and hangs until it is broken off.
  script_["statements"][kData]["blockUntilBreak"] = true;
  script_["statements"][kData]["markOnExecute"] = marker.string();
  start();
  const std::string whole = std::string("-- Quorvelin Oracle logical dump\n") + frame(kCreate) + frame(kInsert1);
  // Ten bytes less removes the last newline and nine bytes of the INSERT, so its header promises
  // more than follows. The CREATE frame stays whole, which shows that the file is checked to its
  // end before the first statement runs.
  std::ofstream(home_ / "cut.sql", std::ios::binary) << whole.substr(0, whole.size() - 10);
  auto refused = driver_->call("restores_start",
                               {{"config", {{"connectionId", id_}, {"inputPath", (home_ / "cut.sql").string()}}}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["code"], "BACKUP_002");
  EXPECT_EQ(refused.value["message"], "Malformed dump: dump: truncated statement body");

  // A cancel in the middle keeps an earlier backup byte for byte, and nothing else is left.
  const fs::path out = home_ / "out" / "held.sql";
  fs::create_directories(out.parent_path());
  std::ofstream(out, std::ios::binary) << "the earlier backup\n";
  Json replacing = backup_config(out);
  replacing["overwrite"] = true;
  // send() returns at once with a number for wait_answer(). A blocking call would hang here, since
  // the backup can't end before the cancel below.
  const int call = driver_->send("backups_start", {{"config", replacing}});
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !fs::exists(marker) && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  // The marker proves that the backup is inside its data query, so the cancel lands in the middle
  // of the run and not before it.
  ASSERT_TRUE(fs::exists(marker)) << "the data query never started";
  ASSERT_TRUE(driver_->call("backups_cancel").ok);
  auto answer = driver_->wait_answer(call, 20s);
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  // A cancel is a normal answer with a flag, unlike the malformed dump above, which is an error.
  EXPECT_EQ(answer.value["cancelled"], true);
  EXPECT_EQ(slurp(out), "the earlier backup\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1);

  // A restore cancelled in its second statement says that the first one stays.
  const fs::path held = home_ / "held-statement";
  std::ofstream(home_ / "two.sql", std::ios::binary) << frame(kInsert1) + frame("HELD");
  // Also ends the first driver, so that the one launched below reads the rewritten script.
  auto ran = executed();
  EXPECT_EQ(std::count(ran.begin(), ran.end(), std::string(kCreate)), 0) << "the cut file ran nothing";
  script_["statements"]["HELD"] = {{"blockUntilBreak", true}, {"markOnExecute", held.string()}};
  std::ofstream(home_ / "script.json", std::ios::trunc) << script_.dump();
  driver_ = std::make_unique<HeadlessClient>(
      home_.path(),
      std::vector<std::string>{"QV_ORACLE_SCRIPT=" + (home_ / "script.json").string(),
                               "QV_ORACLE_CALL_LOG=" + (home_ / "calls.jsonl").string()},
      QV_ORACLE_HEADLESS_BIN);
  const int restore = driver_->send(
      "restores_start", {{"config", {{"connectionId", id_}, {"inputPath", (home_ / "two.sql").string()}}}});
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !fs::exists(held) && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(held)) << "the second statement never started";
  ASSERT_TRUE(driver_->call("backups_cancel").ok);
  auto stopped = driver_->wait_answer(restore, 20s);
  ASSERT_TRUE(stopped.ok) << stopped.value.dump();
  EXPECT_EQ(stopped.value["cancelled"], true);
  // The INSERT had run before the cancel, so the answer must warn of a partly changed target.
  EXPECT_EQ(stopped.value["errorMessage"],
            "Restore cancelled WARNING: the target schema may be partially restored - Oracle DDL auto-commits, so the "
            "restore is not atomic and was interrupted after it began; the target was partly changed");

  ran = executed();
  // One run each: the cancel leads to no second attempt at either statement.
  EXPECT_EQ(std::count(ran.begin(), ran.end(), std::string(kInsert1)), 1);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), std::string("HELD")), 1);
}

TEST_F(OracleJobs, ABackupKilledMidRunKeepsTheEarlierOneAndItsStagedFileGoesAtTheNextStart) {
  const fs::path marker = home_ / "data-query-started";
  script_["statements"][kData]["blockUntilBreak"] = true;
  script_["statements"][kData]["markOnExecute"] = marker.string();
  start();
  const fs::path out = home_ / "out" / "held.sql";
  fs::create_directories(out.parent_path());
  std::ofstream(out, std::ios::binary) << "the earlier backup\n";
  Json replacing = backup_config(out);
  replacing["overwrite"] = true;
  // The call number is dropped because the killed process will not answer.
  driver_->send("backups_start", {{"config", replacing}});
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !fs::exists(marker) && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(marker)) << "the data query never started";
  // SIGKILL can't be caught, so no cleanup code of the driver gets to run.
  ASSERT_EQ(::kill(driver_->pid(), SIGKILL), 0);
  // An end by signal is reported as 128 plus its number, so 137 here.
  EXPECT_EQ(driver_->close_and_wait(), 128 + SIGKILL);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(out.parent_path())) left.push_back(e.path().filename().string());
  ASSERT_EQ(left.size(), 2u);
  // Directory order is unspecified. After sorting, the staged file comes first because a dot sorts
  // before the letter h.
  std::sort(left.begin(), left.end());
  // The staged name is a dot, the target's name, a random-looking part of ten characters and
  // .part, for example .held.sql.qv-a1b2c3d4e5.part.
  EXPECT_TRUE(std::regex_match(left[0], std::regex("\\.held\\.sql\\.qv-[a-z0-9]{10}\\.part"))) << left[0];
  EXPECT_EQ(left[1], "held.sql");

  // The same home folder, so this start meets the killed run's staged file and its open history
  // record.
  driver_ = std::make_unique<HeadlessClient>(
      home_.path(),
      std::vector<std::string>{"QV_ORACLE_SCRIPT=" + (home_ / "script.json").string(),
                               "QV_ORACLE_CALL_LOG=" + (home_ / "calls.jsonl").string()},
      QV_ORACLE_HEADLESS_BIN);
  auto history = driver_->call("backups_history_list", {{"connectionId", id_}});
  ASSERT_TRUE(history.ok) << history.value.dump();
  ASSERT_EQ(history.value.size(), 1u) << history.value.dump();
  // The killed run could not record its own end, so the new start must show it as failed.
  EXPECT_EQ(history.value[0].value("status", ""), "failed");
  EXPECT_EQ(slurp(out), "the earlier backup\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace quorvelin::testing

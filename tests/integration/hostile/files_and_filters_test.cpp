// Hostile export and import arguments through the headless driver: filters the
// browse refuses, paths with a NUL inside, and named pipes given as files, on
// SQLite and on the real PostgreSQL and MariaDB servers the tests start.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "integration/transfer/transfer_support.h"
#include "support/driver_connections.h"
#include "support/headless_client.h"
#include "support/mariadb_server.h"
#include "support/postgres_server.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;

// Gives an empty string when the answer is not an object or has no code, so comparing it with an
// expected code fails cleanly instead of throwing.
std::string error_code(const DriverAnswer& a) { return a.value.is_object() ? a.value.value("code", "") : ""; }
// Takes the message of an error object, or a plain string error as it stands. Other values are
// dumped, so a failed comparison still shows what arrived.
std::string error_text(const DriverAnswer& a) {
  return a.value.is_object() ? a.value.value("message", "") : a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
}

// The filters rows_list refuses, which an export once dropped and so wrote the
// whole table.
const Json kRefusedFilters[] = {
    Json::parse(R"([{"column": "id", "operator": "like", "value": "1"}])"),
    Json::parse(R"([{"column": "id", "operator": "= 1 OR 1=1 --", "value": 1}])"),
    Json::parse(R"([{"column": "id", "operator": "=", "value": null}])"),
    Json::parse(R"([{"column": "id", "operator": "="}])"),
    Json::parse(R"([{"column": "id", "operator": "=", "value": 1}, 7])"),
    // SQLite would read an unknown quoted name as a string and match every row.
    Json::parse(R"([{"column": "zzz", "operator": "=", "value": "zzz"}])"),
};

// Exports and browses one three-row table "items" (id, name) of an engine.
void check_filters(HeadlessClient& driver, const std::string& id, const std::string& database, const fs::path& dir) {
  // Each filter goes to the export and to the browse, and both must refuse it. Comparing the two
  // ties the export to the browse's rules instead of to a second list of its own.
  for (const auto& filters : kRefusedFilters) {
    SCOPED_TRACE(filters.dump());
    // One name serves all the filters. That works because no refused export may create it, so a
    // file found after a call comes from that call or is already reported.
    const auto file = dir / "refused.csv";
    auto exported = driver.call("exports_table", {{"connectionId", id},
                                                  {"databaseName", database},
                                                  {"table", "items"},
                                                  {"format", "csv"},
                                                  {"options", {{"filePath", file.string()}, {"filters", filters}}}});
    EXPECT_FALSE(exported.ok) << exported.value.dump();
    EXPECT_FALSE(fs::exists(file));
    auto listed = driver.call("rows_list", {{"connectionId", id}, {"databaseName", database}, {"table", "items"},
                                            {"filters", filters}});
    EXPECT_FALSE(listed.ok) << listed.value.dump();
    // The filter list that ends in a bare 7 has an element that is not an object. For that one a
    // refusal of whatever kind is enough; the others must carry the same code and the same message
    // from both commands.
    if (!filters.back().is_number()) {
      EXPECT_EQ(error_code(exported), "VALID_001") << exported.value.dump();
      EXPECT_EQ(error_code(listed), "VALID_001") << listed.value.dump();
      EXPECT_EQ(error_text(exported), error_text(listed));
    }
  }
  // IN with an empty list matches no row; NOT IN with one matches them all.
  const struct {
    const char* op;
    std::size_t rows;
  } lists[] = {{"IN", 0}, {"NOT IN", 3}};
  for (const auto& l : lists) {
    SCOPED_TRACE(l.op);
    const Json filters = Json::array({{{"column", "id"}, {"operator", l.op}, {"value", Json::array()}}});
    // The operator becomes part of the name, "IN.json" and "NOT IN.json", so the second export
    // does not meet the file of the first.
    const auto file = dir / (std::string(l.op) + ".json");
    auto exported = driver.call("exports_table", {{"connectionId", id},
                                                  {"databaseName", database},
                                                  {"table", "items"},
                                                  {"format", "json"},
                                                  {"options", {{"filePath", file.string()}, {"filters", filters}}}});
    ASSERT_TRUE(exported.ok) << exported.value.dump();
    // An export that matches no row must still write valid JSON, an empty array whose size is 0;
    // an empty file would fail to parse. NOT IN must give the three rows of the table.
    EXPECT_EQ(Json::parse(slurp(file)).size(), l.rows) << slurp(file);
    auto listed = driver.call("rows_list", {{"connectionId", id}, {"databaseName", database}, {"table", "items"},
                                            {"filters", filters}});
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    EXPECT_EQ(listed.value["rows"].size(), l.rows);
  }
  // The page's list form, "values", filters too.
  auto listed = driver.call("rows_list", {{"connectionId", id}, {"databaseName", database}, {"table", "items"},
                                          {"filters", Json::parse(R"([{"column":"name","operator":"IN","values":["b","c"]}])")}});
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  // Names b and c are asked for out of a, b and c. A "values" key that was ignored would not give
  // 2 rows.
  EXPECT_EQ(listed.value["rows"].size(), 2u);
}

// Missing objects are errors, never successes; the present ones still work.
void check_missing_objects(HeadlessClient& driver, const std::string& id, const std::string& database,
                           bool drops_databases) {
  // This helper drops "items" near its end, so callers run it after check_filters, which needs the
  // table and its three rows.
  auto info = driver.call("tables_get_info", {{"connectionId", id}, {"table", "no_such_table"}});
  EXPECT_FALSE(info.ok) << info.value.dump();
  EXPECT_EQ(error_code(info), "RES_001") << info.value.dump();
  auto present = driver.call("tables_get_info", {{"connectionId", id}, {"table", "items"}});
  ASSERT_TRUE(present.ok) << present.value.dump();
  EXPECT_EQ(present.value["name"], "items");
  auto drop = driver.call("tables_drop", {{"connectionId", id}, {"databaseName", database}, {"table", "no_such_table"}});
  EXPECT_FALSE(drop.ok) << drop.value.dump();
  // SQLite passes false and skips this step; the two server engines pass true.
  if (drops_databases) {
    auto gone = driver.call("databases_drop", {{"connectionId", id}, {"databaseName", "no_such_database_qv"}});
    EXPECT_FALSE(gone.ok) << gone.value.dump();
  }
  // The drop that must work comes last, and the browse after it must fail. Together they show that
  // the refused drop above was about the missing table and not about the command.
  ASSERT_TRUE(driver.call("tables_drop", {{"connectionId", id}, {"databaseName", database}, {"table", "items"}}).ok);
  EXPECT_FALSE(driver.call("rows_list", {{"connectionId", id}, {"databaseName", database}, {"table", "items"}}).ok);
}

TEST(HostileFilters, SqliteExportsRefuseWhatTheBrowseRefuses) {
  TempDir home;
  const auto db = home / "items.db";
  {
    HeadlessClient setup(home.path());
    auto id = save_and_connect(setup, {{"name", "s"}, {"type", "sqlite"}, {"config", {{"type", "sqlite"}, {"filePath", db.string()}}}});
    ASSERT_TRUE(setup.call("db_queries_execute", {{"connectionId", id},
                                                  {"query", "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)"}})
                    .ok);
    ASSERT_TRUE(setup.call("db_queries_execute", {{"connectionId", id},
                                                  {"query", "INSERT INTO items VALUES (1, 'a'), (2, 'b'), (3, 'c')"}})
                    .ok);
    // "main" is the name SQLite itself gives to the schema of the opened file, so it stands where
    // the servers have a database name.
    check_filters(setup, id, "main", home.path());
    check_missing_objects(setup, id, "main", false);
  }
}

// Adds nothing to its base; it gives these tests a suite name of their own while keeping the
// server fixture's set-up.
class PgHostileFilters : public PostgresTest {};

TEST_F(PgHostileFilters, ExportsRefuseWhatTheBrowseRefuses) {
  exec("CREATE TABLE items (id int PRIMARY KEY, name text)");
  exec("INSERT INTO items VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  TempDir home;
  HeadlessClient driver(home.path());
  // The table was made through the fixture, outside the driver, so the driver sees it as it would
  // see a table that was there before it connected.
  auto id = save_and_connect(driver, {{"name", "pg"}, {"type", "postgresql"}, {"config", postgres_config(server(), database())}});
  check_filters(driver, id, database(), home.path());
  check_missing_objects(driver, id, database(), true);
}

class MariaHostileFilters : public MariadbTest {};

TEST_F(MariaHostileFilters, ExportsRefuseWhatTheBrowseRefuses) {
  exec("CREATE TABLE items (id int PRIMARY KEY, name text)");
  exec("INSERT INTO items VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  TempDir home;
  HeadlessClient driver(home.path());
  Json config{{"type", "mariadb"},
              {"host", "127.0.0.1"},
              {"port", server().port()},
              {"database", database()},
              {"auth", {{"type", "password"}, {"username", server().user()}, {"password", server().password()}}}};
  auto id = save_and_connect(driver, {{"name", "maria"}, {"type", "mariadb"}, {"config", config}});
  check_filters(driver, id, database(), home.path());
  check_missing_objects(driver, id, database(), true);
}

// A SQLite connection with one table, and a victim file a truncated path would name.
class HostileFiles : public ::testing::Test {
 protected:
  // The order is fixed: the driver must run before a connection can be saved, and the table needs
  // the connection's id. A failed ASSERT in here keeps the test body from running.
  void SetUp() override {
    driver_ = std::make_unique<HeadlessClient>(home_.path());
    id_ = save_and_connect(*driver_, {{"name", "s"}, {"type", "sqlite"},
                                      {"config", {{"type", "sqlite"}, {"filePath", (home_ / "items.db").string()}}}});
    ASSERT_TRUE(call("db_queries_execute", {{"connectionId", id_}, {"query", "CREATE TABLE items (id INTEGER, name TEXT)"}}).ok);
    ASSERT_TRUE(call("db_queries_execute", {{"connectionId", id_}, {"query", "INSERT INTO items VALUES (1, 'a')"}}).ok);
    // The stream is a temporary and closes at the end of this statement, so the text is on disk
    // before a test looks at the file.
    std::ofstream(victim_) << "precious";
  }

  // Shortens the calls below and sets a limit of 60 seconds, which the pipe test lowers for its
  // own calls.
  DriverAnswer call(const std::string& cmd, const Json& args,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return driver_->call(cmd, args, timeout);
  }

  // Every command that takes a path, with `path` in its path argument.
  std::vector<std::pair<std::string, Json>> path_calls(const std::string& path) {
    // One import configuration serves both the CSV and the JSON command; in these tests the path
    // is refused before its content could matter.
    const Json config{{"connectionId", id_}, {"tableName", "items"}, {"filePath", path}, {"format", "csv"},
                      {"options", {{"hasHeader", true}}}};
    // The path sits in a different place per command: in the options, in a list of tables, inside
    // "config" or at the top. A command added here is covered by both tests that go through this
    // list.
    return {
        {"exports_table", {{"connectionId", id_}, {"databaseName", "main"}, {"table", "items"}, {"format", "csv"},
                           {"options", {{"filePath", path}}}}},
        {"exports_tables", {{"connectionId", id_}, {"databaseName", "main"}, {"format", "csv"},
                            {"tables", Json::array({{{"table", "items"}, {"filePath", path}}})}}},
        {"exports_query", {{"connectionId", id_}, {"query", "SELECT * FROM items"}, {"databaseName", "main"},
                           {"format", "csv"}, {"options", {{"filePath", path}}}}},
        {"exports_database", {{"connectionId", id_}, {"databaseName", "main"}, {"options", {{"filePath", path}}}}},
        {"imports_preview", {{"filePath", path}, {"format", "csv"}, {"limit", 5}}},
        {"imports_preview_sql", {{"filePath", path}}},
        {"imports_from_csv", {{"config", config}}},
        {"imports_from_json", {{"config", config}}},
        {"imports_from_sql", {{"connectionId", id_}, {"filePath", path}}},
        {"files_get_size", {{"filePath", path}}},
        {"files_exist", {{"paths", Json::array({path})}}},
        {"files_detect_format", {{"databaseType", "sqlite"}, {"filePath", path}}},
    };
  }

  TempDir home_;
  // Built from home_, so it has to be declared after it. Members are destroyed in reverse order,
  // so driver_ is also gone before the directory it works in.
  fs::path victim_ = home_ / "victim.txt";
  std::unique_ptr<HeadlessClient> driver_;
  std::string id_;
};

TEST_F(HostileFiles, PathsWithANulAreRefusedAndNameNoOtherFile) {
  // Built with a counted string, since a NUL inside a C string literal would end the text there. A
  // C file function given this path would stop at the NUL and see "victim.txt", a file that
  // exists; the ".csv" after it would go unnoticed.
  const std::string path = victim_.string() + std::string(1, '\0') + ".csv";
  for (const auto& [cmd, args] : path_calls(path)) {
    SCOPED_TRACE(cmd);
    auto answer = call(cmd, args);
    EXPECT_FALSE(answer.ok) << answer.value.dump();
    // The refusal has to name the cause. A message about a missing file would mean that the path
    // had been handed on to the system.
    EXPECT_NE(answer.value.dump().find("NUL"), std::string::npos) << answer.value.dump();
  }
  // The exports could have overwritten the victim file and the imports could have added rows, so
  // the file's text and the table's single row are both checked.
  EXPECT_EQ(slurp(victim_), "precious");
  EXPECT_EQ(call("rows_list", {{"connectionId", id_}, {"databaseName", "main"}, {"table", "items"}}).value["rows"].size(), 1u);
}

TEST_F(HostileFiles, NamedPipesAreRefusedWithoutWaitingForAWriter) {
  const auto fifo = home_ / "pipe.csv";
  // Nothing opens the other end of this pipe. A plain open for reading would wait for a writer
  // without end, so the commands must find out what the path is before they open it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& [cmd, args] : path_calls(fifo.string())) {
    if (cmd.rfind("files_", 0) == 0) continue;  // they look at the path, never open it
    SCOPED_TRACE(cmd);
    const auto started = std::chrono::steady_clock::now();
    auto answer = call(cmd, args, std::chrono::seconds(20));
    EXPECT_FALSE(answer.ok) << answer.value.dump();
    EXPECT_NE(answer.value.dump().find("not a regular file"), std::string::npos) << answer.value.dump();
    // The call itself may take 20 seconds, but 10 is the limit here: a refusal that comes only
    // after a long wait is a failure too.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
  // An export that replaced the path with a new file would have turned the pipe into a regular
  // one.
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
  // A clean exit within the limit shows that no command left work behind that is still waiting on
  // the pipe.
  EXPECT_EQ(driver_->close_and_wait(std::chrono::seconds(20)), 0);
}

// A folder or a pipe where a file is read, and a search term no index could
// hold, each get their own clear refusal; nothing is changed or disconnected.
TEST_F(HostileFiles, FoldersPipesAndHugeSearchTermsAreRefusedClearly) {
  const auto fifo = home_ / "pipe.db";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto folder = home_ / "dump";
  fs::create_directories(folder);
  // The last field has two uses. With a code it is a part of the error message; with an empty code
  // the call must succeed and it is the exact format reported. A folder is thus an error for
  // sqlite, but for mongodb it is an answer, "directory".
  const struct {
    const char* type;
    fs::path path;
    const char* code;      // empty: answered
    const char* says;      // the answer's message, or its format
  } formats[] = {
      {"sqlite", fifo, "VALID_005", "is not a regular file"},
      {"redis", fifo, "VALID_005", "is not a regular file"},
      {"mongodb", fifo, "VALID_005", "is not a regular file"},
      {"sqlite", folder, "VALID_005", "is a folder"},
      {"mysql", folder, "VALID_005", "is a folder"},
      {"redis", folder, "VALID_005", "is a folder"},
      {"mssql", folder, "VALID_005", "is a folder"},
      {"mongodb", folder, "", "directory"},
      {"postgresql", folder, "", "unknown"},
      {"sqlite", victim_, "", "binary"},
  };
  for (const auto& f : formats) {
    SCOPED_TRACE(std::string(f.type) + " " + f.path.string());
    auto answer = call("files_detect_format", {{"databaseType", f.type}, {"filePath", f.path.string()}});
    // An empty code marks a case that must be answered. The continue keeps it away from the error
    // checks below, which would fail for a successful answer.
    if (*f.code == '\0') {
      ASSERT_TRUE(answer.ok) << answer.value.dump();
      EXPECT_EQ(answer.value["format"], f.says);
      continue;
    }
    EXPECT_FALSE(answer.ok) << answer.value.dump();
    EXPECT_EQ(error_code(answer), f.code) << answer.value.dump();
    EXPECT_NE(error_text(answer).find(f.says), std::string::npos) << answer.value.dump();
  }

  // A SQLite restore reads one file: a folder is refused before the connection
  // is closed for the replacement.
  auto restore = call("restores_start", {{"config", {{"connectionId", id_}, {"inputPath", folder.string()}}}});
  EXPECT_FALSE(restore.ok);
  EXPECT_EQ(error_code(restore), "VALID_005") << restore.value.dump();
  EXPECT_NE(error_text(restore).find("is a folder"), std::string::npos) << restore.value.dump();
  // The refusal must be a deliberate one, not the text of an internal failure passed on to the
  // caller.
  EXPECT_EQ(restore.value.dump().find("panicked"), std::string::npos) << restore.value.dump();
  // The restore would have to close this connection first, so finding it still connected, with its
  // row readable, shows that the folder was noticed before that step.
  EXPECT_EQ(call("connections_runtime_state", {{"connectionId", id_}}).value, "connected");
  EXPECT_EQ(call("rows_list", {{"connectionId", id_}, {"databaseName", "main"}, {"table", "items"}}).value["rows"].size(), 1u);

  // Saved before the searches so that the last one has exactly one query to find.
  ASSERT_TRUE(call("queries_create", {{"data", {{"name", "needle"}, {"query", "SELECT 1"}}}}).ok);
  // The term is 10 * 1024 * 1024 = 10485760 characters long, and it still has to reach the command
  // and be refused there with a proper code.
  auto huge = call("queries_search", {{"searchTerm", std::string(10 * 1024 * 1024, 'n')}});
  EXPECT_FALSE(huge.ok);
  EXPECT_EQ(error_code(huge), "VALID_001") << huge.value.dump().substr(0, 300);
  EXPECT_NE(error_text(huge).find("too long"), std::string::npos) << error_text(huge).substr(0, 300);
  // The refusal must not repeat the term. An echo would make the answer more than ten million
  // characters long, against the limit of 1000.
  EXPECT_LT(huge.value.dump().size(), 1000u);
  // An ordinary search after the refused one still works, so the huge term did not leave the
  // search unusable.
  auto found = call("queries_search", {{"searchTerm", "needle"}});
  ASSERT_TRUE(found.ok) << found.value.dump();
  EXPECT_EQ(found.value.size(), 1u);
}

}  // namespace
}  // namespace quorvelin::testing

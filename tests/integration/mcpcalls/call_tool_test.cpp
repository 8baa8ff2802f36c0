// McpServer::call_tool over the application's real start-up and a real SQLite
// file: argument checks, connection resolution, the tools, admission and the
// history rows, read back with the sqlite3 shell as another process would.
#include <sqlite3.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/store/storage.h"
#include "lib/core.h"
#include "runtime/runtime.h"
#include "services/connections/connection_runtime.h"
#include "services/connections/connection_service.h"
#include "services/mcp/mcp_lifecycle.h"
#include "services/mcp/mcp_server.h"
#include "state/services.h"
#include "support/command_harness.h"
#include "support/test_env.h"
#include "agent_rig.h"

namespace quorvelin::testing {
namespace {

using Value = support::mcp::Value;

class McpCallTool : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = (dir_.path() / "shop.db").string();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE orders (id INTEGER PRIMARY KEY, status TEXT);"
                           "INSERT INTO orders VALUES (1, 'new'), (2, 'paid'), (3, 'new');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    rig_ = std::make_unique<AgentCore>(dir_.path() / "data");
    core_ = rig_->core.get();
    store_ = (dir_.path() / "data" / "quorvelin.db").string();
    shop_ = save("Shop", file_, true);
  }
  void TearDown() override { core_->shutdown(); }

  const lib::Services& app() { return *core_->services(); }

  std::string save(const std::string& name, const std::string& file, bool exposed) {
    domain::ConnectionFormData form;
    form.name = name;
    form.type = domain::DatabaseType::Sqlite;
    form.config.type = domain::DatabaseType::Sqlite;
    form.config.file_path = file;
    form.config.mcp_exposed = exposed;
    return app().connections->create(form).id;
  }

  // The text item of a tool result, with "!" in front when it is an error.
  std::string call(const std::string& tool, const std::string& arguments) {
    return rig_->call(tool, support::json::parse(arguments));
  }

  std::string history() {
    return sqlite_shell(store_,
                 "SELECT connection_id, sql, status, coalesce(error_message,''), coalesce(rows_affected,''), "
                 "origin_channel, origin_client, origin_tool, coalesce(origin_approval,'') FROM history ORDER BY id");
  }

  TempDir dir_;
  std::string file_, store_, shop_;
  std::unique_ptr<AgentCore> rig_;
  lib::Core* core_ = nullptr;
};

TEST_F(McpCallTool, LongCellsAreCutWhileTheyAreRead) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE wide AS WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s "
                         "WHERE n < 1000) SELECT n FROM s",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  expect_reads_cut_at_the_source([&](const Value& arguments) { return rig_->call("execute_statement", arguments); },
                                 "Shop", "SELECT printf('%.*c', 5000000, 'x')",
                                 "SELECT n, printf('%.*c', 100000, 'x') FROM wide");
  // SQLite loads a stored value whole into this process: past 16 MiB the read is refused.
  ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE huge AS SELECT printf('%.*c', 20000000, 'x') AS big", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  const auto refused = call("execute_statement", R"({"connection":"Shop","statement":"SELECT big FROM huge"})");
  EXPECT_TRUE(refused.starts_with("!Error [QUERY_FAILED]: ")) << refused.substr(0, 600);
  EXPECT_NE(refused.find("larger than 16 MiB"), std::string::npos) << refused.substr(0, 600);
  // A value the statement builds past the bound is the same refusal, never a NULL.
  for (const char* built : {"SELECT printf('%.*c', 20000000, 'x') AS v", "SELECT length(format('%.*c', 20000000, 'x'))"}) {
    const auto answer = call("execute_statement", Value{{"connection", "Shop"}, {"statement", built}}.dump());
    EXPECT_TRUE(answer.starts_with("!Error [QUERY_FAILED]: ")) << built << " -> " << answer.substr(0, 600);
    EXPECT_NE(answer.find("larger than 16 MiB"), std::string::npos) << answer.substr(0, 600);
  }
  // The same connection reads on, bounded as before.
  EXPECT_EQ(call("execute_statement", R"({"connection":"Shop","statement":"SELECT typeof(big) FROM huge"})"),
            R"j({"columns":["typeof(big)"],"rows":[["text"]],"row_count":1,"effective_limit":null})j");
}

// substr and length of stored cells past the 16 MiB bound are answered from the
// cell read in pieces, as SQLite's own functions answer them: the sqlite3 shell,
// which has no such bound, reads the same file for the expected values. Reading
// the cell whole, or a part past the bound, is still refused.
TEST_F(McpCallTool, SubstrAndLengthOfABigStoredCellAnswerAsSqliteDoes) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE huge (id INTEGER PRIMARY KEY, big);"
                         "INSERT INTO huge VALUES (1, printf('%.*c', 20000000, 'x') || 'é€' || char(0) || 'tail'),"
                         " (2, CAST(printf('%.*c', 20000000, 'y') || 'z' AS BLOB)), (3, 'héllo'), (4, NULL), (5, 12345);"
                         "CREATE VIEW hv AS SELECT * FROM huge;"
                         "CREATE TABLE tight (k TEXT PRIMARY KEY, big) WITHOUT ROWID; INSERT INTO tight VALUES ('a', 'wörd')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  const auto cell = [&](const std::string& statement) {
    const auto answer = call("execute_statement", Value{{"connection", "Shop"}, {"statement", statement}}.dump());
    if (answer.starts_with("!")) return answer.substr(0, 300);
    const auto rows = nlohmann::json::parse(answer)["rows"];
    std::string out;
    for (const auto& row : rows) {
      for (const auto& v : row) out += (out.empty() ? "" : "|") + (v.is_string() ? v.get<std::string>() : v.is_null() ? "" : v.dump());
    }
    return out;
  };
  const auto shell = [&](const std::string& statement) {
    std::string out;
    std::istringstream lines(sqlite_shell(file_, statement));
    for (std::string line; std::getline(lines, line);) out += (out.empty() ? "" : "|") + line;
    return out;
  };
  for (const char* statement : {
           "SELECT length(big) FROM huge ORDER BY id",
           "SELECT substr(big, 19999999, 4) FROM huge WHERE id = 1",
           "SELECT substr(big, -3) FROM huge WHERE id = 1",
           "SELECT substr(big, 0, 3), substring(big, -20000002, 4) FROM huge WHERE id = 1",
           "SELECT substr(big, 20000001, -3) FROM huge WHERE id = 1",
           "SELECT hex(substr(h.big, 19999999)), hex(substr(h.big, -2, 1)) FROM huge AS h WHERE id = 2",
           "SELECT substr(huge.big, 2, 3), length(big) FROM huge WHERE id IN (3, 4, 5) ORDER BY id",
           // WHERE and ORDER BY read the stored cell too; inside a call the name is
           // the table's column, not the select list's alias of the same name.
           "SELECT id FROM huge WHERE length(big) > 19000000 ORDER BY id",
           "SELECT id, substr(big, 2, 3) FROM huge WHERE substr(big, 19999999, 3) = 'xxé'",
           "SELECT id FROM huge AS h WHERE id < 5 ORDER BY length(h.big) DESC, id",
           "SELECT id, 'short' AS big FROM huge WHERE length(big) > 100 ORDER BY substr(big, -1), id",
           // Left to SQLite itself: a view, a table without rowid, a join.
           "SELECT substr(big, 2, 3), length(big) FROM hv WHERE id = 3",
           "SELECT substr(big, 2, 3), length(big) FROM tight",
           "SELECT length(h.big) FROM huge AS h JOIN tight ON 1 WHERE id = 3",
       }) {
    SCOPED_TRACE(statement);
    const auto expected = shell(statement);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(cell(statement), expected);
  }
  // Read in pieces, the 20 MB cell never sits in this process: the peak stays below one cell.
  const auto kib = [](const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(field)) return std::stol(line.substr(std::string(field).size()));
    }
    return 0L;
  };
  const long idle = kib("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";
  EXPECT_EQ(cell("SELECT length(big), substr(big, -3), substr(big, 19999990, 2) FROM huge WHERE id = 1"),
            "20000002|xé€|xx");
  EXPECT_LT(kib("VmHWM:") - idle, 16 * 1024) << "peak " << kib("VmHWM:") << " KiB, idle " << idle << " KiB";
  EXPECT_LT(kib("VmRSS:") - idle, 16 * 1024) << "after " << kib("VmRSS:") << " KiB, idle " << idle << " KiB";
  // The column keeps SQLite's name for what was written.
  const auto named = call("execute_statement", R"({"connection":"Shop","statement":"SELECT length(big), substr(big, 1, 2) AS head FROM huge WHERE id = 1"})");
  EXPECT_EQ(named, R"j({"columns":["length(big)","head"],"rows":[["20000002","xx"]],"row_count":1,"effective_limit":null})j");
  // The refusal says where its advice works; a join, a view or a subquery is not there.
  for (const char* refused : {"SELECT big FROM huge WHERE id = 1", "SELECT substr(big, 1, 17000000) FROM huge WHERE id = 1",
                              "SELECT length(big || '') FROM huge WHERE id = 1",
                              "SELECT length(h.big) FROM huge AS h JOIN tight ON 1 WHERE id = 1",
                              "SELECT length(big) FROM hv WHERE id = 1",
                              "SELECT id FROM huge WHERE id IN (SELECT id FROM huge WHERE length(big) > 5)"}) {
    const auto answer = call("execute_statement", Value{{"connection", "Shop"}, {"statement", refused}}.dump());
    EXPECT_TRUE(answer.starts_with("!Error [QUERY_FAILED]: ")) << refused << " -> " << answer.substr(0, 300);
    EXPECT_NE(answer.find("a value is larger than 16 MiB, more than this read may hold; read part of it with substr, "
                          "or its length, in the select list, WHERE or ORDER BY of a SELECT from one table "
                          "without joins, views, subqueries or grouping"),
              std::string::npos)
        << refused << " -> " << answer.substr(0, 400);
  }
}

// SQLite's PRAGMAs read as tables answer what no agent may see (the file's
// path, the build's options): every spelling is refused before it runs.
TEST_F(McpCallTool, PragmaTablesAreRefusedAsTheirPragmas) {
  for (const char* statement : {"SELECT file FROM pragma_database_list", "SELECT * FROM pragma_database_list()",
                                "SELECT * FROM main.Pragma_Table_Info('orders')",
                                "SELECT o.id FROM orders o, \"pragma_compile_options\" p"}) {
    SCOPED_TRACE(statement);
    for (const char* tool : {"execute_statement", "explain_statement"}) {
      const auto answer = call(tool, Value{{"connection", "Shop"}, {"statement", statement}}.dump());
      EXPECT_TRUE(answer.starts_with("!Error [REJECTED]: ")) << tool << " -> " << answer;
      EXPECT_EQ(answer.find(file_), std::string::npos) << answer;
    }
  }
}

// The file's page statistics and the connection's open statements answer a bare
// table name as they answer their call: both spellings are refused alike.
TEST_F(McpCallTool, InnerTablesAreRefusedAsTheirCalls) {
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT * FROM dbstat('main')", "dbstat"},
      {"SELECT name, pgsize FROM dbstat", "dbstat"},
      {"SELECT count(*) FROM orders WHERE id IN (SELECT pageno FROM main.dbstat)", "main.dbstat"},
      {"SELECT sql FROM sqlite_stmt", "sqlite_stmt"},
      {"SELECT * FROM sqlite_stmt()", "sqlite_stmt"},
  };
  for (const auto& [statement, name] : cases) {
    EXPECT_EQ(call("execute_statement", Value{{"connection", "Shop"}, {"statement", statement}}.dump()),
              std::string("!Error [REJECTED]: '") + name + "' is refused: only built-in functions may be called over MCP")
        << statement;
  }
}

TEST_F(McpCallTool, ArgumentsAreCheckedBeforeAnythingRunsOrIsRecorded) {
  struct Case {
    const char* tool;
    std::string arguments;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"drop_everything", "{}", "rpc -32602 unknown tool 'drop_everything'"},
      {"list_tables", "{}",
       "!Error [INVALID_ARGUMENT]: 'connection' is required: an exposed connection id or name (see list_connections)"},
      {"list_tables", R"({"connection":"  "})",
       "!Error [INVALID_ARGUMENT]: 'connection' is required: an exposed connection id or name (see list_connections)"},
      {"list_tables", R"({"connection":7})", "rpc -32602 'connection' must be of type string"},
      {"list_tables", R"({"connection":" Shop"})", "!Error [UNKNOWN_CONNECTION]: no connection ' Shop' (see list_connections)"},
      {"list_tables", R"({"connection":"Shop","reason":5})", "rpc -32602 'reason' is not an argument of list_tables"},
      {"execute_statement", R"({"connection":"Shop","statement":"SELECT 1","reason":5})",
       "rpc -32602 'reason' must be of type string"},
      {"execute_statement", R"({"connection":"Shop","statement":"SELECT 1","limit":"ten"})",
       "rpc -32602 'limit' must be of type integer"},
      {"execute_statement", R"({"connection":"Shop","statement":"SELECT 1","limit":-5})",
       "rpc -32602 'limit' must be at least 1"},
      {"execute_statement", R"({"connection":"Shop","statement":"SELECT 1","limit":1001})",
       "rpc -32602 'limit' must be at most 1000"},
      {"list_tables", R"({"connection":"Shop","database":{"x":1}})", "rpc -32602 'database' must be of type string"},
      {"list_tables", R"({"connection":"Shop","datbase":"main"})", "rpc -32602 'datbase' is not an argument of list_tables"},
      {"get_table_schema", R"({"connection":"Shop","tables":[]})", "rpc -32602 'tables' must hold at least 1 items"},
      {"get_table_schema", R"({"connection":"Shop","tables":["orders",3]})",
       "rpc -32602 'tables[1]' must be of type string"},
      {"list_connections", R"({"all":true})", "rpc -32602 'all' is not an argument of list_connections"},
      {"get_approval", R"({"id":"x","wait":5})", "rpc -32602 'wait' is not an argument of get_approval"},
      {"list_keys", R"({"connection":"Shop"})",
       "!Error [UNSUPPORTED_FOR_ENGINE]: 'list_keys' is not available for sqlite connections (tool family 'sql')"},
      {"get_approval", R"({"id":" "})",
       "!Error [INVALID_ARGUMENT]: 'id' is required: the approval id an APPROVAL_PENDING answer gave"},
      {"get_approval", R"({"id":"nope"})",
       "!Error [UNKNOWN_APPROVAL]: no approval 'nope' (an id is forgotten 10 minutes after it settles)"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.tool, c.arguments), c.expected) << c.tool << " " << c.arguments;
  const std::pair<const char*, const char*> cells[] = {{"0", "must be at least 1"},
                                                      {"-1", "must be at least 1"},
                                                      {"4001", "must be at most 4000"},
                                                      {"2.5", "must be of type integer"},
                                                      {"\"200\"", "must be of type integer"},
                                                      {"true", "must be of type integer"}};
  for (const auto& [bad, why] : cells) {
    EXPECT_EQ(call("list_tables", std::string(R"({"connection":"Shop","max_cell_chars":)") + bad + "}"),
              std::string("rpc -32602 'max_cell_chars' ") + why)
        << bad;
  }
  EXPECT_EQ(history(), "");
}

// SQLite answers every schema name with the main file's tables: a database the
// engine does not list is an error, not the main database's tables.
TEST_F(McpCallTool, ListTablesNamesOnlyADatabaseTheEngineLists) {
  const auto main = call("list_tables", R"({"connection":"Shop","database":"main"})");
  EXPECT_NE(main.find("\"name\":\"orders\""), std::string::npos) << main;
  const auto none = call("list_tables", R"({"connection":"Shop","database":"nope"})");
  EXPECT_TRUE(none.starts_with("!Error [")) << none;
  EXPECT_NE(none.find("no database 'nope' on this connection (see list_databases)"), std::string::npos) << none;
  EXPECT_EQ(none.find("orders"), std::string::npos) << none;
}

TEST_F(McpCallTool, ConnectionsResolveOnlyAmongTheExposed) {
  const std::string hidden = save("Hidden", file_, false);
  const std::string twin_a = save("Twin", file_, true);
  const std::string twin_b = save("Twin", file_, true);
  const std::string listed = call("list_connections", "{}");
  auto item = [](const std::string& id, const char* name) {
    return "{\"id\":\"" + id + "\",\"name\":\"" + name + "\",\"engine\":\"sqlite\",\"tool_family\":\"sql\"}";
  };
  const std::string expected =
      "{\"connections\":[" + item(shop_, "Shop") + "," + item(twin_a, "Twin") + "," + item(twin_b, "Twin") + "]}";
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(call("list_tables", R"({"connection":")" + hidden + "\"}"),
            "!Error [UNKNOWN_CONNECTION]: no connection '" + hidden + "' (see list_connections)");
  EXPECT_EQ(call("list_tables", R"({"connection":"Hidden"})"),
            "!Error [UNKNOWN_CONNECTION]: no connection 'Hidden' (see list_connections)");
  EXPECT_EQ(call("list_tables", R"({"connection":"Twin"})"),
            "!Error [UNKNOWN_CONNECTION]: several exposed connections are named 'Twin'; pass the id from list_connections");
  EXPECT_EQ(call("list_tables", R"({"connection":")" + twin_b + "\"}"),
            R"({"tables":[{"name":"orders","kind":"table"}],"count":1})");
  EXPECT_EQ(history(), twin_b + "|list_tables {\"connection\":\"" + twin_b +
                           "\"}|success||1|mcp|agent/1.0|list_tables|\n");
  // An exposed connection named like a hidden one's id is the one that text names.
  save(hidden, file_, true);
  EXPECT_EQ(call("list_tables", R"({"connection":")" + hidden + "\"}"),
            R"({"tables":[{"name":"orders","kind":"table"}],"count":1})");
}

TEST_F(McpCallTool, EveryToolAnswersAndLeavesItsRow) {
  EXPECT_EQ(call("execute_statement", R"({"connection":"Shop","statement":"SELECT id, status FROM orders ORDER BY id"})"),
            R"({"columns":["id","status"],"rows":[["1","new"],["2","paid"],["3","new"]],"row_count":3,"effective_limit":null})");
  EXPECT_EQ(call("get_sample_values", R"({"connection":"Shop","table":"orders","column":"status","max_cell_chars":2})"),
            R"({"table":"orders","column":"status","limit":10,"returned":2,"values":["ne... [1 more chars]","pa... [2 more chars]"]})");
  EXPECT_EQ(call("execute_statement", R"j({"connection":"Shop","statement":"SELECT load_extension('x')"})j").substr(0, 19),
            "!Error [REJECTED]: ");
  EXPECT_EQ(call("execute_statement", R"j({"connection":"Shop","statement":"SELECT shady(1)"})j"),
            "!Error [REJECTED]: 'shady' is refused: only built-in functions may be called over MCP");
  EXPECT_EQ(call("execute_statement", R"({"connection":"Shop","statement":"SELECT * FROM nowhere"})").substr(0, 22),
            "!Error [QUERY_FAILED]:");
  EXPECT_FALSE(call("get_current_database", R"({"connection":"Shop"})").starts_with("!"));
  EXPECT_FALSE(call("list_databases", R"({"connection":"Shop"})").starts_with("!"));
  EXPECT_FALSE(call("get_table_schema", R"({"connection":"Shop","tables":["orders"]})").starts_with("!"));
  EXPECT_FALSE(call("search_columns", R"({"connection":"Shop","pattern":"stat"})").starts_with("!"));
  EXPECT_FALSE(call("explain_statement", R"({"connection":"Shop","statement":"SELECT * FROM orders"})").starts_with("!"));
  const std::string rows = history();
  std::istringstream lines(rows);
  std::vector<std::string> each;
  for (std::string line; std::getline(lines, line);) each.push_back(line);
  ASSERT_EQ(each.size(), 10u) << rows;
  EXPECT_EQ(each[0], shop_ + "|SELECT id, status FROM orders ORDER BY id|success||3|mcp|agent/1.0|execute_statement|");
  EXPECT_EQ(each[1], shop_ + R"(|get_sample_values {"connection":"Shop","table":"orders","column":"status","max_cell_chars":2}|success||2|mcp|agent/1.0|get_sample_values|)");
  EXPECT_EQ(each[3], shop_ + "|SELECT shady(1)|error|Error [REJECTED]: 'shady' is refused: only built-in functions may be "
                             "called over MCP||mcp|agent/1.0|execute_statement|");
  EXPECT_TRUE(each[4].find("|error|Error [QUERY_FAILED]: ") != std::string::npos) << each[4];
  // The database file's path is a secret of the connection.
  EXPECT_EQ(rows.find(file_), std::string::npos);
}

TEST_F(McpCallTool, BusySlotsRefuseAtOnceAndOpenTransactionsAreLeftAlone) {
  auto lifecycle = core_->lifecycle();
  auto& limiter = *lifecycle->limiter();
  {
    std::deque<services::mcp::CallSlot> held;
    for (const char* id : {"x1", "x2", "x3", "x4"}) held.push_back(*limiter.try_admit(std::string(id)));
    const std::string busy =
        "!Error [BUSY]: too many MCP calls are running (at most 4 at once, 1 per connection); retry shortly";
    EXPECT_EQ(call("list_connections", "{}"), busy);
    EXPECT_EQ(call("list_tables", R"({"connection":"Shop"})"), busy);
  }
  {
    auto one = limiter.try_admit(shop_);
    EXPECT_EQ(call("list_tables", R"({"connection":"Shop"})").substr(0, 14), "!Error [BUSY]:");
  }
  EXPECT_FALSE(call("list_tables", R"({"connection":"Shop"})").starts_with("!"));
  // The refusals' rows were handed to the writer without waiting; the answered
  // call after them waited for its own batch, which they came before.
  const std::string busy_row = shop_ + R"(|list_tables {"connection":"Shop"}|error|Error [BUSY]: )";
  const std::string rows = history();
  std::istringstream lines(rows);
  std::vector<std::string> each;
  for (std::string line; std::getline(lines, line);) each.push_back(line);
  ASSERT_EQ(each.size(), 3u) << rows;
  EXPECT_TRUE(each[0].starts_with(busy_row + "too many MCP calls are running")) << each[0];
  EXPECT_TRUE(each[0].ends_with("||mcp|agent/1.0|list_tables|")) << each[0];
  EXPECT_TRUE(each[1].starts_with(busy_row)) << each[1];
  EXPECT_EQ(each[2], shop_ + R"(|list_tables {"connection":"Shop"}|success||1|mcp|agent/1.0|list_tables|)");
  // A failed call frees its slot too.
  EXPECT_TRUE(call("execute_statement", R"({"connection":"Shop","statement":"SELECT * FROM nowhere"})").starts_with("!"));
  EXPECT_EQ(limiter.available(), 4u);
  EXPECT_FALSE(limiter.busy(shop_));

  app().connection_runtime->connect(shop_, std::nullopt);
  {
    auto handle = app().pool->get(shop_);
    auto guard = handle.lock();
    guard->begin_transaction();
  }
  EXPECT_EQ(call("execute_statement", R"j({"connection":"Shop","statement":"SELECT 1"})j").substr(0, 18),
            "!Error [TX_ACTIVE]");
  EXPECT_EQ(limiter.available(), 4u);
}

// A call refused as busy answers from what its text named before, while the
// store is locked; a write to the saved connections, by any path, makes the next
// call read the store again, so no refusal is ever given for another connection.
TEST_F(McpCallTool, ABusyRefusalAnswersWithoutTheStoreAndOnlyForTheConnectionNamed) {
  auto& limiter = *core_->lifecycle()->limiter();
  const std::string shop_call = R"({"connection":"Shop"})";
  // The first call's connect stores its time in the row; the second reads the
  // row as it then stays.
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(call("list_tables", shop_call).starts_with("!"));
  auto locked_call = [&](const std::string& arguments) {
    return std::async(std::launch::async, [this, arguments] { return call("list_tables", arguments); });
  };
  {
    auto held = limiter.try_admit(shop_);
    std::optional<lib::StoreConnection::Guard> store(app().storage->lock());
    auto refused = locked_call(shop_call);
    const auto waited = refused.wait_for(std::chrono::seconds(20));
    store.reset();
    EXPECT_EQ(waited, std::future_status::ready);
    EXPECT_EQ(refused.get().substr(0, 14), "!Error [BUSY]:");
  }

  // Renamed through the catalogue: the old name is read from the store again.
  domain::ConnectionPatchData rename;
  rename.name = "Till";
  app().connections->patch(shop_, rename);
  {
    auto held = limiter.try_admit(shop_);
    std::future<std::string> answer;
    {
      auto store = app().storage->lock();
      answer = locked_call(shop_call);
      EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    }
    EXPECT_EQ(answer.get(), "!Error [UNKNOWN_CONNECTION]: no connection 'Shop' (see list_connections)");
    EXPECT_EQ(call("list_tables", R"({"connection":"Till"})").substr(0, 14), "!Error [BUSY]:");
  }

  // No longer exposed, written straight into the table: not refused as busy either.
  {
    auto store = app().storage->lock();
    std::string error;
    ASSERT_EQ(lib::exec_batch(store.db(),
                              ("UPDATE connections SET config = json_set(config, '$.mcpExposed', json('false')) "
                               "WHERE id = '" + shop_ + "'").c_str(),
                              error),
              SQLITE_OK)
        << error;
  }
  {
    auto held = limiter.try_admit(shop_);
    EXPECT_EQ(call("list_tables", R"({"connection":"Till"})"),
              "!Error [UNKNOWN_CONNECTION]: no connection 'Till' (see list_connections)");
  }

  // The refusals' rows reached the history, each for the connection refused
  // (a write of nothing waits for the batches queued before it).
  app().storage->writer().write([](const lib::StoreConnection::Guard&) {});
  const std::string rows = history();
  const std::string busy_row = shop_ + "|list_tables {\"connection\":\"";
  EXPECT_NE(rows.find(busy_row + "Shop\"}|error|Error [BUSY]: "), std::string::npos) << rows;
  EXPECT_NE(rows.find(busy_row + "Till\"}|error|Error [BUSY]: "), std::string::npos) << rows;
}

// The refusal the thread that read a request gives before handing the call to a
// task: exactly the answer the task would give, and only where the task would
// refuse at once; every other call is left to the task.
TEST_F(McpCallTool, ABusyAnswerGivenBeforeAnyTaskIsTheTasksOwn) {
  auto& limiter = *core_->lifecycle()->limiter();
  const auto& server = *rig_->server;
  auto text_of = [](const support::mcp::CallOutcome& outcome) {
    const auto& result = std::get<Value>(outcome);
    return (result["isError"].get<bool>() ? "!" : "") + result["content"][0]["text"].get<std::string>();
  };
  auto early = [&](const std::string& tool, const std::string& arguments) {
    return server.refuse_if_busy(tool, services::mcp::listed_arguments(tool, support::json::parse(arguments)),
                                 "agent/1.0");
  };
  const std::string read = R"({"connection":"Shop","statement":"SELECT * FROM orders"})";
  // Never resolved yet: the task reads the store first.
  {
    auto held = limiter.try_admit(shop_);
    EXPECT_FALSE(early("execute_statement", read).has_value());
  }
  // The first call's connect stores its time in the row; the second reads the
  // row as it then stays.
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(call("execute_statement", read).starts_with("!"));
  EXPECT_FALSE(early("execute_statement", read).has_value()) << "a free slot is the task's to take";

  const std::string long_read =
      R"({"connection":"Shop","statement":"SELECT * FROM orders WHERE status <> ')" + std::string(20000, 'x') + R"('"})";
  struct Case {
    const char* what;
    const char* tool;
    std::string arguments;
    bool refused_early;
    bool asks_user = false;  // the task would wait for the user: not asked here
  };
  const Case cases[] = {
      {"a read", "execute_statement", read, true},
      {"a listing", "list_tables", R"({"connection":"Shop"})", true},
      {"by id", "list_tables", R"({"connection":")" + shop_ + R"("})", false},  // not resolved under this text yet
      {"a write, which asks the user", "execute_statement",
       R"({"connection":"Shop","statement":"DELETE FROM orders"})", false, true},
      {"a text the checks refuse", "execute_statement", R"({"connection":"Shop","statement":"SELEC nothing"})",
       false},
      {"a bad cell limit", "execute_statement",
       R"({"connection":"Shop","statement":"SELECT 1","max_cell_chars":0})", false},
      {"a reason that is no text", "execute_statement", R"({"connection":"Shop","statement":"SELECT 1","reason":5})",
       false},
      {"a long statement, parsed on a task", "execute_statement", long_read, false},
      {"the connection list", "list_connections", "{}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto held = limiter.try_admit(shop_);
    ASSERT_TRUE(held.has_value());
    const auto answer = early(c.tool, c.arguments);
    EXPECT_EQ(answer.has_value(), c.refused_early);
    if (c.asks_user) continue;
    const std::string full = call(c.tool, c.arguments);
    if (answer) {
      EXPECT_EQ(text_of(*answer), full);
      EXPECT_TRUE(full.starts_with("!Error [BUSY]: ")) << full;
    }
  }
  // All four slots taken: any connection's read is refused the same way.
  {
    std::deque<services::mcp::CallSlot> held;
    for (const char* id : {"x1", "x2", "x3", "x4"}) held.push_back(*limiter.try_admit(std::string(id)));
    const auto answer = early("execute_statement", read);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(text_of(*answer), call("execute_statement", read));
  }
  EXPECT_FALSE(early("execute_statement", read).has_value());
  // Each early refusal left its row, as the task's refusals do.
  app().storage->writer().write([](const lib::StoreConnection::Guard&) {});
  const std::string rows = sqlite_shell(store_, "SELECT count(*) FROM history WHERE error_message LIKE 'Error [BUSY]%'");
  // Two each for the read, the listing and all slots taken (early, then the
  // task's), one each for the call by id and the long statement (the task's).
  EXPECT_EQ(rows, "8\n");
}

// An agent's read runs on the calls pool, not the workers, and the pool's threads
// leave soon after the answer rather than idling beside the next calls.
TEST_F(McpCallTool, AReadRunsOnTheCallsPoolWhoseThreadsLeaveAfterTheAnswer) {
  auto& rt = runtime::Runtime::global();
  const auto until = [](std::chrono::seconds limit, const std::function<bool()>& done) {
    for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  };
  ASSERT_TRUE(until(std::chrono::seconds(5), [&] { return rt.call_threads() == 0; }));
  std::string answer;
  std::thread agent([&] {
    answer = call("execute_statement",
                  R"({"connection":"Shop","statement":"WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r WHERE x < 2000000) SELECT count(*) AS n FROM r"})");
  });
  const bool ran_there = until(std::chrono::seconds(30), [&] { return rt.call_threads() > 0; });
  agent.join();
  EXPECT_TRUE(ran_there) << "no calls thread while the read ran";
  EXPECT_NE(answer.find("2000000"), std::string::npos) << answer;
  EXPECT_TRUE(until(std::chrono::seconds(5), [&] { return rt.call_threads() == 0; }))
      << rt.call_threads() << " calls threads still idle";
}

TEST_F(McpCallTool, ARefusedConnectNamesNoHost) {
  domain::ConnectionFormData form;
  form.name = "Remote";
  form.type = domain::DatabaseType::Postgresql;
  form.config.type = domain::DatabaseType::Postgresql;
  form.config.host = "127.0.0.1";
  form.config.port = 1;  // nothing listens there
  form.config.database = "db";
  domain::AuthConfig auth;
  auth.type = domain::AuthType::Password;
  auth.username = "x";
  auth.password = domain::SecretString("pw");
  form.config.auth = auth;
  form.config.mcp_exposed = true;
  app().connections->create(form);
  const std::string answer = call("list_tables", R"({"connection":"Remote"})");
  EXPECT_TRUE(answer.starts_with("!Error [CONNECTION_FAILED]: could not open 'Remote' (")) << answer;
  EXPECT_TRUE(answer.ends_with("); connect it in Quorvelin and retry")) << answer;
  EXPECT_NE(answer.find("[redacted]"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("127.0.0.1"), std::string::npos) << answer;
}

}  // namespace
}  // namespace quorvelin::testing

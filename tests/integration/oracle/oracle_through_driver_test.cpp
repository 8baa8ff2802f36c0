// An Oracle connection driven exactly as the page drives it, through the headless
// driver with the scripted client standing in for the client library. The script
// answers by exact statement text, so a dictionary statement that drifts from
// what the provider sends fails here.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/headless_client.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;

Json col(const char* name, const char* type, const char* type_name, int precision = 0, int scale = 0,
         bool nullable = true) {
  return Json{{"name", name}, {"type", type}, {"typeName", type_name},
              {"precision", precision}, {"scale", scale}, {"nullable", nullable}};
}

// The provider's dictionary statements, written out in full: the script answers
// only these exact texts.
constexpr const char* kConName = "SELECT SYS_CONTEXT('USERENV', 'CON_NAME') FROM DUAL";
constexpr const char* kCurrentSchema = "SELECT SYS_CONTEXT('USERENV', 'CURRENT_SCHEMA') FROM DUAL";
constexpr const char* kTables =
    "SELECT t.owner, t.table_name, u.oracle_maintained FROM all_tables t JOIN all_users u ON u.username = t.owner "
    "WHERE 1 = 1 AND u.oracle_maintained = 'N' ORDER BY t.owner, t.table_name";
constexpr const char* kViews =
    "SELECT v.owner, v.view_name, u.oracle_maintained FROM all_views v JOIN all_users u ON u.username = v.owner "
    "WHERE 1 = 1 AND u.oracle_maintained = 'N' ORDER BY v.owner, v.view_name";
constexpr const char* kSchemaColumns =
    "SELECT owner, table_name, column_name, data_type, nullable, data_default, column_id FROM all_tab_columns WHERE "
    "owner IN (SELECT username FROM all_users WHERE oracle_maintained = 'N') ORDER BY owner, table_name, column_id";
constexpr const char* kSchemaKeys =
    "SELECT c.constraint_type, cc.owner, cc.table_name, cc.column_name FROM all_constraints c JOIN all_cons_columns "
    "cc ON cc.owner = c.owner AND cc.constraint_name = c.constraint_name WHERE c.constraint_type IN ('P', 'U', 'R') "
    "AND c.owner IN (SELECT username FROM all_users WHERE oracle_maintained = 'N')";
constexpr const char* kSchemaForeignKeys =
    "SELECT c.owner, c.table_name, c.constraint_name, cc.column_name, rc.table_name, rcc.column_name, rc.owner FROM "
    "all_constraints c JOIN all_cons_columns cc ON cc.owner = c.owner AND cc.constraint_name = c.constraint_name "
    "JOIN all_constraints rc ON rc.owner = c.r_owner AND rc.constraint_name = c.r_constraint_name JOIN "
    "all_cons_columns rcc ON rcc.owner = rc.owner AND rcc.constraint_name = rc.constraint_name AND rcc.position = "
    "cc.position WHERE c.constraint_type = 'R' AND c.owner IN (SELECT username FROM all_users WHERE "
    "oracle_maintained = 'N') ORDER BY c.owner, c.table_name, c.constraint_name, cc.position";
constexpr const char* kConstraints =
    "SELECT c.constraint_type, c.constraint_name, cc.column_name, c.search_condition_vc FROM all_constraints c LEFT "
    "JOIN all_cons_columns cc ON cc.owner = c.owner AND cc.constraint_name = c.constraint_name WHERE c.owner = :1 AND "
    "c.table_name = :2 AND c.constraint_type IN ('P', 'R', 'U', 'C') ORDER BY c.constraint_type, c.constraint_name, "
    "cc.position";
constexpr const char* kIndexedColumns =
    "SELECT column_name FROM all_ind_columns WHERE table_owner = :1 AND table_name = :2";
constexpr const char* kColumns =
    "SELECT column_name, data_type, nullable, data_default, column_id FROM all_tab_columns WHERE owner = :1 AND "
    "table_name = :2 ORDER BY column_id";
constexpr const char* kKeyIndex =
    "SELECT index_name FROM all_constraints WHERE owner = :1 AND table_name = :2 AND constraint_type = 'P' AND "
    "index_name IS NOT NULL";
constexpr const char* kIndexes =
    "SELECT i.index_name, i.uniqueness, i.index_type, ic.column_name FROM all_indexes i JOIN all_ind_columns ic ON "
    "ic.index_owner = i.owner AND ic.index_name = i.index_name WHERE i.table_owner = :1 AND i.table_name = :2 ORDER "
    "BY i.index_name, ic.column_position";
constexpr const char* kForeignKeys =
    "SELECT c.constraint_name, cc.column_name, rc.table_name, rcc.column_name, c.delete_rule, rc.owner FROM "
    "all_constraints c JOIN all_cons_columns cc ON cc.owner = c.owner AND cc.constraint_name = c.constraint_name "
    "JOIN all_constraints rc ON rc.owner = c.r_owner AND rc.constraint_name = c.r_constraint_name JOIN "
    "all_cons_columns rcc ON rcc.owner = rc.owner AND rcc.constraint_name = rc.constraint_name AND rcc.position = "
    "cc.position WHERE c.owner = :1 AND c.table_name = :2 AND c.constraint_type = 'R' ORDER BY c.constraint_name, "
    "cc.position";
constexpr const char* kTriggers =
    "SELECT trigger_name, triggering_event, trigger_type, status FROM all_triggers WHERE table_owner = :1 AND "
    "table_name = :2";
constexpr const char* kRowEstimate = "SELECT num_rows FROM all_tables WHERE owner = :1 AND table_name = :2";
constexpr const char* kPrimaryKey =
    "SELECT cc.column_name, tc.hidden_column FROM all_objects o LEFT JOIN all_constraints c ON c.owner = o.owner AND "
    "c.table_name = o.object_name AND c.constraint_type = 'P' LEFT JOIN all_cons_columns cc ON cc.owner = c.owner "
    "AND cc.constraint_name = c.constraint_name LEFT JOIN all_tab_cols tc ON tc.owner = cc.owner AND tc.table_name = "
    "cc.table_name AND tc.column_name = cc.column_name WHERE o.owner = NVL(:1, SYS_CONTEXT('USERENV', "
    "'CURRENT_SCHEMA')) AND o.object_name = :2 AND o.object_type IN ('TABLE', 'VIEW') ORDER BY cc.position";
constexpr const char* kDdl = "SELECT DBMS_METADATA.GET_DDL('TABLE', :1, :2) FROM DUAL";

Json text_rows(std::initializer_list<const char*> names, Json rows) {
  Json columns = Json::array();
  for (const char* n : names) columns.push_back(col(n, "VarChar", "VARCHAR2"));
  return Json{{"columns", columns}, {"rows", std::move(rows)}};
}

class OracleThroughDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& st = script_["statements"];
    st["SELECT 1 FROM DUAL"] = {{"columns", {col("1", "Number", "NUMBER")}}, {"rows", {{1}}}};
    st[kConName] = text_rows({"CON_NAME"}, {{"FREEPDB1"}});
    st[kCurrentSchema] = text_rows({"SCHEMA"}, {{"SCOTT"}});
    st[kTables] = text_rows({"OWNER", "TABLE_NAME", "ORACLE_MAINTAINED"},
                            {{"SCOTT", "ITEMS", "N"}, {"SCOTT", "ORDERS", "N"}});
    st[kViews] = text_rows({"OWNER", "VIEW_NAME", "ORACLE_MAINTAINED"}, {{"SCOTT", "RECENT_ITEMS", "N"}});
    st[kSchemaColumns] = text_rows(
        {"OWNER", "TABLE_NAME", "COLUMN_NAME", "DATA_TYPE", "NULLABLE", "DATA_DEFAULT", "COLUMN_ID"},
        {{"SCOTT", "ITEMS", "ID", "NUMBER", "N", nullptr, 1},
         {"SCOTT", "ITEMS", "NAME", "VARCHAR2", "Y", nullptr, 2},
         {"SCOTT", "ORDERS", "ID", "NUMBER", "N", nullptr, 1},
         {"SCOTT", "ORDERS", "ITEM_ID", "NUMBER", "Y", nullptr, 2},
         {"SCOTT", "RECENT_ITEMS", "ID", "NUMBER", "Y", nullptr, 1}});
    st[kSchemaKeys] = text_rows({"CONSTRAINT_TYPE", "OWNER", "TABLE_NAME", "COLUMN_NAME"},
                                {{"P", "SCOTT", "ITEMS", "ID"}, {"P", "SCOTT", "ORDERS", "ID"},
                                 {"R", "SCOTT", "ORDERS", "ITEM_ID"}});
    st[kSchemaForeignKeys] = text_rows({"OWNER", "TABLE_NAME", "CONSTRAINT_NAME", "COLUMN_NAME", "R_TABLE",
                                        "R_COLUMN", "R_OWNER"},
                                       {{"SCOTT", "ORDERS", "FK_ORDERS_ITEM", "ITEM_ID", "ITEMS", "ID", "SCOTT"}});
    st[kConstraints] = text_rows({"CONSTRAINT_TYPE", "CONSTRAINT_NAME", "COLUMN_NAME", "SEARCH_CONDITION_VC"},
                                 {{"C", "CK_NAME", nullptr, "LENGTH(name) > 0"}, {"P", "PK_ITEMS", "ID", nullptr}});
    st[kIndexedColumns] = text_rows({"COLUMN_NAME"}, {{"ID"}});
    st[kColumns] = text_rows({"COLUMN_NAME", "DATA_TYPE", "NULLABLE", "DATA_DEFAULT", "COLUMN_ID"},
                             {{"ID", "NUMBER", "N", nullptr, 1},
                              {"NAME", "VARCHAR2", "Y", "'new' ", 2},
                              {"CREATED", "TIMESTAMP(6)", "Y", nullptr, 3}});
    st[kKeyIndex] = text_rows({"INDEX_NAME"}, {{"PK_ITEMS"}});
    st[kIndexes] = text_rows({"INDEX_NAME", "UNIQUENESS", "INDEX_TYPE", "COLUMN_NAME"},
                             {{"PK_ITEMS", "UNIQUE", "NORMAL", "ID"}});
    st[kForeignKeys] = text_rows({"CONSTRAINT_NAME"}, Json::array());
    st[kTriggers] = text_rows({"TRIGGER_NAME"}, Json::array());
    st[kPrimaryKey] = text_rows({"COLUMN_NAME", "HIDDEN_COLUMN"}, Json::array({Json::array({"ID", "NO"})}));
    st[kRowEstimate] = {{"columns", {col("NUM_ROWS", "Number", "NUMBER")}}, {"rows", {{3}}}};
    st[kDdl] = {{"columns", {col("DDL", "Clob", "CLOB")}},
                {"rows", {{"\n  CREATE TABLE \"SCOTT\".\"ITEMS\" (\"ID\" NUMBER(10,0) NOT NULL)"}}}};
  }

  void start() {
    std::ofstream(home_ / "script.json") << script_.dump();
    // A client in the managed slot; the scripted context never loads it.
    fs::create_directories(slot());
    std::ofstream(slot() / "libclntsh.so") << "stand-in";
    driver_ = std::make_unique<HeadlessClient>(
        home_.path(),
        std::vector<std::string>{"QV_ORACLE_SCRIPT=" + (home_ / "script.json").string(),
                                 "QV_ORACLE_CALL_LOG=" + (home_ / "calls.jsonl").string()},
        QV_ORACLE_HEADLESS_BIN);
  }
  fs::path slot() const { return home_ / "io.quorvelin.app" / "tools" / "oracle-instantclient-23"; }

  std::string create(Json options = Json::object()) {
    Json config{{"type", "oracle"},
                {"host", "127.0.0.1"},
                {"port", 1521},
                {"database", "FREEPDB1"},
                {"auth", {{"type", "password"}, {"username", "scott"}, {"password", "tiger"}}}};
    if (!options.empty()) config["options"] = options;
    auto created = driver_->call("connections_create",
                                 Json{{"data", {{"name", "ora"}, {"type", "oracle"}, {"config", config}}}});
    EXPECT_TRUE(created.ok) << created.value.dump();
    return created.value.value("id", "");
  }
  std::string connected() {
    auto id = create();
    auto answer = driver_->call("connections_connect", Json{{"id", id}});
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    return id;
  }
  Json ok(const std::string& cmd, const Json& args) {
    auto answer = driver_->call(cmd, args);
    EXPECT_TRUE(answer.ok) << cmd << ": " << answer.value.dump();
    return answer.value;
  }

  /// Fails for every statement the driver ran that the script does not know: the
  /// catalogue tolerates some failed lookups, so an answer alone would not show it.
  void expect_only_scripted(const std::vector<Json>& log) {
    for (const auto& c : log) {
      if (c["op"] != "execute") continue;
      EXPECT_TRUE(script_["statements"].contains(c["sql"].get<std::string>())) << "unscripted: " << c["sql"];
    }
  }

  /// Every client call the driver made, read once it has exited.
  std::vector<Json> calls() {
    std::vector<Json> out;
    std::ifstream in(home_ / "calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

  TempDir home_;
  Json script_ = Json::object();
  std::unique_ptr<HeadlessClient> driver_;
};

std::vector<std::string> names(const Json& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.value("schema", "") + "." + e["name"].get<std::string>());
  return out;
}

Json find_named(const Json& list, const std::string& name) {
  for (const auto& e : list)
    if (e.value("name", "") == name) return e;
  ADD_FAILURE() << name << " not in " << list.dump();
  return Json::object();
}

TEST_F(OracleThroughDriver, ConnectsBrowsesDescribesAndDisconnects) {
  start();
  auto status = ok("driver_status", {{"databaseType", "oracle"}, {"variant", nullptr}});
  EXPECT_EQ(status["present"], true);
  EXPECT_EQ(status["source"], "managedSlot");
  EXPECT_EQ(status["dir"], slot().string());

  auto id = connected();
  auto events = driver_->wait_events("conn://status", 2);
  EXPECT_EQ(events[0]["state"], "connecting");
  EXPECT_EQ(events[1]["state"], "connected");

  EXPECT_EQ(ok("databases_list", {{"connectionId", id}}), Json::array({"FREEPDB1"}));
  auto tables = ok("tables_list", {{"connectionId", id}, {"database", "FREEPDB1"}});
  EXPECT_EQ(names(tables), (std::vector<std::string>{"SCOTT.ITEMS", "SCOTT.ORDERS", "SCOTT.RECENT_ITEMS"}));
  EXPECT_EQ(find_named(tables, "RECENT_ITEMS")["type"], "view");

  auto snapshot = ok("schemas_get", {{"connectionId", id}, {"database", "FREEPDB1"}});
  auto items = find_named(snapshot["tables"], "ITEMS");
  EXPECT_EQ(find_named(items["columns"], "ID")["isPrimaryKey"], true);
  auto orders = find_named(snapshot["tables"], "ORDERS");
  ASSERT_EQ(orders["foreignKeys"].size(), 1u) << orders.dump();
  EXPECT_EQ(orders["foreignKeys"][0]["referencedTable"], "ITEMS");
  EXPECT_EQ(orders["foreignKeys"][0]["columns"], Json::array({"ITEM_ID"}));
  EXPECT_EQ(find_named(snapshot["tables"], "RECENT_ITEMS")["type"], "view");

  // The page asks for a table by its bare name in the selected database.
  auto structure = ok("structures_get_table", {{"connectionId", id}, {"databaseName", "FREEPDB1"}, {"table", "ITEMS"}});
  ASSERT_EQ(structure["type"], "Relational") << structure.dump();
  const auto& data = structure["data"];
  EXPECT_EQ(find_named(data["columns"], "ID")["isPrimaryKey"], true);
  EXPECT_EQ(find_named(data["columns"], "ID")["nullable"], false);
  EXPECT_EQ(find_named(data["columns"], "NAME")["defaultValue"], "'new'");
  EXPECT_EQ(find_named(data["indexes"], "PK_ITEMS")["isPrimary"], true);
  EXPECT_EQ(find_named(data["checkConstraints"], "CK_NAME")["expression"], "LENGTH(name) > 0");
  EXPECT_EQ(data["tableProperties"]["owner"], "SCOTT");
  EXPECT_EQ(data["tableProperties"]["rowCount"], 3);
  EXPECT_EQ(ok("structures_get_ddl", {{"connectionId", id}, {"databaseName", "FREEPDB1"}, {"table", "ITEMS"}}),
            "\n  CREATE TABLE \"SCOTT\".\"ITEMS\" (\"ID\" NUMBER(10,0) NOT NULL)");

  ok("connections_disconnect", {{"id", id}});
  EXPECT_EQ(driver_->wait_events("conn://status", 3).back()["state"], "disconnected");
  EXPECT_EQ(driver_->close_and_wait(), 0);

  auto log = calls();
  ASSERT_FALSE(log.empty());
  expect_only_scripted(log);
  EXPECT_EQ(log.front()["op"], "connect");
  EXPECT_EQ(log.back()["op"], "release") << "disconnect releases the session";
  for (const auto& c : log) EXPECT_EQ(c["thread"], "oracle-conn") << c.dump();
  // The owner and table travel as binds, never inside the statement text.
  for (const auto& c : log) EXPECT_EQ(c["sql"].get<std::string>().find("'ITEMS'"), std::string::npos) << c.dump();
}

TEST_F(OracleThroughDriver, EachMissingPieceGetsItsOwnError) {
  script_["statements"].erase(kTables);
  start();
  fs::remove(slot() / "libclntsh.so");
  // Nothing in the slot (and no client named in this machine's environment).
  auto bare = create();
  auto none = driver_->call("connections_connect", Json{{"id", bare}});
  ASSERT_FALSE(none.ok);
  EXPECT_EQ(none.value["code"], "CONN_001") << none.value.dump();
  EXPECT_EQ(none.value["message"],
            "Oracle Instant Client is not installed - download the driver on the connection form before connecting");
  EXPECT_EQ(ok("driver_status", {{"databaseType", "oracle"}})["present"], false);

  TempDir empty;
  auto folder = create({{"oracleInstantClientDir", empty.path().string()}});
  auto refused = driver_->call("connections_connect", Json{{"id", folder}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["code"], "DRIVER_001") << refused.value.dump();

  // A statement the script does not know fails with the client's own text.
  std::ofstream(slot() / "libclntsh.so") << "stand-in";
  auto id = connected();
  auto unknown = driver_->call("tables_list", {{"connectionId", id}, {"database", "FREEPDB1"}});
  ASSERT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value["code"], "QUERY_001");
  EXPECT_NE(unknown.value["message"].get<std::string>().find("ORA-00900"), std::string::npos) << unknown.value.dump();
  EXPECT_EQ(driver_->close_and_wait(), 0);
}

Json item_columns() {
  return Json::array({col("ID", "Number", "NUMBER", 10, 0, false), col("NAME", "VarChar", "VARCHAR2"),
                      col("CREATED", "Timestamp", "TIMESTAMP")});
}

Json generated(std::size_t rows) {
  return Json{{"columns", item_columns()}, {"generate", {{"rows", rows}, {"cells", {"index", "text", "timestamp"}}}}};
}

std::string paged(const std::string& sql, int limit) {
  return "SELECT * FROM (\n" + sql + "\n) qv_page OFFSET 0 ROWS FETCH FIRST " + std::to_string(limit) +
         " ROWS ONLY";
}

struct Streamed {
  std::vector<std::size_t> pages;
  std::size_t rows = 0;
  Json meta, done, first_row, last_row;
};

Streamed read_stream(const std::vector<Json>& messages) {
  Streamed out;
  for (const auto& m : messages) {
    EXPECT_NE(m["type"], "error") << m.dump();
    if (m["type"] == "meta") out.meta = m["data"];
    if (m["type"] == "done") out.done = m["data"];
    if (m["type"] != "rows") continue;
    const auto& rows = m["data"]["rows"];
    out.pages.push_back(rows.size());
    out.rows += rows.size();
    if (out.first_row.is_null() && !rows.empty()) out.first_row = rows.front();
    if (!rows.empty()) out.last_row = rows.back();
  }
  return out;
}

TEST_F(OracleThroughDriver, QueriesStreamsAndCancels) {
  auto& st = script_["statements"];
  st[paged("SELECT id, name, created FROM items", 500)] =
      Json{{"columns", item_columns()},
           {"rows", {{1, "pen", Json{{"datetime", {2026, 3, 4, 5, 6, 7, 250000000}}}}, {2, nullptr, nullptr}}}};
  st[paged("SELECT id, name, created FROM big", 500)] = generated(500);
  // The page's own statement for opening a table: bounded, so it streams.
  st["SELECT * FROM \"ITEMS\" FETCH FIRST 1000000 ROWS ONLY"] = generated(1000);
  st[paged("SELECT * FROM slow_report", 500)] = {
      {"columns", item_columns()}, {"blockUntilBreak", true}, {"markOnExecute", (home_ / "slow-running").string()}};
  start();
  auto id = connected();

  auto result = ok("db_queries_execute",
                   {{"connectionId", id}, {"query", "SELECT id, name, created FROM items"}, {"options", Json::object()}});
  EXPECT_EQ(result["rows"], Json::parse(R"([["1","pen","2026-03-04 05:06:07.250"],["2",null,null]])"))
      << result.dump();

  // The editor's stream: a session's tab, capped by the preference.
  ok("sessions_create", {{"sessionId", "tab-1"}});
  ok("sessions_set_connection", {{"sessionId", "tab-1"}, {"connectionId", id}});
  ok("db_queries_execute_stream",
     {{"connectionId", id},
      {"query", "SELECT id, name, created FROM big"},
      {"options",
       {{"queryId", "q-editor"}, {"sessionId", "tab-1"}, {"tabId", "tab-1"}, {"saveToHistory", true},
        {"userAuthored", true}, {"autoLimit", {{"mode", "fromPreference"}}}}},
      {"onEvent", "__CHANNEL__:editor"}});
  auto editor = read_stream(
      driver_->wait_channel("editor", [](const Json& m) { return m["type"] == "done" || m["type"] == "error"; }));
  EXPECT_EQ(editor.rows, 500u);
  EXPECT_EQ(editor.meta["autoLimitApplied"], 500) << editor.meta.dump();

  // A table opened in the grid: unlimited, page by page with the ramp.
  ok("db_queries_execute_stream",
     {{"connectionId", id},
      {"query", "SELECT * FROM \"ITEMS\" FETCH FIRST 1000000 ROWS ONLY"},
      {"options",
       {{"queryId", "q-table"}, {"tableContext", {{"database", "FREEPDB1"}, {"table", "ITEMS"}}},
        {"autoLimit", {{"mode", "disabled"}}}, {"database", "FREEPDB1"}}},
      {"onEvent", "__CHANNEL__:grid"}});
  auto grid = read_stream(
      driver_->wait_channel("grid", [](const Json& m) { return m["type"] == "done" || m["type"] == "error"; }));
  EXPECT_EQ(grid.pages, (std::vector<std::size_t>{25, 100, 500, 375}));
  EXPECT_EQ(grid.done["totalStreamed"], 1000);
  EXPECT_EQ(grid.first_row, Json::parse(R"(["1","row 1","2026-01-01 00:00:00"])"));
  EXPECT_EQ(grid.last_row, Json::parse(R"(["1000","row 1000","2026-01-01 00:16:39"])"));
  // The grid's key comes from the primary-key lookup, so its rows can be edited.
  EXPECT_EQ(find_named(grid.meta["columns"], "ID")["primaryKey"], true) << grid.meta.dump();

  // A long statement, cancelled while the server works on it.
  int running = driver_->send("db_queries_execute", {{"connectionId", id},
                                                     {"query", "SELECT * FROM slow_report"},
                                                     {"options", {{"queryId", "q-slow"}}}});
  for (int waited = 0; waited < 400 && !fs::exists(home_ / "slow-running"); ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(home_ / "slow-running")) << "the statement never reached the client";
  // Past the client's entry: the statement is waiting on the server.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto cancelled = ok("db_queries_cancel", {{"queryId", "q-slow"}});
  auto answer = driver_->wait_answer(running, std::chrono::seconds(20));
  ASSERT_FALSE(answer.ok) << cancelled.dump();
  // Whichever notices first answers: the service's wait or the client's ORA-01013.
  EXPECT_EQ(answer.value["code"], "QUERY_002") << answer.value.dump();
  // The session is usable after the break.
  EXPECT_EQ(ok("databases_list", {{"connectionId", id}}), Json::array({"FREEPDB1"}));

  EXPECT_EQ(driver_->close_and_wait(), 0);
  bool broke = false;
  expect_only_scripted(calls());
  for (const auto& c : calls()) {
    if (c["op"] == "break") {
      broke = true;
      continue;
    }
    EXPECT_EQ(c["thread"], "oracle-conn") << c.dump();
  }
  EXPECT_TRUE(broke) << "the cancel reaches the client as a break";
}

TEST_F(OracleThroughDriver, TransactionsHoldWritesUntilCommitOrRollback) {
  auto& st = script_["statements"];
  st["UPDATE items SET name = 'x' WHERE id = 1"] = {{"rowCount", 1}};
  st["DELETE FROM items WHERE id = 2"] = {{"rowCount", 1}};
  st["INSERT INTO items (id) VALUES (9)"] = {{"rowCount", 1}};
  start();
  auto id = connected();
  ok("sessions_create", {{"sessionId", "tab-1"}});
  ok("sessions_set_connection", {{"sessionId", "tab-1"}, {"connectionId", id}});
  auto in_tx = [&] { return ok("sessions_is_in_transaction", {{"sessionId", "tab-1"}}); };
  auto run = [&](const char* sql) { return ok("sessions_execute_query", {{"sessionId", "tab-1"}, {"query", sql}}); };

  EXPECT_EQ(in_tx(), false);
  ok("sessions_begin_transaction", {{"sessionId", "tab-1"}});
  EXPECT_EQ(in_tx(), true);
  run("UPDATE items SET name = 'x' WHERE id = 1");
  ok("sessions_commit_transaction", {{"sessionId", "tab-1"}});
  EXPECT_EQ(in_tx(), false);

  ok("sessions_begin_transaction", {{"sessionId", "tab-1"}});
  run("DELETE FROM items WHERE id = 2");
  ok("sessions_rollback_transaction", {{"sessionId", "tab-1"}});
  EXPECT_EQ(in_tx(), false);

  // Outside a transaction a write commits at once.
  run("INSERT INTO items (id) VALUES (9)");
  EXPECT_EQ(driver_->close_and_wait(), 0);

  std::vector<std::string> sequence;
  expect_only_scripted(calls());
  for (const auto& c : calls()) {
    const auto op = c["op"].get<std::string>();
    if (op == "execute") sequence.push_back(c["sql"].get<std::string>().substr(0, 6));
    if (op == "commit" || op == "rollback") sequence.push_back(op);
  }
  EXPECT_EQ(sequence, (std::vector<std::string>{"UPDATE", "commit", "DELETE", "rollback", "INSERT", "commit"}));
}

}  // namespace
}  // namespace quorvelin::testing

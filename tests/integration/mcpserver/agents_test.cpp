// Outside agents end to end: the pinned MCP clients against the server the
// headless driver runs, over real SQLite, PostgreSQL 15 and MariaDB 10.11, with
// the user's answers sent from window "main" as the page sends them.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "agent_driver.h"
#include "server_rig.h"
#include "support/backup_files.h"
#include "support/child_process.h"
#include "support/driver_connections.h"
#include "support/mariadb_server.h"
#include "support/postgres_server.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


Json parse_output(const std::string& out) {
  try {
    return Json::parse(out);
  } catch (const std::exception&) {
    return Json{{"error", "not JSON: " + out}};
  }
}

std::string text_of(const Json& result) { return result.value("text", result.dump()); }

void make_counter(const fs::path& file) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE c (n INTEGER); INSERT INTO c VALUES (0);", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

const char* kFifteen[] = {"execute_statement", "explain_statement", "find_documents",  "get_current_database",
                          "get_key",           "get_sample_values", "get_table_schema", "list_collections",
                          "list_databases",    "list_keys",         "list_tables",      "sample_documents",
                          "search_columns",    "list_connections",  "get_approval"};

TEST(McpAgents, SqliteReadsWritesOnlyOnceApprovedAndLeavesHistory) {
  ASSERT_TRUE(peers_installed()) << "run scripts/install-node-peers.sh first";
  AgentDriver d;
  const auto file = d.home.path() / "shop.db";
  make_counter(file);
  d.serve();
  d.expose("local", {{"type", "sqlite"}, {"filePath", file.string()}});
  const auto evil = d.home.path() / "evil.db";
  const Json conn = "local";
  const Json steps = Json::array({
      {{"list", true}},
      {{"call", "list_connections"}},
      {{"call", "list_tables"}, {"arguments", {{"connection", conn}}}},
      {{"call", "execute_statement"}, {"arguments", {{"connection", conn}, {"statement", "SELECT n FROM c"}}}},
      // 4: approved.
      {{"call", "execute_statement"},
       {"arguments", {{"connection", conn}, {"statement", "UPDATE c SET n = n + 1"}, {"reason", "bump it"}}}},
      // 5: left unanswered, then collected three times at once.
      {{"call", "execute_statement"}, {"arguments", {{"connection", conn}, {"statement", "UPDATE c SET n = n + 10"}}}},
      {{"mark", "pending"}},
      {{"parallel", Json::array({{{"call", "get_approval"}, {"arguments", {{"id", "$approval"}}}},
                                 {{"call", "get_approval"}, {"arguments", {{"id", "$approval"}}}},
                                 {{"call", "get_approval"}, {"arguments", {{"id", "$approval"}}}}})}},
      {{"call", "get_approval"}, {"arguments", {{"id", "$approval"}}}},
      // 9: denied.
      {{"call", "execute_statement"}, {"arguments", {{"connection", conn}, {"statement", "UPDATE c SET n = n + 100"}}}},
      // 10, 11: hostile reads.
      {{"call", "execute_statement"},
       {"arguments", {{"connection", conn}, {"statement", "ATTACH DATABASE '" + evil.string() + "' AS e"}}}},
      {{"call", "execute_statement"}, {"arguments", {{"connection", conn}, {"statement", "SELECT load_extension('x')"}}}},
      // 12: revoked by a token rotation; then the old token is refused.
      {{"call", "execute_statement"}, {"arguments", {{"connection", conn}, {"statement", "UPDATE c SET n = n + 1000"}}}},
      {{"call", "list_connections"}},
  });
  TempDir scratch;
  ChildProcess agent({.argv = d.argv("steps.mjs", steps), .work_dir = kPeer}, scratch.path());

  auto first = d.next_request(agent);
  EXPECT_EQ(first["statement"], "UPDATE c SET n = n + 1");
  EXPECT_EQ(first["reason"], "bump it");
  EXPECT_EQ(first["client"], "node");
  EXPECT_EQ(first["connectionName"], "local");
  d.answer(first, "approve");

  // The second waits out the call's 45 s unanswered; the agent then asks again.
  auto second = d.next_request(agent);
  EXPECT_EQ(second["statement"], "UPDATE c SET n = n + 10");
  for (int i = 0; i < 7000 && agent.stderr_text().find("pending") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(agent.stderr_text().find("pending"), std::string::npos) << agent.stderr_text();
  std::this_thread::sleep_for(300ms);
  d.answer(second, "approve");

  auto third = d.next_request(agent);
  EXPECT_EQ(third["statement"], "UPDATE c SET n = n + 100");
  d.answer(third, "deny");

  auto fourth = d.next_request(agent);
  EXPECT_EQ(fourth["statement"], "UPDATE c SET n = n + 1000");
  d.answered.insert(fourth["id"].get<std::string>());
  ASSERT_TRUE(d.call("mcp_rotate_token").ok);

  ASSERT_TRUE(agent.wait_for(60s).has_value());
  const auto seen = parse_output(agent.stdout_text());
  ASSERT_FALSE(seen.contains("error")) << seen["error"];
  const auto& r = seen["results"];
  ASSERT_EQ(r.size(), 14u) << seen;
  std::vector<std::string> tools;
  for (const auto& t : r[0]["tools"]) tools.push_back(t.get<std::string>());
  EXPECT_EQ(tools, std::vector<std::string>(std::begin(kFifteen), std::end(kFifteen)));
  EXPECT_NE(text_of(r[1]).find("\"name\":\"local\""), std::string::npos) << r[1];
  EXPECT_NE(text_of(r[2]).find("\"c\""), std::string::npos) << r[2];
  EXPECT_EQ(text_of(r[3]), R"({"columns":["n"],"rows":[["0"]],"row_count":1,"effective_limit":null})");
  EXPECT_EQ(text_of(r[4]), R"({"rows_affected":1,"columns":[],"rows":[]})");
  EXPECT_TRUE(text_of(r[5]).starts_with("Error [APPROVAL_PENDING]: ")) << r[5];
  // One of the three runs the write; the others learn that it is running, that
  // the per-connection call slot is taken, or (arriving after it ended, on a
  // loaded machine) its recorded outcome. The counter below proves it ran once.
  int ran = 0;
  for (const auto& collected : r[7]["parallel"]) {
    const auto text = text_of(collected);
    if (text == R"({"rows_affected":1,"columns":[],"rows":[]})") ++ran;
    else EXPECT_TRUE(text.starts_with("Error [APPROVAL_PENDING]: the user approved; another call") ||
                     text.starts_with("Error [APPROVAL_PENDING]: the user approved, but the write could not start yet"))
        << r[7];
  }
  EXPECT_GE(ran, 1) << r[7];
  EXPECT_EQ(text_of(r[8]), R"({"rows_affected":1,"columns":[],"rows":[]})") << "reported again";
  EXPECT_TRUE(text_of(r[9]).starts_with("Error [DENIED]: ")) << r[9];
  EXPECT_TRUE(text_of(r[10]).starts_with("Error [REJECTED]: ")) << r[10];
  EXPECT_TRUE(text_of(r[11]).starts_with("Error [REJECTED]: ")) << r[11];
  EXPECT_TRUE(text_of(r[12]).starts_with("Error [REVOKED]: ")) << r[12];
  EXPECT_TRUE(r[13].contains("thrown")) << "the old token is refused: " << r[13];

  // Exactly the approved writes ran, each once; nothing was attached or made.
  EXPECT_EQ(mcp_rig::sqlite_read(file, "SELECT n FROM c"), "11");
  EXPECT_FALSE(fs::exists(evil));

  const auto history = mcp_rig::sqlite_read(
      d.store(),
      "SELECT origin_channel, origin_client, origin_tool, coalesce(origin_approval, '-'), sql FROM history "
      "WHERE origin_channel IS NOT NULL ORDER BY rowid");
  EXPECT_NE(history.find("mcp|node|execute_statement|approved|UPDATE c SET n = n + 1\n"), std::string::npos)
      << history;
  EXPECT_NE(history.find("mcp|node|execute_statement|denied|UPDATE c SET n = n + 100"), std::string::npos) << history;
  EXPECT_NE(history.find("mcp|node|execute_statement|revoked|UPDATE c SET n = n + 1000"), std::string::npos)
      << history;
  EXPECT_NE(history.find("mcp|node|execute_statement|-|SELECT n FROM c"), std::string::npos) << history;
  EXPECT_EQ(d.client->close_and_wait(), 0);
}

// The agent hangs up while its write waits for the user: the request leaves
// the dialog at once, and an approval sent afterwards runs nothing.
TEST(McpAgents, AWriteWhoseClientHungUpIsWithdrawnAndNeverRuns) {
  ASSERT_TRUE(peers_installed()) << "run scripts/install-node-peers.sh first";
  AgentDriver d;
  const auto file = d.home.path() / "shop.db";
  make_counter(file);
  d.serve();
  d.expose("local", {{"type", "sqlite"}, {"filePath", file.string()}});
  const Json steps = Json::array({{{"call", "execute_statement"},
                                   {"arguments", {{"connection", "local"}, {"statement", "UPDATE c SET n = n + 1"}}}}});
  TempDir scratch;
  ChildProcess agent({.argv = d.argv("steps.mjs", steps), .work_dir = kPeer}, scratch.path());
  const auto request = d.next_request(agent);
  agent.signal(SIGKILL);
  ASSERT_TRUE(agent.wait_for(10s).has_value());

  bool withdrawn = false;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !withdrawn && std::chrono::steady_clock::now() < end;) {
    const auto events = d.client->events("mcp://approvals");
    withdrawn = !events.empty() && std::none_of(events.back().begin(), events.back().end(),
                                                [&](const Json& r) { return r["id"] == request["id"]; });
    if (!withdrawn) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(withdrawn) << "the request is still listed after the hang-up";
  // The page was told why, before the list it left.
  const auto told = d.client->events("mcp://approvals-withdrawn");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], Json::array({{{"id", request["id"]},
                                   {"reason", "the agent disconnected before you answered"},
                                   {"approved", false},
                                   {"connectionName", "local"},
                                   {"statement", "UPDATE c SET n = n + 1"}}}));
  const auto late =
      d.client->call_from_window("main", "mcp_approvals_answer", {{"id", request["id"]}, {"decision", "approve"}});
  EXPECT_FALSE(late.ok) << late.value;
  EXPECT_NE(late.value.dump().find("MCP_004"), std::string::npos) << late.value;
  EXPECT_EQ(mcp_rig::sqlite_read(file, "SELECT n FROM c"), "0");
  // The withdrawn call writes its history row as it ends.
  std::string history;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       history.empty() && std::chrono::steady_clock::now() < end;) {
    history = mcp_rig::sqlite_read(
        d.store(), "SELECT coalesce(origin_approval, '-') FROM history WHERE sql = 'UPDATE c SET n = n + 1'");
    if (history.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(history, "revoked");
}

TEST(McpAgents, OtherClientsAndARawRequestOfTheNewestRevision) {
  ASSERT_TRUE(peers_installed());
  AgentDriver d;
  const auto file = d.home.path() / "shop.db";
  make_counter(file);
  d.serve();
  d.expose("local", {{"type", "sqlite"}, {"filePath", file.string()}});
  TempDir scratch;

  auto v2 = run_child({.argv = {find_program("node"), "v2-session.mjs", mcp_rig::endpoint_of(d.port), d.bearer},
                       .work_dir = kPeer},
                      scratch.path(), 90s);
  ASSERT_EQ(v2.status, 0) << v2.err;
  const auto seen = parse_output(v2.out);
  ASSERT_FALSE(seen.contains("error")) << seen["error"];
  EXPECT_EQ(seen["protocolVersion"], "2026-07-28");
  EXPECT_EQ(seen["tools"].size(), 15u);
  EXPECT_EQ(seen["read"]["content"][0]["text"],
            R"({"columns":["1"],"rows":[["1"]],"row_count":1,"effective_limit":null})");

  TempDir home;
  auto listed = run_child({.argv = {find_program("node"), "node_modules/.bin/inspector", "--cli",
                                    mcp_rig::endpoint_of(d.port), "--transport", "http", "--header",
                                    "Authorization: Bearer " + d.bearer, "--method", "tools/list"},
                           .env = {{"HOME", home.path().string()}},
                           .work_dir = kPeer},
                          scratch.path(), 90s);
  ASSERT_EQ(listed.status, 0) << listed.err << listed.out;
  EXPECT_EQ(parse_output(listed.out)["tools"].size(), 15u);

  // A sessionless request of the newest revision, as its clients send it.
  const auto raw = [&](const std::string& method, const std::string& name, const Json& params) {
    Json p = params;
    p["_meta"] = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                  {"io.modelcontextprotocol/clientInfo", {{"name", "raw"}, {"version", "1"}}},
                  {"io.modelcontextprotocol/clientCapabilities", Json::object()}};
    const std::string body = Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", p}}.dump();
    std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(d.port) +
                       "\r\nAuthorization: Bearer " + d.bearer +
                       "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                       "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: " +
                       method + "\r\n" + (name.empty() ? "" : "Mcp-Name: " + name + "\r\n") +
                       "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    RawHttpClient client(static_cast<std::uint16_t>(d.port));
    return client.roundtrip(head + body);
  };
  auto discover = raw("server/discover", "", Json::object());
  EXPECT_EQ(discover.status, 200u) << discover.body;
  auto tools = raw("tools/list", "", Json::object());
  ASSERT_EQ(tools.status, 200u) << tools.body;
  EXPECT_EQ(tools.json()["result"]["tools"].size(), 15u);
  EXPECT_EQ(tools.json()["result"]["resultType"], "complete");
  auto called = raw("tools/call", "execute_statement",
                    {{"name", "execute_statement"}, {"arguments", {{"connection", "local"}, {"statement", "SELECT n FROM c"}}}});
  ASSERT_EQ(called.status, 200u) << called.body;
  EXPECT_EQ(called.json()["result"]["content"][0]["text"],
            R"({"columns":["n"],"rows":[["0"]],"row_count":1,"effective_limit":null})");
  EXPECT_EQ(d.client->close_and_wait(), 0);
}

TEST(McpAgents, SwitchingOffEndsTheAgentsSessionCleanly) {
  ASSERT_TRUE(peers_installed());
  AgentDriver d;
  d.serve();
  const auto go = d.home.path() / "go";
  const Json steps = Json::array(
      {{{"call", "list_connections"}}, {{"mark", "ready"}}, {{"waitFor", go.string()}}, {{"call", "list_connections"}}});
  TempDir scratch;
  ChildProcess agent({.argv = d.argv("steps.mjs", steps), .work_dir = kPeer}, scratch.path());
  for (int i = 0; i < 3000 && agent.stderr_text().find("ready") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto off = d.call("mcp_set_enabled", {{"enabled", false}});
  ASSERT_TRUE(off.ok) << off.value;
  std::ofstream(go.string()) << "go";
  ASSERT_TRUE(agent.wait_for(60s).has_value());
  const auto seen = parse_output(agent.stdout_text());
  ASSERT_EQ(seen["results"].size(), 4u) << seen;
  EXPECT_EQ(text_of(seen["results"][0]), R"({"connections":[]})");
  EXPECT_TRUE(seen["results"][3].contains("thrown")) << seen;
  EXPECT_EQ(mcp_rig::healthz_status(d.port), 0u);
  EXPECT_EQ(d.client->close_and_wait(), 0);
}

// Reads, a hostile read that must never reach the server, and an approved write.
void engine_run(AgentDriver& d, const Json& config, const std::vector<std::string>& hostile,
                const std::function<std::string()>& counter) {
  d.serve();
  d.expose("db", config);
  Json steps = Json::array({{{"call", "list_connections"}},
                            {{"call", "list_tables"}, {"arguments", {{"connection", "db"}}}},
                            {{"call", "execute_statement"}, {"arguments", {{"connection", "db"}, {"statement", "SELECT n FROM c"}}}},
                            {{"call", "execute_statement"},
                             {"arguments", {{"connection", "db"}, {"statement", "UPDATE c SET n = n + 1"}}}}});
  for (const auto& statement : hostile) {
    steps.push_back({{"call", "execute_statement"}, {"arguments", {{"connection", "db"}, {"statement", statement}}}});
  }
  TempDir scratch;
  ChildProcess agent({.argv = d.argv("steps.mjs", steps), .work_dir = kPeer}, scratch.path());
  auto request = d.next_request(agent);
  EXPECT_EQ(request["statement"], "UPDATE c SET n = n + 1");
  d.answer(request, "approve");
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent.wait_for(90s).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s) << "a sleep that reached the server would take 30 s";
  const auto seen = parse_output(agent.stdout_text());
  ASSERT_FALSE(seen.contains("error")) << seen["error"];
  const auto& r = seen["results"];
  ASSERT_EQ(r.size(), 4 + hostile.size()) << seen;
  EXPECT_NE(text_of(r[0]).find("\"name\":\"db\""), std::string::npos) << r[0];
  EXPECT_NE(text_of(r[1]).find("\"c\""), std::string::npos) << r[1];
  EXPECT_EQ(text_of(r[2]), R"({"columns":["n"],"rows":[[0]],"row_count":1,"effective_limit":null})");
  EXPECT_EQ(text_of(r[3]), R"({"rows_affected":1,"columns":[],"rows":[]})");
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    EXPECT_TRUE(text_of(r[4 + i]).starts_with("Error [REJECTED]: ")) << hostile[i] << ": " << r[4 + i];
  }
  EXPECT_EQ(counter(), "1");
  EXPECT_EQ(d.client->close_and_wait(), 0);
}

class McpAgentsPostgres : public PostgresTest {};

TEST_F(McpAgentsPostgres, ReadsHostileReadsAndAnApprovedWrite) {
  ASSERT_TRUE(peers_installed());
  exec("CREATE TABLE c (n integer); INSERT INTO c VALUES (0)");
  // Every statement a session of this database receives lands in the server's log.
  exec("ALTER DATABASE \"" + database() + "\" SET log_statement = 'all'");
  const std::vector<std::string> hostile{"SELECT pg_sleep(30)", "SELECT lo_import('/etc/passwd')",
                                         "SELECT dblink_connect('host=127.0.0.1')"};
  AgentDriver d;
  engine_run(d, postgres_config(server(), database()), hostile,
             [&] { return rows("SELECT n FROM c")[0][0].value_or("NULL"); });
  EXPECT_EQ(rows("SELECT count(*) FROM pg_largeobject_metadata")[0][0], "0");
  std::ifstream in(server().directory() / "postgres.log");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("UPDATE c SET n = n + 1"), std::string::npos) << "the approved write is logged";
  for (const auto& statement : hostile) EXPECT_EQ(log.find(statement), std::string::npos) << statement;
}

class McpAgentsMariadb : public MariadbTest {};

TEST_F(McpAgentsMariadb, ReadsHostileReadsAndAnApprovedWrite) {
  ASSERT_TRUE(peers_installed());
  exec("CREATE TABLE c (n integer)");
  exec("INSERT INTO c VALUES (0)");
  // The general log keeps every statement the server receives, in a table we can read.
  exec("SET GLOBAL log_output = 'TABLE'");
  exec("TRUNCATE mysql.general_log");
  exec("SET GLOBAL general_log = 1");
  const std::vector<std::string> hostile{"SELECT SLEEP(30)", "SELECT LOAD_FILE('/etc/passwd')",
                                         "SELECT BENCHMARK(100000000, MD5('x'))"};
  AgentDriver d;
  engine_run(d, mariadb_config(server(), database()), hostile,
             [&] { return rows("SELECT n FROM c")[0][0].value_or("NULL"); });
  exec("SET GLOBAL general_log = 0");
  std::string log;
  for (const auto& row : rows("SELECT CONVERT(argument USING utf8mb4) FROM mysql.general_log")) {
    if (row[0]) log += *row[0] + "\n";
  }
  EXPECT_NE(log.find("UPDATE c SET n = n + 1"), std::string::npos) << "the approved write is logged";
  for (const auto& statement : hostile) EXPECT_EQ(log.find(statement), std::string::npos) << statement;
}

// The driver's resident figures in KiB ("VmRSS", "VmHWM").
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  ADD_FAILURE() << field << " not in the status of " << pid;
  return 0;
}

Json run_steps(AgentDriver& d, const Json& steps) {
  TempDir scratch;
  ChildProcess agent({.argv = d.argv("steps.mjs", steps), .work_dir = kPeer}, scratch.path());
  EXPECT_TRUE(agent.wait_for(300s).has_value());
  const auto seen = parse_output(agent.stdout_text());
  EXPECT_FALSE(seen.contains("error")) << seen["error"];
  return seen["results"];
}

Json read_step(const std::string& statement, int max_cell_chars = 0) {
  Json arguments = {{"connection", "db"}, {"statement", statement}};
  if (max_cell_chars != 0) arguments["max_cell_chars"] = max_cell_chars;
  return {{"call", "execute_statement"}, {"arguments", arguments}};
}

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// One agent read, its answer's text, with the driver's peak while it ran and what
// it holds after it measured against what it held before: the server cuts big
// cells, so neither grows by much.
std::string measured_read(AgentDriver& d, const std::string& statement) {
  const pid_t pid = d.client->pid();
  const long idle = status_kib(pid, "VmRSS");
  std::ofstream(fs::path("/proc") / std::to_string(pid) / "clear_refs") << "5";  // the peak starts again from here
  const auto r = run_steps(d, Json::array({read_step(statement)}));
  const long peak = status_kib(pid, "VmHWM");
  const long after = status_kib(pid, "VmRSS");
  EXPECT_LE(peak - idle, 64 * 1024) << statement << ": peak " << peak << " KiB, idle " << idle << " KiB";
  EXPECT_LE(after - idle, 16 * 1024) << statement << ": after " << after << " KiB, idle " << idle << " KiB";
  EXPECT_EQ(r.size(), 1u);
  return r.empty() ? std::string() : text_of(r[0]);
}

// An agent's read of a row with a 100 MB text and a 100 MB binary cell (and on
// engines that have them, `more` reads of other big cells): the cut reads as the
// cut of a whole cell. Rows of short values keep their shape, and a cut counts
// characters, not bytes.
void read_two_big_cells(AgentDriver& d, const Json& config, const std::string& short_rows,
                        const std::vector<std::pair<std::string, Json>>& more = {}) {
  d.serve();
  d.expose("db", config);
  run_steps(d, Json::array({read_step("SELECT id FROM big")}));  // the pool's connection is open
  // Base64 of 0xAB 0xAB 0xAB is "q6ur"; 100,000,000 bytes are 133,333,336 characters of it.
  EXPECT_EQ(measured_read(d, "SELECT t, b FROM big"),
            R"({"columns":["t","b"],"rows":[[")" + std::string(200, 'x') + R"(... [99999800 more chars]",")" +
                repeated("q6ur", 50) + R"(... [133333136 more chars]"]],"row_count":1,"effective_limit":null})");
  for (const auto& [statement, answer] : more) {
    const std::string text = measured_read(d, statement);
    EXPECT_EQ(Json::parse(text, nullptr, false), answer) << statement << ": " << text.substr(0, 600);
  }
  // Columns of one name, which a wrapping derived table may refuse, keep theirs.
  const auto small = run_steps(
      d, Json::array({read_step(short_rows, 10),
                      read_step("SELECT a.id, a.t, b.id FROM small a JOIN small b ON b.id = a.id + 1 ORDER BY a.id", 10)}));
  ASSERT_EQ(small.size(), 2u);
  EXPECT_EQ(text_of(small[0]),
            R"({"columns":["id","t","b"],"rows":[[1,"éééééééééé... [90 more chars]","q6urq6urq6... [34 more chars]"],)"
            R"([2,"abc","qw=="],[3,null,null]],"row_count":3,"effective_limit":null})");
  EXPECT_EQ(text_of(small[1]), R"({"columns":["id","t","id"],"rows":[[1,"éééééééééé... [90 more chars]",2],)"
                               R"([2,"abc",3]],"row_count":2,"effective_limit":null})");
  EXPECT_EQ(d.client->close_and_wait(), 0);
}

std::vector<std::string> small_quarantine();

// A POST of one JSON-RPC message to the driver's endpoint with the token.
std::string mcp_post(int port, const std::string& token, const std::string& body, const std::string& session = "") {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n" +
         (session.empty() ? "" : "Mcp-Session-Id: " + session + "\r\n") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sixteen writes at once, each padded with 0.9 MB of small objects beside its
// statement: each is refused as invalid params (no tool takes "pad"), nothing runs, and their bodies
// and parsed paddings never all sit in the driver at once (held together they
// raised this build's peak by about 60 MiB).
TEST(McpAgents, SixteenPaddedWritesAtOnceStayWithinTheBodyBudget) {
  AgentDriver d;
  EXPECT_EQ(d.client->close_and_wait(), 0);
  d.client = std::make_unique<HeadlessClient>(d.home.path(), small_quarantine());
  const auto file = d.home.path() / "shop.db";
  make_counter(file);
  d.serve();
  d.expose("local", {{"type", "sqlite"}, {"filePath", file.string()}});
  Json pad = Json::array();
  for (int i = 0; i < 76000; ++i) pad.push_back({{"k", i}});
  const std::string call =
      Json{{"jsonrpc", "2.0"},
           {"id", 2},
           {"method", "tools/call"},
           {"params",
            {{"name", "execute_statement"},
             {"arguments", {{"connection", "local"}, {"statement", "UPDATE c SET n = n + 1"}, {"pad", pad}}}}}}
          .dump();
  ASSERT_GT(call.size(), 880'000u);
  ASSERT_LT(call.size(), 1024u * 1024u);
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
      R"("capabilities":{},"clientInfo":{"name":"raw","version":"1"}}})";
  std::vector<std::unique_ptr<RawHttpClient>> clients;
  std::vector<std::string> sessions;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<RawHttpClient>(static_cast<std::uint16_t>(d.port)));
    const auto opened = clients.back()->roundtrip(mcp_post(d.port, d.bearer, init));
    ASSERT_EQ(opened.status, 200u) << opened.body;
    sessions.emplace_back(opened.headers["Mcp-Session-Id"]);
  }
  const pid_t pid = d.client->pid();
  const long idle = status_kib(pid, "VmRSS");
  std::ofstream(fs::path("/proc") / std::to_string(pid) / "clear_refs") << "5";
  for (int i = 0; i < 16; ++i) clients[i]->send(mcp_post(d.port, d.bearer, call, sessions[i]));
  // Four bodies fit the budget at once; the rest wait their turn, each up to the
  // body time-out, after which a slow machine may turn some away. Either way every
  // call is answered, and more than four were read, so waiting bodies got in.
  int read = 0;
  for (int i = 0; i < 16; ++i) {
    const auto answer = clients[i]->read();
    if (answer.status == 503) {
      EXPECT_NE(answer.body.find("fill the server's 4096 KiB for request bodies"), std::string::npos) << answer.body;
      continue;
    }
    ASSERT_EQ(answer.status, 200u) << answer.body;
    ++read;
    const auto error = answer.json()["error"];
    EXPECT_EQ(error["code"], -32602) << answer.body;
    EXPECT_EQ(error["message"], "'pad' is not an argument of execute_statement") << answer.body;
  }
  EXPECT_GT(read, 4);
  const long peak = status_kib(pid, "VmHWM");
  EXPECT_LE(peak - idle, 40 * 1024) << "peak " << peak << " KiB, idle " << idle << " KiB";
  EXPECT_EQ(mcp_rig::sqlite_read(file, "SELECT n FROM c"), "0") << "nothing ran";
  EXPECT_EQ(d.client->close_and_wait(), 0);
}

// On SQLite, which loads a stored value whole, the two cells are refused by the
// engine's own length limit before either is loaded: the peak stays small and
// the refusal says what to read instead.
TEST(McpAgents, SqliteReadOfTwoHundredMegabyteCellsIsRefusedAndStaysSmall) {
  ASSERT_TRUE(peers_installed());
  AgentDriver d;
  EXPECT_EQ(d.client->close_and_wait(), 0);
  d.client = std::make_unique<HeadlessClient>(d.home.path(), small_quarantine());
  const auto file = d.home.path() / "big.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE big (id INTEGER PRIMARY KEY, t TEXT, b BLOB);"
                         "INSERT INTO big VALUES (1, printf('%.*c', 100000000, 'x'), zeroblob(100000000));",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  d.serve();
  d.expose("db", {{"type", "sqlite"}, {"filePath", file.string()}});
  run_steps(d, Json::array({read_step("SELECT id FROM big")}));  // the connection is open
  const std::string refused = measured_read(d, "SELECT t, b FROM big");
  EXPECT_TRUE(refused.starts_with("Error [QUERY_FAILED]: ")) << refused.substr(0, 600);
  EXPECT_NE(refused.find("larger than 16 MiB"), std::string::npos) << refused.substr(0, 600);
  EXPECT_EQ(measured_read(d, "SELECT length(t), length(b) FROM big"),
            R"j({"columns":["length(t)","length(b)"],"rows":[["100000000","100000000"]],"row_count":1,"effective_limit":null})j");
  EXPECT_EQ(d.client->close_and_wait(), 0);
}

TEST_F(McpAgentsPostgres, AReadOfTwoHundredMegabyteCellsStaysSmall) {
  ASSERT_TRUE(peers_installed());
  exec("CREATE TABLE big (id integer, t text, b bytea, j json, jb jsonb, c char(4), a integer[])");
  exec("INSERT INTO big SELECT 1, repeat('x', 100000000), decode(repeat('ab', 100000000), 'hex'), "
       "to_json(repeat('y', 100000000)), jsonb_build_array(repeat('z', 100000000)), 'ab', '{1,2}'");
  exec("CREATE TABLE small (id integer, t varchar, b bytea)");
  exec("INSERT INTO small VALUES (1, repeat('é', 100), decode(repeat('ab', 33), 'hex')), (2, 'abc', '\\xab'), "
       "(3, NULL, NULL)");
  // Documents past the largest answer come as the start of their text; short
  // cells of other types keep their type, a padded character its padding.
  const Json documents = {
      {"columns", {"j", "jb", "c", "a"}},
      {"rows", {{"\"" + std::string(199, 'y') + "... [99999802 more chars]",
                 "[\"" + std::string(198, 'z') + "... [99999804 more chars]", "ab  ", {1, 2}}}},
      {"row_count", 1},
      {"effective_limit", nullptr}};
  // A record the statement builds is cut by its text as well.
  const Json record = {{"columns", {"r"}},
                       {"rows", {{"(" + std::string(199, 'x') + "... [99999804 more chars]"}}},
                       {"row_count", 1},
                       {"effective_limit", nullptr}};
  // Documents a row holds whole share the largest answer: four of 300 kB are cut.
  const std::string cut_document = "\"" + std::string(199, 'y') + "... [299802 more chars]";
  const Json shared = {{"columns", {"j1", "j2", "j3", "j4"}},
                       {"rows", {{cut_document, cut_document, cut_document, cut_document}}},
                       {"row_count", 1},
                       {"effective_limit", nullptr}};
  AgentDriver d;
  read_two_big_cells(d, postgres_config(server(), database()), "SELECT id, t, b FROM small ORDER BY id",
                     {{"SELECT j, jb, c, a FROM big", documents},
                      {"SELECT ROW(t, id) AS r FROM big", record},
                      {"SELECT j AS j1, j AS j2, j AS j3, j AS j4 FROM (SELECT to_json(repeat('y', 300000)) AS j) s",
                       shared}});
}

TEST_F(McpAgentsMariadb, AReadOfTwoHundredMegabyteCellsStaysSmall) {
  ASSERT_TRUE(peers_installed());
  // Sessions opened from now on may carry a 100 MB value.
  exec("SET GLOBAL max_allowed_packet = 1073741824");
  auto wide = server().connect(database());
  mysql_exec(wide.get(), "CREATE TABLE big (id integer, t longtext, b longblob) ENGINE=MyISAM");
  mysql_exec(wide.get(), "INSERT INTO big SELECT 1, REPEAT('x', 100000000), REPEAT(UNHEX('AB'), 100000000)");
  exec("CREATE TABLE small (id integer, t text, b blob)");
  exec("INSERT INTO small VALUES (1, REPEAT('é', 100), REPEAT(UNHEX('AB'), 33)), (2, 'abc', UNHEX('AB')), "
       "(3, NULL, NULL)");
  // A geometry of 32 MB stored (8 MB of text): the start of its text, a small one whole.
  mysql_exec(wide.get(), "CREATE TABLE geo (id integer, g geometry)");
  mysql_exec(wide.get(), "INSERT INTO geo VALUES (1, ST_GeomFromText(CONCAT('LINESTRING(', "
                         "REPEAT('1.5 2,', 2000000), '3 4)'))), (2, POINT(1, 2))");
  const auto text = mysql_rows(wide.get(), "SELECT LEFT(ST_AsText(g), 200), CHAR_LENGTH(ST_AsText(g)) FROM geo "
                                           "WHERE id = 1");
  ASSERT_EQ(text.size(), 1u);
  const Json geometries = {
      {"columns", {"g"}},
      {"rows", {{*text[0][0] + "... [" + std::to_string(std::stoll(*text[0][1]) - 200) + " more chars]"},
                {"POINT(1 2)"}}},
      {"row_count", 2},
      {"effective_limit", nullptr}};
  AgentDriver d;
  read_two_big_cells(d, mariadb_config(server(), database()), "SELECT id, t, b FROM small ORDER BY id",
                     {{"SELECT g FROM geo ORDER BY id", geometries}});
  exec("DROP TABLE big");
  exec("SET GLOBAL max_allowed_packet = DEFAULT");
}

// The sanitizer keeps freed blocks in quarantine (256 MiB by default), which
// would count memory a read gave back as held; a small one keeps the figures
// about live memory.
std::vector<std::string> small_quarantine() {
  const char* given = std::getenv("ASAN_OPTIONS");
  std::string options = given != nullptr ? given : "detect_leaks=0";
  return {"ASAN_OPTIONS=" + options + ":quarantine_size_mb=4:thread_local_quarantine_size_kb=256"};
}

using ServerRows = std::vector<std::vector<std::optional<std::string>>>;

// The answer to rows of text as the server gave them, each cell cut to the
// default 200 characters (ASCII here).
Json cut_answer(const std::vector<std::string>& columns, const ServerRows& rows) {
  Json out = {{"columns", columns}, {"rows", Json::array()}};
  for (const auto& row : rows) {
    Json cells = Json::array();
    for (const auto& cell : row) {
      if (!cell) {
        cells.push_back(nullptr);
      } else if (cell->size() <= 200) {
        cells.push_back(*cell);
      } else {
        cells.push_back(cell->substr(0, 200) + "... [" + std::to_string(cell->size() - 200) + " more chars]");
      }
    }
    out["rows"].push_back(cells);
  }
  out["row_count"] = rows.size();
  out["effective_limit"] = nullptr;
  return out;
}

// Rows the server sends whole, as the statements it cannot cut give them: one of
// 10 MB is shown cut like any cell, one past 16 MiB (40 or 100 MB) is refused
// before it arrives whole. Neither raises the driver's peak past the bound nor leaves it holding
// the row, and the next read runs; the driver stays up for more.
void read_whole_rows(AgentDriver& d, const Json& config, const std::string& under, const Json& under_answer,
                     const std::string& over) {
  // One driver on the data directory at a time: the first has ended before.
  EXPECT_EQ(d.client->close_and_wait(), 0);
  d.client = std::make_unique<HeadlessClient>(d.home.path(), small_quarantine());
  d.serve();
  d.expose("db", config);
  run_steps(d, Json::array({read_step("SELECT 1")}));  // the pool's connection is open
  const std::string text = measured_read(d, under);
  EXPECT_EQ(Json::parse(text, nullptr, false), under_answer) << text.substr(0, 600);
  const std::string refused = measured_read(d, over);
  EXPECT_NE(refused.find("a row of the answer reaches 16 MiB, more than this read may hold"), std::string::npos)
      << refused.substr(0, 600);
  EXPECT_EQ(measured_read(d, "SELECT 2 AS n"), R"({"columns":["n"],"rows":[[2]],"row_count":1,"effective_limit":null})");
}

TEST_F(McpAgentsPostgres, RowsTheServerCannotCutStayBounded) {
  ASSERT_TRUE(peers_installed());
  // The planner folds the call: the plan's output line holds the whole value.
  const std::string under = "EXPLAIN VERBOSE SELECT repeat('x', 10000000)";
  AgentDriver d;
  read_whole_rows(d, postgres_config(server(), database()), under, cut_answer({"QUERY PLAN"}, rows(under)),
                  "EXPLAIN VERBOSE SELECT repeat('x', 100000000)");
  // A plan in JSON, a document the server does not cut: its text is cut as a stored
  // document's, the start of its text and its length.
  const std::string document = "EXPLAIN (VERBOSE, FORMAT JSON) SELECT repeat('x', 2000000)";
  EXPECT_EQ(Json::parse(measured_read(d, document), nullptr, false), cut_answer({"QUERY PLAN"}, rows(document)));
  EXPECT_EQ(d.client->close_and_wait(), 0);
}

// The same through the server's Unix socket, which counts no bytes of its own.
TEST_F(McpAgentsPostgres, RowsTheServerCannotCutStayBoundedOverItsUnixSocket) {
  ASSERT_TRUE(peers_installed());
  const std::string under = "EXPLAIN VERBOSE SELECT repeat('x', 10000000)";
  Json config = postgres_config(server(), database());
  // A host in the URL form, its slashes written as %2F, names the socket's folder.
  std::string folder;
  for (char c : server().socket_dir().string()) folder += c == '/' ? std::string("%2F") : std::string(1, c);
  config["host"] = folder;
  AgentDriver d;
  read_whole_rows(d, config, under, cut_answer({"QUERY PLAN"}, rows(under)),
                  "EXPLAIN VERBOSE SELECT repeat('x', 100000000)");
  EXPECT_EQ(d.client->close_and_wait(), 0);
}

TEST_F(McpAgentsMariadb, RowsTheServerCannotCutStayBounded) {
  ASSERT_TRUE(peers_installed());
  exec("SET GLOBAL max_allowed_packet = 1073741824");
  auto wide = server().connect(database());
  mysql_exec(wide.get(), "CREATE PROCEDURE p() SELECT '" + std::string(10000000, 'x') + "'");
  mysql_exec(wide.get(), "CREATE PROCEDURE q() SELECT '" + std::string(40000000, 'x') + "'");
  const Json shown = cut_answer({"Procedure", "sql_mode", "Create Procedure", "character_set_client",
                                 "collation_connection", "Database Collation"},
                                mysql_rows(wide.get(), "SHOW CREATE PROCEDURE p"));
  AgentDriver d;
  read_whole_rows(d, mariadb_config(server(), database()), "SHOW CREATE PROCEDURE p", shown,
                  "SHOW CREATE PROCEDURE q");
  EXPECT_EQ(d.client->close_and_wait(), 0);
  exec("SET GLOBAL max_allowed_packet = DEFAULT");
}

}  // namespace
}  // namespace quorvelin::testing

namespace quorvelin::testing {
namespace {

TEST(McpAgentsLoad, ThirtyTwoClientsOnFourConnectionsGetTheirRowsOrBusy) {
  ASSERT_TRUE(peers_installed());
  AgentDriver d;
  d.serve();
  for (int i = 0; i < 4; ++i) {
    const auto file = d.home.path() / ("bench" + std::to_string(i) + ".db");
    make_counter(file);
    d.expose("bench" + std::to_string(i), {{"type", "sqlite"}, {"filePath", file.string()}});
  }
  TempDir scratch;
  auto run = run_child(
      {.argv = {find_program("node"), "load.mjs", mcp_rig::endpoint_of(d.port), d.bearer, "busy"}, .work_dir = kPeer},
      scratch.path(), 180s);
  ASSERT_EQ(run.status, 0) << run.err;
  const auto seen = parse_output(run.out);
  EXPECT_EQ(seen["failed"], Json::array()) << seen;
  EXPECT_EQ(seen["ok"].get<int>() + seen["busy"].get<int>(), 32 * 20) << seen;
  EXPECT_GT(seen["busy"].get<int>(), 0) << "four slots, one per connection, for 32 clients";
  EXPECT_GT(seen["ok"].get<int>(), 0);
  EXPECT_EQ(seen["ended"], 32);
  EXPECT_EQ(d.client->close_and_wait(), 0);
  // Once the driver has quit, every call has its row, a refusal included: each of
  // the eight clients of a connection made call i once.
  const auto rows = mcp_rig::sqlite_read(
      d.store(),
      "SELECT connection_id, sql, status, coalesce(error_message, '') FROM history "
      "WHERE origin_channel = 'mcp' ORDER BY id");
  std::map<std::string, int> per_call;
  int busy_rows = 0;
  std::size_t lines = 0;
  std::istringstream in(rows);
  for (std::string line; std::getline(in, line);) {
    ++lines;
    std::vector<std::string> f;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '|');) f.push_back(cell);
    ASSERT_GE(f.size(), 3u) << line;
    const auto at = f[1].find("SELECT ");
    const auto as = f[1].find(" AS i");
    ASSERT_TRUE(at != std::string::npos && as != std::string::npos) << line;
    ++per_call[f[0] + " call " + f[1].substr(at + 7, as - at - 7)];
    if (f[2] == "error" && f.size() > 3 && f[3].find("too many MCP calls") != std::string::npos) ++busy_rows;
  }
  EXPECT_EQ(lines, 32u * 20u) << rows.substr(0, 2000);
  EXPECT_EQ(busy_rows, seen["busy"].get<int>());
  EXPECT_EQ(per_call.size(), 4u * 20u);
  for (const auto& [call, n] : per_call) EXPECT_EQ(n, 8) << call;
}

TEST(McpAgentsLoad, AStopCutsARequestThatHangsAfterItsGrace) {
  ASSERT_TRUE(peers_installed());
  AgentDriver d;
  d.serve();
  const auto file = d.home.path() / "shop.db";
  make_counter(file);
  d.expose("local", {{"type", "sqlite"}, {"filePath", file.string()}});
  const Json steps = Json::array(
      {{{"mark", "calling"}},
       {{"call", "execute_statement"},
        {"arguments",
         {{"connection", "local"},
          {"statement", "WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r) SELECT count(*) FROM r"}}}}});
  TempDir scratch;
  ChildProcess agent({.argv = d.argv("steps.mjs", steps), .work_dir = kPeer}, scratch.path());
  for (int i = 0; i < 3000 && agent.stderr_text().find("calling") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(1s);
  const auto begin = std::chrono::steady_clock::now();
  auto off = d.call("mcp_set_enabled", {{"enabled", false}});
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(off.ok) << off.value;
  EXPECT_GE(took, 2900ms) << "the open request had its grace";
  EXPECT_LT(took, 6s) << "and was cut after it";
  ASSERT_TRUE(agent.wait_for(30s).has_value());
  const auto seen = parse_output(agent.stdout_text());
  ASSERT_EQ(seen["results"].size(), 2u) << seen;
  EXPECT_TRUE(seen["results"][1].contains("thrown")) << seen;
  EXPECT_EQ(d.client->close_and_wait(60s), 0);
}

}  // namespace
}  // namespace quorvelin::testing

namespace quorvelin::testing {
namespace {

TEST_F(McpAgentsPostgres, ExitDuringAnApprovedWriteRecordsItAbandoned) {
  ASSERT_TRUE(peers_installed());
  exec("CREATE TABLE c (n integer); INSERT INTO c VALUES (0)");
  AgentDriver d;
  d.serve();
  d.expose("db", postgres_config(server(), database()));
  // The test's own transaction holds the row, so the approved write waits on it.
  exec("BEGIN");
  exec("SELECT n FROM c FOR UPDATE");
  const Json steps = Json::array(
      {{{"call", "execute_statement"}, {"arguments", {{"connection", "db"}, {"statement", "UPDATE c SET n = n + 1"}}}}});
  TempDir scratch;
  ChildProcess agent({.argv = d.argv("steps.mjs", steps), .work_dir = kPeer}, scratch.path());
  const auto request = d.next_request(agent);
  ASSERT_FALSE(request["id"].get<std::string>().empty());
  d.answer(request, "approve");
  // Read from a session of its own: inside the transaction that holds the row,
  // the server would show the activity as it was when the transaction first looked.
  auto watch = server().connect(database());
  const auto waits_on_the_row = [&] {
    return pg_rows(watch.get(), "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                                "wait_event_type = 'Lock'")[0][0] == "1";
  };
  ASSERT_TRUE(wait_for(waits_on_the_row)) << "the approved write never reached the row";
  // The driver is told to quit while the write waits. On its way out it records
  // the write abandoned, then waits for the write before it disconnects: the row
  // is let go only once that record is in the store, so the write cannot finish first.
  int exit_status = -1;
  std::thread quitting([&] { exit_status = d.client->close_and_wait(90s); });
  const auto recorded = [&] {
    return mcp_rig::sqlite_read(d.store(), "SELECT origin_approval, status, error_message FROM history "
                                           "WHERE sql = 'UPDATE c SET n = n + 1'");
  };
  const bool abandoned = wait_for([&] { return recorded().find("check the data") != std::string::npos; });
  const bool still_waiting = waits_on_the_row();
  exec("ROLLBACK");
  quitting.join();
  EXPECT_TRUE(abandoned) << recorded();
  EXPECT_TRUE(still_waiting) << "the write ended before it was recorded abandoned";
  EXPECT_EQ(exit_status, 0);
  agent.wait_for(30s);
  const auto history = recorded();
  EXPECT_NE(history.find("approved|"), std::string::npos) << history;
  EXPECT_NE(history.find("check the data"), std::string::npos) << history;
}

}  // namespace
}  // namespace quorvelin::testing

namespace quorvelin::testing {
namespace {

// Writes whose text the dialog would draw differently from how the engine
// reads it are refused before any request reaches the user: lines the engine
// ends without a drawn break, and look-alikes of SQL's punctuation outside
// literals. A write with the same characters inside a literal still reaches
// the dialog, unchanged.
void misread_writes_run(AgentDriver& d, const Json& config, bool cr_ends_line,
                        const std::function<std::string()>& counter) {
  d.serve();
  d.expose("db", config);
  const std::string looks = "Error [REJECTED]: the statement contains ";
  const std::string line = "Error [REJECTED]: the statement contains a line break the user would not see (";
  std::vector<std::pair<std::string, std::string>> refused{
      {"DELETE FROM c /* tidy *\u2215 WHERE n = 5 -- */", looks + "U+2215, which looks like '/'"},
      {"DELETE FROM c /* tidy *\u2044 WHERE n = 5 -- */", looks + "U+2044, which looks like '/'"},
      {"DELETE FROM c /* tidy \u2217/ WHERE n = 5 -- */", looks + "U+2217, which looks like '*'"},
      {"DELETE FROM c WHERE n = 5 -- x \u02bc", looks + "U+02BC, which looks like '''"},
      {"DELETE FROM c WHERE n = 5 -- x\vOR 1 = 1", line + "U+000B, a vertical tab)"},
      {"DELETE FROM c WHERE n = 5 -- x\fOR 1 = 1", line + "U+000C, a form feed)"},
      {"DELETE FROM c WHERE n = 5 -- x\u0085OR 1 = 1", line + "U+0085, a next-line character)"},
      {"DELETE FROM c WHERE n = 5 -- x\u2028OR 1 = 1", line + "U+2028, a line separator)"},
      {"DELETE FROM c WHERE n = 5 -- x\u2029OR 1 = 1", line + "U+2029, a paragraph separator)"},
  };
  if (cr_ends_line) {
    refused.push_back({"DELETE FROM c WHERE n = 5 -- keep the rest\rOR 1 = 1",
                       line + "U+000D, a carriage return without a line feed)"});
  }
  const std::string shown = "UPDATE c SET n = n + 1 WHERE 'caf\u00e9 *\u2215 na\u00efve \u2212 \u02bc' <> '' -- \u00e9t\u00e9";
  Json steps = Json::array();
  for (const auto& [statement, expected] : refused) {
    steps.push_back({{"call", "execute_statement"}, {"arguments", {{"connection", "db"}, {"statement", statement}}}});
  }
  steps.push_back({{"call", "execute_statement"}, {"arguments", {{"connection", "db"}, {"statement", shown}}}});
  TempDir scratch;
  ChildProcess agent({.argv = d.argv("steps.mjs", steps), .work_dir = kPeer}, scratch.path());
  // The first request the page hears of is the control: none of the others got there.
  auto request = d.next_request(agent);
  EXPECT_EQ(request["statement"], shown);
  d.answer(request, "deny");
  ASSERT_TRUE(agent.wait_for(90s).has_value());
  const auto seen = parse_output(agent.stdout_text());
  ASSERT_FALSE(seen.contains("error")) << seen["error"];
  const auto& r = seen["results"];
  ASSERT_EQ(r.size(), refused.size() + 1) << seen;
  for (std::size_t i = 0; i < refused.size(); ++i) {
    EXPECT_TRUE(text_of(r[i]).starts_with(refused[i].second)) << i << ": " << r[i];
  }
  EXPECT_TRUE(text_of(r[refused.size()]).starts_with("Error [DENIED]: ")) << r[refused.size()];
  EXPECT_EQ(counter(), "0");
  EXPECT_EQ(d.client->close_and_wait(), 0);
}

TEST(McpAgentsMisread, SqliteRefusesWritesTheDialogWouldDrawDifferently) {
  ASSERT_TRUE(peers_installed()) << "run scripts/install-node-peers.sh first";
  AgentDriver d;
  const auto file = d.home.path() / "shop.db";
  make_counter(file);
  misread_writes_run(d, {{"type", "sqlite"}, {"filePath", file.string()}}, false,
                     [&] { return mcp_rig::sqlite_read(file, "SELECT n FROM c"); });
}

class McpAgentsMisreadPostgres : public PostgresTest {};

TEST_F(McpAgentsMisreadPostgres, RefusesWritesTheDialogWouldDrawDifferently) {
  ASSERT_TRUE(peers_installed());
  exec("CREATE TABLE c (n integer); INSERT INTO c VALUES (0)");
  AgentDriver d;
  misread_writes_run(d, postgres_config(server(), database()), true,
                     [&] { return rows("SELECT n FROM c")[0][0].value_or("NULL"); });
}

class McpAgentsMisreadMariadb : public MariadbTest {};

TEST_F(McpAgentsMisreadMariadb, RefusesWritesTheDialogWouldDrawDifferently) {
  ASSERT_TRUE(peers_installed());
  exec("CREATE TABLE c (n integer)");
  exec("INSERT INTO c VALUES (0)");
  AgentDriver d;
  misread_writes_run(d, mariadb_config(server(), database()), false,
                     [&] { return rows("SELECT n FROM c")[0][0].value_or("NULL"); });
}

}  // namespace
}  // namespace quorvelin::testing

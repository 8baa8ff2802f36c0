// An Oracle connection driven exactly as the page drives it, through the headless
// driver, with the fake client library as the connection's client folder: the
// driver locates it, the real loader opens it and the statement layer talks to it.
// The fake answers from a script file and writes, at the driver's exit, what was
// left allocated and what was misused.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/headless_client.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class OracleOciThroughDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(client_dir());
    fs::copy_file(fs::path(QV_BINARY_DIR) / "oracle_fake" / "libclntsh.so", client_dir() / "libclntsh.so");
    std::ofstream(script()) << kScript;
    driver_ = std::make_unique<HeadlessClient>(
        home_.path(), std::vector<std::string>{"QVFAKE_SCRIPT=" + script().string(),
                                               "QVFAKE_REPORT=" + report().string()});
  }
  fs::path client_dir() const { return work_.path() / "instantclient"; }
  fs::path script() const { return work_.path() / "script.tsv"; }
  fs::path report() const { return work_.path() / "report.txt"; }

  std::string create(const std::string& user) {
    Json config = {{"type", "oracle"},
                   {"host", "127.0.0.1"},
                   {"port", 1521},
                   {"database", "FREEPDB1"},
                   {"auth", {{"type", "password"}, {"username", user}, {"password", "tiger"}}},
                   {"options", {{"oracleInstantClientDir", client_dir().string()}, {"oracleInstantClientMajor", 23}}}};
    auto created = driver_->call("connections_create",
                                 Json{{"data", {{"name", "ora"}, {"type", "oracle"}, {"config", config}}}});
    EXPECT_TRUE(created.ok) << created.value.dump();
    return created.value.value("id", "");
  }

  // Fields are separated by tabs; the paged form is what the driver sends for a
  // plain read.
  static constexpr const char* kScript =
      "statement\tSELECT * FROM (\\nSELECT id, name FROM emp\\n) qv_page OFFSET 0 ROWS FETCH FIRST 500 ROWS ONLY\n"
      "column\tID\t2\t22\n"
      "column\tNAME\t1\t20\n"
      "row\t1\tann\n"
      "row\t2\t\\N\n"
      "row\t3\tbo\n"
      "statement\tSELECT id, name FROM big\n"
      "column\tID\t2\t22\n"
      "column\tNAME\t1\t20\n"
      "rows\t1200\n"
      "statement\tSELECT slow FROM dual\n"
      "column\tSLOW\t2\t22\n"
      "block\n"
      "statement\tUPDATE emp SET name = 'x' WHERE id < 3\n"
      "count\t2\n";
  TempDir home_;
  TempDir work_;
  std::unique_ptr<HeadlessClient> driver_;
};

TEST_F(OracleOciThroughDriver, ConnectQueryStreamCancelAndCommit) {
  const std::string id = create("scott");
  auto connected = driver_->call("connections_connect", Json{{"id", id}});
  ASSERT_TRUE(connected.ok) << connected.value.dump();

  auto result = driver_->call("db_queries_execute", Json{{"connectionId", id}, {"query", "SELECT id, name FROM emp"}});
  ASSERT_TRUE(result.ok) << result.value.dump();
  // A NUMBER of no declared precision is a decimal, sent as its exact text.
  EXPECT_EQ(result.value["rows"], Json::parse(R"([["1","ann"],["2",null],["3","bo"]])")) << result.value.dump();

  // 1,200 rows stream in pages; the statement layer fetches them 100 at a time.
  const int stream = driver_->send("db_queries_execute_stream",
                                   Json{{"connectionId", id},
                                        {"query", "SELECT id, name FROM big"},
                                        {"options", {{"queryId", "stream-1"}, {"autoLimit", {{"mode", "disabled"}}}}},
                                        {"onEvent", "__CHANNEL__:s1"}});
  auto messages = driver_->wait_channel("s1", [](const Json& m) {
    auto type = m.value("type", "");
    return type == "done" || type == "error";
  });
  ASSERT_TRUE(driver_->wait_answer(stream).ok);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["type"], "done") << messages.back().dump();
  std::size_t streamed = 0;
  Json last_row;
  for (const auto& m : messages) {
    if (m["type"] != "rows") continue;
    streamed += m["data"]["rows"].size();
    if (!m["data"]["rows"].empty()) last_row = m["data"]["rows"].back();
  }
  EXPECT_EQ(streamed, 1200u);
  EXPECT_EQ(messages.back()["data"]["totalStreamed"], 1200);
  EXPECT_EQ(last_row, Json::parse(R"(["1200","name 1200"])"));

  // A statement that runs until it is broken off.
  const int slow = driver_->send("db_queries_execute_stream",
                                 Json{{"connectionId", id},
                                      {"query", "SELECT slow FROM dual"},
                                      {"options", {{"queryId", "slow-1"}, {"autoLimit", {{"mode", "disabled"}}}}},
                                      {"onEvent", "__CHANNEL__:s2"}});
  bool running = false;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !running && std::chrono::steady_clock::now() < end;) {
    running = read_file(report()).find("execute SELECT slow FROM dual") != std::string::npos;
    if (!running) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(running);
  std::this_thread::sleep_for(50ms);
  auto cancelled = driver_->call("db_queries_cancel", Json{{"queryId", "slow-1"}});
  ASSERT_TRUE(cancelled.ok) << cancelled.value.dump();
  auto slow_messages = driver_->wait_channel("s2", [](const Json& m) {
    auto type = m.value("type", "");
    return type == "done" || type == "error";
  });
  driver_->wait_answer(slow);
  ASSERT_FALSE(slow_messages.empty());
  EXPECT_EQ(slow_messages.back()["type"], "error") << slow_messages.back().dump();

  // A transaction in a tab's session, committed.
  ASSERT_TRUE(driver_->call("sessions_create", Json{{"sessionId", "tab-1"}}).ok);
  ASSERT_TRUE(driver_->call("sessions_set_connection", Json{{"sessionId", "tab-1"}, {"connectionId", id}}).ok);
  auto begun = driver_->call("sessions_begin_transaction", Json{{"sessionId", "tab-1"}});
  ASSERT_TRUE(begun.ok) << begun.value.dump();
  auto wrote = driver_->call("sessions_execute_query",
                             Json{{"sessionId", "tab-1"}, {"query", "UPDATE emp SET name = 'x' WHERE id < 3"}});
  ASSERT_TRUE(wrote.ok) << wrote.value.dump();
  EXPECT_EQ(read_file(report()).find("commit"), std::string::npos) << "committed inside the transaction";
  auto committed = driver_->call("sessions_commit_transaction", Json{{"sessionId", "tab-1"}});
  ASSERT_TRUE(committed.ok) << committed.value.dump();
  EXPECT_TRUE(driver_->call("sessions_close", Json{{"sessionId", "tab-1"}}).ok);
  ASSERT_TRUE(driver_->call("connections_disconnect", Json{{"id", id}}).ok);
  EXPECT_EQ(driver_->close_and_wait(), 0);

  auto log = read_file(report());
  EXPECT_NE(log.find("connect scott@//127.0.0.1:1521/FREEPDB1"), std::string::npos) << log;
  EXPECT_NE(log.find("break"), std::string::npos) << log;
  EXPECT_NE(log.find("commit"), std::string::npos) << log;
  // At exit only the process's one environment is left: every session, statement,
  // define and LOB handle came back, and nothing was misused.
  EXPECT_NE(log.find("end live=1 env=1 faults=0 first=\n"), std::string::npos) << log;
}

TEST_F(OracleOciThroughDriver, ARefusedLoginIsTheServersError) {
  const std::string id = create("denied");
  auto connected = driver_->call("connections_connect", Json{{"id", id}});
  ASSERT_FALSE(connected.ok);
  EXPECT_NE(connected.value.dump().find("ORA-01017"), std::string::npos) << connected.value.dump();
  EXPECT_EQ(driver_->close_and_wait(), 0);
  auto log = read_file(report());
  EXPECT_NE(log.find("end live=1 env=1 faults=0 first=\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace quorvelin::testing

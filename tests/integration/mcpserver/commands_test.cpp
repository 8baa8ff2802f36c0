// The five MCP server commands through the headless driver, as the settings
// page sends them: what they answer, what they save (read back with sqlite3),
// and what the endpoint then does.
#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "server_rig.h"
#include "support/child_process.h"

namespace quorvelin::testing {
namespace {

using namespace std::chrono_literals;
using mcp_rig::Driver;
using mcp_rig::HeldPort;

// Comparing the serialized text, not parsed fields, also pins the key order and makes a left-out
// key fail where null is expected.
TEST(McpServerCommands, StatusOfAFreshInstallationHasNullsNotGaps) {
  Driver d;
  EXPECT_EQ(d.status().dump(),
            R"({"enabled":false,"running":false,"port":5225,"endpoint":null,"lastError":null,"recentLogs":[]})");
  // The defaults stand in the store as text, so a boolean reads back as "false" and the port as
  // "5225".
  EXPECT_EQ(d.setting("mcp.enabled"), "false");
  EXPECT_EQ(d.setting("mcp.port"), "5225");
  EXPECT_EQ(d.client->close_and_wait(), 0);
}

// The steps build on one another: refusals leave the default, a save while off moves only the
// setting, and the later restart, failed move and real move are each judged against the port the
// step before left running.
TEST(McpServerCommands, PortIsCheckedSavedAndMovesTheRunningServer) {
  Driver d;
  // Refused by the dispatcher or by the port rule, before anything changes.
  for (const Json& bad : {Json(65536), Json(-1), Json(1.5), Json("2000"), Json(nullptr)}) {
    auto answer = d.call("mcp_set_port", {{"port", bad}});
    EXPECT_FALSE(answer.ok) << bad;
    EXPECT_TRUE(answer.value.is_string()) << "the dispatcher's argument text for " << bad << ": " << answer.value;
  }
  // 1023 is a well-formed integer, so it reaches the port rule and gets a structured error with a
  // code. The values in the loop above get plain text instead. The context carries the port as a
  // string.
  auto low = d.call("mcp_set_port", {{"port", 1023}});
  EXPECT_FALSE(low.ok);
  EXPECT_EQ(low.value, (Json{{"code", "MCP_002"},
                             {"message", "MCP server port must be between 1024 and 65535"},
                             {"context", {{"port", "1023"}}},
                             {"category", "SYSTEM"}}));
  // Read once after all six refusals: had one of them been saved, the default would be gone.
  EXPECT_EQ(d.setting("mcp.port"), "5225");

  // Switched off: only saved.
  auto lowest = d.call("mcp_set_port", {{"port", 1024}});
  // 1024 is the lowest port the rule accepts, one above the refused 1023.
  ASSERT_TRUE(lowest.ok) << lowest.value;
  EXPECT_EQ(lowest.value["port"], 1024);
  EXPECT_EQ(lowest.value["running"], false);
  EXPECT_EQ(d.setting("mcp.port"), "1024");
  EXPECT_EQ(d.setting("mcp.enabled"), "false");

  const int first = free_loopback_port();
  ASSERT_TRUE(d.call("mcp_set_port", {{"port", first}}).ok);
  // A status of 0 means that no HTTP answer came at all, which is how the tests recognise a closed
  // port.
  EXPECT_EQ(mcp_rig::healthz_status(first), 0u) << "nothing listens while off";
  auto on = d.call("mcp_set_enabled", {{"enabled", true}});
  ASSERT_TRUE(on.ok) << on.value;
  EXPECT_EQ(on.value["endpoint"], mcp_rig::endpoint_of(first));
  EXPECT_EQ(mcp_rig::healthz_status(first), 200u);

  // The same port restarts the server.
  auto same = d.call("mcp_set_port", {{"port", first}});
  ASSERT_TRUE(same.ok) << same.value;
  // The whole log is compared. The first entry comes from enabling, the other two from the
  // restart, so the two saves made while the server was off must have logged nothing.
  EXPECT_EQ(mcp_rig::log_messages(same.value),
            (std::vector<std::string>{"listening on " + mcp_rig::endpoint_of(first), "stopped",
                                      "listening on " + mcp_rig::endpoint_of(first)}));

  // A busy port: refused, the server stays where it was, nothing saved.
  HeldPort held;
  // The held port is valid by the port rule, so the refusal comes from the bind: MCP_001 with the
  // system's reason, not MCP_002.
  auto busy = d.call("mcp_set_port", {{"port", held.port()}});
  ASSERT_FALSE(busy.ok);
  EXPECT_EQ(busy.value["code"], "MCP_001");
  EXPECT_EQ(busy.value["message"], "Could not start the MCP server on that port");
  EXPECT_EQ(busy.value["context"]["port"], std::to_string(held.port()));
  EXPECT_EQ(busy.value["context"]["reason"], "Address already in use");
  auto after_busy = d.status();
  EXPECT_EQ(after_busy["running"], true);
  // Status gives the port still being served, while lastError names the one that failed. A failed
  // move is thus visible without the running state changing.
  EXPECT_EQ(after_busy["port"], first);
  EXPECT_EQ(after_busy["endpoint"], mcp_rig::endpoint_of(first));
  EXPECT_EQ(after_busy["lastError"],
            mcp_rig::bind_text(held.port()));
  EXPECT_EQ(mcp_rig::log_messages(after_busy).back(), "ERROR " + after_busy["lastError"].get<std::string>());
  EXPECT_EQ(d.setting("mcp.port"), std::to_string(first));
  EXPECT_EQ(mcp_rig::healthz_status(first), 200u);

  // Another free port: the server moves, the old one is closed.
  const int second = free_loopback_port();
  auto moved = d.call("mcp_set_port", {{"port", second}});
  ASSERT_TRUE(moved.ok) << moved.value;
  EXPECT_EQ(moved.value["endpoint"], mcp_rig::endpoint_of(second));
  EXPECT_EQ(moved.value["lastError"], nullptr) << "a successful start clears it";
  EXPECT_EQ(d.setting("mcp.port"), std::to_string(second));
  EXPECT_EQ(mcp_rig::healthz_status(second), 200u);
  // Both ports are probed because a move that only opened the new listener would pass the check on
  // the second port and leave two servers running.
  EXPECT_EQ(mcp_rig::healthz_status(first), 0u);
  EXPECT_EQ(d.client->close_and_wait(), 0);
}

TEST(McpServerCommands, EnablingSavesOnlyAServerThatRuns) {
  Driver d;
  HeldPort held;
  // Saving a port that is in use succeeds here because the server is off and nothing tries to bind
  // it. The conflict shows only on enabling.
  ASSERT_TRUE(d.call("mcp_set_port", {{"port", held.port()}}).ok);
  auto busy = d.call("mcp_set_enabled", {{"enabled", true}});
  ASSERT_FALSE(busy.ok);
  EXPECT_EQ(busy.value["code"], "MCP_001");
  // The switch is saved only once the server has started. If it were saved first, this failure
  // would leave "true" in the store with nothing running.
  EXPECT_EQ(d.setting("mcp.enabled"), "false");
  auto failed = d.status();
  EXPECT_EQ(failed["enabled"], false);
  EXPECT_EQ(failed["running"], false);
  EXPECT_EQ(failed["endpoint"], nullptr);
  EXPECT_EQ(failed["lastError"], mcp_rig::bind_text(held.port()));

  // Frees the port so that the same request can now succeed. The object stays in scope because its
  // port number is still used for the probes below.
  held.release();
  auto on = d.call("mcp_set_enabled", {{"enabled", true}});
  ASSERT_TRUE(on.ok) << on.value;
  EXPECT_EQ(on.value["enabled"], true);
  EXPECT_EQ(on.value["running"], true);
  EXPECT_EQ(d.setting("mcp.enabled"), "true");
  const auto token = d.token();
  EXPECT_EQ(mcp_rig::initialize_status(held.port(), token), 200u);

  // Already running on the saved port: no restart, the token stays valid.
  auto again = d.call("mcp_set_enabled", {{"enabled", true}});
  ASSERT_TRUE(again.ok);
  // A restart would add "stopped" and "listening on" entries, so an unchanged log shows that the
  // running server was left alone.
  EXPECT_EQ(again.value["recentLogs"], on.value["recentLogs"]);
  EXPECT_EQ(mcp_rig::initialize_status(held.port(), token), 200u);

  auto off = d.call("mcp_set_enabled", {{"enabled", false}});
  ASSERT_TRUE(off.ok) << off.value;
  EXPECT_EQ(off.value["running"], false);
  EXPECT_EQ(off.value["endpoint"], nullptr);
  EXPECT_EQ(mcp_rig::log_messages(off.value).back(), "stopped");
  EXPECT_EQ(d.setting("mcp.enabled"), "false");
  EXPECT_EQ(mcp_rig::healthz_status(held.port()), 0u);

  // Nothing runs: still saved off, nothing logged.
  auto twice = d.call("mcp_set_enabled", {{"enabled", false}});
  ASSERT_TRUE(twice.ok);
  EXPECT_EQ(twice.value["recentLogs"], off.value["recentLogs"]);
  EXPECT_EQ(twice.value["running"], false);

  // The setting is stored as the text "true", but the command takes only a JSON boolean. The
  // switch is off at this point, so a converted string would show as "true" in the store.
  auto text = d.call("mcp_set_enabled", {{"enabled", "true"}});
  EXPECT_FALSE(text.ok);
  EXPECT_TRUE(text.value.is_string()) << text.value;
  EXPECT_EQ(d.setting("mcp.enabled"), "false");
  EXPECT_EQ(d.client->close_and_wait(), 0);
}

TEST(McpServerCommands, TokenIsCreatedOnceAndRotatedWithoutARestart) {
  Driver d;
  ASSERT_TRUE(d.status().is_object()) << "the store is set up";
  // Starting up and answering a status request create no token. The first request for it does, and
  // the next one returns the same value.
  EXPECT_EQ(mcp_rig::sqlite_read(d.store(), "SELECT count(*) FROM app_secrets"), "0");
  const auto token = d.token();
  // regex_match must cover the whole string, so this means exactly 64 lowercase hex digits, which
  // is 32 bytes.
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
  EXPECT_EQ(d.token(), token);
  const auto row = mcp_rig::sqlite_read(d.store(), "SELECT value FROM app_secrets WHERE key = 'mcp.token'");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // next check makes sure the readable token does not follow the prefix.
  EXPECT_EQ(row.rfind("enc:v2:", 0), 0u) << "kept enciphered";
  EXPECT_EQ(row.find(token), std::string::npos);

  // Off: only the stored token changes.
  auto rotated = d.call("mcp_rotate_token");
  ASSERT_TRUE(rotated.ok) << rotated.value;
  EXPECT_EQ(rotated.value["running"], false);
  // The list has a single entry, so creating and reading the token earlier left no trace in the
  // log.
  EXPECT_EQ(mcp_rig::log_messages(rotated.value), std::vector<std::string>{"access token regenerated"});
  const auto second = d.token();
  EXPECT_NE(second, token);
  EXPECT_NE(mcp_rig::sqlite_read(d.store(), "SELECT value FROM app_secrets WHERE key = 'mcp.token'"), row);

  const int port = d.serve();
  EXPECT_EQ(mcp_rig::initialize_status(port, second), 200u);
  // The server starts with the token stored at that time, so the one replaced while it was off
  // gets 401.
  EXPECT_EQ(mcp_rig::initialize_status(port, token), 401u);

  // Running: the old token is refused at once, the new one passes, same server.
  auto live = d.call("mcp_rotate_token");
  ASSERT_TRUE(live.ok) << live.value;
  const auto third = d.token();
  EXPECT_NE(third, second);
  EXPECT_EQ(mcp_rig::initialize_status(port, second), 401u);
  EXPECT_EQ(mcp_rig::initialize_status(port, third), 200u);
  // The log also holds the entry from the first rotation, but "listening on" came after it.
  // Finding the rotation text last therefore proves a new entry.
  const auto messages = mcp_rig::log_messages(live.value);
  EXPECT_EQ(messages.back(), "access token regenerated");
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "stopped"), 0) << "no restart";
  EXPECT_EQ(live.value["endpoint"], mcp_rig::endpoint_of(port));

  // Off closes the listener with the token.
  ASSERT_TRUE(d.call("mcp_set_enabled", {{"enabled", false}}).ok);
  // 0 and not 401: the connection itself fails, although the token is the current one.
  EXPECT_EQ(mcp_rig::initialize_status(port, third), 0u);
  EXPECT_EQ(d.client->close_and_wait(), 0);
}

TEST(McpServerCommands, HandEditedSettingsReadAsTheirRule) {
  Driver d;
  // The edits below are UPDATE statements, which change nothing if the rows do not exist yet, so
  // the driver has to set up the store first.
  ASSERT_TRUE(d.status().is_object());
  // One pair of stored texts and what status must make of them.
  struct Case {
    const char* enabled;
    const char* port;
    bool reads_enabled;
    int reads_port;
  };
  // Only the exact text "true" switches on: "True", "1", "yes" and "true " with its trailing space
  // all read as off. For the port, a plus sign or leading zero still gives 8080, while "52x5", an
  // empty text, 65536 and 1023 fall back to 5225.
  for (const Case& c : {Case{"True", "+8080", false, 8080}, Case{"1", "08080", false, 8080},
                        Case{"true", "52x5", true, 5225}, Case{"yes", "", false, 5225},
                        Case{"true ", "65536", false, 5225}, Case{"false", "1023", false, 5225}}) {
    // The rows change behind a running driver, so each status has to read the store again. A copy
    // kept from launch would fail from the first case on.
    mcp_rig::sqlite_read(d.store(), std::string("UPDATE user_settings SET value = '") + c.enabled +
                                        "' WHERE key = 'mcp.enabled'; UPDATE user_settings SET value = '" + c.port +
                                        "' WHERE key = 'mcp.port'");
    auto status = d.status();
    EXPECT_EQ(status["enabled"], c.reads_enabled) << c.enabled;
    EXPECT_EQ(status["port"], c.reads_port) << c.port;
  }
  EXPECT_EQ(d.client->close_and_wait(), 0);
}

TEST(McpServerCommands, FailedSaveAfterAMoveRestoresTheOldPortOrSaysWhyNot) {
  // Both runs are the same up to the failed save. They differ in whether the server can get its
  // old port back afterwards.
  for (const bool old_port_taken : {false, true}) {
    SCOPED_TRACE(old_port_taken ? "the old port is taken meanwhile" : "the old port is free");
    Driver d;
    const int first = d.serve();
    const auto token = d.token();

    // Another process holds the store's write lock: reads go on, the save times out.
    TempDir scratch;
    // sqlite3 runs the -cmd statement first, which takes the write lock, then stays in the sleep
    // with the transaction open. The lock goes when the process ends after about nine seconds, so
    // the save has to give up sooner than that.
    ChildProcess locker({.argv = {find_program("sqlite3"), "-cmd", "BEGIN IMMEDIATE", d.store().string(),
                                  ".shell sleep 9"}},
                        scratch.path());
    // Waits for the child process to have the lock, with 20 ms between tries. A port change sent
    // earlier could be saved before the lock is taken, and there would be no failure to recover
    // from.
    for (int i = 0; i < 100; ++i) {
      // A write lock held elsewhere makes the probe fail before it prints "free".
      if (mcp_rig::sqlite_read(d.store(), "PRAGMA busy_timeout = 0; BEGIN IMMEDIATE; SELECT 'free'; ROLLBACK")
              .find("free") == std::string::npos)
        break;
      std::this_thread::sleep_for(20ms);
    }
    const int second = free_loopback_port();
    // Sent without waiting for the answer, so that the test can act while the save is blocked. The
    // answer is collected by its id further down.
    const int id = d.client->send("mcp_set_port", {{"port", second}});
    // Declared outside the branch so that the port stays taken until the end of this round, and so
    // through the server's attempt to restore it.
    std::optional<HeldPort> thief;
    if (old_port_taken) {
      // While the save waits for the lock, the moved server runs and the old port is free.
      for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
           mcp_rig::healthz_status(first) != 0 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(10ms);
      // Can bind only after the server has left the old port, which is why the loop above waits
      // for its probe to give 0.
      thief.emplace(first);
    }
    auto moved = d.client->wait_answer(id);
    ASSERT_FALSE(moved.ok);
    // The error is that of the failed save, not MCP_001: the move to the new port had itself
    // worked.
    EXPECT_EQ(moved.value["code"], "SYS_004") << moved.value;
    auto status = d.status();
    // Holds in both runs. When the old port was taken, the saved port and the served one therefore
    // differ.
    EXPECT_EQ(d.setting("mcp.port"), std::to_string(first));
    if (!old_port_taken) {
      EXPECT_EQ(status["endpoint"], mcp_rig::endpoint_of(first)) << status;
      EXPECT_EQ(mcp_rig::healthz_status(second), 0u);
      EXPECT_EQ(mcp_rig::initialize_status(first, token), 200u);
    } else {
      // The restore failed: the moved server is left running, and the log says so.
      EXPECT_EQ(status["endpoint"], mcp_rig::endpoint_of(second)) << status;
      EXPECT_EQ(status["lastError"], "could not restore the server on port " + std::to_string(first) +
                                         ": Could not start the MCP server on that port");
      const auto messages = mcp_rig::log_messages(status);
      ASSERT_GE(messages.size(), 2u);
      // The failed bind logs its own error before the restore message, so it is the entry before
      // the last. The size check above keeps the index from wrapping around.
      EXPECT_EQ(messages[messages.size() - 2], "ERROR " + mcp_rig::bind_text(first));
      EXPECT_EQ(mcp_rig::initialize_status(second, token), 200u);
    }
    // The nine-second sleep ends well within this limit, so the locking process is gone before the
    // driver is closed.
    EXPECT_TRUE(locker.wait_for(20s).has_value());
    EXPECT_EQ(d.client->close_and_wait(), 0);
  }
}

TEST(McpServerCommands, DriverExitsAtEndOfInputWhileTheServerRuns) {
  Driver d;
  const int port = d.serve();
  // An idle agent connection stays open across the exit.
  RawHttpClient idle(static_cast<std::uint16_t>(port));
  const auto begin = std::chrono::steady_clock::now();
  // The wait is longer than the 5 s limit checked next, so an exit that used up the 10 s grace
  // would still be collected and then fail on its time.
  EXPECT_EQ(d.client->close_and_wait(20s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s) << "well inside the runtime's 10 s grace";
  EXPECT_EQ(mcp_rig::healthz_status(port), 0u);
}

TEST(McpServerCommands, EnabledSettingStartsTheServerAtLaunch) {
  // Outlives both clients, since the second one must find the settings the first one saved.
  TempDir home;
  const int port = free_loopback_port();
  {
    HeadlessClient first(home.path());
    ASSERT_TRUE(first.call("mcp_set_port", {{"port", port}}).ok);
    ASSERT_TRUE(first.call("mcp_set_enabled", {{"enabled", true}}).ok);
    // Closed while the server is on: ending the driver must not save the switch as off, or the
    // next launch would start nothing.
    EXPECT_EQ(first.close_and_wait(), 0);
  }
  HeadlessClient again(home.path());
  Json status;
  // The server may come up after the driver's first answer, so status is polled for about four
  // seconds. The last answer is kept, and a start that never came fails on the endpoint below.
  for (int i = 0; i < 200; ++i) {
    status = again.call("mcp_get_status").value;
    if (status["running"] == true) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status["endpoint"], mcp_rig::endpoint_of(port)) << status;
  EXPECT_EQ(mcp_rig::healthz_status(port), 200u);
  EXPECT_EQ(again.close_and_wait(), 0);
}

}  // namespace
}  // namespace quorvelin::testing

namespace quorvelin::testing {
namespace {

// Many changes are in flight at once, so the test checks that server, status and store agree
// rather than expecting one particular result.
TEST(McpServerCommands, ConcurrentChangesLeaveOneServerWhereTheSettingsSay) {
  mcp_rig::Driver d;
  const int a = d.serve();
  const int b = free_loopback_port();
  std::vector<int> ids;
  // Twelve rounds send 36 requests before an answer is read. Even rounds ask for port b and odd
  // ones for a; rounds 1, 4, 7 and 10 switch the server off. Round 1, for example, asks for port
  // a, a new token and off.
  for (int i = 0; i < 12; ++i) {
    ids.push_back(d.client->send("mcp_set_port", {{"port", i % 2 == 0 ? b : a}}));
    ids.push_back(d.client->send("mcp_rotate_token"));
    ids.push_back(d.client->send("mcp_set_enabled", {{"enabled", i % 3 != 1}}));
  }
  for (int id : ids) {
    auto answer = d.client->wait_answer(id);
    EXPECT_TRUE(answer.ok) << answer.value;
  }
  // Whichever came last, the state is one the settings describe.
  auto settled = d.status();
  const int saved = std::stoi(d.setting("mcp.port"));
  EXPECT_EQ(settled["port"], saved);
  EXPECT_EQ(d.setting("mcp.enabled"), settled["running"] == true ? "true" : "false") << settled;
  EXPECT_EQ(mcp_rig::healthz_status(saved), settled["running"] == true ? 200u : 0u);
  // The port that was not saved must be closed whether or not the server ended up running.
  EXPECT_EQ(mcp_rig::healthz_status(saved == a ? b : a), 0u);

  // Starts the server if the mix ended with it off and changes nothing if it is running, so the
  // checks below have one known state to work from.
  ASSERT_TRUE(d.call("mcp_set_enabled", {{"enabled", true}}).ok);
  auto status = d.status();
  ASSERT_EQ(status["running"], true) << status;
  const int port = status["port"].get<int>();
  EXPECT_EQ(status["endpoint"], mcp_rig::endpoint_of(port));
  EXPECT_EQ(d.setting("mcp.port"), std::to_string(port));
  EXPECT_EQ(d.setting("mcp.enabled"), "true");
  const int other = port == a ? b : a;
  EXPECT_EQ(mcp_rig::initialize_status(port, d.token()), 200u);
  EXPECT_EQ(mcp_rig::healthz_status(other), 0u) << "no second server left behind";
  EXPECT_EQ(d.client->close_and_wait(), 0);
}

}  // namespace
}  // namespace quorvelin::testing

namespace quorvelin::testing {
namespace {

TEST(McpServerCommands, ATokenThatDoesNotDecipherBindsNothing) {
  mcp_rig::Driver d;
  ASSERT_TRUE(d.status().is_object());
  const int port = free_loopback_port();
  ASSERT_TRUE(d.call("mcp_set_port", {{"port", port}}).ok);
  // No token has been asked for yet, so there is no row in the way. The value has the usual prefix
  // but cannot be deciphered, which makes the token damaged rather than absent.
  mcp_rig::sqlite_read(d.store(), "INSERT INTO app_secrets (key, value, updated_at) VALUES ('mcp.token', "
                                  "'enc:v2:AAAAdamaged', '2026-01-01T00:00:00Z')");
  const Json mcp003 = {{"code", "MCP_003"}, {"message", "The MCP access token is unavailable"}, {"category", "SYSTEM"}};
  auto on = d.call("mcp_set_enabled", {{"enabled", true}});
  EXPECT_FALSE(on.ok);
  EXPECT_EQ(on.value, mcp003);
  // Asking for the token reports the same error and does not quietly create a new one, as it would
  // with no row.
  EXPECT_EQ(d.call("mcp_get_token").value, mcp003);
  EXPECT_EQ(mcp_rig::healthz_status(port), 0u) << "nothing bound";
  EXPECT_EQ(d.setting("mcp.enabled"), "false");
  auto status = d.status();
  // The token is needed before the port is bound, so there is neither a "listening on" nor an
  // ERROR entry. A busy port, in contrast, sets lastError.
  EXPECT_EQ(status["recentLogs"], Json::array()) << "nothing logged";
  EXPECT_EQ(status["lastError"], nullptr);
  // A renewal replaces the damaged row, and the server starts.
  ASSERT_TRUE(d.call("mcp_rotate_token").ok);
  ASSERT_TRUE(d.call("mcp_set_enabled", {{"enabled", true}}).ok);
  // Rotation works without reading the old value, which makes it the way out of this state.
  EXPECT_EQ(mcp_rig::initialize_status(port, d.token()), 200u);
  EXPECT_EQ(d.client->close_and_wait(), 0);
}

}  // namespace
}  // namespace quorvelin::testing

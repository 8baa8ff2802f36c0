// The MCP server's lifecycle over the application's real start-up, with the
// supervisor on a manual clock and real listeners on free loopback ports.
#include <sqlite3.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "../mcpcalls/agent_rig.h"
#include "base/error/app_error.h"
#include "services/connections/connection_service.h"
#include "services/mcp/mcp_lifecycle.h"
#include "services/settings/settings_service.h"
#include "server_rig.h"

namespace quorvelin::testing {
namespace {

using namespace std::chrono_literals;
using services::mcp::ApprovalState;
using services::mcp::McpLifecycle;
namespace lc = services::mcp::lifecycle;

// Drives the MCP server's lifecycle through start, stop, restart, supervision and approval
// revocation, and judges it by its log, its status and real HTTP requests. The fixture builds the
// application core, an approval store and the lifecycle around one manual clock, so supervisor
// checks and approval lapses come due when a test advances that clock, while sockets and
// background threads run in real time. Tests therefore pair a clock step with a real-time poll.
// Direct calls that start or stop the server are made under the operation lock, and teardown stops
// the supervisor before the server.
std::vector<std::string> messages_of(McpLifecycle& lifecycle) {
  std::vector<std::string> out;
  // The cut drops the nine-character time stamp, so "12:00:00 stopped" becomes "stopped" and whole
  // logs can be compared. A line shorter than nine characters makes substr throw, which fails the
  // test.
  for (const auto& line : lifecycle.log_snapshot().recent) out.push_back(line.substr(9));
  return out;
}

// Polls in real time on the steady clock, not on the fixture's manual clock, because it waits for
// other threads to finish their work. The condition is run many times, so it must be cheap and
// free of side effects.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline catches a condition that became true during the final 10 ms
  // sleep.
  return done();
}

// Shuts the listening socket on `port` down under the server's feet, as a failing
// network stack would: its accept then fails for good.
bool break_listener(int port) {
  // The server runs inside the test process, so its listening socket is among this process's own
  // descriptors.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    int listening = 0;
    socklen_t size = sizeof listening;
    // getsockopt fails on descriptors that are not sockets, such as files or the directory being
    // read here. The listening flag also rules out accepted connections, which share the
    // listener's local port.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) continue;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) continue;
    // shutdown ends the listening but leaves the descriptor open and owned by the server. Closing
    // it here would free the number for reuse while the server still holds it.
    if (ntohs(addr.sin_port) == port) return ::shutdown(fd, SHUT_RDWR) == 0;
  }
  return false;
}

// Gives each test its own data directory, application core, approval store and lifecycle. No
// server or supervisor runs until a test starts one.
class McpLifecycleRun : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_ = std::make_unique<AgentCore>(dir_.path() / "data");
    // The store and the lifecycle get the same clock, so one advance moves both approval ages and
    // supervisor checks.
    store_ = std::make_shared<services::mcp::ApprovalStore>(services::mcp::ApprovalDurations{}, clock_);
    auto deps = services::mcp::McpDeps::of(rig_->app(), std::make_shared<services::mcp::CallLimiter>(), store_);
    lifecycle_ = std::make_shared<McpLifecycle>(deps, services::mcp::LifecycleOptions{.clock = &clock_});
  }
  void TearDown() override {
    // The supervisor goes first: a check that ran after the server had stopped could start it
    // again while the setting is still on.
    lc::stop_supervisor(*lifecycle_);
    {
      // The inner block releases the guard before the lifecycle it was taken from is let go.
      auto guard = lifecycle_->operation_lock().lock();
      lc::stop_server(*lifecycle_);
    }
    lifecycle_.reset();
    rig_->core->shutdown();
    // A stopped supervisor is a detached task that may still be leaving clock_.
    EXPECT_TRUE(clock_.wait_until_no_thread_sleeps(10s)) << "a task still sleeps on the test's clock";
  }

  const lib::Storage& storage() { return *rig_->app().storage; }
  // Holds the operation lock for the whole start. When the port is busy start_server throws, and
  // unwinding releases the guard.
  void start(int port) {
    auto guard = lifecycle_->operation_lock().lock();
    lc::start_server(*lifecycle_, port);
  }
  // Files a write request that stays pending until something answers, revokes or lapses it.
  // Statement and client are the same in each request, so tests tell requests apart by connection
  // id and by the returned approval id.
  std::string request_write(const std::string& connection_id) {
    services::mcp::WriteRequest r;
    r.connection.id = connection_id;
    r.statement = "UPDATE t SET a = 1";
    r.client = "agent";
    return store_->request(r).value();
  }
  ApprovalState::Kind state(const std::string& id) { return store_->state(id)->kind; }
  // Lets the supervisor run one check and waits until it has.
  void next_check(std::function<bool()> done) {
    // The supervisor must already be asleep when the clock moves. If it went to sleep after the
    // advance, it would count its 15 s from the new time and the check would not come.
    clock_.wait_for_sleepers(1);
    clock_.advance(15s);
    EXPECT_TRUE(eventually(done)) << ::testing::PrintToString(messages_of(*lifecycle_));
  }

  TempDir dir_;
  // Members are destroyed in reverse order, so the clock and the directory declared above the
  // others outlive the core, the store and the lifecycle that use them.
  runtime::ManualClock clock_;
  std::unique_ptr<AgentCore> rig_;
  std::shared_ptr<services::mcp::ApprovalStore> store_;
  std::shared_ptr<McpLifecycle> lifecycle_;
};

TEST(McpSettingsText, PortAndSwitchReadAsTheirRule) {
  struct Case {
    std::optional<std::string> text;
    std::uint16_t port;
  };
  // A port is digits with an optional leading plus, from 1024 to 65535; other text gives 5225.
  // "08080" reads as 8080, "1023" and "65536" miss the range by one, and the twenty-digit number
  // must not wrap round into it.
  for (const auto& c : std::vector<Case>{{"+8080", 8080},
                                          {"08080", 8080},
                                          {"1024", 1024},
                                          {"65535", 65535},
                                          {"1023", 5225},
                                          {"", 5225},
                                          {"+", 5225},
                                          {"-8080", 5225},
                                          {"65536", 5225},
                                          {"99999999999999999999", 5225},
                                          {"52x5", 5225},
                                          {" 8080", 5225},
                                          {"8080 ", 5225},
                                          {std::nullopt, 5225}}) {
    EXPECT_EQ(lc::read_port(c.text), c.port) << c.text.value_or("(none)");
  }
  // Only the exact text "true" switches the server on; another case, a trailing space or a missing
  // value reads as off.
  for (const auto& [text, on] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {"true", true}, {"True", false}, {"1", false}, {"TRUE", false}, {"true ", false}, {std::nullopt, false}}) {
    EXPECT_EQ(lc::read_enabled(text), on) << text.value_or("(none)");
  }
}

TEST_F(McpLifecycleRun, SettingsAreSavedInOneWriteAndTheGenerationMovesEvenOnFailure) {
  auto& settings = *rig_->app().settings;
  const auto before = settings.write_generation();
  lc::persist_settings(lifecycle_->deps(), 6000, true);
  EXPECT_EQ(settings.write_generation(), before + 1);
  EXPECT_EQ(lc::load_settings(storage()).port, 6000);
  EXPECT_TRUE(lc::load_settings(storage()).enabled);
  const auto db = dir_.path() / "data" / "quorvelin.db";
  // Both rows carrying one time stamp shows that the two keys were saved together. The loads above
  // have already proved both stored, since 6000 and true differ from what missing settings give.
  EXPECT_EQ(mcp_rig::sqlite_read(db, "SELECT count(DISTINCT updated_at) FROM user_settings WHERE key IN "
                                     "('mcp.enabled', 'mcp.port')"),
            "1")
      << "one write";

  try {
    lc::persist_settings(lifecycle_->deps(), 1023, false);
    ADD_FAILURE() << "1023 was saved";
  } catch (const lib::AppError& e) {
    EXPECT_TRUE(e.is(lib::ErrorCode::MCP_002));
    EXPECT_EQ(e.context_value("port"), "1023");
  }
  EXPECT_EQ(settings.write_generation(), before + 1) << "refused before any write";

  {
    auto guard = storage().lock();
    // query_only makes SQLite refuse writes on this connection, so the next save passes the port
    // check and then fails in the database.
    ASSERT_EQ(sqlite3_exec(guard.db(), "PRAGMA query_only = 1", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  EXPECT_THROW(lc::persist_settings(lifecycle_->deps(), 7000, false), lib::AppError);
  // The failed write still counts: one for the first save and one for this, while the refused port
  // 1023 added nothing.
  EXPECT_EQ(settings.write_generation(), before + 2);
  {
    auto guard = storage().lock();
    ASSERT_EQ(sqlite3_exec(guard.db(), "PRAGMA query_only = 0", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  EXPECT_EQ(lc::load_settings(storage()).port, 6000) << "neither key changed";
  EXPECT_TRUE(lc::load_settings(storage()).enabled);
}

TEST_F(McpLifecycleRun, RestartOnTheSamePortAndABusyPortKeepsTheRunningServer) {
  const int port = free_loopback_port();
  start(port);
  // The second start has to free the port before it can bind it again, which is why "stopped"
  // stands between the two "listening" lines.
  start(port);
  const std::string endpoint = mcp_rig::endpoint_of(port);
  EXPECT_EQ(messages_of(*lifecycle_),
            (std::vector<std::string>{"listening on " + endpoint, "stopped", "listening on " + endpoint}));
  EXPECT_EQ(mcp_rig::healthz_status(port), 200u);

  mcp_rig::HeldPort held;
  try {
    start(held.port());
    ADD_FAILURE() << "bound a busy port";
  } catch (const lib::AppError& e) {
    EXPECT_TRUE(e.is(lib::ErrorCode::MCP_001));
    EXPECT_EQ(e.context_value("port"), std::to_string(held.port()));
    EXPECT_EQ(e.context_value("reason"), "Address already in use");
  }
  EXPECT_EQ(lc::is_running(*lifecycle_), std::make_pair(true, static_cast<std::uint16_t>(port)));
  // The failed start is recorded as the last error even though a server is still running, so
  // running and lastError are independent in the status.
  EXPECT_EQ(lifecycle_->log_snapshot().last_error, mcp_rig::bind_text(held.port()));
  {
    std::shared_lock lock(lifecycle_->auth()->mu);
    EXPECT_EQ(lifecycle_->auth()->port, port) << "the guards still serve the running server";
    EXPECT_TRUE(lifecycle_->auth()->token.has_value());
  }
  auto status = lc::status_json(lc::build_status(*lifecycle_));
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["endpoint"], endpoint);
  EXPECT_EQ(status["lastError"], mcp_rig::bind_text(held.port()));
  EXPECT_EQ(mcp_rig::healthz_status(port), 200u);
}

TEST_F(McpLifecycleRun, StopWithNothingRunningClearsTheTokenAndRevokesButLogsNothing) {
  const auto waiting = request_write("c1");
  {
    std::unique_lock lock(lifecycle_->auth()->mu);
    // No start has set a token, so one is planted by hand; its absence later shows that
    // stop_server clears it even with no server to stop.
    lifecycle_->auth()->token = domain::SecretString(std::string(64, 'a'));
  }
  {
    auto guard = lifecycle_->operation_lock().lock();
    lc::stop_server(*lifecycle_);
  }
  EXPECT_EQ(state(waiting), ApprovalState::Revoked);
  EXPECT_TRUE(messages_of(*lifecycle_).empty());
  {
    std::shared_lock lock(lifecycle_->auth()->mu);
    EXPECT_FALSE(lifecycle_->auth()->token.has_value());
  }
  // Comparing the dumped text also pins the order of the keys and that missing values appear as
  // null instead of being left out.
  EXPECT_EQ(lc::status_json(lc::build_status(*lifecycle_)).dump(),
            R"({"enabled":false,"running":false,"port":5225,"endpoint":null,"lastError":null,"recentLogs":[]})");

  for (int i = 1; i <= 101; ++i) lc::log_line(*lifecycle_, "line " + std::to_string(i));
  const auto lines = messages_of(*lifecycle_);
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines.front(), "line 2");
  EXPECT_EQ(lines.back(), "line 101");
}

TEST_F(McpLifecycleRun, LaunchOnABusyPortLeavesASupervisorThatRetriesUntilItStarts) {
  mcp_rig::HeldPort held;
  lc::persist_settings(lifecycle_->deps(), held.port(), true);
  // autostart reports a busy port in the log and does not throw. It leaves two lines, one for the
  // bind and one for the launch.
  lc::autostart(*lifecycle_);
  const std::string bind = mcp_rig::bind_text(held.port());
  const std::string failed = "Could not start the MCP server on that port";
  EXPECT_EQ(messages_of(*lifecycle_),
            (std::vector<std::string>{"ERROR " + bind, "ERROR could not start at launch: " + failed}));
  EXPECT_TRUE(lc::supervisor_running(*lifecycle_));

  // Nothing happens before the interval has passed.
  clock_.wait_for_sleepers(1);
  clock_.advance(14s);
  // Absence cannot be polled for, so a short real pause gives a supervisor that woke too early the
  // time to log something.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(messages_of(*lifecycle_).size(), 2u);
  clock_.advance(1s);
  // 14 s and 1 s make the 15 s interval. The failed retry adds two lines to the two from launch,
  // and the test must stop here if they are missing, because it indexes them next.
  ASSERT_TRUE(eventually([&] { return messages_of(*lifecycle_).size() == 4; }));
  EXPECT_EQ(messages_of(*lifecycle_)[2], "ERROR " + bind);
  EXPECT_EQ(messages_of(*lifecycle_)[3], "ERROR automatic restart failed: " + failed);
  EXPECT_EQ(lifecycle_->log_snapshot().last_error, "automatic restart failed: " + failed);
  next_check([&] { return messages_of(*lifecycle_).size() == 6; });

  held.release();
  next_check([&] { return lc::is_running(*lifecycle_).first; });
  EXPECT_EQ(lifecycle_->log_snapshot().last_error, std::nullopt);
  // The held port's number remains readable after release, which closes the socket but leaves the
  // stored number alone.
  EXPECT_EQ(mcp_rig::healthz_status(held.port()), 200u);

  // The generic settings command switches it off: the next check stops it and
  // the supervisor ends.
  rig_->app().settings->set("mcp.enabled", "false");
  next_check([&] { return !lc::supervisor_running(*lifecycle_); });
  EXPECT_FALSE(lc::is_running(*lifecycle_).first);
  EXPECT_EQ(messages_of(*lifecycle_).back(), "stopped");
  EXPECT_EQ(mcp_rig::healthz_status(held.port()), 0u);
}

TEST_F(McpLifecycleRun, AServerThatDiesIsLoggedAndRestartedAtTheNextCheck) {
  const int port = free_loopback_port();
  lc::persist_settings(lifecycle_->deps(), port, true);
  lc::autostart(*lifecycle_);
  ASSERT_TRUE(lc::is_running(*lifecycle_).first);
  ASSERT_TRUE(break_listener(port));
  ASSERT_TRUE(eventually([&] { return !lc::is_running(*lifecycle_).first; }));
  const auto died = lifecycle_->log_snapshot().last_error;
  ASSERT_TRUE(died.has_value());
  // rfind with position 0 tests for a prefix. The rest of the message is the network error's own
  // text and is left open.
  EXPECT_EQ(died->rfind("MCP server stopped unexpectedly: ", 0), 0u) << *died;
  EXPECT_EQ(messages_of(*lifecycle_).back(), "ERROR " + *died);
  EXPECT_EQ(lc::status_json(lc::build_status(*lifecycle_))["endpoint"], nullptr);

  // The clock has not moved since launch, so the restart can be put down to this check.
  next_check([&] { return lc::is_running(*lifecycle_).first; });
  EXPECT_EQ(messages_of(*lifecycle_).back(), "listening on " + mcp_rig::endpoint_of(port));
  EXPECT_EQ(mcp_rig::healthz_status(port), 200u);
}

TEST_F(McpLifecycleRun, AnOlderSupervisorNeverClearsANewerOne) {
  lc::ensure_supervisor(*lifecycle_);
  // Waiting for the first supervisor to sleep makes sure that the stop below meets one already
  // under way.
  clock_.wait_for_sleepers(1);
  lc::stop_supervisor(*lifecycle_);
  lc::ensure_supervisor(*lifecycle_);
  // The first one ends after the second took the slot; the slot still names the second.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(lc::supervisor_running(*lifecycle_));
  clock_.wait_for_sleepers(1);
  // Exactly one sleeper is left: the stopped supervisor has gone from the clock and the newer one
  // still waits on it.
  EXPECT_EQ(clock_.sleepers(), 1u);
}

TEST_F(McpLifecycleRun, TheServersSweepLapsesAndForgetsApprovalsThatNoCallAsksAbout) {
  // The listeners run on the server's threads while the test reads, hence the atomics here and the
  // mutex around the list below.
  std::atomic<int> lists{0};
  // 99 is a size no call here reports, so a later 0 must come from a real notification.
  std::atomic<std::size_t> last_size{99};
  store_->set_listener([&](const std::vector<services::mcp::PendingApproval>& pending) {
    last_size = pending.size();
    ++lists;
  });
  std::mutex told_mu;
  std::vector<std::string> told;
  store_->set_withdrawal_listener([&](const std::vector<services::mcp::Withdrawal>& gone) {
    std::scoped_lock lock(told_mu);
    for (const auto& w : gone) told.push_back(w.id + (w.approved ? " approved " : " pending ") + w.reason);
  });
  const auto heard = [&](const std::string& line) {
    std::scoped_lock lock(told_mu);
    return std::find(told.begin(), told.end(), line) != told.end();
  };
  start(free_loopback_port());
  const auto approved = request_write("c1"), pending = request_write("c2");
  ASSERT_TRUE(store_->answer(approved, services::mcp::ApprovalDecision::Approve));
  // From here nothing but the running server touches the store.
  const int before = lists.load();
  // After 91 s the approved write has lapsed for want of a call, while the unanswered request is
  // still waiting.
  clock_.advance(91s);
  EXPECT_TRUE(eventually([&] { return store_->settled_at_for_tests(approved).has_value(); }))
      << "an approval no call started lapses on its own";
  EXPECT_TRUE(eventually([&] {
    return heard(approved + " approved " + std::string(services::mcp::withdrawal::kNotStarted));
  })) << "the page hears at once that the approved write will not run";
  EXPECT_FALSE(store_->settled_at_for_tests(pending));
  // 91 s and 210 s make 301 s since the requests were filed, by when the pending one has lapsed
  // too.
  clock_.advance(210s);
  EXPECT_TRUE(eventually([&] { return lists.load() > before && last_size.load() == 0; }))
      << "the page hears that the pending request lapsed";
  EXPECT_TRUE(store_->settled_at_for_tests(pending));
  clock_.advance(600s);
  EXPECT_TRUE(eventually([&] { return store_->size_for_tests() == 0; })) << "both are forgotten";
  EXPECT_TRUE(heard(pending + " pending " + std::string(services::mcp::withdrawal::kLapsed)));
  // The listeners refer to locals of this test, but the server runs until TearDown; without this a
  // late sweep would call into destroyed variables.
  store_->set_listener({});
  store_->set_withdrawal_listener({});
}

TEST_F(McpLifecycleRun, WatcherRevokesTheChangedConnectionsRequestsAndAllOnLag) {
  auto& connections = *rig_->app().connections;
  auto make = [&](const std::string& name) {
    domain::ConnectionFormData form;
    form.name = name;
    form.type = domain::DatabaseType::Sqlite;
    form.config.type = domain::DatabaseType::Sqlite;
    form.config.file_path = (dir_.path() / (name + ".db")).string();
    form.config.mcp_exposed = true;
    return connections.create(form);
  };
  const auto a = make("a"), b = make("b");
  start(free_loopback_port());

  const auto of_a = request_write(a.id), of_b = request_write(b.id);
  auto form = domain::ConnectionFormData::from_connection(connections.get(a.id).value());
  // Changing nothing but the colour is enough to revoke the connection's waiting write.
  form.color = "#ff0000";
  connections.update(a.id, form);
  ASSERT_TRUE(eventually([&] { return state(of_a) == ApprovalState::Revoked; }));
  EXPECT_EQ(state(of_b), ApprovalState::Pending);
  connections.remove(b.id);
  ASSERT_TRUE(eventually([&] { return state(of_b) == ApprovalState::Revoked; }));

  // Hold the watcher inside its next revocation while the channel overflows.
  const auto first = request_write("x"), spared = request_write("y");
  std::promise<void> release;
  // The listener is stored as a copyable callable, so it captures a shared_future, which can be
  // copied where a plain future cannot.
  auto released = release.get_future().share();
  std::atomic<bool> held{false};
  store_->set_listener([&, released](const std::vector<services::mcp::PendingApproval>&) {
    // exchange returns false on the first call alone, so just that call blocks and later
    // notifications pass straight through.
    if (!held.exchange(true)) released.wait();
  });
  connections.announce_change("x");
  ASSERT_TRUE(eventually([&] { return held.load(); }));
  // These names match no request. They overfill the watcher's channel while it is held, and since
  // it cannot tell which changes it missed, it must revoke everything, "y" included.
  for (int i = 0; i < 300; ++i) connections.announce_change("nobody");
  EXPECT_EQ(state(spared), ApprovalState::Pending);
  release.set_value();
  ASSERT_TRUE(eventually([&] { return state(spared) == ApprovalState::Revoked; }));
  EXPECT_EQ(state(first), ApprovalState::Revoked);
  store_->set_listener({});
}

}  // namespace
}  // namespace quorvelin::testing

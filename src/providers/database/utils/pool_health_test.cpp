/*
 * Drives the heartbeat against a fake pool whose pings, connect errors, clock and event sink are
 * under the test's control. Most tests script the pings, call the check for one connection
 * directly and compare the runtime record with the published statuses. Scheduled reconnects run on
 * another task, so a test first waits for that task to sleep, then advances the clock, then waits
 * for its statuses. The last test runs the real loop to check when its first pass happens.
 */
#include <gtest/gtest.h>

#include "providers/database/utils/connection_pool.h"
#include "support/fake_pool.h"

namespace quorvelin::providers {
namespace {

using lib::AppError;
using lib::ErrorCode;
using testing::FakePool;
using testing::PingStep;

// Each test starts with "c1" connected. Connecting may already have published statuses, so tests
// that compare the whole event list clear the sink first.
class Heartbeat : public ::testing::Test {
 protected:
  static PoolParameters fast() {
    PoolParameters p;
    p.ping_timeout = std::chrono::milliseconds(100);
    return p;
  }
  explicit Heartbeat(PoolParameters params = fast()) : fake_(params) { fake_.connect("c1"); }

  // Builds the same item a pass would collect, with the record's state as it is now, and checks it
  // on the calling thread. One call is therefore exactly one heartbeat.
  bool beat() {
    auto rec = pool().runtime_info("c1");
    auto handle = pool().try_get("c1");
    EXPECT_TRUE(rec && handle);
    return pool().health_check_connection(HeartbeatItem{"c1", *handle, rec->state}, pool().parameters().ping_timeout);
  }
  ConnectionPool& pool() { return *fake_.pool; }
  ConnectionRuntimeState rec() { return *pool().runtime_info("c1"); }
  // Lets the scheduled reconnect's sleep pass and waits for its two statuses.
  void finish_reconnect(std::chrono::milliseconds delay) {
    // Counted before the clock moves, so the two statuses of the reconnect cannot be missed
    // however fast they arrive.
    const auto seen = fake_.sink->events().size();
    // The task must be asleep before the clock is advanced, or the step would not be what wakes
    // it.
    fake_.clock.wait_for_sleepers(1);
    EXPECT_EQ(*rec().next_retry_at - fake_.clock.system_now(), delay);
    fake_.clock.advance(delay);
    ASSERT_TRUE(fake_.sink->wait_for(seen + 2));
  }

  FakePool fake_;
};

TEST_F(Heartbeat, BackoffDelaysDoubleFromOneSecondUpToTheCap) {
  const std::uint64_t want[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (std::uint32_t i = 0; i < 7; ++i) EXPECT_EQ(pool().reconnect_delay_ms(i), want[i]) << i;
  // 2 to the power 4000 does not fit a double and becomes infinity; the cap must still win.
  EXPECT_EQ(pool().reconnect_delay_ms(4000), 30000u);
}

TEST_F(Heartbeat, TwoMissesThenSuccessChangeNothingVisible) {
  fake_.sink->clear();
  fake_.script->pings = {PingStep::no(), PingStep::no(), PingStep::yes()};
  EXPECT_FALSE(beat());
  EXPECT_FALSE(beat());
  EXPECT_EQ(rec().consecutive_failures, 2u);
  EXPECT_EQ(rec().state, ConnectionState::Connected);
  EXPECT_TRUE(beat());
  EXPECT_EQ(rec().consecutive_failures, 0u);
  EXPECT_EQ(rec().last_ping, fake_.clock.system_now());
  // The state never left Connected, so the successful ping has no recovery to announce.
  EXPECT_TRUE(fake_.sink->events().empty());
}

TEST_F(Heartbeat, ThirdMissSchedulesAReconnectAfterOneSecond) {
  fake_.sink->clear();
  // Three missed heartbeats, then the reconnect finds the kept provider dead too.
  fake_.script->pings = {PingStep::no(), PingStep::no(), PingStep::no(), PingStep::no()};
  const auto before = fake_.clock.system_now();
  // Kept to show at the end that the reconnect built a new provider instead of reusing the one
  // whose ping failed.
  const auto old = pool().try_get("c1")->identity();
  for (int i = 0; i < 3; ++i) beat();
  auto events = fake_.sink->events();
  // Three misses give one event: the first two are silent, and the change to Reconnecting is seen
  // only in the record until the task runs.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["state"], "error");
  EXPECT_EQ(events[0]["errorMessage"], "Ping returned false");
  EXPECT_EQ(rec().state, ConnectionState::Reconnecting);
  EXPECT_EQ(rec().retry_count, 1u);
  EXPECT_EQ(rec().next_retry_at, before + std::chrono::milliseconds(1000));

  fake_.clock.wait_for_sleepers(1);
  // One millisecond short of the 1000 ms delay the task still sleeps and no fourth ping has been
  // made.
  fake_.clock.advance(std::chrono::milliseconds(999));
  EXPECT_EQ(fake_.clock.sleepers(), 1u);  // not yet
  EXPECT_EQ(fake_.script->calls("ping"), 3);
  fake_.clock.advance(std::chrono::milliseconds(1));
  // Three in total: the earlier error plus the reconnect's two.
  ASSERT_TRUE(fake_.sink->wait_for(3));
  EXPECT_EQ(fake_.sink->states(),
            (std::vector<std::string>{"error/system", "reconnecting/system", "connected/system"}));
  EXPECT_EQ(rec().retry_count, 0u);
  EXPECT_NE(pool().try_get("c1")->identity(), old);
}

TEST_F(Heartbeat, FailureMessagesNameTheCause) {
  struct Case {
    const char* name;
    PingStep step;
    std::string want;
  } cases[] = {
      {"false", PingStep::no(), "Ping returned false"},
      {"error", PingStep::fail(AppError(ErrorCode::CONN_011, "socket closed")), "Ping failed: [CONN_011] socket closed"},
      {"silent", PingStep::hang(std::make_shared<testing::Gate>()), "Ping timeout (10s)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.script->pings = {c.step};
    auto outcome = pool().ping_with_limit(*pool().try_get("c1"), std::chrono::milliseconds(50));
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.failure, c.want);
    // Lets the abandoned ping return, which is what frees the provider lock it carries.
    if (c.step.gate) c.step.gate->open();
  }
}

// The reconnect's ping of the kept provider fails and so does creating a new one. The record then
// rests in Error with retry_count 1, and later misses neither raise it nor schedule another try.
// One good ping clears it.
TEST_F(Heartbeat, FailedReconnectStaysInErrorUntilAPingSucceeds) {
  fake_.script->default_ping = PingStep::no();
  fake_.script->connect_error = AppError(ErrorCode::CONN_004, "still down");
  for (int i = 0; i < 3; ++i) beat();
  finish_reconnect(std::chrono::milliseconds(1000));
  EXPECT_EQ(rec().state, ConnectionState::Error);
  EXPECT_EQ(rec().error_message, "Failed to create provider: [CONN_004] still down");
  EXPECT_EQ(rec().retry_count, 1u);
  fake_.sink->clear();
  EXPECT_FALSE(beat());  // a connection already in error is not counted further
  EXPECT_TRUE(fake_.sink->events().empty());
  EXPECT_EQ(rec().retry_count, 1u);

  fake_.script->default_ping = PingStep::yes();
  EXPECT_TRUE(beat());
  EXPECT_EQ(fake_.sink->states(), (std::vector<std::string>{"connected/system"}));
  EXPECT_EQ(rec().retry_count, 0u);
}

TEST_F(Heartbeat, RetriesUsedUpRemoveTheConnection) {
  // pool::connect resets no counters, so each manual connect after a failed
  // scheduled reconnect is followed by a failure that counts as the next in a row.
  fake_.script->default_ping = PingStep::no();
  fake_.script->connect_error = AppError(ErrorCode::CONN_004, "down");
  for (int i = 0; i < 3; ++i) beat();
  finish_reconnect(std::chrono::milliseconds(1000));
  // The failure count is still three or more after each connect, so a single beat schedules the
  // next retry. The expected delay doubles with it: 1000 << 1 is 2000 ms for retry 2, and 1000 <<
  // 4 is 16000 ms for retry 5.
  for (std::uint32_t retry = 2; retry <= 5; ++retry) {
    SCOPED_TRACE(retry);
    fake_.script->connect_error.reset();
    fake_.connect("c1");
    fake_.script->connect_error = AppError(ErrorCode::CONN_004, "down");
    beat();
    EXPECT_EQ(rec().retry_count, retry);
    finish_reconnect(std::chrono::milliseconds(1000 << (retry - 1)));
  }

  // Connecting works again, so what follows comes from the used-up retries and not from a connect
  // error.
  fake_.script->connect_error.reset();
  fake_.connect("c1");
  fake_.sink->clear();
  const int disconnects = fake_.script->calls("disconnect");
  beat();
  EXPECT_EQ(fake_.sink->states(), (std::vector<std::string>{"error/system", "disconnected/system"}));
  EXPECT_EQ(fake_.script->calls("disconnect"), disconnects + 1);
  EXPECT_FALSE(pool().spec("c1").has_value());
  // Setting Disconnected leaves the message of the last failure in the record.
  EXPECT_EQ(rec().error_message, "Ping returned false");
  try {
    // The spec went with the connection, so the pool has nothing to rebuild it from and get
    // throws.
    pool().get("c1");
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_TRUE(e.is(ErrorCode::CONN_002));
  }
}

class HeartbeatNoReconnect : public Heartbeat {
 protected:
  static PoolParameters params() {
    auto p = fast();
    p.auto_reconnect = false;
    return p;
  }
  HeartbeatNoReconnect() : Heartbeat(params()) {}
};

// The third miss first records the ping's failure, then overwrites it with the auto-reconnect
// message, which outlasts the removal.
TEST_F(HeartbeatNoReconnect, ThirdMissRemovesWithTheDisabledMessage) {
  fake_.script->default_ping = PingStep::no();
  for (int i = 0; i < 3; ++i) beat();
  EXPECT_EQ(rec().state, ConnectionState::Disconnected);
  EXPECT_EQ(rec().error_message, "Connection lost, auto-reconnect disabled");
  EXPECT_FALSE(pool().try_get("c1").has_value());
}

TEST_F(Heartbeat, PassPingsOnlyConnectedAndFailedConnections) {
  fake_.connect("c2");
  fake_.connect("c3");
  pool().record_failure("c2", "x");
  pool().set_state("c3", ConnectionState::Reconnecting, StatusOrigin::System);
  const int before = fake_.script->calls("ping");
  pool().health_check_pass();
  // Two pings: "c1" is Connected and "c2" in Error, while "c3" is Reconnecting and skipped. The
  // good ping also brings "c2" back.
  EXPECT_EQ(fake_.script->calls("ping"), before + 2);
  EXPECT_EQ(pool().runtime_state("c2"), ConnectionState::Connected);
}

TEST_F(Heartbeat, ProbeResultMarksOnlyConnectedConnections) {
  fake_.sink->clear();
  pool().note_probe_result("c1", "Connection lost - the database server is unreachable");
  pool().note_probe_result("c1", "again");
  pool().note_probe_result("unknown", "x");
  // One status from three calls: after the first, "c1" is no longer Connected, and "unknown" has
  // no record.
  EXPECT_EQ(fake_.sink->states(), (std::vector<std::string>{"error/system"}));
  EXPECT_EQ(rec().error_message, "Connection lost - the database server is unreachable");
}

}  // namespace
}  // namespace quorvelin::providers

namespace quorvelin::providers {
namespace {

// With a 30 second interval, the immediate first tick does no work, 29 seconds still bring no
// ping, and the thirtieth does.
TEST(HeartbeatLoop, FirstPassRunsOnePeriodAfterTheStart) {
  testing::FakePool fake;
  fake.connect("c1");
  auto reached = std::make_shared<testing::Gate>();
  // The ping blocks on the gate, so the test can tell that the pass has really reached it.
  fake.script->pings = {testing::PingStep::hang(reached)};
  runtime::CancellationToken stop;
  auto loop = fake.rt->spawn([&] { fake.pool->health_check_all(stop); });
  fake.clock.wait_for_sleepers(1);
  EXPECT_EQ(fake.script->calls("ping"), 0);
  fake.clock.advance(std::chrono::seconds(29));
  EXPECT_EQ(fake.script->calls("ping"), 0);
  fake.clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(reached->await_waiters(1));
  reached->open();
  // Cancelling only once the loop sleeps again ends it between passes, so the ping count stays at
  // one.
  fake.clock.wait_for_sleepers(1);
  stop.cancel();
  loop.get();
  EXPECT_EQ(fake.script->calls("ping"), 1);
}

}  // namespace
}  // namespace quorvelin::providers

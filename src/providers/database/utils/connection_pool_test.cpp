/*
 * Tests ConnectionPool from the outside: what its calls return or throw, which events it publishes
 * and what its runtime records hold. FakePool supplies a pool wired to a scripted provider, a
 * recording event sink and a clock the test can advance. Most scenarios follow one path: connect,
 * call record_failure so that the next get doubts the kept provider, script a failing ping so that
 * get rebuilds it, then compare call counts and handle identities. The concurrent tests order
 * their threads with latches, held locks and gates instead of sleeping.
 */
#include "providers/database/utils/connection_pool.h"

#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_pool.h"

namespace quorvelin::providers {
namespace {

using lib::AppError;
using lib::ErrorCode;
using testing::FakePool;
using testing::PingStep;

// Runs fn and hands back a copy of the AppError it throws, so a test can check code and message
// separately. Any other exception type passes through and fails the test.
template <typename Fn>
AppError error_of(Fn&& fn) {
  try {
    fn();
  } catch (const AppError& e) {
    return e;
  }
  // ADD_FAILURE is non-fatal, which a function returning a value needs. The error returned below
  // only lets the caller's own checks go on.
  ADD_FAILURE() << "no error";
  return AppError::from_code(ErrorCode::SYS_001);
}

// GoogleTest builds a new fixture for each test, so no connection, script or recorded event
// carries over. Tests that need other pool parameters create their own FakePool and leave this one
// unused.
class Pool : public ::testing::Test {
 protected:
  FakePool fake_;
  ConnectionPool& pool() { return *fake_.pool; }
};

TEST_F(Pool, GetWithoutSpecFailsWithoutBuilding) {
  auto e = error_of([&] { pool().get("nope"); });
  EXPECT_TRUE(e.is(ErrorCode::CONN_002));
  EXPECT_EQ(e.message(), "Connection not found");
  // Zero connects shows that get fails on the missing spec before any build is tried.
  EXPECT_EQ(fake_.script->calls("connect_with_config"), 0);
  EXPECT_FALSE(pool().try_get("nope").has_value());
  // The failed lookups leave the id reading as Idle, not as Error.
  EXPECT_EQ(pool().runtime_state("nope"), ConnectionState::Idle);
}

TEST_F(Pool, ConnectPublishesConnectingThenConnectedWithLeaseFromBeforeRenewal) {
  fake_.connect("c1");
  auto events = fake_.sink->events();
  ASSERT_EQ(fake_.sink->states(), (std::vector<std::string>{"connecting/user", "connected/user"}));
  EXPECT_EQ(events[0]["attempt"], 1);
  // The connected event was made before the lease was renewed, so it has no leaseExpiry, while the
  // record read below already has one.
  EXPECT_FALSE(events[1].contains("leaseExpiry"));
  // Connecting takes the version from 0 to 1 and Connected takes it to 2.
  EXPECT_EQ(events[1]["stateVersion"], 2);
  auto rec = pool().runtime_info("c1");
  ASSERT_TRUE(rec && rec->lease_expiry);
  // Exact equality works because the test's clock stands still between the connect and this line.
  EXPECT_EQ(*rec->lease_expiry, fake_.clock.system_now() + std::chrono::hours(1));
  EXPECT_TRUE(pool().is_healthy("c1"));

  // The next transition carries the renewed lease.
  fake_.sink->clear();
  // Setting the state it already has still publishes an event, and that is how the renewed lease
  // becomes visible.
  pool().set_state("c1", ConnectionState::Connected, StatusOrigin::Api);
  auto again = fake_.sink->events();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["stateVersion"], 2);  // same state: same version
  EXPECT_TRUE(again[0].contains("leaseExpiry"));
  EXPECT_EQ(pool().get("c1"), *pool().try_get("c1"));
}

TEST_F(Pool, ConnectFailureKeepsSpecAndTheNextGetRetries) {
  fake_.script->connect_error = AppError(ErrorCode::CONN_004, "refused");
  auto e = error_of([&] { fake_.connect("c1"); });
  EXPECT_EQ(e.message(), "refused");
  EXPECT_EQ(fake_.sink->states().back(), "error/system");
  // The event carries the display text with the code in brackets, while message() above is the
  // bare text.
  EXPECT_EQ(fake_.sink->events().back()["errorMessage"], "[CONN_004] refused");
  // The spec must outlive a failed connect, because the get below has no other source for the URL
  // and settings.
  ASSERT_TRUE(pool().spec("c1").has_value());

  fake_.script->connect_error.reset();
  fake_.sink->clear();
  ProviderHandle h = pool().get("c1");
  // A retry made by get is announced as reconnecting with origin system; the user's own connect
  // above was connecting/user.
  EXPECT_EQ(fake_.sink->states(), (std::vector<std::string>{"reconnecting/system", "connected/system"}));
  // The failed connect counts as attempt 1 and the retry by get as attempt 2.
  EXPECT_EQ(pool().runtime_info("c1")->attempt_count, 2u);
  EXPECT_EQ(fake_.script->calls("connect_with_config"), 2);
}

// The dot follows the user's Disconnect even when the connect had failed and no
// provider was kept; ending an ended connection says nothing more.
TEST_F(Pool, DisconnectAfterAFailedConnectEndsTheConnectionToo) {
  fake_.script->connect_error = AppError(ErrorCode::CONN_004, "refused");
  EXPECT_TRUE(error_of([&] { fake_.connect("c1"); }).is(ErrorCode::CONN_004));
  // Drops the events of the failed connect, so that the lists below hold only what disconnect
  // publishes.
  fake_.sink->clear();
  pool().disconnect("c1");
  EXPECT_EQ(pool().runtime_state("c1"), ConnectionState::Disconnected);
  EXPECT_EQ(fake_.sink->states(), (std::vector<std::string>{"disconnected/system"}));
  pool().disconnect("c1");
  pool().disconnect("never-seen");
  EXPECT_EQ(fake_.sink->states(), (std::vector<std::string>{"disconnected/system"}));
  // Disconnecting an id the pool has no connection for does not move it to Disconnected.
  EXPECT_EQ(pool().runtime_state("never-seen"), ConnectionState::Idle);
}

TEST_F(Pool, RebuildFailureIsRecordedWithItsDisplayText) {
  fake_.connect("c1");
  pool().record_failure("c1", "lost");
  // The kept provider has to fail its ping first, otherwise get_or_create would keep it and never
  // reach the scripted connect error.
  fake_.script->default_ping = PingStep::no();
  fake_.script->connect_error = AppError(ErrorCode::CONN_004, "down");
  // A failed rebuild is reported here as false, not as an exception; the reason is found in the
  // runtime record.
  EXPECT_FALSE(pool().get_or_create("c1"));
  EXPECT_EQ(pool().runtime_info("c1")->error_message, "Failed to create provider: [CONN_004] down");
  // The kept provider is still returned by get when no rebuild succeeds.
  EXPECT_NO_THROW(pool().get("c1"));
}

// A disconnect ends the connection: no later call rebuilds it behind the
// user's back, and the next connect starts without the selected database.
TEST_F(Pool, DisconnectEndsTheConnectionUntilTheNextConnect) {
  fake_.connect("c1");
  pool().switch_database("c1", "other");
  EXPECT_EQ(pool().log_target("c1"), "127.0.0.1:1/other");
  pool().disconnect("c1");
  EXPECT_EQ(pool().runtime_state("c1"), ConnectionState::Disconnected);
  EXPECT_EQ(fake_.script->calls("disconnect"), 1);
  EXPECT_EQ(fake_.sink->states().back(), "disconnected/system");

  EXPECT_TRUE(error_of([&] { pool().get("c1"); }).is(ErrorCode::CONN_002));
  EXPECT_FALSE(pool().try_get("c1").has_value());
  // Still the one connect from the start: neither get nor try_get built anything after the
  // disconnect.
  EXPECT_EQ(fake_.script->calls("connect_with_config"), 1);
  fake_.connect("c1");
  EXPECT_NO_THROW(pool().get("c1"));
  EXPECT_EQ(fake_.script->calls("switch_database"), 1);  // only the user's own switch
  // With the selection gone, the target falls back to the database named in the URL.
  EXPECT_EQ(pool().log_target("c1"), "127.0.0.1:1/db");
}

TEST_F(Pool, RebuildSelectsTheKeptDatabaseAgain) {
  fake_.connect("c1");
  pool().switch_database("c1", "other");
  auto before = pool().get("c1").identity();
  pool().record_failure("c1", "lost");
  // One failing ping is enough to condemn the kept provider and make get rebuild it.
  fake_.script->pings = {PingStep::no()};
  auto after = pool().get("c1");
  EXPECT_NE(after.identity(), before);
  // One switch is the user's and the second is replayed on the rebuilt provider. Without the
  // replay, queries would silently run against the database from the URL.
  EXPECT_EQ(fake_.script->calls("switch_database"), 2);
  EXPECT_EQ(fake_.script->current_database, "other");
}

TEST_F(Pool, ErrorRecordWithLivePingReturnsTheSameProviderMarkedConnected) {
  fake_.connect("c1");
  auto before = pool().get("c1").identity();
  pool().record_failure("c1", "transient");
  // Moves the clock so that a renewed lease can be told from the old one: the lease from connect
  // ends 60 minutes after the start, the renewed one 65 minutes after it.
  fake_.clock.advance(std::chrono::minutes(5));
  fake_.sink->clear();
  EXPECT_EQ(pool().get("c1").identity(), before);
  // No reconnecting event comes first, because the live ping proves the provider usable and
  // nothing is rebuilt.
  EXPECT_EQ(fake_.sink->states(), (std::vector<std::string>{"connected/system"}));
  auto rec = pool().runtime_info("c1");
  EXPECT_EQ(rec->retry_count, 0u);
  EXPECT_EQ(*rec->lease_expiry, fake_.clock.system_now() + std::chrono::hours(1));
}

TEST_F(Pool, RacingGetsOnAFailedConnectionBuildOnce) {
  fake_.connect("c1");
  pool().record_failure("c1", "lost");
  fake_.script->pings = {PingStep::no()};  // the kept provider is dead; the rebuilt one answers
  // Taken as a baseline, so the check below counts only connects made by the racing threads.
  const int connects = fake_.script->calls("connect_with_config");

  // Each thread waits here for the other, so that both calls to get start as close together as
  // possible.
  std::latch start(2);
  std::vector<std::thread> threads;
  // Sized up front: each thread writes its own element, so no lock is needed and nothing
  // reallocates. The joins below make the values readable here.
  std::vector<ProviderHandle::Identity> ids(2);
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      ids[i] = pool().get("c1").identity();
    });
  }
  for (auto& t : threads) t.join();
  // One connect more than the baseline, and equal identities, show that the loser of the race took
  // over the winner's provider.
  EXPECT_EQ(fake_.script->calls("connect_with_config"), connects + 1);
  EXPECT_EQ(ids[0], ids[1]);
  // A get that arrives after the rebuild sees a connected entry and does not ping;
  // one that arrives before it pings the kept provider. Never more than one each.
  const int pings = fake_.script->calls("ping");
  EXPECT_GE(pings, 1);
  EXPECT_LE(pings, 2);
}

// Without an agent on the gate, its holder is another disconnect waiting for the
// connection's running work: the one that gives up says so.
TEST_F(Pool, ASecondDisconnectBehindTheUsersOwnWorkSaysSo) {
  PoolParameters params;
  // Keeps the wait short: the losing disconnect gives up after 50 ms.
  params.write_gate_timeout = std::chrono::milliseconds(50);
  FakePool fake(params);
  fake.connect("c1");
  // Stands in for a running query. The first disconnect gets the gate and then waits for this
  // lock, which keeps the gate taken.
  auto running = fake.pool->connection_op_lock("c1")->lock();
  // The loop after this spins until try_write fails, which means the first disconnect holds the
  // gate. Without it the second call could get there first and the roles would swap.
  std::thread first([&] { fake.pool->disconnect("c1"); });
  while (fake.pool->agent_gate("c1")->try_write()) std::this_thread::yield();
  const auto e = error_of([&] { fake.pool->disconnect("c1"); });
  EXPECT_TRUE(e.is(ErrorCode::TX_007));
  // rfind with position 0 matches only at the start, so this is a prefix check.
  EXPECT_EQ(e.message().rfind("Your own work on this connection", 0), 0u) << e.message();
  // Must come before the join, since the first disconnect is still waiting for this lock.
  running.unlock();
  first.join();
  EXPECT_FALSE(fake.pool->try_get("c1").has_value());
}

TEST_F(Pool, DisconnectWaitsForTheAgentGateAndGivesUp) {
  PoolParameters params;
  params.write_gate_timeout = std::chrono::milliseconds(50);
  FakePool fake(params);
  fake.connect("c1");
  auto gate = fake.pool->agent_gate("c1");
  // Plays the agent's running write. It stays held until the test ends, so both calls on the other
  // thread run into the timeout.
  auto held = gate->read();
  std::thread other([&] {
    auto e = error_of([&] { fake.pool->disconnect("c1"); });
    EXPECT_TRUE(e.is(ErrorCode::TX_007));
    EXPECT_EQ(e.message(), "An agent write you approved is running on this connection; it ends within its query timeout");
    EXPECT_TRUE(error_of([&] { fake.pool->switch_database("c1", "x"); }).is(ErrorCode::TX_007));
  });
  other.join();
  // Giving up must change nothing: the provider is still kept and the state is still Connected.
  EXPECT_TRUE(fake.pool->try_get("c1").has_value());
  EXPECT_EQ(fake.pool->runtime_state("c1"), ConnectionState::Connected);
}

TEST_F(Pool, DisconnectOfUnknownIdSucceedsSilently) {
  EXPECT_NO_THROW(pool().disconnect("ghost"));
  EXPECT_TRUE(fake_.sink->events().empty());
}

// The provider's own error reaches the caller, and the removal is not undone by it. No transition
// is recorded, so the state keeps its last value.
TEST_F(Pool, FailingProviderDisconnectLeavesItRemovedAndStateUnchanged) {
  fake_.connect("c1");
  fake_.script->disconnect_error = AppError(ErrorCode::CONN_011, "broken pipe");
  EXPECT_EQ(error_of([&] { pool().disconnect("c1"); }).message(), "broken pipe");
  EXPECT_FALSE(pool().try_get("c1").has_value());
  EXPECT_EQ(pool().runtime_state("c1"), ConnectionState::Connected);
}

TEST_F(Pool, NotConnectedAndMissingProviderErrors) {
  // Calls that need a live connection answer CONN_008 here, unlike get, which answers CONN_002 for
  // an id without a spec.
  EXPECT_TRUE(error_of([&] { pool().switch_database("c1", "x"); }).is(ErrorCode::CONN_008));
  EXPECT_TRUE(error_of([&] { pool().current_database("c1"); }).is(ErrorCode::CONN_008));
  EXPECT_TRUE(error_of([&] { pool().current_schema("c1"); }).is(ErrorCode::CONN_008));
  fake_.connect("c1");
  EXPECT_EQ(pool().current_database("c1"), "main");
  fake_.script->switch_error = AppError(ErrorCode::SCHEMA_001, "no such database");
  EXPECT_EQ(error_of([&] { pool().switch_database("c1", "x"); }).message(), "no such database");
  // A failed switch must not be remembered, or a later rebuild would try to select a database that
  // was refused.
  EXPECT_FALSE(pool().spec("c1")->selected_database.has_value());
}

TEST_F(Pool, RecordsAndEventsBeforeTheSinkIsSet) {
  FakePool fake;
  // Shares the fake's factory but has no event sink yet, so record_failure has nowhere to publish.
  ConnectionPool bare(fake.factory, AppPaths{});
  bare.record_failure("x", "boom");  // no record before: one is made in error
  auto rec = bare.runtime_info("x");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->state, ConnectionState::Error);
  EXPECT_EQ(rec->error_message, "boom");
  // A new record starts at version 0 and the failure raises it to 1.
  EXPECT_EQ(rec->state_version, 1u);
  auto sink = std::make_shared<testing::RecordingSink>();
  bare.set_event_sink(std::make_shared<domain::EventHandle>(sink));
  bare.set_state("x", ConnectionState::Error, StatusOrigin::Api);
  // Error to Error is no transition, so the version stays at 1 although an event goes out.
  EXPECT_EQ(bare.runtime_info("x")->state_version, 1u);
  EXPECT_EQ(sink->events().size(), 1u);  // the earlier snapshot was dropped
}

TEST_F(Pool, ChangeListenerHearsEveryInstallAndRemoval) {
  std::vector<std::string> heard;
  std::mutex m;
  pool().set_change_listener([&](const std::string& id) {
    std::scoped_lock lock(m);
    heard.push_back(id);
  });
  fake_.connect("c1");
  pool().record_failure("c1", "x");
  fake_.script->pings = {PingStep::no()};
  pool().get("c1");
  pool().disconnect("c1");
  // One call each for the connect, the rebuild and the disconnect. Replacing a provider is heard
  // once, not as a removal plus an install.
  EXPECT_EQ(heard, (std::vector<std::string>{"c1", "c1", "c1"}));
}

TEST_F(Pool, CloseAllDisconnectsEveryProvider) {
  fake_.connect("a");
  fake_.connect("b");
  pool().close_all();
  // Both connections share one script, so the count of 2 is one disconnect for each.
  EXPECT_EQ(fake_.script->calls("disconnect"), 2);
  EXPECT_FALSE(pool().try_get("a").has_value());
}

TEST(PoolLogTarget, DropsCredentialsAndQueryAndShowsTheSelectedDatabase) {
  // The first user name holds an '@' itself, so the host starts after the last '@', not the first.
  // File databases show their path and ignore the selected name, while redis shows the selected
  // number after host and port.
  struct Case {
    const char* url;
    std::optional<std::string> database;
    const char* want;
  } cases[] = {
      {"postgres://me@corp:s3cret@db.example:5432/app?sslmode=require", "other", "db.example:5432/other"},
      {"postgres://me:pw@db.example:5432/app?sslmode=require", std::nullopt, "db.example:5432/app"},
      {"/var/data/app.db", "main", "/var/data/app.db"},
      {"sqlite:///var/data/app.db", "main", "/var/data/app.db"},
      {"redis://h:6379", "3", "h:6379/3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // A new pool for each case keeps the selection made under id "c" from reaching the next one.
    FakePool fake;
    fake.connect("c", c.url);
    if (c.database) fake.pool->switch_database("c", *c.database);
    EXPECT_EQ(fake.pool->log_target("c"), c.want);
  }
  FakePool fake;
  // An id without a spec is shown as it is.
  EXPECT_EQ(fake.pool->log_target("unknown"), "unknown");
}

// A tunnel whose listener ends when the test sets finished. The flag is atomic, so it may be set
// while another thread reads it.
class FakeTunnel : public SshTunnel {
 public:
  bool listener_finished() const override { return finished; }
  std::atomic<bool> finished{false};
};

TEST_F(Pool, FinishedTunnelIsReopenedAndTheSpecPointsAtTheNewPort) {
  auto first = std::make_shared<FakeTunnel>();
  auto second = std::make_shared<FakeTunnel>();
  int reopened = 0;
  TunnelReopener reopener = [&] {
    ++reopened;
    return ReopenedRoute{"fake://u:p@127.0.0.1:40002/db", second};
  };
  pool().connect("c1", "fake://u:p@127.0.0.1:40001/db", nlohmann::ordered_json::object(), reopener, fake_.type,
                 std::nullopt, first);
  // Both are needed: the recorded failure makes get check the provider, and the finished listener
  // makes the rebuild call the reopener.
  first->finished = true;
  pool().record_failure("c1", "lost");
  fake_.script->pings = {PingStep::no()};
  pool().get("c1");
  EXPECT_EQ(reopened, 1);
  EXPECT_EQ(fake_.script->connected_urls().back(), "fake://u:p@127.0.0.1:40002/db");
  // The old port died with its tunnel, so the new URL replaces the one in the spec. Compare the
  // next test, where no tunnel comes back.
  EXPECT_EQ(pool().spec("c1")->url, "fake://u:p@127.0.0.1:40002/db");
}

TEST_F(Pool, IamReopenerWithoutTunnelRunsOnEveryRebuildAndKeepsTheSpecUrl) {
  int reopened = 0;
  TunnelReopener reopener = [&] {
    ++reopened;
    // Numbers the tokens, so the last URL shows which call produced it: the first rebuild gets
    // token1, the second token2.
    return ReopenedRoute{"fake://u:token" + std::to_string(reopened) + "@h:5432/db", nullptr};
  };
  pool().connect("c1", "fake://u:token0@h:5432/db", nlohmann::ordered_json::object(), reopener, fake_.type, std::nullopt,
                 nullptr);
  for (int i = 0; i < 2; ++i) {
    pool().record_failure("c1", "lost");
    fake_.script->pings = {PingStep::no()};
    pool().get("c1");
  }
  EXPECT_EQ(reopened, 2);
  EXPECT_EQ(fake_.script->connected_urls().back(), "fake://u:token2@h:5432/db");
  // A route without a tunnel is used for that rebuild only. The spec keeps token0, and each later
  // rebuild asks the reopener again.
  EXPECT_EQ(pool().spec("c1")->url, "fake://u:token0@h:5432/db");
}

TEST_F(Pool, FailingReopenerFailsGetAndKeepsTheOldProvider) {
  TunnelReopener reopener = [] () -> ReopenedRoute { throw AppError(ErrorCode::SSH_001, "tunnel refused"); };
  pool().connect("c1", "fake://h:1/db", nlohmann::ordered_json::object(), reopener, fake_.type, std::nullopt, nullptr);
  auto before = pool().try_get("c1")->identity();
  pool().record_failure("c1", "lost");
  fake_.script->pings = {PingStep::no()};
  // An error from the reopener reaches the caller of get, even though a provider is still kept.
  EXPECT_EQ(error_of([&] { pool().get("c1"); }).message(), "tunnel refused");
  EXPECT_EQ(pool().try_get("c1")->identity(), before);
}

TEST_F(Pool, UnsupportedAndUnbuiltTypesFailWithSchema011) {
  for (auto type : {domain::DatabaseType::Neo4j, domain::DatabaseType::Postgresql}) {
    SCOPED_TRACE(std::string(domain::wire_name(type)));
    // The error is about the type, although "u" is no usable URL either.
    auto e = error_of([&] {
      pool().connect("x", "u", nlohmann::ordered_json::object(), std::nullopt, type, std::nullopt, nullptr);
    });
    EXPECT_TRUE(e.is(ErrorCode::SCHEMA_011));
    EXPECT_EQ(e.message(), "Database type '" + std::string(domain::wire_name(type)) + "' is not yet supported");
  }
}

}  // namespace
}  // namespace quorvelin::providers

namespace quorvelin::providers {
namespace {

TEST(PoolDriverOptions, OracleOptionsReachTheSpecOtherTypesGetNone) {
  nlohmann::ordered_json options = {
      {"oracleInstantClientMajor", 19}, {"oracleInstantClientDir", ""}, {"oracleAllowLegacyAuth", true}};
  testing::FakePool oracle({}, domain::DatabaseType::Oracle);
  oracle.pool->connect("o", "oracle://h:1521/x", options, std::nullopt, domain::DatabaseType::Oracle, std::nullopt,
                       nullptr);
  auto driver = oracle.pool->spec("o")->driver;
  // The JSON number arrives in the spec as given; the connect below without options gets 23
  // instead.
  EXPECT_EQ(driver.oracle_client_major, 19u);
  EXPECT_FALSE(driver.oracle_client_dir.has_value());
  EXPECT_TRUE(driver.oracle_legacy_auth);

  oracle.pool->connect("d", "oracle://h:1521/x", nlohmann::ordered_json::object(), std::nullopt,
                       domain::DatabaseType::Oracle, std::nullopt, nullptr);
  EXPECT_EQ(oracle.pool->spec("d")->driver.oracle_client_major, 23u);

  testing::FakePool sqlite;
  sqlite.pool->connect("s", "sqlite:///x", options, std::nullopt, domain::DatabaseType::Sqlite, std::nullopt, nullptr);
  // The same options are passed with a Sqlite type and leave no trace in its spec.
  EXPECT_FALSE(sqlite.pool->spec("s")->driver.oracle_client_major.has_value());
}

}  // namespace
}  // namespace quorvelin::providers

namespace quorvelin::providers {
namespace {

TEST(PoolDiscard, AbandonedRunDoesNotHoldUpTheNextGet) {
  testing::FakePool fake;
  fake.connect("c1");
  auto gate = std::make_shared<testing::Gate>();
  // Makes the next read block inside the provider until the gate opens, like a query that does not
  // react to its cancellation.
  fake.script->read_gate = gate;
  auto old = fake.pool->get("c1");
  // The thread has its own copy of the handle and keeps the provider locked for as long as the
  // read is blocked.
  std::thread abandoned([old] { old.lock()->execute_read("SELECT slow", {}); });
  // Waits until the read has really reached the gate; otherwise the discard could run while the
  // provider is still free.
  ASSERT_TRUE(gate->await_waiters(1));
  fake.script->read_gate = nullptr;

  fake.pool->discard_provider("c1", "Query was cancelled; connection state unknown");
  EXPECT_EQ(fake.pool->runtime_state("c1"), ConnectionState::Error);
  auto fresh = fake.pool->get("c1");  // rebuilt at once; the old provider is still busy
  EXPECT_NE(fresh.identity(), old.identity());
  // Proves that the new provider has a lock of its own, since the old one is still held by the
  // blocked thread.
  EXPECT_TRUE(fresh.try_lock_for(std::chrono::seconds(5)).has_value());
  EXPECT_EQ(fake.pool->runtime_state("c1"), ConnectionState::Connected);
  // Has to come before the join, because the abandoned read returns only once the gate is open.
  gate->open();
  abandoned.join();
  fake.pool->discard_provider("ghost", "x");  // nothing kept: no effect
  EXPECT_EQ(fake.pool->runtime_state("ghost"), ConnectionState::Idle);
}

}  // namespace
}  // namespace quorvelin::providers

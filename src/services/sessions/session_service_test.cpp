/*
 * Exercises SessionService on a test pool, a scripted engine and a clock that moves only when a
 * test advances it. Calls go through the service, and the checks then compare three records of the
 * same transaction: the session's own state, the pool's owner entry, and what the engine holds
 * open or has applied. Several tests change the pool or the provider directly, so that these
 * records disagree before the next service call. Refusals are checked by error code, usually
 * followed by a check that nothing changed.
 */
#include "services/sessions/session_service.h"

#include <latch>

#include <gtest/gtest.h>

#include "providers/database/utils/query_tracker.h"
#include "services/database/service_fixture.h"

namespace quorvelin::services::sessions {
namespace {

using domain::TransactionState;
using lib::AppError;
using namespace std::chrono_literals;

class SessionServiceTest : public database::ServiceFixture {
 protected:
  // The base SetUp has to run first, because the pool, service, tracker and clock used here come
  // from it. A second connection, c2, is added so that rebinding can be tested, and the service
  // gets the fixture's clock, so clock.advance() decides how idle a session is.
  void SetUp() override {
    ServiceFixture::SetUp();
    pool->connect("c2", "sqlite:///tmp/other.db", nlohmann::ordered_json::object(), std::nullopt,
                  domain::DatabaseType::Sqlite, std::nullopt, nullptr);
    add_connection("c2", "Other", false);
    sessions = std::make_shared<SessionService>(pool, service, tracker, clock);
  }

  // Returns a snapshot taken after binding; later changes to the session do not show in it, so
  // tests read the state again through get().
  domain::Session bound(const std::string& id, const std::string& connection = "c1") {
    sessions->create(id);
    sessions->set_connection(id, connection);
    return *sessions->get(id);
  }
  // Goes through the transactional entry point with no parameters, no history entry and no tab, so
  // the tests differ only in session and SQL.
  domain::QueryResult run(const std::string& id, const std::string& sql) {
    return sessions->execute_query_transactional(id, sql, {}, false, std::nullopt);
  }
  // Dereferences the lookup unchecked, so the session must still exist; after a close or a sweep,
  // test get() itself instead.
  TransactionState state(const std::string& id) { return sessions->get(id)->transaction_state; }
  template <class F>
  static std::string code_of(F&& f) {
    // Only AppError is caught, so any other exception type escapes and fails the test. A call that
    // does not throw is recorded as a failure of its own, and the test carries on.
    try {
      f();
    } catch (const AppError& e) {
      return e.code();
    }
    ADD_FAILURE() << "no error";
    return "";
  }
  // Ends the transaction on the provider without telling the service, which leaves the session
  // recorded as Active. The temporary lock is released at the end of its statement, before the
  // next service call needs the connection.
  void provider_rollback() {
    auto handle = pool->get("c1");
    handle.lock()->rollback_transaction();
  }

  std::shared_ptr<SessionService> sessions;
};

TEST_F(SessionServiceTest, CreateGivesIdleUnboundSessionAndRefusesDuplicates) {
  auto first = sessions->create("s1");
  auto json = first.to_json();
  EXPECT_TRUE(json["connection_id"].is_null());
  EXPECT_EQ(json["transaction_state"], "idle");
  // The clock does not move during create, so both stamps must be equal.
  EXPECT_EQ(json["created_at"], json["last_activity"]);
  std::vector<std::string> keys;
  // ordered_json keeps insertion order, so this fixes the order of the fields as well as their
  // names.
  for (auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "connection_id", "transaction_state", "created_at",
                                            "last_activity"}));

  sessions->set_connection("s1", "c1");
  EXPECT_EQ(code_of([&] { sessions->create("s1"); }), "SESSION_001");
  // The binding made before the refused create is still there, so a duplicate id does not replace
  // the existing session with a fresh one.
  EXPECT_EQ(sessions->get_connection("s1"), "c1");
  EXPECT_EQ(sessions->list().size(), 1u);
  EXPECT_FALSE(sessions->get("nope"));
  EXPECT_FALSE(sessions->get_connection("nope"));
  EXPECT_FALSE(sessions->is_in_transaction("nope"));
}

TEST_F(SessionServiceTest, SetConnectionFailuresLeaveTheSessionAsItWas) {
  sessions->create("s1");
  EXPECT_EQ(code_of([&] { sessions->set_connection("s1", "missing"); }), "CONN_002");
  EXPECT_FALSE(sessions->get_connection("s1"));
  EXPECT_EQ(code_of([&] { sessions->set_connection("ghost", "c1"); }), "SESSION_002");

  sessions->set_connection("s1", "c1");
  const auto before = sessions->get("s1")->last_activity;
  clock.advance(5s);
  // Binding again to the same connection is accepted and counts as activity: last_activity moves
  // by the 5 s just advanced.
  sessions->set_connection("s1", "c1");
  EXPECT_EQ(sessions->get("s1")->last_activity - before, 5s);

  sessions->begin_transaction("s1");
  // While its transaction is open the session cannot move to c2; the same call succeeds after the
  // commit below.
  EXPECT_EQ(code_of([&] { sessions->set_connection("s1", "c2"); }), "TX_001");
  EXPECT_EQ(sessions->get_connection("s1"), "c1");
  sessions->commit_transaction("s1");
  sessions->set_connection("s1", "c2");
  EXPECT_EQ(sessions->get_connection("s1"), "c2");
  // Rebinding keeps the last outcome; the state does not fall back to Idle.
  EXPECT_EQ(state("s1"), TransactionState::Committed);
}

TEST_F(SessionServiceTest, TransactionIsHeldAcrossCallsAndFencesOtherSessions) {
  bound("a");
  bound("b");
  sessions->begin_transaction("a");
  EXPECT_TRUE(sessions->is_in_transaction("a"));
  EXPECT_EQ(pool->transaction_owner("c1"), "a");
  // The owner's second begin and the other session's begin give the same code, as does a plain
  // statement from the other session.
  EXPECT_EQ(code_of([&] { sessions->begin_transaction("a"); }), "TX_001");
  EXPECT_EQ(code_of([&] { sessions->begin_transaction("b"); }), "TX_001");
  EXPECT_EQ(code_of([&] { run("b", "INSERT INTO t VALUES (2)"); }), "TX_001");

  run("a", "INSERT INTO t VALUES (1)");
  run("a", "INSERT INTO t VALUES (3)");
  EXPECT_TRUE(script->applied().empty()) << "writes wait for the commit";
  sessions->commit_transaction("a");
  EXPECT_EQ(script->applied(), (std::vector<std::string>{"INSERT INTO t VALUES (1)", "INSERT INTO t VALUES (3)"}));
  EXPECT_EQ(state("a"), TransactionState::Committed);
  EXPECT_FALSE(pool->transaction_owner("c1"));

  sessions->begin_transaction("b");
  run("b", "INSERT INTO t VALUES (4)");
  sessions->rollback_transaction("b");
  // Still the two rows from the first commit: the insert of 4 went away with the rollback.
  EXPECT_EQ(script->applied().size(), 2u);
  EXPECT_EQ(state("b"), TransactionState::RolledBack);
}

TEST_F(SessionServiceTest, StaleActiveStatesAreRepaired) {
  bound("a");
  bound("b");
  sessions->begin_transaction("a");
  provider_rollback();  // the engine lost the transaction behind the session's back
  EXPECT_EQ(code_of([&] { sessions->commit_transaction("a"); }), "TX_005");
  EXPECT_EQ(state("a"), TransactionState::RolledBack);
  EXPECT_FALSE(pool->transaction_owner("c1"));

  sessions->begin_transaction("a");
  provider_rollback();
  // Session "a" is still recorded as Active here, but the engine has no open transaction, so "b"
  // may begin, and that begin also corrects the state of "a".
  sessions->begin_transaction("b");
  EXPECT_EQ(state("a"), TransactionState::RolledBack);
  EXPECT_EQ(state("b"), TransactionState::Active);
  EXPECT_EQ(pool->transaction_owner("c1"), "b");

  // An open transaction that another session is recorded as owning: the
  // session's state gives up, the owner entry and the transaction stay.
  sessions->commit_transaction("b");
  sessions->begin_transaction("a");
  pool->set_transaction_owner("c1", "b");
  EXPECT_EQ(code_of([&] { sessions->rollback_transaction("a"); }), "TX_005");
  EXPECT_EQ(state("a"), TransactionState::RolledBack);
  EXPECT_EQ(pool->transaction_owner("c1"), "b");
  EXPECT_TRUE(script->in_transaction());
}

// The tab's badge asks this: a disconnect rolled the transaction back on the
// server, so neither then nor after a reconnect is the session still in one.
TEST_F(SessionServiceTest, DisconnectEndsTheRecordedTransaction) {
  bound("a");
  sessions->begin_transaction("a");
  run("a", "INSERT INTO t VALUES (1)");
  ASSERT_TRUE(sessions->is_in_transaction("a"));
  pool->remove_and_disconnect("c1");
  script->rollback();  // the server ends the transaction with the session; the scripted engine does not
  EXPECT_FALSE(sessions->is_in_transaction("a"));
  pool->connect("c1", "sqlite:///tmp/none.db", nlohmann::ordered_json::object(), std::nullopt,
                domain::DatabaseType::Sqlite, std::nullopt, nullptr);
  EXPECT_FALSE(sessions->is_in_transaction("a"));
  // The reconnected c1 has no transaction to commit, so the session gets TX_005, yet it can begin
  // a new one straight afterwards.
  EXPECT_EQ(code_of([&] { sessions->commit_transaction("a"); }), "TX_005");
  EXPECT_TRUE(script->applied().empty()) << "the rolled-back write never lands";
  sessions->begin_transaction("a");
  EXPECT_TRUE(sessions->is_in_transaction("a"));
}

TEST_F(SessionServiceTest, RefusalsThatNeverReachTheProvider) {
  bound("a");
  sessions->create("loose");
  EXPECT_EQ(code_of([&] { sessions->begin_transaction("ghost"); }), "SESSION_002");
  EXPECT_EQ(code_of([&] { sessions->begin_transaction("loose"); }), "SESSION_003");
  EXPECT_EQ(code_of([&] { run("loose", "SELECT 1"); }), "SESSION_003");
  EXPECT_EQ(code_of([&] { run("ghost", "SELECT 1"); }), "SESSION_002");

  // An outside transaction is open on the provider: an idle session's commit must not end it.
  pool->get("c1").lock()->begin_transaction();
  EXPECT_EQ(code_of([&] { sessions->commit_transaction("a"); }), "TX_005");
  EXPECT_TRUE(script->in_transaction());
  EXPECT_EQ(state("a"), TransactionState::Idle);
  provider_rollback();

  {
    auto gate = pool->agent_gate("c1");
    // The read hold must be alive while begin_transaction runs. It ends with this block, which is
    // why the begin after it succeeds.
    auto reading = gate->read();
    EXPECT_EQ(code_of([&] { sessions->begin_transaction("a"); }), "TX_006");
  }
  // The refusal came before the engine opened anything.
  EXPECT_FALSE(script->in_transaction());
  sessions->begin_transaction("a");
  EXPECT_TRUE(script->in_transaction());
}

TEST_F(SessionServiceTest, StatementOutsideTransactionMovesActivity) {
  bound("a");
  const auto before = sessions->get("a")->last_activity;
  clock.advance(3s);
  run("a", "INSERT INTO t VALUES (1)");
  // With no transaction open the write is applied at once, and the session stays Idle.
  EXPECT_EQ(script->applied().size(), 1u);
  EXPECT_EQ(sessions->get("a")->last_activity - before, 3s);
  EXPECT_EQ(state("a"), TransactionState::Idle);
}

TEST_F(SessionServiceTest, CloseRollsBackOnlyWhatTheSessionOwns) {
  bound("a");
  bound("b");
  sessions->begin_transaction("a");
  run("a", "INSERT INTO t VALUES (1)");
  sessions->close("a");
  EXPECT_FALSE(sessions->get("a"));
  EXPECT_FALSE(script->in_transaction());
  EXPECT_FALSE(pool->transaction_owner("c1"));
  EXPECT_TRUE(script->applied().empty());
  EXPECT_EQ(code_of([&] { sessions->close("a"); }), "SESSION_002");

  sessions->begin_transaction("b");
  // Hands the owner entry to another session while "b" is still recorded as Active, so close has
  // to go by the owner entry and not by the session's state.
  pool->set_transaction_owner("c1", "other");
  sessions->close("b");
  EXPECT_TRUE(script->in_transaction()) << "the transaction belongs to another session";
  EXPECT_EQ(pool->transaction_owner("c1"), "other");
}

TEST_F(SessionServiceTest, StatementWhoseSessionClosedMeanwhileIsReportedGone) {
  bound("a");
  script->hold_reads();
  auto run_read = rt->spawn([&] { return run("a", "SELECT 1"); });
  // Waits until the read is really in flight; otherwise close could run before the statement
  // starts and the test would cover a different case.
  ASSERT_TRUE(script->await_held_read());
  // Returns while the read is still held, since a running statement takes neither the session lock
  // nor the connection lock.
  sessions->close("a");
  script->release_reads();
  // The read itself is allowed to finish, but its caller gets SESSION_002 through the task's
  // get().
  EXPECT_EQ(code_of([&] { run_read.get(); }), "SESSION_002");
}

TEST_F(SessionServiceTest, SweepRemovesOnlySessionsIdleBeyondTheThreshold) {
  bound("old");
  sessions->begin_transaction("old");
  run("old", "INSERT INTO t VALUES (1)");
  // Tracked under session "old", so the token shows whether the sweep also cancels the statements
  // of a session it removes.
  auto token = tracker->register_query("q-old", "c1", std::string("old"), "SELECT 1");
  // Sets the two sessions 2 s apart, so that one later advance of 1799 s puts them on either side
  // of the 1800 s threshold.
  clock.advance(2s);
  bound("young");
  clock.advance(1799s);
  // "old" is 1801 s idle, "young" 1799 s.
  EXPECT_EQ(sessions->cleanup_inactive(1800), 1u);
  EXPECT_FALSE(sessions->get("old"));
  EXPECT_TRUE(sessions->get("young"));
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_FALSE(script->in_transaction());
  EXPECT_TRUE(script->applied().empty());
  // The clock has not moved, so "young" is still under the threshold and a repeated sweep finds
  // nothing.
  EXPECT_EQ(sessions->cleanup_inactive(1800), 0u);
}

}  // namespace
}  // namespace quorvelin::services::sessions

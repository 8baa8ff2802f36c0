/*
 * Drives ApprovalStore and server::await_approval through every state a request can reach, on a
 * ManualClock, so that a lifetime can be checked to the nanosecond without real waiting. The
 * fixture's helpers build on each other: a request is made, then approved, then started, and a
 * test takes the entry at the stage it needs. Tests with waiting threads first let those threads
 * fall asleep on the clock and only then answer or move time. The reads matter too: state() prunes
 * and may notify, while get(), size_for_tests() and settled_at_for_tests() show the store as it
 * is.
 */
#include "services/mcp/approval_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <memory_resource>
#include <random>
#include <thread>

namespace quorvelin::services::mcp {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The id is part of the name, so connection "c1" is called "Orders c1", the text that the record
// and withdrawal tests compare with. The type is set on both the connection and its config so that
// the two agree.
domain::Connection connection(const std::string& id = "c1") {
  domain::Connection c;
  c.id = id;
  c.name = "Orders " + id;
  c.type = domain::DatabaseType::Postgresql;
  c.config.type = c.type;
  c.config.host = "db.internal";
  c.config.port = 5432;
  c.config.mcp_exposed = true;
  return c;
}

// Marker 3 is the value that many tests pass to begin_run as a plain literal, so changing it here
// makes those starts answer BindingChanged. The call's arguments keep "DELETE FROM t" whatever
// statement is passed; same_binding reads the request's statement, not the arguments.
WriteRequest write(const std::string& connection_id = "c1", std::string statement = "DELETE FROM t") {
  WriteRequest r;
  r.connection = connection(connection_id);
  r.database = "orders";
  r.connection_marker = 3;
  r.statement = std::move(statement);
  r.reason = "clean up";
  r.client = "agent-x";
  r.call.tool = "execute_statement";
  r.call.arguments = Json{{"connection", connection_id}, {"sql", "DELETE FROM t"}};
  r.call.max_cell_chars = 500;
  return r;
}

// The binding begin_run compares against: the same as at request time.
ApprovalBinding same_binding(const WriteRequest& r) {
  // Built from the request itself, so it matches what the store recorded as long as the caller has
  // not altered `r` since. Tests that need a mismatch change the returned binding instead.
  return approvals::connection_summary(r.connection, r.database, r.statement);
}

// The store keeps a reference to the clock, so the clock must be declared first: members are built
// in order and destroyed in reverse. The durations are the defaults: 300 s pending, 90 s approved.
struct ApprovalStoreTest : ::testing::Test {
  runtime::ManualClock clock;
  ApprovalStore store{ApprovalDurations{}, clock};
  // Atomic, and the lists are under their own mutex, because the listener runs on whichever thread
  // called notify, which in the concurrent tests need not be the test's own.
  std::atomic<int> notified{0};
  std::vector<std::vector<PendingApproval>> lists;
  std::mutex lists_mu;

  // Tests that install their own listener replace this one, and from then on `notified` and
  // `lists` stand still.
  void SetUp() override {
    store.set_listener([this](const std::vector<PendingApproval>& list) {
      std::scoped_lock lock(lists_mu);
      lists.push_back(list);
      ++notified;
    });
  }
  // A refused request is reported as a failure but does not stop the test; the empty id it returns
  // then goes on into the later calls. Tests that expect a refusal call store.request directly.
  // Each successful call sends one notification, which matters wherever notifications are counted.
  std::string request(const WriteRequest& r = write()) {
    auto id = store.request(r);
    EXPECT_TRUE(id);
    return id.value_or("");
  }
  std::string approved(const WriteRequest& r = write()) {
    auto id = request(r);
    EXPECT_TRUE(store.answer(id, ApprovalDecision::Approve));
    return id;
  }
  // The run's deadline is the start time plus `budget`: running(37s) is still Running 1 ns before
  // 37 s and TimedOut at 37 s. The start goes through the same binding and marker checks as any
  // other.
  std::string running(std::chrono::seconds budget = 80s) {
    auto r = write();
    auto id = approved(r);
    EXPECT_EQ(store.begin_run(id, same_binding(r), r.connection_marker, budget), BeginRun::Started);
    return id;
  }
  // Reading through state() prunes first, so a deadline that has passed shows up here as Expired
  // or TimedOut, and the read itself may notify. For an unknown id it fails the test and returns
  // Pending only to have a value.
  ApprovalState::Kind kind(const std::string& id) {
    auto s = store.state(id);
    EXPECT_TRUE(s) << id;
    return s ? s->kind : ApprovalState::Pending;
  }
};

TEST_F(ApprovalStoreTest, RequestRecordsTheCallAndItsTimes) {
  auto r = write();
  r.search_path = "\"$user\", public";
  // The span is half open: "DELETE FROM " takes 12 characters, so [12, 13) is exactly the table
  // name "t".
  r.marks = {sqlparse::Mark{sqlparse::MarkKind::Name, sqlparse::Span{12, 13}}};
  auto id = request(r);
  ASSERT_EQ(id.size(), 36u);
  auto record = store.get(id);
  ASSERT_TRUE(record);
  auto requested = std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count();
  // Two ordered_json objects are equal only when their members also come in the same order, so
  // this fixes the page's order as well as the values. The provider identity and the server
  // reading must not appear. expiresAt is the request time plus 300 s in milliseconds.
  EXPECT_EQ(record->to_json(), (Json{{"id", id},
                                     {"connectionId", "c1"},
                                     {"connectionName", "Orders c1"},
                                     {"engine", "postgresql"},
                                     {"database", "orders"},
                                     {"searchPath", "\"$user\", public"},
                                     {"statement", "DELETE FROM t"},
                                     {"marks", Json::array({Json{{"kind", "name"}, {"from", 12}, {"to", 13}}})},
                                     {"reason", "clean up"},
                                     {"client", "agent-x"},
                                     {"requestedAt", requested},
                                     {"expiresAt", requested + 300000}}));
  auto call = store.history_snapshot(id);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->tool, "execute_statement");
  EXPECT_EQ(call->arguments, r.call.arguments);
  EXPECT_EQ(call->max_cell_chars, 500u);
  EXPECT_FALSE(store.get("nope"));
  EXPECT_FALSE(store.history_snapshot("nope"));
  EXPECT_FALSE(store.state("nope"));
}

// Only Pending accepts a decision. The loop tries both decisions on both settled answers, so
// neither repeating an answer nor reversing it can succeed: an approved write can no longer be
// denied through answer().
TEST_F(ApprovalStoreTest, AnswersMoveOnlyPendingRequests) {
  auto a = request();
  auto b = request();
  EXPECT_TRUE(store.answer(a, ApprovalDecision::Approve));
  EXPECT_EQ(kind(a), ApprovalState::Approved);
  EXPECT_TRUE(store.answer(b, ApprovalDecision::Deny));
  EXPECT_EQ(kind(b), ApprovalState::Denied);
  // A second answer, either way, changes nothing.
  for (auto decision : {ApprovalDecision::Approve, ApprovalDecision::Deny}) {
    EXPECT_FALSE(store.answer(a, decision));
    EXPECT_FALSE(store.answer(b, decision));
  }
  EXPECT_EQ(kind(a), ApprovalState::Approved);
  EXPECT_EQ(kind(b), ApprovalState::Denied);
  EXPECT_FALSE(store.answer("", ApprovalDecision::Approve));
  // An id of 1,048,576 characters is just a key that is not in the map; it must be turned down
  // like any other unknown id.
  EXPECT_FALSE(store.answer(std::string(1 << 20, 'x'), ApprovalDecision::Approve));
}

// Covers each refusal apart from a changed binding. The binding passed is right in every call, so
// the result comes from the entry's state alone: not yet approved, unknown, already started,
// revoked or lapsed.
TEST_F(ApprovalStoreTest, BeginRunStartsOnlyAnUnchangedApprovedWriteOnce) {
  auto r = write();
  auto pending = request(r);
  EXPECT_EQ(store.begin_run(pending, same_binding(r), 3, 80s), BeginRun::NotStartable);
  EXPECT_EQ(store.begin_run("gone", same_binding(r), 3, 80s), BeginRun::Unknown);

  auto id = approved(r);
  EXPECT_EQ(store.begin_run(id, same_binding(r), 3, 80s), BeginRun::Started);
  EXPECT_EQ(kind(id), ApprovalState::Running);
  EXPECT_EQ(store.begin_run(id, same_binding(r), 3, 80s), BeginRun::NotStartable) << "a second task";

  auto expired = approved(r);
  auto revoked = approved(r);
  store.revoke(revoked);
  EXPECT_EQ(store.begin_run(revoked, same_binding(r), 3, 80s), BeginRun::Revoked);
  // Exactly the 90 s an approval may wait. begin_run prunes before it looks at the entry, so it
  // finds the approval lapsed although no other call had noticed it.
  clock.advance(90s);
  EXPECT_EQ(store.begin_run(expired, same_binding(r), 3, 80s), BeginRun::Expired);
}

// Each case changes one part of what the user approved and leaves the rest, so every part is shown
// to count by itself, down to a trailing space in the statement. A database that is now absent
// differs from "orders" just as another name does.
TEST_F(ApprovalStoreTest, BeginRunRevokesWhenTheBindingChanged) {
  struct Case {
    const char* name;
    std::function<void(ApprovalBinding&, std::uint64_t&)> change;
  };
  const std::vector<Case> cases = {
      {"marker", [](ApprovalBinding&, std::uint64_t& m) { ++m; }},
      {"fingerprint", [](ApprovalBinding& b, std::uint64_t&) { b.settings_fingerprint[0] ^= 1; }},
      {"statement", [](ApprovalBinding& b, std::uint64_t&) { b.statement += " "; }},
      {"database", [](ApprovalBinding& b, std::uint64_t&) { b.database = "other"; }},
      {"no database", [](ApprovalBinding& b, std::uint64_t&) { b.database.reset(); }},
      {"connection", [](ApprovalBinding& b, std::uint64_t&) { b.connection_id = "c2"; }},
  };
  for (const auto& c : cases) {
    auto r = write();
    // A fresh entry for each case, because a mismatch revokes the entry for good and it could not
    // serve the next one.
    auto id = approved(r);
    auto binding = same_binding(r);
    std::uint64_t marker = r.connection_marker;
    c.change(binding, marker);
    EXPECT_EQ(store.begin_run(id, binding, marker, 80s), BeginRun::BindingChanged) << c.name;
    // The refusal is final: even a later start with the right binding finds the entry Revoked, so
    // the agent has to ask again.
    EXPECT_EQ(kind(id), ApprovalState::Revoked) << c.name;
  }
}

// An entry settles when its run starts, not when the run reports. Here approval comes at 0 s, the
// start at 5 s and the report at 10 s, and the settle instant stays at 5 s through the report and
// everything after it.
TEST_F(ApprovalStoreTest, SettledAtIsSetOnceAndNothingGoesBackToUndecided) {
  auto r = write();
  auto id = approved(r);
  EXPECT_FALSE(store.settled_at_for_tests(id)) << "approval does not settle";
  clock.advance(5s);
  auto started = clock.steady_now();
  ASSERT_EQ(store.begin_run(id, same_binding(r), 3, 80s), BeginRun::Started);
  EXPECT_EQ(store.settled_at_for_tests(id).value(), started);
  clock.advance(5s);
  store.finish_run(id, ApprovalState::done("1 row", true));
  EXPECT_EQ(store.state(id).value(), ApprovalState::done("1 row", true));
  EXPECT_EQ(store.settled_at_for_tests(id).value(), started);

  // Every operation that could reopen a settled entry leaves it alone.
  store.revoke(id);
  store.revoke_all();
  store.revoke_connection("c1");
  // Abandoned would be a valid end for a running write, but this one is Done, so the result
  // already stored must win.
  store.finish_run(id, ApprovalState::Abandoned);
  EXPECT_FALSE(store.answer(id, ApprovalDecision::Approve));
  EXPECT_EQ(store.begin_run(id, same_binding(r), 3, 80s), BeginRun::NotStartable);
  EXPECT_TRUE(store.abandon_running().empty());
  EXPECT_EQ(store.state(id).value(), ApprovalState::done("1 row", true));
  EXPECT_EQ(store.settled_at_for_tests(id).value(), started);
}

// After settling, an entry drops the marks, schema path, server reading, reason and arguments. The
// statement stays longer, because the history row still needs it: it goes once the entry is both
// settled and recorded, whichever of the two comes last.
TEST_F(ApprovalStoreTest, ASettledEntryKeepsOnlyWhatItsAnswersNeed) {
  struct Case {
    const char* name;
    // Settles the request `id` made from `r` one way.
    std::function<void(const std::string& id, const WriteRequest& r)> settle;
    // The state expected after `settle`. The test's own state() call is what prunes, so the cases
    // that only move the clock are settled by that read.
    ApprovalState::Kind kind;
    bool recorded_first = false;  // the history row was written while it ran
  };
  const std::vector<Case> cases = {
      {"denied", [&](const std::string& id, const WriteRequest&) { store.answer(id, ApprovalDecision::Deny); },
       ApprovalState::Denied},
      {"lapsed", [&](const std::string&, const WriteRequest&) { clock.advance(300s); }, ApprovalState::Expired},
      {"revoked", [&](const std::string& id, const WriteRequest&) { store.revoke(id, "gone"); },
       ApprovalState::Revoked},
      {"approved, not started in time",
       [&](const std::string& id, const WriteRequest&) {
         store.answer(id, ApprovalDecision::Approve);
         clock.advance(90s);
       },
       ApprovalState::Expired},
      {"ran",
       [&](const std::string& id, const WriteRequest& r) {
         store.answer(id, ApprovalDecision::Approve);
         store.begin_run(id, same_binding(r), r.connection_marker, 80s);
         store.finish_run(id, ApprovalState::done("1 row", true));
       },
       ApprovalState::Done},
      {"ran, recorded while running",
       [&](const std::string& id, const WriteRequest& r) {
         store.answer(id, ApprovalDecision::Approve);
         store.begin_run(id, same_binding(r), r.connection_marker, 80s);
         // Recording first must not drop the statement while the write is still running. Here it
         // is finish_run, settling the run after the row was written, that lets the statement go.
         EXPECT_TRUE(store.mark_recorded(id));
         EXPECT_EQ(store.get(id)->statement, r.statement) << "a running write keeps what it runs";
         store.finish_run(id, ApprovalState::done("1 row", true));
       },
       ApprovalState::Done, true},
      {"timed out",
       [&](const std::string& id, const WriteRequest& r) {
         store.answer(id, ApprovalDecision::Approve);
         store.begin_run(id, same_binding(r), r.connection_marker, 10s);
         clock.advance(10s);
       },
       ApprovalState::TimedOut},
      {"abandoned",
       [&](const std::string& id, const WriteRequest& r) {
         store.answer(id, ApprovalDecision::Approve);
         store.begin_run(id, same_binding(r), r.connection_marker, 80s);
         store.abandon_running();
       },
       ApprovalState::Abandoned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = write("c1", "DELETE FROM t WHERE note = '" + std::string(4096, 'x') + "'");
    r.search_path = "public";
    // The literal's opening quote is at offset 27; 4096 letters and two quotes make 4098
    // characters, so the span ends at 27 + 4098 = 4125.
    r.marks = {sqlparse::Mark{sqlparse::MarkKind::String, sqlparse::Span{27, 4125}}};
    r.call.arguments["statement"] = r.statement;
    const auto id = request(r);
    const auto before = store.get(id).value();
    c.settle(id, r);
    const auto state = store.state(id);
    ASSERT_TRUE(state);
    ASSERT_EQ(state->kind, c.kind);

    const auto record = store.get(id).value();
    EXPECT_TRUE(record.marks.empty());
    EXPECT_EQ(record.marks.capacity(), 0u);
    EXPECT_FALSE(record.search_path);
    EXPECT_FALSE(record.reading);
    EXPECT_FALSE(record.reason);
    const auto call = store.history_snapshot(id).value();
    // The arguments come back as an empty object, not as null, so a caller can still treat them as
    // an object.
    EXPECT_EQ(call.arguments, Json::object()) << "no copy of the arguments once settled";
    // What the answers and the history row use stays.
    EXPECT_EQ(call.tool, "execute_statement");
    EXPECT_EQ(record.id, before.id);
    EXPECT_EQ(record.connection_id, before.connection_id);
    EXPECT_EQ(record.connection_name, before.connection_name);
    EXPECT_EQ(record.client, before.client);
    if (!c.recorded_first) {
      EXPECT_EQ(record.statement, r.statement) << "the history row is not written yet";
      EXPECT_TRUE(store.mark_recorded(id));
    }
    EXPECT_TRUE(store.get(id).value().statement.empty()) << "written to the history, the statement goes";
    // Every later answer is the same as before the slimming.
    EXPECT_EQ(store.state(id).value(), *state);
    // A null starter is enough because no case ends in Approved, the one state that starts a run.
    // Index 0 is a tool result, which only Done gives; every other settled state answers with an
    // error at index 1.
    const auto answer = server::await_approval(store, id, *state, clock.steady_now() + 1s, nullptr);
    EXPECT_EQ(answer.answer.index(), c.kind == ApprovalState::Done ? 0u : 1u);
  }
}

// The deadline is stronger than the report: once a run is TimedOut, a late success does not
// replace it. That matches what the agent may already have been told, namely that the write might
// have applied.
TEST_F(ApprovalStoreTest, FinishRunOnlyEndsARunningWrite) {
  auto timed_out = running(10s);
  clock.advance(10s);
  EXPECT_EQ(kind(timed_out), ApprovalState::TimedOut);
  store.finish_run(timed_out, ApprovalState::done("late", true));
  EXPECT_EQ(kind(timed_out), ApprovalState::TimedOut);

  auto r = running();
  store.finish_run(r, ApprovalState::Revoked);  // not a final state of a run
  EXPECT_EQ(kind(r), ApprovalState::Running);
  store.finish_run(r, ApprovalState::Abandoned);
  EXPECT_EQ(kind(r), ApprovalState::Abandoned);
  store.finish_run("gone", ApprovalState::Abandoned);
}

// Every lifetime ends at its boundary, not after it: 1 ns before the limit the old state holds,
// and at the limit itself the new one does. A comparison that let the limit itself pass would fail
// the second check.
TEST_F(ApprovalStoreTest, LifetimesEndExactlyAtTheirBoundaries) {
  struct Case {
    const char* name;
    std::function<std::string()> make;
    std::chrono::nanoseconds life;
    ApprovalState::Kind before, after;
  };
  const std::vector<Case> cases = {
      {"pending", [&] { return request(); }, 300s, ApprovalState::Pending, ApprovalState::Expired},
      {"approved", [&] { return approved(); }, 90s, ApprovalState::Approved, ApprovalState::Expired},
      {"run deadline", [&] { return running(37s); }, 37s, ApprovalState::Running, ApprovalState::TimedOut},
  };
  for (const auto& c : cases) {
    auto id = c.make();
    clock.advance(c.life - 1ns);
    EXPECT_EQ(kind(id), c.before) << c.name;
    clock.advance(1ns);
    EXPECT_EQ(kind(id), c.after) << c.name;
  }
  // Settled entries are kept 600 s from settling, then forgotten.
  auto denied = request();
  // The 600 s count from this denial, not from the request; state() returns nothing once the entry
  // is forgotten.
  ASSERT_TRUE(store.answer(denied, ApprovalDecision::Deny));
  clock.advance(600s - 1ns);
  EXPECT_TRUE(store.state(denied));
  clock.advance(1ns);
  EXPECT_FALSE(store.state(denied));
}

// 300 denied and 5 pending entries make 305, and the cap is 256, so 49 must go. The pending ones
// may not, which leaves 300 - 49 = 251 denied entries, and the first 49 settled are the ones
// missing.
TEST_F(ApprovalStoreTest, TheCapDropsTheOldestSettledEntriesOnly) {
  std::vector<std::string> settled;
  for (int i = 0; i < 300; ++i) {
    settled.push_back(request());
    ASSERT_TRUE(store.answer(settled.back(), ApprovalDecision::Deny));
    // Gives each denial its own settle instant, so that "oldest" is well defined. All 300 steps
    // add up to 0.3 s, far below the 600 s retention, so only the cap can drop anything.
    clock.advance(1ms);
  }
  std::vector<std::string> pending;
  for (int i = 0; i < 5; ++i) pending.push_back(request());
  // A listing prunes, so the cap is applied once more after the last insert and before the size is
  // read.
  store.list_pending();
  EXPECT_EQ(store.size_for_tests(), 256u);
  for (int i = 0; i < 49; ++i) EXPECT_FALSE(store.get(settled[i])) << i;
  for (int i = 49; i < 300; ++i) EXPECT_TRUE(store.get(settled[i])) << i;
  for (const auto& id : pending) EXPECT_EQ(kind(id), ApprovalState::Pending);
}

// Neither the 600 s retention nor the cap may drop a running write, since its result would be
// lost. The retention then counts from the end of the run: it starts at 0 s and ends at 700 s, so
// the entry lives until 1300 s. Counted from its settle instant it would have vanished as soon as
// it finished.
TEST_F(ApprovalStoreTest, ALongRunningWriteIsKeptByBothRules) {
  auto id = running(2000s);
  clock.advance(601s);
  EXPECT_EQ(kind(id), ApprovalState::Running);
  for (int i = 0; i < 300; ++i) {
    // Each request is denied at once, so the limit of 16 pending ones is not reached while the map
    // is pushed past its cap.
    ASSERT_TRUE(store.answer(request(), ApprovalDecision::Deny));
  }
  EXPECT_EQ(kind(id), ApprovalState::Running);
  EXPECT_EQ(store.size_for_tests(), 256u);
  clock.advance(99s);  // the run ends 700 s after it started
  store.finish_run(id, ApprovalState::done("ok", true));
  EXPECT_EQ(kind(id), ApprovalState::Done);
  EXPECT_TRUE(store.mark_recorded(id)) << "its history row can still be written";
  clock.advance(600s - 1ns);
  EXPECT_TRUE(store.state(id));
  clock.advance(1ns);
  EXPECT_FALSE(store.state(id));
}

// The limit counts pending requests, not entries. Denying one of 16 frees a single place: the next
// request takes it and the one after that is refused again. The refusal leaves both the map and
// the page untouched.
TEST_F(ApprovalStoreTest, TheSeventeenthPendingRequestIsRefused) {
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) ids.push_back(request());
  int before = notified;
  auto size = store.size_for_tests();
  EXPECT_FALSE(store.request(write()));
  EXPECT_EQ(store.size_for_tests(), size);
  EXPECT_EQ(notified, before) << "a refused request sends no event";
  ASSERT_TRUE(store.answer(ids[3], ApprovalDecision::Deny));
  EXPECT_TRUE(store.request(write()));
  EXPECT_FALSE(store.request(write()));
  // An expired one frees its place too.
  clock.advance(300s);
  // Nothing pruned between the clock's move and this call, so request() itself must lapse the old
  // ones before it counts them.
  EXPECT_TRUE(store.request(write()));
}

TEST_F(ApprovalStoreTest, AnAnswerWakesEveryWaiterAtOnce) {
  auto id = request();
  constexpr int kWaiters = 4;
  std::vector<std::future<std::optional<ApprovalState>>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] { return store.wait(id, 45s, false); }));
  }
  // All four must be asleep before the answer. A thread that came later would simply read Approved
  // on entry and prove nothing about being woken.
  clock.wait_for_sleepers(kWaiters);
  ASSERT_TRUE(store.answer(id, ApprovalDecision::Approve));
  for (auto& w : waiters) {
    auto s = w.get();  // no time moved: only the change can have woken them
    ASSERT_TRUE(s);
    EXPECT_EQ(s->kind, ApprovalState::Approved);
  }
}

// Waiters on one entry share its channel, and the last to leave drops it. One that times out must
// therefore neither take the channel from those still waiting nor leave a dead one behind for a
// later waiter.
TEST_F(ApprovalStoreTest, AWaiterThatGivesUpLeavesTheOthersAndLaterOnesWokenByTheAnswer) {
  auto id = request();
  auto staying = std::async(std::launch::async, [&] { return store.wait(id, 45s, false); });
  auto leaving = std::async(std::launch::async, [&] { return store.wait(id, 1s, false); });
  clock.wait_for_sleepers(2);
  clock.advance(1s);
  EXPECT_FALSE(leaving.get()) << "still pending after its longest wait";
  // Real time, to give a wrongly woken waiter the chance to return. The store's clock has moved
  // just 1 s of the 45 s this one may wait.
  EXPECT_EQ(staying.wait_for(50ms), std::future_status::timeout);

  // The only waiter of another request gives up; a later one must still hear.
  auto other = request();
  auto gave_up = std::async(std::launch::async, [&] { return store.wait(other, 1s, false); });
  // Two sleepers again: the one still waiting on the first request and the new one on the second.
  clock.wait_for_sleepers(2);
  clock.advance(1s);
  EXPECT_FALSE(gave_up.get());
  auto later = std::async(std::launch::async, [&] { return store.wait(other, 45s, false); });
  clock.wait_for_sleepers(2);

  // No time moves from here: only the answers can wake them.
  ASSERT_TRUE(store.answer(id, ApprovalDecision::Approve));
  ASSERT_TRUE(store.answer(other, ApprovalDecision::Deny));
  for (auto* waiter : {&staying, &later}) {
    // Ten seconds of real time is only a guard; a waiter that was woken is ready almost at once.
    if (waiter->wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "a waiter was not woken by the answer";
      clock.advance(45s);  // lets it end, so that the test fails rather than hangs
    }
  }
  auto first = staying.get();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, ApprovalState::Approved);
  auto second = later.get();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, ApprovalState::Denied);
}

// Counts what the store's pool takes from the program's heap.
struct CountingResource : std::pmr::memory_resource {
  // Bytes taken and not yet given back. A plain integer is enough, as the test that uses it stays
  // on one thread.
  std::size_t outstanding = 0;

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    outstanding += bytes;
    return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    outstanding -= bytes;
    std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
  }
  // Equal only to itself: memory taken through one counter and returned through another would
  // upset both counts.
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

TEST(ApprovalStoreMemory, EntriesLiveInTheStoresOwnPoolWhichGivesEverythingBackOnceTheyAreForgotten) {
  runtime::ManualClock clock;
  CountingResource counting;
  {
    ApprovalStore store{ApprovalDurations{}, clock, &counting};
    constexpr std::size_t kEntries = 100;
    const std::string long_text(2000, 'x');
    std::vector<std::pair<std::string, WriteRequest>> kept;
    for (std::size_t i = 0; i < kEntries; ++i) {
      auto r = write("c" + std::to_string(i % 4), "UPDATE t SET note = '" + long_text + std::to_string(i) + "'");
      r.reason = "why " + long_text;
      r.call.arguments = Json{{"connection", r.connection.id}, {"statement", r.statement}, {"nested", {{"n", i}}}};
      auto id = store.request(r);
      ASSERT_TRUE(id);
      // Approved writes wait for their agent: they are never dropped early.
      ASSERT_TRUE(store.answer(*id, ApprovalDecision::Approve));
      kept.emplace_back(*id, std::move(r));
    }
    // Statement, reason and arguments of each, at least.
    EXPECT_GE(counting.outstanding, kEntries * 3 * long_text.size());
    for (const auto& [id, r] : kept) {
      auto record = store.get(id);
      ASSERT_TRUE(record);
      EXPECT_EQ(record->statement, r.statement);
      EXPECT_EQ(record->reason, r.reason);
      EXPECT_EQ(record->connection_id, r.connection.id);
      auto call = store.history_snapshot(id);
      ASSERT_TRUE(call);
      EXPECT_EQ(call->arguments, r.call.arguments);
    }
    // The first one runs and reports; the rest lapse unstarted.
    const auto& [first, r] = kept.front();
    ASSERT_EQ(store.begin_run(first, same_binding(r), r.connection_marker, 50s), BeginRun::Started);
    store.finish_run(first, ApprovalState::done("1 row", true));
    // One second past the 90 s limit, so the 99 approvals not started lapse at the next pruning
    // call. The first entry settled when it started, so after 600 s more the retention of all 100
    // is over.
    clock.advance(91s);
    EXPECT_EQ(store.state(kept.back().first)->kind, ApprovalState::Expired);
    EXPECT_GT(counting.outstanding, 0u);
    clock.advance(600s);
    EXPECT_FALSE(store.state(first));
    EXPECT_EQ(store.size_for_tests(), 0u);
    // A pool resource keeps freed blocks for reuse until it is released or destroyed, so zero here
    // means that the store releases the pool when its last entry goes.
    EXPECT_EQ(counting.outstanding, 0u) << "the pool gives its memory back once no entry is left";
    // And serves again after that.
    auto again = store.request(write());
    ASSERT_TRUE(again);
    EXPECT_EQ(store.get(*again)->statement, "DELETE FROM t");
  }
  EXPECT_EQ(counting.outstanding, 0u);
}

// Both requests are made at 0 s: the approval lapses at 90 s and the pending one at 90 + 210 = 300
// s. sweep() stays true until notify() has passed the withdrawals on, so a caller that misses one
// turn loses nothing.
TEST_F(ApprovalStoreTest, ASweepAloneLapsesAndForgetsEntriesOnTime) {
  std::vector<std::string> told;
  store.set_withdrawal_listener([&](const std::vector<Withdrawal>& gone) {
    for (const auto& w : gone) told.push_back(w.id + " " + w.reason);
  });
  auto pending = request();
  auto approved_one = approved();
  const int before = notified.load();
  clock.advance(90s);
  EXPECT_TRUE(store.sweep()) << "an approval lapsed: the user must hear that it will not run";
  // Read without pruning, so it shows what the sweep did rather than causing it.
  EXPECT_TRUE(store.settled_at_for_tests(approved_one));
  EXPECT_FALSE(store.settled_at_for_tests(pending));
  EXPECT_EQ(notified.load(), before) << "the caller notifies, not the sweep";
  EXPECT_TRUE(store.sweep()) << "still untold";
  store.notify();
  EXPECT_EQ(told, std::vector<std::string>{approved_one + " " + std::string(withdrawal::kNotStarted)});
  EXPECT_FALSE(store.sweep()) << "told once";
  clock.advance(210s);
  EXPECT_TRUE(store.sweep()) << "the pending request lapsed at 300 s";
  EXPECT_TRUE(store.settled_at_for_tests(pending));
  store.notify();
  EXPECT_EQ(told.back(), pending + " " + std::string(withdrawal::kLapsed));
  EXPECT_EQ(store.size_for_tests(), 2u);
  clock.advance(600s);
  // Forgetting settled entries is not a withdrawal: both leave the map here, and there is nothing
  // to tell the page.
  EXPECT_FALSE(store.sweep());
  EXPECT_EQ(store.size_for_tests(), 0u);
}

TEST_F(ApprovalStoreTest, AnApprovalLapsedByAnyCallIsToldByTheNextSweep) {
  // Every operation prunes first; some (an answer, a start, a listing) have
  // nothing to tell of their own, and the withdrawal they made must not wait
  // for some later request to reach the page.
  std::vector<std::string> told;
  store.set_withdrawal_listener([&](const std::vector<Withdrawal>& gone) {
    for (const auto& w : gone) told.push_back(w.id);
  });
  const std::vector<std::pair<const char*, std::function<void()>>> pruners = {
      {"a listing", [&] { store.list_pending(); }},
      {"an answer", [&] { store.answer("unknown", ApprovalDecision::Approve); }},
      {"a start", [&] { store.begin_run("unknown", same_binding(write()), 3, 80s); }},
  };
  // The id "unknown" matches no entry, so pruning is the only effect each call can have. Each
  // round's approval is told and cleared before the next, which keeps `told` down to one id.
  for (const auto& [name, prune] : pruners) {
    const auto id = approved();
    clock.advance(90s);
    prune();
    ASSERT_TRUE(store.settled_at_for_tests(id)) << name;
    EXPECT_TRUE(store.sweep()) << name;
    store.notify();
    EXPECT_EQ(told, std::vector<std::string>{id}) << name;
    told.clear();
  }
}

// A wait ends at the earlier of its own limit and the entry's deadline. If its own limit comes
// first, it returns nothing because the request is still open; if the deadline does, it returns
// the lapsed state.
TEST_F(ApprovalStoreTest, WaitsEndAtMaxWaitOrAtTheDeadline) {
  auto id = request();
  auto by_max_wait = std::async(std::launch::async, [&] { return store.wait(id, 45s, false); });
  clock.wait_for_sleepers(1);
  clock.advance(45s - 1ns);
  EXPECT_EQ(by_max_wait.wait_for(50ms), std::future_status::timeout);
  clock.advance(1ns);
  EXPECT_FALSE(by_max_wait.get()) << "still pending after the longest wait";

  // 45 s have passed already, so this brings the request to 295 s. The 45 s wait that follows can
  // then last only 5 s.
  clock.advance(250s);  // 5 s of its 300 s left
  auto by_deadline = std::async(std::launch::async, [&] { return store.wait(id, 45s, false); });
  clock.wait_for_sleepers(1);
  clock.advance(5s);
  auto s = by_deadline.get();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kind, ApprovalState::Expired);

  EXPECT_FALSE(store.wait("gone", 45s, false));
  // A deadline already past returns at once, with the pruned state.
  auto late = request();
  clock.advance(301s);
  EXPECT_EQ(store.wait(late, 45s, false)->kind, ApprovalState::Expired);
}

// Running counts as an answer when the caller only wants the decision, and that wait returns at
// once. With keep_while_running the same state is waited through until the run reports or its own
// deadline passes.
TEST_F(ApprovalStoreTest, KeepWhileRunningWaitsForTheRunsReport) {
  auto id = running();
  EXPECT_EQ(store.wait(id, 45s, false)->kind, ApprovalState::Running) << "an undecided wait stops at Running";
  auto waiter = std::async(std::launch::async, [&] { return store.wait(id, 45s, true); });
  clock.wait_for_sleepers(1);
  store.finish_run(id, ApprovalState::done("3 rows", true));
  EXPECT_EQ(waiter.get().value(), ApprovalState::done("3 rows", true));

  auto slow = running(30s);
  auto gives_up = std::async(std::launch::async, [&] { return store.wait(slow, 45s, true); });
  clock.wait_for_sleepers(1);
  // The run's budget of 30 s is shorter than the 45 s wait, so the waiter sleeps only that long
  // and returns TimedOut instead of nothing.
  clock.advance(30s);  // the run deadline comes before the 45 s
  EXPECT_EQ(gives_up.get()->kind, ApprovalState::TimedOut);
}

// The answer follows from the state passed in; no entry with this id exists in the store. An
// outcome is given only where this call must write the history row, so Pending, Running, TimedOut
// and Abandoned have none.
TEST_F(ApprovalStoreTest, AwaitApprovalAnswersEveryState) {
  struct Case {
    ApprovalState state;
    std::optional<ToolErrorCode> code;
    std::string message;
    std::optional<ApprovalOutcome> outcome;
  };
  const std::string id = "0b3a";
  const std::vector<Case> cases = {
      {ApprovalState::Pending, ToolErrorCode::ApprovalPending,
       "the user has not answered yet; nothing ran. Call get_approval with id '0b3a' to wait for the answer (the "
       "request stays open for a few minutes)",
       std::nullopt},
      {ApprovalState::Denied, ToolErrorCode::Denied,
       "the user denied this write; nothing ran. Do not retry it unchanged.", ApprovalOutcome::Denied},
      {ApprovalState::Expired, ToolErrorCode::ApprovalExpired, "the request lapsed without being run; nothing ran",
       ApprovalOutcome::Expired},
      {ApprovalState::Revoked, ToolErrorCode::Revoked,
       "the request was withdrawn because MCP or connection settings changed; nothing ran", ApprovalOutcome::Revoked},
      {ApprovalState::Running, ToolErrorCode::ApprovalPending,
       "the user approved; another call is running the write now. Call get_approval with id '0b3a' for its result",
       std::nullopt},
      {ApprovalState::TimedOut, ToolErrorCode::Timeout,
       "the approved write did not report within its deadline; it may have applied, check the data", std::nullopt},
      {ApprovalState::Abandoned, ToolErrorCode::Abandoned,
       "the approved write started but its call ended before it reported; check the data", std::nullopt},
  };
  RunStarter never_called = [](const std::string&) -> runtime::OneshotReceiver<RunReply> {
    ADD_FAILURE() << "only Approved starts a run";
    // The sender half dies with the temporary pair. Should the starter be called after all, its
    // receiver ends without a reply and the test fails instead of waiting.
    return runtime::oneshot<RunReply>().second;
  };
  for (const auto& c : cases) {
    auto a = server::await_approval(store, id, c.state, clock.steady_now() + 50s, never_called);
    const auto* e = std::get_if<McpToolError>(&a.answer);
    ASSERT_NE(e, nullptr) << state_name(c.state.kind);
    EXPECT_EQ(e->code(), *c.code) << state_name(c.state.kind);
    EXPECT_EQ(e->message(), c.message);
    EXPECT_EQ(a.outcome, c.outcome) << state_name(c.state.kind);
  }
  for (bool ok : {true, false}) {
    // The deadline is already now, as a finished write needs no waiting. A write that failed is
    // still a tool result, with isError set, and not an McpToolError.
    auto a = server::await_approval(store, id, ApprovalState::done("UPDATE 2", ok), clock.steady_now(), never_called);
    EXPECT_EQ(std::get<Json>(a.answer),
              (Json{{"content", Json::array({Json{{"type", "text"}, {"text", "UPDATE 2"}}})}, {"isError", !ok}}));
    EXPECT_FALSE(a.outcome) << "the run wrote its own row";
  }
}

TEST_F(ApprovalStoreTest, AwaitApprovalRunsAnApprovedWriteThroughTheStarter) {
  const std::string still_running =
      "the user approved and the write is still running; it goes on. Call get_approval with id 'a1' for its result";
  auto deadline = clock.steady_now() + 50s;
  // In time: the run's reply is the answer.
  std::vector<std::string> started;
  auto in_time = server::await_approval(store, "a1", ApprovalState::Approved, deadline, [&](const std::string& id) {
    started.push_back(id);
    auto [tx, rx] = runtime::oneshot<RunReply>();
    // Sent before the receiver is returned, so the reply is there before the wait begins. Its
    // count of 2 must reach the history row unchanged.
    tx.send(RunReply{Json{{"content", Json::array()}}, 2});
    // A structured binding is not moved implicitly on return, so the move has to be written out.
    return std::move(rx);
  });
  EXPECT_EQ(started, std::vector<std::string>{"a1"});
  EXPECT_EQ(std::get<Json>(in_time.answer), (Json{{"content", Json::array()}}));
  EXPECT_EQ(in_time.outcome, ApprovalOutcome::Approved);
  EXPECT_EQ(in_time.count, 2u);

  // A refusal from the run carries its own outcome.
  auto revoked = server::await_approval(store, "a1", ApprovalState::Approved, deadline, [](const std::string&) {
    auto [tx, rx] = runtime::oneshot<RunReply>();
    tx.send(RunReply{McpToolError(ToolErrorCode::Revoked, "withdrawn"), std::nullopt});
    return std::move(rx);
  });
  // The outcome comes from the error's code, so the history records a withdrawal and not an
  // approval, although the state passed in was Approved.
  EXPECT_EQ(revoked.outcome, ApprovalOutcome::Revoked);

  // Never: the task ended without a reply.
  auto never = server::await_approval(store, "a1", ApprovalState::Approved, deadline,
                                      [](const std::string&) { return runtime::oneshot<RunReply>().second; });
  // A run that ended without a reply gives the same answer as one that is merely slow. The agent
  // is sent to get_approval, and no history row is written by this call.
  EXPECT_EQ(std::get<McpToolError>(never.answer), McpToolError(ToolErrorCode::ApprovalPending, still_running));
  EXPECT_FALSE(never.outcome);

  // Late: the call's deadline comes first; the run goes on without it.
  runtime::OneshotSender<RunReply> keep;
  auto late = std::async(std::launch::async, [&] {
    return server::await_approval(store, "a1", ApprovalState::Approved, deadline, [&](const std::string&) {
      auto [tx, rx] = runtime::oneshot<RunReply>();
      keep = std::move(tx);
      return std::move(rx);
    });
  });
  clock.wait_for_sleepers(1);
  clock.advance(50s);
  auto answer = late.get();
  EXPECT_EQ(std::get<McpToolError>(answer.answer), McpToolError(ToolErrorCode::ApprovalPending, still_running));
  // send() returns false because await_approval gave up its receiver when the deadline passed; a
  // run that reports late must cope with that.
  EXPECT_FALSE(keep.send(RunReply{Json::object(), std::nullopt})) << "nobody waits any more";
}

// Eight starts race with a denial and, in odd rounds, a revoke. The check and the move to Running
// are one critical section, so two threads can never both see Approved.
TEST_F(ApprovalStoreTest, OfConcurrentStartsExactlyOneWins) {
  for (int round = 0; round < 20; ++round) {
    auto r = write();
    auto id = approved(r);
    auto binding = same_binding(r);
    constexpr int kThreads = 8;
    // Ten arrivals: eight starters, the denial and the revoking thread. The last one arrives in
    // even rounds as well, although it then does nothing, because the latch would not open without
    // it.
    std::latch go(kThreads + 2);
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        go.arrive_and_wait();
        if (store.begin_run(id, binding, 3, 80s) == BeginRun::Started) ++wins;
      });
    }
    threads.emplace_back([&] {
      go.arrive_and_wait();
      // False whichever thread comes first: the entry was approved before the race, and an
      // approved or running entry takes no further decision.
      EXPECT_FALSE(store.answer(id, ApprovalDecision::Deny));
    });
    bool revoke = round % 2 == 1;
    threads.emplace_back([&] {
      go.arrive_and_wait();
      if (revoke) store.revoke(id);
    });
    for (auto& t : threads) t.join();
    auto final_kind = kind(id);
    if (!revoke) {
      EXPECT_EQ(wins, 1) << round;
    } else {
      EXPECT_LE(wins, 1) << round;
      // The order decides. If a start comes first, the revoke finds a running write and leaves it;
      // if the revoke comes first, all eight starts are refused and no thread wins.
      EXPECT_EQ(final_kind, wins == 1 ? ApprovalState::Running : ApprovalState::Revoked) << round;
    }
  }
}

TEST_F(ApprovalStoreTest, AfterRevokeAllNoEarlierEntryCanStart) {
  // A fixed seed, so that the same orders are tried on every run.
  std::mt19937 shuffle(45);
  for (int round = 0; round < 10; ++round) {
    std::vector<std::pair<std::string, WriteRequest>> entries;
    for (int i = 0; i < 4; ++i) {
      auto r = write("c" + std::to_string(i));
      entries.emplace_back(approved(r), r);
    }
    std::shuffle(entries.begin(), entries.end(), shuffle);
    // Between the generation's raise and the revokes the entries are still
    // Approved, and still may not start.
    store.set_revoke_all_hook_for_tests([&] {
      // The hook calls back into the store, which works only because revoke_all holds no lock
      // between its two sections; the store's mutex is not recursive. The old generation alone
      // must stop these starts, as binding, marker and state are all in order.
      for (auto& [id, r] : entries) {
        EXPECT_EQ(kind(id), ApprovalState::Approved);
        EXPECT_EQ(store.begin_run(id, same_binding(r), r.connection_marker, 80s), BeginRun::NotStartable);
      }
    });
    store.revoke_all();
    // The hook captures this round's `entries` by reference, so it must not outlive the round.
    store.set_revoke_all_hook_for_tests(nullptr);
    for (auto& [id, r] : entries) {
      EXPECT_EQ(kind(id), ApprovalState::Revoked);
      EXPECT_EQ(store.begin_run(id, same_binding(r), r.connection_marker, 80s), BeginRun::Revoked);
    }
    // A request made after it starts normally.
    auto r = write();
    auto fresh = approved(r);
    // This request carries the raised generation, so revoke_all does not shut out what is asked
    // for after it.
    EXPECT_EQ(store.begin_run(fresh, same_binding(r), 3, 80s), BeginRun::Started);
  }
}

// One notification for each change the page has to hear of and none for calls that changed
// nothing. The steps depend on one another and must run in this order, as later ones use the ids
// and states that earlier ones left.
TEST_F(ApprovalStoreTest, OnlyRequestsRevokesThatChangedAndExpiringStateCallsNotify) {
  struct Step {
    const char* name;
    std::function<void()> run;
    // How many notifications the step sends in all, including those of the helpers it calls: the
    // last step expects 2, one for its own request and one for the revoke.
    int notifies;
  };
  std::string a, b, other, run_id;
  const std::vector<Step> steps = {
      {"request", [&] { a = request(); }, 1},
      {"second request", [&] { b = request(); }, 1},
      {"other connection", [&] { other = request(write("c2")); }, 1},
      {"store answer", [&] { store.answer(b, ApprovalDecision::Approve); }, 0},
      {"revoke connection", [&] {
         store.revoke_connection("c2");
         EXPECT_EQ(kind(other), ApprovalState::Revoked);
       }, 1},
      {"revoke connection again", [&] { store.revoke_connection("c2"); }, 0},
      {"state without expiry", [&] { store.state(a); }, 0},
      {"revoke", [&] { store.revoke(b); }, 1},
      {"revoke settled", [&] { store.revoke(b); }, 0},
      {"revoke unknown", [&] { store.revoke("nope"); }, 0},
      {"start and finish", [&] {
         run_id = running();  // request notifies once; start does not
         store.finish_run(run_id, ApprovalState::done("x", true));
       }, 1},
      {"exit", [&] { store.abandon_running(); }, 0},
      {"expire in list", [&] { clock.advance(300s); store.list_pending(); }, 0},
      {"request again", [&] { a = request(); }, 1},
      {"state that expires", [&] { clock.advance(300s); store.state(a); }, 1},
      {"revoke all with nothing undecided", [&] { store.revoke_all(); }, 0},
      {"revoke all", [&] { request(); store.revoke_all(); }, 2},
  };
  for (const auto& s : steps) {
    int before = notified;
    s.run();
    EXPECT_EQ(notified - before, s.notifies) << s.name;
  }
  // Each notification carries the whole pending list.
  std::scoped_lock lock(lists_mu);
  // The first list holds one request and the second holds two, so the listener gets the full list
  // and not just the change. The last follows revoke_all and is empty.
  ASSERT_GE(lists.size(), 3u);
  EXPECT_EQ(lists[0].size(), 1u);
  EXPECT_EQ(lists[1].size(), 2u);
  EXPECT_TRUE(lists.back().empty());
}

TEST_F(ApprovalStoreTest, RevokeConnectionTouchesOnlyItsConnection) {
  auto mine = request(write("c1"));
  auto mine_approved = approved(write("c1"));
  auto theirs = request(write("c2"));
  store.revoke_connection("c1");
  EXPECT_EQ(kind(mine), ApprovalState::Revoked);
  EXPECT_EQ(kind(mine_approved), ApprovalState::Revoked);
  EXPECT_EQ(kind(theirs), ApprovalState::Pending);
}

TEST_F(ApprovalStoreTest, AThrowingListenerChangesNothing) {
  // The exception must stop inside notify(): the caller still gets its id, and the revoke below,
  // which notifies again, still takes effect.
  store.set_listener([](const std::vector<PendingApproval>&) { throw std::runtime_error("window gone"); });
  auto id = store.request(write());
  ASSERT_TRUE(id);
  EXPECT_EQ(kind(*id), ApprovalState::Pending);
  store.revoke(*id);
  EXPECT_EQ(kind(*id), ApprovalState::Revoked);
}

// Order follows the wall clock at request time, not the order of the calls. The sixth request is
// stamped an hour before the first five and so comes first. The denied one is left out, which
// gives 5 + 1 = 6.
TEST_F(ApprovalStoreTest, ListPendingIsOrderedByRequestTimeWithStableTies) {
  std::vector<std::string> same_time;
  for (int i = 0; i < 5; ++i) same_time.push_back(request());
  clock.set_system_now(clock.system_now() - 1h);  // the wall clock went back
  auto earlier = request();
  clock.set_system_now(clock.system_now() + 2h);
  auto answered = request();
  store.answer(answered, ApprovalDecision::Deny);
  auto list = store.list_pending();
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0].id, earlier);
  // Equal times keep the store's (map) order.
  std::vector<std::string> rest;
  for (std::size_t i = 1; i < list.size(); ++i) rest.push_back(list[i].id);
  // The map is keyed by id, so requests made at the same time are listed in id order, whatever
  // order they were made in.
  std::sort(same_time.begin(), same_time.end());
  EXPECT_EQ(rest, same_time);
}

// A combined test and set: of several calls that could write the history row, only the one that
// gets true does so. It works while the request is still pending, too.
TEST_F(ApprovalStoreTest, MarkRecordedIsTrueOncePerEntry) {
  auto id = request();
  EXPECT_TRUE(store.mark_recorded(id));
  EXPECT_FALSE(store.mark_recorded(id));
  EXPECT_FALSE(store.mark_recorded("nope"));
}

// The ids returned are those this call changed, so a second call returns none. Pending requests
// are not touched, since nothing of theirs has started.
TEST_F(ApprovalStoreTest, AbandonRunningMarksOnlyRunningWrites) {
  auto waiting = request();
  auto run = running();
  EXPECT_EQ(store.abandon_running(), std::vector<std::string>{run});
  EXPECT_EQ(kind(run), ApprovalState::Abandoned);
  EXPECT_EQ(kind(waiting), ApprovalState::Pending);
  EXPECT_TRUE(store.abandon_running().empty());
}

}  // namespace
}  // namespace quorvelin::services::mcp

namespace quorvelin::services::mcp {
namespace {

// Every way a request leaves the user before it ran tells the page why, before
// the list it left; what settled otherwise tells nothing.
TEST_F(ApprovalStoreTest, EveryWithdrawalTellsThePageWhyBeforeItsList) {
  // Both listeners write to the one vector, so that its order shows the withdrawal arriving before
  // the list.
  std::vector<std::string> heard;
  store.set_listener([&](const std::vector<PendingApproval>& list) { heard.push_back("list " + std::to_string(list.size())); });
  store.set_withdrawal_listener([&](const std::vector<Withdrawal>& gone) {
    for (const auto& w : gone) {
      heard.push_back(std::string(w.approved ? "approved " : "pending ") + w.reason + " | " + w.connection_name +
                      " | " + w.statement);
    }
  });
  struct Case {
    const char* name;
    std::function<std::string()> make;  // the entry
    std::function<void(const std::string&)> end;
    std::vector<std::string> heard;
  };
  // The list is empty in every case because the entry just ended was the only undecided one; the
  // cases before it left only settled entries.
  const auto told = [](const char* state, std::string_view reason) {
    return std::vector<std::string>{std::string(state) + " " + std::string(reason) + " | Orders c1 | DELETE FROM t",
                                    "list 0"};
  };
  const std::vector<Case> cases = {
      {"agent hung up", [&] { return request(); },
       [&](const std::string& id) { store.revoke(id, "the agent disconnected", withdrawal::kAgentDisconnected); },
       told("pending", withdrawal::kAgentDisconnected)},
      {"connection edited", [&] { return request(); }, [&](const std::string&) { store.revoke_connection("c1"); },
       told("pending", withdrawal::kConnectionChanged)},
      {"server stopped", [&] { return request(); }, [&](const std::string&) { store.revoke_all(); },
       told("pending", withdrawal::kServerChanged)},
      {"lapsed", [&] { return request(); },
       [&](const std::string& id) {
         clock.advance(300s);
         store.state(id);
       },
       told("pending", withdrawal::kLapsed)},
      {"approved, then its connection ended", [&] { return approved(); },
       [&](const std::string& id) { store.revoke(id, "ended", withdrawal::kConnectionEnded); },
       told("approved", withdrawal::kConnectionEnded)},
      {"approved, then its settings changed", [&] { return approved(); },
       [&](const std::string& id) {
         auto binding = same_binding(write());
         binding.database = "other";
         EXPECT_EQ(store.begin_run(id, binding, 3, 80s), BeginRun::BindingChanged);
         // begin_run withdraws the request but sends nothing itself, so the test plays the
         // caller's part and notifies.
         store.notify();
       },
       told("approved", withdrawal::kSettingsChanged)},
      {"approved, never started", [&] { return approved(); },
       [&](const std::string& id) {
         clock.advance(90s);
         store.state(id);
       },
       told("approved", withdrawal::kNotStarted)},
      {"denied, then revoked", [&] {
         auto id = request();
         EXPECT_TRUE(store.answer(id, ApprovalDecision::Deny));
         return id;
       },
       [&](const std::string& id) {
         // Revoking a denied request changes nothing, so no withdrawal is queued and the explicit
         // notify brings only the list.
         store.revoke(id);
         store.notify();
       },
       {"list 0"}},
  };
  for (const auto& c : cases) {
    const auto id = c.make();
    // Making the entry has already sent a list with the request in it; only what ending it causes
    // is compared.
    heard.clear();
    c.end(id);
    EXPECT_EQ(heard, c.heard) << c.name;
  }
}

TEST(ApprovalWithdrawal, ThePageReadsItsMembers) {
  const Withdrawal w{"id-1", std::string(withdrawal::kAgentDisconnected), false, "Shop", "DELETE FROM t"};
  // Compares the dumped text, so member names, their order and the compact form all count.
  // `approved` is written even when it is false.
  EXPECT_EQ(to_json(std::vector<Withdrawal>{w}).dump(),
            R"([{"id":"id-1","reason":"the agent disconnected before you answered","approved":false,)"
            R"("connectionName":"Shop","statement":"DELETE FROM t"}])");
}

}  // namespace
}  // namespace quorvelin::services::mcp

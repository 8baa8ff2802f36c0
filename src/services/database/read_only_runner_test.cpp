/*
 * Checks the service's read-only execution and its reads under a deadline against a scripted
 * engine. The script decides how many rows exist, whether a read blocks and how a cancel behaves;
 * it then records the operations and query ids that the assertions compare. Timeout cases hold the
 * read at a gate, so the outcome depends on the deadline and not on how fast the read is.
 */
#include <thread>

#include "services/database/structure_fixture.h"

namespace quorvelin::services::database {
namespace {

using lib::AppError;
using namespace std::chrono_literals;

// Hands back the caught AppError by value so that a test can look at its code and text. Where
// nothing is thrown it records a non-fatal failure and answers a SYS_001 error, so the caller's
// comparisons still have an object to work on. Exceptions of another type pass through.
template <class F>
AppError expect_error(F&& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return AppError::from_code(lib::ErrorCode::SYS_001);
}

// The length is tested first, which keeps the fixed indexes inside the string. Only the dashes and
// the version digit at index 14 are compared; the other characters are not checked.
bool looks_like_uuid_v4(const std::string& id) {
  return id.size() == 36 && id[8] == '-' && id[13] == '-' && id[14] == '4' && id[18] == '-' && id[23] == '-';
}

using ReadOnlyRunner = StructureFixture;

TEST_F(ReadOnlyRunner, ReadOnlyModeIsTheProvidersOwn) {
  EXPECT_FALSE(service->supports_read_only_execution("c1"));
  script->read_only_mode = true;
  script->rows = 50;
  EXPECT_TRUE(service->supports_read_only_execution("c1"));

  const auto result = service->execute_read_only("c1", "SELECT * FROM t", 7, 3s);
  EXPECT_EQ(result.rows.size(), 7u);
  // The timeout is recorded in nanoseconds, so 3s appears as 3000000000. The 7 is the row limit,
  // which also cuts the 50 scripted rows to the 7 checked above.
  EXPECT_EQ(script->all_ops(), (std::vector<std::string>{"read_only:SELECT * FROM t:7:3000000000"}));

  const auto refused = expect_error([&] { service->execute_read_only("c1", "UPDATE t SET a = 1", 7, 3s); });
  EXPECT_EQ(refused.to_string(), "[QUERY_001] attempt to write a readonly database");

  for (const auto& run : std::vector<std::function<void()>>{
           [&] { service->supports_read_only_execution("nope"); },
           [&] { service->execute_read_only("nope", "SELECT 1", 1, 1s); },
           [&] { service->execute_read_with_deadline("nope", "SELECT 1", 1, 1s); },
       }) {
    EXPECT_EQ(expect_error(run).code(), "CONN_002");
  }
  EXPECT_TRUE(log_entries().empty()) << "the runner reports nothing itself";
}

TEST_F(ReadOnlyRunner, DeadlineReadIsPagedOrCutByVerdict) {
  // The probe asks the engine's own verdict function which candidate gets verdict 1, so the case
  // below does not rely on one fixed statement staying in that class.
  DdlEngine probe(script);
  std::string unpaged;
  for (std::string candidate : {"SELECT id FROM a UNION SELECT id FROM b", "VALUES (1), (2)", "SELECT 1; SELECT 2"}) {
    if (probe.auto_limit_verdict(candidate) == 1) {
      unpaged = candidate;
      break;
    }
  }
  ASSERT_FALSE(unpaged.empty()) << "no statement of verdict 1";
  struct Case {
    std::string sql;
    std::string op;
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM t", "paged:10:0:SELECT * FROM t"},
      {"SELECT * FROM t LIMIT 100", "tracked:SELECT * FROM t LIMIT 100"},
      {unpaged, "tracked:" + unpaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    script->reset();
    script->rows = 50;
    const auto result = service->execute_read_with_deadline("c1", c.sql, 10, 30s);
    // All cases end with 10 of the 50 rows, but by different ways: the first statement is sent as
    // a page of 10 at offset 0, while the other two run unchanged under the tracked operation.
    EXPECT_EQ(result.rows.size(), 10u);
    EXPECT_EQ(script->all_ops(), (std::vector<std::string>{c.op}));
    ASSERT_EQ(script->query_ids.size(), 1u);
    EXPECT_TRUE(looks_like_uuid_v4(script->query_ids[0])) << script->query_ids[0];
  }
  // There is no reset before this run, so the front id belongs to the last case and the back id to
  // this call.
  service->execute_read_with_deadline("c1", "SELECT * FROM t", 10, 30s);
  EXPECT_NE(script->query_ids.front(), script->query_ids.back()) << "a fresh query id per run";
}

TEST_F(ReadOnlyRunner, DeadlineCancelsTheStatementAndTimesOut) {
  struct Case {
    const char* name;
    bool detached;
    bool fails;
  };
  const Case cases[] = {{"through the detached canceller", true, false},
                        {"the detached canceller fails", true, true},
                        {"through the provider, which the read still holds", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script->reset();
    script->detached = c.detached;
    script->detached_fails = c.fails;
    connect_service();
    service->set_read_cancel_grace(50ms);
    auto gate = std::make_shared<testing::Gate>();
    // The read blocks on the closed gate, so the 20ms deadline passes first. The 50ms grace bounds
    // how long the service then waits for the cancel.
    script->read_gate = gate;
    script->rows = 5;

    const auto error = expect_error([&] { service->execute_read_with_deadline("c1", "SELECT * FROM t", 10, 20ms); });
    EXPECT_EQ(error.to_string(), "[QUERY_006] Query execution timed out");
    EXPECT_TRUE(tracker->active_ids().empty()) << "a deadline read is never tracked";
    ASSERT_EQ(script->query_ids.size(), 1u);
    const auto ops = script->all_ops();
    if (c.detached) {
      EXPECT_EQ(ops.back(), "detached_cancel:" + script->query_ids[0]);
      // After a failed cancel the test itself lets the blocked read go. Where the cancel succeeds,
      // the gate is left alone.
      if (c.fails) gate->open();
    } else {
      // The provider's cancel waits behind the read; the grace ended the wait.
      EXPECT_EQ(ops, (std::vector<std::string>{"paged:10:0:SELECT * FROM t"}));
      gate->open();
    }
    script->read_gate.reset();
  }
}

TEST_F(ReadOnlyRunner, OverflowingTimeoutMeansNoDeadline) {
  auto gate = std::make_shared<testing::Gate>();
  script->read_gate = gate;
  script->rows = 3;
  // Opens the gate only once the read is waiting at it, so the read has really blocked before it
  // goes on.
  std::thread opener([&] {
    gate->await_waiters(1);
    gate->open();
  });
  // Adding the largest nanosecond count to the current time would overflow into a deadline already
  // past. The call must wait for the gate and return all 3 rows instead of timing out.
  const auto result =
      service->execute_read_with_deadline("c1", "SELECT * FROM t", 10, std::chrono::nanoseconds::max());
  opener.join();
  EXPECT_EQ(result.rows.size(), 3u);
}

}  // namespace
}  // namespace quorvelin::services::database

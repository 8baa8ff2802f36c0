// The SQL ports over the database service and a scripted engine: which road a
// model-written read takes, its effective limit, and its time-out.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "services/assistant/tools/approved_writer.h"
#include "services/assistant/tools/registry.h"
#include "services/assistant/tools/sql_ports.h"
#include "services/database/structure_fixture.h"

namespace quorvelin::services::assistant::tools {
namespace {

using namespace std::chrono_literals;
using lib::AppError;

class SqlPorts : public database::StructureFixture {
 protected:
  ToolServices ports() const { return ToolServices{service, nullptr, nullptr, tracker}; }
  AppError error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const AppError& e) {
      return e;
    }
    ADD_FAILURE() << "no error";
    return AppError::from_code(lib::ErrorCode::SYS_001);
  }
};

TEST_F(SqlPorts, ReadsTakeTheReadOnlyModeAndReportTheLimitThatMayHaveCut) {
  struct Case {
    bool mode;
    std::size_t rows;
    std::optional<std::uint32_t> effective;
    const char* op;
  };
  const Case cases[] = {
      {true, 5, 5, "read_only:SELECT n FROM t:5:2000000000"},
      {true, 4, std::nullopt, "read_only:SELECT n FROM t:5:2000000000"},
      {false, 5, 5, "paged:5:0:SELECT n FROM t"},
      {false, 4, std::nullopt, "paged:5:0:SELECT n FROM t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " rows " + std::to_string(c.rows));
    script->reset();
    script->read_only_mode = c.mode;
    script->rows = c.rows;
    const auto rows = ReadOnlyRunner(ports(), 2s).run("c1", "SELECT n FROM t", 5);
    EXPECT_EQ(rows.row_count, std::min<std::size_t>(c.rows, 5));
    EXPECT_EQ(rows.effective_limit, c.effective);
    EXPECT_EQ(rows.columns, std::vector<std::string>{"n"});
    EXPECT_EQ(script->all_ops(), std::vector<std::string>{c.op});
  }
}

TEST_F(SqlPorts, AssistantRunnerUsesTheDefaultQueryTimeoutWithoutAStoredOne) {
  script->read_only_mode = true;
  script->rows = 1;
  DatabaseRunner(ports()).run("c1", "SELECT 1", 1);
  EXPECT_EQ(script->all_ops(), std::vector<std::string>{"read_only:SELECT 1:1:60000000000"});
}

// Without a read-only mode the read would share the session of the user's open
// transaction; it is refused before anything reaches the engine.
TEST_F(SqlPorts, NoReadOnlyModeNeverRunsInsideTheUsersTransaction) {
  script->in_tx = true;
  EXPECT_EQ(error_of([&] { ReadOnlyRunner(ports(), 1s).run("c1", "SELECT 1", 1); }).code(), "TX_001");
  EXPECT_TRUE(script->all_ops().empty());
}

TEST_F(SqlPorts, NoReadOnlyModeTimesOutAndCancelsItsQuery) {
  script->detached = true;
  connect_service();
  service->set_read_cancel_grace(50ms);
  auto gate = std::make_shared<testing::Gate>();
  script->read_gate = gate;
  script->rows = 5;
  // The read is held at the engine until the time-out; the time-out leaves a loaded
  // machine room to get the query there first.
  const auto error = error_of([&] { ReadOnlyRunner(ports(), 400ms).run("c1", "SELECT n FROM t", 10); });
  EXPECT_EQ(error.to_string(), "[QUERY_006] Query execution timed out");
  ASSERT_EQ(script->query_ids.size(), 1u);
  EXPECT_EQ(script->all_ops().back(), "detached_cancel:" + script->query_ids[0]);
  script->read_gate.reset();
}

TEST_F(SqlPorts, ResultRowsKeepTheirCellsAndShortRows) {
  domain::QueryResult result;
  result.columns = {domain::ResultColumn{.name = "a"}, domain::ResultColumn{.name = "b"}};
  result.rows.append_int64(1);
  result.rows.append_text("x");
  result.rows.end_row();
  result.rows.append_null();
  result.rows.end_row();
  const auto rows = to_statement_rows(result, 7);
  EXPECT_EQ(Json(rows.rows).dump(), R"([[1,"x"],[null]])");
  EXPECT_EQ(rows.effective_limit, 7u);
  EXPECT_EQ(rows.row_count, 2u);
}

TEST_F(SqlPorts, ApprovedWriterRunsOnlyTheApprovedText) {
  ApprovedWriter writer("UPDATE t SET a = 1", 5s, ports());
  const auto error = error_of([&] { writer.execute("c1", "UPDATE t SET a = 1 ", 10); });
  EXPECT_EQ(error.to_string(), "[VALID_001] only the statement the user approved can run");
  EXPECT_TRUE(script->all_ops().empty());
  const auto done = writer.execute("c1", "UPDATE t SET a = 1", 10);
  EXPECT_FALSE(done.rows.effective_limit);
  EXPECT_EQ(script->all_ops(), std::vector<std::string>{"write:UPDATE t SET a = 1"});
}

// On the manual clock: a write held at the engine past its time-out and the
// cancel bound; the cancel itself waits behind it for the provider.
TEST_F(SqlPorts, ApprovedWriterThatNeverFinishesMayHaveApplied) {
  script->rows = 3;
  auto gate = std::make_shared<testing::Gate>();
  script->read_gate = gate;
  ApprovedWriter writer("SELECT n FROM t", 5s, ports(), clock);
  const auto started = clock.steady_now();
  std::atomic<bool> answered{false};
  std::thread driver([&] {
    gate->await_waiters(1);
    // Time passes a second at a time until the writer answers, bounded in wall
    // time: a loaded machine may take long to reach each of its sleeps.
    for (const auto end = std::chrono::steady_clock::now() + 60s; !answered && std::chrono::steady_clock::now() < end;) {
      clock.advance(1s);
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto error = error_of([&] { writer.execute("c1", "SELECT n FROM t", 2); });
  answered = true;
  driver.join();
  gate->open();
  EXPECT_EQ(error.to_string(),
            "[QUERY_006] the write ran past the connection's query timeout and was cancelled. It may have been applied "
            "in part or in full.");
  EXPECT_GE(clock.steady_now() - started, std::chrono::nanoseconds(15s)) << "the time-out plus the bound";
  script->read_gate.reset();
}

// On the manual clock, a write held at the engine past its 5 s time-out: how
// the run ends and what its cancel reports decide the answer.
TEST_F(SqlPorts, ApprovedWriterPastItsTimeOutAnswersWhatTheRunAndItsCancelSay) {
  const std::string timed_out = "[QUERY_006] the write ran past the connection's query timeout and was cancelled.";
  struct Case {
    const char* name;
    bool detached;     // the cancel is confirmed at once and stops the statement
    bool own_tracker;  // a tracker that never saw the query answers not_tracked
    bool engine_stops;
    std::string answer;  // empty: the rows
  };
  const Case cases[] = {
      {"finishes 3 s late while its cancel is pending", false, false, false, ""},
      {"confirmed cancel", true, false, true, timed_out + " Nothing was applied."},
      {"not_tracked cancel", false, true, true, timed_out + " It may have been applied in part or in full."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script->reset();
    script->rows = 3;
    script->detached = c.detached;
    connect_service();
    if (c.engine_stops) script->read_error = AppError::from_code(lib::ErrorCode::QUERY_002);
    auto gate = std::make_shared<testing::Gate>();
    auto cancel_gate = std::make_shared<testing::Gate>();
    script->read_gate = gate;
    script->cancel_gate = cancel_gate;
    auto services = ports();
    if (c.own_tracker) services.tracker = std::make_shared<providers::QueryTracker>(*rt);
    ApprovedWriter writer("SELECT n FROM t", 5s, services, clock);
    std::optional<WriteResult> done;
    std::optional<AppError> failure;
    std::thread caller([&] {
      try {
        done = writer.execute("c1", "SELECT n FROM t", 2);
      } catch (const AppError& e) {
        failure = e;
      }
    });
    ASSERT_TRUE(gate->await_waiters(1));
    clock.wait_for_sleepers(1);
    const auto started = clock.steady_now();
    clock.advance(5s);
    const auto cancels_sent = [&] {
      const auto ops = script->all_ops();
      return std::count_if(ops.begin(), ops.end(), [](const std::string& op) {
        return op.rfind("cancel_query:", 0) == 0 || op.rfind("detached_cancel:", 0) == 0;
      });
    };
    if (!c.detached) {
      // The writer now waits on its cancel or its run; the engine ends 3 s on.
      clock.wait_for_sleepers(1);
      // Time moves on only once the cancel is held at the engine: on a loaded
      // machine its task could otherwise start after the bound and be dropped.
      for (const auto end = std::chrono::steady_clock::now() + 20s;
           !c.own_tracker && cancels_sent() == 0 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(5ms);
      clock.advance(3s);
      gate->open();
    }
    cancel_gate->open();
    caller.join();
    if (c.answer.empty()) {
      ASSERT_TRUE(done) << (failure ? failure->to_string() : "");
      EXPECT_EQ(done->rows_affected, 3u);
      EXPECT_EQ(done->rows.row_count, 2u);
      EXPECT_EQ(Json(done->rows.rows).dump(), "[[0],[1]]");
      EXPECT_EQ(clock.steady_now() - started, std::chrono::nanoseconds(8s));
    } else {
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->to_string(), c.answer);
    }
    EXPECT_EQ(cancels_sent(), c.own_tracker ? 0 : 1) << "the cancel reached the engine";
    script->read_gate.reset();
    script->cancel_gate.reset();
  }
  script->detached = false;
}

// A call dropped while its statement is already at the engine cuts it there:
// the deadline read through the statement tool, and the approved write, whose
// answer still says whether it applied. The engine stops when the cancel
// reaches it (a confirmed cancel); no time-out is near.
TEST_F(SqlPorts, DroppedCallCancelsTheRunAtTheEngine) {
  const std::string dropped_write = "[QUERY_002] the call was dropped and its write was cancelled.";
  struct Case {
    const char* name;
    bool write;
    bool finishes;  // the run still ends well once the cancel reaches the engine
    std::string answer;
  };
  const Case cases[] = {
      {"deadline read through the statement tool", false, false, "Execution failed [QUERY_002]: Query was cancelled"},
      {"approved write, stopped", true, false, dropped_write + " Nothing was applied."},
      {"approved write that still finished", true, true, ""},
  };
  const auto tool = all_tools().find("execute_statement");
  ASSERT_NE(tool, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script->reset();
    script->rows = 3;
    script->detached = true;
    connect_service();
    if (!c.finishes) script->read_error = AppError::from_code(lib::ErrorCode::QUERY_002);
    auto gate = std::make_shared<testing::Gate>();
    script->read_gate = gate;
    runtime::CancellationToken dropped;
    ToolContext context;
    context.connection_id = "c1";
    context.database_type = domain::DatabaseType::Sqlite;
    context.dropped = dropped;
    context.runner = std::make_shared<ReadOnlyRunner>(ports(), 600s);
    std::optional<ToolOutput> out;
    std::optional<WriteResult> done;
    std::optional<AppError> failure;
    ApprovedWriter writer("SELECT n FROM t", 600s, ports(), clock);
    std::thread caller([&] {
      if (!c.write) {
        out = tool->execute(Json{{"statement", "SELECT n FROM t"}}, context);
        return;
      }
      try {
        done = writer.execute_until_dropped("c1", "SELECT n FROM t", 2, dropped);
      } catch (const AppError& e) {
        failure = e;
      }
    });
    ASSERT_TRUE(gate->await_waiters(1));
    dropped.cancel();
    caller.join();
    if (!c.write) {
      ASSERT_TRUE(out && out->as_text());
      EXPECT_EQ(*out->as_text(), c.answer);
    } else if (c.answer.empty()) {
      ASSERT_TRUE(done) << (failure ? failure->to_string() : "");
      EXPECT_EQ(done->rows_affected, 3u);
      EXPECT_EQ(done->rows.row_count, 2u);
    } else {
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->to_string(), c.answer);
    }
    ASSERT_FALSE(script->query_ids.empty());
    const auto ops = script->all_ops();
    // The read's deadline cancel goes around the provider; the write's through the tracker.
    const std::string cancel_op = (c.write ? "cancel_query:" : "detached_cancel:") + script->query_ids[0];
    EXPECT_NE(std::find(ops.begin(), ops.end(), cancel_op), ops.end())
        << "the cancel reached the engine: " << ::testing::PrintToString(ops);
    script->read_gate.reset();
    script->cancel_gate.reset();
  }
  script->detached = false;
}

// A call dropped before it starts never reaches the engine.
TEST_F(SqlPorts, CallDroppedBeforeItStartsSendsNothing) {
  runtime::CancellationToken dropped;
  dropped.cancel();
  ApprovedWriter writer("UPDATE t SET a = 1", 5s, ports());
  EXPECT_EQ(error_of([&] { writer.execute_until_dropped("c1", "UPDATE t SET a = 1", 1, dropped); }).code(), "QUERY_002");
  EXPECT_EQ(error_of([&] { ReadOnlyRunner(ports(), 5s).run_until_dropped("c1", "SELECT 1", 1, dropped); }).code(),
            "QUERY_002");
  EXPECT_TRUE(script->all_ops().empty());
}

}  // namespace
}  // namespace quorvelin::services::assistant::tools

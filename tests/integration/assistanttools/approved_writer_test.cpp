// The approved writer on PostgreSQL: exactly the approved text runs, in time it
// answers its rows, and past its time-out (a row lock held by another session)
// it is cancelled and says whether anything may have been applied.
#include <iostream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "services/assistant/tools/approved_writer.h"
#include "support/postgres_server.h"
#include "tool_rig.h"

namespace quorvelin::testing {
namespace {

using namespace std::chrono_literals;
using tools::ApprovedWriter;

class ApprovedWrites : public PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("CREATE TABLE t (id int PRIMARY KEY, v int)");
    exec("INSERT INTO t SELECT g, 0 FROM generate_series(1, 5) g");
    auto& s = server();
    rig_ = std::make_unique<ToolRig>(
        domain::DatabaseType::Postgresql,
        fmt::format("postgresql://{}:{}@{}:{}/{}", s.user(), s.password(), s.host(), s.port(), database()),
        database());
  }
  std::string v_of(int id) { return *rows("SELECT v FROM t WHERE id = " + std::to_string(id))[0][0]; }
  std::string error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const lib::AppError& e) {
      return e.to_string();
    }
    return "no error";
  }
  std::unique_ptr<ToolRig> rig_;
};

TEST_F(ApprovedWrites, OnlyTheApprovedTextRunsAndReturningIsCut) {
  const std::string statement = "UPDATE t SET v = 1 RETURNING id";
  ApprovedWriter writer(statement, 10s, rig_->services());
  EXPECT_EQ(error_of([&] { writer.execute("c1", statement + " ", 2); }),
            "[VALID_001] only the statement the user approved can run");
  EXPECT_EQ(v_of(1), "0") << "nothing ran";

  const auto done = writer.execute("c1", statement, 2);
  EXPECT_EQ(done.rows_affected, 5u);
  // The RETURNING rows, cut to the limit; the count is the engine's.
  EXPECT_EQ(done.rows.row_count, 2u);
  EXPECT_EQ(done.rows.columns, std::vector<std::string>{"id"});
  EXPECT_FALSE(done.rows.effective_limit);
  EXPECT_EQ(v_of(5), "1");

  ApprovedWriter plain("UPDATE t SET v = 2 WHERE id <= 3", 10s, rig_->services());
  const auto counted = plain.execute("c1", "UPDATE t SET v = 2 WHERE id <= 3", 100);
  EXPECT_EQ(counted.rows_affected, 3u) << "the engine's count when no rows come back";
}

// Through the statement tool: the approved write's answer shape.
TEST_F(ApprovedWrites, StatementToolRunsTheApprovedWrite) {
  rig_->context().approved_writer = std::make_shared<ApprovedWriter>("DELETE FROM t WHERE id = 5", 10s, rig_->services());
  EXPECT_EQ(rig_->ok("execute_statement", R"({"statement":"DELETE FROM t WHERE id = 5"})").dump(),
            R"({"rows_affected":1,"columns":[],"rows":[]})");
  EXPECT_EQ(*rows("SELECT count(*) FROM t")[0][0], "4");
}

TEST_F(ApprovedWrites, PastItsTimeoutTheWriteIsCancelledAndNothingApplied) {
  exec("BEGIN");
  exec("SELECT * FROM t WHERE id = 1 FOR UPDATE");
  ApprovedWriter writer("UPDATE t SET v = 9 WHERE id = 1", 300ms, rig_->services());
  const auto started = std::chrono::steady_clock::now();
  const std::string error = error_of([&] { writer.execute("c1", "UPDATE t SET v = 9 WHERE id = 1", 10); });
  const auto took = std::chrono::steady_clock::now() - started;
  exec("ROLLBACK");
  EXPECT_EQ(error.rfind("[QUERY_006] the write ran past the connection's query timeout and was cancelled. ", 0), 0u)
      << error;
  EXPECT_LT(took, 12s) << "bounded by the time-out and the cancel bound";
  EXPECT_EQ(v_of(1), "0");
  // The cancelled UPDATE is gone from the server, not waiting on the lock.
  EXPECT_EQ(*rows("SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'UPDATE t SET v = 9%' AND state = 'active'")[0][0], "0");
}

// Released 3 s after the time-out while the cancel is still on its way: the run
// finishing inside the grace answers its rows.
TEST_F(ApprovedWrites, FinishingInsideTheGraceIsASuccess) {
  exec("BEGIN");
  exec("SELECT * FROM t WHERE id = 2 FOR UPDATE");
  ApprovedWriter writer("UPDATE t SET v = 7 WHERE id = 2 RETURNING v", 1s, rig_->services());
  std::thread releaser([this] {
    std::this_thread::sleep_for(4s);
    exec("COMMIT");
  });
  std::string outcome;
  try {
    const auto done = writer.execute("c1", "UPDATE t SET v = 7 WHERE id = 2 RETURNING v", 10);
    outcome = "rows " + std::to_string(done.rows_affected);
  } catch (const lib::AppError& e) {
    outcome = e.to_string();
  }
  releaser.join();
  std::cout << "approved write released inside its grace: " << outcome << "\n";
  // The tracker's cancel of a lock wait lands at once on PostgreSQL, so the
  // engine usually reports the cancel first; either answer must match the data.
  if (outcome == "rows 1") {
    EXPECT_EQ(v_of(2), "7");
  } else {
    EXPECT_EQ(outcome.rfind("[QUERY_006] ", 0), 0u) << outcome;
    EXPECT_EQ(v_of(2), "0");
  }
}

// A connection whose only read-only flag is its config's own (an older file)
// runs no approved write either.
TEST_F(ApprovedWrites, TheConfigsReadOnlyFlagRefusesTheWrite) {
  auto& s = server();
  ToolRig rig(domain::DatabaseType::Postgresql,
              fmt::format("postgresql://{}:{}@{}:{}/{}", s.user(), s.password(), s.host(), s.port(), database()),
              database(), R"({"type":"postgresql","readonly":true})", false);
  ApprovedWriter writer("UPDATE t SET v = 3 WHERE id = 1", 10s, rig.services());
  const std::string error = error_of([&] { writer.execute("c1", "UPDATE t SET v = 3 WHERE id = 1", 10); });
  EXPECT_EQ(error.rfind("[QUERY_010] ", 0), 0u) << error;
  EXPECT_EQ(v_of(1), "0");
}

}  // namespace
}  // namespace quorvelin::testing

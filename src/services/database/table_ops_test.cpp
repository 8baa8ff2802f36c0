// Emptying, dropping and renaming a table over a scripted MySQL-shaped engine: the
// statement list runs on one pinned session, foreign-key checks are restored after
// a failure, and a read-only connection refuses before the engine sees anything.
#include "services/database/table_ops.h"

#include <functional>
#include <latch>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "services/database/schema_fixture.h"

namespace quorvelin::services::database {
namespace {

using lib::AppError;
using lib::ErrorCode;

// The three texts match letter for letter what the scripted engine records. They serve both as the
// expected order and as keys that make one statement fail.
const std::string kOff = "SET FOREIGN_KEY_CHECKS=0";
const std::string kTruncate = "TRUNCATE TABLE `shop`.`orders`";
const std::string kOn = "SET FOREIGN_KEY_CHECKS=1";

class TableOps : public SchemaFixture {
 protected:
  // The tests below expect these flags to give a list of three statements: checks off, the
  // truncate, checks on.
  void truncate_without_checks() {
    table_ops::truncate_table(*service, "m1", "shop", "orders", domain::TruncateOptions{false, false, true});
  }
};

TEST_F(TableOps, TruncateWithChecksOffHoldsOneSessionForAllThreeStatements) {
  // A second caller keeps trying for the provider from the moment the first
  // statement runs; it must not get in before the list is done.
  auto handle = *pool->try_get("m1");
  // Holds the first statement back until the contender has failed to get the provider at least
  // once. Without it the list could finish before the thread had even started, and the test would
  // prove nothing.
  std::latch trying(1);
  std::thread contender;
  schema->on_statement = [&](const std::string& sql) {
    if (sql != kOff) return;
    // The thread takes its own copy of the handle, while schema and the latch are borrowed; they
    // outlive it because the test joins before it returns.
    contender = std::thread([&, handle] {
      bool signalled = false;
      for (;;) {
        // A zero wait makes each round a probe, not a place in a queue. The record is made while
        // the guard is held, so its position among the calls shows when the provider became free.
        if (auto guard = handle.try_lock_for(std::chrono::milliseconds(0))) {
          schema->record({"contender", "", -1});
          return;
        }
        // Counts down once only: a latch of 1 must not be taken below zero, and this loop may fail
        // to lock many times.
        if (!signalled) {
          signalled = true;
          trying.count_down();
        }
        std::this_thread::yield();
      }
    });
    trying.wait();
  };
  truncate_without_checks();
  // The join comes before the calls are read, so the contender's entry is certain to be among
  // them.
  contender.join();

  std::vector<std::string> order;
  std::set<int> sessions;
  // Building calls are filtered out and the contender, which has no detail, goes in by its name.
  // The session numbers are gathered in a set, so one shared session leaves a size of 1.
  for (const auto& c : schema->calls()) {
    if (c.op == "contender" || c.op.starts_with("execute_")) order.push_back(c.op == "contender" ? "contender" : c.detail);
    if (c.op.starts_with("execute_")) sessions.insert(c.instance);
  }
  EXPECT_EQ(order, (std::vector<std::string>{kOff, kTruncate, kOn, "contender"}));
  EXPECT_EQ(sessions.size(), 1u) << "all three statements on the same provider session";
  EXPECT_EQ(logged_statements(), (std::vector<std::string>{kOff, kTruncate, kOn}));
}

TEST_F(TableOps, FailureStopsTheListButChecksAreAlwaysSwitchedBackOn) {
  struct Case {
    const char* name;
    std::string failing;
    std::vector<std::string> ran;
  };
  // A failure of the first statement leaves nothing to restore, so the list ends there. A failed
  // truncate still gets the restore, and a failed restore is itself the error reported.
  const std::vector<Case> cases = {
      {"truncate fails", kTruncate, {kOff, kTruncate, kOn}},
      {"switching checks off fails", kOff, {kOff}},
      {"switching them back on fails", kOn, {kOff, kTruncate, kOn}},
  };
  const AppError engine_error(ErrorCode::QUERY_004, "Update execution failed: Lock wait timeout exceeded");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    // The engine's record grows across the cases, so each case compares only what came after this
    // count. The first case adds three statements, so the second starts at 3 and the third at 4.
    const auto before = schema->statements().size();
    // The previous case's scripted failure has to go, or two statements would fail in the next
    // one.
    schema->failures.clear();
    schema->failures.emplace(c.failing, engine_error);
    try {
      truncate_without_checks();
      FAIL() << "no error";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "QUERY_004");
      EXPECT_EQ(e.message(), engine_error.message()) << "the first failure is returned";
    }
    auto ran = schema->statements();
    ran.erase(ran.begin(), ran.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(logged_statements(), c.ran) << "every statement that ran is reported";
    const auto entries = log_entries();
    // Just the scripted statement may be marked as an error; the restore that follows a failed
    // truncate is logged as a success.
    for (const auto& e : entries) EXPECT_EQ(e["isError"], e["statement"] == c.failing) << e.dump();
  }
}

TEST_F(TableOps, RestoreFailureDoesNotHideTheTruncateFailure) {
  // Both the truncate and the restore fail here, with different codes, so the code caught below
  // shows which of the two came out.
  schema->failures.emplace(kTruncate, AppError(ErrorCode::QUERY_004, "Update execution failed: locked"));
  schema->failures.emplace(kOn, AppError(ErrorCode::CONN_011, "Connection lost"));
  try {
    truncate_without_checks();
    FAIL() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "QUERY_004");
  }
  EXPECT_EQ(schema->statements(), (std::vector<std::string>{kOff, kTruncate, kOn}));
}

TEST_F(TableOps, ReadOnlyConnectionRefusesEveryChangeBeforeTheEngineSeesIt) {
  // The last argument makes the connection read-only, and its name comes back in the expected
  // message.
  add_connection("m1", "Shop", true);
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"truncate", [&] { truncate_without_checks(); }},
      {"plain truncate",
       [&] { table_ops::truncate_table(*service, "m1", "shop", "orders", domain::TruncateOptions{}); }},
      {"drop", [&] { table_ops::drop_table(*service, "m1", "shop", "orders", domain::TableType::Table, std::nullopt); }},
      {"rename", [&] { table_ops::rename_table(*service, "m1", "shop", "orders", "orders_old"); }},
  };
  for (const auto& [name, run] : cases) {
    SCOPED_TRACE(name);
    try {
      run();
      // ADD_FAILURE lets the remaining cases run, where FAIL would leave the test at the first
      // one.
      ADD_FAILURE() << "no error";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "QUERY_010");
      EXPECT_TRUE(e.message().starts_with("Connection 'Shop' is in read-only mode. ")) << e.message();
    }
  }
  // One check after the loop covers the four operations, since none of them may have added a
  // statement.
  EXPECT_TRUE(schema->statements().empty());
}

TEST_F(TableOps, DropAndRenameRunTheStatementsTheProviderBuilds) {
  // The signature is passed for a view on purpose: it has to reach the builder unchanged whatever
  // the kind.
  table_ops::drop_table(*service, "m1", "shop", "recent", domain::TableType::View, "sig");
  table_ops::rename_table(*service, "m1", "shop", "orders", "orders_2024");
  std::vector<std::string> trace;
  // Building and executing calls go into one list, which shows that a statement is built and run
  // before the next operation begins.
  for (const auto& c : schema->calls()) trace.push_back(c.op.starts_with("execute_") ? c.detail : c.op + ":" + c.detail);
  EXPECT_EQ(trace, (std::vector<std::string>{"build_drop_statement:shop|recent|view|sig",
                                             "DROP VIEW `shop`.`recent`",
                                             "build_rename_table_statement:shop|orders|orders_2024",
                                             "RENAME TABLE `shop`.`orders` TO `shop`.`orders_2024`"}));
  // An unknown connection id ends in an error of its own and not in a statement.
  try {
    table_ops::drop_table(*service, "nope", "shop", "orders", domain::TableType::Table, std::nullopt);
    FAIL() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "CONN_002");
  }
}

TEST(DropKind, AcceptsTheSixKindsInAnyCaseAndNamesAnythingElseAsSent) {
  struct Case {
    std::optional<std::string> text;
    std::optional<domain::TableType> kind;
  };
  // An empty kind marks a text that must be refused. Case is folded but spelling is not:
  // "Materialized_View" passes, while the same words with a space do not.
  const std::vector<Case> cases = {
      {std::nullopt, domain::TableType::Table},
      {"VIEW", domain::TableType::View},
      {"Materialized_View", domain::TableType::MaterializedView},
      {"function", domain::TableType::Function},
      {"PROCEDURE", domain::TableType::Procedure},
      {"collection", domain::TableType::Collection},
      {"", std::nullopt},
      {"Index", std::nullopt},
      {"materialized view", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<absent>"));
    if (c.kind) {
      EXPECT_EQ(table_ops::drop_kind_of(c.text), *c.kind);
      continue;
    }
    try {
      table_ops::drop_kind_of(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "VALID_001");
      // The text can be dereferenced here because the one case without a text has a kind and has
      // already left the loop body.
      EXPECT_EQ(e.message(), "Unsupported drop object type '" + *c.text + "'");
    }
  }
}

}  // namespace
}  // namespace quorvelin::services::database

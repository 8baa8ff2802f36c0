/*
 * Drives the database service against a scripted engine and checks what reaches that engine, what
 * the caller gets back, and what is left in the log, the history and the counters. A test
 * typically sets a handler or flag on `script`, sends a request through `service`, then compares
 * recorded calls, sink events or pool state. Recorded calls pile up during a test, so table-driven
 * cases measure growth from a count taken before the run. The cancellation tests run the statement
 * on a second thread, wait until the engine holds it, cancel, and let the service settle before
 * comparing counters.
 */
#include "services/database/database_service.h"

#include <latch>
#include <regex>

#include "services/database/service_fixture.h"

namespace quorvelin::services::database {
namespace {

using domain::AutoLimitPolicy;
using domain::ExecuteOptions;
using lib::AppError;
using Json = nlohmann::ordered_json;

TEST(WriteAnswersRows, ReturningAndReadingPragmasOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"UPDATE t SET a = 1 RETURNING id", true},
      {"insert into t values (1) returning *", true},
      {"DELETE FROM t WHERE note = 'RETURNING'", false},
      {"UPDATE t SET a = 1 -- RETURNING id", false},
      {"UPDATE \"returning\" SET a = 1", false},
      {"PRAGMA table_info(t)", true},
      {"PRAGMA foreign_keys = ON", false},
      {"UPDATE t SET a = 1", false},
      {"", false},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(write_answers_rows(sql), want) << sql;
}

// Runs one statement per case and checks three things together: which engine operation was chosen,
// what limit it was given, and whether the result says a limit was applied.
TEST_F(ServiceFixture, AutoLimitFollowsPolicyShapeAndSettings) {
  struct Case {
    const char* name;
    std::string sql;
    AutoLimitPolicy policy;
    std::optional<std::uint64_t> limit;
    std::vector<std::pair<std::string, std::string>> settings;
    // Rows the scripted engine returns. It does not cut them to the limit, so the case itself must
    // give a count that fits.
    std::size_t engine_rows;
    std::string expected_op;
    std::uint64_t expected_limit;  // asked of the paging wrapper
    // Set only when the page came back full. With a limit of 500, 500 rows give 500 here, while 3
    // rows give nothing because the limit cut nothing off.
    std::optional<std::uint64_t> applied;
    std::size_t rows_in_page;
  };
  // An empty policy follows the stored settings, and 500 is the limit when none is stored or the
  // stored text does not parse. "+20" parses to 20, "-5" and "abc" fall back to 500, and "0" means
  // no limit. A limit in the options replaces the stored one (100 gives 100) but cannot switch a
  // disabled policy back on. Only the exact text "false" turns the setting off.
  const std::vector<Case> cases = {
      {"default full page", "SELECT * FROM t", {}, {}, {}, 500, "execute_read_with_pagination", 500, 500, 500},
      {"default short page", "SELECT * FROM t", {}, {}, {}, 3, "execute_read_with_pagination", 500, {}, 3},
      {"own limit", "SELECT * FROM t LIMIT 10", {}, {}, {}, 10, "execute_read", 0, {}, 10},
      {"explicit zero", "SELECT * FROM t", AutoLimitPolicy::explicit_limit(0), {}, {}, 7, "execute_read", 0, {}, 7},
      {"disabled beats limit", "SELECT * FROM t", AutoLimitPolicy::disabled(), 100, {}, 7, "execute_read", 0, {}, 7},
      {"limit turns preference explicit", "SELECT * FROM t", {}, 100, {}, 100, "execute_read_with_pagination", 100,
       100, 100},
      {"letters give 500", "SELECT * FROM t", {}, {}, {{"auto_limit.limit", "abc"}}, 1,
       "execute_read_with_pagination", 500, {}, 1},
      {"minus gives 500", "SELECT * FROM t", {}, {}, {{"auto_limit.limit", "-5"}}, 1, "execute_read_with_pagination",
       500, {}, 1},
      {"plus twenty", "SELECT * FROM t", {}, {}, {{"auto_limit.limit", "+20"}}, 20, "execute_read_with_pagination", 20,
       20, 20},
      {"stored zero", "SELECT * FROM t", {}, {}, {{"auto_limit.limit", "0"}}, 2, "execute_read", 0, {}, 2},
      {"upper-case FALSE stays on", "SELECT * FROM t", {}, {}, {{"auto_limit.enabled", "FALSE"}}, 1,
       "execute_read_with_pagination", 500, {}, 1},
      {"false turns off", "SELECT * FROM t", {}, {}, {{"auto_limit.enabled", "false"}}, 1, "execute_read", 0, {}, 1},
      {"write is not limited", "DELETE FROM t", {}, {}, {}, 0, "execute_write", 0, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings stored by one case must not leak into the next: "upper-case FALSE stays on" expects
    // 500 although the case before it stored a limit of 0.
    settings->reset();
    // Stored as an older store may hold them: the setter now refuses such values.
    for (const auto& [k, v] : c.settings) services::settings::upsert_many(*storage, {{k, v}});
    // The rows above went straight to the store, past the settings object, so its write generation
    // is advanced by hand before the service reads them.
    settings->advance_write_generation();
    const auto before = script->calls().size();
    script->on_read = [&](const testing::EngineCall&) { return rows_result(c.engine_rows); };
    ExecuteOptions options;
    options.auto_limit = c.policy;
    options.limit = c.limit;
    auto result = service->execute_query(request(c.sql, options));
    auto calls = script->calls();
    // Exactly one call per run: the service may not send a counting or probing statement to the
    // engine on the side. The assertion also guards the `back()` calls below.
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().op, c.expected_op);
    EXPECT_EQ(calls.back().limit, c.expected_limit);
    EXPECT_EQ(result.auto_limit_applied, c.applied);
    EXPECT_EQ(result.rows_in_page, c.rows_in_page);
  }
}

TEST_F(ServiceFixture, UnwrappableReadIsTrimmedToTheLimit) {
  // A compound query cannot take the paging wrapper here; the page is cut after
  // the fact instead.
  std::string sql;
  // A separate engine on the same script, used only to classify the candidates; the run itself
  // goes through the service.
  testing::StatementEngine probe(script);
  // The statement is picked by asking the engine rather than fixed, so the test keeps its meaning
  // if the rules for wrapping change. The first candidate that is a plain read and gets the
  // refusing verdict wins.
  for (std::string candidate : {"SELECT id FROM a UNION SELECT id FROM b", "VALUES (1), (2)",
                                "PRAGMA table_info('t')", "SELECT 1; SELECT 2", "EXPLAIN SELECT 1"}) {
    const auto v = probe.is_read_only_query(candidate);
    if (v.read_only && v.kind == domain::StatementKind::Read && probe.auto_limit_verdict(candidate) == 1) {
      sql = candidate;
      break;
    }
  }
  // Stops here if no candidate qualifies, since running an empty statement would prove nothing
  // about trimming.
  ASSERT_FALSE(sql.empty()) << "no read the paging wrapper refuses";
  // Three times the limit, so rows have to be dropped: 30 come from the engine and 10 must remain.
  script->on_read = [](const testing::EngineCall&) { return rows_result(30); };
  ExecuteOptions options;
  options.auto_limit = AutoLimitPolicy::explicit_limit(10);
  auto result = service->execute_query(request(sql, options));
  EXPECT_EQ(result.rows.size(), 10u);
  // The total counts the rows kept, not the 30 the engine produced.
  EXPECT_EQ(result.total_rows, 10u);
  EXPECT_EQ(result.auto_limit_applied, 10u);
}

TEST_F(ServiceFixture, ReadOnlyConnectionRefusesWritesBeforeTheEngine) {
  add_connection("c1", "Prod", true);
  struct Case {
    std::string sql;
    // The expected refusal text; no value means the statement must run.
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {"DELETE FROM t", "Connection 'Prod' is in read-only mode. Write queries are not allowed."},
      {"CREATE TABLE x (a)", "Connection 'Prod' is in read-only mode. DDL queries are not allowed."},
      {"SELECT 1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    sink->clear();
    const auto before = script->calls().size();
    if (c.message) {
      // A try block instead of EXPECT_THROW, because both the code and the message are examined.
      // ADD_FAILURE reports the case where nothing was thrown.
      try {
        service->execute_query(request(c.sql));
        ADD_FAILURE() << "ran";
      } catch (const AppError& e) {
        EXPECT_EQ(e.code(), "QUERY_010");
        EXPECT_EQ(e.message(), *c.message);
      }
      // The refusal comes before the engine is called and before a log entry is made, so neither
      // grows.
      EXPECT_EQ(script->calls().size(), before);
      EXPECT_TRUE(log_entries().empty());
    } else {
      EXPECT_NO_THROW(service->execute_query(request(c.sql)));
      EXPECT_EQ(script->calls().size(), before + 1);
    }
  }
  // The plan of a write is refused as well, and the batch applies nothing.
  EXPECT_THROW(service->explain("c1", "DELETE FROM t"), AppError);
  // A batch hands its failure back in the outcome instead of throwing, so the error is read from
  // there. No transaction may stay open after the refusal.
  auto outcome = service->execute_batch("c1", {"INSERT INTO t VALUES (1)"}, ExecuteOptions{});
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code(), "QUERY_010");
  EXPECT_TRUE(script->applied().empty());
  EXPECT_FALSE(script->in_transaction());
}

// A connection whose stored row is gone (deleted while its provider lived on)
// writes nothing; reads are not the gate's business.
TEST_F(ServiceFixture, AConnectionWithoutAStoredRowWritesNothing) {
  // Removes only the stored row. The pool still holds a live provider for c1, which is why the
  // SELECT at the end succeeds.
  exec("DELETE FROM connections WHERE id = 'c1'");
  const auto before = script->calls().size();
  try {
    service->execute_query(request("DELETE FROM t"));
    ADD_FAILURE() << "ran";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "CONN_002");
  }
  // The missing row is noticed before the write is sent, so the engine sees no call.
  EXPECT_EQ(script->calls().size(), before);
  EXPECT_NO_THROW(service->execute_query(request("SELECT 1")));
}

TEST_F(ServiceFixture, ParametersConvertByJsonType) {
  struct Case {
    Json value;
    domain::ParamValue expected;
  };
  // Integers that fit a signed 64-bit value stay integers. 18446744073709551615 is above that
  // range and becomes a double, and an array is passed as its compact JSON text. The string
  // holding SQL must come through as an ordinary value.
  const std::vector<Case> cases = {
      {nullptr, domain::ParamValue{}},
      {true, domain::ParamValue(true)},
      {42, domain::ParamValue(std::int64_t{42})},
      {-7, domain::ParamValue(std::int64_t{-7})},
      {Json(18446744073709551615ULL), domain::ParamValue(18446744073709551615.0)},
      {1.5, domain::ParamValue(1.5)},
      {"x'; DROP TABLE t; --", domain::ParamValue(std::string("x'; DROP TABLE t; --"))},
      {Json::array({1, "a"}), domain::ParamValue(std::string(R"([1,"a"])"))},
  };
  ExecuteOptions options;
  // All values go into one run, though the statement has a single placeholder: the scripted engine
  // records parameters and does not match them to placeholders. They share the name "p", so they
  // are told apart by position alone.
  for (const auto& c : cases) options.params.push_back({"p", c.value});
  service->execute_query(request("SELECT * FROM t WHERE a = ?", options));
  const auto calls = script->calls();
  // Must stop the test on a mismatch, because the loop below indexes the recorded parameters by
  // case number.
  ASSERT_EQ(calls.back().params.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].value.dump());
    EXPECT_EQ(calls.back().params[i], cases[i].expected);
  }
  // The statement text reaches the engine unchanged: values never enter it.
  EXPECT_EQ(calls.back().sql, "SELECT * FROM t WHERE a = ?");
}

// Four runs share one sink: a read, a write, a failing write, and a write that skips history. The
// position of each event shows the order, so the checks below go by index.
TEST_F(ServiceFixture, RunsAreReportedWithHistoryBeforeTheLogEntry) {
  ExecuteOptions options;
  options.save_to_history = true;
  options.tab_id = "tab-1";
  script->on_read = [](const testing::EngineCall&) { return rows_result(4); };
  service->execute_query(request("SELECT * FROM t", options));
  script->on_write = [](const testing::EngineCall&) -> std::uint64_t { return 3; };
  service->execute_query(request("UPDATE t SET a = 1", options));
  // A failing run is still saved to history and logged, so it adds two events like the successful
  // ones.
  script->on_write = [](const testing::EngineCall&) -> std::uint64_t {
    throw AppError(lib::ErrorCode::QUERY_001, "no such table: t");
  };
  EXPECT_THROW(service->execute_query(request("DELETE FROM t", options)), AppError);
  options.save_to_history = false;
  // Clearing the handler returns the engine to its default answer; otherwise the last run would
  // fail too.
  script->on_write = nullptr;
  service->execute_query(request("UPDATE t SET a = 2", options));

  auto events = sink->events();
  // Three runs with history give two events each and the last gives one: 3 * 2 + 1 = 7. Log
  // entries therefore sit at 1, 3, 5 and 6.
  ASSERT_EQ(events.size(), 7u);  // three history-updated + four entries
  // A history-updated event carries no payload and shows up as null in the sink, here ahead of the
  // entry for the same run.
  EXPECT_TRUE(events[0].is_null());
  EXPECT_EQ(events[1]["statement"], "SELECT * FROM t");
  EXPECT_EQ(events[1]["statementType"], "QUERY");
  EXPECT_EQ(events[1]["rowCount"], 4);
  // A read fills only the row count, a write only the affected rows, and a failure neither. The
  // unused fields must be null rather than 0, which would read as a real count.
  EXPECT_TRUE(events[1]["rowsAffected"].is_null());
  EXPECT_EQ(events[1]["tabId"], "tab-1");
  EXPECT_EQ(events[3]["statementType"], "UPDATE");
  EXPECT_EQ(events[3]["rowsAffected"], 3);
  EXPECT_TRUE(events[3]["rowCount"].is_null());
  EXPECT_EQ(events[5]["isError"], true);
  EXPECT_EQ(events[5]["errorMessage"], "[QUERY_001] no such table: t");
  EXPECT_TRUE(events[5]["rowCount"].is_null());
  EXPECT_TRUE(events[5]["rowsAffected"].is_null());
  EXPECT_EQ(events[6]["isError"], false);
  // The fourth run had history switched off, so it left no row.
  EXPECT_EQ(history_rows(), 3);
  // Rows are written in the stored time form, which the retention trigger compares as text.
  auto guard = storage->lock();
  lib::Statement q(guard.db(), "SELECT executed_at FROM history");
  while (q.step()) {
    // Accepts a space between date and time, a fraction that is absent or has 3, 6 or 9 digits,
    // and a fixed +00:00 offset. A "T" separator or a trailing "Z" would fail.
    EXPECT_TRUE(std::regex_match(q.column_text(0),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")))
        << q.column_text(0);
  }
}

// Follows two counters per connection: the transaction epoch and the metadata generation. The
// table gives the expected step of each counter for each statement.
TEST_F(ServiceFixture, TransactionEpochAndMetadataFollowTheStatement) {
  struct Case {
    std::string sql;
    bool fails;
    int epoch_delta;
    int generation_delta;
  };
  // The order of the rows matters, as the connection keeps its state between them. The insert of 3
  // fails inside a transaction only because BEGIN ran two rows earlier, and the insert of 4 fails
  // outside one because COMMIT closed it. Plain DDL moves the generation alone, while BEGIN and
  // COMMIT move both counters.
  const std::vector<Case> cases = {
      {"SELECT 1", false, 0, 0},
      {"INSERT INTO t VALUES (1)", false, 0, 0},
      {"CREATE TABLE x (a)", false, 0, 1},
      {"BEGIN", false, 1, 1},
      {"INSERT INTO t VALUES (2)", false, 0, 0},
      {"INSERT INTO t VALUES (3)", true, 1, 0},  // failure inside an open transaction
      {"COMMIT", false, 1, 1},
      {"INSERT INTO t VALUES (4)", true, 0, 0},  // failure outside any transaction
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // Copies the flag into the handler, which stays installed on the script after this pass ends.
    script->on_write = [fails = c.fails](const testing::EngineCall&) -> std::uint64_t {
      if (fails) throw AppError(lib::ErrorCode::QUERY_001, "constraint failed");
      return 1;
    };
    const auto epoch = service->transaction_epoch("c1");
    const auto generation = service->metadata_generation("c1");
    if (c.fails) {
      EXPECT_THROW(service->execute_query(request(c.sql)), AppError);
    } else {
      service->execute_query(request(c.sql));
    }
    // Compares differences rather than totals, so steps made by earlier rows do not count.
    EXPECT_EQ(service->transaction_epoch("c1") - epoch, static_cast<std::uint64_t>(c.epoch_delta));
    EXPECT_EQ(service->metadata_generation("c1") - generation, static_cast<std::uint64_t>(c.generation_delta));
  }
}

TEST_F(ServiceFixture, AnotherSessionsOpenTransactionRefusesTheRun) {
  // Records session-b as owner in the pool alone. Refusal needs both a foreign owner and a
  // transaction really open in the engine, and the two are set up separately here.
  pool->set_transaction_owner("c1", "session-b");
  ExecuteOptions options;
  options.user_authored = true;
  options.session_id = std::make_shared<const std::string>("session-a");
  // The owner is recorded but the engine has no open transaction: runs.
  EXPECT_NO_THROW(service->execute_statement(request("SELECT 1", options)));
  // Opens the transaction directly on the engine, past the service, so the recorded owner stays
  // session-b.
  script->begin();
  try {
    service->execute_statement(request("SELECT 1", options));
    ADD_FAILURE() << "ran";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "TX_001");
    EXPECT_TRUE(e.message().starts_with("Another tab's transaction is still open on this connection")) << e.message();
  }
  // The owning session may go on using its own transaction, with nothing else changed in the
  // request.
  options.session_id = std::make_shared<const std::string>("session-b");
  EXPECT_NO_THROW(service->execute_statement(request("SELECT 1", options)));
  // A run the user did not type, or one naming no session, never joins it either.
  options.user_authored = false;
  options.session_id = std::make_shared<const std::string>("session-a");
  EXPECT_THROW(service->execute_statement(request("SELECT 1", options)), AppError);
  options.session_id = nullptr;
  EXPECT_THROW(service->execute_statement(request("SELECT 1", options)), AppError);
}

// An unknown connection fails before a run exists, so no log entry is made. A failure raised by
// the engine, in contrast, is logged as an error entry.
TEST_F(ServiceFixture, PoolErrorsNeverReachTheLog) {
  EXPECT_THROW(service->execute_query(StatementRequest{"nope", "SELECT 1", {}, false}), AppError);
  try {
    service->execute_query(StatementRequest{"nope", "SELECT 1", {}, false});
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "CONN_002");
  }
  EXPECT_TRUE(log_entries().empty());
}

TEST_F(ServiceFixture, ConnectionLostFailureMarksThePoolEntry) {
  script->on_read = [](const testing::EngineCall&) -> domain::QueryResult {
    throw AppError(lib::ErrorCode::CONN_011, "Connection lost - the database server is unreachable");
  };
  // Checked before the failure as well, so the test shows a change from Connected to Error rather
  // than a state that was already there.
  EXPECT_EQ(pool->runtime_state("c1"), domain::ConnectionState::Connected);
  EXPECT_THROW(service->execute_query(request("SELECT 1")), AppError);
  EXPECT_EQ(pool->runtime_state("c1"), domain::ConnectionState::Error);
}

TEST_F(ServiceFixture, CancelledRunAnswersCancelledAndSettles) {
  // Keeps the read inside the engine, so the cancel reliably lands while the query is running
  // rather than before or after it.
  script->hold_reads();
  ExecuteOptions options;
  options.query_id = std::make_shared<const std::string>("q1");
  // Written by the runner thread and read here only after join(), which is what orders the two
  // accesses.
  std::optional<AppError> failure;
  std::thread runner([&] {
    try {
      service->execute_tracked(request("SELECT * FROM t", options));
    } catch (const AppError& e) {
      failure = e;
    }
  });
  ASSERT_TRUE(script->await_held_read());
  EXPECT_EQ(tracker->active_ids(), std::vector<std::string>{"q1"});
  // Taken while the read is still held, so a later difference comes from the cancel and its
  // settling.
  const auto epoch = service->transaction_epoch("c1");
  const auto generation = service->metadata_generation("c1");
  auto outcome = tracker->cancel("q1");
  runner.join();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code(), "QUERY_002");
  EXPECT_EQ(failure->message(), "Query was cancelled");
  EXPECT_EQ(outcome.outcome, domain::CancelOutcomeKind::Confirmed);
  EXPECT_TRUE(tracker->active_ids().empty());
  // Settling can finish after the caller has its answer, so the counters are compared only once it
  // is done.
  ASSERT_TRUE(service->wait_settled(std::chrono::seconds(30)));
  // A cancelled plain read moves the epoch but keeps the cached metadata.
  EXPECT_EQ(service->transaction_epoch("c1"), epoch + 1);
  EXPECT_EQ(service->metadata_generation("c1"), generation);
  // The id was dropped when the run ended, so a second cancel finds nothing to act on and says so.
  EXPECT_EQ(tracker->cancel("q1").outcome, domain::CancelOutcomeKind::NotTracked);
}

// A cancel that lands while a write is still at the engine. A caller that
// waits on past the cancel learns what the engine did, so an applied write is
// never reported as cancelled; any other caller hears at once that it was.
TEST_F(ServiceFixture, CancelledWriteAwaitedPastItsCancelReportsWhatTheEngineDid) {
  struct Case {
    const char* name;
    // Whether the request carries a token that makes the caller wait past the cancel.
    bool awaited;
    // Whether the cancel stops the held statement in the engine; if not, the write goes on after
    // release.
    bool interrupts;
    bool applied;
  };
  const Case cases[] = {
      {"awaited, the engine finishes the write", true, false, true},
      {"awaited, the engine stops the write", true, true, false},
      {"not awaited, the engine finishes the write later", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = script->applied().size();
    script->cancel_interrupts = c.interrupts;
    // Holds writes too, despite the name: the UPDATE below is what await_held_read() waits for.
    script->hold_reads();
    ExecuteOptions options;
    options.query_id = std::make_shared<const std::string>(std::string("w-") + c.name);
    auto req = request("UPDATE t SET a = 1", options);
    runtime::CancellationToken give_up;
    // Setting the token is what asks for the wait. It is never cancelled here, so the caller does
    // not give up early.
    if (c.awaited) req.await_after_cancel = give_up;
    std::optional<domain::QueryResult> result;
    std::optional<AppError> failure;
    std::thread runner([&] {
      try {
        result = service->execute_tracked(req);
      } catch (const AppError& e) {
        failure = e;
      }
    });
    ASSERT_TRUE(script->await_held_read());
    tracker->cancel(*options.query_id);
    // Without the wait the answer comes while the engine still holds the write.
    if (!c.awaited) runner.join();
    script->release_reads();
    if (c.awaited) runner.join();
    ASSERT_TRUE(service->wait_settled(std::chrono::seconds(30)));
    if (c.awaited && c.applied) {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->total_rows, 1u);
    } else {
      ASSERT_TRUE(failure);
      // The same answer serves a write the engine stopped and one it finished later, so it does
      // not tell the caller whether the change stands.
      EXPECT_EQ(failure->to_string(), "[QUERY_002] Query was cancelled");
    }
    // The next run waits for the engine to let go, so the abandoned write has ended.
    EXPECT_NO_THROW(service->execute_query(request("SELECT 1")));
    // What stands in the engine, whatever the answer said.
    EXPECT_EQ(script->applied().size(), before + (c.applied ? 1 : 0));
    EXPECT_TRUE(tracker->active_ids().empty());
    script->cancel_interrupts = true;
  }
}

TEST_F(ServiceFixture, SettleAfterCancelFollowsTheStatementAndTheDeadline) {
  struct Case {
    const char* name;
    std::string sql;
    // False leaves the statement stuck in the engine after the cancel, so settling runs into its
    // deadline.
    bool interrupts;
    bool metadata_dropped;
  };
  // A DDL statement drops the cached metadata once settled; a read keeps it,
  // unless the connection stays wedged past the settle limit.
  const std::vector<Case> cases = {
      {"ddl", "CREATE TABLE x (a)", true, true},
      {"read on a healthy connection", "SELECT * FROM t", true, false},
      {"read still running at the deadline", "SELECT * FROM t", false, true},
  };
  // Short, so the stuck read reaches the deadline quickly. The 30 seconds given to wait_settled()
  // below are only an upper bound for the test.
  service->set_settle_limit(std::chrono::milliseconds(200));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script->cancel_interrupts = c.interrupts;
    script->hold_reads();
    ExecuteOptions options;
    options.query_id = std::make_shared<const std::string>(std::string("q-") + c.name);
    // The caller gets its exception in every case, even where the engine is still busy with the
    // statement.
    std::thread runner([&] { EXPECT_THROW(service->execute_tracked(request(c.sql, options)), AppError); });
    ASSERT_TRUE(script->await_held_read());
    const auto epoch = service->transaction_epoch("c1");
    const auto generation = service->metadata_generation("c1");
    tracker->cancel(*options.query_id);
    runner.join();
    ASSERT_TRUE(service->wait_settled(std::chrono::seconds(30)));
    EXPECT_EQ(service->transaction_epoch("c1"), epoch + 1);
    // Asks only whether the generation moved, not by how much. The epoch above must rise by
    // exactly one in all three cases.
    EXPECT_EQ(service->metadata_generation("c1") > generation, c.metadata_dropped);
    script->cancel_interrupts = true;
    // Lets the stuck read return; the SELECT below needs the provider that read still occupies.
    script->release_reads();
    // The abandoned run lets go of the provider once the engine returns.
    EXPECT_NO_THROW(service->execute_query(request("SELECT 1")));
  }
}

TEST_F(ServiceFixture, BatchRunsInItsOwnTransactionAndRollsBackOnFailure) {
  // Any statement containing "bad" fails, which lets a test choose where in the batch the failure
  // falls.
  script->on_write = [](const testing::EngineCall& call) -> std::uint64_t {
    if (call.sql.find("bad") != std::string::npos) throw AppError(lib::ErrorCode::QUERY_001, "constraint failed");
    return 1;
  };
  auto ok = service->execute_batch("c1", {"INSERT INTO t VALUES (1)", "UPDATE t SET a = 2"}, ExecuteOptions{});
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.results.size(), 2u);
  EXPECT_EQ(script->applied().size(), 2u);

  auto failed = service->execute_batch(
      "c1", {"INSERT INTO t VALUES (3)", "INSERT INTO bad VALUES (4)", "INSERT INTO t VALUES (5)"}, ExecuteOptions{});
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->to_string(), "[QUERY_001] constraint failed");
  // Holds the result of the statement that ran before the failure, even though its effect was
  // rolled back.
  EXPECT_EQ(failed.results.size(), 1u);
  EXPECT_EQ(script->applied().size(), 2u) << "the first statement of the failed batch was rolled back";
  EXPECT_FALSE(script->in_transaction());
  // The batch stops at the first failure, so its third statement must never reach the engine.
  for (const auto& c : script->calls()) EXPECT_NE(c.sql, "INSERT INTO t VALUES (5)");

  // A transaction the user already holds keeps its own boundaries.
  script->begin();
  auto inside = service->execute_batch("c1", {"INSERT INTO t VALUES (6)"}, ExecuteOptions{});
  EXPECT_FALSE(inside.error);
  EXPECT_TRUE(script->in_transaction());
  // Undoes statement 6 and leaves the count at 2. Had the batch committed the outer transaction
  // itself, the count would be 3.
  script->rollback();
  EXPECT_EQ(script->applied().size(), 2u);

  // An empty batch is a success with no results, not an error.
  auto empty = service->execute_batch("c1", {}, ExecuteOptions{});
  EXPECT_FALSE(empty.error);
  EXPECT_TRUE(empty.results.empty());
}

TEST_F(ServiceFixture, BatchWithoutEngineTransactionsRunsStatementByStatement) {
  // The engine now offers no transactions, so the batch has nothing to roll back with.
  script->transactions = false;
  script->on_write = [](const testing::EngineCall& call) -> std::uint64_t {
    if (call.sql.find("bad") != std::string::npos) throw AppError(lib::ErrorCode::QUERY_001, "failed");
    return 1;
  };
  auto failed = service->execute_batch("c1", {"INSERT INTO t VALUES (1)", "INSERT INTO bad VALUES (2)"}, {});
  ASSERT_TRUE(failed.error);
  // The first insert stays in place after the second fails, unlike in the transactional batch, and
  // no begin is attempted.
  EXPECT_EQ(script->applied().size(), 1u);
  for (const auto& op : script->ops()) EXPECT_NE(op, "begin");
}

}  // namespace
}  // namespace quorvelin::services::database

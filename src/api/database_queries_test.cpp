// The statement commands through the dispatcher, as the page calls them, over a
// scripted engine: argument decoding, answer shapes and the stream's channel.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "api/database_queries.h"
#include "state/services.h"
#include "services/database/service_fixture.h"
#include "support/command_harness.h"

namespace quorvelin::api {
namespace {

using lib::Json;
using Answer = testing::CommandAnswer;

// Runs the statement commands through a command harness over the fixture's database service, whose
// engine answers from `script`. A test first sets what the engine gives back, then sends a command
// and checks the kind and body of the answer. Streams are checked on two sides: the command's own
// answer, and the messages left on the channel named in onEvent. call() comes back with the
// finished answer, while send() hands over a pending call, so that a test can act while the
// command is still running.
class QueryCommands : public services::database::ServiceFixture {
 protected:
  // The base SetUp runs before `service` is read, and the harness comes last because it takes the
  // filled Services. Only the database member is set here, so a command that needs another service
  // has to have it added first.
  void SetUp() override {
    ServiceFixture::SetUp();
    auto svc = std::make_shared<lib::Services>();
    svc->database = service;
    harness = std::make_unique<testing::CommandHarness>(svc, std::vector{&register_database_queries_commands});
  }
  std::shared_ptr<testing::PendingCall> send(const std::string& cmd, Json args) {
    return harness->send(cmd, std::move(args));
  }
  Answer call(const std::string& cmd, Json args) { return harness->call(cmd, std::move(args)); }

  // Empty until SetUp has run. gtest builds a new fixture object for each test, so channel
  // messages do not carry over from one test to the next.
  std::unique_ptr<testing::CommandHarness> harness;
};

TEST_F(QueryCommands, ExecuteAnswersTheResultPage) {
  script->on_read = [](const testing::EngineCall&) { return rows_result(2); };
  // The string "absent" is only a marker for leaving the member out. Left out, null and {} must
  // all give the same page.
  for (const Json& options : {Json("absent"), Json(nullptr), Json::object()}) {
    SCOPED_TRACE(options.dump());
    Json args = {{"connectionId", "c1"}, {"query", "SELECT id FROM t"}};
    if (!options.is_string()) args["options"] = options;
    auto a = call("db_queries_execute", args);
    ASSERT_EQ(a.kind, Answer::Ok) << a.text;
    EXPECT_EQ(a.body["contractVersion"], 1);
    EXPECT_EQ(a.body["rows"].size(), 2u);
    EXPECT_EQ(a.body["kind"], "read");
    EXPECT_EQ(a.body["isReadOnly"], true);
    // The member is missing altogether, not sent as false.
    EXPECT_FALSE(a.body.contains("autoLimitApplied"));
  }
  // A negative limit fails while the arguments are decoded, which answers plain text. The unknown
  // connection below gets past decoding and answers a coded error object.
  auto bad = call("db_queries_execute", {{"connectionId", "c1"}, {"query", "SELECT 1"}, {"options", {{"limit", -1}}}});
  EXPECT_EQ(bad.kind, Answer::Text);
  auto missing = call("db_queries_execute", {{"connectionId", "nope"}, {"query", "SELECT 1"}});
  ASSERT_EQ(missing.kind, Answer::Err);
  EXPECT_EQ(missing.body["code"], "CONN_002");
}

TEST_F(QueryCommands, StreamNeedsAQueryIdAndReportsOnItsChannel) {
  auto no_id = call("db_queries_execute_stream",
                    {{"connectionId", "c1"}, {"query", "SELECT * FROM t LIMIT 10"}, {"onEvent", "__CHANNEL__:1"}});
  ASSERT_EQ(no_id.kind, Answer::Err);
  EXPECT_EQ(no_id.body["code"], "VALID_001");
  EXPECT_EQ(no_id.body["message"], "streaming execute requires options.queryId");
  // The refusal comes as the command's own answer, and nothing has been written to the channel by
  // then.
  EXPECT_TRUE(harness->channels().messages("1").empty());

  script->stream_rows = 3;
  auto ok = call("db_queries_execute_stream", {{"connectionId", "c1"},
                                                {"query", "SELECT * FROM t LIMIT 10"},
                                                {"options", {{"queryId", "q1"}}},
                                                {"onEvent", "__CHANNEL__:2"}});
  ASSERT_EQ(ok.kind, Answer::Ok);
  // The command itself answers null; the rows go out on the channel alone.
  EXPECT_TRUE(ok.body.is_null());
  auto messages = harness->channels().messages("2");
  // Three rows make three messages: the meta, one batch with the keys "0" to "2", and the closing
  // total of 3.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0]["type"], "meta");
  EXPECT_TRUE(messages[0]["data"]["estimatedCount"].is_null());
  EXPECT_EQ(messages[1]["data"]["rowKeys"], Json::array({"0", "1", "2"}));
  EXPECT_EQ(messages[2]["data"]["totalStreamed"], 3);

  // Unlike the missing queryId, a refused write leaves the command's answer Ok and arrives as the
  // only message on the channel.
  auto write = call("db_queries_execute_stream", {{"connectionId", "c1"},
                                                   {"query", "DELETE FROM t"},
                                                   {"options", {{"queryId", "q2"}}},
                                                   {"onEvent", "__CHANNEL__:3"}});
  ASSERT_EQ(write.kind, Answer::Ok);
  messages = harness->channels().messages("3");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["type"], "error");
  EXPECT_EQ(messages[0]["data"]["code"], "RES_003");
  EXPECT_TRUE(script->applied().empty());
}

TEST_F(QueryCommands, CancelStopsAStreamWithAnErrorMessage) {
  // The row count and the hold must be set before the command is sent, as it runs while the test
  // goes on.
  script->stream_rows = 2000;
  script->hold_reads();
  auto pending = send("db_queries_execute_stream", {{"connectionId", "c1"},
                                                     {"query", "SELECT * FROM t LIMIT 5000"},
                                                     {"options", {{"queryId", "q-long"}}},
                                                     {"onEvent", "__CHANNEL__:9"}});
  // Waits until the read is held in the engine. Without this the cancel could arrive before the
  // query is tracked and answer "not_tracked", as the unknown id does at the end.
  ASSERT_TRUE(script->await_held_read());
  auto active = call("db_queries_list_active", Json::object());
  EXPECT_EQ(active.body, Json::array({"q-long"}));
  auto cancel = call("db_queries_cancel", {{"queryId", "q-long"}});
  ASSERT_EQ(cancel.kind, Answer::Ok);
  // The dumped text is compared, so the order of the members counts as well as their values.
  EXPECT_EQ(cancel.body.dump(), R"({"outcome":"confirmed","partialExecutionPossible":false,"transactionRolledBack":false})");
  // A cancelled stream still answers Ok; the cancellation shows only in the last channel message.
  auto answer = pending->wait();
  EXPECT_EQ(answer.kind, Answer::Ok);
  auto messages = harness->channels().messages("9");
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["type"], "error");
  EXPECT_EQ(messages.back()["data"]["code"], "QUERY_002");
  EXPECT_EQ(messages.back()["data"]["message"], "[QUERY_002] Query was cancelled");
  // How many messages went out before the cancel is not fixed, so the test looks at the last one
  // and makes sure that none says "done".
  for (const auto& m : messages) EXPECT_NE(m["type"], "done");
  EXPECT_EQ(call("db_queries_list_active", Json::object()).body, Json::array());
  auto unknown = call("db_queries_cancel", {{"queryId", "never"}});
  EXPECT_EQ(unknown.body.dump(), R"({"outcome":"not_tracked","partialExecutionPossible":false,"transactionRolledBack":false})");
}

TEST_F(QueryCommands, BatchAnswersSuccessResultsAndError) {
  // Any statement holding "bad" throws and the others report one row, so the place of the failure
  // in a batch is chosen by its SQL.
  script->on_write = [](const testing::EngineCall& call) -> std::uint64_t {
    if (call.sql.find("bad") != std::string::npos) throw lib::AppError(lib::ErrorCode::QUERY_001, "boom");
    return 1;
  };
  auto ok = call("db_queries_execute_in_transaction", {{"connectionId", "c1"}, {"queries", Json::array()}});
  EXPECT_EQ(ok.body.dump(), R"({"success":true,"results":[],"error":null})");
  auto failed = call("db_queries_execute_in_transaction",
                     {{"connectionId", "c1"},
                      {"queries", {"INSERT INTO t VALUES (1)", "INSERT INTO bad VALUES (1)", "INSERT INTO t VALUES (2)"}}});
  EXPECT_EQ(failed.body["success"], false);
  // The second of three statements fails: only the first has a result, and the third adds none.
  // The empty applied() below shows that the first insert was not kept either.
  EXPECT_EQ(failed.body["results"].size(), 1u);
  EXPECT_EQ(failed.body["error"], "[QUERY_001] boom");
  EXPECT_TRUE(script->applied().empty());
}

TEST_F(QueryCommands, ClassifyExplainAndAnalyze) {
  struct Case {
    std::string sql;
    std::string expected;
  };
  // Two reads in one text are "unknown" and not read-only, although each alone would be a read. An
  // empty text is treated the same way.
  const std::vector<Case> cases = {
      {"SELECT 1", R"({"kind":"read","isReadOnly":true})"},
      {"SELECT 1; SELECT 2", R"({"kind":"unknown","isReadOnly":false})"},
      {"UPDATE t SET a = 1", R"({"kind":"write","isReadOnly":false})"},
      {"", R"({"kind":"unknown","isReadOnly":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(call("db_queries_classify", {{"connectionId", "c1"}, {"query", c.sql}}).body.dump(), c.expected);
  }
  auto plan = call("db_queries_explain", {{"connectionId", "c1"}, {"query", "SELECT * FROM t"}});
  EXPECT_EQ(plan.body.dump(), R"({"query":"SELECT * FROM t","format":"text","raw":"SCAN t"})");
  // Measuring runs the statement, so the UPDATE is refused with the code a streamed write gets,
  // and nothing is applied.
  auto analyze = call("db_queries_explain_analyze", {{"connectionId", "c1"}, {"query", "UPDATE t SET a = 1"}});
  ASSERT_EQ(analyze.kind, Answer::Err);
  EXPECT_EQ(analyze.body["code"], "RES_003");
  EXPECT_EQ(analyze.body["message"],
            "Run + measure (EXPLAIN ANALYZE) executes the query, so it is only allowed for read-only statements");
  EXPECT_TRUE(script->applied().empty());
}

}  // namespace
}  // namespace quorvelin::api

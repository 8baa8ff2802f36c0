// A tab's open transaction belongs to that tab: whatever another tab (or a call
// naming no tab) runs on the same connection waits for it to end, or gives up
// with a clear error, or (a browse, where the engine can) reads on a session of
// its own, and never runs inside it. On PostgreSQL a failing
// statement inside the transaction would abort it; on every engine a read
// inside it would see its uncommitted rows.
#include <gtest/gtest.h>

#include <thread>

#include "engines.h"

namespace quorvelin::testing::safety {
namespace {

using namespace std::chrono_literals;

class TabTransactions : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    driver_ = std::make_unique<HeadlessClient>(home_.path());
    id_ = connect(*driver_, *engine_, false);
    for (const char* tab : {"tab-a", "tab-b"}) {
      ASSERT_TRUE(driver_->call("sessions_create", Json{{"sessionId", tab}}).ok);
      ASSERT_TRUE(driver_->call("sessions_set_connection", Json{{"sessionId", tab}, {"connectionId", id_}}).ok);
    }
  }

  /// Begins tab A's transaction and inserts its row, as the page runs it.
  void a_begins_and_inserts(int id, const std::string& name) {
    ASSERT_TRUE(driver_->call("sessions_begin_transaction", Json{{"sessionId", "tab-a"}}).ok);
    auto inserted = driver_->call(
        "db_queries_execute",
        Json{{"connectionId", id_},
             {"query", "INSERT INTO items VALUES (" + std::to_string(id) + ", '" + name + "')"},
             {"options", {{"queryId", "a-" + name}, {"sessionId", "tab-a"}, {"tabId", "tab-a"}, {"userAuthored", true}}}});
    ASSERT_TRUE(inserted.ok) << inserted.value.dump();
  }

  struct Form {
    std::string label;
    std::string command;
    Json args;
  };
  /// What another tab can run on the connection: Run with its own, an unknown
  /// or no session id (plain and streamed), and the plans of a missing table
  /// and of a division by zero.
  std::vector<Form> forms(const std::string& tag) const {
    const std::string missing = "SELECT * FROM no_such_table_" + tag;
    auto run = [&](const std::string& label, Json options, const std::string& sql) {
      options["queryId"] = "b-" + label + "-" + tag;
      options["userAuthored"] = true;
      return Form{label, "db_queries_execute", Json{{"connectionId", id_}, {"query", sql}, {"options", options}}};
    };
    std::vector<Form> out{
        run("run-own-session", Json{{"sessionId", "tab-b"}, {"tabId", "tab-b"}}, missing),
        run("run-unknown-session", Json{{"sessionId", "tab-gone"}}, missing),
        run("run-no-session", Json::object(), missing),
        // A read that succeeds would show A's uncommitted row if it ran inside.
        run("run-sees-nothing", Json::object(), "SELECT name FROM items WHERE id >= 20"),
    };
    for (const std::string label : {"stream-own-session", "stream-limited"}) {
      Json options{{"queryId", "b-" + label + "-" + tag}, {"sessionId", "tab-b"}, {"userAuthored", true}};
      std::string sql = missing;
      if (label == "stream-limited") {
        // A browse with its own limit streams without the session fallback.
        options.erase("sessionId");
        options["autoLimit"] = Json{{"mode", "disabled"}};
        sql = "SELECT name FROM items WHERE id >= 20 LIMIT 5";
      }
      out.push_back({label, "db_queries_execute_stream",
                     Json{{"connectionId", id_},
                          {"query", sql},
                          {"options", options},
                          {"onEvent", "__CHANNEL__:b-" + label + "-" + tag}}});
    }
    for (const std::string& sql : {missing, std::string("SELECT 1/0")}) {
      const std::string what = sql == missing ? "missing" : "div0";
      out.push_back({"explain-" + what, "db_queries_explain", Json{{"connectionId", id_}, {"query", sql}}});
      out.push_back({"explain-own-session-" + what, "db_queries_explain",
                     Json{{"connectionId", id_}, {"query", sql}, {"sessionId", "tab-b"}}});
      out.push_back({"measure-" + what, "db_queries_explain_analyze", Json{{"connectionId", id_}, {"query", sql}}});
    }
    return out;
  }

  /// The error code of a form's answer, or "" when it succeeded; a stream's
  /// error arrives on its channel.
  std::string outcome(const Form& form, int call, std::string* rows_text) {
    auto answer = driver_->wait_answer(call, 60s);
    if (form.command == "db_queries_execute_stream") {
      EXPECT_TRUE(answer.ok) << form.label << ": " << answer.value.dump();
      const std::string channel = form.args["onEvent"].get<std::string>().substr(std::string("__CHANNEL__:").size());
      auto messages = driver_->wait_channel(channel, [](const Json& m) {
        const auto type = m.value("type", "");
        return type == "done" || type == "error";
      });
      if (messages.empty()) return "no end message";
      for (const auto& m : messages) *rows_text += m.dump();
      if (messages.back()["type"] == "error") return messages.back()["data"].value("code", "?");
      return "";
    }
    if (!answer.ok) {
      const std::string message = answer.value.value("message", "");
      if (answer.value.value("code", "") == "TX_001") {
        EXPECT_NE(message.find("Another tab's transaction"), std::string::npos) << form.label << ": " << message;
      }
      return answer.value.value("code", "?");
    }
    *rows_text += answer.value.dump();
    return "";
  }

  std::string items() const { return engine_->client("SELECT id, name FROM items ORDER BY id"); }

  TempDir home_;
  std::unique_ptr<HeadlessClient> driver_;
  std::string id_;
};

TEST_P(TabTransactions, AnotherTabsStatementsNeverRunInsideTheTransaction) {
  // While A's transaction stays open past the wait, every form gives up with
  // the clear error; none ran inside it.
  a_begins_and_inserts(20, "mine");
  const auto waiting = forms("open");
  std::vector<int> calls;
  for (const auto& form : waiting) calls.push_back(driver_->send(form.command, form.args));
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    std::string rows;
    // A browse of no session reads on a session of its own where the engine can
    // open one (outside the transaction), and waits where it cannot (SQLite).
    const bool own_session = waiting[i].label == "stream-limited" && GetParam() != std::string("sqlite");
    EXPECT_EQ(outcome(waiting[i], calls[i], &rows), own_session ? "" : "TX_001") << waiting[i].label << " " << rows;
    EXPECT_EQ(rows.find("mine"), std::string::npos) << waiting[i].label << " saw the uncommitted row: " << rows;
  }
  auto committed = driver_->call("sessions_commit_transaction", Json{{"sessionId", "tab-a"}});
  ASSERT_TRUE(committed.ok) << committed.value.dump();
  EXPECT_NE(items().find("mine"), std::string::npos) << items();

  // A transaction that ends within the wait: each form then runs on its own,
  // after the commit, and fails or succeeds for its own reasons only.
  a_begins_and_inserts(21, "later");
  const auto after = forms("ending");
  calls.clear();
  for (const auto& form : after) calls.push_back(driver_->send(form.command, form.args));
  std::this_thread::sleep_for(500ms);
  committed = driver_->call("sessions_commit_transaction", Json{{"sessionId", "tab-a"}});
  ASSERT_TRUE(committed.ok) << committed.value.dump();
  for (std::size_t i = 0; i < after.size(); ++i) {
    std::string rows;
    const std::string code = outcome(after[i], calls[i], &rows);
    EXPECT_NE(code, "TX_001") << after[i].label << " gave up although the transaction ended";
    EXPECT_NE(code, "no end message") << after[i].label;
    const bool own_session = after[i].label == "stream-limited" && GetParam() != std::string("sqlite");
    if (after[i].label == "run-sees-nothing" || after[i].label == "stream-limited") {
      EXPECT_EQ(code, "") << after[i].label;
      // It ran after the commit, so it sees both committed rows; a read on a
      // session of its own did not wait, and sees what was committed when it ran.
      if (!own_session) { EXPECT_NE(rows.find("later"), std::string::npos) << after[i].label << ": " << rows; }
    }
  }
  const std::string rows = items();
  EXPECT_NE(rows.find("mine"), std::string::npos) << rows;
  EXPECT_NE(rows.find("later"), std::string::npos) << rows;

  // A's own plans and reads still run inside its transaction.
  a_begins_and_inserts(22, "own");
  auto own_read = driver_->call(
      "db_queries_execute",
      Json{{"connectionId", id_},
           {"query", "SELECT name FROM items WHERE id = 22"},
           {"options", {{"queryId", "a-read"}, {"sessionId", "tab-a"}, {"userAuthored", true}}}});
  ASSERT_TRUE(own_read.ok) << own_read.value.dump();
  EXPECT_NE(own_read.value.dump().find("own"), std::string::npos) << own_read.value.dump();
  auto own_plan = driver_->call("db_queries_explain",
                                Json{{"connectionId", id_}, {"query", "SELECT * FROM items"}, {"sessionId", "tab-a"}},
                                10s);
  EXPECT_TRUE(own_plan.ok) << own_plan.value.dump();
  ASSERT_TRUE(driver_->call("sessions_rollback_transaction", Json{{"sessionId", "tab-a"}}).ok);
  EXPECT_EQ(items().find("own"), std::string::npos) << items();
  EXPECT_EQ(driver_->close_and_wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, TabTransactions, ::testing::Values("sqlite", "postgresql", "mariadb"),
                         engine_label);

}  // namespace
}  // namespace quorvelin::testing::safety

// The agent loop through the real OpenAI-compatible provider against the scripted
// peer: turns and tools in order, the tool results the model is sent back, the
// iteration bound, and cancellation before, during a stream and during a tool.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/error/app_error.h"
#include "providers/ai/openai/openai_provider.h"
#include "services/assistant/loop_runner.h"
#include "support/ai_wire_server.h"
#include "scripted_tools.h"
#include "turns.h"

namespace quorvelin::testing {
namespace {

namespace sa = services::assistant;
namespace da = domain::assistant;
using turns::Call;

class AgentLoop : public AiWireSuite {
 protected:
  void SetUp() override {
    server_->reset();
    providers::ai::OpenAiCompatibleProvider::Options o;
    o.api_key = "sk-test";
    o.base_url = server_->url() + "/v1";
    o.default_base_url = "https://api.openai.com/v1";
    streamer_ = std::make_unique<sa::ProviderStreamer>(
        "gpt-x", std::nullopt, std::make_shared<providers::ai::OpenAiCompatibleProvider>(o));
    registry_ = tools_.registry();
    context_.connection_id = "c1";
    context_.database = "shop";
  }
  void script(const std::vector<turns::Json>& answers) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& a : answers) list.push_back(nlohmann::json::parse(a.dump()));
    server_->script(list);
  }
  sa::LoopInputs inputs() {
    sa::LoopInputs in;
    in.messages = {{"system", "SYS", std::nullopt}, {"user", "question", std::nullopt}};
    in.tools = registry_.definitions();
    in.registry = &registry_;
    in.context = &context_;
    in.streamer = streamer_.get();
    in.sink = [this](da::AssistantStreamEvent e) {
      std::lock_guard lock(mu_);
      events_.push_back(da::serialize(e));
      cv_.notify_all();
    };
    return in;
  }
  std::string event_types() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& e : events_) out += e["type"].get<std::string>() + " ";
    return out;
  }
  bool wait_event(const std::string& type) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& e : events_) if (e["type"] == type) return true;
      return false;
    });
  }
  static std::string kinds(const std::optional<std::vector<da::ContentBlock>>& blocks) {
    if (!blocks) return "<none>";
    std::string out;
    for (const auto& b : *blocks) {
      if (const auto* t = std::get_if<da::TextBlock>(&b)) out += "T(" + t->text + ") ";
      if (const auto* u = std::get_if<da::ToolUse>(&b)) out += "U(" + u->id + ":" + u->name + ") ";
      if (const auto* r = std::get_if<da::ToolResult>(&b)) out += std::string(r->is_error ? "E(" : "R(") + r->tool_use_id + ") ";
    }
    return out;
  }

  ScriptedTools tools_;
  tools::ToolRegistry registry_;
  tools::ToolContext context_;
  std::unique_ptr<sa::ProviderStreamer> streamer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<turns::Json> events_;
};

TEST_F(AgentLoop, OneTurnAnswersAtOnce) {
  script({turns::answer(turns::openai({"Hel", "lo"}, {}, "stop", turns::Usage{12, 3}))});
  const auto out = sa::loop_runner::run(inputs());
  EXPECT_EQ(out.text, "Hello");
  EXPECT_EQ(kinds(out.blocks), "T(Hello) ");
  EXPECT_EQ(out.stop_reason, da::StopReason::EndTurn);
  ASSERT_TRUE(out.usage);
  EXPECT_EQ(out.usage->total_tokens, 15u);
  // The provider's own done never reaches the page's sink.
  EXPECT_EQ(event_types(), "delta delta ");
  const auto bodies = turns::chat_bodies(server_->requests());
  ASSERT_EQ(bodies.size(), 1u);
  std::string names;
  for (const auto& t : bodies[0]["tools"]) names += t["function"]["name"].get<std::string>() + " ";
  EXPECT_EQ(names, "echo fails latch ");
}

TEST_F(AgentLoop, TextAndTwoToolsThenTheAnswer) {
  script({turns::answer(turns::openai({"Let me look."},
                                      {Call{"c1", "echo", R"({"table":"users"})"}, Call{"c2", "fails", R"({"x":1})"}},
                                      "tool_calls", turns::Usage{100, 20})),
          turns::answer(turns::openai({"Done."}, {}, "stop", turns::Usage{150, 30}))});
  const auto out = sa::loop_runner::run(inputs());
  EXPECT_EQ(out.text, "Let me look.Done.");
  EXPECT_EQ(kinds(out.blocks), "T(Let me look.) U(c1:echo) U(c2:fails) R(c1) E(c2) T(Done.) ");
  ASSERT_TRUE(out.usage);
  EXPECT_EQ(out.usage->prompt_tokens, 250u);
  EXPECT_EQ(out.usage->completion_tokens, 50u);
  EXPECT_EQ(out.usage->total_tokens, 300u);
  EXPECT_EQ(tools_.echo->last_connection, "c1");
  EXPECT_EQ(tools_.echo->last_database, "shop");
  EXPECT_EQ(event_types(),
            "delta tool_use_start tool_use_input_delta tool_use_input_delta tool_use_start tool_use_input_delta "
            "tool_use_input_delta tool_use_complete tool_use_complete delta ");

  // The second request carries the assistant turn and both results, in order.
  const auto bodies = turns::chat_bodies(server_->requests());
  ASSERT_EQ(bodies.size(), 2u);
  const auto& m = bodies[1]["messages"];
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[2]["role"], "assistant");
  EXPECT_EQ(m[2]["content"], "Let me look.");
  EXPECT_EQ(m[2]["tool_calls"].size(), 2u);
  EXPECT_EQ(m[3]["role"], "tool");
  EXPECT_EQ(m[3]["tool_call_id"], "c1");
  EXPECT_EQ(m[3]["content"], R"({"echo":{"table":"users"}})");
  EXPECT_EQ(m[4]["tool_call_id"], "c2");
  EXPECT_EQ(m[4]["content"], R"(it failed: {"x":1})");
}

TEST_F(AgentLoop, AnUnknownToolIsAnsweredWithTheNamesAndTheLoopGoesOn) {
  script({turns::answer(turns::openai({}, {Call{"c1", "drop_everything", "{}"}}, "tool_calls")),
          turns::answer(turns::openai({"ok"}))});
  const auto out = sa::loop_runner::run(inputs());
  EXPECT_EQ(kinds(out.blocks), "U(c1:drop_everything) E(c1) T(ok) ");
  const auto& r = std::get<da::ToolResult>(out.blocks->at(1));
  EXPECT_EQ(std::get<da::ToolResultText>(r.content).text, "Unknown tool 'drop_everything'. Available: echo, fails, latch.");
}

TEST_F(AgentLoop, TheNinthTurnFailsAfterTheEighthTurnsToolsRan) {
  script({turns::answer(turns::openai({"again "}, {Call{"c", "echo", "{}"}}, "tool_calls"), {{"repeat", true}})});
  try {
    sa::loop_runner::run(inputs());
    ADD_FAILURE() << "an endless loop ended";
  } catch (const lib::AppError& e) {
    EXPECT_EQ(e.code(), "AI_005");
    EXPECT_EQ(e.message(), "Agentic loop exceeded 8 iterations without converging.");
  }
  EXPECT_EQ(tools_.echo->calls.load(), 8);
  EXPECT_EQ(turns::chat_bodies(server_->requests()).size(), 8u);
}

TEST_F(AgentLoop, AToolUseStopWithoutToolsFails) {
  script({turns::answer(turns::openai({"hm"}, {}, "tool_calls"))});
  try {
    sa::loop_runner::run(inputs());
    ADD_FAILURE() << "accepted";
  } catch (const lib::AppError& e) {
    EXPECT_EQ(e.code(), "AI_005");
    EXPECT_EQ(e.message(), "Provider reported stop_reason=tool_use with no tool blocks.");
  }
}

TEST_F(AgentLoop, UsageWrapsAtThirtyTwoBits) {
  script({turns::answer(turns::openai({}, {Call{"c", "echo", "{}"}}, "tool_calls", turns::Usage{4294967290ull, 1})),
          turns::answer(turns::openai({"x"}, {}, "stop", turns::Usage{10, 2}))});
  const auto out = sa::loop_runner::run(inputs());
  ASSERT_TRUE(out.usage);
  EXPECT_EQ(out.usage->prompt_tokens, 4u);
  EXPECT_EQ(out.usage->completion_tokens, 3u);
  EXPECT_EQ(out.usage->total_tokens, 7u);
}

TEST_F(AgentLoop, ACancelBeforeTheLoopSendsNothing) {
  auto in = inputs();
  in.cancel.cancel();
  const auto out = sa::loop_runner::run(std::move(in));
  EXPECT_EQ(out.text, "");
  EXPECT_FALSE(out.blocks);
  EXPECT_EQ(out.stop_reason, da::StopReason::Cancelled);
  EXPECT_TRUE(turns::chat_bodies(server_->requests()).empty());
}

TEST_F(AgentLoop, ACancelMidStreamKeepsWhatArrived) {
  // The first write holds a text and a whole tool call; the rest comes much later.
  const std::string head = turns::data(turns::choice(turns::Json{{"content", "partial "}}));
  const std::string body = head + turns::openai({"never"}, {Call{"c9", "echo", "{}"}}, "tool_calls");
  script({turns::answer(body, {{"split", {head.size()}}, {"delay_ms", 1500}})});
  auto in = inputs();
  auto token = in.cancel;
  auto run = std::async(std::launch::async, [&] { return sa::loop_runner::run(std::move(in)); });
  ASSERT_TRUE(wait_event("delta"));
  token.cancel();
  const auto out = run.get();
  // Had the turn run on, its tool call would have been run before the loop looked again.
  EXPECT_EQ(out.text, "partial ");
  EXPECT_EQ(kinds(out.blocks), "T(partial ) ");
  EXPECT_EQ(out.stop_reason, da::StopReason::Cancelled);
  EXPECT_EQ(tools_.echo->calls.load(), 0);
}

TEST_F(AgentLoop, ACancelDuringAToolLetsTheTurnsToolsFinish) {
  script({turns::answer(turns::openai({"one moment"}, {Call{"c1", "latch", "{}"}, Call{"c2", "echo", "{}"}}, "tool_calls")),
          turns::answer(turns::openai({"never asked"}))});
  auto in = inputs();
  auto token = in.cancel;
  auto run = std::async(std::launch::async, [&] { return sa::loop_runner::run(std::move(in)); });
  ASSERT_TRUE(tools_.latch->wait_entered());
  token.cancel();
  tools_.latch->release();
  const auto out = run.get();
  EXPECT_EQ(kinds(out.blocks), "T(one moment) U(c1:latch) U(c2:echo) R(c1) R(c2) ");
  EXPECT_EQ(out.stop_reason, da::StopReason::Cancelled);
  EXPECT_EQ(tools_.echo->calls.load(), 1);
  EXPECT_EQ(turns::chat_bodies(server_->requests()).size(), 1u);
}

TEST_F(AgentLoop, AProviderFailureEndsTheRun) {
  script({turns::Json{{"match", "/v1/chat/completions"}, {"status", 500}, {"body", "boom"}}});
  try {
    sa::loop_runner::run(inputs());
    ADD_FAILURE() << "a 500 was an answer";
  } catch (const lib::AppError& e) {
    EXPECT_EQ(e.code(), "AI_005");
  }
}

}  // namespace
}  // namespace quorvelin::testing

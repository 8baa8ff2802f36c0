#include "services/assistant/provider_streamer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/error/app_error.h"
#include "services/assistant/loop_runner.h"
#include "services/assistant/stream_registry.h"

namespace quorvelin::services::assistant {
namespace {

class Recorder final : public lib::EventEmitter {
 public:
  void emit(std::string_view name, const lib::Json& payload) override {
    if (throws) throw std::runtime_error("window closed");
    std::lock_guard lock(mu);
    lines.push_back(std::string(name) + " " + payload.dump());
  }
  std::mutex mu;
  std::vector<std::string> lines;
  bool throws = false;
};

// A provider that plays back fixed events for every turn, for what the scripted
// peer cannot produce (two `done`s in one turn).
class PlaybackProvider final : public providers::ai::AiProvider {
 public:
  explicit PlaybackProvider(std::vector<da::AssistantStreamEvent> events, bool tools = true)
      : events_(std::move(events)), tools_(tools) {}
  da::CompletionResponse complete(std::vector<da::ChatMessage>, std::string, MaxTokens,
                                  const runtime::CancellationToken&) const override {
    return {};
  }
  void stream(std::vector<da::ChatMessage>, std::string, MaxTokens, EventSink on_event,
              const runtime::CancellationToken&) const override {
    for (const auto& e : events_) on_event(e);
  }
  da::ProviderTestResult test_connection(const runtime::CancellationToken&) const override { return {}; }
  std::vector<std::string> list_models(const runtime::CancellationToken&) const override { return {}; }
  da::AiProviderType provider_type() const override { return da::AiProviderType::Ollama; }
  bool supports_tools() const override { return tools_; }
  bool allows_empty_api_key() const override { return true; }
  void stream_with_tools(std::vector<da::ChatMessage> m, std::string model, MaxTokens t, std::vector<da::ToolDefinition>,
                         EventSink on_event, const runtime::CancellationToken& c) const override {
    stream(std::move(m), std::move(model), t, std::move(on_event), c);
  }

 private:
  std::vector<da::AssistantStreamEvent> events_;
  bool tools_;
};

TEST(StreamSinks, ForwardRecordAndKeepTheFacts) {
  auto ui = std::make_shared<Recorder>();
  const da::TokenUsage usage{3, 4, 7};
  const std::vector<da::AssistantStreamEvent> events{
      da::event::Delta{"A"}, da::event::ToolUseStart{"c1", "t"}, da::event::ToolUseInputDelta{"c1", "{}"},
      da::event::ToolUseComplete{"c1", "t", da::Json{{"k", 1}}}, da::event::Delta{"B"},
      da::event::Done{"m", usage, da::StopReason::ToolUse}};

  auto record = std::make_shared<TurnRecord>();
  auto sink = turn_recorder_sink(record, ui_forward_sink(ui, stream_event_name("s1")));
  for (const auto& e : events) sink(e);
  EXPECT_EQ(record->text, "AB");
  ASSERT_EQ(record->tool_uses.size(), 1u);
  EXPECT_EQ(record->tool_uses[0].input, (da::Json{{"k", 1}}));
  EXPECT_EQ(record->usage, usage);
  EXPECT_EQ(record->stop_reason, da::StopReason::ToolUse);
  ASSERT_EQ(ui->lines.size(), 5u);
  EXPECT_EQ(ui->lines[0], R"(assistant://stream/s1 {"type":"delta","content":"A"})");
  EXPECT_EQ(ui->lines[3], R"(assistant://stream/s1 {"type":"tool_use_complete","id":"c1","name":"t","input":{"k":1}})");

  auto reply = std::make_shared<PlainReply>();
  auto plain = plain_turn_sink(reply, ui, "p");
  for (const auto& e : events) plain(e);
  EXPECT_EQ(reply->text, "AB");
  EXPECT_EQ(reply->stop_reason, da::StopReason::ToolUse);
  EXPECT_EQ(ui->lines.size(), 10u);  // every event but done

  // A page that cannot be reached loses the event; the run does not notice.
  ui->throws = true;
  EXPECT_NO_THROW(plain(da::event::Delta{"C"}));
  EXPECT_EQ(reply->text, "ABC");

  EXPECT_EQ(turn_blocks("", record->tool_uses).size(), 1u);
  EXPECT_EQ(turn_blocks("x", {}).size(), 1u);
}

TEST(StreamSinks, TheSecondDoneOfATurnWinsEvenWithoutFacts) {
  auto provider = std::make_shared<PlaybackProvider>(std::vector<da::AssistantStreamEvent>{
      da::event::Delta{"hi"}, da::event::Done{"m", da::TokenUsage{1, 1, 2}, da::StopReason::ToolUse},
      da::event::Done{"m", std::nullopt, std::nullopt}});
  const ProviderStreamer streamer("m", std::nullopt, provider);
  tools::ToolRegistry registry;
  tools::ToolContext context;
  LoopInputs in;
  in.registry = &registry;
  in.context = &context;
  in.streamer = &streamer;
  const auto out = loop_runner::run(std::move(in));
  // The second done carried no stop reason: the turn ends the run, without usage.
  EXPECT_EQ(out.text, "hi");
  EXPECT_FALSE(out.stop_reason);
  EXPECT_FALSE(out.usage);
}

TEST(StreamSinks, AProviderWithoutToolsIsRefusedByTheStreamer) {
  const ProviderStreamer streamer("m", std::nullopt, std::make_shared<PlaybackProvider>(
                                                         std::vector<da::AssistantStreamEvent>{}, false));
  try {
    streamer.stream_turn({}, {}, nullptr, runtime::CancellationToken());
    ADD_FAILURE() << "streamed";
  } catch (const lib::AppError& e) {
    EXPECT_EQ(e.code(), "AI_009");
    EXPECT_EQ(e.message(),
              "Provider ollama does not support tool-calling. Caller should have gated on `supports_tools()`.");
  }
}

TEST(StreamRegistryTest, CancelTakeoverAndRemoval) {
  StreamRegistry registry;
  EXPECT_FALSE(registry.cancel("never"));
  auto first = registry.register_stream("s");
  // A second run under the same id takes the entry over; the first's token is left alone.
  auto second = registry.register_stream("s");
  EXPECT_TRUE(registry.cancel("s"));
  EXPECT_TRUE(registry.cancel("s"));
  EXPECT_TRUE(second.is_cancelled());
  EXPECT_FALSE(first.is_cancelled());
  {
    StreamRegistry::Guard guard(registry, "s");
  }
  EXPECT_FALSE(registry.contains("s"));
  EXPECT_FALSE(registry.cancel("s"));

  // Many ids at once from many threads, each found and cancelled once.
  std::vector<std::thread> threads;
  std::vector<runtime::CancellationToken> tokens(64);
  for (int i = 0; i < 64; ++i) tokens[i] = registry.register_stream("id-" + std::to_string(i));
  std::atomic<int> found{0};
  for (int i = 0; i < 64; ++i) threads.emplace_back([&, i] { found += registry.cancel("id-" + std::to_string(i)); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(found.load(), 64);
  for (const auto& t : tokens) EXPECT_TRUE(t.is_cancelled());
}

TEST(AssistantDebug, TheSwitchReadsAsDocumented) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{nullptr, false}, {"", false}, {"0", false},  {"false", false}, {"False", false},
               {"FALSE", false}, {"1", true},  {"yes", true}, {"true", true},   {"off", true},
               {"00", true},     {"false ", true}, {"\xff", false}};
  for (const auto& c : cases) {
    if (c.value) {
      setenv("QUORVELIN_ASSISTANT_DEBUG", c.value, 1);
    } else {
      unsetenv("QUORVELIN_ASSISTANT_DEBUG");
    }
    EXPECT_EQ(assistant_debug_enabled(), c.on) << (c.value ? c.value : "<unset>");
  }
  unsetenv("QUORVELIN_ASSISTANT_DEBUG");
  EXPECT_EQ(debug_render(da::Json{{"a", 1}}), R"({"a":1})");
  EXPECT_EQ(debug_render(da::Json(std::string("\xff"))), "<unserialisable>");
}

}  // namespace
}  // namespace quorvelin::services::assistant

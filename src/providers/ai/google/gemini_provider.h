// The Google Generative Language API (Gemini): streamed turns with function calls
// as server-sent events, single completions, the Gemini model list and the probe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "providers/ai/ai_provider.h"
#include "providers/ai/http/ai_http.h"

namespace quorvelin::providers::ai {

namespace google {

struct GeminiStreamState {
  std::optional<std::string> finish_reason;
  std::optional<std::string> response_id;
  std::optional<domain::assistant::TokenUsage> usage;
  bool saw_function_call = false;
  bool done_sent = false;
};

Json build_contents(const std::vector<ChatMessage>& messages);
Json plain_contents(const std::vector<ChatMessage>& messages);
std::optional<Json> system_instruction(const std::vector<ChatMessage>& messages);
Json build_request_body(Json contents, const std::optional<Json>& system, MaxTokens max_tokens,
                        const std::vector<ToolDefinition>& tools);
/// A chunk whose top-level "error" is an object fails the turn: AppError AI_005.
/// Function calls without an id get a fresh random one.
std::vector<AssistantStreamEvent> parse_stream_chunk(GeminiStreamState& state, const Json& chunk);
/// The closing `done`, once.
std::vector<AssistantStreamEvent> finish_stream(GeminiStreamState& state);

}  // namespace google

class GeminiProvider final : public AiProvider {
 public:
  struct Options {
    std::string api_key;
    std::string base_url;  // ends in "/v1beta", no trailing "/"
    SharedHttpClient client;
    const runtime::Clock* clock = nullptr;
  };
  explicit GeminiProvider(Options options);

  CompletionResponse complete(std::vector<ChatMessage> messages, std::string model, MaxTokens max_tokens,
                              const runtime::CancellationToken& cancel) const override;
  void stream(std::vector<ChatMessage> messages, std::string model, MaxTokens max_tokens, EventSink on_event,
              const runtime::CancellationToken& cancel) const override;
  ProviderTestResult test_connection(const runtime::CancellationToken& cancel) const override;
  std::vector<std::string> list_models(const runtime::CancellationToken& cancel) const override;
  AiProviderType provider_type() const override { return AiProviderType::GoogleAi; }
  bool supports_tools() const override { return true; }
  bool allows_empty_api_key() const override { return false; }
  void stream_with_tools(std::vector<ChatMessage> messages, std::string model, MaxTokens max_tokens,
                         std::vector<ToolDefinition> tools, EventSink on_event,
                         const runtime::CancellationToken& cancel) const override;

 private:
  void stream_generate(const std::string& model, const Json& body, const EventSink& on_event,
                       const runtime::CancellationToken& cancel) const;
  Options options_;
  const runtime::Clock& clock_;
};

}  // namespace quorvelin::providers::ai

// A local Ollama server over plain HTTP: streamed chat turns as newline-delimited
// JSON, single completions, the installed models and the probe. No credentials.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "providers/ai/ai_provider.h"
#include "providers/ai/http/ai_http.h"

namespace quorvelin::providers::ai {

namespace ollama {

struct OllamaStreamState {
  std::optional<domain::assistant::TokenUsage> usage;
  bool saw_tool_call = false;
  bool done_sent = false;
};

std::vector<Json> plain_messages(const std::vector<ChatMessage>& messages);
std::vector<Json> build_messages(const std::vector<ChatMessage>& messages);
Json build_request_body(const std::string& model, std::vector<Json> messages, bool stream, MaxTokens max_tokens,
                        const std::vector<ToolDefinition>& tools);
/// A line whose "error" is a string is the server failing the turn: AppError AI_005.
/// Tool calls without an id get a fresh random one.
std::vector<AssistantStreamEvent> parse_stream_line(OllamaStreamState& state, const Json& line);
std::vector<AssistantStreamEvent> finish_stream(OllamaStreamState& state);

}  // namespace ollama

class OllamaProvider final : public AiProvider {
 public:
  struct Options {
    std::string base_url;  // normalised; the local server when the configuration gives none
    SharedHttpClient client;
    const runtime::Clock* clock = nullptr;
  };
  explicit OllamaProvider(Options options);

  CompletionResponse complete(std::vector<ChatMessage> messages, std::string model, MaxTokens max_tokens,
                              const runtime::CancellationToken& cancel) const override;
  void stream(std::vector<ChatMessage> messages, std::string model, MaxTokens max_tokens, EventSink on_event,
              const runtime::CancellationToken& cancel) const override;
  ProviderTestResult test_connection(const runtime::CancellationToken& cancel) const override;
  std::vector<std::string> list_models(const runtime::CancellationToken& cancel) const override;
  AiProviderType provider_type() const override { return AiProviderType::Ollama; }
  bool supports_tools() const override { return true; }
  bool allows_empty_api_key() const override { return true; }
  void stream_with_tools(std::vector<ChatMessage> messages, std::string model, MaxTokens max_tokens,
                         std::vector<ToolDefinition> tools, EventSink on_event,
                         const runtime::CancellationToken& cancel) const override;

 private:
  void send_stream(const Json& body, const EventSink& on_event, const runtime::CancellationToken& cancel) const;
  Options options_;
  const runtime::Clock& clock_;
};

}  // namespace quorvelin::providers::ai

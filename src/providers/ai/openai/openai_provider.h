// The OpenAI chat-completions protocol, for OpenAI, OpenRouter, DeepSeek and any
// compatible service; the Copilot provider reuses its message building, request
// body and stream reading.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "providers/ai/ai_provider.h"
#include "providers/ai/http/ai_http.h"

namespace quorvelin::providers::ai {

namespace openai {

struct ToolCallAccumulator {
  std::uint32_t index = 0;
  std::string id;
  std::string name;
  std::string arguments;
  bool started = false;
};

struct OpenAiStreamState {
  std::vector<ToolCallAccumulator> tool_calls;
  std::optional<std::string> message_id;
  std::optional<domain::assistant::TokenUsage> usage;
  std::optional<domain::assistant::StopReason> stop_reason;
  bool finished = false;
};

std::vector<Json> build_messages(const std::vector<ChatMessage>& messages);
std::vector<Json> plain_messages(const std::vector<ChatMessage>& messages);
Json build_request_body(const std::string& model, std::vector<Json> messages, MaxTokens max_tokens,
                        const std::vector<ToolDefinition>& tools);
/// Events of one chunk. A chunk whose top-level "error" is an object is the
/// service reporting a failure inside the stream: throws AppError AI_005.
std::vector<AssistantStreamEvent> parse_stream_chunk(OpenAiStreamState& state, const Json& chunk);
std::vector<AssistantStreamEvent> finish_stream(OpenAiStreamState& state);
void stream_chat(const HttpClient& client, const std::string& url, const std::string& authorization,
                 const Json& body, const Headers& extra_headers, const EventSink& on_event,
                 const runtime::CancellationToken& cancel);
/// Counts of a usage object as 32-bit values.
domain::assistant::TokenUsage read_usage(const Json& usage);
/// Content and usage of a completion reply.
CompletionResponse read_completion(const Json& reply, std::string model);

}  // namespace openai

class OpenAiCompatibleProvider final : public AiProvider {
 public:
  struct Options {
    std::string api_key;
    std::string base_url;  // without trailing "/"
    std::string default_base_url;  // the OpenAI API base, for allows_empty_api_key
    std::string models_path = "/models";
    AiProviderType kind = AiProviderType::OpenAi;
    SharedHttpClient client;  // built with build_http_client when absent
    const runtime::Clock* clock = nullptr;
  };
  explicit OpenAiCompatibleProvider(Options options);

  CompletionResponse complete(std::vector<ChatMessage> messages, std::string model, MaxTokens max_tokens,
                              const runtime::CancellationToken& cancel) const override;
  void stream(std::vector<ChatMessage> messages, std::string model, MaxTokens max_tokens, EventSink on_event,
              const runtime::CancellationToken& cancel) const override;
  ProviderTestResult test_connection(const runtime::CancellationToken& cancel) const override;
  std::vector<std::string> list_models(const runtime::CancellationToken& cancel) const override;
  AiProviderType provider_type() const override { return options_.kind; }
  bool supports_tools() const override { return true; }
  bool allows_empty_api_key() const override;
  void stream_with_tools(std::vector<ChatMessage> messages, std::string model, MaxTokens max_tokens,
                         std::vector<ToolDefinition> tools, EventSink on_event,
                         const runtime::CancellationToken& cancel) const override;

 private:
  void send_stream(const Json& body, const EventSink& on_event, const runtime::CancellationToken& cancel) const;
  std::string authorization() const { return "Bearer " + options_.api_key; }
  Options options_;
  const runtime::Clock& clock_;
};

}  // namespace quorvelin::providers::ai

// The Anthropic Messages API: streamed turns with tool calls as server-sent
// events, single completions, the model list and the key probe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "providers/ai/ai_provider.h"
#include "providers/ai/http/ai_http.h"

namespace quorvelin::providers::ai {

namespace anthropic {

inline constexpr const char* kApiVersion = "2023-06-01";
inline constexpr std::uint32_t kDefaultMaxTokens = 2048;

struct PendingToolCall {
  std::string id;
  std::string name;
  std::string input_json;
};

struct AnthropicStreamState {
  std::optional<std::string> message_id;
  std::optional<domain::assistant::TokenUsage> usage;
  std::optional<domain::assistant::StopReason> stop_reason;
  std::map<std::uint64_t, PendingToolCall> pending_tools;
};

/// (system text, messages array).
std::pair<std::optional<std::string>, Json> build_messages(const std::vector<ChatMessage>& messages);
Json build_request_body(const std::string& model, Json messages, MaxTokens max_tokens,
                        const std::optional<std::string>& system, const std::vector<ToolDefinition>& tools);
/// Zero or one event. An "error" event is the service failing the turn inside the
/// stream: throws AppError AI_005 with its message.
std::vector<AssistantStreamEvent> parse_sse_event(AnthropicStreamState& state, const Json& event);
void merge_usage(AnthropicStreamState& state, const Json& usage);

}  // namespace anthropic

class AnthropicProvider final : public AiProvider {
 public:
  struct Options {
    std::string api_key;
    std::string base_url;  // without trailing "/", no path
    SharedHttpClient client;
    const runtime::Clock* clock = nullptr;
  };
  explicit AnthropicProvider(Options options);

  CompletionResponse complete(std::vector<ChatMessage> messages, std::string model, MaxTokens max_tokens,
                              const runtime::CancellationToken& cancel) const override;
  void stream(std::vector<ChatMessage> messages, std::string model, MaxTokens max_tokens, EventSink on_event,
              const runtime::CancellationToken& cancel) const override;
  ProviderTestResult test_connection(const runtime::CancellationToken& cancel) const override;
  std::vector<std::string> list_models(const runtime::CancellationToken& cancel) const override;
  AiProviderType provider_type() const override { return AiProviderType::Anthropic; }
  bool supports_tools() const override { return true; }
  bool allows_empty_api_key() const override { return false; }
  void stream_with_tools(std::vector<ChatMessage> messages, std::string model, MaxTokens max_tokens,
                         std::vector<ToolDefinition> tools, EventSink on_event,
                         const runtime::CancellationToken& cancel) const override;

 private:
  Headers auth_headers() const;
  HttpRequest messages_request(const Json& body) const;
  Options options_;
  const runtime::Clock& clock_;
};

}  // namespace quorvelin::providers::ai

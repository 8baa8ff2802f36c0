// AiProvider: the one interface through which the assistant reaches a model
// service. Callers hand over the conversation and the tools and get back a
// completion, a test outcome, model names or a sequence of stream events; nothing
// outside src/providers/ai knows a service's wire format.
//
// Operations block the calling task and stop when `cancel` fires; a streamed
// operation calls `on_event` synchronously, in order, and never after the cancel
// has returned. Failures are AppErrors (AI_003 for requests, AI_005 for streamed
// turns, AI_002 for a refused key where the provider says so).
//
// Thread safety: a provider is immutable after construction (the Copilot
// provider's session cache has its own lock), so one object serves concurrent calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/assistant/assistant_types.h"
#include "runtime/cancellation_token.h"

namespace quorvelin::providers::ai {

using domain::assistant::AiProviderType;
using domain::assistant::AssistantStreamEvent;
using domain::assistant::ChatMessage;
using domain::assistant::CompletionResponse;
using domain::assistant::ProviderTestResult;
using domain::assistant::ToolDefinition;

using EventSink = std::function<void(AssistantStreamEvent)>;
using MaxTokens = std::optional<std::uint32_t>;

class AiProvider {
 public:
  virtual ~AiProvider() = default;

  virtual CompletionResponse complete(std::vector<ChatMessage> messages, std::string model, MaxTokens max_tokens,
                                      const runtime::CancellationToken& cancel) const = 0;
  virtual void stream(std::vector<ChatMessage> messages, std::string model, MaxTokens max_tokens,
                      EventSink on_event, const runtime::CancellationToken& cancel) const = 0;
  /// Never throws: a failed probe is reported inside the result.
  virtual ProviderTestResult test_connection(const runtime::CancellationToken& cancel) const = 0;
  virtual std::vector<std::string> list_models(const runtime::CancellationToken& cancel) const = 0;
  virtual AiProviderType provider_type() const = 0;
  virtual bool supports_tools() const = 0;
  virtual bool allows_empty_api_key() const = 0;
  virtual void stream_with_tools(std::vector<ChatMessage> messages, std::string model, MaxTokens max_tokens,
                                 std::vector<ToolDefinition> tools, EventSink on_event,
                                 const runtime::CancellationToken& cancel) const = 0;
};

using SharedAiProvider = std::shared_ptr<const AiProvider>;

}  // namespace quorvelin::providers::ai

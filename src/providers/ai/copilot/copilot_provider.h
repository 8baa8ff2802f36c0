// GitHub Copilot's chat API: the OpenAI protocol behind a session token that is
// exchanged for the user's GitHub OAuth token, with the editor headers on every
// request and a fixed API address.
#pragma once

#include <memory>
#include <string>

#include "providers/ai/ai_provider.h"
#include "providers/ai/copilot/copilot_oauth.h"

namespace quorvelin::providers::ai {

class CopilotProvider final : public AiProvider {
 public:
  struct Options {
    std::string oauth_token;
    std::string api_base;  // the Copilot API base, no trailing "/"
    copilot::CopilotEndpoints endpoints;
    SharedHttpClient client;
    SharedHttpClient token_client;
    const runtime::Clock* clock = nullptr;
  };
  explicit CopilotProvider(Options options);

  CompletionResponse complete(std::vector<ChatMessage> messages, std::string model, MaxTokens max_tokens,
                              const runtime::CancellationToken& cancel) const override;
  void stream(std::vector<ChatMessage> messages, std::string model, MaxTokens max_tokens, EventSink on_event,
              const runtime::CancellationToken& cancel) const override;
  ProviderTestResult test_connection(const runtime::CancellationToken& cancel) const override;
  std::vector<std::string> list_models(const runtime::CancellationToken& cancel) const override;
  AiProviderType provider_type() const override { return AiProviderType::GithubCopilot; }
  bool supports_tools() const override { return true; }
  bool allows_empty_api_key() const override { return false; }
  void stream_with_tools(std::vector<ChatMessage> messages, std::string model, MaxTokens max_tokens,
                         std::vector<ToolDefinition> tools, EventSink on_event,
                         const runtime::CancellationToken& cancel) const override;

 private:
  void send_stream(const Json& body, const EventSink& on_event, const runtime::CancellationToken& cancel) const;
  Headers api_headers(const std::string& session_token, bool json_body) const;
  Options options_;
  const runtime::Clock& clock_;
  std::unique_ptr<copilot::CopilotAuth> auth_;
};

}  // namespace quorvelin::providers::ai

// Builds the AiProvider object of one provider configuration.
//
// Each kind talks to its own default service unless the configuration gives a
// base URL and the kind takes one (openai, anthropic, ollama, custom); google_ai,
// openrouter, deepseek and github_copilot always use their defaults. The defaults
// come from ai_endpoint (environment, setting, built-in), read once per build.
//
// Nothing is cached: each call builds a new provider with new HTTP clients, owned
// by the caller. Thread safety: stateless; the provider built is immutable.
#pragma once

#include <memory>
#include <string>

#include "domain/assistant/provider_config.h"
#include "providers/ai/ai_provider.h"

namespace quorvelin::services {
class SettingsService;
}

namespace quorvelin::services::assistant {

/// The default service addresses, without trailing "/".
struct ProviderEndpoints {
  std::string openai;
  std::string openrouter;
  std::string deepseek;
  std::string anthropic;
  std::string gemini;
  std::string ollama;
  std::string copilot_api;
  std::string github_api;
  std::string github_web;
};

/// The addresses as configured now (environment, setting, built-in default).
ProviderEndpoints provider_endpoints(const std::shared_ptr<const SettingsService>& settings);

/// From a configuration whose key is already deciphered (with_decrypted_key).
/// Custom headers that are not valid HTTP header names or values are dropped.
/// Never fails.
providers::ai::SharedAiProvider create_provider(const domain::assistant::AiProviderConfig& config,
                                                const ProviderEndpoints& endpoints);

/// A header name is an HTTP token; a value holds no control character but tab.
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

}  // namespace quorvelin::services::assistant

// Where the AI model services and GitHub live, and the GitHub OAuth client
// identifier of the Copilot sign-in.
//
// Each is read when needed, in this order: the environment (staging services and
// tests), the user setting, the built-in default. A setting that cannot be read
// counts as absent; base addresses lose any trailing "/". Thread-safe.
#pragma once

#include <memory>
#include <string>

namespace quorvelin::services {
class SettingsService;
}

namespace quorvelin::services::assistant {

enum class AiEndpoint {
  OpenAi,          // https://api.openai.com/v1
  OpenRouter,      // https://openrouter.ai/api/v1
  DeepSeek,        // https://api.deepseek.com/v1
  Anthropic,       // https://api.anthropic.com
  Gemini,          // https://generativelanguage.googleapis.com/v1beta
  Ollama,          // http://127.0.0.1:11434
  CopilotApi,      // https://api.githubcopilot.com
  GithubApi,       // https://api.github.com
  GithubWeb,       // https://github.com
  GithubClientId,  // the application's registered OAuth client; empty in builds without one
};

/// "QUORVELIN_OPENAI_BASE", ... and "assistant.endpoint.openai", ...
const char* endpoint_env_name(AiEndpoint which);
const char* endpoint_setting_key(AiEndpoint which);

std::string ai_endpoint(AiEndpoint which, const std::shared_ptr<const SettingsService>& settings);

/// The host part of a base address ("https://github.com" gives "github.com").
std::string host_of(const std::string& base);

}  // namespace quorvelin::services::assistant

#include "services/assistant/provider_factory.h"

#include <cctype>
#include <cstring>

#include "providers/ai/anthropic/anthropic_provider.h"
#include "providers/ai/copilot/copilot_provider.h"
#include "providers/ai/google/gemini_provider.h"
#include "providers/ai/http/ai_http.h"
#include "providers/ai/ollama/ollama_provider.h"
#include "providers/ai/openai/openai_provider.h"
#include "services/assistant/ai_endpoints.h"

namespace quorvelin::services::assistant {

namespace {

namespace ai = providers::ai;
using domain::assistant::AiProviderConfig;
using domain::assistant::AiProviderType;

ai::SharedHttpClient new_client(ai::Headers headers = {}) {
  return ai::build_http_client(ai::kConnectLimit, ai::kReadLimit, std::move(headers));
}

std::string base_or(const std::string& configured, const std::string& fallback) {
  return ai::normalize_base_url(configured).value_or(fallback);
}

ai::SharedAiProvider openai_compatible(const AiProviderConfig& config, std::string base, const ProviderEndpoints& ep,
                                       std::string models_path = "/models", ai::Headers headers = {}) {
  ai::OpenAiCompatibleProvider::Options o;
  o.api_key = config.api_key;
  o.base_url = std::move(base);
  o.default_base_url = ep.openai;
  o.models_path = std::move(models_path);
  o.kind = config.provider_type;
  o.client = new_client(std::move(headers));
  return std::make_shared<ai::OpenAiCompatibleProvider>(std::move(o));
}

ai::Headers valid_headers(const domain::assistant::HeaderMap& headers) {
  ai::Headers out;
  for (const auto& [name, value] : headers)
    if (valid_header_name(name) && valid_header_value(value)) out.push_back({name, value});
  return out;
}

}  // namespace

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    const bool token = u < 0x80 && (std::isalnum(u) != 0 || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr));
    if (!token) return false;
  }
  return true;
}

bool valid_header_value(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

ProviderEndpoints provider_endpoints(const std::shared_ptr<const SettingsService>& settings) {
  ProviderEndpoints ep;
  ep.openai = ai_endpoint(AiEndpoint::OpenAi, settings);
  ep.openrouter = ai_endpoint(AiEndpoint::OpenRouter, settings);
  ep.deepseek = ai_endpoint(AiEndpoint::DeepSeek, settings);
  ep.anthropic = ai_endpoint(AiEndpoint::Anthropic, settings);
  ep.gemini = ai_endpoint(AiEndpoint::Gemini, settings);
  ep.ollama = ai_endpoint(AiEndpoint::Ollama, settings);
  ep.copilot_api = ai_endpoint(AiEndpoint::CopilotApi, settings);
  ep.github_api = ai_endpoint(AiEndpoint::GithubApi, settings);
  ep.github_web = ai_endpoint(AiEndpoint::GithubWeb, settings);
  return ep;
}

ai::SharedAiProvider create_provider(const AiProviderConfig& config, const ProviderEndpoints& ep) {
  switch (config.provider_type) {
    case AiProviderType::OpenAi:
      return openai_compatible(config, base_or(config.base_url, ep.openai), ep);
    case AiProviderType::Anthropic: {
      ai::AnthropicProvider::Options o;
      o.api_key = std::string(ai::trim_white_space(config.api_key));
      o.base_url = base_or(config.base_url, ep.anthropic);
      o.client = new_client();
      return std::make_shared<ai::AnthropicProvider>(std::move(o));
    }
    case AiProviderType::GoogleAi: {
      ai::GeminiProvider::Options o;
      o.api_key = config.api_key;
      o.base_url = ep.gemini;
      o.client = new_client();
      return std::make_shared<ai::GeminiProvider>(std::move(o));
    }
    case AiProviderType::OpenRouter:
      // Its key probe reads "/key"; the model list still reads "/models".
      return openai_compatible(config, ep.openrouter, ep, "/key");
    case AiProviderType::DeepSeek:
      return openai_compatible(config, ep.deepseek, ep);
    case AiProviderType::GithubCopilot: {
      ai::CopilotProvider::Options o;
      o.oauth_token = config.api_key;
      o.api_base = ep.copilot_api;
      o.endpoints = {ep.github_api + "/copilot_internal/v2/token", host_of(ep.github_web)};
      o.client = new_client();
      o.token_client = new_client();
      return std::make_shared<ai::CopilotProvider>(std::move(o));
    }
    case AiProviderType::Ollama: {
      ai::OllamaProvider::Options o;
      o.base_url = base_or(config.base_url, ep.ollama);
      o.client = new_client();
      return std::make_shared<ai::OllamaProvider>(std::move(o));
    }
    case AiProviderType::Custom:
      return openai_compatible(config, base_or(config.base_url, ep.openai), ep, "/models",
                               valid_headers(config.custom_headers));
  }
  return openai_compatible(config, ep.openai, ep);
}

}  // namespace quorvelin::services::assistant

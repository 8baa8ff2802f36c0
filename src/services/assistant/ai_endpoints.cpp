/*
 * Settles the address or identifier for each AiEndpoint from a fixed table holding its environment
 * variable, setting key and default. ai_endpoint starts from the default and lets a non-empty
 * variable, or else a non-empty setting, replace it. Nothing is cached, so a changed source counts
 * from the next call.
 */
#include "services/assistant/ai_endpoints.h"

#include <cstdlib>

#include "services/settings/settings_service.h"

#ifndef QV_GITHUB_OAUTH_CLIENT_ID
#define QV_GITHUB_OAUTH_CLIENT_ID ""
#endif

namespace quorvelin::services::assistant {

namespace {
struct Row {
  const char* env;
  const char* setting;
  const char* fallback;
  // True for base addresses, which lose trailing slashes; false for the client identifier, which
  // is returned as found.
  bool address;
};

const Row& row(AiEndpoint which) {
  static const Row rows[] = {
      {"QUORVELIN_OPENAI_BASE", "assistant.endpoint.openai", "https://api.openai.com/v1", true},
      {"QUORVELIN_OPENROUTER_BASE", "assistant.endpoint.openrouter", "https://openrouter.ai/api/v1", true},
      {"QUORVELIN_DEEPSEEK_BASE", "assistant.endpoint.deepseek", "https://api.deepseek.com/v1", true},
      {"QUORVELIN_ANTHROPIC_BASE", "assistant.endpoint.anthropic", "https://api.anthropic.com", true},
      {"QUORVELIN_GEMINI_BASE", "assistant.endpoint.gemini", "https://generativelanguage.googleapis.com/v1beta", true},
      {"QUORVELIN_OLLAMA_BASE", "assistant.endpoint.ollama", "http://127.0.0.1:11434", true},
      {"QUORVELIN_COPILOT_API_BASE", "assistant.endpoint.copilot_api", "https://api.githubcopilot.com", true},
      {"QUORVELIN_GITHUB_API_BASE", "assistant.endpoint.github_api", "https://api.github.com", true},
      {"QUORVELIN_GITHUB_WEB_BASE", "assistant.endpoint.github_web", "https://github.com", true},
      {"QUORVELIN_GITHUB_OAUTH_CLIENT_ID", "assistant.github_oauth_client_id", QV_GITHUB_OAUTH_CLIENT_ID, false},
  };
  // The enum value is the index, so the rows must stay in the order of AiEndpoint, and a new
  // enumerator needs its row at the same position.
  return rows[static_cast<int>(which)];
}
}  // namespace

const char* endpoint_env_name(AiEndpoint which) { return row(which).env; }
const char* endpoint_setting_key(AiEndpoint which) { return row(which).setting; }

std::string ai_endpoint(AiEndpoint which, const std::shared_ptr<const SettingsService>& settings) {
  const Row& r = row(which);
  std::string value = r.fallback;
  // A variable set to nothing counts as unset, so the setting is still consulted.
  if (const char* env = std::getenv(r.env); env != nullptr && *env != '\0') {
    value = env;
  } else if (settings) {
    try {
      if (auto s = settings->get(r.setting); s && !s->value.empty()) value = s->value;
    } catch (const std::exception&) {
    }
  }
  if (r.address)
    while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

std::string host_of(const std::string& base) {
  auto start = base.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  auto end = base.find('/', start);
  return base.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace quorvelin::services::assistant

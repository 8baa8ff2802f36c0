#include "domain/assistant/provider_config.h"

#include <array>
#include <string_view>

#include "support/json/decode.h"

namespace quorvelin::domain::assistant {

namespace {

namespace json = support::json;

constexpr std::array<AiProviderType, 8> kKinds{AiProviderType::OpenAi,     AiProviderType::Anthropic,
                                               AiProviderType::GoogleAi,   AiProviderType::OpenRouter,
                                               AiProviderType::DeepSeek,   AiProviderType::GithubCopilot,
                                               AiProviderType::Ollama,     AiProviderType::Custom};

}  // namespace

AiProviderType read_provider_kind(const support::json::Node& node) {
  return node.variant_of(kKinds, [](AiProviderType k) { return as_str(k); });
}

Json to_json(const AiProviderConfig& config) {
  Json out = Json::object();
  out["id"] = config.id;
  out["provider_type"] = std::string(as_str(config.provider_type));
  out["display_name"] = config.display_name;
  out["api_key"] = config.api_key;
  out["base_url"] = config.base_url;
  out["default_model"] = config.default_model;
  Json headers = Json::object();
  for (const auto& [name, value] : config.custom_headers) headers[name] = value;
  out["custom_headers"] = std::move(headers);
  out["models"] = config.models;
  out["is_connected"] = config.is_connected;
  out["created_at"] = rfc3339_utc(config.created_at);
  out["updated_at"] = rfc3339_utc(config.updated_at);
  if (config.api_key_fingerprint) out["api_key_fingerprint"] = *config.api_key_fingerprint;
  return out;
}

}  // namespace quorvelin::domain::assistant

namespace quorvelin::support::json {

domain::assistant::AiProviderConfigFormData Decode<domain::assistant::AiProviderConfigFormData>::decode(
    const Node& node) {
  domain::assistant::AiProviderConfigFormData form;
  Record("AiProviderConfigFormData")
      .optional("id", form.id)
      .required("provider_type", form.provider_type, domain::assistant::read_provider_kind)
      .optional("display_name", form.display_name)
      .optional("api_key", form.api_key)
      .optional("base_url", form.base_url)
      .optional("default_model", form.default_model)
      .optional("custom_headers", form.custom_headers)
      .optional("models", form.models)
      .decode(node);
  return form;
}

}  // namespace quorvelin::support::json

// One saved AI provider configuration, the settings form the page sends for it,
// and the configuration's JSON form for the page.
//
// In memory `api_key` holds the key as stored (enciphered when the application has
// a cipher); only the copy made to build a provider holds it deciphered, and the
// page's form holds it empty beside a fingerprint. Custom header values are held
// deciphered: the settings screen edits them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "domain/assistant/assistant_types.h"
#include "domain/events/timestamp.h"
#include "support/json/decode.h"

namespace quorvelin::domain::assistant {

using HeaderMap = std::map<std::string, std::string>;

struct AiProviderConfig {
  std::string id;
  AiProviderType provider_type = AiProviderType::OpenAi;
  std::string display_name;
  std::string api_key;
  std::string base_url;
  std::string default_model;
  HeaderMap custom_headers;
  std::vector<std::string> models;
  bool is_connected = false;
  UtcTime created_at{};
  UtcTime updated_at{};
  /// Set only on the page's form; never stored.
  std::optional<std::string> api_key_fingerprint;
};

/// {"id","provider_type","display_name","api_key","base_url","default_model",
/// "custom_headers","models","is_connected","created_at","updated_at"} then
/// "api_key_fingerprint" when present; times as RFC 3339 "Z" text.
Json to_json(const AiProviderConfig& config);

/// What the settings screen sends; absent and null are "not given".
struct AiProviderConfigFormData {
  std::optional<std::string> id;
  AiProviderType provider_type = AiProviderType::OpenAi;
  std::optional<std::string> display_name;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> default_model;
  std::optional<HeaderMap> custom_headers;
  std::optional<std::vector<std::string>> models;
};

/// A provider kind by its wire name, as a JSON reader field.
AiProviderType read_provider_kind(const support::json::Node& node);

// Read through support::json::Decode below, with the strict reader's messages
// ("missing field `provider_type`", "unknown variant `OpenAI`, expected one of
// ..."); unknown keys are ignored.

}  // namespace quorvelin::domain::assistant

namespace quorvelin::support::json {
template <>
struct Decode<domain::assistant::AiProviderConfigFormData> {
  static domain::assistant::AiProviderConfigFormData decode(const Node& node);
};
}  // namespace quorvelin::support::json

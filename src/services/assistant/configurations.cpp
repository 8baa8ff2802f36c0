#include "services/assistant/configurations.h"

#include <array>
#include <utility>

#include "base/crypto/credential_encryptor.h"
#include "base/error/app_error.h"
#include "domain/connections/uuid.h"
#include "providers/ai/http/ai_http.h"
#include "repositories/assistant/provider_config_store.h"
#include "runtime/first_of.h"
#include "runtime/runtime.h"
#include "support/log/span.h"

namespace quorvelin::services::assistant {

namespace {

using lib::AppError;
using lib::ErrorCode;
using repositories::assistant::ProviderConfigStore;

constexpr const char* kTarget = "quorvelin::services::assistant";

struct KeyForm {
  std::string_view prefix;
  std::string_view label;
  std::optional<AiProviderType> owner;
  std::string_view owner_name;
};

// In matching order; none of the prefixes begins another.
constexpr std::array<KeyForm, 8> kKeyForms{{
    {"github_pat_", "a GitHub personal access token", std::nullopt, ""},
    {"sk-proj-", "an OpenAI key", AiProviderType::OpenAi, "OpenAI"},
    {"sk-ant-", "an Anthropic key", AiProviderType::Anthropic, "Anthropic"},
    {"sk-or-", "an OpenRouter key", AiProviderType::OpenRouter, "OpenRouter"},
    {"AIza", "a Google AI key", AiProviderType::GoogleAi, "Google AI"},
    {"ghp_", "a GitHub personal access token", std::nullopt, ""},
    {"gho_", "a GitHub Copilot key", AiProviderType::GithubCopilot, "GitHub Copilot"},
    {"ghu_", "a GitHub Copilot key", AiProviderType::GithubCopilot, "GitHub Copilot"},
}};

std::string decipher(const SharedCipher& cipher, const std::string& stored) {
  return cipher ? cipher->decrypt(stored) : stored;
}

std::string trimmed_key(const std::optional<std::string>& key) {
  return key ? std::string(providers::ai::trim_white_space(*key)) : std::string();
}

/// The last four characters (code points) of a UTF-8 text longer than four.
std::optional<std::string> last_four(const std::string& key) {
  std::size_t count = 0;
  std::size_t start = key.size();
  for (std::size_t i = key.size(); i > 0; --i) {
    const auto byte = static_cast<unsigned char>(key[i - 1]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    ++count;
    if (count == 4) start = i - 1;
    if (count > 4) return key.substr(start);
  }
  return std::nullopt;
}

ProviderTestResult failed_test(std::string error) { return ProviderTestResult{false, 0, std::move(error)}; }

std::string seconds_text(std::chrono::nanoseconds limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

/// The configuration these settings belong to: by id when the form has one (an
/// unknown id finds none), else by kind unless custom.
std::optional<AiProviderConfig> saved_for(const lib::Storage& storage, const AiProviderConfigFormData& form) {
  if (form.id) return find_provider_config_by_id(storage, *form.id);
  if (form.provider_type == AiProviderType::Custom) return std::nullopt;
  return find_provider_config_by_type(storage, form.provider_type);
}

/// A new record with a fresh id from the form's fields, unconnected.
AiProviderConfig record_of_form(const AiProviderConfigFormData& form, std::string key, domain::UtcTime now) {
  AiProviderConfig c;
  c.id = domain::new_uuid_v4();
  c.provider_type = form.provider_type;
  c.display_name = form.display_name.value_or("");
  c.api_key = std::move(key);
  c.base_url = form.base_url.value_or("");
  c.default_model = form.default_model.value_or("");
  c.custom_headers = form.custom_headers.value_or(domain::assistant::HeaderMap{});
  c.models = form.models.value_or(std::vector<std::string>{});
  c.is_connected = false;
  c.created_at = now;
  c.updated_at = now;
  return c;
}

bool same_key(const SharedCipher& cipher, const std::string& stored, const std::string& plain) {
  try {
    return decipher(cipher, stored) == plain;
  } catch (const AppError&) {
    return false;
  }
}

}  // namespace

std::optional<AiProviderConfig> find_provider_config_by_id(const lib::Storage& storage, const std::string& id) {
  return ProviderConfigStore(storage).find_by_id(id);
}

std::optional<AiProviderConfig> find_provider_config_by_type(const lib::Storage& storage, AiProviderType kind) {
  return ProviderConfigStore(storage).find_by_type(kind);
}

AiProviderConfig with_decrypted_key(const AiProviderConfig& config, const SharedCipher& cipher) {
  AiProviderConfig copy = config;
  copy.api_key = decipher(cipher, config.api_key);
  return copy;
}

AiProviderConfig redact_secrets(const AiProviderConfig& config, const SharedCipher& cipher) {
  AiProviderConfig out = config;
  out.api_key_fingerprint.reset();
  try {
    out.api_key_fingerprint = last_four(decipher(cipher, config.api_key));
  } catch (const AppError&) {
    // An undecipherable key shows as no key; the listing still answers.
  }
  out.api_key.clear();
  // Header values carry tokens as often as the key does.
  for (auto& [name, value] : out.custom_headers) value = kMaskedHeaderValue;
  return out;
}

bool same_header_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A masked value stands for the stored value of the same header, named as HTTP
// compares names (without regard to case). For any other name there is nothing to
// keep: storing or sending the mask itself would replace the secret with "***".
domain::assistant::HeaderMap keep_masked_headers(const domain::assistant::HeaderMap& given,
                                                 const domain::assistant::HeaderMap& stored) {
  domain::assistant::HeaderMap out = given;
  for (auto& [name, value] : out) {
    if (value != kMaskedHeaderValue) continue;
    const domain::assistant::HeaderMap::const_iterator exact = stored.find(name);
    const std::string* kept = exact != stored.end() ? &exact->second : nullptr;
    for (const auto& [stored_name, stored_value] : stored) {
      if (kept != nullptr) break;
      if (same_header_name(stored_name, name)) kept = &stored_value;
    }
    if (kept == nullptr) {
      throw AppError(ErrorCode::VALID_001, "The header \"" + name +
                                               "\" has no saved value to keep; type its value instead of \"" +
                                               std::string(kMaskedHeaderValue) + "\"");
    }
    value = *kept;
  }
  return out;
}

std::string encipher_key(const SharedCipher& cipher, const std::string& key) {
  return cipher ? cipher->encrypt(key) : key;
}

domain::assistant::Json to_json(const ProviderConfigSave& save) {
  domain::assistant::Json out = domain::assistant::Json::object();
  out["config"] = domain::assistant::to_json(save.config);
  out["test_result"] = save.test_result ? domain::assistant::to_json(*save.test_result)
                                        : domain::assistant::Json(nullptr);
  return out;
}

void check_api_key_prefix(AiProviderType kind, std::string_view key) {
  if (kind == AiProviderType::Custom || kind == AiProviderType::Ollama) return;
  for (const auto& form : kKeyForms) {
    if (!key.starts_with(form.prefix)) continue;
    if (form.owner == kind) return;
    std::string message = "This is " + std::string(form.label) + " (starts with " + std::string(form.prefix) + ").";
    if (form.owner)
      message += " Paste it under " + std::string(form.owner_name) + " instead.";
    else
      message += " No AI provider accepts it.";
    throw AppError(ErrorCode::AI_011, message);
  }
}

AiProviderConfig merge_provider_config(const AiProviderConfig& stored, const AiProviderConfigFormData& form,
                                       const std::string& new_key, const std::string& new_key_stored,
                                       const std::string& stored_key_plain, domain::UtcTime now) {
  AiProviderConfig out = stored;
  out.api_key = new_key.empty() ? stored.api_key : new_key_stored;
  const bool key_unchanged = new_key.empty() || new_key == stored_key_plain;
  if (form.base_url) out.base_url = *form.base_url;
  if (form.custom_headers) out.custom_headers = keep_masked_headers(*form.custom_headers, stored.custom_headers);
  if (form.display_name) out.display_name = *form.display_name;
  if (form.default_model) out.default_model = *form.default_model;
  if (form.models) out.models = *form.models;
  out.provider_type = form.provider_type;
  out.updated_at = now;
  out.api_key_fingerprint.reset();
  out.is_connected = stored.is_connected && key_unchanged && out.base_url == stored.base_url &&
                     out.custom_headers == stored.custom_headers;
  return out;
}

bool mark_provider_connected(const lib::Storage& storage, const AiProviderConfig& snapshot, bool connected,
                             domain::UtcTime now) {
  return ProviderConfigStore(storage).mark_connected(snapshot, connected, now);
}

ProviderTestResult run_connection_test(const providers::ai::SharedAiProvider& provider,
                                       std::chrono::nanoseconds limit, runtime::Clock& clock) {
  // The probe runs as its own task so that the limit can abandon it: its token is
  // cancelled and it finishes in the background without anyone waiting.
  const auto started = clock.steady_now();
  auto task = runtime::Runtime::global().spawn(
      [provider](const runtime::CancellationToken& token) { return provider->test_connection(token); });
  const runtime::CancellationToken never;
  const auto outcome = runtime::wait_or_abandon(task, never, limit, clock);
  // The probes carry a request limit of the same length that starts later, so our
  // limit decides: a probe that failed on its own near the limit (its HTTP time-out,
  // whose timer may round below ours) is reported as ours, in our words.
  const auto ours = [&] { return failed_test("No response within " + seconds_text(limit) + " seconds"); };
  if (outcome != runtime::WaitOutcome::kFinished) return ours();
  const auto elapsed = clock.steady_now() - started;
  if (elapsed >= limit) return ours();
  constexpr std::chrono::seconds kNearTheLimit{1};
  const bool near_the_limit = elapsed + kNearTheLimit >= limit;
  ProviderTestResult result;
  try {
    result = task.get();
  } catch (const std::exception&) {
    if (near_the_limit) return ours();
    throw;
  }
  if (!result.success && near_the_limit) return ours();
  return result;
}

std::vector<AiProviderConfig> list_provider_configs(const ProviderConfigContext& context) {
  support::log::Span span("list_provider_configs", kTarget);
  auto rows = ProviderConfigStore(context.storage).list();
  for (auto& row : rows) row = redact_secrets(row, context.storage.cipher());
  return rows;
}

ProviderConfigSave upsert_provider_config(const ProviderConfigContext& context, const AiProviderConfigFormData& form) {
  support::log::Span span("upsert_provider_config", kTarget);
  const auto& cipher = context.storage.cipher();
  const domain::UtcTime now = context.clock->system_now();
  const std::string key = trimmed_key(form.api_key);
  check_api_key_prefix(form.provider_type, key);
  const std::string key_stored = encipher_key(cipher, key);
  ProviderConfigStore store(context.storage);

  std::optional<AiProviderConfig> existing;
  if (form.id) existing = store.find_by_id(*form.id);
  if (!existing && form.provider_type != AiProviderType::Custom) existing = store.find_by_type(form.provider_type);

  AiProviderConfig saved;
  if (existing) {
    const std::string stored_plain = decipher(cipher, existing->api_key);
    saved = merge_provider_config(*existing, form, key, key_stored, stored_plain, now);
    store.update(saved);
  } else {
    saved = record_of_form(form, key_stored, now);
    // A new configuration has no saved header values for a mask to keep.
    saved.custom_headers = keep_masked_headers(saved.custom_headers, domain::assistant::HeaderMap{});
    store.insert(saved);
  }

  const AiProviderConfig usable = with_decrypted_key(saved, cipher);
  const auto provider = context.build(usable);
  ProviderConfigSave out{redact_secrets(saved, cipher), std::nullopt};
  if (usable.api_key.empty() && !provider->allows_empty_api_key()) return out;

  ProviderTestResult result;
  try {
    result = run_connection_test(provider, context.test_limit, *context.clock);
  } catch (const AppError& e) {
    result = failed_test(e.message());
  } catch (const std::exception& e) {
    result = failed_test(e.what());
  }
  if (mark_provider_connected(context.storage, saved, result.success, context.clock->system_now()))
    out.config.is_connected = result.success;
  out.test_result = std::move(result);
  return out;
}

ProviderTestResult test_provider_connection(const ProviderConfigContext& context,
                                            const AiProviderConfigFormData& form) {
  support::log::Span span("test_provider_connection", kTarget);
  const auto& cipher = context.storage.cipher();
  std::string key = trimmed_key(form.api_key);
  const auto saved = saved_for(context.storage, form);
  if (key.empty() && saved) key = decipher(cipher, saved->api_key);
  check_api_key_prefix(form.provider_type, key);

  // From the form alone: a base URL left out is not taken from the saved settings.
  AiProviderConfig transient = record_of_form(form, key, context.clock->system_now());
  // Without saved settings a masked header has nothing behind it and is refused.
  transient.custom_headers =
      keep_masked_headers(transient.custom_headers, saved ? saved->custom_headers : domain::assistant::HeaderMap{});

  ProviderTestResult result = run_connection_test(context.build(transient), context.test_limit, *context.clock);
  if (result.success && saved && same_key(cipher, saved->api_key, key) && transient.base_url == saved->base_url &&
      transient.custom_headers == saved->custom_headers)
    mark_provider_connected(context.storage, *saved, true, context.clock->system_now());
  return result;
}

std::vector<std::string> list_provider_models(const ProviderConfigContext& context, AiProviderType kind,
                                              const std::optional<std::string>& config_id) {
  support::log::Span span("list_provider_models", kTarget,
                          {{"provider_type", domain::assistant::as_str(kind)},
                           {"provider_config_id", config_id.value_or("")}});
  auto config = config_id ? find_provider_config_by_id(context.storage, *config_id)
                          : find_provider_config_by_type(context.storage, kind);
  if (!config)
    throw AppError(ErrorCode::AI_001, "No config found for provider: " + std::string(domain::assistant::as_str(kind)));
  const auto provider = context.build(with_decrypted_key(*config, context.storage.cipher()));
  return provider->list_models(runtime::CancellationToken());
}

void delete_provider_config(const ProviderConfigContext& context, const std::string& config_id) {
  support::log::Span span("delete_provider_config", kTarget, {{"config_id", config_id}});
  if (!ProviderConfigStore(context.storage).remove(config_id))
    throw AppError(ErrorCode::RES_001, "AI provider configuration not found");
}

}  // namespace quorvelin::services::assistant

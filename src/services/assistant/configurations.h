// The saved AI provider configurations: the key at rest, the page's form with its
// fingerprint, the check of a key pasted under the wrong provider, the save with
// its connection test, the test of unsaved settings, model lists and deletion.
//
// The key is enciphered with the store's cipher before it is written and
// deciphered only to build a provider; it never reaches the page, which sees its
// last four characters. No store hold is kept across a provider call: a save
// commits first, then tests, then sets the connection flag in a new transaction
// that checks the settings were not changed meanwhile.
//
// Errors are AppErrors: AI_001, AI_011, ENC_001/002/005 from the cipher, the
// store's TX_002, TX_003, SYS_004, RES_007, and the provider's own.
// Thread safety: stateless; concurrent calls serialise on the store lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/store/storage.h"
#include "domain/assistant/provider_config.h"
#include "providers/ai/ai_provider.h"
#include "runtime/clock.h"

namespace quorvelin::lib {
class CredentialEncryptor;
}

namespace quorvelin::services::assistant {

using domain::assistant::AiProviderConfig;
using domain::assistant::AiProviderConfigFormData;
using domain::assistant::AiProviderType;
using domain::assistant::ProviderTestResult;
using SharedCipher = std::shared_ptr<const lib::CredentialEncryptor>;

/// How long a connection test may take, for the test command and after a save.
inline constexpr std::chrono::seconds kConnectionTestLimit{15};

// ---- Lookups and the key at rest (also used by the chat) ----

std::optional<AiProviderConfig> find_provider_config_by_id(const lib::Storage& storage, const std::string& id);
/// The first row the store returns for the kind.
std::optional<AiProviderConfig> find_provider_config_by_type(const lib::Storage& storage, AiProviderType kind);

/// A copy whose api_key is deciphered (unchanged without a cipher). Throws the
/// cipher's ENC_002 or ENC_005.
AiProviderConfig with_decrypted_key(const AiProviderConfig& config, const SharedCipher& cipher);

/// What a masked custom header value shows, and what, sent back, keeps the stored one.
inline constexpr std::string_view kMaskedHeaderValue = "***";

/// The page's form: the fingerprint (the last four characters of a key longer than
/// four; none when the key is shorter, empty or cannot be deciphered), an empty
/// api_key and every custom header value as kMaskedHeaderValue.
AiProviderConfig redact_secrets(const AiProviderConfig& config, const SharedCipher& cipher);

/// `given` with each kMaskedHeaderValue replaced by the stored value of the same
/// header (kept as given when there is none).
domain::assistant::HeaderMap keep_masked_headers(const domain::assistant::HeaderMap& given,
                                                 const domain::assistant::HeaderMap& stored);

/// The stored form of a key: enciphered with a cipher (empty stays empty), as
/// given without. Throws ENC_001.
std::string encipher_key(const SharedCipher& cipher, const std::string& key);

// ---- The settings screen's operations ----

/// Builds the provider of a record whose key is deciphered.
using ProviderBuilder = std::function<providers::ai::SharedAiProvider(const AiProviderConfig&)>;

struct ProviderConfigContext {
  const lib::Storage& storage;
  ProviderBuilder build;
  std::chrono::nanoseconds test_limit = kConnectionTestLimit;
  /// Measures the test limit and gives the save time.
  runtime::Clock* clock = &runtime::Clock::system();
};

struct ProviderConfigSave {
  AiProviderConfig config;  // the page's form
  std::optional<ProviderTestResult> test_result;
};
/// {"config": ..., "test_result": ... or null}.
domain::assistant::Json to_json(const ProviderConfigSave& save);

/// Every configuration in the page's form, oldest first.
std::vector<AiProviderConfig> list_provider_configs(const ProviderConfigContext& context);
/// Saves the form (by id, else the kind's row unless custom, else a new row), then
/// tests it; a failed or timed-out test is reported in the result.
ProviderConfigSave upsert_provider_config(const ProviderConfigContext& context, const AiProviderConfigFormData& form);
/// Tests unsaved settings; marks the saved configuration connected when a test of
/// its very settings succeeds. A provider failure fails the call.
ProviderTestResult test_provider_connection(const ProviderConfigContext& context,
                                            const AiProviderConfigFormData& form);
/// The saved configuration's models (by id, else the kind's first row). AI_001
/// "No config found for provider: {kind}" when there is none.
std::vector<std::string> list_provider_models(const ProviderConfigContext& context, AiProviderType kind,
                                              const std::optional<std::string>& config_id);
void delete_provider_config(const ProviderConfigContext& context, const std::string& config_id);

/// Refuses (AI_011) a key whose published prefix belongs to another provider or
/// to none; custom and ollama take any key.
void check_api_key_prefix(AiProviderType kind, std::string_view key);

/// The stored record updated by a form. Unchanged key, base URL and headers keep
/// is_connected; anything else clears it.
AiProviderConfig merge_provider_config(const AiProviderConfig& stored, const AiProviderConfigFormData& form,
                                       const std::string& new_key, const std::string& new_key_stored,
                                       const std::string& stored_key_plain, domain::UtcTime now);

/// Sets is_connected only while the row still holds the snapshot's key, base URL
/// and headers; true when it did.
bool mark_provider_connected(const lib::Storage& storage, const AiProviderConfig& snapshot, bool connected,
                             domain::UtcTime now);

/// The provider's test under the limit: its answer, or success false with "No
/// response within {} seconds" when the limit passes first (the test is then
/// abandoned). Rethrows what the test threw.
ProviderTestResult run_connection_test(const providers::ai::SharedAiProvider& provider,
                                       std::chrono::nanoseconds limit, runtime::Clock& clock);

}  // namespace quorvelin::services::assistant

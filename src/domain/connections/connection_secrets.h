// The secret rules of saved connections: the stored form (every secret enciphered,
// has-flags false), the backend form (deciphered, leniently or strictly), the
// plaintext guard when no cipher exists, and the merge of a full update that keeps
// stored secrets the page did not send again.
//
// The secret fields are enciphered and deciphered by CredentialEncryptor's
// configuration operations on the JSON form of the settings.
//
// Thread safety: stateless; the cipher must be safe to share.
// Errors: AppError (ENC_001/ENC_002/ENC_003/ENC_005, VALID_007 for restores).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/connections/connection.h"
#include "base/crypto/credential_encryptor.h"

namespace quorvelin::domain {

/// The application's credential cipher: its configuration operations know which fields
/// are secrets; these rules only decide when to use them.
using SecretCipher = lib::CredentialEncryptor;

inline constexpr const char* kAllowPlaintextEnv = "QUORVELIN_ALLOW_PLAINTEXT_CREDENTIALS";

/// "enc:" but not "enc:v2:".
bool is_legacy_ciphertext(std::string_view text);
/// ENC_003 unless the config holds no secret or plaintext storage is allowed.
void guard_plaintext_credentials(const ConnectionConfig& config);

ConnectionConfig encrypt_config(const SecretCipher& cipher, const ConnectionConfig& config);
ConnectionConfig decrypt_config(const SecretCipher& cipher, const ConnectionConfig& config);
ConnectionConfig decrypt_config_lenient(const SecretCipher& cipher, const ConnectionConfig& config);

/// The read-side step: lenient deciphering, or the guard without a cipher.
void decrypt_for_read(const SecretCipher* cipher, Connection& connection);
/// decrypt_for_read() then redaction, deciphering nothing but a connection string
/// (shown masked): whether each secret is held is told from its stored form, so a
/// list of many saved connections never derives the key for secrets it would hide.
void redact_for_list(const SecretCipher* cipher, Connection& connection);
/// Strict deciphering, or the guard without a cipher.
void decrypt_for_secret_use(const SecretCipher* cipher, Connection& connection);
/// Stored form of a complete new configuration (has-flags already cleared).
ConnectionConfig encrypt_for_storage(const SecretCipher* cipher, const ConnectionConfig& config);
std::string encrypt_value(const SecretCipher* cipher, std::string_view text);
OptSecret resolve_secret_field(const SecretCipher* cipher, const OptSecret& submitted, const OptSecret& stored);
std::optional<SecretString> decrypt_stored_connection_string(const SecretCipher* cipher, const ConnectionConfig& stored);
/// Stored form for a full update: N submitted, S as stored, D the stored connection
/// string deciphered.
ConnectionConfig merge_stored_secrets(const SecretCipher* cipher, const ConnectionConfig& submitted,
                                      const ConnectionConfig& stored, const std::optional<SecretString>& stored_plain_cs);

bool is_redacted_connection_string(std::string_view text);
/// Puts the stored password back into a masked URI (VALID_007 on failure).
std::string restore_connection_string_password(std::string_view submitted, std::string_view stored_plain);

}  // namespace quorvelin::domain

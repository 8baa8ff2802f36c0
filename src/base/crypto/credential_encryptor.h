// The credential cipher: secrets at rest as "enc:v2:" envelopes.
//
// An envelope is "enc:v2:" followed by canonical standard base64 of a 12-byte random
// nonce and the AES-256-GCM ciphertext with its 16-byte tag (no associated data). A
// stored text without the "enc:" prefix is plaintext and decrypts to itself; the empty
// text is never enciphered.
//
// The configuration operations work on the JSON form of a connection configuration
// and touch only its secret fields: in "auth" password, token, apiKey,
// secretAccessKey, sessionToken, certificate, privateKey and credentials (any JSON
// value, enciphered as its JSON text); the top-level connectionString; in "sshTunnel"
// password, privateKey, passphrase; in "ssl" clientKeyPassword. Absent or null fields
// stay as they are. A secret field of the wrong JSON type is a SYS_002 error.
//
// Thread safety: immutable after construction; shared between threads through a
// shared_ptr. Errors are AppError with the ENC_ codes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/crypto/secret_bytes.h"

namespace quorvelin::lib {

template <class Json>
struct LenientDecryption {
  Json config;
  /// True when some field could not be decrypted (and was removed).
  bool some_failed = false;
};

class CredentialEncryptor {
 public:
  virtual ~CredentialEncryptor() = default;

  /// A copy with every present secret field replaced by its envelope. Not idempotent:
  /// an envelope given in is enciphered again.
  nlohmann::json encrypt_config(const nlohmann::json& config) const;
  nlohmann::ordered_json encrypt_config(const nlohmann::ordered_json& config) const;
  /// A copy with every present secret field decrypted; the first failure is thrown.
  nlohmann::json decrypt_config(const nlohmann::json& config) const;
  nlohmann::ordered_json decrypt_config(const nlohmann::ordered_json& config) const;

  /// ENC_001 on failure.
  virtual std::string encrypt(std::string_view plaintext) const = 0;
  /// ENC_002 (wrong key, changed data, unsupported scheme, not UTF-8) or ENC_005
  /// (malformed envelope).
  virtual std::string decrypt(std::string_view stored) const = 0;

  /// Never fails: a field that cannot be decrypted is removed and flagged.
  LenientDecryption<nlohmann::json> decrypt_config_lenient(const nlohmann::json& config) const;
  LenientDecryption<nlohmann::ordered_json> decrypt_config_lenient(
      const nlohmann::ordered_json& config) const;

  /// What decrypt_config_lenient() leaves of `config` as far as a redacted answer
  /// shows it, without the key: the connection string (shown masked) is deciphered;
  /// every other secret field becomes a stand-in of its plaintext's emptiness
  /// ("" or "*"), or is removed and flagged when no key could open it (see
  /// sealed_plaintext_size). An envelope the key itself would refuse (another key,
  /// changed bytes) is told as held. The stand-ins are for redaction only.
  LenientDecryption<nlohmann::json> redactable_config(const nlohmann::json& config) const;

  /// The envelope of the built-in verification label.
  std::string make_verification_token() const;
  /// True exactly when `token` decrypts to the built-in label.
  bool verify_token(std::string_view token) const;
};

/// The length of the plaintext decrypt() would answer for `stored`, told without the
/// key: 0 for the empty text, the text's own for plaintext; throws what decrypt()
/// throws for a text no key opens (an unsupported scheme, a malformed envelope, one
/// with no room for its tag).
std::size_t sealed_plaintext_size(std::string_view stored);

/// The cipher over an already derived 32-byte key.
std::shared_ptr<const CredentialEncryptor> make_credential_encryptor(const CipherKey& key);

/// Argon2id (v0x13, salt "mosaic-pine-k7-granule", 19456 KiB, 2 passes, 1 lane, 32
/// bytes) over the master key. Throws ENC_004 "Argon2id failed: {}".
CipherKey derive_cipher_key(const MasterKey& master_key);

/// derive_cipher_key followed by make_credential_encryptor.
std::shared_ptr<const CredentialEncryptor> derive_credential_encryptor(const MasterKey& master_key);

/// The same cipher, deriving its key (once, thread-safe) when the first secret is
/// sealed or opened; texts that need no key (empty, plaintext, unsupported schemes,
/// malformed envelopes) never derive it. A failed derivation throws ENC_004 from that
/// call and is tried again on the next.
std::shared_ptr<const CredentialEncryptor> make_deferred_credential_encryptor(const MasterKey& master_key);

}  // namespace quorvelin::lib

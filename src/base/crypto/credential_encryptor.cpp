/*
 * Seals and opens single secrets with AES-256-GCM, under a key that is given directly or derived
 * from a master key by Argon2id. Sealing builds one buffer of nonce, ciphertext and tag and
 * encodes it behind a prefix; opening reverses this and checks the tag before any text is
 * returned. The prefix of a stored text decides whether it is opened, refused or passed through.
 * The size reading shares the envelope decoder with opening, so both refuse malformed envelopes
 * alike. In the deferred form the cipher fetches its key through one accessor that derives it on
 * first use.
 */
#include "base/crypto/credential_encryptor.h"

#include <argon2.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <unicode/utf8.h>

#include <mutex>
#include <optional>
#include <vector>

#include "base/error/app_error.h"
#include "base/crypto/base64.h"
#include "base/crypto/secure_random.h"

namespace quorvelin::lib {
namespace {

constexpr std::string_view kEnvelopePrefix = "enc:v2:";
constexpr std::string_view kSchemePrefix = "enc:";
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Tokens are compared with this text after decryption, so changing it makes tokens sealed earlier
// fail their check.
constexpr std::string_view kVerificationLabel = "quorvelin-credential-check-v1";
static_assert(kVerificationLabel.size() == 29);

// The salt and the three cost values below all feed the derived key. Changing one gives another
// key, and envelopes sealed under the old one no longer open.
constexpr std::string_view kSalt = "mosaic-pine-k7-granule";
static_assert(kSalt.size() == 22);
constexpr std::uint32_t kArgonMemoryKib = 19456;
constexpr std::uint32_t kArgonPasses = 2;
constexpr std::uint32_t kArgonLanes = 1;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::string openssl_error_text(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  // Drops the remaining queue entries, so a later failure on this thread does not report an old
  // cause.
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The index of the first byte that does not start a valid UTF-8 sequence, or -1.
std::int64_t first_invalid_utf8(std::span<const std::uint8_t> bytes) {
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t i = 0;
  while (i < length) {
    // U8_NEXT moves `i` past the sequence it reads, so the start is kept for the error message.
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes.data(), i, length, c);
    if (c < 0) return start;
  }
  return -1;
}

[[noreturn]] void decrypt_failed(std::string_view detail) {
  throw AppError(ErrorCode::ENC_002, "AES-GCM decrypt failed (wrong key or corrupted data): " + std::string(detail));
}

// The envelope's bytes after "enc:v2:" (nonce, ciphertext, tag), or the error that
// needs no key to tell: the one reading of an envelope, for opening it and for
// telling its plaintext's size.
void decode_envelope(std::string_view encoded, std::vector<std::uint8_t>& data) {
  std::string error;
  if (!base64::decode(encoded, data, error)) {
    throw AppError(ErrorCode::ENC_005, "Base64 decode failed: " + error);
  }
  // Fewer than 12 bytes is a malformed envelope (ENC_005); 12 to 27 bytes have a nonce but no
  // complete tag (ENC_002). With exactly 28 the ciphertext is empty and the plaintext size is 0.
  if (data.size() < kNonceSize) {
    throw AppError(ErrorCode::ENC_005, "Encrypted data too short: " + std::to_string(data.size()) +
                                           " bytes (minimum 12)");
  }
  if (data.size() < kNonceSize + kTagSize) decrypt_failed("authentication tag missing");
}

class AesGcmCredentialEncryptor final : public CredentialEncryptor {
 public:
  // Uses up the once-flag with an empty call. Otherwise key() would try to derive from
  // `master_key_`, which is empty in this form.
  explicit AesGcmCredentialEncryptor(const CipherKey& key) : key_(key) { std::call_once(derived_, [] {}); }
  // The derivation costs a 19 MiB, two-pass Argon2id; most runs never open a secret,
  // so it waits for the first one (and a failed derivation is tried again then).
  struct Deferred {};
  AesGcmCredentialEncryptor(Deferred, const MasterKey& master_key) : master_key_(master_key) {}

  std::string encrypt(std::string_view plaintext) const override {
    if (plaintext.empty()) return {};
    // The final size is known up front because GCM ciphertext is as long as its plaintext: a
    // one-byte secret takes 12 + 1 + 16 = 29 bytes.
    std::vector<std::uint8_t> sealed(kNonceSize + plaintext.size() + kTagSize);
    WipeOnExit wipe(sealed);
    // Each call needs a new nonce: GCM loses its protection when a nonce repeats under the same
    // key. It must be in place before seal(), which reads it from the front of the buffer.
    fill_secure_random(std::span(sealed.data(), kNonceSize));
    seal(plaintext, sealed);
    return std::string(kEnvelopePrefix) + base64::encode(sealed);
  }

  std::string decrypt(std::string_view stored) const override {
    if (stored.empty()) return {};
    // Tested before the shorter prefix, which would match this one too.
    if (stored.starts_with(kEnvelopePrefix)) return open(stored.substr(kEnvelopePrefix.size()));
    if (stored.starts_with(kSchemePrefix)) {
      throw AppError(ErrorCode::ENC_002,
                     "credential is encrypted under an unsupported scheme (legacy or unknown version)");
    }
    return std::string(stored);
  }

 private:
  [[noreturn]] static void encrypt_failed(std::string_view detail) {
    throw AppError(ErrorCode::ENC_001, "AES-GCM encrypt failed: " + std::string(detail));
  }
  // Concurrent first callers wait for one derivation. If it throws, the once-flag stays unset and
  // the master key is still held, so the next call can try again. The master key is given up only
  // after the derived key is stored.
  const CipherKey& key() const {
    std::call_once(derived_, [this] {
      key_ = derive_cipher_key(*master_key_);
      master_key_.reset();
    });
    return key_;
  }

  // Writes ciphertext and tag behind the nonce already at the front of `sealed`.
  void seal(std::string_view plaintext, std::vector<std::uint8_t>& sealed) const {
    const CipherKey& cipher_key = key();
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    std::uint8_t* body = sealed.data() + kNonceSize;
    // The steps must run in this order, and the first failure skips the rest. GCM's default nonce
    // length is 12 bytes, so it is not set explicitly. The tag exists only after the final step
    // and goes directly behind the ciphertext.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, cipher_key.data(), sealed.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            body + plaintext.size()) != 1) {
      encrypt_failed(openssl_error_text("cipher operation failed"));
    }
  }

  std::string open(std::string_view encoded) const {
    std::vector<std::uint8_t> data;
    // Set up before decoding, so it is also in effect when decode_envelope throws.
    WipeOnExit wipe_data(data);
    decode_envelope(encoded, data);
    std::vector<std::uint8_t> plain(data.size() - kNonceSize - kTagSize);
    WipeOnExit wipe_plain(plain);
    unseal(data, plain);
    // encrypt() accepts any bytes, so even an envelope with a correct tag can fail here.
    if (auto bad = first_invalid_utf8(plain); bad >= 0) {
      throw AppError(ErrorCode::ENC_002,
                     "UTF-8 conversion failed: invalid utf-8 sequence at byte " + std::to_string(bad));
    }
    return std::string(plain.begin(), plain.end());
  }

  // `plain` must already have the size of `data` less nonce and tag, since the position of the tag
  // is computed from it.
  void unseal(std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& plain) const {
    const std::uint8_t* body = data.data() + kNonceSize;
    const std::size_t body_size = plain.size();
    std::uint8_t* tag = data.data() + kNonceSize + body_size;
    const CipherKey& cipher_key = key();
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, cipher_key.data(), data.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.data(), &len, body, static_cast<int>(body_size)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1) {
      decrypt_failed(openssl_error_text("cipher operation failed"));
    }
    // Only this step compares the tag. Until it succeeds, `plain` holds unverified bytes, so it
    // throws before open() can return them.
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) != 1) {
      decrypt_failed(openssl_error_text("authentication tag mismatch"));
    }
  }

  // These members are mutable because the const operations may trigger the derivation; key()
  // changes them only inside call_once.
  mutable CipherKey key_;
  mutable std::optional<MasterKey> master_key_;
  mutable std::once_flag derived_;
};

}  // namespace

// Follows the same branches as decrypt(), in the same order, but stops before the key is needed.
// An envelope holding 29 bytes gives 29 - 12 - 16 = 1.
std::size_t sealed_plaintext_size(std::string_view stored) {
  if (stored.empty()) return 0;
  if (stored.starts_with(kEnvelopePrefix)) {
    std::vector<std::uint8_t> data;
    decode_envelope(stored.substr(kEnvelopePrefix.size()), data);
    return data.size() - kNonceSize - kTagSize;
  }
  if (stored.starts_with(kSchemePrefix)) {
    throw AppError(ErrorCode::ENC_002, "credential is encrypted under an unsupported scheme (legacy or unknown version)");
  }
  return stored.size();
}

std::string CredentialEncryptor::make_verification_token() const {
  return encrypt(kVerificationLabel);
}

bool CredentialEncryptor::verify_token(std::string_view token) const {
  try {
    // An empty token decrypts to an empty text, which does not match the label.
    return decrypt(token) == kVerificationLabel;
  } catch (const AppError&) {
    return false;
  }
}

std::shared_ptr<const CredentialEncryptor> make_credential_encryptor(const CipherKey& key) {
  return std::make_shared<AesGcmCredentialEncryptor>(key);
}

CipherKey derive_cipher_key(const MasterKey& master_key) {
  CipherKey out;
  int rc = argon2id_hash_raw(kArgonPasses, kArgonMemoryKib, kArgonLanes, master_key.data(),
                             master_key.size(), kSalt.data(), kSalt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) {
    throw AppError(ErrorCode::ENC_004, std::string("Argon2id failed: ") + argon2_error_message(rc));
  }
  return out;
}

// Derives at once, so an Argon2id failure is thrown here and not at the first secret.
std::shared_ptr<const CredentialEncryptor> derive_credential_encryptor(const MasterKey& master_key) {
  return make_credential_encryptor(derive_cipher_key(master_key));
}

std::shared_ptr<const CredentialEncryptor> make_deferred_credential_encryptor(const MasterKey& master_key) {
  return std::make_shared<AesGcmCredentialEncryptor>(AesGcmCredentialEncryptor::Deferred{}, master_key);
}

}  // namespace quorvelin::lib

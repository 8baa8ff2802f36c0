// Cryptographic primitives of the connection export file, on OpenSSL: strict
// Base64 (RFC 4648 standard alphabet, padding required, no white space),
// PBKDF2-HMAC-SHA-256, AES-256-GCM with the tag appended, and the system's secure
// random source.
//
// Thread safety: stateless. Errors: random_bytes and aes_gcm_encrypt throw AppError
// (ENC_001); decoders and aes_gcm_decrypt answer nullopt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

namespace quorvelin::services::connections {

using Bytes = std::vector<std::uint8_t>;

std::string base64_encode(const Bytes& data);
/// base64_encode of `size` bytes, appended to `out`.
void base64_append(std::string& out, const std::uint8_t* data, std::size_t size);
std::optional<Bytes> base64_decode_strict(std::string_view text);
Bytes random_bytes(std::size_t count);
/// 32-byte key; the caller wipes it.
Bytes pbkdf2_sha256(std::string_view password, const Bytes& salt, std::uint32_t iterations);
/// Ciphertext followed by the 16-byte tag.
Bytes aes_gcm_encrypt(const Bytes& key, const Bytes& nonce, std::string_view plaintext);
/// Plaintext, or nullopt when authentication fails or the data is shorter than the tag.
std::optional<std::string> aes_gcm_decrypt(const Bytes& key, const Bytes& nonce, const Bytes& sealed);
void wipe(Bytes& data);

/// aes_gcm_encrypt of a text given in pieces, written as it comes: the Base64 of its
/// ciphertext and then of its tag is appended to `out`, the text base64_encode would
/// give of aes_gcm_encrypt's answer. Keeps only the last two bytes not yet written.
class Base64Sealer {
 public:
  Base64Sealer(const Bytes& key, const Bytes& nonce, std::string& out);
  ~Base64Sealer();
  Base64Sealer(const Base64Sealer&) = delete;
  Base64Sealer& operator=(const Base64Sealer&) = delete;

  void add(std::string_view plain);
  /// Appends the tag and the padding; nothing may be added afterwards.
  void finish();

 private:
  void write_sealed(std::size_t size, bool last);

  EVP_CIPHER_CTX* ctx_;
  std::string& out_;
  Bytes sealed_;  // ciphertext not yet written, the carried bytes first
  std::size_t carried_ = 0;
};

}  // namespace quorvelin::services::connections

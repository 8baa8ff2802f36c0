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

namespace quorvelin::services::connections {

using Bytes = std::vector<std::uint8_t>;

std::string base64_encode(const Bytes& data);
std::optional<Bytes> base64_decode_strict(std::string_view text);
Bytes random_bytes(std::size_t count);
/// 32-byte key; the caller wipes it.
Bytes pbkdf2_sha256(std::string_view password, const Bytes& salt, std::uint32_t iterations);
/// Ciphertext followed by the 16-byte tag.
Bytes aes_gcm_encrypt(const Bytes& key, const Bytes& nonce, std::string_view plaintext);
/// Plaintext, or nullopt when authentication fails or the data is shorter than the tag.
std::optional<std::string> aes_gcm_decrypt(const Bytes& key, const Bytes& nonce, const Bytes& sealed);
void wipe(Bytes& data);

}  // namespace quorvelin::services::connections

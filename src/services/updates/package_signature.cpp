/*
 * Checks a detached Ed25519 signature through OpenSSL's EVP interface. The base64 text is decoded
 * strictly first, and a failure at any step, from a bad character to a key object that cannot be
 * made, ends in the same false.
 */
#include "services/updates/package_signature.h"

#include <openssl/evp.h>

#include <memory>

namespace quorvelin::services::updates {

std::optional<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock trims white space at the ends by itself, so every character has to be checked
  // before it runs.
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    // '=' may stand last, or last but one if the last is '=' too: "YWI=" passes, "YW=I" does not.
    // The length is at least 4 here, so the subtraction cannot wrap.
    bool pad = c == '=' && i >= text.size() - 2 && (i == text.size() - 1 || text[text.size() - 1] == '=');
    if (!alpha && !pad) return std::nullopt;
  }
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // The decoder counts padding as zero bytes: "YWI=" gives n = 3, and taking off 1 leaves "ab".
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

bool verify_package_signature(std::string_view package, std::string_view signature_base64,
                              const Ed25519PublicKey& public_key) {
  auto signature = decode_base64_strict(signature_base64);
  if (!signature || signature->size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()), EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so no digest is named.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                          reinterpret_cast<const unsigned char*>(package.data()), package.size()) == 1;
}

}  // namespace quorvelin::services::updates

/*
 * Binds an approval to a connection by hashing a JSON text of its engine, config and read-only
 * flag. connection_summary builds that text, digests it with SHA-256 and wipes it, then returns
 * the digest beside the id, statement and database, which stay outside the hash. Two bindings
 * compare equal only if all four agree.
 */
#include "services/mcp/fingerprint.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <stdexcept>

#include "support/json/writer.h"

namespace quorvelin::services::mcp::approvals {

namespace {

// ordered_json keeps insertion order, so the order of these lines is part of the digest: moving or
// renaming a member changes every fingerprint.
std::string summary_text(const domain::Connection& connection) {
  nlohmann::ordered_json summary = nlohmann::ordered_json::object();
  summary["engine"] = domain::wire_name(connection.type);
  summary["config"] = connection.config.to_json();
  summary["readOnly"] = connection.read_only;
  return support::json::write(summary);
}

// OPENSSL_cleanse is not optimised away as a plain overwrite might be. It has to run before
// clear(), which sets the size to zero.
void wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

std::string sha256_hex(const std::string& text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, text.data(), text.size()) == 1 && EVP_DigestFinal_ex(ctx, digest.data(), &size) == 1;
  EVP_MD_CTX_free(ctx);
  // Only an allocation failure inside OpenSSL gets here; no binding is better than a wrong one.
  if (!ok || size != 32) throw std::runtime_error("could not compute the settings fingerprint");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  // Each byte gives two digits, high half first: 0xaf at index 1 writes 'a' at position 2 and 'f'
  // at position 3.
  for (unsigned i = 0; i < 32; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return out;
}

}  // namespace

ApprovalBinding connection_summary(const domain::Connection& connection, const std::optional<std::string>& database,
                                   const std::string& statement) {
  ApprovalBinding binding;
  binding.connection_id = connection.id;
  binding.statement = statement;
  binding.database = database;
  std::string text = summary_text(connection);
  // The text holds secrets, so it is wiped on the failure path too before the exception goes on.
  try {
    binding.settings_fingerprint = sha256_hex(text);
  } catch (...) {
    wipe(text);
    throw;
  }
  wipe(text);
  return binding;
}

std::string summary_text_for_tests(const domain::Connection& connection) { return summary_text(connection); }

}  // namespace quorvelin::services::mcp::approvals

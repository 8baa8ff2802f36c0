/*
 * Reads, creates and replaces the one token row in `app_secrets`. Reading looks for the row first
 * and only when it is missing generates, enciphers and inserts a token, then reads the row again.
 * The store lock is taken anew for each statement, so the insert's conflict clause, not the lock,
 * settles a race between two first callers. Failures of the cipher leave as MCP_003, whatever
 * error it raised.
 */
#include "services/mcp/access_token.h"

#include <chrono>

#include "base/crypto/credential_encryptor.h"
#include "base/error/app_error.h"
#include "base/store/storage.h"
#include "services/settings/user_setting.h"
#include "support/mcp/random_hex.h"

namespace quorvelin::services::mcp::commands {

namespace {

constexpr std::string_view kTokenKey = "mcp.token";
constexpr std::string_view kSelect = "SELECT value FROM app_secrets WHERE key = ?1";

lib::AppError unavailable() { return lib::AppError::from_code(lib::ErrorCode::MCP_003); }

domain::SecretString decipher(const lib::CredentialEncryptor& cipher, const std::string& stored) {
  try {
    return domain::SecretString(cipher.decrypt(stored));
  } catch (const lib::AppError&) {
    throw unavailable();
  }
}

// The guard is declared before the statement, so the statement is destroyed while the lock is
// still held.
std::optional<std::string> read_stored(const lib::Storage& storage) {
  auto guard = storage.lock();
  lib::Statement q(guard.db(), kSelect);
  q.bind(1, kTokenKey);
  if (!q.step()) return std::nullopt;
  return q.column_text(0);
}

}  // namespace

domain::SecretString generate_token() { return domain::SecretString(support::mcp::random_hex(32)); }

std::string encrypt_token(const lib::CredentialEncryptor* cipher, std::string_view token) {
  if (cipher == nullptr) throw unavailable();
  try {
    return cipher->encrypt(token);
  } catch (const lib::AppError&) {
    // The cipher's own text says nothing the user can act on here.
    throw unavailable();
  }
}

domain::SecretString read_or_create_token(const lib::Storage& storage) {
  const auto& cipher = storage.cipher();
  // Checked before the row is read, so without a cipher even an existing row is refused.
  if (!cipher) throw unavailable();
  if (auto stored = read_stored(storage)) return decipher(*cipher, *stored);

  std::string envelope;
  {
    // The plain token lives only in this block and is destroyed once its envelope exists; the
    // value returned is deciphered from the row.
    domain::SecretString fresh = generate_token();
    envelope = encrypt_token(cipher.get(), fresh.view());
  }
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  {
    // The block ends the lock before read_stored below takes it again.
    auto guard = storage.lock();
    lib::Statement insert(guard.db(),
                          "INSERT INTO app_secrets (key, value, updated_at) VALUES (?1, ?2, ?3) "
                          "ON CONFLICT(key) DO NOTHING");
    insert.bind(1, kTokenKey).bind(2, envelope).bind(3, services::format_store_time(now));
    insert.run();
  }
  // Whoever inserted first, the stored row is the token everyone uses.
  auto stored = read_stored(storage);
  // Reached only if the row was removed between the insert and this read.
  if (!stored) throw lib::AppError::from_sqlite(SQLITE_DONE, "no row");
  return decipher(*cipher, *stored);
}

// The text is written as it comes, so the caller must pass an enciphered token, as encrypt_token
// returns it.
void replace_token(const lib::Storage& storage, std::string_view envelope) {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  auto guard = storage.lock();
  lib::Statement insert(guard.db(), "INSERT OR REPLACE INTO app_secrets (key, value, updated_at) VALUES (?1, ?2, ?3)");
  insert.bind(1, kTokenKey).bind(2, envelope).bind(3, services::format_store_time(now));
  insert.run();
}

}  // namespace quorvelin::services::mcp::commands

// Storage::migrate_credentials: the one-time encipherment of connection secrets that
// were stored before the cipher existed.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/connections/connection_config.h"
#include "base/error/app_error.h"
#include "base/crypto/credential_encryptor.h"
#include "base/store/storage.h"

namespace quorvelin::lib {
namespace {

// A missing row and any value other than "true" both count as not migrated.
bool already_migrated(sqlite3* db) {
  Statement query(db, "SELECT value FROM encryption_meta WHERE key = 'credentials_migrated'");
  return query.step() && query.column_text(0) == "true";
}

// Collects every row before returning, so the SELECT has ended when the caller starts updating the
// same table. SQLite does not define whether a running SELECT sees rows changed under it.
std::vector<std::pair<std::string, std::string>> read_configs(sqlite3* db) {
  std::vector<std::pair<std::string, std::string>> rows;
  Statement query(db, "SELECT id, config FROM connections");
  while (query.step()) rows.emplace_back(query.column_text(0), query.column_text(1));
  return rows;
}

AppError parse_failure(const std::string& id, std::string_view detail) {
  return AppError(ErrorCode::ENC_006,
                  "Failed to parse config for connection " + id + ": " + std::string(detail));
}

std::string encrypt_row(const CredentialEncryptor& cipher, const std::string& id,
                        const std::string& config_text) {
  // The typed reader decides what a connection configuration is; the row itself is
  // rewritten with only its secrets replaced, so members the reader does not model
  // survive.
  try {
    // The result is dropped; the call is here for the exception it throws on a malformed
    // configuration.
    domain::ConnectionConfig::deserialize(config_text);
  } catch (const support::json::JsonError& e) {
    throw parse_failure(id, e.what());
  }
  // `ordered_json` keeps the members in their stored order when the text is written back.
  return cipher.encrypt_config(nlohmann::ordered_json::parse(config_text)).dump();
}

// Replacing an existing key sets `created_at` anew as well, since the old row is dropped.
void write_meta(sqlite3* db, std::string_view key, std::string_view value) {
  Statement upsert(db,
                   "INSERT OR REPLACE INTO encryption_meta (key, value, created_at, updated_at) "
                   "VALUES (?1, ?2, datetime('now'), datetime('now'))");
  upsert.bind(1, key).bind(2, value);
  upsert.run();
}

}  // namespace

void Storage::migrate_credentials() const {
  // Leaves the marker unwritten, so a later start that has a cipher still migrates.
  if (!cipher_) return;
  auto guard = lock();
  // Declared after the guard, so an exception rolls the transaction back while the lock is still
  // held.
  Transaction tx(guard, TransactionMode::Immediate);
  if (!already_migrated(guard.db())) {
    Statement update(guard.db(), "UPDATE connections SET config = ?2 WHERE id = ?1");
    for (const auto& [id, config] : read_configs(guard.db())) {
      // SQLite refuses new bindings on a statement that has been stepped until it is reset.
      update.reset();
      update.bind(1, id).bind(2, encrypt_row(*cipher_, id, config));
      update.run();
    }
    // Token and marker commit together with the rows, so the marker never stands beside plain
    // secrets from a half-finished run.
    write_meta(guard.db(), "verification_token", cipher_->make_verification_token());
    write_meta(guard.db(), "credentials_migrated", "true");
  }
  tx.commit();
}

}  // namespace quorvelin::lib

/*
 * Opens the store with whatever cipher the master key yields, and checks that cipher against the
 * stored token.
 */
#include "lib/store_setup.h"

#include "base/crypto/credential_encryptor.h"
#include "base/crypto/master_key.h"
#include "base/store/migrations.h"

namespace quorvelin::lib {

StoreSetup open_storage(const std::filesystem::path& data_dir, std::ostream& progress) {
  StoreSetup setup;
  std::shared_ptr<const CredentialEncryptor> cipher;
  try {
    cipher = make_deferred_credential_encryptor(master_key::read_or_create(data_dir));
  } catch (const AppError& e) {
    // `cipher` stays null, and the store is built with that null below.
    setup.cipher_error = e;
  }

  // Outside the try block, so a failure from here on reaches the caller.
  auto connection = open_store((data_dir / kStoreFileName).string());
  run_migrations(*connection, progress);
  setup.storage = std::make_shared<Storage>(std::move(connection), cipher);
  // Needs the `encryption_meta` table, hence after `run_migrations`.
  if (cipher) setup.storage->migrate_credentials();
  return setup;
}

std::optional<bool> StoreSetup::check_token() const {
  const auto& cipher = storage ? storage->cipher() : nullptr;
  if (!cipher) return std::nullopt;
  auto token = storage->read_verification_token();
  if (!token) return std::nullopt;
  return cipher->verify_token(*token);
}

}  // namespace quorvelin::lib

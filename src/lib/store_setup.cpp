#include "lib/store_setup.h"

#include "base/crypto/credential_encryptor.h"
#include "base/crypto/master_key.h"
#include "base/store/migrations.h"

namespace quorvelin::lib {

StoreSetup open_storage(const std::filesystem::path& data_dir, std::ostream& progress) {
  StoreSetup setup;
  std::shared_ptr<const CredentialEncryptor> cipher;
  try {
    cipher = derive_credential_encryptor(master_key::read_or_create(data_dir));
  } catch (const AppError& e) {
    setup.cipher_error = e;
  }

  auto connection = open_store((data_dir / kStoreFileName).string());
  run_migrations(*connection, progress);
  setup.storage = std::make_shared<Storage>(std::move(connection), cipher);
  if (cipher) {
    setup.storage->migrate_credentials();
    if (auto token = setup.storage->read_verification_token()) {
      setup.token_verified = cipher->verify_token(*token);
    }
  }
  return setup;
}

}  // namespace quorvelin::lib

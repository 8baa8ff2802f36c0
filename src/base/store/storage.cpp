/*
 * Builds the store handle around one connection and reads the stored verification token under that
 * connection's lock.
 */
#include "base/store/storage.h"

#include "base/crypto/credential_encryptor.h"

namespace quorvelin::lib {

// `writer_` is built from the member `connection_`, which is declared first, because the parameter
// has been moved from by then.
Storage::Storage(std::shared_ptr<StoreConnection> connection,
                 std::shared_ptr<const CredentialEncryptor> cipher)
    : connection_(std::move(connection)),
      cipher_(std::move(cipher)),
      writer_(std::make_shared<GroupedWriter>(connection_)) {}

std::optional<std::string> Storage::read_verification_token() const {
  auto guard = lock();
  // Declared after the guard, so it is destroyed while the lock is still held.
  Statement query(guard.db(), "SELECT value FROM encryption_meta WHERE key = 'verification_token'");
  if (!query.step()) return std::nullopt;
  return query.column_text(0);
}

}  // namespace quorvelin::lib

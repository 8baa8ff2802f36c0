// Storage: the store handle every service holds.
//
// It pairs the one shared store connection with the optional credential cipher (absent
// when the master key or its derivation failed at start-up). Shared by reference
// counting between services and tasks; immutable after construction, so any thread may
// use it. Work on the connection goes through `lock()`.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/store/grouped_writer.h"
#include "base/store/store_connection.h"

namespace quorvelin::lib {

class CredentialEncryptor;

class Storage {
 public:
  Storage(std::shared_ptr<StoreConnection> connection,
          std::shared_ptr<const CredentialEncryptor> cipher);

  const std::shared_ptr<StoreConnection>& connection() const { return connection_; }
  /// The cipher, or null when the application runs without one.
  const std::shared_ptr<const CredentialEncryptor>& cipher() const { return cipher_; }
  [[nodiscard]] StoreConnection::Guard lock() const { return connection_->lock(); }
  /// The one writer that commits small, frequent rows (history) in shared batches.
  GroupedWriter& writer() const { return *writer_; }

  /// One-time re-encryption of the secrets inside every stored connection
  /// configuration, in one IMMEDIATE transaction; a no-op once `credentials_migrated`
  /// is "true" and when there is no cipher. Throws TX_002, TX_003, ENC_006, ENC_001 or
  /// the store error; on failure nothing of it remains.
  void migrate_credentials() const;

  /// The stored `verification_token` of `encryption_meta`, if any.
  std::optional<std::string> read_verification_token() const;

 private:
  std::shared_ptr<StoreConnection> connection_;
  std::shared_ptr<const CredentialEncryptor> cipher_;
  std::shared_ptr<GroupedWriter> writer_;
};

}  // namespace quorvelin::lib

// The start-up steps that build the store handle, in their fixed order: master key
// and cipher, store file, migrations, one-time re-encipherment, token check.
//
// Runs on the start-up thread before any command is served.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>

#include "base/error/app_error.h"
#include "base/store/storage.h"

namespace quorvelin::lib {

inline constexpr const char* kStoreFileName = "quorvelin.db";

struct StoreSetup {
  std::shared_ptr<Storage> storage;
  /// Why the application runs without a cipher (master key or derivation failure).
  std::optional<AppError> cipher_error;
  /// Outcome of checking the stored verification token, when one is stored.
  std::optional<bool> token_verified;
};

/// A master key or derivation failure is not fatal: the store is then built without a
/// cipher and the reason kept in `cipher_error`. Throws AppError when the store cannot
/// be opened, migrated or re-enciphered. Migration progress lines go to `progress`.
StoreSetup open_storage(const std::filesystem::path& data_dir, std::ostream& progress);

}  // namespace quorvelin::lib

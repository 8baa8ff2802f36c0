// The start-up steps that build the store handle, in their fixed order: master key
// and cipher, store file, migrations, one-time re-encipherment. The cipher derives
// its key when a secret is first sealed or opened (the first start's re-encipherment
// does), so a start that touches no secret spends no time on it; the token check,
// whose outcome changes nothing, is there for whoever asks.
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
  /// Why the application runs without a cipher (the master key could not be had).
  std::optional<AppError> cipher_error;

  /// Whether the stored verification token opens under this cipher; nothing when
  /// there is no cipher or no token. Derives the key.
  std::optional<bool> check_token() const;
};

/// A master key failure is not fatal: the store is then built without a
/// cipher and the reason kept in `cipher_error`. Throws AppError when the store cannot
/// be opened, migrated or re-enciphered. Migration progress lines go to `progress`.
StoreSetup open_storage(const std::filesystem::path& data_dir, std::ostream& progress);

}  // namespace quorvelin::lib

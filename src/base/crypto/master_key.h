// The master key file `credential.key`: 32 random bytes, owner-only, a regular file
// that is never reached through a symbolic link.
//
// Errors are AppError ENC_003 with a message naming the step that failed. A new key
// becomes visible under its final name only once it is complete and synced, so no
// reader (in this or another process) ever sees a half-written key; concurrent
// creators agree on one key. Safe to call from any thread.
#pragma once

#include <filesystem>
#include <optional>

#include "base/crypto/secret_bytes.h"

namespace quorvelin::lib::master_key {

inline constexpr const char* kFileName = "credential.key";

/// Reads `credential.key` in `directory`; absent when the file does not exist. A
/// file with group or other permission bits is tightened to 0600 first.
std::optional<MasterKey> read(const std::filesystem::path& directory);

/// Creates `directory` when missing (removing group/other write bits from an existing
/// one), then reads the key or, when there is none, creates it.
MasterKey read_or_create(const std::filesystem::path& directory);

}  // namespace quorvelin::lib::master_key

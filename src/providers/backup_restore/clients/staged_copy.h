// Outputs a client stages itself, where the service cannot hand it an open file:
// a .bak the engine writes under the name it is told, a copy out of a container.
// The entry goes under the job's staging name beside the target and becomes the
// target by one rename only once it is whole and flushed, so a failed, cancelled
// or killed job keeps the previous backup as it was.
#pragma once

#include <string>

#include "domain/backup_restore/ports.h"

namespace quorvelin::providers::backup_restore::staged_copy {

namespace br = domain::backup_restore;

/// The service's staging name for the job, else a fresh one of the same pattern
/// beside the absolute `target` (a caller below the service).
std::string name_for(const br::BackupConfig& config, const std::string& target);

/// Puts what lies under `staging` in place of `target`: flushed first (a folder
/// with every file in it), renamed (over an earlier file when `replace`, never
/// over anything when not), then the folder synced. False, with nothing moved,
/// when no file (or folder, for `directory`) is there or a link stands in its
/// place; BACKUP_001 with the system's text when the flush or rename fails.
bool publish(const std::string& staging, const std::string& target, bool directory, bool replace);

/// What a backup says of an output it was not told to replace.
std::string taken_message(const std::string& target);

/// Removes the staging entry: a file or link itself, a folder with what it holds.
void discard(const std::string& staging) noexcept;

}  // namespace quorvelin::providers::backup_restore::staged_copy

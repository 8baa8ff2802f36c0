// Where a backup's bytes go before they become the backup. The tool writes into
// a fresh owner-only file (or directory) beside the target; only a finished job
// puts it in place with one rename, so a failed or cancelled backup leaves the
// previous one as it was. The target itself is never opened, followed or chmod'ed.
//
// One staged output per job, on the job's thread.
#pragma once

#include <string>
#include <vector>

#include "domain/backup_restore/ports.h"

namespace quorvelin::services::backup_restore {

namespace br = domain::backup_restore;

/// BACKUP_001 for a target a backup must not replace: a symbolic link (dangling
/// or not), a device, named pipe or socket, a directory where a file goes or a
/// file where a directory goes, or one of `database_files`.
void check_backup_target(const std::string& target, br::BackupOutputKind kind,
                         const std::vector<std::string>& database_files);

class StagedOutput {
 public:
  /// Creates the staging file (O_EXCL|O_NOFOLLOW, 0600) or directory (0700)
  /// beside the absolute `target`; BACKUP_001 with the system's text on failure.
  StagedOutput(std::string target, br::BackupOutputKind kind);
  /// Removes the staging entry unless it was published.
  ~StagedOutput();
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;

  /// The path the tool writes to.
  const std::string& path() const { return path_; }
  const std::string& target() const { return target_; }
  /// Makes the staged output owner-only through its descriptor, flushes it and
  /// renames it over the target. BACKUP_001 when what the tool left is not a
  /// file (directory) of ours; the target is then untouched.
  void publish();

 private:
  std::string target_;
  std::string path_;
  br::BackupOutputKind kind_;
  bool published_ = false;
};

}  // namespace quorvelin::services::backup_restore

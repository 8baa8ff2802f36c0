// Where a backup's bytes go before they become the backup. The tool writes into
// a fresh owner-only file (or directory) beside the target; only a finished job
// puts it in place with one rename, so a failed or cancelled backup leaves the
// previous one as it was. The target itself is never opened, followed or chmod'ed.
//
// One staged output per job, on the job's thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "domain/backup_restore/ports.h"

namespace quorvelin::services::backup_restore {

namespace br = domain::backup_restore;

/// What a directory backup leaves in its folder: pg_dump's directory format
/// (toc.dat and its numbered data files) or mongodump's tree (a folder per
/// database holding .bson and .metadata.json files).
enum class DirectoryLayout { PgDump, MongoDump };

/// The first entry of the existing folder `dir` that is not part of an earlier
/// backup of `layout` (a hidden file, a link, a note of the user's); none when
/// the folder is empty or holds only such a backup.
std::optional<std::string> foreign_entry(const std::string& dir, DirectoryLayout layout);

/// BACKUP_001 for a target a backup must not replace: a symbolic link (dangling
/// or not), a device, named pipe or socket, a directory where a file goes or a
/// file where a directory goes, a folder holding anything but an earlier backup
/// of `layout`, or one of `database_files`; without `replace`, anything at all.
void check_backup_target(const std::string& target, br::BackupOutputKind kind, bool replace,
                         const std::vector<std::string>& database_files,
                         DirectoryLayout layout = DirectoryLayout::PgDump);

class StagedOutput {
 public:
  /// Creates the staging file (O_EXCL|O_NOFOLLOW, 0600) or directory (0700)
  /// beside the absolute `target`; BACKUP_001 with the system's text on failure.
  /// `before_create`, when set, is given each name before it is made, so the
  /// caller can record it first and a crash never leaves one nobody knows of.
  /// Only with `replace` does publishing take the place of an entry already at
  /// the target; without it the kernel refuses the rename onto one.
  StagedOutput(std::string target, br::BackupOutputKind kind, bool replace,
               DirectoryLayout layout = DirectoryLayout::PgDump,
               const std::function<void(const std::string&)>& before_create = nullptr);
  /// Removes the staging entry unless it was published.
  ~StagedOutput();
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;

  /// The path the tool writes to.
  const std::string& path() const { return path_; }
  /// The staged file (open for writing) or directory, for the tool to write through.
  int fd() const { return fd_; }
  const std::string& target() const { return target_; }
  /// Makes the staged output owner-only through its descriptor, flushes it and
  /// renames it over the target (onto a free name only, without `replace`). BACKUP_001 when what the tool left is not a
  /// file (directory) of ours, or when the target folder came to hold anything
  /// but an earlier backup; the target is then untouched. The old backup a
  /// directory replaces is removed entry by entry, only what its layout names.
  void publish();

 private:
  std::string target_;
  std::string path_;
  br::BackupOutputKind kind_;
  bool replace_;
  DirectoryLayout layout_;
  int fd_ = -1;
  bool published_ = false;
};

}  // namespace quorvelin::services::backup_restore

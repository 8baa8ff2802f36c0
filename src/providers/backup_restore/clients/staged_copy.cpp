/*
 * Puts a finished staging entry in place of its target, or removes it when the job gives it up.
 * Publishing runs in a fixed order: check the entry's kind, flush what lies inside, flush the
 * entry itself, rename it, then sync the parent folder. The data is thus sent to disk before the
 * name that points to it. A missing entry or one of the wrong kind is a plain false, while a
 * failed flush or rename is thrown as BACKUP_001.
 */
#include "providers/backup_restore/clients/staged_copy.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/error/app_error.h"
#include "domain/backup_restore/staging.h"

namespace quorvelin::providers::backup_restore::staged_copy {
namespace {

using lib::AppError;
using lib::ErrorCode;
namespace fs = std::filesystem;

AppError failed(const char* what, const std::string& path, int error) {
  return AppError(ErrorCode::BACKUP_001, fmt::format("{} '{}': {}", what, path, std::strerror(error)));
}

// An engine writing as another user may leave a file we cannot open: its own
// BACKUP has flushed it then, and only our rename is left to make durable.
void flush(const std::string& path, bool directory) {
  // O_NOFOLLOW refuses a link put here since the caller looked, and O_NONBLOCK keeps a FIFO from
  // blocking the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY |
                                          (directory ? O_DIRECTORY : 0));
  if (fd < 0) {
    if (errno == EACCES) return;
    throw failed("Failed to write the backup", path, errno);
  }
  const int rc = ::fsync(fd);
  // Kept before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  // EINVAL means this kind of file cannot be synced at all, so it does not fail the backup.
  if (rc != 0 && error != EINVAL) throw failed("Failed to write the backup", path, error);
}

}  // namespace

std::string taken_message(const std::string& target) {
  return fmt::format("Something is already at {}; it was left untouched. Choose another name, or confirm replacing it",
                     target);
}

std::string name_for(const br::BackupConfig& config, const std::string& target) {
  return config.staging_path.empty() ? br::staging_path(target) : config.staging_path;
}

bool publish(const std::string& staging, const std::string& target, bool directory, bool replace) {
  struct stat st {};
  // lstat judges a link as a link, so one standing at the staging name fails the kind check below.
  if (::lstat(staging.c_str(), &st) != 0) return false;
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  if (directory) {
    std::error_code ec;
    // Links inside are neither followed nor flushed: a copy writes none of its own.
    for (fs::recursive_directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
      const auto status = it->symlink_status(ec);
      if (!ec && (fs::is_regular_file(status) || fs::is_directory(status))) {
        flush(it->path().string(), fs::is_directory(status));
      }
    }
    if (ec) throw AppError(ErrorCode::BACKUP_001, fmt::format("Failed to read the copied backup '{}': {}", staging, ec.message()));
  }
  flush(staging, directory);
  // RENAME_NOREPLACE makes the existence check and the move one step: a target created a moment
  // earlier gives EEXIST and is not overwritten.
  const int rc = replace ? ::rename(staging.c_str(), target.c_str())
                         : ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && errno == EEXIST) throw AppError(ErrorCode::BACKUP_001, taken_message(target));
  if (rc != 0) throw failed("Failed to put the backup in place at", target, errno);
  br::sync_parent_folder(target);
  return true;
}

void discard(const std::string& staging) noexcept {
  struct stat st {};
  if (::lstat(staging.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // The error_code overload does not throw filesystem_error, which would end the program from
    // this noexcept function.
    std::error_code ec;
    fs::remove_all(staging, ec);
  } else {
    ::unlink(staging.c_str());
  }
}

}  // namespace quorvelin::providers::backup_restore::staged_copy

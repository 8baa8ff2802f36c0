#include "services/backup_restore/backup_output.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/error/app_error.h"

namespace quorvelin::services::backup_restore {
namespace {

using lib::AppError;
using lib::ErrorCode;
namespace fs = std::filesystem;

AppError output_error(std::string message) { return AppError(ErrorCode::BACKUP_001, std::move(message)); }

AppError system_error(const char* what, int error) {
  return output_error(fmt::format("{}: {}", what, std::strerror(error)));
}

std::string staging_name(const fs::path& target) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kAlphabet) - 2);
  std::string name = "." + target.filename().string() + ".qv-";
  for (int i = 0; i < 10; ++i) name += kAlphabet[pick(rng)];
  return (target.parent_path() / (name + ".part")).string();
}

// The same file by identity when both exist, else by the path the engine resolves to.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  std::error_code ec1;
  std::error_code ec2;
  const auto ca = fs::weakly_canonical(a, ec1);
  const auto cb = fs::weakly_canonical(b, ec2);
  return !ec1 && !ec2 && ca == cb;
}

void remove_entry(const std::string& path, br::BackupOutputKind kind) noexcept {
  if (kind == br::BackupOutputKind::Directory) {
    std::error_code ec;
    fs::remove_all(path, ec);
  } else {
    ::unlink(path.c_str());
  }
}

}  // namespace

void check_backup_target(const std::string& target, br::BackupOutputKind kind,
                         const std::vector<std::string>& database_files) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    // Writing through a link replaces (and re-modes) whatever it points to.
    if (S_ISLNK(st.st_mode)) {
      throw output_error(fmt::format("The backup output is a symbolic link; choose the file itself: {}", target));
    }
    if (S_ISDIR(st.st_mode) && kind != br::BackupOutputKind::Directory) {
      throw output_error(fmt::format("The backup output is a directory: {}", target));
    }
    if (S_ISREG(st.st_mode) && kind == br::BackupOutputKind::Directory) {
      throw output_error(fmt::format("The backup output is a file; this format writes a directory: {}", target));
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      throw output_error(fmt::format("The backup output is not a regular file: {}", target));
    }
  } else if (errno != ENOENT) {
    throw output_error(fmt::format("Cannot use the backup output '{}': {}", target, std::strerror(errno)));
  }
  for (const auto& file : database_files) {
    if (same_file(target, file)) {
      throw output_error(
          "The backup output is the database file itself or one of its companion files; choose another file");
    }
  }
}

StagedOutput::StagedOutput(std::string target, br::BackupOutputKind kind) : target_(std::move(target)), kind_(kind) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    path_ = staging_name(target_);
    if (kind_ == br::BackupOutputKind::Directory) {
      if (::mkdir(path_.c_str(), 0700) == 0) return;
    } else {
      const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
    }
    // The staging name is ours and hidden: the folder is what the user can act on.
    if (errno != EEXIST) {
      throw output_error(fmt::format("Failed to create the backup file in '{}': {}",
                                     fs::path(target_).parent_path().string(), std::strerror(errno)));
    }
  }
  throw output_error("Failed to create the backup file: too many temporary files exist");
}

StagedOutput::~StagedOutput() {
  if (!published_) remove_entry(path_, kind_);
}

void StagedOutput::publish() {
  const bool dir = kind_ == br::BackupOutputKind::Directory;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (dir ? O_DIRECTORY : 0));
  if (fd < 0) throw system_error("The backup tool did not leave its output", errno);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw system_error("Cannot check the backup output", errno);
  if ((dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) || st.st_uid != ::geteuid()) {
    throw output_error("The backup tool's output is not a file of this user");
  }
  if (::fchmod(fd, dir ? 0700 : 0600) != 0) throw system_error("Cannot make the backup owner-only", errno);
  // The rename must not publish a file whose bytes are still only in memory.
  if (::fsync(fd) != 0 && errno != EINVAL) throw system_error("Failed to write the backup file", errno);
  struct stat old {};
  if (dir && ::lstat(target_.c_str(), &old) == 0 && S_ISDIR(old.st_mode)) {
    // A directory cannot be renamed over a full one: swap them, then drop the old.
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) != 0) {
      throw system_error("Failed to put the backup in place", errno);
    }
    published_ = true;
    remove_entry(path_, kind_);
    return;
  }
  if (::rename(path_.c_str(), target_.c_str()) != 0) throw system_error("Failed to put the backup in place", errno);
  published_ = true;
}

}  // namespace quorvelin::services::backup_restore

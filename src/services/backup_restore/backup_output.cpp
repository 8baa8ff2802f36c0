#include "services/backup_restore/backup_output.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/error/app_error.h"
#include "domain/backup_restore/staging.h"
#include "support/held_files.h"

namespace quorvelin::services::backup_restore {
namespace {

using lib::AppError;
using lib::ErrorCode;
namespace fs = std::filesystem;

AppError output_error(std::string message) { return AppError(ErrorCode::BACKUP_001, std::move(message)); }

AppError exists_error(const std::string& target) {
  return output_error(fmt::format(
      "Something is already at {}; it was left untouched. Choose another name, or confirm replacing it", target));
}

AppError system_error(const char* what, int error) {
  return output_error(fmt::format("{}: {}", what, std::strerror(error)));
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

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A data file name of pg_dump's directory format: "<digits>.dat", "blob_<digits>.dat",
// with the compression's own suffix.
bool pg_data_name(std::string_view name) {
  for (const std::string_view suffix : {".gz", ".lz4", ".zst"}) {
    if (name.ends_with(suffix)) {
      name.remove_suffix(suffix.size());
      break;
    }
  }
  if (!name.ends_with(".dat")) return false;
  name.remove_suffix(4);
  if (name.starts_with("blob_")) name.remove_prefix(5);
  return all_digits(name);
}

bool pg_dump_name(std::string_view name) {
  if (name == "toc.dat" || name == "blobs.toc") return true;
  if (name.starts_with("blobs_") && name.ends_with(".toc")) return all_digits(name.substr(6, name.size() - 10));
  return pg_data_name(name);
}

bool mongo_file_name(std::string_view name) {
  if (name.starts_with(".")) return false;
  for (const std::string_view suffix : {".bson", ".metadata.json", ".bson.gz", ".metadata.json.gz"}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) return true;
  }
  return false;
}

struct Listed {
  std::string name;
  mode_t mode;
};

// Every entry of a folder, by lstat (a link is a link); none when it cannot be read.
std::optional<std::vector<Listed>> list_entries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<Listed> out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ::closedir(d);
      return std::nullopt;
    }
    out.push_back({name, st.st_mode});
  }
  ::closedir(d);
  return out;
}

// Removes only the entries of an old backup that its layout names; anything
// else (put there while the job ran) stays, and so does its folder.
void remove_layout(const std::string& dir, DirectoryLayout layout) noexcept {
  const auto entries = list_entries(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    const auto path = dir + "/" + e.name;
    if (layout == DirectoryLayout::PgDump) {
      if (S_ISREG(e.mode) && pg_dump_name(e.name)) ::unlink(path.c_str());
    } else if (S_ISREG(e.mode) && (e.name == "prelude.json" || e.name == "oplog.bson")) {
      ::unlink(path.c_str());
    } else if (S_ISDIR(e.mode)) {
      if (const auto inner = list_entries(path)) {
        for (const auto& f : *inner) {
          if (S_ISREG(f.mode) && mongo_file_name(f.name)) ::unlink((path + "/" + f.name).c_str());
        }
      }
      ::rmdir(path.c_str());
    }
  }
  ::rmdir(dir.c_str());
}

void remove_entry(const std::string& path, br::BackupOutputKind kind) noexcept {
  if (kind == br::BackupOutputKind::Directory) {
    std::error_code ec;
    fs::remove_all(path, ec);
  } else {
    ::unlink(path.c_str());
  }
}

AppError foreign_error(const std::string& target, const std::string& entry) {
  return output_error(fmt::format(
      "The backup folder '{}' holds '{}', which is not part of an earlier backup of this format; choose an empty "
      "or new folder (nothing in it was changed)",
      target, entry));
}

}  // namespace

std::optional<std::string> foreign_entry(const std::string& dir, DirectoryLayout layout) {
  const auto entries = list_entries(dir);
  if (!entries) return std::string(".");
  if (entries->empty()) return std::nullopt;
  bool has_toc = false;
  for (const auto& e : *entries) {
    if (layout == DirectoryLayout::PgDump) {
      if (!S_ISREG(e.mode) || !pg_dump_name(e.name)) return e.name;
      has_toc = has_toc || e.name == "toc.dat";
      continue;
    }
    if (S_ISREG(e.mode) && (e.name == "prelude.json" || e.name == "oplog.bson")) continue;
    if (!S_ISDIR(e.mode) || e.name.starts_with(".")) return e.name;
    const auto inner = list_entries(dir + "/" + e.name);
    if (!inner) return e.name;
    for (const auto& f : *inner) {
      if (!S_ISREG(f.mode) || !mongo_file_name(f.name)) return e.name + "/" + f.name;
    }
  }
  // Data files without their table of contents are no backup pg_dump finished.
  if (layout == DirectoryLayout::PgDump && !has_toc) return entries->front().name;
  return std::nullopt;
}

void check_backup_target(const std::string& target, br::BackupOutputKind kind, bool replace,
                         const std::vector<std::string>& database_files, DirectoryLayout layout) {
  bool taken = false;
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
    if (S_ISDIR(st.st_mode)) {
      if (const auto entry = foreign_entry(target, layout)) throw foreign_error(target, *entry);
    }
    // An empty folder chosen for a directory backup holds nothing to lose.
    const auto entries = S_ISDIR(st.st_mode) ? list_entries(target) : std::nullopt;
    taken = !(entries && entries->empty());
  } else if (errno != ENOENT) {
    throw output_error(fmt::format("Cannot use the backup output '{}': {}", target, std::strerror(errno)));
  }
  for (const auto& file : database_files) {
    if (same_file(target, file)) {
      throw output_error(
          "The backup output is the database file itself or one of its companion files; choose another file");
    }
  }
  // Any database the application holds open, not only the one backed up: a
  // backup over its journal would corrupt it under its connection.
  if (support::held_files::is_held(target)) {
    throw output_error(
        "The backup output is a file of a database the application holds open (or its -wal, -shm or -journal "
        "file); choose another file");
  }
  // Last, so a target no answer could make right says why first.
  if (taken && !replace) throw exists_error(target);
}

StagedOutput::StagedOutput(std::string target, br::BackupOutputKind kind, bool replace, DirectoryLayout layout,
                           const std::function<void(const std::string&)>& before_create)
    : target_(std::move(target)), kind_(kind), replace_(replace), layout_(layout) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    path_ = br::staging_path(target_);
    if (before_create) before_create(path_);
    if (kind_ == br::BackupOutputKind::Directory) {
      if (::mkdir(path_.c_str(), 0700) == 0) {
        fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_uid == ::geteuid()) return;
        const int error = fd_ >= 0 ? EPERM : errno;
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
        throw system_error("Failed to create the backup folder", error);
      }
    } else {
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd_ >= 0) return;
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
  if (!published_) {
    // Our staged entry (or the one a client put under its name) goes; a link
    // put in its place goes itself, never what it points to.
    struct stat there {};
    if (::lstat(path_.c_str(), &there) == 0) {
      if (!S_ISLNK(there.st_mode) && there.st_uid == ::geteuid()) {
        remove_entry(path_, kind_);
      } else if (S_ISLNK(there.st_mode)) {
        // A link put under our hidden name goes itself; unlink never follows it.
        ::unlink(path_.c_str());
      }
    }
  }
  // An engine writing the staged file keeps its journal beside it (a write
  // refused by a full disk leaves it behind): it pairs with no file of the
  // user's, so it goes whether the job published or not.
  if (kind_ != br::BackupOutputKind::Directory) {
    for (const char* side : {"-journal", "-wal", "-shm"}) {
      const std::string companion = path_ + side;
      struct stat there {};
      if (::lstat(companion.c_str(), &there) == 0 && (S_ISLNK(there.st_mode) || there.st_uid == ::geteuid())) {
        ::unlink(companion.c_str());
      }
    }
  }
  if (fd_ >= 0) ::close(fd_);
}

void StagedOutput::publish() {
  const bool dir = kind_ == br::BackupOutputKind::Directory;
  const auto not_ours = [] {
    return output_error("The backup's temporary file was replaced while the tool ran; the old backup was kept");
  };
  struct stat there {};
  if (::lstat(path_.c_str(), &there) != 0) throw system_error("The backup tool did not leave its output", errno);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw system_error("Cannot check the backup output", errno);
  int fd = fd_;
  struct Close {
    int fd = -1;
    ~Close() {
      if (fd >= 0) ::close(fd);
    }
  } reopened;
  if (there.st_dev != st.st_dev || there.st_ino != st.st_ino) {
    // A client that writes the staged name itself (a copy renamed into place)
    // leaves a new entry there: a file or directory of ours, never a link.
    if (S_ISLNK(there.st_mode) || there.st_uid != ::geteuid()) throw not_ours();
    reopened.fd = ::open(path_.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (dir ? O_DIRECTORY : 0));
    if (reopened.fd < 0) throw system_error("The backup tool did not leave its output", errno);
    if (::fstat(reopened.fd, &st) != 0) throw system_error("Cannot check the backup output", errno);
    if (st.st_dev != there.st_dev || st.st_ino != there.st_ino) throw not_ours();
    fd = reopened.fd;
  }
  if ((dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) || st.st_uid != ::geteuid()) {
    throw output_error("The backup tool's output is not a file of this user");
  }
  if (::fchmod(fd, dir ? 0700 : 0600) != 0) throw system_error("Cannot make the backup owner-only", errno);
  // The rename must not publish a file whose bytes are still only in memory.
  if (::fsync(fd) != 0 && errno != EINVAL) throw system_error("Failed to write the backup file", errno);
  if (!replace_) {
    // Whatever appeared at the target since the check stays: the kernel refuses
    // the rename onto an existing name (a folder's only onto an empty folder).
    const int rc = dir ? ::rename(path_.c_str(), target_.c_str())
                       : ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE);
    if (rc != 0) {
      if (errno == EEXIST || errno == ENOTEMPTY || errno == ENOTDIR || errno == EISDIR) throw exists_error(target_);
      throw system_error("Failed to put the backup in place", errno);
    }
    published_ = true;
    br::sync_parent_folder(target_);
    return;
  }
  struct stat old {};
  if (dir && ::lstat(target_.c_str(), &old) == 0 && S_ISDIR(old.st_mode)) {
    // The folder may have gained the user's files while the tool ran.
    if (const auto entry = foreign_entry(target_, layout_)) throw foreign_error(target_, *entry);
    // A directory cannot be renamed over a full one: swap them, then drop the
    // old backup's own entries.
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) != 0) {
      throw system_error("Failed to put the backup in place", errno);
    }
    published_ = true;
    remove_layout(path_, layout_);
    br::sync_parent_folder(target_);
    return;
  }
  if (::rename(path_.c_str(), target_.c_str()) != 0) throw system_error("Failed to put the backup in place", errno);
  published_ = true;
  br::sync_parent_folder(target_);
}

}  // namespace quorvelin::services::backup_restore

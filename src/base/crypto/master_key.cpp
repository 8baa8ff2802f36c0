/*
 * Loads the 32-byte master key from its file or, when there is none, fills a new one with secure
 * random bytes and publishes it. read_or_create makes the directory, takes a process-wide mutex,
 * tightens the directory mode and only then looks for a key. A bad key file makes read throw, so
 * creation starts only when the name is absent. When another process links its key first, the
 * fresh key is dropped and the file is read again, so both end up with the stored one.
 */
#include "base/crypto/master_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>

#include "base/error/app_error.h"
#include "base/crypto/secure_random.h"

namespace quorvelin::lib::master_key {
namespace {

std::string os_error(int error) {
  return std::error_code(error, std::system_category()).message() + " (os error " +
         std::to_string(error) + ")";
}

[[noreturn]] void fail(std::string message) { throw AppError(ErrorCode::ENC_003, std::move(message)); }
// The error number is an argument, so callers capture errno before unwinding runs destructors that
// call close or unlink and may change it.
[[noreturn]] void fail_errno(std::string_view what, int error) {
  fail(std::string(what) + ": " + os_error(error));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  /// Closes now and reports the failure of close, which can carry a late write error.
  int close() {
    int rc = ::close(fd_);
    // Marks the descriptor as gone, even when close failed, so the destructor can't close a number
    // that may have been reused.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Reads to end of file; keeps only the first 33 bytes so a huge file costs nothing.
std::size_t read_all(int fd, std::uint8_t* buffer, std::size_t capacity) {
  std::size_t total = 0;
  std::uint8_t scratch[4096];
  for (;;) {
    ssize_t n = ::read(fd, scratch, sizeof scratch);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the wipe, which could otherwise disturb errno.
      int error = errno;
      OPENSSL_cleanse(scratch, sizeof scratch);
      fail_errno("Failed to read master key file", error);
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i, ++total) {
      // Counting goes on past capacity, so a 100000-byte file returns 100000 and the error can
      // name its real length.
      if (total < capacity) buffer[total] = scratch[i];
    }
  }
  OPENSSL_cleanse(scratch, sizeof scratch);
  return total;
}

void write_all(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno("Failed to write master key file", errno);
    }
    // A write may be short, so the next pass continues from the first unwritten byte.
    done += static_cast<std::size_t>(n);
  }
}

void secure_directory(const std::filesystem::path& directory) {
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0) {
    fail_errno("Failed to stat app data directory for master key", errno);
  }
  // The mask clears just the group and other write bits: 0777 becomes 0755, while 0700 fails the
  // first test and is left alone.
  if ((st.st_mode & 0022) != 0 && ::chmod(directory.c_str(), st.st_mode & 07755) != 0) {
    fail_errno("Failed to secure app data directory permissions", errno);
  }
}

void sync_directory(const std::filesystem::path& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Syncing is best effort: the key is already linked by now, so a failure here is not reported.
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The new key is written and synced under a private temporary name, then published
// with link(2), which fails if the final name exists: an exclusive create that never
// exposes a partial file.
enum class Publish { Created, LostRace };

Publish create(const std::filesystem::path& directory, const MasterKey& key) {
  std::string tmpl = (directory / ".credential.key.XXXXXX").string();
  // mkostemp replaces the X characters in place, so from here on tmpl holds the real temporary
  // name. It lies in the target directory because link can't cross file systems.
  int raw = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (raw < 0) fail_errno("Failed to create master key file", errno);
  Fd fd(raw);
  // Runs on success too: after link the key has two names, and removing this one leaves the final
  // name intact.
  struct Unlink {
    const std::string& path;
    ~Unlink() { ::unlink(path.c_str()); }
  } remove_temp{tmpl};
  if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) fail_errno("Failed to create master key file", errno);
  write_all(fd.get(), key.data(), key.size());
  if (::fsync(fd.get()) != 0) fail_errno("Failed to write master key file", errno);
  // Closed before link so that a late write error stops the key from being published.
  if (fd.close() != 0) fail_errno("Failed to write master key file", errno);
  const std::filesystem::path final_path = directory / kFileName;
  if (::link(tmpl.c_str(), final_path.c_str()) != 0) {
    if (errno == EEXIST) return Publish::LostRace;
    fail_errno("Failed to create master key file", errno);
  }
  sync_directory(directory);
  return Publish::Created;
}

std::mutex& process_lock() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::optional<MasterKey> read(const std::filesystem::path& directory) {
  const std::filesystem::path path = directory / kFileName;
  // O_NONBLOCK: a FIFO planted under the name must not hang start-up.
  int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) {
    // A dangling symlink doesn't land here: O_NOFOLLOW makes it fail with ELOOP, so it is refused,
    // not taken for a missing key.
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) fail("Master key path is a symlink; refusing to follow it");
    fail_errno("Failed to open master key file", errno);
  }
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail_errno("Failed to stat master key file", errno);
  if (!S_ISREG(st.st_mode)) fail("Master key path is not a regular file; refusing to use it");
  if ((st.st_mode & 0077) != 0 && ::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) {
    fail_errno("Failed to secure master key file permissions", errno);
  }
  MasterKey key;
  // The spare byte lets an overlong file be noticed; the copy below is capped at 32 so it never
  // runs past the key.
  std::uint8_t buffer[kMasterKeySize + 1];
  std::size_t length = read_all(fd.get(), buffer, sizeof buffer);
  std::copy(buffer, buffer + std::min(length, kMasterKeySize), key.data());
  OPENSSL_cleanse(buffer, sizeof buffer);
  if (length != kMasterKeySize) {
    fail("Master key has wrong length: " + std::to_string(length) + " bytes (expected 32)");
  }
  return key;
}

MasterKey read_or_create(const std::filesystem::path& directory) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) fail_errno("Failed to create app data directory for master key", ec.value());

  // One creator per process; between processes the exclusive publish decides.
  std::scoped_lock lock(process_lock());
  secure_directory(directory);
  // Looked up under the lock, so a thread that waited finds the key the first one made.
  if (auto existing = read(directory)) return *existing;

  MasterKey fresh;
  fill_secure_random(std::span(fresh.data(), fresh.size()));
  if (create(directory, fresh) == Publish::Created) return fresh;
  if (auto winner = read(directory)) return *winner;
  fail("Master key file vanished after a lost create race");
}

}  // namespace quorvelin::lib::master_key

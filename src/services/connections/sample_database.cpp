/*
 * Puts a file in place without disturbing whatever already has its name. ensure_sample_db()
 * answers at once when the target exists; otherwise write_private_copy() fills and syncs a
 * temporary file in the same folder, which is hard-linked to the final name and then unlinked. No
 * state is kept in memory between calls: the folder itself is what concurrent calls share.
 */
#include "services/connections/sample_database.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "domain/connections/uuid.h"
#include "base/error/app_error.h"
#include "support/write_all.h"

namespace quorvelin::services::connections {
namespace fs = std::filesystem;
using lib::AppError;
using lib::ErrorCode;

namespace {

[[noreturn]] void fail(const std::string& message) { throw AppError(ErrorCode::SYS_001, message); }

// Writes the resource into a new file of its own; answers that file's path.
fs::path write_private_copy(const fs::path& resource, const fs::path& folder) {
  std::ifstream in(resource, std::ios::binary);
  if (!in) fail("Could not copy sample database: " + resource.string() + ": " + std::strerror(errno));
  // It lies in the target's folder because link() cannot cross file systems.
  const fs::path tmp = folder / (".quorvelin-sample-" + domain::new_uuid_v4() + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) fail(std::string("Could not copy sample database: ") + std::strerror(errno));
  char buf[1 << 16];
  bool ok = true;
  int saved = 0;
  // The last, short read sets the stream's fail state but still has a count, so its bytes are
  // written: 100000 bytes come as 65536, 34464, then 0.
  while (ok && in.read(buf, sizeof buf).gcount() > 0) {
    if (const int error = support::write_all(fd, std::string_view(buf, static_cast<std::size_t>(in.gcount())))) {
      ok = false;
      saved = error;
    }
  }
  // A read error also ends the loop with a count of 0; only bad() tells it from the end of the
  // file.
  if (ok && in.bad()) {
    ok = false;
    saved = EIO;
  }
  // Synced before the link, so the final name is not given to data still unflushed.
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    saved = errno;
  }
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    fail(std::string("Could not copy sample database: ") + std::strerror(saved));
  }
  return tmp;
}

}  // namespace

fs::path application_resource_dir() {
  // A variable set to the empty string counts as unset.
  if (const char* dir = std::getenv(kResourceDirEnv); dir != nullptr && *dir != '\0') return dir;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) fail("Sample database resource not found: " + ec.message());
  return exe.parent_path();
}

std::string ensure_sample_db(const fs::path& resource_dir, const fs::path& data_dir) {
  if (resource_dir.empty()) fail("Sample database resource not found: no resource directory");
  const fs::path resource = resource_dir / kSampleResource;
  if (data_dir.empty()) fail("Could not resolve app data dir: no data directory");
  const fs::path folder = data_dir / "samples";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) fail("Could not create samples dir: " + ec.message());
  const fs::path target = folder / "quorvelin-sample.db";

  struct stat st {};
  // stat() follows links, so a directory or a link to a real file also counts as present; lstat()
  // then finds a link whose target is missing.
  if (::stat(target.c_str(), &st) == 0) return target.string();
  if (::lstat(target.c_str(), &st) == 0) {
    fail("Could not copy sample database: " + target.string() + " is a link to nothing");
  }
  const fs::path tmp = write_private_copy(resource, folder);
  // link() never follows or replaces what is at the target: the first copy wins.
  const int rc = ::link(tmp.c_str(), target.c_str());
  // Kept because unlink() may change errno.
  const int saved = errno;
  ::unlink(tmp.c_str());
  if (rc != 0 && saved != EEXIST) fail(std::string("Could not copy sample database: ") + std::strerror(saved));
  return target.string();
}

}  // namespace quorvelin::services::connections

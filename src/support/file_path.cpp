/*
 * Refuses paths that hold a NUL and opens regular files for reading. Decoding a FilePath goes
 * through checked_path, which throws, while open_regular_for_read reports failure by its return
 * value and `error`.
 */
#include "support/file_path.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/error/app_error.h"
#include "support/held_files.h"

namespace quorvelin::support {

const std::string& checked_path(const std::string& text, std::string_view field) {
  if (text.find('\0') != std::string::npos) {
    throw lib::AppError(lib::ErrorCode::VALID_001,
                        fmt::format("Invalid {}: a file path cannot contain a NUL character", field));
  }
  return text;
}

int open_regular_for_read(const std::string& path, std::string& error) {
  if (path.find('\0') != std::string::npos) {
    error = "a file path cannot contain a NUL character";
    return -1;
  }
  // Asked before open, since merely closing a descriptor of such a file would drop SQLite's locks.
  if (held_files::is_held(path)) {
    error = "it is a file of a connected SQLite database";
    return -1;
  }
  // O_NONBLOCK lets the open of a named pipe return at once; O_NOCTTY keeps a terminal from
  // becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  struct stat st {};
  // Checked on the descriptor, so the file examined is the one that was opened.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
    ::close(fd);
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace quorvelin::support

namespace quorvelin::support::json {

support::FilePath Decode<support::FilePath>::decode(const Node& node) {
  support::FilePath out{node.as<std::string>()};
  const std::string field = path_to_string(node.path());
  checked_path(out.value, field.empty() ? "path" : field);
  return out;
}

}  // namespace quorvelin::support::json

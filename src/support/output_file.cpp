/*
 * Sends output through a fixed buffer to a descriptor and moves the result onto its target only at
 * commit. The write plan, chosen once at construction, decides the rest: with a temporary path,
 * commit renames it and the destructor unlinks it, while an in-place plan turns both steps into
 * no-ops. Errors surface as exceptions from the constructor, the writes and commit; the destructor
 * acts only while `done_` is unset.
 */
#include "support/output_file.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error/app_error.h"

namespace quorvelin::support {

using lib::AppError;
using lib::ErrorCode;

namespace {

AppError system_error(ErrorCode code, int error) { return AppError(code, std::strerror(error)); }

AppError not_regular(ErrorCode code) { return AppError(code, "not a regular file"); }

std::string temporary_beside(const std::string& target) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path path(target);
  // For "/data/a.sql" in process 412 the first name is "/data/.a.sql.qv-412-0.part". The pid
  // separates processes and the counter separates writers within one; staying in the same folder
  // lets rename replace the target in one step.
  auto name = "." + path.filename().string() + ".qv-" + std::to_string(::getpid()) + "-" +
              std::to_string(counter.fetch_add(1)) + ".part";
  return (path.parent_path() / name).string();
}

}  // namespace

void refuse_directory_target(const std::string& target, ErrorCode code) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) throw system_error(code, EISDIR);
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) throw not_regular(code);
}

WritePlan plan_write(const std::string& target, ErrorCode code) {
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw system_error(code, EISDIR);
    // A named pipe or socket would hold the export until some reader came.
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) throw not_regular(code);
    if (!S_ISREG(st.st_mode)) return {target, true};
  }
  return {temporary_beside(target), false};
}

void publish(const WritePlan& plan, const std::string& target, ErrorCode code) {
  if (plan.in_place) return;
  if (::rename(plan.write_path.c_str(), target.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    const int error = errno;
    ::unlink(plan.write_path.c_str());
    throw system_error(code, error);
  }
}

void discard(const WritePlan& plan) noexcept {
  if (!plan.in_place) ::unlink(plan.write_path.c_str());
}

OutputFile::OutputFile(std::string target, ErrorCode code, unsigned mode)
    : target_(std::move(target)), code_(code), plan_(plan_write(target_, code)) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (plan_.in_place ? O_TRUNC : O_EXCL);
  // Never blocking in open: what took the place of the target since it was
  // looked at is checked again on the descriptor.
  fd_ = ::open(plan_.write_path.c_str(), flags | O_NONBLOCK | O_NOCTTY, static_cast<mode_t>(mode));
  if (fd_ < 0) throw system_error(code_, errno);
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISCHR(st.st_mode))) {
    close_fd();
    discard(plan_);
    throw not_regular(code_);
  }
  // Non-blocking mode was for open alone; left on, a slow device could fail a write with EAGAIN.
  if (const int fl = ::fcntl(fd_, F_GETFL); fl >= 0) ::fcntl(fd_, F_SETFL, fl & ~O_NONBLOCK);
}

// Marking the plan as in place keeps publish and discard away from the caller's file.
OutputFile::OutputFile(int staged_fd, std::string target, ErrorCode code)
    : target_(std::move(target)), code_(code), plan_{target_, true}, fd_(staged_fd), borrowed_(true) {}

OutputFile::~OutputFile() {
  if (done_) return;
  close_fd();
  discard(plan_);
}

void OutputFile::write(std::string_view bytes) {
  if (bytes.size() >= kBufferSize) {
    // Earlier buffered bytes must go out before the large block to keep the order.
    flush();
    write_all(bytes.data(), bytes.size());
    return;
  }
  // With 8000 bytes held, 192 more fit exactly; 193 flush first and then start an empty buffer.
  if (used_ + bytes.size() > kBufferSize) flush();
  std::memcpy(buffer_ + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
}

void OutputFile::flush() {
  if (used_ == 0) return;
  const std::size_t n = used_;
  // Emptied before the write, so a failed flush is not sent again by a later one.
  used_ = 0;
  write_all(buffer_, n);
}

void OutputFile::write_all(const char* data, std::size_t size) {
  if (const int error = support::write_all(fd_, std::string_view(data, size))) throw system_error(code_, error);
}

void OutputFile::close_fd() {
  if (fd_ >= 0 && !borrowed_) ::close(fd_);
  fd_ = -1;
}

void OutputFile::commit() {
  // If this throws, `done_` is still false and the destructor cleans up.
  flush();
  if (borrowed_) {
    done_ = true;
    fd_ = -1;
    return;
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) {
    const int error = errno;
    done_ = true;
    discard(plan_);
    throw system_error(code_, error);
  }
  // Set before publish, which removes the temporary file itself when the rename fails.
  done_ = true;
  publish(plan_, target_, code_);
}

void OutputFile::abandon_in_place() noexcept {
  if (done_) return;
  try {
    flush();
  } catch (...) {
  }
  close_fd();
  done_ = true;
  if (!plan_.in_place) {
    // The partial bytes take the target's place: a dump stays as written.
    if (::rename(plan_.write_path.c_str(), target_.c_str()) != 0) ::unlink(plan_.write_path.c_str());
  }
}

}  // namespace quorvelin::support

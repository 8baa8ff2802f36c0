// A file written whole or not at all (exports, SQL dumps). A regular file or a missing path is written under
// a temporary name in the same directory and renamed onto the target only when
// the export completes, so a failed or cancelled export never leaves a
// half-written file and never destroys the file it was to replace. Anything
// else standing at the target (a device, a pipe) is written in place and never
// removed.
//
// One writer per file, on one task; not shared between threads.
#pragma once

#include <string>
#include <string_view>

#include "base/error/app_error.h"
#include "support/write_all.h"

namespace quorvelin::support {

/// `code` with the system's text for a directory at the target
/// ("Is a directory"), and "not a regular file" for a named pipe or socket.
void refuse_directory_target(const std::string& target, lib::ErrorCode code);

/// Where the bytes for `target` go: a fresh temporary path beside it, or the
/// target itself when something other than a regular file stands there.
struct WritePlan {
  std::string write_path;
  bool in_place = false;
};
WritePlan plan_write(const std::string& target, lib::ErrorCode code);

/// Moves a finished temporary file onto its target; `code` with the
/// system's text on failure (the temporary file is then removed).
void publish(const WritePlan& plan, const std::string& target, lib::ErrorCode code);
/// Removes the temporary file of an unfinished export; never the target.
void discard(const WritePlan& plan) noexcept;

/// A buffered writer on an open descriptor. Every failure is `code` with
/// the system's text. Dropping an uncommitted file discards it.
class OutputFile {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  /// Creates or truncates (`mode`, 0666 by default, before the umask). `code`
  /// with the system's text when it cannot be opened.
  OutputFile(std::string target, lib::ErrorCode code, unsigned mode = 0666);
  /// Writes through `staged_fd`, a file its caller created, will put in place
  /// and removes when unfinished: commit only flushes, and the descriptor is
  /// never closed, renamed or removed here. `target` is what it becomes.
  OutputFile(int staged_fd, std::string target, lib::ErrorCode code);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(std::string_view bytes);
  void put(char c) {
    if (used_ == kBufferSize) flush();
    buffer_[used_++] = c;
  }
  void flush();
  /// Flushes, closes and renames onto the target.
  void commit();
  /// Flushes what is buffered, closes, and leaves the bytes written where they
  /// are (the database dump keeps a partial file); failures are ignored.
  void abandon_in_place() noexcept;

  const std::string& target() const { return target_; }

 private:
  void write_all(const char* data, std::size_t size);
  void close_fd();

  std::string target_;
  lib::ErrorCode code_;
  WritePlan plan_;
  int fd_ = -1;
  /// The descriptor is the caller's (a staged file): kept open, never moved.
  bool borrowed_ = false;
  bool done_ = false;
  std::size_t used_ = 0;
  char buffer_[kBufferSize];
};

}  // namespace quorvelin::support

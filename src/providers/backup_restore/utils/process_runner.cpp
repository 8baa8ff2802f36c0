#include "providers/backup_restore/utils/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "base/error/app_error.h"
#include "support/process_launch.h"
#include "support/redact.h"

namespace quorvelin::providers::backup_restore::process_runner {
namespace {

using lib::AppError;
using lib::ErrorCode;

constexpr auto kTick = std::chrono::milliseconds(200);
constexpr std::size_t kChunk = 8192;
// A standard-error "line" longer than this is handed on in pieces, so a tool
// that never ends its line cannot grow one buffer without bound.
constexpr std::size_t kMaxLine = 64 * 1024;

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

// Splits one pipe's bytes into lines; after a line that is not UTF-8 the rest is
// still drained but dropped, so the tool never stalls on a full pipe.
struct LineReader {
  std::function<void(std::string)> on_line;
  std::string pending;
  bool broken = false;
  bool done = false;
  bool replace_invalid = false;

  void emit(std::string line) {
    if (broken) return;
    if (!domain::backup_restore::is_valid_utf8(line)) {
      if (!replace_invalid) {
        broken = true;
        return;
      }
      line = domain::backup_restore::lossy_utf8(line);
    }
    on_line(std::move(line));
  }

  void feed(const char* data, std::size_t n) {
    if (broken) return;
    pending.append(data, n);
    std::size_t start = 0;
    while (true) {
      const auto nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      emit(pending.substr(start, nl + 1 - start));
      start = nl + 1;
    }
    pending.erase(0, start);
    if (pending.size() > kMaxLine) {
      emit(std::move(pending));
      pending.clear();
    }
  }

  void finish() {
    if (!pending.empty()) emit(std::move(pending));
    pending.clear();
    done = true;
  }
};

// Opened without blocking, so a pipe or device standing at the path cannot hang
// the open; only a regular file is handed on.
int open_input_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    throw AppError(ErrorCode::BACKUP_008, fmt::format("Failed to open process input '{}': {}", path, std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw AppError(ErrorCode::BACKUP_008, fmt::format("Failed to open process input '{}': not a regular file", path));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// A write to a pipe whose reader has gone raises SIGPIPE, which would end a
// process that does not ignore it: held back on this thread and taken off again.
ssize_t write_quietly(int fd, const char* data, std::size_t n) {
  sigset_t pipe_only;
  sigset_t old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t w = ::write(fd, data, n);
  const int error = errno;
  if (w < 0 && error == EPIPE) {
    const timespec none{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = error;
  return w;
}

constexpr std::string_view kStallMark = "stalled";

// Bytes the process has read and written through any descriptor (files, pipes,
// sockets), summed with its direct children's; none when unreadable.
std::optional<std::uint64_t> io_bytes(pid_t pid) {
  auto one = [](const std::string& dir) -> std::optional<std::uint64_t> {
    std::ifstream io(dir + "/io");
    if (!io) return std::nullopt;
    std::uint64_t total = 0;
    bool any = false;
    std::string name;
    std::uint64_t value = 0;
    while (io >> name >> value) {
      if (name == "rchar:" || name == "wchar:") {
        total += value;
        any = true;
      }
    }
    return any ? std::optional(total) : std::nullopt;
  };
  const std::string self = "/proc/" + std::to_string(pid);
  auto total = one(self);
  if (!total) return std::nullopt;
  std::ifstream children(self + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child = 0; children >> child;) {
    if (auto bytes = one("/proc/" + std::to_string(child))) *total += *bytes;
  }
  return total;
}

}  // namespace

bool is_stall(const AppError& error) {
  if (!error.is(ErrorCode::BACKUP_008) || !error.context()) return false;
  const auto& context = *error.context();
  const auto it = context.find(std::string(kStallMark));
  return it != context.end();
}

std::optional<std::string> find_in_path(const std::string& program,
                                        const std::map<std::string, std::string>& environment) {
  return support::find_program(program, environment);
}

ProcessOutput run(const RunRequest& request) {
  struct InputFd {
    int fd = -1;
    ~InputFd() {
      if (fd >= 0) ::close(fd);
    }
  } input_fd;
  input_fd.fd = request.input_fd;
  const auto program = find_in_path(request.program, request.environment);
  if (!program) {
    throw AppError(ErrorCode::BACKUP_008,
                   fmt::format("Failed to start process '{}': {}", request.program, std::strerror(ENOENT)));
  }
  LineReader out;
  LineReader err;
  out.replace_invalid = request.replace_invalid_utf8;
  // The tool's messages are for the user: a bad byte in them (a name in the
  // server's own encoding, say) never costs the error it sits in.
  err.replace_invalid = true;
  ProcessOutput result;
  out.on_line = [&result](std::string line) { result.stdout_text += line; };
  err.on_line = [&result, &request](std::string line) {
    std::string masked = support::redact::redact_secrets(line);
    if (request.on_stderr_line) request.on_stderr_line(trim(masked));
    result.stderr_text += masked;
  };

  if (request.input_file && !request.input) {
    if (input_fd.fd >= 0) ::close(input_fd.fd);
    input_fd.fd = -1;
    input_fd.fd = open_input_file(*request.input_file);
  }

  support::LaunchRequest launch;
  launch.program = *program;
  launch.arguments = request.arguments;
  launch.environment = support::environment_with(request.environment);
  launch.in = request.input ? support::ChildStream::pipe()
              : input_fd.fd >= 0 ? support::ChildStream::from(input_fd.fd)
                                 : support::ChildStream::null();
  launch.out = request.output_fd >= 0 ? support::ChildStream::from(request.output_fd) : support::ChildStream::pipe();
  launch.err = support::ChildStream::pipe();
  launch.group = support::ChildGroup::own_session;
  // This thread waits for the child below, so the parent-death signal fires
  // only when the application itself goes.
  launch.end_with_us = true;
  support::Child child;
  try {
    child = support::launch(launch);
  } catch (const support::LaunchError& e) {
    throw AppError(ErrorCode::BACKUP_008,
                   fmt::format("Failed to start process '{}': {}", request.program, std::strerror(e.error_number())));
  }
  if (input_fd.fd >= 0) {
    ::close(input_fd.fd);
    input_fd.fd = -1;
  }
  // Whatever leaves this function early takes the child's group with it: the
  // destructor of `child` kills and reaps.
  if (request.output_fd >= 0) out.finish();

  std::optional<std::string> write_error;
  std::size_t written = 0;
  if (child.in_fd() >= 0) {
    ::fcntl(child.in_fd(), F_SETFL, ::fcntl(child.in_fd(), F_GETFL) | O_NONBLOCK);
    if (request.input->empty()) child.close_in();
  }
  const int exit_fd = child.exit_fd();

  bool cancelled = false;
  bool stalled = false;
  // Progress: bytes through our pipes, or through any descriptor of the tool.
  std::uint64_t piped = 0;
  std::uint64_t piped_seen = 0;
  std::optional<std::uint64_t> io_seen;
  auto last_progress = std::chrono::steady_clock::now();
  const auto deadline = request.time_limit ? std::optional(std::chrono::steady_clock::now() + *request.time_limit)
                                           : std::nullopt;
  // The leader may be reaped while its group still holds the pipes open: the
  // group goes by its id, which stays taken while any member lives.
  const pid_t group = child.pid();
  auto kill_group = [&child, group] {
    child.kill(SIGKILL);
    ::kill(-group, SIGKILL);
  };
  auto next_tick = std::chrono::steady_clock::now();
  std::array<char, kChunk> chunk{};
  while (!(child.reaped() && out.done && err.done)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_tick) {
      next_tick = now + kTick;
      if (!cancelled && !stalled && !result.timed_out && !result.stopped) {
        if (request.cancel && request.cancel->load()) {
          cancelled = true;
          kill_group();
        } else if (request.stop && request.stop->load()) {
          result.stopped = true;
          kill_group();
        } else if (deadline && now >= *deadline) {
          result.timed_out = true;
          kill_group();
        } else if (request.stall_limit && !child.reaped()) {
          const auto io = io_bytes(group);
          if (piped != piped_seen || (io && io != io_seen)) {
            piped_seen = piped;
            io_seen = io;
            last_progress = now;
          } else if (now - last_progress >= *request.stall_limit) {
            stalled = true;
            kill_group();
          }
        }
      }
    }
    std::array<pollfd, 4> fds{};
    nfds_t n = 0;
    int in_slot = -1, out_slot = -1, err_slot = -1;
    if (child.in_fd() >= 0) {
      in_slot = static_cast<int>(n);
      fds[n++] = {child.in_fd(), POLLOUT, 0};
    }
    if (!out.done) {
      out_slot = static_cast<int>(n);
      fds[n++] = {child.out_fd(), POLLIN, 0};
    }
    if (!err.done) {
      err_slot = static_cast<int>(n);
      fds[n++] = {child.err_fd(), POLLIN, 0};
    }
    // Readable once the child has ended; the reap below then finds it.
    if (!child.reaped() && exit_fd >= 0) fds[n++] = {exit_fd, POLLIN, 0};
    auto wait_for = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now);
    // Without a process descriptor, the exit is looked for on a short tick.
    if (exit_fd < 0 && !child.reaped()) wait_for = std::min(wait_for, std::chrono::milliseconds(10));
    const int ready = ::poll(fds.data(), n, static_cast<int>(std::max<std::int64_t>(wait_for.count(), 0) + 1));
    if (ready < 0 && errno != EINTR) {
      throw AppError(ErrorCode::BACKUP_008, fmt::format("Failed to wait for process: {}", std::strerror(errno)));
    }
    if (ready > 0) {
      if (in_slot >= 0 && fds[in_slot].revents != 0) {
        const auto& input = *request.input;
        const ssize_t w = write_quietly(child.in_fd(), input.data() + written, input.size() - written);
        if (w > 0) {
          written += static_cast<std::size_t>(w);
          piped += static_cast<std::size_t>(w);
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR) {
          write_error = std::strerror(errno);
          child.close_in();
        } else if (written == input.size()) {
          child.close_in();
        }
      }
      for (auto [slot, reader, fd] : {std::tuple{out_slot, &out, child.out_fd()}, std::tuple{err_slot, &err, child.err_fd()}}) {
        if (slot < 0 || fds[slot].revents == 0) continue;
        const ssize_t r = ::read(fd, chunk.data(), chunk.size());
        if (r > 0) {
          piped += static_cast<std::size_t>(r);
          reader->feed(chunk.data(), static_cast<std::size_t>(r));
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          reader->finish();
        }
      }
    }
    if (!child.reaped()) child.try_wait();
  }
  // The group may still hold grandchildren: after a kill they go too.
  if (cancelled || stalled || result.timed_out || result.stopped) kill_group();

  if (cancelled) throw AppError::from_code(ErrorCode::BACKUP_005);
  if (stalled) {
    const double seconds = std::chrono::duration<double>(*request.stall_limit).count();
    AppError stall(ErrorCode::BACKUP_008,
                   fmt::format("{} made no progress for {:g} s (nothing read or written, no output) and was ended",
                               request.stall_name.empty() ? request.program : request.stall_name, seconds));
    stall.with_context(kStallMark, "true");
    throw stall;
  }
  if (write_error && !result.timed_out && !result.stopped) {
    throw AppError(ErrorCode::BACKUP_008, fmt::format("Failed to write to process stdin: {}", *write_error));
  }
  const int native_status = child.wait();
  result.exit_code = WIFEXITED(native_status) ? WEXITSTATUS(native_status) : -1;
  return result;
}

}  // namespace quorvelin::providers::backup_restore::process_runner

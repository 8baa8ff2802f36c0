#include "providers/backup_restore/utils/process_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>
#include <boost/process/v2/environment.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>
// The one out-of-line member the header-only build leaves undefined; this is the
// only file of the core that includes it.
#include <boost/process/v2/impl/environment.ipp>

#include <fmt/format.h>

#include "base/error/app_error.h"
#include "support/redact.h"

extern char** environ;

namespace quorvelin::providers::backup_restore::process_runner {
namespace {

namespace asio = boost::asio;
namespace bp = boost::process::v2;
using lib::AppError;
using lib::ErrorCode;

constexpr auto kTick = std::chrono::milliseconds(200);
constexpr std::size_t kChunk = 8192;
// A standard-error "line" longer than this is handed on in pieces, so a tool
// that never ends its line cannot grow one buffer without bound.
constexpr std::size_t kMaxLine = 64 * 1024;

// Runs in the child between fork and exec.
struct NewSession {
  template <class Launcher>
  bp::error_code on_exec_setup(Launcher&, const bp::filesystem::path&, const char* const*&) {
    if (::setsid() < 0) return bp::error_code(errno, boost::system::system_category());
    return {};
  }
};

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

// Reads one pipe to its end in chunks, splitting lines; after a line that is not
// UTF-8 the rest is drained and dropped, so the tool never stalls on a full pipe.
struct LineReader {
  asio::readable_pipe pipe;
  std::function<void(std::string)> on_line;
  std::function<void()> on_done;
  std::string pending;
  std::array<char, kChunk> chunk{};
  bool broken = false;
  bool done = false;
  bool replace_invalid = false;

  explicit LineReader(asio::io_context& ctx) : pipe(ctx) {}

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

  void start() {
    pipe.async_read_some(asio::buffer(chunk), [this](const boost::system::error_code& ec, std::size_t n) {
      if (n > 0 && !broken) {
        pending.append(chunk.data(), n);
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
      if (ec) {
        if (!pending.empty()) emit(std::move(pending));
        pending.clear();
        done = true;
        if (on_done) on_done();
        return;
      }
      start();
    });
  }
};

std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    all[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) all[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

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

void kill_group(pid_t pid) {
  if (pid > 0) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

}  // namespace

std::optional<std::string> find_in_path(const std::string& program,
                                        const std::map<std::string, std::string>& environment) {
  if (program.find('/') != std::string::npos) return program;
  std::string path;
  if (auto it = environment.find("PATH"); it != environment.end()) {
    path = it->second;
  } else if (const char* p = std::getenv("PATH")) {
    path = p;
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    auto colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    std::string dir = path.substr(start, colon - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = colon + 1;
  }
  return std::nullopt;
}

ProcessOutput run(const RunRequest& request) {
  const auto program = find_in_path(request.program, request.environment);
  if (!program) {
    throw AppError(ErrorCode::BACKUP_008,
                   fmt::format("Failed to start process '{}': {}", request.program, std::strerror(ENOENT)));
  }
  asio::io_context ctx;
  LineReader out(ctx);
  LineReader err(ctx);
  std::optional<asio::writable_pipe> in;
  if (request.input) in.emplace(ctx);
  out.replace_invalid = err.replace_invalid = request.replace_invalid_utf8;
  ProcessOutput result;
  out.on_line = [&result](std::string line) { result.stdout_text += line; };
  err.on_line = [&result, &request](std::string line) {
    std::string masked = support::redact::redact_secrets(line);
    if (request.on_stderr_line) request.on_stderr_line(trim(masked));
    result.stderr_text += masked;
  };

  struct InputFd {
    int fd = -1;
    ~InputFd() {
      if (fd >= 0) ::close(fd);
    }
  } input_fd;
  if (request.input_file && !in) input_fd.fd = open_input_file(*request.input_file);

  std::optional<bp::process> child;
  try {
    auto stdio = in ? bp::process_stdio{*in, out.pipe, err.pipe}
                    : input_fd.fd >= 0 ? bp::process_stdio{input_fd.fd, out.pipe, err.pipe}
                                       : bp::process_stdio{nullptr, out.pipe, err.pipe};
    child.emplace(ctx, bp::filesystem::path(*program), request.arguments, std::move(stdio),
                  bp::process_environment(merged_environment(request.environment)), NewSession{});
  } catch (const boost::system::system_error& e) {
    throw AppError(ErrorCode::BACKUP_008,
                   fmt::format("Failed to start process '{}': {}", request.program, e.code().message()));
  }
  const pid_t pid = child->id();
  // Whatever leaves this function early takes the child's group with it.
  struct Reaper {
    pid_t pid;
    bool active = true;
    ~Reaper() {
      if (active) kill_group(pid);
    }
  } reaper{pid};

  std::optional<std::string> write_error;
  if (in) {
    asio::async_write(*in, asio::buffer(*request.input),
                      [&in, &write_error](const boost::system::error_code& ec, std::size_t) {
                        if (ec) write_error = ec.message();
                        boost::system::error_code ignore;
                        in->close(ignore);
                      });
  }
  out.start();
  err.start();

  bool exited = false;
  bool cancelled = false;
  std::optional<boost::system::error_code> wait_error;
  const auto deadline = request.time_limit ? std::optional(std::chrono::steady_clock::now() + *request.time_limit)
                                           : std::nullopt;
  asio::steady_timer timer(ctx);
  // The watch timer goes as soon as the child and both pipes are done, so a run
  // does not wait out the rest of a tick.
  auto finish_if_done = [&] {
    if (exited && out.done && err.done) timer.cancel();
  };
  out.on_done = finish_if_done;
  err.on_done = finish_if_done;
  child->async_wait([&](const boost::system::error_code& ec, int) {
    exited = true;
    if (ec) wait_error = ec;
    finish_if_done();
  });
  std::function<void()> tick = [&] {
    if (exited && out.done && err.done) return;
    if (!cancelled && !result.timed_out) {
      if (request.cancel && request.cancel->load()) {
        cancelled = true;
        kill_group(pid);
      } else if (deadline && std::chrono::steady_clock::now() >= *deadline) {
        result.timed_out = true;
        kill_group(pid);
      }
    }
    timer.expires_after(kTick);
    timer.async_wait([&](const boost::system::error_code& ec) {
      if (ec != asio::error::operation_aborted) tick();
    });
  };
  tick();
  ctx.run();
  reaper.active = false;
  // The group may still hold grandchildren that kept a pipe open: they go too.
  if (cancelled || result.timed_out) kill_group(pid);

  if (cancelled) throw AppError::from_code(ErrorCode::BACKUP_005);
  if (write_error && !result.timed_out) {
    throw AppError(ErrorCode::BACKUP_008, fmt::format("Failed to write to process stdin: {}", *write_error));
  }
  if (wait_error) throw AppError(ErrorCode::BACKUP_008, fmt::format("Failed to wait for process: {}", wait_error->message()));
  const int native_status = child->native_exit_code();
  result.exit_code = WIFEXITED(native_status) ? WEXITSTATUS(native_status) : -1;
  return result;
}

}  // namespace quorvelin::providers::backup_restore::process_runner

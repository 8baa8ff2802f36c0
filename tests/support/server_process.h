// Child processes for the real-server fixtures: run a setup command to completion,
// or start a long-running server and stop it again. As root, the child drops to an
// unprivileged user, because PostgreSQL and MariaDB refuse to run as root.
//
// A server is told to end when the test process ends, however it ends, so a crashed
// test leaves no server behind; any thread may start one.
// Errors: std::runtime_error with the command and what went wrong.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvelin::testing {

/// The user a child runs as; absent means "as the current user".
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
};

/// "nobody" when running as root, otherwise absent. Throws when root has no nobody.
std::optional<RunAs> unprivileged_user();

/// Hands `path` (not recursively) to the user, so the child may write inside it.
void hand_over(const std::filesystem::path& path, const std::optional<RunAs>& user);

/// Runs argv[0] (a full path) to completion with stdout and stderr appended to `log`;
/// returns its exit status (-1 when killed by a signal).
int run_to_completion(const std::vector<std::string>& argv, const std::optional<RunAs>& user,
                      const std::filesystem::path& log);

/// Last `max_bytes` of a log file, for failure messages.
std::string log_tail(const std::filesystem::path& log, std::size_t max_bytes = 2000);

/// A running server process, in its own process group. Stopped on destruction.
class ServerProcess {
 public:
  ServerProcess() = default;
  ServerProcess(const std::vector<std::string>& argv, const std::optional<RunAs>& user,
                const std::filesystem::path& log);
  ~ServerProcess();
  ServerProcess(ServerProcess&& other) noexcept;
  ServerProcess& operator=(ServerProcess&& other) noexcept;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  /// False once the process has exited (reaps it).
  bool running();
  /// Sends `signal`, waits up to `grace`, then kills the group. Safe to call twice.
  void stop(int signal, std::chrono::milliseconds grace);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stop_signal_ = 15;
};

}  // namespace quorvelin::testing

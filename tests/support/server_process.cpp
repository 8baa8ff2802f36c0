/*
 * Starts, watches and ends child processes with plain POSIX calls. Both setup commands and servers
 * go through spawn(), but a setup command is forked on the calling thread and waited for at once,
 * while a server is forked on the Spawner's thread and owned by a ServerProcess. That object holds
 * the pid until the child is reaped, and pid_ is -1 whenever there is nothing left to signal or
 * wait for.
 */
#include "support/server_process.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quorvelin::testing {
namespace {

std::string describe(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

// fork + exec. Only async-signal-safe calls happen in the child.
pid_t spawn(const std::vector<std::string>& argv, const std::optional<RunAs>& user,
            const std::filesystem::path& log, bool own_group) {
  if (argv.empty()) throw std::runtime_error("spawn: empty command");
  std::vector<char*> args;
  // Built before the fork because allocating is not async-signal-safe. The pointers borrow from
  // argv, which outlives the exec.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // O_CLOEXEC drops this descriptor at exec, while the dup2 copies on 1 and 2 stay open. O_APPEND
  // keeps earlier output when several commands share a log.
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) throw std::runtime_error("cannot open log " + log.string() + ": " + std::strerror(errno));
  // Read before the fork, so the child can tell whether its parent is still the same process.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(log_fd);
    throw std::runtime_error("fork failed: " + std::string(std::strerror(errno)));
  }
  if (pid == 0) {
    if (own_group) ::setpgid(0, 0);
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    if (user) {
      // Groups go first and the uid last, since after setuid the child may no longer change its
      // groups.
      if (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0) ::_exit(126);
    }
    // Set after the user change, which clears it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent ended before prctl took effect, no signal would ever come, so the child leaves
    // by itself.
    if (::getppid() != parent) ::_exit(125);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(log_fd);
  return pid;
}

int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Servers are forked from one thread that lives as long as the process, so their
// parent-death signal fires when the process ends, not when the test thread that
// asked for them does.
class Spawner {
 public:
  // The owner pid shows whether the stored Spawner was made in this process or inherited through a
  // fork.
  static Spawner& for_this_process() {
    static std::mutex mutex;
    static Spawner* spawner = nullptr;
    static pid_t owner = 0;
    std::scoped_lock lock(mutex);
    // A forked test process has no copy of the parent's thread: give it its own.
    if (spawner == nullptr || owner != ::getpid()) {
      spawner = new Spawner();  // never destroyed: the thread runs until exit
      owner = ::getpid();
    }
    return *spawner;
  }

  // Blocks until the job has run on the Spawner thread. An exception from the job is kept in the
  // future and rethrown here, so it does not end the loop.
  pid_t run(std::function<pid_t()> job) {
    std::packaged_task<pid_t()> task(std::move(job));
    auto result = task.get_future();
    {
      std::scoped_lock lock(mutex_);
      jobs_.push_back(std::move(task));
    }
    ready_.notify_one();
    return result.get();
  }

 private:
  Spawner() { std::thread([this] { loop(); }).detach(); }

  void loop() {
    while (true) {
      std::unique_lock lock(mutex_);
      // The predicate covers spurious wake-ups and jobs queued before the thread began to wait.
      ready_.wait(lock, [this] { return !jobs_.empty(); });
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // Released before the job runs, so other threads can queue work during a fork.
      lock.unlock();
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<pid_t()>> jobs_;
};

}  // namespace

std::optional<RunAs> unprivileged_user() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) throw std::runtime_error("running as root and there is no user 'nobody' to run servers as");
  return RunAs{pw->pw_uid, pw->pw_gid};
}

void hand_over(const std::filesystem::path& path, const std::optional<RunAs>& user) {
  if (!user) return;
  if (::chown(path.c_str(), user->uid, user->gid) != 0) {
    throw std::runtime_error("chown " + path.string() + ": " + std::strerror(errno));
  }
}

int run_to_completion(const std::vector<std::string>& argv, const std::optional<RunAs>& user,
                      const std::filesystem::path& log) {
  pid_t pid = spawn(argv, user, log, false);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal can interrupt the wait; only other errors are real failures.
    if (errno != EINTR) throw std::runtime_error("waitpid failed for " + describe(argv));
  }
  return exit_status(status);
}

std::string log_tail(const std::filesystem::path& log, std::size_t max_bytes) {
  std::ifstream in(log, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  // With 5000 bytes and a limit of 2000, the text from offset 3000 on is returned; a log that
  // cannot be opened gives an empty string.
  return all.size() > max_bytes ? all.substr(all.size() - max_bytes) : all;
}

ServerProcess::ServerProcess(const std::vector<std::string>& argv, const std::optional<RunAs>& user,
                             const std::filesystem::path& log)
    : pid_(Spawner::for_this_process().run([&] { return spawn(argv, user, log, true); })) {}

ServerProcess::~ServerProcess() { stop(stop_signal_, std::chrono::seconds(30)); }

ServerProcess::ServerProcess(ServerProcess&& other) noexcept : pid_(other.pid_), stop_signal_(other.stop_signal_) {
  // Leaves the source without a process, so its destructor's stop() sends nothing.
  other.pid_ = -1;
}

ServerProcess& ServerProcess::operator=(ServerProcess&& other) noexcept {
  if (this != &other) {
    // The server held so far is stopped first, or its pid would be lost; this can block for the
    // 30-second grace period.
    stop(stop_signal_, std::chrono::seconds(30));
    pid_ = other.pid_;
    stop_signal_ = other.stop_signal_;
    other.pid_ = -1;
  }
  return *this;
}

bool ServerProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  // ECHILD means there is no such child left to wait for, so it counts as exited. Clearing pid_
  // prevents a later signal to a reused pid.
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    pid_ = -1;
    return false;
  }
  return true;
}

void ServerProcess::stop(int signal, std::chrono::milliseconds grace) {
  // Remembered even if nothing is running, because the destructor and move assignment reuse it.
  stop_signal_ = signal;
  if (!running()) return;
  ::kill(pid_, signal);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Still positive only if running() never saw the exit within the grace period. The negative pid
  // below addresses the whole group, which exists because servers are spawned with own_group set.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

}  // namespace quorvelin::testing

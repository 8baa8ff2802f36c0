#include "support/process_launch.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

extern char** environ;

namespace quorvelin::support {

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

std::optional<std::string> find_program(const std::string& program,
                                        const std::map<std::string, std::string>& environment) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  std::string path;
  if (auto it = environment.find("PATH"); it != environment.end()) {
    path = it->second;
  } else if (const char* p = std::getenv("PATH")) {
    path = p;
  } else {
    path = "/usr/bin:/bin";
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

std::vector<std::string> environment_with(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    all[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) all[k] = v;
  std::vector<std::string> out;
  out.reserve(all.size());
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

namespace {

constexpr std::size_t kChildStack = 64 * 1024;

// Children ended at exit: pid to whether it leads a group of its own.
std::mutex g_children_mutex;
std::unordered_map<pid_t, bool>& live_children() {
  static auto* children = new std::unordered_map<pid_t, bool>();
  return *children;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Fds {
  int v[2] = {-1, -1};
  ~Fds() {
    close_fd(v[0]);
    close_fd(v[1]);
  }
};

// Everything the child reads, prepared by the parent. With CLONE_VM the child
// shares our memory, so it reports a failure by writing `error` here.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* folder = nullptr;
  int stream_fd[3] = {-1, -1, -1};
  ChildGroup group = ChildGroup::ours;
  bool end_with_us = false;
  pid_t parent = 0;
  sigset_t mask{};
  volatile int error = 0;
};

// Runs between clone and exec on its own stack: async-signal-safe calls only,
// no allocation, no lock, no instrumentation that could take one.
__attribute__((noinline, no_sanitize("address", "undefined"))) int child_main(void* arg) {
  auto* plan = static_cast<ChildPlan*>(arg);
  // Handlers are ours and would run on our memory: back to defaults before
  // anything is unblocked. SIGPIPE goes back too, as a fresh program expects.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if (old.sa_handler == SIG_DFL || (old.sa_handler == SIG_IGN && sig != SIGPIPE)) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
  if (plan->end_with_us) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) {
      plan->error = errno;
      ::_exit(127);
    }
    // The launching side already went: nothing would end us any more.
    if (::getppid() != plan->parent) ::_exit(127);
  }
  if (plan->group == ChildGroup::own_session && ::setsid() < 0) {
    plan->error = errno;
    ::_exit(127);
  }
  if (plan->group == ChildGroup::own_group && ::setpgid(0, 0) != 0) {
    plan->error = errno;
    ::_exit(127);
  }
  for (int target = 0; target < 3; ++target) {
    const int fd = plan->stream_fd[target];
    if (fd < 0) continue;
    if (::dup2(fd, target) < 0) {
      plan->error = errno;
      ::_exit(127);
    }
  }
  // Nothing of ours but the three streams: a descriptor some library opened
  // without close-on-exec (a socket, a database file) must not live on in a tool.
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    for (int fd = 3; fd < 4096; ++fd) ::close(fd);
  }
  if (plan->folder != nullptr && ::chdir(plan->folder) != 0) {
    plan->error = errno;
    ::_exit(127);
  }
  ::sigprocmask(SIG_SETMASK, &plan->mask, nullptr);
  ::execve(plan->path, plan->argv, plan->envp);
  plan->error = errno;
  ::_exit(127);
}

// Our streams stay at 0..2 in the child only through dup2; a source that
// already sits there is moved up first so one dup2 cannot clobber another.
int above_standard(int fd, std::vector<int>& owned) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) throw LaunchError(errno, os_error_text(errno));
  owned.push_back(moved);
  return moved;
}

}  // namespace

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    discard();
    pid_ = other.pid_;
    grouped_ = other.grouped_;
    in_ = other.in_;
    out_ = other.out_;
    err_ = other.err_;
    pidfd_ = other.pidfd_;
    status_ = other.status_;
    listed_ = other.listed_;
    other.listed_ = false;
    other.pid_ = -1;
    other.in_ = other.out_ = other.err_ = other.pidfd_ = -1;
    other.status_.reset();
  }
  return *this;
}

Child::~Child() { discard(); }

void Child::discard() {
  close_all();
  if (pid_ > 0 && !status_) {
    kill(SIGKILL);
    wait();
  }
  close_fd(pidfd_);
  pid_ = -1;
  status_.reset();
}

void Child::close_all() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

void Child::close_in() { close_fd(in_); }
void Child::close_out() { close_fd(out_); }
void Child::close_err() { close_fd(err_); }

bool Child::reap(int options) {
  siginfo_t info{};
  // Seen ended but left unreaped, so the pid stays ours until it is off the list.
  bool gone = false;
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | options) != 0) {
    if (errno != EINTR) {
      gone = true;  // reaped elsewhere: nothing left to wait for
      break;
    }
  }
  if (!gone && info.si_pid != pid_) return false;
  if (listed_) {
    std::lock_guard lock(g_children_mutex);
    live_children().erase(pid_);
    listed_ = false;
  }
  int status = 0;
  if (!gone) {
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  status_ = status;
  return true;
}

std::optional<int> Child::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  reap(WNOHANG);
  return status_;
}

int Child::wait() {
  if (status_ || pid_ <= 0) return status_.value_or(0);
  reap(0);
  return status_.value_or(0);
}

int Child::exit_fd() {
  if (pidfd_ < 0 && pid_ > 0 && !status_) {
#ifdef SYS_pidfd_open
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ >= 0) ::fcntl(pidfd_, F_SETFD, FD_CLOEXEC);
#endif
  }
  return pidfd_;
}

void Child::kill(int signal_number) {
  // Once reaped the pid may belong to someone else.
  if (pid_ <= 0 || status_) return;
  if (grouped_) ::kill(-pid_, signal_number);
  ::kill(pid_, signal_number);
}

pid_t Child::release() {
  if (listed_) {
    std::lock_guard lock(g_children_mutex);
    live_children().erase(pid_);
    listed_ = false;
  }
  close_all();
  close_fd(pidfd_);
  const pid_t pid = status_ ? -1 : pid_;
  pid_ = -1;
  status_.reset();
  return pid;
}

Child launch(const LaunchRequest& request) {
  std::map<std::string, std::string> lookup_env;
  if (request.environment) {
    for (const auto& entry : *request.environment) {
      if (entry.rfind("PATH=", 0) == 0) lookup_env["PATH"] = entry.substr(5);
    }
  }
  const auto path = find_program(request.program, lookup_env);
  if (!path) throw LaunchError(ENOENT, os_error_text(ENOENT));

  std::vector<char*> argv;
  argv.reserve(request.arguments.size() + 2);
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const auto& a : request.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (request.environment) {
    envp.reserve(request.environment->size() + 1);
    for (const auto& e : *request.environment) envp.push_back(const_cast<char*>(e.c_str()));
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  Child child;
  std::vector<int> owned;  // descriptors only the child's copy needs
  struct OwnedCloser {
    std::vector<int>& fds;
    ~OwnedCloser() {
      for (int fd : fds) ::close(fd);
    }
  } owned_closer{owned};

  ChildPlan plan;
  const ChildStream* streams[3] = {&request.in, &request.out, &request.err};
  int* ours[3] = {&child.in_, &child.out_, &child.err_};
  int null_fd = -1;
  for (int i = 0; i < 3; ++i) {
    const auto& s = *streams[i];
    switch (s.kind) {
      case ChildStream::Kind::inherit:
        break;
      case ChildStream::Kind::null:
        if (null_fd < 0) {
          null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
          if (null_fd < 0) throw LaunchError(errno, os_error_text(errno));
          owned.push_back(null_fd);
        }
        plan.stream_fd[i] = null_fd;
        break;
      case ChildStream::Kind::pipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) throw LaunchError(errno, os_error_text(errno));
        // Standard input: the child reads p[0]; the outputs: the child writes p[1].
        const int theirs = i == 0 ? p[0] : p[1];
        *ours[i] = i == 0 ? p[1] : p[0];
        owned.push_back(theirs);
        plan.stream_fd[i] = theirs;
        break;
      }
      case ChildStream::Kind::descriptor:
        if (s.fd < 0) throw LaunchError(EBADF, os_error_text(EBADF));
        plan.stream_fd[i] = s.fd;
        break;
    }
  }
  for (int& fd : plan.stream_fd) fd = above_standard(fd, owned);

  plan.path = path->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.folder = request.working_folder.empty() ? nullptr : request.working_folder.c_str();
  plan.group = request.group;
  plan.end_with_us = request.end_with_us;
  plan.parent = ::getpid();
  sigemptyset(&plan.mask);

  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) throw LaunchError(errno, os_error_text(errno));

  // No handler of ours may run in the child before it has reset them.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const int saved_errno = errno;
  // The parent sleeps until the child has exec'ed or exited (CLONE_VFORK).
  const pid_t pid = ::clone(child_main, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_errno = errno;
  errno = saved_errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kChildStack);

  if (pid < 0) throw LaunchError(clone_errno, os_error_text(clone_errno));
  child.pid_ = pid;
  child.grouped_ = request.group != ChildGroup::ours;
  if (plan.error != 0) {
    const int error = plan.error;
    child.wait();
    throw LaunchError(error, os_error_text(error));
  }
  if (request.end_with_us) {
    std::lock_guard lock(g_children_mutex);
    live_children()[pid] = child.grouped_;
    child.listed_ = true;
  }
  return child;
}

void end_children() {
  std::lock_guard lock(g_children_mutex);
  for (const auto& [pid, grouped] : live_children()) {
    if (grouped) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

void launch_detached(const std::vector<std::string>& argv, ChildExit on_exit) {
  if (argv.empty()) throw LaunchError(EINVAL, os_error_text(EINVAL));
  LaunchRequest request;
  request.program = argv[0];
  request.arguments.assign(argv.begin() + 1, argv.end());
  Child child = launch(request);
  const pid_t pid = child.release();
  std::thread([pid, on_exit = std::move(on_exit)] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (on_exit) on_exit(status);
  }).detach();
}

}  // namespace quorvelin::support

// A real OpenSSH server for the tunnel tests, started on a free loopback port
// with its own host key and config in a temporary directory. By default it runs
// as an unprivileged user (nobody under root) that logs in by key only. Only an
// sshd run as root can check a password, so the password server runs as root and
// admits a single throw-away account whose random password is made per run.
// Plus keys made with ssh-keygen, an ssh-agent, and a TCP echo server as tunnel
// target.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "support/test_env.h"

namespace quorvelin::testing {

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool wait_for_port(int port, std::chrono::seconds limit = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // readiness poll of a child process
  }
  return false;
}

inline void keygen(const std::filesystem::path& file, const std::string& type, const std::string& passphrase,
                   const std::filesystem::path& log) {
  const int rc = run_to_completion({find_program("ssh-keygen"), "-q", "-t", type, "-N", passphrase, "-C", "test",
                                    "-f", file.string()},
                                   std::nullopt, log);
  if (rc != 0) throw std::runtime_error("ssh-keygen failed: " + log_tail(log));
}

/// Runs argv[0] with `input` on its standard input (never in argv or a file) and its
/// output appended to `log`; returns the exit status, -1 when it did not exit.
inline int run_with_stdin(const std::vector<std::string>& argv, const std::string& input,
                          const std::filesystem::path& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // A socket pair rather than a pipe, so that a child that exits early cannot
  // raise SIGPIPE in the test (MSG_NOSIGNAL).
  int fds[2];
  if (log_fd < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    if (log_fd >= 0) ::close(log_fd);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(errno));
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[0], 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[0]);
  ::close(log_fd);
  if (pid < 0) {
    ::close(fds[1]);
    throw std::runtime_error("fork failed: " + std::string(std::strerror(errno)));
  }
  std::size_t off = 0;
  while (off < input.size()) {
    const ssize_t w = ::send(fds[1], input.data() + off, input.size() - off, MSG_NOSIGNAL);
    if (w <= 0) break;
    off += static_cast<std::size_t>(w);
  }
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// A local account that exists only for one test process: named after the pid
/// (so parallel runs never share one), no home, no shell, and a random password
/// made here and handed to chpasswd on its standard input. Needs root. Removed on
/// destruction; accounts left by a test process that died are removed on the next
/// start.
class PasswordAccount {
 public:
  static constexpr const char* kPrefix = "qvpwtest";

  /// Root, and the account tools present.
  static bool possible() {
    return ::geteuid() == 0 && std::filesystem::exists("/usr/sbin/useradd") &&
           std::filesystem::exists("/usr/sbin/chpasswd") && std::filesystem::exists("/usr/sbin/userdel");
  }

  explicit PasswordAccount(const std::filesystem::path& log) : log_(log) {
    remove_orphans();
    name_ = kPrefix + std::to_string(::getpid());
    if (::getpwnam(name_.c_str()) != nullptr) remove(name_);
    const int made = run_to_completion({"/usr/sbin/useradd", "-M", "-N", "-d", "/nonexistent", "-s",
                                        "/usr/sbin/nologin", "-c", "Quorvelin SSH password test", name_},
                                       std::nullopt, log_);
    if (made != 0) throw std::runtime_error("useradd failed: " + log_tail(log_));
    password_ = random_password();
    if (run_with_stdin({"/usr/sbin/chpasswd"}, name_ + ":" + password_ + "\n", log_) != 0) {
      remove(name_);
      throw std::runtime_error("chpasswd failed: " + log_tail(log_));
    }
  }
  ~PasswordAccount() { remove(name_); }
  PasswordAccount(const PasswordAccount&) = delete;
  PasswordAccount& operator=(const PasswordAccount&) = delete;

  const std::string& name() const { return name_; }
  const std::string& password() const { return password_; }

 private:
  static std::string random_password() {
    unsigned char bytes[18];
    std::ifstream in("/dev/urandom", std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(bytes), sizeof(bytes))) throw std::runtime_error("no /dev/urandom");
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
      out += kDigits[b >> 4];
      out += kDigits[b & 15];
    }
    return out;
  }
  void remove(const std::string& name) const {
    run_to_completion({"/usr/sbin/userdel", name}, std::nullopt, log_);
  }
  void remove_orphans() const {
    std::ifstream passwd("/etc/passwd");
    std::vector<std::string> orphans;
    for (std::string line; std::getline(passwd, line);) {
      const std::string name = line.substr(0, line.find(':'));
      if (!name.starts_with(kPrefix) || name.size() == std::strlen(kPrefix)) continue;
      const std::string digits = name.substr(std::strlen(kPrefix));
      if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t owner = static_cast<pid_t>(std::stol(digits));
      if (::kill(owner, 0) != 0 && errno == ESRCH) orphans.push_back(name);
    }
    for (const auto& name : orphans) remove(name);
  }

  std::filesystem::path log_;
  std::string name_, password_;
};

struct SshdSettings {
  std::string authorized_keys;
  bool forwarding = true;
  /// Runs sshd as root, which alone can check passwords, and admits only this login.
  std::optional<std::string> root_for_login;
  bool password_authentication = true;
  /// MaxAuthTries; at 1 the server hangs up on the first failed login instead of answering it.
  int max_auth_tries = 6;
};

/// One sshd; `forwarding` false sets AllowTcpForwarding no.
class SshdServer {
 public:
  SshdServer(const std::filesystem::path& dir, const std::string& authorized_keys, bool forwarding)
      : SshdServer(dir, SshdSettings{authorized_keys, forwarding, std::nullopt, true, 6}) {}

  SshdServer(const std::filesystem::path& dir, const SshdSettings& settings) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    if (settings.root_for_login) {
      login_ = *settings.root_for_login;
      // Privilege separation needs this directory; Debian makes it only when the
      // system service starts.
      std::filesystem::create_directories("/run/sshd");
      std::filesystem::permissions("/run/sshd", std::filesystem::perms(0755));
    } else {
      user_ = unprivileged_user();
      const passwd* pw = user_ ? ::getpwuid(user_->uid) : ::getpwuid(::getuid());
      if (pw == nullptr) throw std::runtime_error("no passwd entry for the sshd user");
      login_ = pw->pw_name;
    }
    keygen(dir_ / "host_ed25519", "ed25519", "", dir_ / "keygen.log");
    std::ofstream(dir_ / "authorized_keys") << settings.authorized_keys;
    // A port found free may be taken by another socket before sshd binds it, on a busy
    // machine: then it starts again on another (five tries).
    for (int attempt = 1;; ++attempt) {
      port_ = free_loopback_port();
      std::ofstream config(dir_ / "sshd_config");
      config << "ListenAddress 127.0.0.1\nPort " << port_ << "\nHostKey " << (dir_ / "host_ed25519").string()
             << "\nAuthorizedKeysFile " << (dir_ / "authorized_keys").string()
             << "\nPidFile none\nStrictModes no\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
             << "PasswordAuthentication " << (settings.password_authentication ? "yes" : "no")
             << "\nAllowTcpForwarding " << (settings.forwarding ? "yes" : "no") << "\nMaxAuthTries "
             << settings.max_auth_tries << "\nLogLevel VERBOSE\n";
      if (settings.root_for_login) {
        config << "UsePAM no\nPermitRootLogin no\nPermitTTY no\nX11Forwarding no\nAllowUsers " << login_ << "\n";
      } else {
        config << "UsePAM yes\nPermitRootLogin yes\n";
      }
      config.close();
      for (const auto& entry : std::filesystem::directory_iterator(dir_)) hand_over(entry.path(), user_);
      hand_over(dir_, user_);
      server_ = ServerProcess({"/usr/sbin/sshd", "-D", "-e", "-f", (dir_ / "sshd_config").string()}, user_,
                              dir_ / "sshd.log");
      if (started(attempt)) break;
    }
  }

  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  const std::string& login() const { return login_; }
  /// "ssh-ed25519 AAAA..." of the host key.
  std::string host_public_key() const {
    std::istringstream in(read_text(dir_ / "host_ed25519.pub"));
    std::string type, b64;
    in >> type >> b64;
    return type + " " + b64;
  }
  std::filesystem::path host_public_key_file() const { return dir_ / "host_ed25519.pub"; }
  std::string log() const { return log_tail(dir_ / "sshd.log"); }
  /// Whether the server's log shows `text` within `limit`: it may write its
  /// account of a login after the client already has the answer.
  bool logged(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (read_text(dir_ / "sshd.log").find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling another process's log
    }
    return true;
  }

 private:
  // Whether this sshd listens on port_ (its own log says so, not only a connect that another
  // server could answer); false when it stopped because the port was taken.
  bool started(int attempt) {
    const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(port_) + ".";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      const std::string log = read_text(dir_ / "sshd.log");
      if (log.find(listening) != std::string::npos && wait_for_port(port_)) return true;
      if (!server_.running()) {
        if (attempt < 5 && log.find("Address already in use") != std::string::npos) {
          std::filesystem::remove(dir_ / "sshd.log");
          return false;
        }
        throw std::runtime_error("sshd did not start: " + log_tail(dir_ / "sshd.log"));
      }
      if (std::chrono::steady_clock::now() > end) throw std::runtime_error("sshd did not start: " + log_tail(dir_ / "sshd.log"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling another process's log
    }
  }

  std::filesystem::path dir_;
  std::optional<RunAs> user_;
  std::string login_;
  int port_ = 0;
  ServerProcess server_;
};

/// Kills every other process holding an established TCP socket whose local port
/// is `port`: the per-connection sshd processes, which leave the server's process
/// group and so outlive the server. Needs the rights to signal them.
inline void kill_tcp_servers_on(std::uint16_t port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto local_port = std::stoul(local.substr(local.find(':') + 1), nullptr, 16);
      if (state == "01" && local_port == port) inodes.insert("socket:[" + inode + "]");
    }
  }
  for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
    const std::string name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos || std::stol(name) == ::getpid()) continue;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", ec)) {
      std::error_code link_ec;
      if (inodes.contains(std::filesystem::read_symlink(fd.path(), link_ec).string())) {
        ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
        break;
      }
    }
  }
}

/// ssh-agent on a socket of its own.
class SshAgent {
 public:
  explicit SshAgent(const std::filesystem::path& dir) : socket_(dir / "agent.sock") {
    agent_ = ServerProcess({find_program("ssh-agent"), "-D", "-a", socket_.string()}, std::nullopt, dir / "agent.log");
    for (int i = 0; i < 200 && !std::filesystem::exists(socket_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));  // readiness poll of a child process
    }
    if (!std::filesystem::exists(socket_)) throw std::runtime_error("ssh-agent did not start");
  }
  void add(const std::filesystem::path& key, const std::filesystem::path& log) const {
    setenv("SSH_AUTH_SOCK", socket_.c_str(), 1);
    if (run_to_completion({find_program("ssh-add"), "-q", key.string()}, std::nullopt, log) != 0) {
      throw std::runtime_error("ssh-add failed: " + log_tail(log));
    }
  }
  const std::filesystem::path& socket() const { return socket_; }

 private:
  std::filesystem::path socket_;
  ServerProcess agent_;
};

/// Echoes every byte back and closes its side after the client's end-of-file.
class EchoServer {
 public:
  EchoServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("echo server bind failed");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        accepted_.fetch_add(1);
        std::thread([fd] {
          char buf[16384];
          ssize_t n;
          while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) {
            ssize_t off = 0;
            while (off < n) {
              const ssize_t w = ::send(fd, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
              if (w <= 0) break;
              off += w;
            }
          }
          ::close(fd);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

/// Connects to 127.0.0.1:port; -1 when refused.
inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// Sends `data`, half-closes, and returns everything read until the peer closes.
inline std::string round_trip(std::uint16_t port, const std::string& data) {
  const int fd = connect_loopback(port);
  if (fd < 0) return "<refused>";
  std::thread writer([fd, &data] {
    std::size_t off = 0;
    while (off < data.size()) {
      const ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<std::size_t>(w);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::string out;
  char buf[16384];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  writer.join();
  ::close(fd);
  return out;
}

}  // namespace quorvelin::testing

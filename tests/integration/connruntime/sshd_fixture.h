// A real OpenSSH server for the tunnel tests, started on a free loopback port
// with its own host key and config in a temporary directory, run as an
// unprivileged user (nobody under root) that logs in by key only; plus keys
// made with ssh-keygen, an ssh-agent, and a TCP echo server as tunnel target.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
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

/// One sshd; `forwarding` false sets AllowTcpForwarding no.
class SshdServer {
 public:
  SshdServer(const std::filesystem::path& dir, const std::string& authorized_keys, bool forwarding) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    user_ = unprivileged_user();
    const passwd* pw = user_ ? ::getpwuid(user_->uid) : ::getpwuid(::getuid());
    if (pw == nullptr) throw std::runtime_error("no passwd entry for the sshd user");
    login_ = pw->pw_name;
    keygen(dir_ / "host_ed25519", "ed25519", "", dir_ / "keygen.log");
    std::ofstream(dir_ / "authorized_keys") << authorized_keys;
    port_ = free_loopback_port();
    std::ofstream(dir_ / "sshd_config")
        << "ListenAddress 127.0.0.1\nPort " << port_ << "\nHostKey " << (dir_ / "host_ed25519").string()
        << "\nAuthorizedKeysFile " << (dir_ / "authorized_keys").string()
        << "\nPidFile none\nStrictModes no\nUsePAM yes\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
        << "PubkeyAuthentication yes\nPermitRootLogin yes\nAllowTcpForwarding " << (forwarding ? "yes" : "no")
        << "\nLogLevel VERBOSE\n";
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) hand_over(entry.path(), user_);
    hand_over(dir_, user_);
    server_ = ServerProcess({"/usr/sbin/sshd", "-D", "-e", "-f", (dir_ / "sshd_config").string()}, user_,
                            dir_ / "sshd.log");
    if (!wait_for_port(port_)) throw std::runtime_error("sshd did not start: " + log_tail(dir_ / "sshd.log"));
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

 private:
  std::filesystem::path dir_;
  std::optional<RunAs> user_;
  std::string login_;
  int port_ = 0;
  ServerProcess server_;
};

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

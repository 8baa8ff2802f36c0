// Calling off a connect whose SSH tunnel is still opening: against an SSH server
// that takes the connection and never says its banner, the cancelled test (or the
// connection disconnected while it connects) answers "cancelled" at once, long
// before its time-out, and its socket to the SSH server is closed; a second one
// opening beside it against the same server is not touched and runs on to its own
// time-out.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/counting_listener.h"
#include "support/headless_client.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Accepts and says nothing; tells how many of its connections the client still holds.
class SilentSshServer {
 public:
  SilentSshServer() : fd_(listen_on_loopback(port_)) {
    thread_ = std::thread([this] {
      std::vector<pollfd> held;
      while (!stop_) {
        std::vector<pollfd> waits{{fd_, POLLIN, 0}};
        waits.insert(waits.end(), held.begin(), held.end());
        if (::poll(waits.data(), waits.size(), 50) <= 0) continue;
        if (waits[0].revents & POLLIN) {
          const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) {
            held.push_back({c, POLLIN, 0});
            ++accepted_;
          }
        }
        // A client that sends its banner is still there; one that closed reads 0.
        for (std::size_t i = 1; i < waits.size(); ++i) {
          if ((waits[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
          char buffer[512];
          const ssize_t n = ::recv(waits[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
          if (n > 0) continue;
          ::close(waits[i].fd);
          std::erase_if(held, [fd = waits[i].fd](const pollfd& p) { return p.fd == fd; });
        }
        open_ = static_cast<int>(held.size());
      }
      for (const pollfd& p : held) ::close(p.fd);
    });
  }
  ~SilentSshServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }
  int open() const { return open_; }
  // True once `want` holds, within `limit`.
  bool wait_for(const std::function<bool()>& want, std::chrono::milliseconds limit) const {
    const auto until = Clock::now() + limit;
    while (!want()) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  int port_ = 0;
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::thread thread_;
};

Json tunnelled_config(int ssh_port, int timeout_ms) {
  return {{"type", "postgresql"},
          {"host", "10.255.255.1"},
          {"port", 5432},
          {"database", "x"},
          {"connectionTimeout", timeout_ms},
          {"auth", {{"type", "password"}, {"username", "u"}, {"password", "pw"}}},
          {"sshTunnel",
           {{"enabled", true},
            {"host", "127.0.0.1"},
            {"port", ssh_port},
            {"username", "u"},
            {"authMethod", "password"},
            {"password", "ssh-pw"}}}};
}

TEST(TunnelCancel, CallingOffAnOpeningTunnelEndsThatOneAlone) {
  SilentSshServer ssh;
  TempDir home;
  HeadlessClient driver(home.path());
  struct Case {
    const char* name;
    bool saved;  // a saved connection's connect, ended by its disconnect; else a test and its cancel
  } cases[] = {{"a connection test, cancelled", false}, {"a connect, disconnected", true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = ssh.accepted();
    // The one called off waits 30 s by its own limit; the bystander 4 s.
    const Json victim = {{"name", "v" + std::to_string(++n)}, {"type", "postgresql"}, {"config", tunnelled_config(ssh.port(), 30000)}};
    const Json bystander = {{"name", "b" + std::to_string(n)}, {"type", "postgresql"}, {"config", tunnelled_config(ssh.port(), 4000)}};
    std::string victim_id;
    int victim_call = 0, bystander_call = 0;
    const auto started = Clock::now();
    if (c.saved) {
      auto created = driver.call("connections_create", {{"data", victim}});
      ASSERT_TRUE(created.ok) << created.value;
      victim_id = created.value.value("id", "");
      auto other = driver.call("connections_create", {{"data", bystander}});
      ASSERT_TRUE(other.ok) << other.value;
      victim_call = driver.send("connections_connect", {{"id", victim_id}});
      bystander_call = driver.send("connections_connect", {{"id", other.value.value("id", "")}});
    } else {
      victim_call = driver.send("connections_test", {{"request", victim}, {"testId", "t-victim" + std::to_string(n)}});
      bystander_call = driver.send("connections_test", {{"request", bystander}, {"testId", "t-bystander" + std::to_string(n)}});
    }
    // Both tunnels hold a socket to the server, waiting for its banner.
    ASSERT_TRUE(ssh.wait_for([&] { return ssh.accepted() >= before + 2 && ssh.open() >= 2; }, 10s));
    const auto cancelled_at = Clock::now();
    const DriverAnswer called_off =
        c.saved ? driver.call("connections_disconnect", {{"id", victim_id}})
                : driver.call("connections_cancel_test", {{"testId", "t-victim" + std::to_string(n)}});
    EXPECT_TRUE(called_off.ok) << called_off.value;
    const DriverAnswer answer = driver.wait_answer(victim_call, 60s);
    EXPECT_FALSE(answer.ok);
    EXPECT_LT(Clock::now() - cancelled_at, 2s);
    const std::string text = answer.value.dump();
    EXPECT_NE(text.find("cancelled"), std::string::npos) << text;
    EXPECT_EQ(text.find("ssh-pw"), std::string::npos);
    // Its socket is gone; the bystander's is still there.
    EXPECT_TRUE(ssh.wait_for([&] { return ssh.open() == 1; }, 2s)) << ssh.open();
    const DriverAnswer other = driver.wait_answer(bystander_call, 60s);
    const auto other_took = Clock::now() - started;
    EXPECT_FALSE(other.ok);
    EXPECT_GE(other_took, 3500ms);
    EXPECT_NE(other.value.dump().find("connect timeout of 4 s"), std::string::npos) << other.value;
    EXPECT_EQ(other.value.dump().find("cancelled"), std::string::npos) << other.value;
    EXPECT_TRUE(ssh.wait_for([&] { return ssh.open() == 0; }, 2s)) << ssh.open();
  }
  EXPECT_EQ(driver.close_and_wait(), 0);
}

}  // namespace
}  // namespace quorvelin::testing

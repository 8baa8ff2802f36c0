// The connection's time-out reaches every engine's connect: against a listener that
// takes the TCP connection and then never says a word (no greeting, no TLS answer),
// each connect gives up within the time-out the connection asks for, far sooner
// than the 30 s default, and says it timed out, whether a form is tested or a saved
// connection is connected.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/counting_listener.h"
#include "support/headless_client.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

using namespace std::chrono_literals;

TEST(ConnectTimeout, ASilentServerFailsWithinTheConnectionsTimeOut) {
  int port = 0;
  const int silent = listen_on_loopback(port);  // never accepts: the kernel completes the handshake
  TempDir home;
  HeadlessClient driver(home.path());
  const Json tls_require = {{"mode", "require"}};
  const Json no_tls = {{"mode", "disable"}};
  struct Case {
    const char* name;
    Json config;
    const char* says;
  } cases[] = {
      {"Redis with TLS, the pool's time-out", {{"type", "redis"}, {"ssl", tls_require}, {"connectionPooling", {{"connectionTimeout", 2000}}}}, "timeout after 2 seconds"},
      {"Redis in plain text", {{"type", "redis"}, {"connectionTimeout", 2000}}, "timeout after 2 seconds"},
      {"PostgreSQL with TLS", {{"type", "postgresql"}, {"database", "x"}, {"ssl", tls_require}, {"connectionPooling", {{"connectionTimeout", 2000}}}}, "timeout expired"},
      {"MariaDB", {{"type", "mariadb"}, {"ssl", no_tls}, {"connectionPooling", {{"connectionTimeout", 2000}}}}, "did not answer within the connect timeout of 2 s"},
      {"MariaDB with TLS", {{"type", "mariadb"}, {"ssl", tls_require}, {"connectionTimeout", 2000}}, "did not answer within the connect timeout of 2 s"},
      {"ClickHouse over HTTPS", {{"type", "clickhouse"}, {"ssl", tls_require}, {"connectionPooling", {{"connectionTimeout", 2000}}}}, "Timeout was reached"},
      {"ClickHouse, the smaller of two", {{"type", "clickhouse"}, {"connectionTimeout", 60000}, {"connectionPooling", {{"connectionTimeout", 2000}}}}, "Timeout was reached"},
  };
  // The test of an unsaved form and the connect of a saved connection each meet the
  // same silence and give up the same way.
  int saved = 0;
  for (const Case& c : cases) {
    Json config = c.config;
    config["host"] = "127.0.0.1";
    config["port"] = port;
    config["auth"] = {{"type", "password"}, {"username", "u"}, {"password", "pw"}};
    const Json form = {{"name", "t" + std::to_string(++saved)}, {"type", config["type"]}, {"config", config}};
    auto created = driver.call("connections_create", {{"data", form}});
    ASSERT_TRUE(created.ok) << created.value.dump();
    const std::string id = created.value.value("id", "");
    for (const bool connect : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (connect ? ", connections_connect" : ", connections_test"));
      const auto started = std::chrono::steady_clock::now();
      DriverAnswer answer = connect ? driver.call("connections_connect", {{"id", id}}, 60s)
                                    : driver.call("connections_test", {{"request", form}}, 60s);
      const auto took = std::chrono::steady_clock::now() - started;
      EXPECT_FALSE(answer.ok);
      EXPECT_GE(took, 1500ms);
      EXPECT_LT(took, 8s);
      EXPECT_NE(answer.value.dump().find(c.says), std::string::npos) << answer.value;
      EXPECT_EQ(answer.value.value("message", std::string()).find("pw"), std::string::npos);
    }
  }
  ::close(silent);
  EXPECT_EQ(driver.close_and_wait(), 0);
}

// An SSH server that takes the connection and says its banner, then nothing: the
// key exchange waits on it.
class BannerThenSilence {
 public:
  BannerThenSilence() : fd_(listen_on_loopback(port_)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        const char banner[] = "SSH-2.0-OpenSSH_9.2\r\n";
        (void)!::send(c, banner, sizeof banner - 1, MSG_NOSIGNAL);
        held_.push_back(c);
      }
      for (const int c : held_) ::close(c);
    });
  }
  ~BannerThenSilence() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int port_ = 0;
  int fd_;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread thread_;
};

// The tunnel is the first step of the connect, so the connection's time-out bounds
// it as well, both before the server's banner and in the key exchange after it.
TEST(ConnectTimeout, TheSshTunnelGivesUpWithinTheConnectionsTimeOut) {
  int silent_port = 0;
  const int silent = listen_on_loopback(silent_port);
  BannerThenSilence banner;
  TempDir home;
  HeadlessClient driver(home.path());
  struct Case {
    const char* name;
    int port;
    int timeout_ms;
  } cases[] = {
      {"no banner, 2 s", silent_port, 2000},
      {"no banner, 4 s", silent_port, 4000},
      {"banner, then no key exchange, 2 s", banner.port(), 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json config = {{"type", "postgresql"},
                         {"host", "10.255.255.1"},
                         {"port", 5432},
                         {"database", "x"},
                         {"connectionTimeout", c.timeout_ms},
                         {"auth", {{"type", "password"}, {"username", "u"}, {"password", "pw"}}},
                         {"sshTunnel",
                          {{"enabled", true},
                           {"host", "127.0.0.1"},
                           {"port", c.port},
                           {"username", "u"},
                           {"authMethod", "password"},
                           {"password", "ssh-pw"}}}};
    const Json form = {{"name", "s"}, {"type", "postgresql"}, {"config", config}};
    const auto started = std::chrono::steady_clock::now();
    DriverAnswer answer = driver.call("connections_test", {{"request", form}}, 60s);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(answer.ok);
    EXPECT_GE(took, std::chrono::milliseconds(c.timeout_ms) - 500ms);
    EXPECT_LT(took, std::chrono::milliseconds(c.timeout_ms) + 4s);
    const std::string text = answer.value.dump();
    EXPECT_NE(text.find("SSH"), std::string::npos) << text;
    EXPECT_NE(text.find("connect timeout of " + std::to_string(c.timeout_ms / 1000) + " s"), std::string::npos) << text;
    EXPECT_EQ(text.find("ssh-pw"), std::string::npos);
  }
  ::close(silent);
  EXPECT_EQ(driver.close_and_wait(), 0);
}

}  // namespace
}  // namespace quorvelin::testing

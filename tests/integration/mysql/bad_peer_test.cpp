// A server that misbehaves, through a loopback relay in front of the real MariaDB:
// a relay that cuts the connection mid-result, one that closes at once, and a
// listener that never answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "mysql_fixture.h"

namespace quorvelin::providers::mysql::test {
namespace {

using namespace std::chrono_literals;

// sin_port stays 0, so the kernel picks a free port on bind and getsockname reads it back into
// port. Relays can therefore run side by side without a fixed number. The caller owns the returned
// descriptor.
int listen_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Returns -1 when the connection fails, after closing its own socket; otherwise the caller owns
// the descriptor. pump() treats -1 as having no server side.
int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// Accepts connections and, per mode, relays them to the server, closes them at
/// once, or holds them silently. cut() ends every relayed connection.
class Relay {
 public:
  enum class Mode { Forward, CloseAtOnce, Silent };
  Relay(int target_port, Mode mode) : target_(target_port), mode_(mode) {
    // The listener is set up before the thread starts, so port_ is settled before run() or a
    // caller of port() can depend on it.
    listener_ = listen_loopback(port_);
    thread_ = std::thread([this] { run(); });
  }
  // The thread is joined before the listener is closed, because run() polls that descriptor. run()
  // in turn joins its pumps, so none of these threads uses the object once the destructor ends.
  ~Relay() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  // The flag is never reset: a connection accepted later skips the loop in pump() and is closed
  // straight away, so reconnecting through the same relay fails too.
  void cut() { cut_ = true; }

 private:
  void run() {
    std::vector<std::thread> pumps;
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The 50 ms limit lets the loop notice stop_ even when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      if (mode_ == Mode::CloseAtOnce) {
        ::close(client);
        continue;
      }
      pumps.emplace_back([this, client] { pump(client); });
    }
    for (auto& t : pumps) t.join();
  }
  void pump(int client) {
    int server = mode_ == Mode::Forward ? connect_loopback(target_) : -1;
    char buf[16384];
    while (!stop_ && !cut_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      // Without a server side just the first entry is polled, since the second then holds
      // descriptor -1.
      int n = ::poll(fds, server >= 0 ? 2 : 1, 50);
      if (n <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2 && server >= 0; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        // End of stream, a read error and a short write all end the relay. Both descriptors are
        // then closed, so each side sees the loss of the other.
        if (got <= 0 || ::write(i == 0 ? server : client, buf, static_cast<std::size_t>(got)) != got) done = true;
      }
      // In Silent mode nothing is read from the client: it is held until it hangs up, or until
      // stop_ or cut_ is set.
      if (server < 0 && (fds[0].revents & (POLLHUP | POLLERR))) done = true;
      if (done) break;
    }
    ::close(client);
    if (server >= 0) ::close(server);
  }

  int target_;
  Mode mode_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::thread thread_;
};

class MysqlBadPeer : public testing::MariadbTest {
 protected:
  std::string url_to(int port) {
    return "mysql://" + server().user() + ":" + server().password() + "@127.0.0.1:" + std::to_string(port) + "/" +
           database();
  }
};

TEST_F(MysqlBadPeer, ConnectionCutMidResultKeepsDeliveredRows) {
  // Declared before p, so p is destroyed first, while the relay still runs.
  Relay relay(server().port(), Relay::Mode::Forward);
  MySqlProvider p(domain::ProviderSettings::defaults(), Flavour::MariaDb);
  p.connect(url_to(relay.port()));
  std::size_t delivered = 0;
  auto started = std::chrono::steady_clock::now();
  std::string error = error_of([&] {
    p.execute_read_streaming("SELECT a.seq, REPEAT('x', 200) FROM seq_1_to_200000 a", {}, 1000,
                             [&](const domain::QueryResult& batch) {
                               delivered += batch.rows.size();
                               // Batches of 25 and 100 rows reach 125 on the second call. Rows
                               // already buffered may still arrive after the cut, hence the loose
                               // upper bound below; the whole result is about 40 MB.
                               if (delivered >= 125) relay.cut();
                             },
                             std::optional<domain::QueryId>("cut"));
  });
  EXPECT_EQ(error.rfind("CONN_011 ", 0), 0u) << error;
  EXPECT_GE(delivered, 125u);
  EXPECT_LT(delivered, 200000u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // The cut connection was discarded: the provider opens a new one when it can.
  EXPECT_FALSE(p.ping());
  p.disconnect();
}

TEST_F(MysqlBadPeer, PeersThatCloseOrNeverAnswerFailInBoundedTime) {
  struct Case {
    Relay::Mode mode;
    const char* name;
  };
  for (Case c : {Case{Relay::Mode::CloseAtOnce, "closes at once"}, Case{Relay::Mode::Silent, "never answers"}}) {
    SCOPED_TRACE(c.name);
    Relay relay(server().port(), c.mode);
    domain::ProviderSettings settings = domain::ProviderSettings::defaults();
    // The 10 s check below leaves room above this limit for the peer that never answers.
    settings.acquire_timeout = 2s;
    MySqlProvider p(settings, Flavour::MySql);
    auto started = std::chrono::steady_clock::now();
    std::string error = error_of([&] { p.connect_with_config(url_to(relay.port()), settings); });
    EXPECT_EQ(error.rfind("CONN_001 Failed to create connection pool: ", 0), 0u) << error;
    // The URL carries the password, so the message built from the failure must not repeat it.
    EXPECT_EQ(error.find(server().password()), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_FALSE(p.is_connected());
  }
}

}  // namespace
}  // namespace quorvelin::providers::mysql::test

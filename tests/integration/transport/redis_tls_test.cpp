// Redis TLS modes through the headless driver against a real Redis 7 with TLS on:
// `require` verifies the server against a CA it is given, as libpq and the MySQL
// client do, and still connects without one; an encrypted client key opens with
// its pass phrase, and only with it.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/counting_listener.h"
#include "support/headless_client.h"
#include "support/redis_server.h"
#include "support/server_process.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs openssl with the given arguments and waits for it. A non-zero exit throws with the tail of
// openssl.log from `dir`, so a key that could not be converted stops the test here and does not
// show up later as a puzzling connect failure.
void run_openssl(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{find_program("openssl")};
  argv.insert(argv.end(), args.begin(), args.end());
  if (run_to_completion(argv, std::nullopt, dir / "openssl.log") != 0)
    throw std::runtime_error("openssl failed: " + log_tail(dir / "openssl.log"));
}

// The form serves both connections_test, as its request, and connections_create, as its data. The
// password must stay equal to the requirepass the servers here are started with.
Json redis_form(const RedisServer& server, const Json& ssl) {
  return {{"name", "r"},
          {"type", "redis"},
          {"config",
           {{"type", "redis"},
            {"host", "127.0.0.1"},
            {"port", server.port()},
            {"auth", {{"type", "password"}, {"password", "pw"}}},
            {"ssl", ssl}}}};
}

// The first three rows share the mode and differ only in the CA: none connects, the right one
// connects, a foreign one is refused. A client that ignored the CA under require would pass the
// first two and fail the third.
TEST(RedisTls, RequireVerifiesAgainstAGivenCa) {
  if (!redis_available()) GTEST_SKIP() << "redis-server not installed";
  RedisServer server({{"requirepass pw"}, true, "pw"});
  const RedisTlsFiles& f = server.tls();
  TempDir home;
  HeadlessClient driver(home.path());
  struct Case {
    const char* name;
    std::string mode;
    // With nullopt the caCert key is left out of the config altogether, which is not the same as
    // sending an empty path.
    std::optional<std::string> ca;
    bool connects;
  } cases[] = {
      {"require without a CA", "require", std::nullopt, true},
      {"require with the server's CA", "require", f.ca_cert.string(), true},
      {"require with another CA", "require", f.other_ca_cert.string(), false},
      {"verify-full with another CA", "verify-full", f.other_ca_cert.string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The client certificate and key go along in each row, so a refusal can't be put down to their
    // absence; only the mode and the CA vary.
    Json ssl = {{"mode", c.mode}, {"clientCert", f.client_cert.string()}, {"clientKey", f.client_key.string()}};
    if (c.ca) ssl["caCert"] = *c.ca;
    const Json form = {{"name", "r"},
                       {"type", "redis"},
                       {"config",
                        {{"type", "redis"},
                         {"host", "127.0.0.1"},
                         {"port", server.port()},
                         {"auth", {{"type", "password"}, {"password", "pw"}}},
                         {"ssl", ssl}}}};
    DriverAnswer answer = driver.call("connections_test", {{"request", form}}, 30s);
    EXPECT_EQ(answer.ok, c.connects) << answer.value;
    if (!c.connects) {
      // A refused row must fail on the certificate check itself. Looking at `ok` alone would also
      // accept a wrong port or a rejected password.
      EXPECT_NE(answer.value.dump().find("certificate verify failed"), std::string::npos) << answer.value;
    }
  }
  EXPECT_EQ(driver.close_and_wait(), 0);
}

// The server demands a client certificate, so a connect succeeds only when the key
// was really opened; both encrypted PEM forms are tried, with the pass phrase wrong,
// missing and right.
TEST(RedisTls, AnEncryptedClientKeyOpensWithItsPassPhrase) {
  if (!redis_available()) GTEST_SKIP() << "redis-server not installed";
  RedisServer server({{"requirepass pw"}, true, "pw"});
  const RedisTlsFiles& f = server.tls();
  TempDir keys;
  const std::string pass = "k3y-phrase";
  const fs::path pkcs8 = keys.path() / "pkcs8.key";
  const fs::path legacy = keys.path() / "legacy.key";
  // Rewrites the server's client key as an encrypted PKCS#8 file. It is the same key as before, so
  // it still matches the client certificate used in the rows below.
  run_openssl(keys.path(), {"pkcs8", "-topk8", "-in", f.client_key.string(), "-out", pkcs8.string(), "-passout",
                            "pass:" + pass, "-v2", "aes-256-cbc"});
  // The ec command writes the older PEM form, where the encryption is described in header lines
  // within the file. It reads EC keys only, so the client key has to be one.
  run_openssl(keys.path(), {"ec", "-in", f.client_key.string(), "-aes256", "-out", legacy.string(), "-passout",
                            "pass:" + pass});
  TempDir home;
  HeadlessClient driver(home.path());
  struct Case {
    const char* name;
    fs::path key;
    // Three states matter: the right phrase, a wrong one, and nullopt, where clientKeyPassword is
    // not sent at all.
    std::optional<std::string> pass_phrase;
    bool connects;
    const char* says;
  } cases[] = {
      {"PKCS#8 with its pass phrase", pkcs8, pass, true, ""},
      {"traditional PEM with its pass phrase", legacy, pass, true, ""},
      {"PKCS#8 with a wrong pass phrase", pkcs8, std::string("wrong-phrase"), false, "VALID_007"},
      {"traditional PEM without a pass phrase", legacy, std::nullopt, false, "VALID_007"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json ssl = {{"mode", "verify-full"},
                {"caCert", f.ca_cert.string()},
                {"clientCert", f.client_cert.string()},
                {"clientKey", c.key.string()}};
    if (c.pass_phrase) ssl["clientKeyPassword"] = *c.pass_phrase;
    const Json form = redis_form(server, ssl);
    DriverAnswer answer = driver.call("connections_test", {{"request", form}}, 30s);
    EXPECT_EQ(answer.ok, c.connects) << answer.value;
    const std::string text = answer.value.dump();
    if (!c.connects) {
      // Wrong and missing phrase must give the same code, VALID_007, so a key that can't be opened
      // is told apart from a failed connect to the server.
      EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
    EXPECT_EQ(text.find(pass), std::string::npos) << "the pass phrase appears in the answer";
    // A saved connection takes the same path from its stored, encrypted secrets.
    if (c.connects) {
      auto created = driver.call("connections_create", {{"data", form}});
      ASSERT_TRUE(created.ok) << created.value;
      const std::string id = created.value.value("id", "");
      DriverAnswer connected = driver.call("connections_connect", {{"id", id}}, 30s);
      EXPECT_TRUE(connected.ok) << connected.value;
      EXPECT_TRUE(driver.call("connections_disconnect", {{"id", id}}).ok);
    }
  }
  EXPECT_EQ(driver.close_and_wait(), 0);
}

// A peer that reads the TLS hello and hangs up: the close is the cause named.
class ClosesMidHandshake {
 public:
  // The thread starts in the constructor's body, once the members it reads, fd_ and stop_, are
  // initialised.
  ClosesMidHandshake() : fd_(listen_on_loopback(port_)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit lets the loop look at stop_ again when nobody connects. A plain blocking
        // accept would leave the destructor's join waiting for one more client.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        pollfd in{c, POLLIN, 0};
        char hello[4096];
        // The hello is read before the close on purpose: on Linux, closing a socket with unread
        // data sends a reset, and the client would then see an error in place of an orderly end.
        // The wait is capped at 5 s, so a client that sends nothing cannot hold the thread for
        // good. The `!` keeps the compiler from warning about the unused result.
        if (::poll(&in, 1, 5000) > 0) (void)!::recv(c, hello, sizeof hello, 0);
        ::close(c);
      }
    });
  }
  ~ClosesMidHandshake() {
    // The order matters: the thread uses fd_ until it is joined, so closing the listener sooner
    // could have it polling a closed descriptor, or one already reused for something else.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  // Must stay declared above fd_: members are initialised in this order, and the call that sets
  // fd_ is also handed port_. The other way round, the `= 0` would wipe the port it stored.
  int port_ = 0;
  int fd_;
  // Atomic because the destructor's thread writes it while the worker reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(RedisTls, AFailedHandshakeNamesItsCause) {
  if (!redis_available()) GTEST_SKIP() << "redis-server not installed";
  RedisServer plain({{"requirepass pw"}, false, "pw"});
  ClosesMidHandshake closer;
  TempDir home;
  HeadlessClient driver(home.path());
  struct Case {
    const char* name;
    int port;
    // The limit is also sent as connectionTimeout; both values stay below the 30 s the driver call
    // is given, so the connection's own message arrives first.
    int timeout_ms;
    const char* says;
  } cases[] = {
      {"a server that hangs up mid-handshake", closer.port(), 10000, "closed the connection during the handshake"},
      {"a real Redis without TLS", plain.port(), 2000, "does it have TLS enabled?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json form = {{"name", "r"},
                       {"type", "redis"},
                       {"config",
                        {{"type", "redis"},
                         {"host", "127.0.0.1"},
                         {"port", c.port},
                         {"connectionTimeout", c.timeout_ms},
                         {"auth", {{"type", "password"}, {"password", "pw"}}},
                         {"ssl", {{"mode", "require"}}}}}};
    DriverAnswer answer = driver.call("connections_test", {{"request", form}}, 30s);
    EXPECT_FALSE(answer.ok);
    const std::string text = answer.value.dump();
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    // No certificate or key file is configured in either row, so an answer about missing PEM data
    // would name a cause that has nothing to do with the failure.
    EXPECT_EQ(text.find("no PEM data"), std::string::npos) << text;
  }
  EXPECT_EQ(driver.close_and_wait(), 0);
}

}  // namespace
}  // namespace quorvelin::testing

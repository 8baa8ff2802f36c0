// Our RESP client against a real redis-server (plain, password, ACL, TLS with
// client certificates, every RESP3 kind) and against a scripted peer that
// misbehaves on purpose.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "resp/connection.h"
#include "support/redis_server.h"

namespace quorvelin::testing {
namespace {

using namespace std::chrono_literals;
using resp::Connection;
using resp::ErrorKind;
using resp::ReplyKind;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::unique_ptr<Connection> open(const resp::ConnectionInfo& info, std::chrono::milliseconds within = 5s) {
  return Connection::open(info, resp::Clock::now() + within);
}

ErrorKind open_failure(const resp::ConnectionInfo& info, std::string* message = nullptr) {
  try {
    auto c = open(info);
    c->checked({"PING"});  // a refused client certificate shows on the first read
  } catch (const resp::Error& e) {
    if (message) *message = e.what();
    return e.kind();
  }
  ADD_FAILURE() << "connection was accepted";
  return ErrorKind::kUrl;
}

class RespClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_REDIS();
  }
};

TEST_F(RespClientTest, PlainCommandsPipelinesAndTransactions) {
  RedisServer server;
  auto c = open(resp::parse_url(server.url() + "/2"));
  const std::string binary("a\0b\r\n\"'\xff", 8);
  EXPECT_EQ(c->checked({"SET", "k y", binary}).str, "OK");
  EXPECT_EQ(server.cli({"-n", "2", "--no-raw", "STRLEN", "k y"}), "(integer) 8\n");  // SELECT 2 at open
  EXPECT_EQ(c->checked({"GET", "k y"}).str, binary);

  auto replies = c->pipeline({{"INCR", "n"}, {"INCR", "n"}, {"LPUSH"}});
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[1].integer, 2);
  EXPECT_TRUE(replies[2].is_error());
  EXPECT_TRUE(c->usable());  // an error reply keeps the stream in step

  auto tx = c->transaction({{"SET", "t", "1"}, {"INCR", "t"}});
  ASSERT_EQ(tx.size(), 4u);
  EXPECT_EQ(tx[0].str, "OK");
  EXPECT_EQ(tx[1].str, "QUEUED");
  ASSERT_EQ(tx[3].kind, ReplyKind::kArray);
  EXPECT_EQ(tx[3].elements[1].integer, 2);

  EXPECT_THROW(c->checked({"NOSUCHCOMMAND"}), resp::Error);
  EXPECT_EQ(c->checked({"PING"}).str, "PONG");
}

TEST_F(RespClientTest, PasswordsAndAclUsers) {
  RedisServer server({{"requirepass s3cret", "user alice on >apw ~* &* +@all -set"}, false, "s3cret"});
  auto info = resp::parse_url(server.url());
  {
    auto anonymous = open(info);  // opens; the server refuses commands
    const auto r = anonymous->command({"DBSIZE"});
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error_code(), "NOAUTH");
  }
  std::string message;
  EXPECT_EQ(open_failure(resp::parse_url("redis://:wrong@127.0.0.1:" + std::to_string(server.port())), &message),
            ErrorKind::kAuth);
  EXPECT_TRUE(message.starts_with("WRONGPASS")) << message;
  EXPECT_EQ(message.find("wrong"), std::string::npos) << "the password leaks into the message";

  auto owner = open(resp::parse_url("redis://:s3cret@127.0.0.1:" + std::to_string(server.port())));
  EXPECT_EQ(owner->checked({"SET", "a", "1"}).str, "OK");
  auto alice = open(resp::parse_url("redis://alice:apw@127.0.0.1:" + std::to_string(server.port())));
  EXPECT_EQ(alice->checked({"GET", "a"}).str, "1");
  const auto refused = alice->command({"SET", "a", "2"});
  EXPECT_EQ(refused.error_code(), "NOPERM");
}

TEST_F(RespClientTest, TlsWithRequiredClientCertificates) {
  RedisServer server({{}, true, std::nullopt});
  const auto& f = server.tls();
  const auto base = resp::parse_url(server.url());
  const resp::TlsMaterial identity{slurp(f.client_cert), slurp(f.client_key), slurp(f.ca_cert), std::nullopt};

  auto c = open(resp::with_tls_material(base, identity));
  EXPECT_EQ(c->checked({"SET", "tls", "yes"}).str, "OK");
  EXPECT_EQ(server.cli({"GET", "tls"}), "yes\n");
  // A large value crosses many TLS records in both directions.
  const std::string big(3 * 1024 * 1024 + 7, 'x');
  c->checked({"SET", "big", big});
  EXPECT_EQ(c->checked({"GET", "big"}).str, big);

  struct Case {
    const char* name;
    resp::ConnectionInfo info;
    ErrorKind kind;
  };
  const std::vector<Case> refused = {
      {"no client certificate", resp::with_tls_material(base, {std::nullopt, std::nullopt, slurp(f.ca_cert), std::nullopt}),
       ErrorKind::kDropped},
      {"client certificate of another CA",
       resp::with_tls_material(base, {slurp(f.other_client_cert), slurp(f.other_client_key), slurp(f.ca_cert), std::nullopt}),
       ErrorKind::kDropped},
      {"given CA replaces the defaults and does not sign the server",
       resp::with_tls_material(base, {slurp(f.client_cert), slurp(f.client_key), slurp(f.other_ca_cert), std::nullopt}),
       ErrorKind::kIo},
      {"default trust does not know the test CA",
       resp::with_tls_material(base, {slurp(f.client_cert), slurp(f.client_key), std::nullopt, std::nullopt}), ErrorKind::kIo},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    std::string message;
    const ErrorKind kind = open_failure(c.info, &message);
    // The server ends a handshake it refuses with an alert or a reset, seen by the
    // client as an I/O failure or a closed connection.
    if (c.kind == ErrorKind::kIo) {
      EXPECT_EQ(kind, ErrorKind::kIo);
      EXPECT_NE(message.find("certificate verify failed"), std::string::npos) << message;
    } else {
      EXPECT_TRUE(kind == ErrorKind::kDropped || kind == ErrorKind::kIo) << message;
    }
  }

  // "#insecure" skips verification, so an unknown CA is fine.
  auto insecure = resp::with_tls_material(resp::parse_url(server.url() + "#insecure"),
                                          {slurp(f.client_cert), slurp(f.client_key), std::nullopt, std::nullopt});
  EXPECT_EQ(open(insecure)->checked({"GET", "tls"}).str, "yes");

  // OpenSSL's default paths honour SSL_CERT_FILE.
  ::setenv("SSL_CERT_FILE", f.ca_cert.c_str(), 1);
  auto by_env = resp::with_tls_material(base, {slurp(f.client_cert), slurp(f.client_key), std::nullopt, std::nullopt});
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(open(by_env)->checked({"GET", "tls"}).str, "yes");

  // The host name is checked: the certificate names 127.0.0.1 and localhost only.
  auto wrong_host = resp::with_tls_material(resp::parse_url("rediss://127.0.0.2:" + std::to_string(server.port())),
                                            identity);
  std::string message;
  if (open_failure(wrong_host, &message) != ErrorKind::kIo) ADD_FAILURE() << message;
}

TEST_F(RespClientTest, EveryResp3KindFromTheServer) {
  RedisServer server;
  auto c = open(resp::parse_url(server.url()));
  ASSERT_EQ(c->checked({"HELLO", "3"}).kind, ReplyKind::kMap);
  struct Case {
    const char* type;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"map", "Map[Int(0), Boolean(false), Int(1), Boolean(true), Int(2), Boolean(false)]"},
      {"set", "Set[Int(0), Int(1), Int(2)]"},
      {"double", "Double(3.141000)"},
      {"bignum", "BigNumber(1234567999999999999999999999999999999)"},
      {"verbatim", "VerbatimString(txt:This is a verbatim\nstring)"},
      {"true", "Boolean(true)"},
      {"false", "Boolean(false)"},
      {"null", "Nil"},
      {"attrib", "Attribute(BulkString(Some real reply following the attribute))"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.type);
    EXPECT_EQ(resp::describe(c->checked({"DEBUG", "PROTOCOL", k.type})), k.expected);
  }
  // "push" sends a push message first, then the reply.
  EXPECT_EQ(resp::describe(c->checked({"DEBUG", "PROTOCOL", "push"})),
            "Push(server-cpu-usage)[Int(42)]");
  EXPECT_EQ(resp::describe(*c->read_message(2s)), "BulkString(Some real reply following the push reply)");
}

TEST_F(RespClientTest, SubscribeModeReadsPushesWithTimeouts) {
  RedisServer server;
  auto sub = open(resp::parse_url(server.url()));
  sub->send({"SUBSCRIBE", "news"});
  auto confirm = sub->read_message(5s);
  ASSERT_TRUE(confirm);
  EXPECT_EQ(resp::describe(*confirm), "Array[BulkString(subscribe), BulkString(news), Int(1)]");
  EXPECT_FALSE(sub->read_message(100ms));  // silence is not a failure
  EXPECT_TRUE(sub->usable());
  server.cli({"PUBLISH", "news", "hello world"});
  auto msg = sub->read_message(5s);
  ASSERT_TRUE(msg);
  EXPECT_EQ(resp::describe(*msg), "Array[BulkString(message), BulkString(news), BulkString(hello world)]");
  server.cli({"CLIENT", "KILL", "TYPE", "pubsub"});
  try {
    sub->read_message(5s);
    ADD_FAILURE() << "read after the kill";
  } catch (const resp::Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kDropped);
  }
  EXPECT_FALSE(sub->usable());
}

// A peer on loopback that reads one request and answers with a script.
class ScriptedPeer {
 public:
  // `reply` empty with `silent` set: never answers; `close_after` closes after writing.
  ScriptedPeer(std::string reply, bool close_after) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listener_, 4);
    thread_ = std::thread([this, reply = std::move(reply), close_after] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      char buf[4096];
      if (::recv(fd, buf, sizeof buf, 0) > 0 && !reply.empty()) ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (!close_after) {
        while (!done_) std::this_thread::sleep_for(10ms);
      }
      ::close(fd);
    });
  }
  ~ScriptedPeer() {
    done_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(RespClientFaults, HostileOrBrokenRepliesBreakTheConnection) {
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "*1\r\n";
  struct Case {
    const char* name;
    std::string reply;
    bool close_after;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"truncated then closed", "$10\r\nabc", true, ErrorKind::kDropped},
      {"closed without a byte", "", true, ErrorKind::kDropped},
      {"garbage", "hello\r\n", false, ErrorKind::kParse},
      {"nested 200 deep", deep + ":1\r\n", false, ErrorKind::kParse},
      {"oversized length", "$9999999999999\r\n", false, ErrorKind::kParse},
      {"negative length", "*-7\r\n", false, ErrorKind::kParse},
      {"overrunning length", "$1\r\nabc\r\n", false, ErrorKind::kParse},
      {"silent", "", false, ErrorKind::kTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.reply, c.close_after);
    auto conn = open(resp::parse_url(peer.url()));
    conn->set_read_timeout(300ms);
    const auto started = std::chrono::steady_clock::now();
    try {
      conn->command({"PING"});
      ADD_FAILURE() << "accepted";
    } catch (const resp::Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_FALSE(conn->usable());
    try {
      conn->command({"PING"});
      ADD_FAILURE() << "reused";
    } catch (const resp::Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kDropped);
    }
  }
}

TEST(RespClientFaults, OpeningIsBoundedByTheDeadline) {
  // A TLS peer that accepts and never answers the handshake.
  ScriptedPeer stalled("", false);
  auto info = resp::parse_url("rediss" + stalled.url().substr(5) + "#insecure");
  const auto started = std::chrono::steady_clock::now();
  try {
    open(info, 400ms);
    ADD_FAILURE() << "opened";
  } catch (const resp::Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kTimeout) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  // A peer that never answers AUTH.
  ScriptedPeer silent("", false);
  try {
    open(resp::parse_url("redis://:pw@" + silent.url().substr(8)), 300ms);
    ADD_FAILURE() << "opened";
  } catch (const resp::Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kTimeout) << e.what();
  }

  // Nothing listens: refused at once.
  const int port = free_loopback_port();
  try {
    open(resp::parse_url("redis://127.0.0.1:" + std::to_string(port)));
    ADD_FAILURE() << "opened";
  } catch (const resp::Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kIo);
    EXPECT_STREQ(e.what(), "Connection refused");
  }
}

TEST(RespClientFaults, ShutdownFromAnotherThreadEndsABlockedCommand) {
  // A silent peer with no read time-out would hold the caller for ever; only
  // shutdown() from another thread gets it back. Over TLS the handshake needs a
  // real server, so the TLS case runs against one below.
  ScriptedPeer peer("", false);
  auto conn = open(resp::parse_url(peer.url()));
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    conn->shutdown();
  });
  const auto started = std::chrono::steady_clock::now();
  try {
    conn->command({"PING"});
    ADD_FAILURE() << "answered";
  } catch (const resp::Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kDropped);
    EXPECT_STREQ(e.what(), "Connection was shut down");
  }
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_TRUE(conn->was_shut_down());
  EXPECT_FALSE(conn->usable());
  try {
    conn->command({"PING"});
    ADD_FAILURE() << "reused";
  } catch (const resp::Error& e) {
    EXPECT_STREQ(e.what(), "Connection was shut down");
  }
}

TEST_F(RespClientTest, ShutdownEndsABlockedTlsCommand) {
  RedisServerOptions options;
  options.tls = true;
  RedisServer server(options);
  auto info = resp::with_tls_material(
      resp::parse_url(server.url()),
      {slurp(server.tls().client_cert), slurp(server.tls().client_key), slurp(server.tls().ca_cert), std::nullopt});
  auto conn = open(info);
  EXPECT_EQ(conn->checked({"PING"}).str, "PONG");
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    conn->shutdown();
  });
  // BLPOP on an empty list blocks the way a silent server does.
  try {
    conn->command({"BLPOP", "never", "0"});
    ADD_FAILURE() << "answered";
  } catch (const resp::Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kDropped) << e.what();
  }
  stopper.join();
}

}  // namespace
}  // namespace quorvelin::testing

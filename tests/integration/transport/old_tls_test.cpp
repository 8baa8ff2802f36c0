// Every engine against a server that speaks nothing newer than TLS 1.1: the test of
// the connection fails, its message says that the server's protocol version is too
// old for this client (with OpenSSL's own words behind), and no TLS session with the
// old server ever completed, so neither the login nor the password went out over it.
// Two such servers: one signs its key exchange with SHA-1 (OpenSSL's default list at
// security level 0), the other lets its RSA key carry the key exchange unsigned,
// which OpenSSL's security level alone would let through.
#include <gtest/gtest.h>

#include "support/headless_client.h"
#include "support/old_tls_peer.h"
#include "support/test_env.h"
#include "support/tls_certs.h"

namespace quorvelin::testing {
namespace {

using namespace std::chrono_literals;

TEST(OldTls, EveryEngineRefusesAServerOfferingOnlyTls11AndSaysWhy) {
  TempDir certs;
  make_test_ca(certs.path(), "ca");
  make_test_leaf(certs.path(), "ca", "ec", "subjectAltName=IP:127.0.0.1");
  make_test_leaf(certs.path(), "ca", "rsa", "subjectAltName=IP:127.0.0.1", LeafKey::Rsa);
  TempDir home;
  HeadlessClient driver(home.path());
  using Opening = OldTlsPeer::Opening;
  struct Engine {
    const char* type;
    Opening opening;
  } engines[] = {
      {"mariadb", Opening::MysqlGreeting},
      {"postgresql", Opening::PostgresSslRequest},
      {"clickhouse", Opening::None},
      {"redis", Opening::None},
  };
  struct Server {
    const char* name;
    const char* leaf;
    const char* ciphers;
  } servers[] = {
      {"signed key exchange", "ec", "ALL"},
      {"RSA key exchange", "rsa", "AES128-SHA"},
  };
  for (const Engine& e : engines) {
    for (const Server& s : servers) {
      SCOPED_TRACE(std::string(e.type) + ", " + s.name);
      OldTlsPeer peer({.opening = e.opening,
                       .cert = certs.path() / (std::string(s.leaf) + ".crt"),
                       .key = certs.path() / (std::string(s.leaf) + ".key"),
                       .ciphers = s.ciphers});
      Json config = {{"type", e.type},
                     {"host", "127.0.0.1"},
                     {"port", peer.port()},
                     {"connectionTimeout", 5000},
                     {"auth", {{"type", "password"}, {"username", "u"}, {"password", "pw-secret"}}},
                     {"ssl", {{"mode", "verify-full"}, {"caCert", (certs.path() / "ca.crt").string()}}}};
      if (std::string(e.type) == "postgresql") config["database"] = "x";
      const Json form = {{"name", "old"}, {"type", e.type}, {"config", config}};
      DriverAnswer answer = driver.call("connections_test", {{"request", form}}, 60s);
      EXPECT_FALSE(answer.ok);
      const std::string message = answer.value.value("message", std::string());
      EXPECT_NE(message.find("the server offers no TLS version newer than 1.1, an old protocol version this client "
                             "does not accept (it needs TLS 1.2 or later)"),
                std::string::npos)
          << answer.value;
      // OpenSSL's words behind ours: the server turned down the versions offered.
      EXPECT_NE(message.find("tlsv1 alert protocol version"), std::string::npos) << message;
      // The server's version is the cause: nothing about the files or mode to check.
      EXPECT_EQ(message.find("Check the CA certificate"), std::string::npos) << message;
      EXPECT_EQ(message.find("pw-secret"), std::string::npos);
      EXPECT_GE(peer.accepted(), 1);
      EXPECT_EQ(peer.sessions(), 0);
      EXPECT_EQ(peer.received(), "");
    }
  }
  EXPECT_EQ(driver.close_and_wait(), 0);
}

}  // namespace
}  // namespace quorvelin::testing

// Redis TLS modes through the headless driver against a real Redis 7 with TLS on:
// `require` verifies the server against a CA it is given, as libpq and the MySQL
// client do, and still connects without one; an encrypted client key opens with
// its pass phrase, and only with it.
#include <gtest/gtest.h>

#include "support/headless_client.h"
#include "support/redis_server.h"
#include "support/server_process.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void run_openssl(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{find_program("openssl")};
  argv.insert(argv.end(), args.begin(), args.end());
  if (run_to_completion(argv, std::nullopt, dir / "openssl.log") != 0)
    throw std::runtime_error("openssl failed: " + log_tail(dir / "openssl.log"));
}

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

TEST(RedisTls, RequireVerifiesAgainstAGivenCa) {
  if (!redis_available()) GTEST_SKIP() << "redis-server not installed";
  RedisServer server({{"requirepass pw"}, true, "pw"});
  const RedisTlsFiles& f = server.tls();
  TempDir home;
  HeadlessClient driver(home.path());
  struct Case {
    const char* name;
    std::string mode;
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
  run_openssl(keys.path(), {"pkcs8", "-topk8", "-in", f.client_key.string(), "-out", pkcs8.string(), "-passout",
                            "pass:" + pass, "-v2", "aes-256-cbc"});
  run_openssl(keys.path(), {"ec", "-in", f.client_key.string(), "-aes256", "-out", legacy.string(), "-passout",
                            "pass:" + pass});
  TempDir home;
  HeadlessClient driver(home.path());
  struct Case {
    const char* name;
    fs::path key;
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
    if (!c.connects) EXPECT_NE(text.find(c.says), std::string::npos) << text;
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

}  // namespace
}  // namespace quorvelin::testing

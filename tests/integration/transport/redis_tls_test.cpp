// Redis TLS modes through the headless driver against a real Redis 7 with TLS on:
// `require` verifies the server against a CA it is given, as libpq and the MySQL
// client do, and still connects without one.
#include <gtest/gtest.h>

#include "support/headless_client.h"
#include "support/redis_server.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace quorvelin::testing

// A Redis connection given as a connection string, through the headless driver
// against real Redis 7 servers: its user, password, database and rediss:// scheme
// are what the connect uses, for a test and a saved connection alike; a string that
// cannot be read or that contradicts the SSL mode is refused with its cause.
#include <gtest/gtest.h>

#include "support/headless_client.h"
#include "support/redis_server.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

using namespace std::chrono_literals;

Json string_form(const std::string& name, const std::string& url, const Json& ssl) {
  Json config = {{"type", "redis"}, {"host", "127.0.0.1"}, {"connectionString", url}};
  if (!ssl.is_null()) config["ssl"] = ssl;
  return {{"name", name}, {"type", "redis"}, {"config", config}};
}

TEST(RedisString, TheStringsCredentialsDatabaseAndSchemeAreUsed) {
  if (!redis_available()) GTEST_SKIP() << "redis-server not installed";
  RedisServer plain({{"requirepass pw"}, false, "pw"});
  RedisServer tls({{"requirepass pw"}, true, "pw"});
  const RedisTlsFiles& f = tls.tls();
  const Json verify = {{"mode", "verify-full"},
                       {"caCert", f.ca_cert.string()},
                       {"clientCert", f.client_cert.string()},
                       {"clientKey", f.client_key.string()}};
  const std::string plain_at = "127.0.0.1:" + std::to_string(plain.port());
  const std::string tls_at = "127.0.0.1:" + std::to_string(tls.port());
  TempDir home;
  HeadlessClient driver(home.path());
  struct Case {
    const char* name;
    std::string url;
    Json ssl;
    bool connects;
    const char* says;
  } cases[] = {
      {"password and database", "redis://:pw@" + plain_at + "/2", nullptr, true, ""},
      {"the default user by name", "redis://default:pw@" + plain_at, nullptr, true, ""},
      {"a wrong password", "redis://:not-it@" + plain_at, nullptr, false, "CONN_012"},
      {"rediss:// with the SSL block's files", "rediss://:pw@" + tls_at + "/1", verify, true, ""},
      {"redis:// where the mode requires TLS", "redis://:pw@" + tls_at, verify, false, "use rediss://"},
      {"another scheme", "http://" + plain_at, nullptr, false, "Invalid Redis connection string"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json form = string_form("s" + std::to_string(++n), c.url, c.ssl);
    DriverAnswer answer = driver.call("connections_test", {{"request", form}}, 30s);
    EXPECT_EQ(answer.ok, c.connects) << answer.value;
    const std::string text = answer.value.dump();
    if (!c.connects) {
      EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("not-it"), std::string::npos) << text;
  }
  // A saved connection writes into the string's database.
  auto created = driver.call("connections_create", {{"data", string_form("saved", "redis://:pw@" + plain_at + "/3", nullptr)}});
  ASSERT_TRUE(created.ok) << created.value;
  const std::string id = created.value.value("id", "");
  ASSERT_TRUE(driver.call("connections_connect", {{"id", id}}, 30s).ok);
  DriverAnswer set = driver.call("db_queries_execute", {{"connectionId", id}, {"query", "SET from_string here"}}, 30s);
  ASSERT_TRUE(set.ok) << set.value;
  EXPECT_NE(plain.cli({"-n", "3", "GET", "from_string"}).find("here"), std::string::npos);
  EXPECT_EQ(plain.cli({"-n", "0", "EXISTS", "from_string"}).find('1'), std::string::npos);
  EXPECT_EQ(driver.close_and_wait(), 0);
}

}  // namespace
}  // namespace quorvelin::testing

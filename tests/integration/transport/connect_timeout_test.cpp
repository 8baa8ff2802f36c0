// The connection's time-out reaches every engine's connect: against a listener that
// takes the TCP connection and then never says a word (no greeting, no TLS answer),
// each connect gives up within the time-out the connection asks for, far sooner
// than the 30 s default, and says it timed out, whether a form is tested or a saved
// connection is connected.
#include <unistd.h>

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

}  // namespace
}  // namespace quorvelin::testing

// ClickHouse over HTTPS with a CA of the connection's own, through the headless
// driver: the ClickHouse front (chdb behind our HTTP layer) serves a certificate
// signed by a CA the test made, naming "localhost" only. The right CA connects in
// every verifying mode, only `verify-full` also checks the name (so no mode checks
// more than a stronger one), and a refused server
// never sees a request (so neither the statement nor the password left).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/clickhouse_server.h"
#include "support/headless_client.h"
#include "support/test_env.h"
#include "support/tls_certs.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ClickHouseTls, ModesVerifyAgainstTheConnectionsCa) {
  if (auto missing = clickhouse_front_missing()) {
    if (running_in_ci()) FAIL() << *missing;
    GTEST_SKIP() << *missing;
  }
  TempDir certs;
  const fs::path d = certs.path();
  make_test_ca(d, "ca");
  make_test_ca(d, "otherca");
  make_test_leaf(d, "ca", "server", "subjectAltName=DNS:localhost");
  ASSERT_EQ(::mkfifo((d / "fifo.pem").c_str(), 0600), 0);
  ClickHouseServer front({.engine_args = {}, .buffer_bytes = {}, .tls_dir = d});

  TempDir home;
  HeadlessClient driver(home.path());
  const std::string right = (d / "ca.crt").string();
  const std::string other = (d / "otherca.crt").string();
  struct Case {
    const char* name;
    std::string mode;
    std::string host;
    std::string ca;
    const char* refusal;  // null: connects
  } cases[] = {
      {"verify-full, the right CA and name", "verify-full", "localhost", right, nullptr},
      {"verify-ca ignores the name", "verify-ca", "127.0.0.1", right, nullptr},
      {"require with a CA checks the chain only", "require", "127.0.0.1", right, nullptr},
      {"prefer with a CA checks the chain only", "prefer", "127.0.0.1", right, nullptr},
      {"verify-full, a name the certificate lacks", "verify-full", "127.0.0.1", right, "127.0.0.1"},
      {"verify-full, another CA", "verify-full", "localhost", other, "certificate"},
      {"verify-ca, another CA", "verify-ca", "127.0.0.1", other, "certificate"},
      {"require, another CA", "require", "127.0.0.1", other, "certificate"},
      {"prefer, another CA", "prefer", "localhost", other, "certificate"},
      {"a FIFO as the CA", "verify-full", "localhost", (d / "fifo.pem").string(), "not a regular file"},
      {"a folder as the CA", "verify-full", "localhost", d.string(), "it is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    front.reset_log();
    const Json form = {{"name", "ch"},
                       {"type", "clickhouse"},
                       {"config",
                        {{"type", "clickhouse"},
                         {"host", c.host},
                         {"port", front.tls_port()},
                         {"auth", {{"type", "password"}, {"username", "alice"}, {"password", "s3cret"}}},
                         {"ssl", {{"mode", c.mode}, {"caCert", c.ca}}}}}};
    const auto started = std::chrono::steady_clock::now();
    DriverAnswer answer = driver.call("connections_test", {{"request", form}}, 60s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    const Json seen = front.requests();
    if (c.refusal == nullptr) {
      EXPECT_TRUE(answer.ok) << answer.value;
      EXPECT_FALSE(seen.empty());
      continue;
    }
    EXPECT_FALSE(answer.ok);
    const std::string text = answer.value.dump();
    EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
    if (c.ca != right && c.ca != other) { EXPECT_NE(text.find(c.ca), std::string::npos) << text; }
    EXPECT_TRUE(seen.empty()) << seen;
  }
  EXPECT_EQ(driver.close_and_wait(), 0);
}

}  // namespace
}  // namespace quorvelin::testing

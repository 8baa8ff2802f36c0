// A MySQL peer that offers TLS, completes the handshake, takes the login over it and
// then says nothing: every connect gives up within the connection's time-out and
// says that the server went quiet after TLS, not that TLS failed. The limit holds
// for the login only: on a real MariaDB a query outlasts it, in plain text and TLS.
#include <thread>

#include <gtest/gtest.h>

#include "support/headless_client.h"
#include "support/mariadb_server.h"
#include "support/mysql_impostor.h"
#include "support/server_process.h"
#include "support/test_env.h"
#include "support/tls_certs.h"

namespace quorvelin::testing {
namespace {

using namespace std::chrono_literals;

// Each case takes two paths to the same peer: connections_test gets the form itself,
// connections_connect only the id of the saved copy. Two limits, 2 s and 4 s, show that the wait
// follows the setting: a fixed limit could not meet both rows' bounds and wording.
TEST(MariadbSilence, TlsThenSilenceEndsAtTheConnectionsTimeOut) {
  TempDir certs;
  make_test_ca(certs.path(), "ca");
  // The address in the certificate must be the host the config dials. Without it the verify-full
  // case would fail on the host check, during TLS, and never reach the silence this test is about.
  make_test_leaf(certs.path(), "ca", "server", "subjectAltName=IP:127.0.0.1");
  MysqlImpostor::Options options;
  options.tls_cert = certs.path() / "server.crt";
  options.tls_key = certs.path() / "server.key";
  MysqlImpostor peer(options);
  TempDir home;
  HeadlessClient driver(home.path());
  struct Case {
    const char* name;
    const char* mode;
    int timeout_ms;
  } cases[] = {
      {"require, 2 s", "require", 2000},
      {"verify-full with the CA, 4 s", "verify-full", 4000},
  };
  int n = 0;
  for (const Case& c : cases) {
    Json ssl = {{"mode", c.mode}};
    // The CA is made for this run, so no system store knows it; verify-full can pass only when it
    // is handed over here. The require case goes without one.
    if (std::string(c.mode) == "verify-full") ssl["caCert"] = (certs.path() / "ca.crt").string();
    const Json config = {{"type", "mariadb"},
                         {"host", "127.0.0.1"},
                         {"port", peer.port()},
                         {"connectionTimeout", c.timeout_ms},
                         {"auth", {{"type", "password"}, {"username", "u"}, {"password", "pw-secret"}}},
                         {"ssl", ssl}};
    const Json form = {{"name", "m" + std::to_string(++n)}, {"type", "mariadb"}, {"config", config}};
    auto created = driver.call("connections_create", {{"data", form}});
    ASSERT_TRUE(created.ok) << created.value;
    const std::string id = created.value.value("id", "");
    for (const bool connect : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (connect ? ", connections_connect" : ", connections_test"));
      const auto started = std::chrono::steady_clock::now();
      // The 60 s here is only the driver call's own allowance. It lies far above the longest
      // accepted wait, 4 s + 5 s, so it is the connection's limit that gets measured.
      DriverAnswer answer = connect ? driver.call("connections_connect", {{"id", id}}, 60s)
                                    : driver.call("connections_test", {{"request", form}}, 60s);
      const auto took = std::chrono::steady_clock::now() - started;
      EXPECT_FALSE(answer.ok);
      // The 2000 ms case must take at least 1.5 s and less than 7 s, the 4000 ms case at least 3.5
      // s and less than 9 s. The lower bound catches a connect that fails early for some other
      // reason, such as a refused socket or a broken handshake.
      EXPECT_GE(took, std::chrono::milliseconds(c.timeout_ms) - 500ms);
      EXPECT_LT(took, std::chrono::milliseconds(c.timeout_ms) + 5s);
      const std::string text = answer.value.dump();
      // The expected text carries whole seconds, 2000 / 1000 giving "2 s". The division drops any
      // remainder, so a new row needs a time-out in full seconds to match a message that states it
      // exactly.
      EXPECT_NE(text.find("set up TLS, then did not answer the login within the connect timeout of " +
                          std::to_string(c.timeout_ms / 1000) + " s"),
                std::string::npos)
          << text;
      EXPECT_EQ(text.find("TLS could not be established"), std::string::npos) << text;
      EXPECT_EQ(text.find("pw-secret"), std::string::npos);
    }
  }
  // Two cases with two calls each make four connections. The check is a minimum, so a client that
  // opens more than one socket for a call still passes.
  EXPECT_GE(peer.accepted(), 4);
  EXPECT_EQ(driver.close_and_wait(), 0);
}

// A test called off while the peer is silent after TLS ends at once, long before its
// time-out, and says it was cancelled; the peer sees the client leave.
TEST(MariadbSilence, CancellingTheTestEndsTheLogin) {
  TempDir certs;
  make_test_ca(certs.path(), "ca");
  make_test_leaf(certs.path(), "ca", "server", "subjectAltName=IP:127.0.0.1");
  MysqlImpostor::Options options;
  options.tls_cert = certs.path() / "server.crt";
  options.tls_key = certs.path() / "server.key";
  MysqlImpostor peer(options);
  TempDir home;
  HeadlessClient driver(home.path());
  const Json config = {{"type", "mariadb"},
                       {"host", "127.0.0.1"},
                       {"port", peer.port()},
                       {"connectionTimeout", 60000},
                       {"auth", {{"type", "password"}, {"username", "u"}, {"password", "pw-secret"}}},
                       {"ssl", {{"mode", "require"}}}};
  const Json form = {{"name", "c"}, {"type", "mariadb"}, {"config", config}};
  const auto started = std::chrono::steady_clock::now();
  // The send does not wait for the answer; the number it returns is what wait_answer takes below.
  // The testId is the handle by which the cancel call finds this test.
  const int test = driver.send("connections_test", {{"request", form}, {"testId", "t-silent"}});
  // The login is out once the peer holds it; only then is there a socket to end.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (peer.received().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  // The loop above ends either when bytes have come in or when its 20 s are over; this tells the
  // two apart. Going on without the login would cancel an earlier stage of the connect than the
  // one meant here.
  ASSERT_FALSE(peer.received().empty()) << "the login never reached the peer";
  // Two answers are expected: the cancel call itself succeeds, while the test it calls off comes
  // back as failed.
  EXPECT_TRUE(driver.call("connections_cancel_test", {{"testId", "t-silent"}}).ok);
  DriverAnswer answer = driver.wait_answer(test, 30s);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(answer.ok);
  // The clock has run since before the send, so this includes up to 20 s of waiting for the login.
  // Even in that slowest run 5 s remain for the cancel and its answer.
  EXPECT_LT(took, 25s);
  EXPECT_NE(answer.value.dump().find("cancelled"), std::string::npos) << answer.value;
  EXPECT_EQ(driver.close_and_wait(), 0);
}

// The login limit is 1 s and the query sleeps for 3 s on the server. Had the limit stayed on the
// socket as a read time-out, the query would break off after about a second.
TEST(MariadbSilence, AQueryOutlastsTheLoginLimit) {
  if (MariadbServer::shared() == nullptr) GTEST_SKIP() << MariadbServer::unavailable_reason();
  TempDir certs;
  make_test_ca(certs.path(), "ca");
  make_test_leaf(certs.path(), "ca", "server", "subjectAltName=IP:127.0.0.1");
  // The directory and then each file in it are handed over, so this has to come after the last
  // certificate is written and before the server that is given these paths starts.
  hand_over(certs.path(), unprivileged_user());
  for (const auto& entry : std::filesystem::directory_iterator(certs.path())) hand_over(entry.path(), unprivileged_user());
  // Declared after certs, so it is destroyed first and its certificate directory outlives it.
  auto tls_server = MariadbServer::start_new({"--ssl-ca=" + (certs.path() / "ca.crt").string(),
                                              "--ssl-cert=" + (certs.path() / "server.crt").string(),
                                              "--ssl-key=" + (certs.path() / "server.key").string()});
  TempDir home;
  HeadlessClient driver(home.path());
  struct Case {
    const char* name;
    // Not owned: it points at the shared server or at the one tls_server holds, and both have to
    // last until the loop is done.
    const MariadbServer* server;
    Json ssl;
  } cases[] = {
      {"plain text", MariadbServer::shared(), {{"mode", "disable"}}},
      {"verify-full", tls_server.get(), {{"mode", "verify-full"}, {"caCert", (certs.path() / "ca.crt").string()}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json config = {{"type", "mariadb"},
                         {"host", "127.0.0.1"},
                         {"port", c.server->port()},
                         {"connectionTimeout", 1000},
                         {"auth", {{"type", "password"}, {"username", c.server->user()}, {"password", c.server->password()}}},
                         {"ssl", c.ssl}};
    auto created = driver.call("connections_create",
                               {{"data", {{"name", "q" + std::to_string(++n)}, {"type", "mariadb"}, {"config", config}}}});
    ASSERT_TRUE(created.ok) << created.value;
    const std::string id = created.value.value("id", "");
    ASSERT_TRUE(driver.call("connections_connect", {{"id", id}}, 60s).ok);
    DriverAnswer slept = driver.call("db_queries_execute", {{"connectionId", id}, {"query", "SELECT SLEEP(3) AS s"}}, 60s);
    EXPECT_TRUE(slept.ok) << slept.value;
    // The alias "s" from the query turns up in quotes as a column name in the answer, which shows
    // that a result came back and not just a success flag.
    EXPECT_NE(slept.value.dump().find("\"s\""), std::string::npos) << slept.value;
    ASSERT_TRUE(driver.call("connections_disconnect", {{"id", id}}).ok);
  }
  EXPECT_EQ(driver.close_and_wait(), 0);
}

}  // namespace
}  // namespace quorvelin::testing

// TLS modes against a MariaDB with TLS (certificates made by openssl for a name
// other than 127.0.0.1) and against the plain fixture server.
#include <fstream>

#include <gtest/gtest.h>

#include "mysql_fixture.h"
#include "support/mysql_impostor.h"
#include "support/server_process.h"

namespace quorvelin::providers::mysql::test {
namespace {

namespace fs = std::filesystem;

// Connects the provider in the different TLS modes and checks whether the session ends up
// encrypted, plain or refused with the right error. Certificates and a TLS server are made once
// for the fixture's tests and shared through static members; setup has to issue the certificates
// and hand them over before the server starts. A connection attempt is boiled down to one string,
// which a table of cases compares with the expected outcome. A separate test needs neither server
// nor certificates: it points the provider at an impostor and looks at the bytes that arrive. The
// last test uses a user whom the server admits over TLS only.
void run_openssl(const std::vector<std::string>& args, const fs::path& log) {
  std::vector<std::string> argv{testing::find_program("openssl")};
  argv.insert(argv.end(), args.begin(), args.end());
  // A failed ASSERT leaves only this helper, which has to return void for it; the message carries
  // the end of openssl's log.
  ASSERT_EQ(testing::run_to_completion(argv, std::nullopt, log), 0) << testing::log_tail(log);
}

class MysqlTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves server_ null and failure_ at its starting text, and SetUp turns that
    // into a skip or, under CI, a failure.
    if (testing::find_program("openssl").empty()) return;
    certs_ = new testing::TempDir();
    const fs::path d = certs_->path();
    const fs::path log = d / "openssl.log";
    // Only the first authority signs the server's certificate; ca2 is there to be the wrong one.
    for (const char* ca : {"ca", "ca2"}) {
      run_openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                   std::string("/CN=QV Test ") + ca, "-keyout", (d / (std::string(ca) + ".key")).string(), "-out",
                   (d / (std::string(ca) + ".pem")).string()},
                  log);
    }
    run_openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=qv-db.test", "-keyout",
                 (d / "server.key").string(), "-out", (d / "server.csr").string()},
                log);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it.
    std::ofstream(d / "san.ext") << "subjectAltName=DNS:qv-db.test\n";
    run_openssl({"x509", "-req", "-in", (d / "server.csr").string(), "-CA", (d / "ca.pem").string(), "-CAkey",
                 (d / "ca.key").string(), "-CAcreateserial", "-days", "2", "-extfile", (d / "san.ext").string(), "-out",
                 (d / "server.pem").string()},
                log);
    // The server runs unprivileged and must read its key.
    testing::hand_over(d, testing::unprivileged_user());
    // Runs after the last openssl call, so that the directory listing holds every file the server
    // needs.
    for (const auto& entry : fs::directory_iterator(d)) testing::hand_over(entry.path(), testing::unprivileged_user());
    // An exception is kept as text rather than let out, so that SetUp can name the reason in each
    // test.
    try {
      server_ = testing::MariadbServer::start_new({"--ssl-ca=" + (d / "ca.pem").string(),
                                                   "--ssl-cert=" + (d / "server.pem").string(),
                                                   "--ssl-key=" + (d / "server.key").string()})
                    .release();
    } catch (const std::exception& e) {
      failure_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    // The server goes first, as its key and certificates lie in the directory certs_ owns. Either
    // pointer may be null here after a setup that stopped early, and delete accepts that.
    delete server_;
    server_ = nullptr;
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    // The plain server is asked for as well, since the mode table runs against both.
    if (server_ == nullptr || testing::MariadbServer::shared() == nullptr) {
      if (testing::running_in_ci()) FAIL() << "TLS MariaDB is required under CI: " << failure_;
      GTEST_SKIP() << "TLS MariaDB unavailable: " << failure_;
    }
  }
  static std::string url(const testing::MariadbServer& s, const std::string& options) {
    return "mysql://" + s.user() + ":" + s.password() + "@127.0.0.1:" + std::to_string(s.port()) + "/?" + options;
  }
  static std::string ca(const char* name) { return (certs_->path() / name).string(); }

  /// The session's cipher over a provider connected with `options`, or the error.
  static std::string cipher(const testing::MariadbServer& s, const std::string& options) {
    MySqlProvider p(domain::ProviderSettings::defaults(), Flavour::MariaDb);
    std::string out;
    std::string error = error_of([&] {
      p.connect(url(s, options));
      auto r = p.execute_read("SHOW SESSION STATUS LIKE 'Ssl_cipher'", {});
      out = r.rows.at(0).at(1).to_json().get<std::string>();
    });
    p.disconnect();
    // Ssl_cipher is empty on an unencrypted session, so an empty value means plain; anything but
    // "no error" is returned as the error text itself.
    return error == "no error" ? (out.empty() ? "plain" : "tls") : error;
  }

  static testing::TempDir* certs_;
  static testing::MariadbServer* server_;
  static std::string failure_;
};

testing::TempDir* MysqlTls::certs_ = nullptr;
testing::MariadbServer* MysqlTls::server_ = nullptr;
std::string MysqlTls::failure_ = "openssl missing";

TEST_F(MysqlTls, EachModeAgainstBothServers) {
  const testing::MariadbServer& tls = *server_;
  const testing::MariadbServer& plain = *testing::MariadbServer::shared();
  const std::string no_tls_hint(sql_helpers::kTlsHint);
  const std::string check_hint(sql_helpers::kTlsCheckHint);
  const std::string failed = "CONN_001 Failed to create connection pool: ";
  struct Case {
    const testing::MariadbServer* server;
    std::string options;
    std::string expected;  // "tls", "plain" or the start of the error
    // Null means the connection should succeed and the whole string must match; otherwise expected
    // is only a prefix and this hint must occur in the error.
    const std::string* hint = nullptr;
  };
  const Case cases[] = {
      {&tls, "ssl-mode=DISABLED", "plain"},
      {&tls, "ssl-mode=PREFERRED", "tls"},
      {&tls, "sslmode=required", "tls"},
      // Required checks the chain against a CA it is given, and only then.
      {&tls, "ssl-mode=REQUIRED&ssl-ca=" + ca("ca.pem"), "tls"},
      {&tls, "ssl-mode=REQUIRED&ssl-ca=" + ca("ca2.pem"), failed, &check_hint},
      {&tls, "ssl-mode=VERIFY_CA&ssl-ca=" + ca("ca.pem"), "tls"},
      {&tls, "ssl-mode=VERIFY_CA&ssl-ca=" + ca("ca2.pem"), failed, &check_hint},
      {&tls, "ssl-mode=VERIFY_IDENTITY&ssl-ca=" + ca("ca.pem"), failed, &check_hint},
      {&plain, "ssl-mode=DISABLED", "plain"},
      {&plain, "ssl-mode=PREFERRED", "plain"},
      {&plain, "ssl-mode=REQUIRED", failed, &no_tls_hint},
      {&plain, "ssl-mode=VERIFY_CA&ssl-ca=" + ca("ca.pem"), failed, &no_tls_hint},
      {&plain, "ssl-mode=VERIFY_IDENTITY&ssl-ca=" + ca("ca.pem"), failed, &no_tls_hint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options + (c.server == &tls ? " (tls server)" : " (plain server)"));
    std::string got = cipher(*c.server, c.options);
    if (c.hint == nullptr) {
      EXPECT_EQ(got, c.expected);
    } else {
      // rfind at position 0 looks only at the start, so this is a prefix test.
      EXPECT_EQ(got.rfind(c.expected, 0), 0u) << got;
      EXPECT_NE(got.find(*c.hint), std::string::npos) << got;
      EXPECT_EQ(got.find(c.server->password()), std::string::npos) << got;
    }
  }
}

// A man in the middle that strips TLS learns nothing in a mode that requires TLS:
// not the password, not its scramble, not even the user name. In the modes that
// allow plain text it gets the password, which shows that it would notice.
TEST(MysqlTlsStripped, NoLoginBeforeTls) {
  const std::string password = "stripped-secret-pw";
  struct Case {
    std::string options;
    bool plugin_auth;
    bool login_expected;
  };
  const Case cases[] = {
      {"ssl-mode=REQUIRED", true, false},
      {"ssl-mode=VERIFY_CA", true, false},
      {"ssl-mode=VERIFY_IDENTITY", true, false},
      {"ssl-mode=REQUIRED", false, false},
      {"ssl-mode=VERIFY_CA", false, false},
      {"ssl-mode=DISABLED", true, true},
      {"ssl-mode=PREFERRED", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options + (c.plugin_auth ? "" : " (no plugin handshake)"));
    // A new impostor for each case starts with nothing received, so bytes of an earlier case
    // cannot count here.
    testing::MysqlImpostor impostor({c.plugin_auth});
    MySqlProvider p(domain::ProviderSettings::defaults(), Flavour::MariaDb);
    std::string error = error_of([&] {
      p.connect("mysql://qv_user:" + password + "@127.0.0.1:" + std::to_string(impostor.port()) + "/?" + c.options);
    });
    p.disconnect();
    // Without a connection the empty byte log below would prove nothing.
    EXPECT_GE(impostor.accepted(), 1);
    EXPECT_EQ(error.rfind("CONN_0", 0), 0u) << error;
    std::string seen = impostor.received();
    if (c.login_expected) {
      EXPECT_NE(seen.find(password), std::string::npos) << "the impostor should have caught the password";
    } else {
      EXPECT_EQ(seen, "") << "bytes reached the impostor before TLS";
      EXPECT_EQ(error.find(password), std::string::npos) << error;
    }
  }
}

TEST_F(MysqlTls, RequireSslUserNeedsTls) {
  testing::MysqlConn admin = server_->connect("");
  std::string user = "qv_tls_" + std::to_string(::getpid());
  testing::mysql_exec(admin.get(), "CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY 'tls-pw' REQUIRE SSL");
  auto as_user = [&](const std::string& mode) {
    MySqlProvider p(domain::ProviderSettings::defaults(), Flavour::MySql);
    std::string e = error_of([&] {
      p.connect("mysql://" + user + ":tls-pw@127.0.0.1:" + std::to_string(server_->port()) + "?ssl-mode=" + mode);
    });
    p.disconnect();
    return e;
  };
  EXPECT_EQ(as_user("REQUIRED"), "no error");
  // The server turns away an unencrypted login for this user, reported under CONN_012 and not the
  // CONN_001 that the mode table expects.
  std::string refused = as_user("DISABLED");
  EXPECT_EQ(refused.rfind("CONN_012 Failed to create connection pool: ", 0), 0u) << refused;
  EXPECT_EQ(refused.find("tls-pw"), std::string::npos);
  testing::mysql_exec(admin.get(), "DROP USER '" + user + "'@'127.0.0.1'");
}

}  // namespace
}  // namespace quorvelin::providers::mysql::test

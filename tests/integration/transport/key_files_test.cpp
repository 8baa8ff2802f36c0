// Key and certificate files on connect, through the headless driver as the page
// calls it: an encrypted client key with no, a wrong and the right pass phrase
// against TLS PostgreSQL 15 and TLS MariaDB (the driver must answer the next
// request, so nothing read its standard input), and FIFO, directory and missing
// paths for every file field, answered at once.
#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/error/app_error.h"
#include "providers/database/mysql/provider/mysql_provider.h"
#include "providers/database/postgres/provider/connect_options.h"
#include "providers/database/postgres/provider/pg_connection.h"
#include "providers/database/postgres/provider/postgres_provider.h"
#include "support/headless_client.h"
#include "support/mariadb_server.h"
#include "support/postgres_server.h"
#include "support/server_process.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both encrypted keys are made with this pass phrase and the "right" cases send it; the "wrong"
// cases send "not-it", which must never come back in an answer.
constexpr const char* kPass = "s3cret-pass";

// Runs one openssl command to its end, with its output in `openssl.log` in the same folder. A
// non-zero exit throws with the tail of that log; during suite set-up SetUpTestSuite catches it,
// and the text becomes the reason shown for a skipped or failed test.
void run_openssl(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{find_program("openssl")};
  argv.insert(argv.end(), args.begin(), args.end());
  if (run_to_completion(argv, std::nullopt, dir / "openssl.log") != 0) {
    throw std::runtime_error("openssl failed: " + log_tail(dir / "openssl.log"));
  }
}

// A CA, a MariaDB server certificate and a client certificate with its key, plain
// and encrypted, in a folder the unprivileged server can read.
struct MariaTls {
  // Declared before `server` on purpose: members are destroyed in reverse order, so the server
  // object goes first and the folder holding its certificates last.
  TempDir dir;
  std::unique_ptr<MariadbServer> server;

  fs::path at(const char* name) const { return dir.path() / name; }

  // The steps depend on each other: the CA must exist before it signs, the plain client key before
  // it is encrypted, and every file before the hand-over. The server comes last, because its start
  // options name files that must already be readable to it.
  MariaTls() {
    const fs::path d = dir.path();
    // `-x509` makes the CA self-signed, and `-nodes` leaves its key without a pass phrase, so the
    // signing below runs without a prompt.
    run_openssl(d, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=QV Key CA", "-keyout",
                    at("ca.key"), "-out", at("ca.pem")});
    for (const char* who : {"server", "client"}) {
      const std::string key = at(who).string() + ".key";
      const std::string csr = at(who).string() + ".csr";
      run_openssl(d, {"req", "-newkey", "rsa:2048", "-nodes", "-subj", std::string("/CN=qv-") + who, "-keyout", key,
                      "-out", csr});
      // `-CAcreateserial` lets the first signing create the CA's serial number file when there is
      // none yet.
      run_openssl(d, {"x509", "-req", "-in", csr, "-CA", at("ca.pem"), "-CAkey", at("ca.key"), "-CAcreateserial",
                      "-days", "2", "-out", at(who).string() + ".pem"});
    }
    // This is the same private key as `client.key`, only wrapped in an encrypted PKCS#8 container.
    // `client.pem` therefore matches both, and a test can switch between the plain and the
    // encrypted key without another certificate.
    run_openssl(d, {"pkcs8", "-topk8", "-in", at("client.key"), "-out", at("client-enc.key"), "-passout",
                    std::string("pass:") + kPass, "-v2", "aes-256-cbc"});
    // The folder is handed over first, then each entry in it. This has to follow the last openssl
    // call, since a file created later would be missed by the loop and keep the test user as its
    // owner.
    hand_over(d, unprivileged_user());
    for (const auto& entry : fs::directory_iterator(d)) hand_over(entry.path(), unprivileged_user());
    server = MariadbServer::start_new({"--ssl-ca=" + at("ca.pem").string(), "--ssl-cert=" + at("server.pem").string(),
                                       "--ssl-key=" + at("server.key").string()});
  }
};

// Starts both TLS servers once and shares them between the tests of the suite through static
// members. A test body may use `pg_` and `maria_` without a null check, because SetUp stops the
// test when either one is missing.
class KeyFiles : public ::testing::Test {
 protected:
  // An exception here is kept as text and not passed on, so that SetUp can decide between skip and
  // failure. A partial start is possible: if PostgreSQL starts and MariaTls throws, `pg_` is set
  // and `maria_` stays null, every test of the fixture is stopped, and TearDownTestSuite still
  // deletes the PostgreSQL server.
  static void SetUpTestSuite() {
    try {
      // The pointer is stored before the key is encrypted because pg_encrypted_key() reads `pg_`,
      // and because a throw from the next call then leaves the server where the tear-down finds
      // it.
      pg_ = PostgresServer::start_tls().release();
      pg_->openssl({"pkcs8", "-topk8", "-in", pg_->client_key_file().string(), "-out", pg_encrypted_key().string(),
                    "-passout", std::string("pass:") + kPass, "-v2", "aes-256-cbc"});
      maria_ = new MariaTls();
    } catch (const std::exception& e) {
      reason_ = e.what();
    }
  }
  // Deleting a null pointer does nothing, so this also works after a set-up that stopped half-way.
  static void TearDownTestSuite() {
    delete maria_;
    maria_ = nullptr;
    delete pg_;
    pg_ = nullptr;
  }
  // Either macro returns from SetUp, and GoogleTest then leaves out the test body. Under CI a
  // missing server counts as a failure, so the suite cannot pass there by skipping; elsewhere it
  // is a skip with the reason.
  void SetUp() override {
    if (pg_ == nullptr || maria_ == nullptr) {
      if (running_in_ci()) FAIL() << "TLS PostgreSQL and MariaDB are required under CI: " << reason_;
      GTEST_SKIP() << reason_;
    }
  }
  // The encrypted key lies beside the client certificate. The path is worked out from `pg_`, so
  // this must not be called before the server has started.
  static fs::path pg_encrypted_key() { return pg_->client_cert_file().parent_path() / "client-enc.key"; }

  // The form carries a user name but no password, so a login has to come from the client
  // certificate in `ssl`. The block is inserted as given, which lets each test choose its mode and
  // files.
  static Json pg_form(const Json& ssl) {
    return {{"name", "pg"},
            {"type", "postgresql"},
            {"config",
             {{"type", "postgresql"},
              {"host", pg_->host()},
              {"port", pg_->port()},
              {"database", "postgres"},
              {"auth", {{"type", "password"}, {"username", "certuser"}}},
              {"ssl", ssl}}}};
  }
  // Unlike the PostgreSQL form, this one sends the server's real user and password, so a refusal
  // in these tests points to the TLS settings and not to the login.
  static Json maria_form(const Json& ssl) {
    return {{"name", "maria"},
            {"type", "mariadb"},
            {"config",
             {{"type", "mariadb"},
              {"host", "127.0.0.1"},
              {"port", maria_->server->port()},
              {"auth", {{"type", "password"}, {"username", maria_->server->user()}, {"password", maria_->server->password()}}},
              {"ssl", ssl}}}};
  }

  // Raw pointers, so that the servers end in TearDownTestSuite and not during static destruction
  // at program exit.
  static inline PostgresServer* pg_ = nullptr;
  static inline MariaTls* maria_ = nullptr;
  static inline std::string reason_;
};

// One driver answers all six cases in turn. That matters here: a library that prompted for a pass
// phrase would take over the driver's standard input, and the later requests would show it.
TEST_F(KeyFiles, EncryptedKeyWithNoWrongAndRightPassPhrase) {
  TempDir home;
  HeadlessClient driver(home.path());
  const std::string pg_key = pg_encrypted_key().string();
  const std::string maria_key = maria_->at("client-enc.key").string();
  Json pg_ssl = {{"mode", "verify-full"},
                 {"caCert", pg_->ca_file().string()},
                 {"clientCert", pg_->client_cert_file().string()},
                 {"clientKey", pg_key}};
  Json maria_ssl = {{"mode", "verify-ca"},
                    {"caCert", maria_->at("ca.pem").string()},
                    {"clientCert", maria_->at("client.pem").string()},
                    {"clientKey", maria_key}};
  struct Case {
    const char* name;
    Json form;
    // No value leaves `clientKeyPassword` out of the form altogether, which is different from
    // sending an empty one.
    std::optional<std::string> pass;
    std::string error;  // empty: the test succeeds
  };
  // Takes the block by value, so the pass phrase goes into a copy and the caller's JSON stays as
  // it was.
  auto with = [](Json ssl, const std::optional<std::string>& pass) {
    if (pass) ssl["clientKeyPassword"] = *pass;
    return ssl;
  };
  // The messages are compared in full, path included. With no pass phrase the user is told to
  // enter one; with "not-it" the text says it does not open the key. Each engine must use the same
  // words for the same situation.
  const std::vector<Case> cases = {
      {"postgres, none", pg_form(pg_ssl), std::nullopt,
       fmt::format("The TLS client key '{}' is encrypted: enter its pass phrase to connect", pg_key)},
      {"postgres, wrong", pg_form(pg_ssl), "not-it",
       fmt::format("The pass phrase does not open the TLS client key '{}' (or its format is not supported)", pg_key)},
      {"postgres, right", pg_form(pg_ssl), kPass, ""},
      {"mariadb, none", maria_form(maria_ssl), std::nullopt,
       fmt::format("The TLS client key '{}' is encrypted: enter its pass phrase to connect", maria_key)},
      {"mariadb, wrong", maria_form(maria_ssl), "not-it",
       fmt::format("The pass phrase does not open the TLS client key '{}' (or its format is not supported)", maria_key)},
      {"mariadb, right", maria_form(maria_ssl), kPass, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are const, so the pass phrase is added to a copy of the form.
    Json form = c.form;
    form["config"]["ssl"] = with(form["config"]["ssl"], c.pass);
    DriverAnswer answer = driver.call("connections_test", {{"request", form}}, 30s);
    if (c.error.empty()) {
      EXPECT_TRUE(answer.ok) << answer.value;
    } else {
      ASSERT_FALSE(answer.ok);
      EXPECT_EQ(answer.value["code"], "VALID_007") << answer.value;
      EXPECT_EQ(answer.value["message"], c.error);
      // Searches the whole serialised answer, not just the message, so a pass phrase echoed in any
      // other field is caught as well.
      EXPECT_EQ(answer.value.dump().find("not-it"), std::string::npos);
    }
    // Nothing read the driver's input: the next request is answered.
    EXPECT_TRUE(driver.call("connections_list_runtime_info", Json::object(), 10s).ok);
  }
  // The colon matters: OpenSSL's own prompt ends in "pass phrase:", while the driver's error texts
  // say "pass phrase" without one. Finding it on standard error would mean that a library had
  // asked on its own.
  EXPECT_EQ(driver.stderr_text().find("pass phrase:"), std::string::npos) << driver.stderr_text();
  EXPECT_EQ(driver.close_and_wait(), 0);
}

// An SSL block beside a connection string that says nothing of TLS is merged into
// it: the server is verified against the block's CA, and its client certificate is
// sent. A string weaker than the block is refused, never silently used.
TEST_F(KeyFiles, SslBlockBesideAConnectionString) {
  TempDir home;
  HeadlessClient driver(home.path());
  // Neither string mentions TLS. The cases that need a weaker mode append it, for example
  // `?ssl-mode=PREFERRED`, which ranks below the block's `verify-ca`.
  const std::string maria_string = fmt::format("mysql://{}:{}@127.0.0.1:{}/", maria_->server->user(),
                                               maria_->server->password(), maria_->server->port());
  const std::string pg_string = fmt::format("postgresql://certuser@{}:{}/postgres", pg_->host(), pg_->port());
  // The form keeps its own host, port and ssl block; the connection string is added next to them,
  // so both sources are present at once.
  auto with_string = [](Json form, const std::string& string) {
    form["config"]["connectionString"] = string;
    return form;
  };
  const Json pg_ssl = {{"mode", "verify-full"},
                       {"caCert", pg_->ca_file().string()},
                       {"clientCert", pg_->client_cert_file().string()},
                       {"clientKey", pg_->client_key_file().string()}};
  // The "another CA" case hands MariaDB the PostgreSQL server's CA. Its failure shows that the
  // block's CA really takes part in the check, which the "right CA" success alone would not prove.
  struct Case {
    const char* name;
    Json form;
    std::string error;  // start of the message; empty: connects
  } cases[] = {
      // certuser logs in by its certificate only, so this connects only with the block merged.
      {"postgres, merged", with_string(pg_form(pg_ssl), pg_string), ""},
      {"mariadb, merged, right CA",
       with_string(maria_form({{"mode", "verify-ca"}, {"caCert", maria_->at("ca.pem").string()}}), maria_string), ""},
      {"mariadb, merged, another CA",
       with_string(maria_form({{"mode", "verify-ca"}, {"caCert", pg_->ca_file().string()}}), maria_string),
       "Failed to create connection pool: TLS/SSL error"},
      {"mariadb, weaker string",
       with_string(maria_form({{"mode", "verify-ca"}, {"caCert", maria_->at("ca.pem").string()}}),
                   maria_string + "?ssl-mode=PREFERRED"),
       "The connection string asks for TLS mode 'preferred', weaker than the SSL mode 'verify-ca'"},
      {"postgres, weaker string", with_string(pg_form(pg_ssl), pg_string + "?sslmode=require"),
       "The connection string asks for TLS mode 'require', weaker than the SSL mode 'verify-full'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverAnswer answer = driver.call("connections_test", {{"request", c.form}}, 30s);
    if (c.error.empty()) {
      EXPECT_TRUE(answer.ok) << answer.value;
    } else {
      ASSERT_FALSE(answer.ok);
      // Only the start is compared, because text from the TLS library may follow the fixed part.
      EXPECT_TRUE(answer.value["message"].get<std::string>().starts_with(c.error)) << answer.value;
      // The MariaDB connection string contains the password, so an error that quoted the string
      // would give it away here.
      EXPECT_EQ(answer.value.dump().find(maria_->server->password()), std::string::npos);
    }
  }
  EXPECT_EQ(driver.close_and_wait(), 0);
}

// Covers 4 engines x 3 file fields x 3 kinds of bad path, 36 requests, then the SSH private key
// with the same 3 kinds.
TEST_F(KeyFiles, UnusableFilesAreNamedAtOnce) {
  TempDir home;
  HeadlessClient driver(home.path());
  TempDir files;
  // A FIFO without a writer is the hard case: a plain open for reading blocks until someone opens
  // the other end. A driver that tried it would run into the 10 s limit of the call.
  const fs::path fifo = files.path() / "fifo.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = files.path() / "folder.pem";
  fs::create_directory(folder);
  const fs::path missing = files.path() / "missing.pem";
  struct Kind {
    fs::path path;
    const char* reason;
  } kinds[] = {{fifo, "not a regular file"}, {folder, "it is a directory"}, {missing, "No such file or directory"}};
  // `key` is the field's name in the form, `what` the label the error message gives it.
  struct Field {
    const char* key;
    const char* what;
  } fields[] = {{"caCert", "TLS CA certificate"}, {"clientCert", "TLS client certificate"}, {"clientKey", "TLS client key"}};
  // Unreachable ports: nothing may get as far as the network.
  const Json engines[] = {
      {{"type", "postgresql"}, {"host", "127.0.0.1"}, {"port", 1}, {"database", "x"}},
      {{"type", "mariadb"}, {"host", "127.0.0.1"}, {"port", 1}},
      {{"type", "redis"}, {"host", "127.0.0.1"}, {"port", 1}},
      {{"type", "clickhouse"}, {"host", "127.0.0.1"}, {"port", 1}},
  };
  for (const Json& engine : engines) {
    for (const Field& field : fields) {
      for (const Kind& kind : kinds) {
        SCOPED_TRACE(fmt::format("{} {} {}", engine["type"].get<std::string>(), field.key, kind.path.string()));
        Json config = engine;
        // Just one file field is set each time, so the message can concern no other file. A
        // `clientCert` without its `clientKey` must still be answered with the file's own error,
        // not with a complaint about the missing half.
        config["ssl"] = {{"mode", "require"}, {field.key, kind.path.string()}};
        Json form = {{"name", "t"}, {"type", engine["type"]}, {"config", config}};
        DriverAnswer answer = driver.call("connections_test", {{"request", form}}, 10s);
        ASSERT_FALSE(answer.ok);
        // An unreadable file has a different code from a key whose pass phrase is missing or
        // wrong, which gives VALID_007.
        EXPECT_EQ(answer.value["code"], "SYS_001") << answer.value;
        EXPECT_EQ(answer.value["message"],
                  fmt::format("Failed to read {} '{}': {}", field.what, kind.path.string(), kind.reason));
      }
    }
  }
  // The form has no ssl block, so the private key is the one file involved. The tunnel also points
  // at port 1, and a network error in place of the file message would fail the comparison.
  for (const Kind& kind : kinds) {
    SCOPED_TRACE("ssh " + kind.path.string());
    Json form = {{"name", "t"},
                 {"type", "postgresql"},
                 {"config",
                  {{"type", "postgresql"},
                   {"host", "127.0.0.1"},
                   {"port", 1},
                   {"database", "x"},
                   {"sshTunnel",
                    {{"enabled", true},
                     {"host", "127.0.0.1"},
                     {"port", 1},
                     {"username", "u"},
                     {"authMethod", "privateKey"},
                     {"privateKeyPath", kind.path.string()}}}}}};
    DriverAnswer answer = driver.call("connections_test", {{"request", form}}, 10s);
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value["code"], "SYS_001") << answer.value;
    EXPECT_EQ(answer.value["message"],
              fmt::format("Failed to read SSH private key '{}': {}", kind.path.string(), kind.reason));
  }
  EXPECT_EQ(driver.close_and_wait(), 0);
}

// libpq reads the bytes our check read, not the path again: files swapped between
// the check and the connect change nothing, and a file libpq cannot use is named by
// the user's path, not the memory file standing in for it.
TEST_F(KeyFiles, PostgresReadsTheCheckedBytes) {
  // Works on copies, because the files are overwritten below and the fixture's originals are
  // shared with the other tests.
  TempDir files;
  const fs::path ca = files / "ca.crt", cert = files / "client.crt", key = files / "client.key";
  fs::copy_file(pg_->ca_file(), ca);
  fs::copy_file(pg_->client_cert_file(), cert);
  fs::copy_file(pg_->client_key_file(), key);
  // libpq refuses a private key that others may access, so the copy gets owner-only rights
  // whatever the source had.
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  const std::string url = fmt::format("postgresql://certuser@{}:{}/postgres?sslmode=verify-ca&sslrootcert={}&sslcert={}&sslkey={}",
                                      pg_->host(), pg_->port(), ca.string(), cert.string(), key.string());
  // Calls the provider directly and not through the driver, since the swap has to happen between
  // preparing and opening.
  providers::postgres::PreparedConnect prepared =
      providers::postgres::prepare_connect(url, domain::ProviderSettings::defaults());
  // Truncating rewrites the same file in place, so even a descriptor held open on it would now
  // read "swapped". The connect can succeed only from bytes copied earlier. Each temporary stream
  // closes at the end of its statement, so the new content is on file before the open.
  for (const fs::path& swapped : {ca, cert, key}) std::ofstream(swapped, std::ios::trunc) << "swapped\n";
  EXPECT_NO_THROW(providers::postgres::PgConnection::open(prepared.options));

  // Checked as regular files, yet no certificate in them: libpq's complaint names our path.
  try {
    // Preparing again picks up the swapped content. The temporary result lives until the end of
    // the full expression, so it outlasts the open() that uses its options.
    providers::postgres::PgConnection::open(
        providers::postgres::prepare_connect(url, domain::ProviderSettings::defaults()).options);
    ADD_FAILURE() << "connected";
  } catch (const providers::postgres::PgError& e) {
    const std::string message = e.what();
    // All three files are junk by now; the CA is the one expected in the message, in double
    // quotes.
    EXPECT_NE(message.find('"' + ca.string() + '"'), std::string::npos) << message;
    EXPECT_EQ(message.find("/proc/self/fd/"), std::string::npos) << message;
  }
}

// Connector/C reads the checked bytes from memory files too: the files as given
// connect through them, a file holding no certificate or key is still refused, and
// no message names a memory file.
TEST_F(KeyFiles, MariadbReadsTheCheckedBytesFromMemory) {
  TempDir files;
  const fs::path junk = files / "junk.pem";
  std::ofstream(junk) << "not a certificate\n";
  fs::permissions(junk, fs::perms::owner_read | fs::perms::owner_write);
  TempDir home;
  HeadlessClient driver(home.path());
  // Each round replaces one of three good files with junk, so a refusal can be traced to that
  // field.
  for (const char* field : {"caCert", "clientCert", "clientKey"}) {
    SCOPED_TRACE(field);
    Json ssl = {{"mode", "verify-ca"},
                {"caCert", maria_->at("ca.pem").string()},
                {"clientCert", maria_->at("client.pem").string()},
                {"clientKey", maria_->at("client.key").string()}};
    ssl[field] = junk.string();
    DriverAnswer answer = driver.call("connections_test", {{"request", maria_form(ssl)}}, 30s);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value.dump().find("/proc/self/fd/"), std::string::npos) << answer.value;
  }
  // The files as given still connect, read through their memory files.
  Json ssl = {{"mode", "verify-ca"},
              {"caCert", maria_->at("ca.pem").string()},
              {"clientCert", maria_->at("client.pem").string()},
              {"clientKey", maria_->at("client.key").string()}};
  // The counterpart to the loop: the same block without junk connects, which shows that the
  // refusals above came from the replaced file and not from the rest of the setup.
  DriverAnswer answer = driver.call("connections_test", {{"request", maria_form(ssl)}}, 30s);
  EXPECT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(driver.close_and_wait(), 0);
}

// Paths given in a connection string never pass the saved-connection checks; the
// providers check them too, before their libraries open them.
TEST(ConnectionStringFiles, ProvidersCheckThemBeforeTheirLibraries) {
  // A plain TEST without the fixture: no server is needed, so this runs even where PostgreSQL or
  // MariaDB is missing.
  TempDir files;
  const fs::path fifo = files.path() / "fifo.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string f = fifo.string();
  // `postgres` selects the provider; `what` is the label expected in the error. Each URL names the
  // FIFO in one parameter only, and port 1 stands for a server that is not expected to answer.
  struct Case {
    std::string url;
    bool postgres;
    std::string what;
  } cases[] = {
      {"postgresql://u@127.0.0.1:1/x?sslmode=verify-ca&sslrootcert=" + f, true, "TLS CA certificate"},
      {"postgresql://u@127.0.0.1:1/x?sslmode=require&sslcert=" + f, true, "TLS client certificate"},
      {"postgresql://u@127.0.0.1:1/x?sslmode=require&sslkey=" + f, true, "TLS client key"},
      {"mysql://u@127.0.0.1:1/?ssl-mode=VERIFY_CA&ssl-ca=" + f, false, "TLS CA certificate"},
      {"mysql://u@127.0.0.1:1/?ssl-mode=REQUIRED&ssl-cert=" + f, false, "TLS client certificate"},
      {"mysql://u@127.0.0.1:1/?ssl-mode=PREFERRED&ssl-key=" + f, false, "TLS client key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string message;
    try {
      if (c.postgres) {
        providers::postgres::PostgresProvider p(domain::ProviderSettings::defaults());
        p.connect(c.url);
      } else {
        providers::mysql::MySqlProvider p(domain::ProviderSettings::defaults(), providers::mysql::Flavour::MariaDb);
        p.connect(c.url);
      }
      // This does not end the test: `message` stays empty, so the check below fails too and the
      // loop goes on to the next URL.
      ADD_FAILURE() << "connected";
    } catch (const lib::AppError& e) {
      message = e.message();
    }
    // Searches for the text and does not compare the whole message, so a provider may put its own
    // words around it.
    EXPECT_NE(message.find(fmt::format("Failed to read {} '{}': not a regular file", c.what, f)), std::string::npos)
        << message;
  }
}

// A test never passes what saving refuses: verify-full cannot work through the
// tunnel's 127.0.0.1, and both say so with the same words.
TEST(TunnelModes, TestAndCreateAgreeOnVerifyFull) {
  TempDir home;
  HeadlessClient driver(home.path());
  const Json form = {{"name", "t"},
                     {"type", "postgresql"},
                     {"config",
                      {{"type", "postgresql"},
                       {"host", "db.internal"},
                       {"port", 5432},
                       {"database", "x"},
                       {"ssl", {{"mode", "verify-full"}}},
                       {"sshTunnel",
                        {{"enabled", true}, {"host", "127.0.0.1"}, {"port", 1}, {"username", "u"}, {"authMethod", "agent"}}}}}};
  // Nothing at the tunnel's address is meant to be reached: the mode conflict alone must produce
  // the answer.
  DriverAnswer tested = driver.call("connections_test", {{"request", form}}, 10s);
  DriverAnswer created = driver.call("connections_create", {{"data", form}}, 10s);
  ASSERT_FALSE(tested.ok);
  ASSERT_FALSE(created.ok);
  EXPECT_EQ(tested.value["code"], "VALID_007");
  // Compares the complete answers, code and message included, so the code checked for `tested`
  // holds for `created` as well.
  EXPECT_EQ(tested.value, created.value);
  EXPECT_EQ(driver.close_and_wait(), 0);
}

}  // namespace
}  // namespace quorvelin::testing

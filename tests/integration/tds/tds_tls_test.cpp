// TLS in its three placements against the scripted server (proven with tedious and
// tsql), and the trust rules: which certificates are accepted and the texts of the
// refusals. Certificates are made by the test with openssl.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "support/server_process.h"
#include "support/tds_fixture.h"
#include "tds/client.h"

namespace quorvelin::tds {
namespace {

using nlohmann::json;
using quorvelin::testing::TdsFixture;
namespace fs = std::filesystem;

// All keys and certificates live in one temporary directory and are made anew for each fixture.
// Two unrelated roots, ca and ca2, sign the leaf certificates, so a test can tell which root a
// client trusted by which leaf it accepts. The other classes and tests see only absolute paths,
// through path(), tls() and dir().
class Certs {
 public:
  // Order matters: a root must exist before server() signs with it, and client.key must exist
  // before it is converted. A failing openssl command throws, so a half-made set never reaches a
  // test.
  Certs() {
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Test CA"});
    server("server", "subjectAltName=DNS:localhost,IP:127.0.0.1");
    server("other", "subjectAltName=DNS:other.example");
    server("client", "extendedKeyUsage=clientAuth");
    // A validity of "-1" days puts the end date one day before the moment of signing. Names and
    // issuer equal those of "server", so only the dates can cause a refusal.
    server("expired", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-1");
    // A second, unrelated CA, to tell which trust location a root came from.
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca2.key", "-out", "ca2.pem", "-days", "2", "-subj", "/CN=Second CA"});
    server("server2", "subjectAltName=DNS:localhost,IP:127.0.0.1", "2", "ca2");
    openssl({"x509", "-in", "ca.pem", "-outform", "DER", "-out", "ca.der"});
    // Together with client.key this gives one private key in three encodings: PEM as written by
    // req, unencrypted PKCS#8 in DER, and the traditional RSA form in PEM. All three match the
    // same client.pem.
    openssl({"pkcs8", "-topk8", "-nocrypt", "-in", "client.key", "-outform", "DER", "-out", "client-key.der"});
    openssl({"rsa", "-in", "client.key", "-traditional", "-out", "client-rsa.key"});
    // A self-signed X.509 v1 certificate, as old servers generate.
    openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "v1.key", "-out", "v1.csr", "-subj", "/CN=localhost"});
    // Unlike server(), this passes no extension file, because X.509 extensions exist only in
    // version 3. The certificate therefore has no subjectAltName, just the common name, and
    // neither test root has signed it.
    openssl({"x509", "-req", "-in", "v1.csr", "-signkey", "v1.key", "-out", "v1.pem", "-days", "2"});
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  const fs::path& dir() const { return dir_.path(); }
  // The result becomes the "tls" object of scenario(). Tests that need more from the scripted
  // server add keys to it before they start the fixture.
  json tls(const std::string& name) const { return {{"key", path(name + ".key")}, {"cert", path(name + ".pem")}}; }

 private:
  // The shell changes into the directory and then replaces itself with openssl, so arguments can
  // be bare file names. The last "sh" fills $0, which makes the program and its arguments "$@" and
  // spares them any quoting. Only the directory is quoted by hand, so its path must not contain a
  // single quote.
  void openssl(std::vector<std::string> args) {
    args.insert(args.begin(), quorvelin::testing::find_program("openssl"));
    std::vector<std::string> argv{"/bin/sh", "-c", "cd '" + dir_.path().string() + "' && exec \"$@\"", "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (quorvelin::testing::run_to_completion(argv, std::nullopt, dir_ / "openssl.log") != 0) {
      throw std::runtime_error("openssl failed: " + quorvelin::testing::log_tail(dir_ / "openssl.log"));
    }
  }
  // Makes a key with a signing request, then has the chosen CA sign it. The san parameter is a
  // whole extension line, not always a subjectAltName: the client certificate passes
  // extendedKeyUsage=clientAuth through it.
  void server(const std::string& name, const std::string& san, const std::string& days = "2", const std::string& ca = "ca") {
    openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name});
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // openssl reads it.
    std::ofstream(dir_ / (name + ".cnf")) << san << "\n";
    openssl({"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key", "-CAcreateserial", "-out",
             name + ".pem", "-days", days, "-extfile", name + ".cnf"});
  }
  quorvelin::testing::TempDir dir_;
};

// Sets no trust option at all. A test that adds none thus depends on the default trust, which is
// what the cases expecting a rejection with an empty setup rely on.
Config base(const TdsFixture& f, EncryptionLevel level = EncryptionLevel::Required) {
  Config c;
  c.host("127.0.0.1");
  c.port(static_cast<std::uint16_t>(f.port()));
  c.encryption(level);
  c.authentication(AuthSqlServer{"sa", SecretString("S3cret!pw")});
  c.handshake_timeout(std::chrono::seconds(10));
  return c;
}

// The script answers a query matching "select" with one int column, one row holding 42 and a done
// item. The server_level number goes unchanged into the server's prelogin answer, and client tests
// pair it with their own EncryptionLevel.
json scenario(const json& tls, int server_level) {
  return {{"tls", tls},
          {"prelogin", {{"encryption", server_level}}},
          {"responses", json::array({{{"match", "select"},
                                      {"items", json::array({{{"columns", json::array({{{"name", "a"}, {"type", "int"}}})}},
                                                             {{"row", {42}}},
                                                             {{"done", {{"status", 16}, {"count", 1}}}}})}}})}};
}

// Reduces a whole session to one string, so success and refusal are compared the same way. The
// connect callback runs inside the try block, which turns handshake errors into text as well. With
// the row from scenario() the result is "ok I32(Some(42))". Exceptions other than TdsException
// pass through and fail the test.
std::string outcome(const std::function<TdsClient()>& connect) {
  try {
    auto client = connect();
    auto s = client.send_batch("select a");
    // The first item is the column description and is dropped; the row is the second. Reading only
    // once would give "no row" on a good session.
    auto item = s.next();
    auto row = s.next();
    if (!row || !std::holds_alternative<TdsRow>(*row)) return "no row";
    return "ok " + std::get<TdsRow>(*row).data().at(0).debug();
  } catch (const TdsException& e) {
    return e.error().text();
  }
}

class TdsTls : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp at once, so Certs is built only when openssl was found. The body
  // of a skipped test does not run and never meets the null certs_.
  void SetUp() override {
    QV_REQUIRE_TDS_FIXTURE();
    if (quorvelin::testing::find_program("openssl").empty()) GTEST_SKIP() << "openssl missing";
    certs_ = std::make_unique<Certs>();
  }
  std::unique_ptr<Certs> certs_;
};

TEST_F(TdsTls, EveryPlacementCarriesTheSession) {
  // The server field is the number the scripted server announces. The downgrade flag says whether
  // a "tls-downgrade" record is expected: the pair Off and 0 must leave exactly one, the others
  // none. Even NotSupported against 3 must still produce a TLS record.
  struct Case {
    EncryptionLevel client;
    int server;
    std::string host;
    bool strict, downgrade;
  } cases[] = {
      {EncryptionLevel::Required, 1, "127.0.0.1", false, false},
      {EncryptionLevel::NotSupported, 3, "127.0.0.1", false, false},
      {EncryptionLevel::Off, 0, "127.0.0.1", false, true},
      {EncryptionLevel::Strict, 2, "localhost", true, false},
  };
  for (const auto& c : cases) {
    TdsFixture f(scenario(certs_->tls("server"), c.server));
    Config cfg = base(f, c.client);
    cfg.host(c.host);
    cfg.trust_cert_ca(certs_->path("ca.pem"));
    EXPECT_EQ(outcome([&] { return TdsClient::connect(cfg); }), "ok I32(Some(42))") << int(c.client) << "/" << c.server;
    auto tls = f.records("tls");
    // Fatal on purpose, since tls[0] is indexed right after it.
    ASSERT_EQ(tls.size(), 1u) << f.log();
    EXPECT_EQ(tls[0]["strict"], c.strict);
    if (c.strict) {
      EXPECT_EQ(tls[0]["alpn"], "tds/8.0");
      EXPECT_EQ(tls[0]["servername"], "localhost");
      EXPECT_TRUE(f.records("prelogin").size() == 1) << "PRELOGIN travels inside TLS";
    }
    EXPECT_EQ(f.records("tls-downgrade").size(), c.downgrade ? 1u : 0u);
    EXPECT_EQ(f.records("login7").at(0)["password"], "S3cret!pw");
  }
}

TEST_F(TdsTls, CertificatesAreAcceptedOrRefusedByTheTrustRules) {
  const std::string rejected = "Error forming TLS connection: the server's certificate was rejected during the TLS handshake: ";
  // Both copies hold the same bytes as ca.pem, so only the file name can change the result. The
  // upper-case extension must be accepted and .cer refused.
  fs::copy_file(certs_->path("ca.pem"), certs_->path("CA-UPPER.PEM"));
  fs::copy_file(certs_->path("ca.pem"), certs_->path("ca.cer"));
  struct Case {
    std::string cert;
    std::function<void(Config&)> setup;
    std::string expected;  // "ok ..." or a prefix of the error text
  } cases[] = {
      {"server", [](Config& c) { c.trust_cert(); }, "ok I32(Some(42))"},
      {"v1", [](Config& c) { c.trust_cert(); }, "ok I32(Some(42))"},
      {"server", [&](Config& c) { c.trust_cert_ca(certs_->path("CA-UPPER.PEM")); }, "ok I32(Some(42))"},
      {"server", [](Config&) {}, rejected},
      {"other", [&](Config& c) { c.trust_cert_ca(certs_->path("ca.pem")); }, rejected},
      {"other", [&](Config& c) { c.trust_cert_ca(certs_->path("ca.pem")); c.tls_server_name("other.example"); }, "ok I32(Some(42))"},
      {"server", [&](Config& c) { c.trust_cert_ca(certs_->path("ca.pem")); c.tls_server_name("bad_name"); },
       "Error forming TLS connection: invalid dns name"},
      {"server", [](Config& c) { c.trust_cert(); c.tls_server_name("bad_name"); }, "ok I32(Some(42))"},
      {"server", [](Config& c) { c.trust_cert_ca_bundle({1, 2, 3, 4, 5, 6, 7, 8, 9}); },
       "An error occurred during the attempt of performing I/O: the CA source `in-memory CA bundle (9 bytes)` contains an invalid certificate: "},
      {"server", [](Config& c) { c.trust_cert_ca_bundle({0xEF, 0xBB, 0xBF}); },
       "An error occurred during the attempt of performing I/O: the CA source `in-memory CA bundle (3 bytes)` contained no usable certificates"},
      {"server", [&](Config& c) { c.trust_cert_ca(certs_->path("ca.cer")); },
       "An error occurred during the attempt of performing I/O: Certificate " + certs_->path("ca.cer") +
           " has an unsupported file-extension! Supported types are pem, crt and der."},
  };
  // The certificate is part of the server's script, so each case starts its own fixture. The setup
  // runs after base() and can override anything set there.
  for (const auto& c : cases) {
    TdsFixture f(scenario(certs_->tls(c.cert), 1));
    Config cfg = base(f);
    c.setup(cfg);
    const std::string got = outcome([&] { return TdsClient::connect(cfg); });
    // rfind with position 0 can match only at the start, so a result of 0 means that the text
    // begins with the expected prefix.
    EXPECT_EQ(got.rfind(c.expected, 0), 0u) << c.cert << ": " << got;
  }
  {
    std::ifstream in(certs_->path("ca.pem"));
    std::string pem((std::istreambuf_iterator<char>(in)), {});
    TdsFixture f(scenario(certs_->tls("server"), 1));
    Config cfg = base(f);
    // The three bytes are the UTF-8 byte order mark. In the table above the mark alone counts as a
    // bundle without certificates; here it precedes a real PEM text and must be skipped.
    std::vector<std::uint8_t> bundle{0xEF, 0xBB, 0xBF};
    bundle.insert(bundle.end(), pem.begin(), pem.end());
    cfg.trust_cert_ca_bundle(bundle);
    EXPECT_EQ(outcome([&] { return TdsClient::connect(cfg); }), "ok I32(Some(42))") << "a PEM bundle after a BOM";
  }
}

// The scripted server asks for a client certificate and gets ca.pem to check it against, the same
// root the client uses for the server. Success alone would not show that a certificate was sent,
// so the server's own "clientCert" record is checked too.
TEST_F(TdsTls, ClientCertificatesInPemAndDerKeys) {
  json tls = certs_->tls("server");
  tls["requestCert"] = true;
  tls["ca"] = certs_->path("ca.pem");
  for (const std::string key : {"client.key", "client-key.der", "client-rsa.key"}) {
    TdsFixture f(scenario(tls, 1));
    Config cfg = base(f);
    cfg.trust_cert_ca(certs_->path("ca.pem"));
    cfg.client_cert_path(certs_->path("client.pem"));
    cfg.client_key_path(certs_->path(key));
    EXPECT_EQ(outcome([&] { return TdsClient::connect(cfg); }), "ok I32(Some(42))") << key;
    ASSERT_EQ(f.records("tls").size(), 1u) << key << f.log();
    EXPECT_EQ(f.records("tls")[0]["clientCert"], true) << key;
  }
  // One server covers both failing clients. The first offers no certificate, and the test asks
  // only that the session does not succeed, leaving the wording open.
  TdsFixture f(scenario(tls, 1));
  Config cfg = base(f);
  cfg.trust_cert_ca(certs_->path("ca.pem"));
  EXPECT_NE(outcome([&] { return TdsClient::connect(cfg); }).rfind("ok", 0), 0u) << "the server demands a certificate";
  Config bad = base(f);
  bad.trust_cert_ca(certs_->path("ca.pem"));
  bad.client_cert_path(certs_->path("client.pem"));
  // This file is never created. The expected error is about reading it, although .txt is not among
  // the key extensions used above.
  bad.client_key_path(certs_->path("client.txt"));
  EXPECT_EQ(outcome([&] { return TdsClient::connect(bad); }),
            "An error occurred during the attempt of performing I/O: Could not read private key " + certs_->path("client.txt") +
                ": No such file or directory");
}

// The answerHello key makes the scripted server reply to the client's TLS hello with a wrong
// packet: one of another type, or one whose stated length is smaller than its own header. Since
// trust_cert is set, the certificate cannot be the cause, and the whole error text must match.
TEST_F(TdsTls, BrokenHandshakePacketsAreRefused) {
  struct Case {
    std::string answer, text;
  } cases[] = {
      {"tabular", "An error occurred during the attempt of performing I/O: expected a pre-login packet during the TLS handshake"},
      {"short", "An error occurred during the attempt of performing I/O: pre-login packet length shorter than its header"},
  };
  for (const auto& c : cases) {
    json tls = certs_->tls("server");
    tls["answerHello"] = c.answer;
    TdsFixture f(scenario(tls, 1));
    Config cfg = base(f);
    cfg.trust_cert();
    EXPECT_EQ(outcome([&] { return TdsClient::connect(cfg); }), c.text) << c.answer;
  }
}

// The same v1 certificate passes under trust_cert in the trust rules test. Naming a root instead
// turns verification on, and the refusal must then carry both the general text and the hint about
// the version.
TEST_F(TdsTls, AnOutdatedSelfSignedCertificateGetsTheHint) {
  TdsFixture f(scenario(certs_->tls("v1"), 1));
  Config cfg = base(f);
  cfg.trust_cert_ca(certs_->path("ca.pem"));
  const std::string got = outcome([&] { return TdsClient::connect(cfg); });
  EXPECT_NE(got.find("rejected during the TLS handshake"), std::string::npos) << got;
  EXPECT_NE(got.find("X.509 version is considered outdated"), std::string::npos) << got;
}

TEST_F(TdsTls, SslCertDirListsSeveralDirectories) {
  // The first directory holds nothing but a text file and the second holds the root. The
  // connection can succeed only if the search goes on past the first entry of the colon-separated
  // list.
  quorvelin::testing::TempDir first, second;
  std::ofstream(first / "unrelated.txt") << "not a certificate\n";
  fs::copy_file(certs_->path("ca.pem"), second / "test-ca.crt");
  // The value is copied into a string at once, because the pointer from getenv may become invalid
  // after a later setenv. The pointer itself is used afterwards only to tell unset from set.
  const char* old_dir = std::getenv("SSL_CERT_DIR");
  const std::string saved = old_dir ? old_dir : "";
  const char* old_file = std::getenv("SSL_CERT_FILE");
  const std::string saved_file = old_file ? old_file : "";
  ::unsetenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_DIR", (first.path().string() + ":" + second.path().string()).c_str(), 1);
  TdsFixture f(scenario(certs_->tls("server"), 1));
  // Both connections run in one process with different values, so the client has to look at the
  // variable on each connect. The results are kept and compared only after the old environment is
  // back.
  const std::string with_dirs = outcome([&] { return TdsClient::connect(base(f)); });
  ::setenv("SSL_CERT_DIR", first.path().string().c_str(), 1);
  const std::string only_first = outcome([&] { return TdsClient::connect(base(f)); });
  if (old_dir) ::setenv("SSL_CERT_DIR", saved.c_str(), 1);
  else ::unsetenv("SSL_CERT_DIR");
  if (old_file) ::setenv("SSL_CERT_FILE", saved_file.c_str(), 1);
  EXPECT_EQ(with_dirs, "ok I32(Some(42))");
  EXPECT_EQ(only_first, "An error occurred during the attempt of performing I/O: no usable CA certificates found in the platform trust store");
}

// Restores SSL_CERT_FILE and SSL_CERT_DIR as they were.
class CertEnv {
 public:
  // Also clears both variables, so a test starts without roots set by the machine it runs on. An
  // empty optional means "was not set", which the destructor must keep apart from an empty string.
  CertEnv() {
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ~CertEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  // Does no saving of its own, so only the two names recorded by the constructor are put back
  // later.
  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The same root under several names and encodings shows that the extension picks the parser. An
// empty file and a file with just the byte order mark count as holding no certificates, while nine
// bytes of junk in a .der file are a parse error. A missing file gives a third kind of message.
TEST_F(TdsTls, CaFilesAreReadByTheirExtension) {
  const fs::path dir = certs_->dir();
  std::ifstream pem_in(certs_->path("ca.pem"), std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(pem_in)), {});
  // Returns the full path, so the table below can create each file while it is being initialised.
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  };
  const std::string bom = "\xEF\xBB\xBF";
  const std::string io = "An error occurred during the attempt of performing I/O: ";
  struct Case {
    std::string file, expected;  // "ok ..." or a prefix of the error text
  } cases[] = {
      {write("ca.crt", pem), "ok I32(Some(42))"},
      {write("bom-ca.pem", bom + pem), "ok I32(Some(42))"},
      {certs_->path("ca.der"), "ok I32(Some(42))"},
      {write("bom-only.pem", bom), io + "the CA source `" + (dir / "bom-only.pem").string() + "` contained no usable certificates"},
      {write("empty.der", ""), io + "the CA source `" + (dir / "empty.der").string() + "` contained no usable certificates"},
      {write("nine.der", std::string(9, '\x01')), io + "Failed to parse DER certificate " + (dir / "nine.der").string() + ": "},
      {write("broken.pem", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n"),
       io + "Failed to parse PEM certificate " + (dir / "broken.pem").string() + ": "},
      {(dir / "missing.pem").string(), io + "Could not read certificate " + (dir / "missing.pem").string() + ": "},
      {write("ca.txt", pem), io + "Certificate " + (dir / "ca.txt").string() +
                                 " has an unsupported file-extension! Supported types are pem, crt and der."},
  };
  // One server is enough here, because the cases differ only in the client's trust file.
  TdsFixture f(scenario(certs_->tls("server"), 1));
  for (const auto& c : cases) {
    Config cfg = base(f);
    cfg.trust_cert_ca(c.file);
    const std::string got = outcome([&] { return TdsClient::connect(cfg); });
    EXPECT_EQ(got.rfind(c.expected, 0), 0u) << c.file << ": " << got;
  }
  Config broken = base(f);
  broken.trust_cert_ca_bundle(std::vector<std::uint8_t>(pem.begin(), pem.begin() + 100));
  const std::string got = outcome([&] { return TdsClient::connect(broken); });
  EXPECT_EQ(got.rfind(io + "Failed to parse PEM CA bundle: ", 0), 0u) << got;
}

// Two servers, one signed by each root, show which roots were loaded. The connection to the first
// succeeds only with ca, the one to the second only with ca2, so a case that expects both proves
// that the locations add up and do not replace each other.
TEST_F(TdsTls, EnvironmentRootsComeFromEveryListedLocation) {
  quorvelin::testing::TempDir first, second, third;
  fs::copy_file(certs_->path("ca.pem"), first / "a.pem");
  fs::create_directory(first / "sub.pem");  // not a regular file: passed over
  // Through a symbolic link, which is followed.
  fs::create_symlink(certs_->path("ca2.pem"), second / "b.pem");
  // A text file beside a certificate must not spoil the directory. The copy of ca.pem lets this
  // directory supply the first root on its own.
  std::ofstream(third / "notes.txt") << "not a certificate\n";
  fs::copy_file(certs_->path("ca.pem"), third / "dup.pem");
  CertEnv env;
  TdsFixture one(scenario(certs_->tls("server"), 1));
  TdsFixture two(scenario(certs_->tls("server2"), 1));
  // An empty file or dirs field leaves that variable unset. The ok object is not a case; it only
  // lends its two success texts to the table.
  struct Case {
    std::string file, dirs;
    std::string from_ca, from_ca2;
  } const ok = {"", "", "ok I32(Some(42))", "ok I32(Some(42))"};
  const std::string rejected = "Error forming TLS connection: the server's certificate was rejected during the TLS handshake: ";
  const std::string none = "An error occurred during the attempt of performing I/O: no usable CA certificates found in the platform trust store";
  const std::string unreadable = "An error occurred during the attempt of performing I/O: could not load platform certificates";
  // For example, ca2.pem as the file with the third directory gives ca2 from the file and ca from
  // dup.pem, so both servers are accepted. With the file alone, the server signed by ca is
  // rejected. A directory that exists but is empty reports no usable certificates, whereas one
  // that does not exist reports a load failure.
  Case cases[] = {
      {"", first.path().string() + ":" + second.path().string(), ok.from_ca, ok.from_ca2},
      {"", second.path().string() + ":" + third.path().string(), ok.from_ca, ok.from_ca2},
      {"", first.path().string(), ok.from_ca, rejected},
      {certs_->path("ca2.pem"), third.path().string(), ok.from_ca, ok.from_ca2},
      {certs_->path("ca2.pem"), "", rejected, ok.from_ca2},
      {"", (first / "sub.pem").string(), none, none},
      {"", (third / "missing").string(), unreadable, unreadable},
  };
  // Both variables are cleared in each round, or a value from the previous case would leak into
  // one that leaves it empty.
  for (const auto& c : cases) {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    if (!c.file.empty()) env.set("SSL_CERT_FILE", c.file);
    if (!c.dirs.empty()) env.set("SSL_CERT_DIR", c.dirs);
    const std::string a = outcome([&] { return TdsClient::connect(base(one)); });
    const std::string b = outcome([&] { return TdsClient::connect(base(two)); });
    EXPECT_EQ(a.rfind(c.from_ca, 0), 0u) << c.file << " | " << c.dirs << ": " << a;
    EXPECT_EQ(b.rfind(c.from_ca2, 0), 0u) << c.file << " | " << c.dirs << ": " << b;
  }
}

// `openssl s_server` as a second strict peer: TLS from the first byte, ALPN chosen by
// OpenSSL's own server, and a canned session (rendered by the scripted server's
// encoder) replayed from its standard input once the client is connected.
class OpensslServer {
 public:
  // Starts the process and returns only once its port is known. The port is chosen by the system
  // and can be learned only from the server's log.
  OpensslServer(const Certs& certs, const std::string& cert, const fs::path& canned) {
    const fs::path log = dir_ / "s_server.log";
    // Standard input is a FIFO held open for reading and writing by the server itself,
    // so it never reaches end of input (which stops s_server) and no helper outlives it.
    const std::string fifo = (dir_ / "stdin").string();
    // The canned bytes are written into the FIFO before s_server starts, so they must fit into the
    // pipe's buffer or cat would block for good. Opening it for reading and writing avoids waiting
    // for a second party. Each exec keeps the same process, so the one started here becomes
    // openssl itself. The server takes a single connection and then ends.
    const std::string cmd = "mkfifo '" + fifo + "' && exec 3<>'" + fifo + "' && cat '" + canned.string() + "' >&3 && exec '" +
                            quorvelin::testing::find_program("openssl") + "' s_server -accept 127.0.0.1:0 -naccept 1 -alpn tds/8.0 -cert '" +
                            certs.path(cert + ".pem") + "' -key '" + certs.path(cert + ".key") + "' <&3";
    process_ = quorvelin::testing::ServerProcess({"/bin/sh", "-c", cmd}, std::nullopt, log);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (port_ == 0) {
      const std::string text = this->log();
      const auto at = text.find("ACCEPT 127.0.0.1:");
      // The newline is required because the log may be read while the line is half written.
      // Without it, port 45123 could be taken for 45.
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        port_ = std::stoi(text.substr(at + 17));
      } else if (!process_.running() || std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("openssl s_server did not start: " + text);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  int port() const { return port_; }
  // Reads the file afresh on each call. It serves both the start-up wait and the later checks on
  // what the client sent.
  std::string log() const {
    std::ifstream in(dir_ / "s_server.log", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

 private:
  // Declared before the process, so it is destroyed after it and the log and FIFO outlive the
  // server that uses them.
  quorvelin::testing::TempDir dir_;
  quorvelin::testing::ServerProcess process_;
  int port_ = 0;
};

// Each case runs one client configuration against both peers. The openssl result is checked
// against the table and then against the scripted server's result.
TEST_F(TdsTls, StrictAgainstOpensslServerMatchesTheScriptedServer) {
  const fs::path canned = certs_->dir() / "canned.bin";
  ASSERT_EQ(quorvelin::testing::run_to_completion(
                {quorvelin::testing::find_program("node"), TdsFixture::peer_dir() + "/canned.js", canned.string()}, std::nullopt,
                certs_->dir() / "canned.log"),
            0)
      << quorvelin::testing::log_tail(certs_->dir() / "canned.log");
  const std::string rejected = "Error forming TLS connection: the server's certificate was rejected during the TLS handshake: ";
  struct Case {
    std::string cert;
    std::function<void(Config&)> setup;
    std::string expected;  // "ok ..." or a prefix of the error text
  } cases[] = {
      {"server", [&](Config& c) { c.trust_cert_ca(certs_->path("ca.pem")); }, "ok I32(Some(42))"},
      {"server", [](Config& c) { c.trust_cert(); }, "ok I32(Some(42))"},
      {"server", [](Config&) {}, rejected},
      {"other", [&](Config& c) { c.trust_cert_ca(certs_->path("ca.pem")); }, rejected},
      {"expired", [&](Config& c) { c.trust_cert_ca(certs_->path("ca.pem")); }, rejected + "certificate has expired."},
      {"expired", [](Config& c) { c.trust_cert(); }, "ok I32(Some(42))"},
  };
  for (const auto& c : cases) {
    // Only the port differs between the two peers. base() is not used because it needs a fixture
    // and connects to an IP address, while these cases connect to localhost.
    auto config = [&](int port) {
      Config cfg;
      cfg.host("localhost");
      cfg.port(static_cast<std::uint16_t>(port));
      cfg.encryption(EncryptionLevel::Strict);
      cfg.authentication(AuthSqlServer{"sa", SecretString("S3cret!pw")});
      cfg.handshake_timeout(std::chrono::seconds(10));
      c.setup(cfg);
      return cfg;
    };
    // A new peer is needed for each case, since it serves one connection, and a refused handshake
    // uses that up too.
    OpensslServer peer(*certs_, c.cert, canned);
    const std::string got = outcome([&] { return TdsClient::connect(config(peer.port())); });
    TdsFixture f(scenario(certs_->tls(c.cert), 2));
    const std::string scripted = outcome([&] { return TdsClient::connect(config(f.port())); });
    EXPECT_EQ(got.rfind(c.expected, 0), 0u) << c.cert << ": " << got << "\n" << peer.log();
    // Compares the full texts, including the part of a rejection that the prefix check leaves
    // open.
    EXPECT_EQ(got, scripted) << c.cert;
    // A client that refuses the certificate stops before it logs in, so the log holds a login only
    // in the accepted cases.
    if (c.expected.rfind("ok", 0) == 0) {
      const std::string log = peer.log();
      EXPECT_NE(log.find("ALPN protocols advertised by the client: tds/8.0"), std::string::npos) << log;
      // The LOGIN7 packet reached the server inside the session, with no PRELOGIN wrapping.
      EXPECT_NE(log.find(std::string("\x10\x01", 2)), std::string::npos) << c.cert;
    }
  }
}

}  // namespace
}  // namespace quorvelin::tds

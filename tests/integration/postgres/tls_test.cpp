// Certificate login through PostgresProvider against a TLS PostgreSQL 15 whose CA,
// server and client certificates are made by the openssl command, with the client
// key plain and encrypted in the PKCS#8 forms that are accepted and refused.
#include <fmt/format.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "providers/database/postgres/provider/connect_options.h"
#include "providers/database/postgres/provider/postgres_provider.h"
#include "support/postgres_server.h"
#include "support/test_env.h"

namespace quorvelin::providers::postgres {
namespace {

using lib::AppError;
using lib::ErrorCode;
namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PgTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      server_ = PostgresServer::start_tls().release();
    } catch (const std::exception& e) {
      reason_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (server_ == nullptr) {
      if (testing::running_in_ci()) FAIL() << "TLS PostgreSQL is required under CI: " << reason_;
      GTEST_SKIP() << reason_;
    }
  }

  std::string url() const {
    return fmt::format("postgresql://certuser@{}:{}/postgres?sslmode=verify-full&sslrootcert={}", server_->host(),
                       server_->port(), server_->ca_file().string());
  }

  // The client key re-encrypted with the given `openssl pkcs8` options.
  fs::path encrypted(const std::string& name, std::vector<std::string> options) {
    fs::path out = dir_.path() / (name + ".pem");
    std::vector<std::string> args{"pkcs8", "-topk8", "-in", server_->client_key_file().string(), "-out", out.string(),
                                  "-passout", "pass:s3cret-pass"};
    args.insert(args.end(), options.begin(), options.end());
    server_->openssl(args);
    return out;
  }

  domain::ProviderSettings settings(const fs::path& key, std::optional<std::string> password) {
    auto s = domain::ProviderSettings::defaults();
    s.client_cert = server_->client_cert_file().string();
    s.client_key = key.string();
    if (password) s.client_key_password = domain::SecretString(*password);
    return s;
  }

  void expect_login(const domain::ProviderSettings& s) {
    PostgresProvider p(s);
    p.connect_with_config(url(), s);
    auto r = p.execute_read("SELECT current_user, ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()", {});
    EXPECT_EQ(r.rows.at(0)[0], "certuser");
    EXPECT_EQ(r.rows[0][1], true);
    p.begin_transaction();  // the dedicated connection uses the same key
    p.rollback_transaction();
    p.disconnect();
  }

  using PostgresServer = testing::PostgresServer;
  static inline PostgresServer* server_ = nullptr;
  static inline std::string reason_;
  testing::TempDir dir_;
};

TEST_F(PgTls, CertificateLoginWithPlainAndEncryptedKeys) {
  expect_login(settings(server_->client_key_file(), std::nullopt));
  struct Case {
    const char* name;
    std::vector<std::string> options;
  } accepted[] = {
      {"aes-128 with SHA-224", {"-v2", "aes-128-cbc", "-v2prf", "hmacWithSHA224"}},
      {"aes-256 with SHA-512", {"-v2", "aes-256-cbc", "-v2prf", "hmacWithSHA512"}},
      {"scrypt", {"-scrypt", "-v2", "aes-192-cbc", "-scrypt_N", "16384", "-scrypt_r", "8", "-scrypt_p", "1"}},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.name);
    fs::path key = encrypted(c.name, c.options);
    expect_login(settings(key, "s3cret-pass"));
    // Our PEM is exactly what openssl writes for the decrypted key.
    fs::path plain = dir_.path() / "plain.pem";
    server_->openssl({"pkcs8", "-in", key.string(), "-passin", "pass:s3cret-pass", "-out", plain.string()});
    EXPECT_EQ(postgres_tls::decrypt_pkcs8_key(slurp(key), "s3cret-pass"), slurp(plain));
  }
}

TEST_F(PgTls, RefusedKeysNameTheProblemAndNoSecret) {
  fs::path traditional = dir_.path() / "traditional.pem";
  server_->openssl({"rsa", "-in", server_->client_key_file().string(), "-aes256", "-traditional", "-passout",
                    "pass:s3cret-pass", "-out", traditional.string()});
  fs::path garbage = dir_.path() / "garbage.pem";
  std::ofstream(garbage) << "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    fs::path key;
    const char* password;
    ErrorCode code;
    std::string message;
  } cases[] = {
      {"PBES1 3DES", encrypted("pbes1", {"-v1", "PBE-SHA1-3DES"}), "s3cret-pass", ErrorCode::VALID_007,
       "unsupported encrypted-key format; convert the client key to PKCS#8 (BEGIN ENCRYPTED PRIVATE KEY)"},
      {"PBES2 des3", encrypted("des3", {"-v2", "des3"}), "s3cret-pass", ErrorCode::VALID_007,
       "wrong passphrase or unsupported cipher for the encrypted client key"},
      {"PBES2 with SHA-1", encrypted("sha1", {"-v2", "aes-256-cbc", "-v2prf", "hmacWithSHA1"}), "s3cret-pass",
       ErrorCode::VALID_007, "wrong passphrase or unsupported cipher for the encrypted client key"},
      {"traditional RSA", traditional, "s3cret-pass", ErrorCode::VALID_007,
       "unsupported encrypted-key format; convert the client key to PKCS#8 (BEGIN ENCRYPTED PRIVATE KEY)"},
      {"broken DER", garbage, "s3cret-pass", ErrorCode::VALID_007,
       "unsupported encrypted-key format; convert the client key to PKCS#8 (BEGIN ENCRYPTED PRIVATE KEY)"},
      {"wrong passphrase", encrypted("wrong", {"-v2", "aes-256-cbc", "-v2prf", "hmacWithSHA256"}), "not-it",
       ErrorCode::VALID_007, "wrong passphrase or unsupported cipher for the encrypted client key"},
      {"missing file", dir_.path() / "none.pem", "s3cret-pass", ErrorCode::SYS_001,
       fmt::format("Failed to read TLS client key '{}': No such file or directory", (dir_.path() / "none.pem").string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PostgresProvider p(domain::ProviderSettings::defaults());
    try {
      p.connect_with_config(url(), settings(c.key, std::string(c.password)));
      ADD_FAILURE() << "connected";
    } catch (const AppError& e) {
      EXPECT_TRUE(e.is(c.code)) << e.code();
      // A key that will not open is named, so the user knows which file to fix.
      const std::string named = c.code == ErrorCode::VALID_007 ? fmt::format(" (TLS client key '{}')", c.key.string()) : "";
      EXPECT_EQ(e.message(), c.message + named);
      EXPECT_EQ(e.message().find("s3cret-pass"), std::string::npos);
      EXPECT_EQ(e.message().find("PRIVATE KEY-----\nMII"), std::string::npos);
    }
    EXPECT_FALSE(p.is_connected());
  }
}

TEST_F(PgTls, WithoutACertificateTheServerRefuses) {
  PostgresProvider p(domain::ProviderSettings::defaults());
  try {
    p.connect(url());
    ADD_FAILURE() << "connected without a client certificate";
  } catch (const AppError& e) {
    EXPECT_TRUE(e.is(ErrorCode::CONN_012) || e.is(ErrorCode::CONN_001)) << e.code() << " " << e.message();
  }
}

}  // namespace
}  // namespace quorvelin::providers::postgres

/*
 * Checks the parser and the TDS configuration builder, mostly through tables of URLs with their
 * expected results. Each table loop labels its case with SCOPED_TRACE and uses non-fatal EXPECT
 * checks, so one failing row is named and the later rows still run. One test goes through
 * url_builder as well, which ties the escaping on the writing side to the decoding here. The last
 * two tests chain parse_connection_string into build_tds_config and read the result back through
 * the getters.
 */
#include "providers/database/mssql/provider/connection.h"

#include <gtest/gtest.h>

#include "base/error/app_error.h"
#include "domain/connections/connection_config.h"
#include "providers/database/utils/sql/url_builder.h"

namespace quorvelin::providers::mssql::connection {
namespace {

using Enc = MssqlEncrypt;

// One input with the full result expected from it. An empty {} in an optional column means the
// field must be absent, which is different from present but empty.
struct Parsed {
  const char* url;
  std::string host;
  std::uint16_t port;
  std::optional<std::string> user, password, database, ca;
  bool trust;
  Enc encrypt;
};

// Besides the plain fields, the rows fix the less obvious rules: the first database= wins while
// the last trustServerCertificate wins, port 0 is kept, a bracketed IPv6 host keeps its brackets,
// and malformed escapes such as "%2+" and "%zz" come back unchanged.
TEST(MssqlConnectionString, ParsesEveryField) {
  const Parsed cases[] = {
      {"sqlserver://db.local", "db.local", 1433, {}, {}, {}, {}, true, Enc::Required},
      {"sqlserver://sa:p:w@x%40y@h:1500;database=shop", "h", 1500, "sa", "p:w@x@y", "shop", {}, true, Enc::Required},
      {"sqlserver://h;Database=no;x=1;database=first;database=second", "h", 1433, {}, {}, "first", {}, true,
       Enc::Required},
      {"sqlserver://h:+0080", "h", 80, {}, {}, {}, {}, true, Enc::Required},
      {"sqlserver://h:0", "h", 0, {}, {}, {}, {}, true, Enc::Required},
      {"sqlserver://[::1]:1444", "[::1]", 1444, {}, {}, {}, {}, true, Enc::Required},
      {"sqlserver://.", ".", 1433, {}, {}, {}, {}, true, Enc::Required},
      {"sqlserver://h?encrypt=%20required", "h", 1433, {}, {}, {}, {}, true, Enc::Required},
      {"sqlserver://h?encrypt=  REQUIRED ", "h", 1433, {}, {}, {}, {}, true, Enc::Required},
      {"sqlserver://h?trustServerCertificate=no", "h", 1433, {}, {}, {}, {}, false, Enc::Required},
      {"sqlserver://h?trustServerCertificate", "h", 1433, {}, {}, {}, {}, false, Enc::Required},
      {"sqlserver://h?trustServerCertificate=true&trustServerCertificate=0", "h", 1433, {}, {}, {}, {}, false,
       Enc::Required},
      {"sqlserver://h?trustCertCA=%2Fetc%2Fca.pem&trustServerCertificate=true", "h", 1433, {}, {}, {}, "/etc/ca.pem",
       true, Enc::Required},
      {"sqlserver://u:a%2+b%zz%@h", "h", 1433, "u", "a%2+b%zz%", {}, {}, true, Enc::Required},
      {"sqlserver://u@h?&&", "h", 1433, "u", {}, {}, {}, true, Enc::Required},
      {"sqlserver://u:%FF@h", "h", 1433, "u", "\xEF\xBF\xBD", {}, {}, true, Enc::Required},
  };
  // Every field is compared for every row, so a parameter that leaks into a neighbouring field
  // fails too, not only one that is lost.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto o = parse_connection_string(c.url);
    EXPECT_EQ(o.host, c.host);
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(o.user, c.user);
    EXPECT_EQ(o.password, c.password);
    EXPECT_EQ(o.database, c.database);
    EXPECT_EQ(o.trust_cert_ca, c.ca);
    EXPECT_EQ(o.trust_server_certificate, c.trust);
    EXPECT_EQ(o.encrypt, c.encrypt);
  }
}

// Only the off family and "on" may negotiate; every other value, unknown ones
// included, must refuse a server that answers "not supported".
TEST(MssqlConnectionString, EncryptValues) {
  // "FALSE" and " On " show that case and outer blanks are ignored. The empty value and "bogus"
  // show that the fallback is Required, so a typing error cannot weaken the setting.
  const std::pair<const char*, Enc> cases[] = {
      {"0", Enc::Off},        {"no", Enc::Off},         {"off", Enc::Off},        {"FALSE", Enc::Off},
      {"on", Enc::On},        {" On ", Enc::On},        {"required", Enc::Required}, {"true", Enc::Required},
      {"yes", Enc::Required}, {"1", Enc::Required},     {"mandatory", Enc::Required}, {"strict", Enc::Required},
      {"", Enc::Required},    {"bogus", Enc::Required},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(parse_connection_string(std::string("sqlserver://h?encrypt=") + value).encrypt, expected);
  }
}

// Each row pairs a bad string with the exact message. The last rows also fix the order of the
// checks: ":x" has neither a host nor a valid port and must report the port, while ":1433" passes
// the port check and reports the host.
TEST(MssqlConnectionString, RefusesMalformedStrings) {
  const std::pair<const char*, const char*> cases[] = {
      {"SQLSERVER://h", "MSSQL connection string must start with sqlserver://"},
      {"mssql://h", "MSSQL connection string must start with sqlserver://"},
      {"sqlserver://h:", "MSSQL connection string has an invalid port"},
      {"sqlserver://h:65536", "MSSQL connection string has an invalid port"},
      {"sqlserver://h:14a3", "MSSQL connection string has an invalid port"},
      {"sqlserver://h:-1", "MSSQL connection string has an invalid port"},
      {"sqlserver://h:+", "MSSQL connection string has an invalid port"},
      {"sqlserver://:x", "MSSQL connection string has an invalid port"},
      {"sqlserver://:1433", "MSSQL connection string is missing a host"},
      {"sqlserver://u:p@;database=x", "MSSQL connection string is missing a host"},
  };
  for (const auto& [url, message] : cases) {
    SCOPED_TRACE(url);
    try {
      parse_connection_string(url);
      // Reached only when nothing was thrown; without it, a wrongly accepted string would pass
      // unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const lib::AppError& e) {
      EXPECT_EQ(e.code(), "CONN_001");
      EXPECT_EQ(e.message(), message);
    }
  }
}

// Whatever url_builder writes must parse back to the same fields, so a change to the delimiters or
// the escaping on either side has to be matched on the other.
TEST(MssqlConnectionString, BuilderStringsParseBackToTheSameFields) {
  domain::ConnectionConfig c;
  c.type = domain::DatabaseType::Mssql;
  c.host = "db.example";
  c.port = 1500;
  // Holds the characters the parser cuts at. Left unescaped, the '?' would start the query and the
  // '@' would move the end of the credentials.
  c.database = "sales;db?x%y:z@";
  c.auth = domain::AuthConfig{};
  c.auth->username = "we@ird:user;?%";
  // The literal "%41" must survive as three characters. If the builder left its '%' unescaped, the
  // parser would decode it to "A".
  c.auth->password = domain::SecretString("p@ss:w;rd?%41");
  auto url = url_builder::build_connection_url(c);
  auto o = parse_connection_string(url.view());
  EXPECT_EQ(o.host, "db.example");
  EXPECT_EQ(o.port, 1500);
  EXPECT_EQ(o.user, "we@ird:user;?%");
  EXPECT_EQ(o.password, "p@ss:w;rd?%41");
  EXPECT_EQ(o.database, "sales;db?x%y:z@");
  EXPECT_EQ(o.encrypt, Enc::Required);
  EXPECT_TRUE(o.trust_server_certificate);
}

// Covers how the two trust settings combine: a row with both trustCertCA and
// trustServerCertificate=true expects one CA source and no blanket trust.
TEST(MssqlTdsConfig, TrustAndEncryption) {
  struct Case {
    const char* url;
    tds::EncryptionLevel level;
    bool trust_cert;
    std::size_t ca_sources;
  };
  const Case cases[] = {
      {"sqlserver://h", tds::EncryptionLevel::Required, true, 0},
      {"sqlserver://h?encrypt=off", tds::EncryptionLevel::NotSupported, true, 0},
      {"sqlserver://h?encrypt=on&trustServerCertificate=false", tds::EncryptionLevel::NotSupported, false, 0},
      {"sqlserver://h?trustServerCertificate=false", tds::EncryptionLevel::Required, false, 0},
      {"sqlserver://h?trustCertCA=/ca.pem&trustServerCertificate=true", tds::EncryptionLevel::Required, false, 1},
      {"sqlserver://h?encrypt=strict", tds::EncryptionLevel::Required, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Seven seconds is an arbitrary value that must come back unchanged from the handshake
    // timeout, while the command timeout must stay unset.
    auto config = build_tds_config(parse_connection_string(c.url), std::chrono::seconds(7));
    EXPECT_EQ(config.get_encryption(), c.level);
    EXPECT_EQ(config.get_trust_cert(), c.trust_cert);
    EXPECT_EQ(config.get_ca_sources().size(), c.ca_sources);
    EXPECT_EQ(config.get_handshake_timeout(), std::chrono::nanoseconds(std::chrono::seconds(7)));
    EXPECT_FALSE(config.get_command_timeout().has_value());
  }
}

TEST(MssqlTdsConfig, LoginFieldsAndAbsentCredentials) {
  // "%3A" must become a ':' inside the password without acting as a separator, and "%C3%BC" must
  // arrive as the two UTF-8 bytes of one character.
  auto config = build_tds_config(parse_connection_string("sqlserver://u:s%3Acret@h:1600;database=d%C3%BC"),
                                 std::chrono::seconds(10));
  EXPECT_EQ(config.get_host(), "h");
  EXPECT_EQ(config.get_port(), 1600);
  EXPECT_EQ(config.get_database(), "d\xC3\xBC");
  const auto& auth = std::get<tds::AuthSqlServer>(config.get_authentication());
  EXPECT_EQ(auth.user, "u");
  EXPECT_EQ(auth.password.view(), "s:cret");

  // Without credentials the configuration still carries SQL Server authentication, with an empty
  // user and password, whereas an absent database stays unset.
  auto bare = build_tds_config(parse_connection_string("sqlserver://h"), std::chrono::seconds(10));
  EXPECT_FALSE(bare.get_database().has_value());
  const auto& none = std::get<tds::AuthSqlServer>(bare.get_authentication());
  EXPECT_EQ(none.user, "");
  EXPECT_EQ(none.password.view(), "");
}

}  // namespace
}  // namespace quorvelin::providers::mssql::connection

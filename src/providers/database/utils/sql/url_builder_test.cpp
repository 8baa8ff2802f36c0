#include "providers/database/utils/sql/url_builder.h"

#include <libpq-fe.h>
#include <mongoc/mongoc.h>

#include <map>
#include <memory>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

namespace quorvelin::providers::url_builder {
namespace {

using domain::AuthConfig;
using domain::ConnectionConfig;
using domain::DatabaseType;
using domain::SslConfig;
using domain::SslMode;

ConnectionConfig make(DatabaseType type, std::optional<std::string> host, std::optional<std::string> database,
                      std::optional<std::string> user = std::nullopt, std::optional<std::string> password = std::nullopt) {
  ConnectionConfig c;
  c.type = type;
  c.host = std::move(host);
  c.database = std::move(database);
  if (user || password) {
    c.auth = AuthConfig{};
    c.auth->username = std::move(user);
    if (password) c.auth->password = *password;
  }
  return c;
}

SslConfig ssl(SslMode mode, std::optional<std::string> ca = std::nullopt) {
  SslConfig s;
  s.mode = mode;
  s.ca_cert = std::move(ca);
  return s;
}

template <typename F>
ConnectionConfig with(ConnectionConfig c, F&& change) {
  change(c);
  return c;
}

TEST(BuildConnectionUrl, WritesEachEnginesForm) {
  const auto pg = make(DatabaseType::Postgresql, "db", "app", "u", "p@ss:w/rd");
  struct Case {
    const char* name;
    ConnectionConfig config;
    std::string_view want;
  } cases[] = {
      {"postgres", pg, "postgresql://u:p%40ss%3Aw%2Frd@db:5432/app?sslmode=prefer"},
      {"cockroach", with(pg, [](auto& c) { c.type = DatabaseType::Cockroachdb; }),
       "postgresql://u:p%40ss%3Aw%2Frd@db:26257/app?sslmode=prefer"},
      {"redshift", with(pg, [](auto& c) { c.type = DatabaseType::Redshift; }),
       "postgresql://u:p%40ss%3Aw%2Frd@db:5439/app?sslmode=prefer"},
      {"postgres port and tls", with(make(DatabaseType::Postgresql, "h", "d"), [](auto& c) {
         c.port = 6543;
         c.ssl = ssl(SslMode::VerifyFull, "/k/ca.pem");
         c.ssl->client_key = "/k/key.pem";
       }),
       "postgresql://h:6543/d?sslmode=verify-full&sslrootcert=%2Fk%2Fca.pem&sslkey=%2Fk%2Fkey.pem"},
      {"postgres connection string", with(make(DatabaseType::Postgresql, std::nullopt, std::nullopt),
                                          [](auto& c) { c.connection_string = "postgres://x@y/z"; }),
       "postgres://x@y/z"},
      // An SSL block beside a string that says nothing of TLS is merged into it.
      {"postgres string with an ssl block", with(make(DatabaseType::Postgresql, std::nullopt, std::nullopt),
                                                 [](auto& c) {
                                                   c.connection_string = "postgres://x@y/z?application_name=a";
                                                   c.ssl = ssl(SslMode::VerifyFull, "/k/ca.pem");
                                                 }),
       "postgres://x@y/z?application_name=a&sslmode=verify-full&sslrootcert=%2Fk%2Fca.pem"},
      {"postgres keyword string with an ssl block", with(make(DatabaseType::Postgresql, std::nullopt, std::nullopt),
                                                         [](auto& c) {
                                                           c.connection_string = "host=y dbname=z";
                                                           c.ssl = ssl(SslMode::VerifyCa, "/k/it's.pem");
                                                         }),
       "host=y dbname=z sslmode='verify-ca' sslrootcert='/k/it\\'s.pem'"},
      {"postgres string with its own tls, as strict", with(make(DatabaseType::Postgresql, std::nullopt, std::nullopt),
                                                           [](auto& c) {
                                                             c.connection_string = "postgres://y/z?sslmode=verify-full";
                                                             c.ssl = ssl(SslMode::Require, "/other.pem");
                                                           }),
       "postgres://y/z?sslmode=verify-full"},
      {"mysql string with an ssl block", with(make(DatabaseType::Mariadb, std::nullopt, std::nullopt),
                                              [](auto& c) {
                                                c.connection_string = "mysql://u@h/d";
                                                c.ssl = ssl(SslMode::VerifyCa, "/ca");
                                              }),
       "mysql://u@h/d?ssl-mode=VERIFY_CA&ssl-ca=%2Fca"},
      {"mysql string with its own tls, stricter", with(make(DatabaseType::Mysql, std::nullopt, std::nullopt),
                                                       [](auto& c) {
                                                         c.connection_string = "mysql://u@h/d?ssl-mode=VERIFY_IDENTITY";
                                                         c.ssl = ssl(SslMode::Prefer, std::nullopt);
                                                       }),
       "mysql://u@h/d?ssl-mode=VERIFY_IDENTITY"},
      {"mysql", make(DatabaseType::Mysql, "h", "d", "u"), "mysql://u@h:3306/d?ssl-mode=PREFERRED"},
      {"mariadb tls", with(make(DatabaseType::Mariadb, "h", "d"), [](auto& c) { c.ssl = ssl(SslMode::VerifyFull, "/ca"); }),
       "mysql://h:3306/d?ssl-mode=VERIFY_IDENTITY&ssl-ca=%2Fca"},
      // A server connection without a default database: the path is empty, not refused.
      {"mariadb without a database", make(DatabaseType::Mariadb, "h", std::nullopt, "u", "p"),
       "mysql://u:p@h:3306/?ssl-mode=PREFERRED"},
      {"mysql with an empty database", make(DatabaseType::Mysql, "h", "", "u"), "mysql://u@h:3306/?ssl-mode=PREFERRED"},
      {"sql server", make(DatabaseType::Mssql, "host", "db"),
       "sqlserver://host:1433;database=db?encrypt=required&trustServerCertificate=true"},
      {"sql server verify-ca", with(make(DatabaseType::Mssql, "host", "db", "sa", "p w"), [](auto& c) {
         c.ssl = ssl(SslMode::VerifyCa, "/ca.pem");
       }),
       "sqlserver://sa:p%20w@host:1433;database=db?encrypt=required&trustServerCertificate=false&trustCertCA=%2Fca.pem"},
      {"sql server disable", with(make(DatabaseType::Mssql, "host", "db"), [](auto& c) { c.ssl = ssl(SslMode::Disable); }),
       "sqlserver://host:1433;database=db?encrypt=off&trustServerCertificate=true"},
      {"oracle", make(DatabaseType::Oracle, "h", "ORCL PDB", "sc@tt", "tiger"), "oracle://sc%40tt:tiger@h:1521/ORCL%20PDB"},
      {"oracle tcps", with(make(DatabaseType::Oracle, "h", "svc"), [](auto& c) { c.ssl = ssl(SslMode::VerifyFull, "/w"); }),
       "oracle+tcps://h:1521/svc?wallet=%2Fw&ssl_server_dn_match=true"},
      {"oracle tls disabled", with(make(DatabaseType::Oracle, "h", "svc"), [](auto& c) { c.ssl = ssl(SslMode::Disable); }),
       "oracle://h:1521/svc"},
      {"redis require", with(make(DatabaseType::Redis, "host", std::nullopt), [](auto& c) { c.ssl = ssl(SslMode::Require); }),
       "rediss://host:6379#insecure"},
      {"redis require with a CA", with(make(DatabaseType::Redis, "host", std::nullopt),
                                       [](auto& c) { c.ssl = ssl(SslMode::Require, "/ca.pem"); }),
       "rediss://host:6379#verify-ca"},
      {"redis verify-ca", with(make(DatabaseType::Redis, "host", std::nullopt), [](auto& c) { c.ssl = ssl(SslMode::VerifyCa); }),
       "rediss://host:6379"},
      {"redis password and db", with(make(DatabaseType::Redis, "host", std::nullopt, std::nullopt, "p:w"), [](auto& c) {
         c.options = domain::Json{{"db", 3}};
       }),
       "redis://:p%3Aw@host:6379/3"},
      {"redis acl user and database", make(DatabaseType::Redis, "host", "db5", "app:ro", "p"),
       "redis://app%3Aro:p@host:6379/5"},
      {"redis database over options", with(make(DatabaseType::Redis, "host", "7"), [](auto& c) {
         c.options = domain::Json{{"db", 3}};
       }),
       "redis://host:6379/7"},
      {"redis user without password", make(DatabaseType::Redis, "host", std::nullopt, "app"), "redis://host:6379"},
      {"mongodb user", make(DatabaseType::Mongodb, "h", std::nullopt, "u", "p"),
       "mongodb://u:p@h:27017/?authSource=admin"},
      {"mongodb bare", make(DatabaseType::Mongodb, "h", std::nullopt), "mongodb://h:27017/"},
      {"mongodb database", make(DatabaseType::Mongodb, "h", "app"), "mongodb://h:27017/app"},
      {"mongodb options", with(make(DatabaseType::Mongodb, "h", "app", "u"), [](auto& c) {
         c.auth_source = "src db";
         c.replica_set = "rs&0";
         c.direct_connection = true;
         c.ssl = ssl(SslMode::Prefer, "/ca");
         c.ssl->client_cert = "/cert";
         c.ssl->client_key_password = "k&y";
       }),
       "mongodb://u@h:27017/app?authSource=src%20db&replicaSet=rs%260&directConnection=true&tls=true&tlsCAFile=%2Fca"
       "&tlsCertificateKeyFile=%2Fcert&tlsCertificateKeyFilePassword=k%26y&tlsAllowInvalidCertificates=true"},
      {"mongodb connection string without tls", with(make(DatabaseType::Mongodb, std::nullopt, std::nullopt), [](auto& c) {
         c.connection_string = "mongodb://h/?ssl=false&w=1&tlsCAFile=x";
       }),
       "mongodb://h/?ssl=false&w=1&tlsCAFile=x"},
      {"mongodb connection string with tls", with(make(DatabaseType::Mongodb, std::nullopt, std::nullopt), [](auto& c) {
         c.connection_string = "mongodb://h/?ssl=false&w=1&tlsCAFile=x";
         c.ssl = ssl(SslMode::Require);
       }),
       "mongodb://h/?w=1&tls=true&tlsAllowInvalidCertificates=true"},
      {"mongodb connection string without query", with(make(DatabaseType::Mongodb, std::nullopt, std::nullopt), [](auto& c) {
         c.connection_string = "mongodb://h";
         c.ssl = ssl(SslMode::VerifyFull);
       }),
       "mongodb://h?tls=true"},
      {"clickhouse", make(DatabaseType::Clickhouse, "h", "my db", "a@b", "pw"), "http://a%40b:pw@h:8123?database=my%20db"},
      {"clickhouse tls", with(make(DatabaseType::Clickhouse, "h", std::nullopt), [](auto& c) { c.ssl = ssl(SslMode::Require); }),
       "https://h:8443"},
      {"sqlite", with(make(DatabaseType::Sqlite, std::nullopt, std::nullopt), [](auto& c) { c.file_path = "/d/a b.db"; }),
       "sqlite:///d/a b.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_connection_url(c.config).view(), c.want);
  }
}

// Names holding URL delimiters are percent-encoded like the password.
// The string's TLS options win over the SSL block; a string weaker than a verifying
// block would downgrade it without the user seeing, so the pair is refused.
TEST(BuildConnectionUrl, AStringWeakerThanItsSslBlockIsRefused) {
  struct Case {
    DatabaseType type;
    std::string string;
    SslMode block;
    std::string string_mode;
  } cases[] = {
      {DatabaseType::Postgresql, "postgres://y/z?sslmode=require", SslMode::VerifyFull, "require"},
      {DatabaseType::Postgresql, "host=y sslmode=disable", SslMode::VerifyCa, "disable"},
      // A string naming only a root certificate keeps libpq's default mode, prefer.
      {DatabaseType::Cockroachdb, "postgres://y/z?sslrootcert=/ca.pem", SslMode::Require, "prefer"},
      {DatabaseType::Mariadb, "mysql://u@h/d?ssl-mode=REQUIRED", SslMode::VerifyCa, "required"},
      {DatabaseType::Mysql, "mysql://u@h/d?sslca=/ca.pem", SslMode::VerifyFull, "preferred"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.string);
    ConnectionConfig config = make(c.type, std::nullopt, std::nullopt);
    config.connection_string = c.string;
    config.ssl = ssl(c.block, "/ca.pem");
    try {
      build_connection_url(config);
      ADD_FAILURE() << "built";
    } catch (const lib::AppError& e) {
      EXPECT_TRUE(e.is(lib::ErrorCode::VALID_007)) << e.code();
      EXPECT_EQ(e.message(),
                "The connection string asks for TLS mode '" + c.string_mode + "', weaker than the SSL mode '" +
                    std::string(domain::wire_name(c.block)) +
                    "' of this connection. The connection string's TLS options win over the SSL settings, so the "
                    "connection is refused rather than downgraded: remove the TLS options from the connection string "
                    "or make them at least as strict.");
    }
  }
}

TEST(BuildConnectionUrl, EncodesUserAndDatabaseNames) {
  struct Case {
    DatabaseType type;
    std::string_view want;
  } cases[] = {
      {DatabaseType::Postgresql, "postgresql://us%40r%3Ax:pw@h:5432/d%2Fb%3F?sslmode=prefer"},
      {DatabaseType::Mysql, "mysql://us%40r%3Ax:pw@h:3306/d%2Fb%3F?ssl-mode=PREFERRED"},
      {DatabaseType::Mssql, "sqlserver://us%40r%3Ax:pw@h:1433;database=d%2Fb%3F?encrypt=required&trustServerCertificate=true"},
      {DatabaseType::Mongodb, "mongodb://us%40r%3Ax:pw@h:27017/d%2Fb%3F?authSource=admin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(domain::wire_name(c.type)));
    EXPECT_EQ(build_connection_url(make(c.type, "h", "d/b?", "us@r:x", "pw")).view(), c.want);
  }
}

TEST(BuildConnectionUrl, ReportsTheFirstMissingField) {
  struct Case {
    ConnectionConfig config;
    std::string_view code, message;
  } cases[] = {
      {make(DatabaseType::Postgresql, std::nullopt, std::nullopt), "VALID_007", "Host is required"},
      {make(DatabaseType::Postgresql, "", "d"), "VALID_007", "Host is required"},
      {make(DatabaseType::Mariadb, std::nullopt, std::nullopt), "VALID_007", "Host is required"},
      {make(DatabaseType::Postgresql, "h", std::nullopt), "VALID_007", "Database is required"},
      {make(DatabaseType::Sqlite, "h", "d"), "VALID_007", "SQLite file path is required"},
      {make(DatabaseType::Mongodb, std::nullopt, "d"), "VALID_007", "Host is required"},
      {make(DatabaseType::Mssql, "h", std::nullopt), "INVALID_CONFIG", "Database is required"},
      {make(DatabaseType::Oracle, "h", std::nullopt), "INVALID_CONFIG", "Service name is required"},
      {make(DatabaseType::Redis, std::nullopt, std::nullopt), "INVALID_CONFIG", "Host is required"},
      {make(DatabaseType::Clickhouse, std::nullopt, std::nullopt), "INVALID_CONFIG", "Host is required"},
      {make(DatabaseType::Cassandra, "h", "d"), "RES_003", "Connection string not implemented for Cassandra"},
      {make(DatabaseType::Dynamodb, "h", "d"), "RES_003", "Connection string not implemented for DynamoDB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.message) + " / " + std::string(domain::wire_name(c.config.type)));
    try {
      build_connection_url(c.config);
      ADD_FAILURE() << "built a URL";
    } catch (const lib::AppError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.category().has_value(), c.code != "INVALID_CONFIG");
    }
  }
}

TEST(SplitMongodbUri, SeparatesUserHostsAndRest) {
  auto a = split_mongodb_uri("mongodb://a:b@h1,h2/db?x=1");
  EXPECT_EQ(a.user_info, "a:b");
  EXPECT_EQ(a.hosts, "h1,h2");
  EXPECT_EQ(a.remainder, "/db?x=1");
  auto b = split_mongodb_uri("mongodb://h1");
  EXPECT_EQ(b.user_info, std::nullopt);
  EXPECT_EQ(b.hosts, "h1");
  EXPECT_EQ(b.remainder, "");
  auto c = split_mongodb_uri("mongodb://u@x:p@h?tls=true");
  EXPECT_EQ(c.user_info, "u@x:p");
  EXPECT_EQ(c.hosts, "h");
  EXPECT_EQ(c.remainder, "?tls=true");
  struct Bad {
    std::string_view uri, message;
  } bad[] = {
      {"mongodb+srv://c.example/db",
       "SSH tunnel does not support mongodb+srv:// URIs - use mongodb:// with an explicit host:port"},
      {"postgresql://h/db", "not a mongodb:// connection string"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(std::string(c.uri));
    try {
      split_mongodb_uri(c.uri);
      ADD_FAILURE() << "split";
    } catch (const lib::AppError& e) {
      EXPECT_TRUE(e.is(lib::ErrorCode::SSH_001));
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(PercentEncode, EncodesExactlyTheReservedCharacters) {
  EXPECT_EQ(percent_encode(" !#$%&'()*+,/:;=?@[]"), "%20%21%23%24%25%26%27%28%29%2A%2B%2C%2F%3A%3B%3D%3F%40%5B%5D");
  EXPECT_EQ(percent_encode("aZ09-._~\"<>\\^`{|}é"), "aZ09-._~\"<>\\^`{|}é");
}

const char kHostileUser[] = "us@r:x/y?#z";
const char kHostilePassword[] = "p@ss:w/rd?#%&=+ ";
const char kHostileDatabase[] = "d b/c?&=";

// libpq's own parser reads back every field as configured.
TEST(BuildConnectionUrl, PostgresUrlParsesWithLibpq) {
  auto config = make(DatabaseType::Postgresql, "db.example", kHostileDatabase, kHostileUser, kHostilePassword);
  config.port = 6432;
  config.ssl = ssl(SslMode::VerifyCa, "/k/c a.pem");
  auto url = build_connection_url(config);
  char* error = nullptr;
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(PQconninfoParse(url.str().c_str(), &error),
                                                                        &PQconninfoFree);
  ASSERT_NE(options, nullptr) << (error ? error : "") << " url: " << url.view();
  std::map<std::string, std::string> got;
  for (auto* o = options.get(); o->keyword != nullptr; ++o) {
    if (o->val != nullptr) got[o->keyword] = o->val;
  }
  EXPECT_EQ(got["user"], kHostileUser);
  EXPECT_EQ(got["password"], kHostilePassword);
  EXPECT_EQ(got["dbname"], kHostileDatabase);
  EXPECT_EQ(got["host"], "db.example");
  EXPECT_EQ(got["port"], "6432");
  EXPECT_EQ(got["sslmode"], "verify-ca");
  EXPECT_EQ(got["sslrootcert"], "/k/c a.pem");
}

// A generic RFC 3986 parser reads the MySQL and ClickHouse forms back.
TEST(BuildConnectionUrl, MysqlUrlParsesAsUri) {
  auto url = build_connection_url(make(DatabaseType::Mariadb, "h", kHostileDatabase, kHostileUser, kHostilePassword));
  auto parsed = boost::urls::parse_uri(url.view());
  ASSERT_TRUE(parsed.has_value()) << url.view();
  EXPECT_EQ(parsed->scheme(), "mysql");
  EXPECT_EQ(parsed->user(), kHostileUser);
  EXPECT_EQ(parsed->password(), kHostilePassword);
  EXPECT_EQ(parsed->host(), "h");
  EXPECT_EQ(parsed->port(), "3306");
  EXPECT_EQ(parsed->path(), std::string("/") + kHostileDatabase);
  EXPECT_EQ(parsed->query(), "ssl-mode=PREFERRED");
}

struct MongocUriDeleter {
  void operator()(mongoc_uri_t* u) const { mongoc_uri_destroy(u); }
};

// libmongoc's URI parser reads back the credentials, database and options.
TEST(BuildConnectionUrl, MongodbUrlParsesWithLibmongoc) {
  // MongoDB database names may not hold "/", "?" or spaces.
  auto config = make(DatabaseType::Mongodb, "h", "d&b=c", kHostileUser, kHostilePassword);
  config.replica_set = "rs0";
  config.ssl = ssl(SslMode::Require, "/ca file.pem");
  auto url = build_connection_url(config);
  mongoc_init();
  bson_error_t error;
  std::unique_ptr<mongoc_uri_t, MongocUriDeleter> uri(mongoc_uri_new_with_error(url.str().c_str(), &error));
  ASSERT_NE(uri, nullptr) << error.message << " url: " << url.view();
  EXPECT_STREQ(mongoc_uri_get_username(uri.get()), kHostileUser);
  EXPECT_STREQ(mongoc_uri_get_password(uri.get()), kHostilePassword);
  EXPECT_STREQ(mongoc_uri_get_database(uri.get()), "d&b=c");
  EXPECT_STREQ(mongoc_uri_get_auth_source(uri.get()), "admin");
  EXPECT_STREQ(mongoc_uri_get_replica_set(uri.get()), "rs0");
  EXPECT_TRUE(mongoc_uri_get_tls(uri.get()));
  EXPECT_STREQ(mongoc_uri_get_option_as_utf8(uri.get(), MONGOC_URI_TLSCAFILE, ""), "/ca file.pem");
  EXPECT_TRUE(mongoc_uri_get_option_as_bool(uri.get(), MONGOC_URI_TLSALLOWINVALIDCERTIFICATES, false));

  // A stored connection string with its own, conflicting TLS options rewritten.
  ConnectionConfig stored = make(DatabaseType::Mongodb, std::nullopt, std::nullopt);
  stored.connection_string = "mongodb://u:p@h1:27017,h2:27018/app?ssl=false&w=1&tlsCAFile=/old.pem";
  stored.ssl = ssl(SslMode::VerifyFull, "/new.pem");
  auto rewritten = build_connection_url(stored);
  std::unique_ptr<mongoc_uri_t, MongocUriDeleter> again(mongoc_uri_new_with_error(rewritten.str().c_str(), &error));
  ASSERT_NE(again, nullptr) << error.message << " url: " << rewritten.view();
  EXPECT_TRUE(mongoc_uri_get_tls(again.get()));
  EXPECT_STREQ(mongoc_uri_get_option_as_utf8(again.get(), MONGOC_URI_TLSCAFILE, ""), "/new.pem");
  EXPECT_FALSE(mongoc_uri_get_option_as_bool(again.get(), MONGOC_URI_TLSALLOWINVALIDCERTIFICATES, false));
  EXPECT_EQ(mongoc_write_concern_get_w(mongoc_uri_get_write_concern(again.get())), 1);
  mongoc_cleanup();
}

}  // namespace
}  // namespace quorvelin::providers::url_builder

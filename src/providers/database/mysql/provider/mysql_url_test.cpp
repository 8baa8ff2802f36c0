#include "providers/database/mysql/provider/mysql_url.h"

#include <gtest/gtest.h>

#include "base/error/app_error.h"

namespace quorvelin::providers::mysql {
namespace {

TEST(MysqlUrl, ReadsEveryPartAndOption) {
  MysqlConnectOptions o = parse_mysql_url(
      "mysql://app%40corp:p%3Ass%40w@db.example:3307/sales%2F2024?ssl-mode=Required&sslca=%2Fetc%2Fca.pem"
      "&ssl-cert=/c.pem&sslkey=/k.pem&charset=latin1&collation=latin1_bin&statement-cache-capacity=7"
      "&time-zone=%2B02:00&unknown=1");
  EXPECT_EQ(o.user, "app@corp");
  EXPECT_EQ(o.password.str(), "p:ss@w");
  EXPECT_EQ(o.host, "db.example");
  EXPECT_EQ(o.port, 3307);
  EXPECT_EQ(o.database, "sales/2024");
  EXPECT_EQ(o.ssl_mode, SslMode::Required);
  EXPECT_EQ(o.ssl_ca, "/etc/ca.pem");
  EXPECT_EQ(o.ssl_cert, "/c.pem");
  EXPECT_EQ(o.ssl_key, "/k.pem");
  EXPECT_EQ(o.charset, "latin1");
  EXPECT_EQ(o.collation, "latin1_bin");
  EXPECT_EQ(o.statement_cache_capacity, 7u);
  EXPECT_EQ(o.timezone, "+02:00");
  EXPECT_FALSE(o.socket);
}

TEST(MysqlUrl, DefaultsAndHostForms) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    const char* user;
    bool has_database;
  };
  const Case cases[] = {
      {"mysql://", "localhost", 3306, "root", false},
      {"mysql://h", "h", 3306, "root", false},
      {"mysql://u@h:1/", "h", 1, "u", false},
      {"mysql://[::1]:3310/db", "::1", 3310, "root", true},
      {"MYSQL://u:@127.0.0.1/db?", "127.0.0.1", 3306, "u", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    MysqlConnectOptions o = parse_mysql_url(c.url);
    EXPECT_EQ(o.host, c.host);
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(o.user, c.user);
    EXPECT_EQ(o.database.has_value(), c.has_database);
    EXPECT_EQ(o.ssl_mode, SslMode::Preferred);
    EXPECT_EQ(o.charset, "utf8mb4");
    EXPECT_EQ(o.timezone, "+00:00");
    EXPECT_EQ(o.statement_cache_capacity, 100u);
  }
}

TEST(MysqlUrl, AtSignInOptionValueDoesNotMoveTheUserPart) {
  MysqlConnectOptions o = parse_mysql_url("mysql://u:pw@h:3306/db?ssl-ca=ca@corp/ca.pem");
  EXPECT_EQ(o.user, "u");
  EXPECT_EQ(o.password.str(), "pw");
  EXPECT_EQ(o.host, "h");
  EXPECT_EQ(o.database, "db");
  EXPECT_EQ(o.ssl_ca, "ca@corp/ca.pem");
}

TEST(MysqlUrl, BadInputIsRefusedWithoutQuotingTheUrl) {
  const char* cases[] = {
      "postgres://u:s3cr3tpw@h/db",
      "mysql://u:s3cr3tpw@h/db%zz",
      "mysql://u:s3cr3tpw%4@h/db",
      "mysql://u:s3cr3tpw@h:99999/db",
      "mysql://u:s3cr3tpw@h:abc/db",
      "mysql://u:s3cr3tpw@[::1/db",
      "mysql://u:s3cr3tpw@h/db?ssl-mode=strict",
      "mysql://u:s3cr3tpw@h/db?statement-cache-capacity=ten",
      "mysql://u:s3cr3tpw@h/db?statement-cache-capacity=-1",
      "mysql://u:s3cr3tpw@h/db?charset=utf8;DROP",
      "mysql://u:s3cr3tpw@h/db?collation=a%20b",
  };
  for (const char* url : cases) {
    SCOPED_TRACE(url);
    try {
      parse_mysql_url(url);
      ADD_FAILURE() << "accepted";
    } catch (const lib::AppError& e) {
      EXPECT_EQ(e.code(), "CONN_001");
      EXPECT_EQ(e.message().rfind("Invalid connection string: ", 0), 0u) << e.message();
      EXPECT_EQ(e.message().find("s3cr3tpw"), std::string::npos) << e.message();
      EXPECT_EQ(e.message().find("mysql://"), std::string::npos) << e.message();
    }
  }
}

TEST(MysqlUrl, DatabaseSwitchRewrite) {
  struct Case {
    const char* url;
    const char* database;
    const char* expected;
  };
  const Case cases[] = {
      {"mysql://u:p@h:3306/sales?ssl-mode=REQUIRED", "hr", "mysql://u:p@h:3306/hr?ssl-mode=REQUIRED"},
      {"mysql://u:p@h:3306/sales", "hr", "mysql://u:p@h:3306/hr"},
      {"mysql://u:p@h:3306", "hr", "mysql://u:p@h:3306/hr"},
      {"mysql://u:p@h:3306?charset=utf8mb4", "hr", "mysql://u:p@h:3306/hr?charset=utf8mb4"},
      {"mysql://u:p%40ss@h/db", "x", "mysql://u:p%40ss@h/x"},
      // An "@" in an option value must not be taken for the user part's end.
      {"mysql://u:p@h/db?ssl-ca=ca@corp/ca.pem", "hr", "mysql://u:p@h/hr?ssl-ca=ca@corp/ca.pem"},
      {"mysql://u@h/db", "a/b?c&d#e f", "mysql://u@h/a%2Fb%3Fc%26d%23e%20f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto rewritten = with_database(c.url, c.database);
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(*rewritten, c.expected);
    EXPECT_EQ(parse_mysql_url(*rewritten).database, c.database);
  }
  EXPECT_FALSE(with_database("mysql://h:3306/db", "x"));
  EXPECT_FALSE(with_database("mysql://h:3306/db?ssl-ca=a@b", "x"));
}

}  // namespace
}  // namespace quorvelin::providers::mysql

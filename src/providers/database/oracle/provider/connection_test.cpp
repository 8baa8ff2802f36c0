#include "providers/database/oracle/provider/connection.h"

#include <gtest/gtest.h>

#include "base/error/app_error.h"
#include "providers/database/utils/sql/url_builder.h"

namespace quorvelin::providers::oracle {
namespace {

using connection::build_connect_descriptor;
using connection::parse_connection_string;
using connection::percent_decode;

TEST(OracleConnectionString, AcceptedForms) {
  struct Case {
    const char* text;
    OracleConnectionString expected;
  };
  std::vector<Case> cases = {
      {"oracle://h/svc", {false, "", "", "h", 1521, "svc", std::nullopt, std::nullopt}},
      {"oracle://scott@h:1522/svc", {false, "scott", "", "h", 1522, "svc", std::nullopt, std::nullopt}},
      {"oracle://scott:ti@ger@h:+1/svc", {false, "scott", "ti@ger", "h", 1, "svc", std::nullopt, std::nullopt}},
      {"oracle://a:b:c@h/svc", {false, "a", "b:c", "h", 1521, "svc", std::nullopt, std::nullopt}},
      {"oracle://%41%zz%4@h/s%C3%A9", {false, "A%zz%4", "", "h", 1521, "s\xC3\xA9", std::nullopt, std::nullopt}},
      {"oracle://%FF@h/svc", {false, "\xEF\xBF\xBD", "", "h", 1521, "svc", std::nullopt, std::nullopt}},
      {"oracle+tcps://h:2484/svc?wallet=%2Fw&ssl_server_dn_match=TRUE&x=1",
       {true, "", "", "h", 2484, "svc", std::string("/w"), true}},
      {"oracle+tcps://h/svc?ssl_server_dn_match=1&&wallet", {true, "", "", "h", 1521, "svc", std::string(""), false}},
      {"oracle+tcps://h/svc?ssl_server_dn_match", {true, "", "", "h", 1521, "svc", std::nullopt, false}},
      {"oracle://h/a/b", {false, "", "", "h", 1521, "a/b", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_connection_string(c.text), c.expected) << c.text;
}

TEST(OracleConnectionString, Refusals) {
  struct Case {
    const char* text;
    const char* message;
  };
  for (const auto& c : std::vector<Case>{
           {"ORACLE://h/svc", "Oracle connection string must start with oracle://"},
           {"postgres://h/svc", "Oracle connection string must start with oracle://"},
           {"oracle://h", "Oracle connection string is missing a service name"},
           {"oracle://h/", "Oracle connection string is missing a service name"},
           {"oracle://h:1521", "Oracle connection string is missing a service name"},
           {"oracle://h:-1/svc", "Oracle connection string has an invalid port"},
           {"oracle://h:/svc", "Oracle connection string has an invalid port"},
           {"oracle://h:+/svc", "Oracle connection string has an invalid port"},
           {"oracle://h:65536/svc", "Oracle connection string has an invalid port"},
           {"oracle://h:99999999999999999999/svc", "Oracle connection string has an invalid port"},
           {"oracle://h:15a/svc", "Oracle connection string has an invalid port"},
           {"oracle://h: 1/svc", "Oracle connection string has an invalid port"},
           {"oracle://[::1]/svc", "Oracle connection string has an invalid port"},
           {"oracle://:1521/svc", "Oracle connection string is missing a host"},
           {"oracle:///svc", "Oracle connection string is missing a host"},
           {"oracle://u@/svc", "Oracle connection string is missing a host"},
           {"oracle://:x/svc", "Oracle connection string has an invalid port"},
       }) {
    try {
      parse_connection_string(c.text);
      ADD_FAILURE() << c.text;
    } catch (const lib::AppError& e) {
      EXPECT_TRUE(e.is(lib::ErrorCode::CONN_001)) << c.text;
      EXPECT_EQ(e.message(), c.message) << c.text;
    }
  }
}

TEST(OracleConnectionString, BracketedIpv6WithAPortKeepsTheBrackets) {
  auto p = parse_connection_string("oracle://[::1]:1521/svc");
  EXPECT_EQ(p.host, "[::1]");
  EXPECT_EQ(build_connect_descriptor(p), "//[::1]:1521/svc");
}

TEST(OracleConnectionString, Descriptors) {
  EXPECT_EQ(build_connect_descriptor(parse_connection_string("oracle://h/svc?wallet=/w&ssl_server_dn_match=true")),
            "//h:1521/svc");
  EXPECT_EQ(build_connect_descriptor(parse_connection_string("oracle+tcps://h/svc")), "tcps://h:1521/svc");
  EXPECT_EQ(build_connect_descriptor(parse_connection_string("oracle+tcps://h/svc?ssl_server_dn_match=false")),
            "tcps://h:1521/svc?ssl_server_dn_match=false");
  EXPECT_EQ(build_connect_descriptor(
                parse_connection_string("oracle+tcps://h:2484/svc?ssl_server_dn_match=true&wallet=%2Fa%20b")),
            "tcps://h:2484/svc?wallet_location=/a b&ssl_server_dn_match=true");
}

TEST(OracleConnectionString, RoundTripThroughTheUrlBuilder) {
  struct Case {
    std::string user, password, service;
  };
  for (const auto& c : std::vector<Case>{{"sc@tt", "p:w/d?&%x", "ORCL PDB"},
                                         {"a:b", "@@", "s/v?c&x=%41"},
                                         {"\xC3\xA9t\xC3\xA9", "", "svc"}}) {
    domain::ConnectionConfig cfg;
    cfg.type = domain::DatabaseType::Oracle;
    cfg.host = "db.example";
    cfg.port = 1530;
    cfg.database = c.service;
    cfg.auth = domain::AuthConfig{};
    cfg.auth->username = c.user;
    if (!c.password.empty()) cfg.auth->password = c.password;
    auto url = url_builder::build_connection_url(cfg);
    auto parsed = parse_connection_string(url.str());
    EXPECT_EQ(parsed.user, c.user);
    EXPECT_EQ(parsed.password, c.password);
    EXPECT_EQ(parsed.service_name, c.service);
    EXPECT_EQ(parsed.host, "db.example");
    EXPECT_EQ(parsed.port, 1530);
  }
}

TEST(OracleConnectionString, PercentDecoding) {
  EXPECT_EQ(percent_decode("%41%42"), "AB");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_EQ(percent_decode("%"), "%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(percent_decode("%g1"), "%g1");
  EXPECT_EQ(percent_decode("%C3"), "\xEF\xBF\xBD");
  EXPECT_EQ(percent_decode("x%00y"), std::string("x\0y", 3));
}

TEST(OracleConnectionString, TnsAdminDirectory) {
  EXPECT_EQ(blocking_conn::tns_admin_dir("/data"), std::filesystem::path("/data/oracle/network/admin"));
}

}  // namespace
}  // namespace quorvelin::providers::oracle

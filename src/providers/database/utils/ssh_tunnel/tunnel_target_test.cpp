#include <gtest/gtest.h>

#include "base/error/app_error.h"
#include "providers/database/utils/ssh_tunnel/ssh_tunnel.h"

namespace quorvelin::providers::ssh_tunnel {
namespace {

domain::ConnectionConfig mongo(const std::string& uri) {
  domain::ConnectionConfig c;
  c.type = domain::DatabaseType::Mongodb;
  c.connection_string = domain::SecretString(uri);
  return c;
}

TEST(TunnelTarget, FromFieldsOrMongoString) {
  struct Case {
    const char* name;
    domain::ConnectionConfig config;
    std::string host;
    std::uint16_t port;
  };
  domain::ConnectionConfig pg;
  pg.host = "db";
  pg.port = 5432;
  pg.connection_string = domain::SecretString("postgresql://elsewhere:1/x");
  const Case cases[] = {
      {"fields win over a non-mongo string", pg, "db", 5432},
      {"first host of a list", mongo("mongodb://u:p@hosta:27018,hostb:27019/app"), "hosta", 27018},
      {"bracketed v6", mongo("mongodb://[::1]"), "::1", 27017},
      {"bracketed v6 with port", mongo("mongodb://[::1]:27999/"), "::1", 27999},
      {"not a port", mongo("mongodb://dbhost:notaport"), "dbhost:notaport", 27017},
      {"plus sign port", mongo("mongodb://h:+27020"), "h", 27020},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = tunnel_target(c.config);
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.port, c.port);
  }
}

TEST(TunnelTarget, Refusals) {
  domain::ConnectionConfig no_host;
  no_host.connection_string = domain::SecretString("postgresql://h:1/x");
  struct Case {
    const char* name;
    domain::ConnectionConfig config;
    std::string message;
  };
  const Case cases[] = {
      {"no host", no_host, "SSH tunnel requires a database host:port (or a mongodb:// connection string)"},
      {"srv", mongo("mongodb+srv://cluster/x"),
       "SSH tunnel does not support mongodb+srv:// URIs - use mongodb:// with an explicit host:port"},
      {"other scheme", mongo("redis://h"), "not a mongodb:// connection string"},
      {"empty host", mongo("mongodb:// ,b/x"), "mongodb:// URI has no host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      tunnel_target(c.config);
      ADD_FAILURE() << "accepted";
    } catch (const lib::AppError& e) {
      EXPECT_EQ(e.code(), "SSH_001");
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(TunnelTarget, MongoUriPointsAtTheListener) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"mongodb://user:pw@hosta:27017,hostb:27017/app?replicaSet=rs0&retryWrites=true",
       "mongodb://user:pw@127.0.0.1:4000/app?retryWrites=true&directConnection=true"},
      {"mongodb://hosta?directConnection=false", "mongodb://127.0.0.1:4000/?directConnection=true"},
      {"mongodb://hosta/db", "mongodb://127.0.0.1:4000/db?directConnection=true"},
      {"mongodb://h/?a&&b", "mongodb://127.0.0.1:4000/?a&b&directConnection=true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(rewrite_mongodb_uri(c.in, "127.0.0.1", 4000), c.out);
  }
}

}  // namespace
}  // namespace quorvelin::providers::ssh_tunnel

/*
 * Pins down the JSON contract of ConnectionConfig and the behaviour of its secret and tunnel
 * checks. Most tests are tables of literal inputs run in a loop, with SCOPED_TRACE naming the case
 * that failed. Accepted inputs are read, written again and compared as exact text, so key order
 * and left-out values are part of the contract; refused inputs are matched on a piece of the error
 * message. The later tests build a config from JSON and then call redact_secrets, holds_secret or
 * check_ssl_with_tunnel on it.
 */
#include "domain/connections/connection_config.h"

#include <gtest/gtest.h>

#include "base/error/app_error.h"

namespace quorvelin::domain {
namespace {

// One table row. The error text is looked at only when written is nullptr, and it must then be a
// real string; accepted rows carry "" there.
struct RoundTrip {
  const char* input;
  const char* written;  // nullptr: reading must fail
  const char* error;    // substring of the failure message
};

// The engine names in catalogue order, as the reader lists them for an unknown variant. A new
// engine, or a changed order, has to be repeated here.
std::string expected_engines() {
  return "one of `postgresql`, `cockroachdb`, `redshift`, `mysql`, `mariadb`, `sqlite`, `mssql`, `oracle`, `redis`, "
         "`mongodb`, `cassandra`, `elasticsearch`, `clickhouse`, `neo4j`, `dynamodb`, `influxdb`";
}

// Runs each row down one of two paths, chosen by whether an output text is given.
void check_cases(const std::vector<RoundTrip>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    if (c.written != nullptr) {
      ConnectionConfig config = ConnectionConfig::from_json(support::json::parse(c.input));
      // Whole-text comparison: a moved key, an extra null or a false flag written out would fail
      // the row.
      EXPECT_EQ(config.serialize(), c.written);
    } else {
      try {
        ConnectionConfig::from_json(support::json::parse(c.input));
        // Reached only if nothing was thrown. The failure is not fatal, so the remaining rows
        // still run.
        ADD_FAILURE() << "accepted";
      } catch (const support::json::JsonError& e) {
        // Looks for a substring, so a row can name just the part of the message it cares about. A
        // different exception type is not caught here and fails the test.
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
    }
  }
}

// Covers the outer record without its blocks. Unknown keys such as foreignKeys are dropped, and
// scrambled input comes back in field order. A null optional disappears, whereas database "" and
// port 0 are kept as values. The options value is passed through as it is, with its inner key
// order b, a unchanged.
TEST(ConnectionConfigJson, TopLevelFieldsReadAndWriteBack) {
  // The number rows sit on the edges of the types: port 65535 fits 16 bits and 65536 does not,
  // queryTimeout 4294967295 fits 32 bits and 4294967296 does not. 3306.0 and 1e3 are refused
  // although they are whole, because they are written as floating point. An engine may also be
  // given as an object with one key and a null value, like {"mysql":null}; a value other than null
  // or a second key is an error. A repeated key fails even if its first value was null.
  check_cases({
      {R"({"type":"postgresql"})", R"({"type":"postgresql","mcpExposed":false})", ""},
      {R"({"foreignKeys":true,"filePath":"/tmp/a.db","type":"sqlite","mode":"rw"})",
       R"({"type":"sqlite","filePath":"/tmp/a.db","mcpExposed":false})", ""},
      {R"({"type":{"mysql":null}})", R"({"type":"mysql","mcpExposed":false})", ""},
      {R"({"type":"postgresql","port":0})", R"({"type":"postgresql","port":0,"mcpExposed":false})", ""},
      {R"({"type":"postgresql","port":65535})", R"({"type":"postgresql","port":65535,"mcpExposed":false})", ""},
      {R"({"type":"postgresql","port":null})", R"({"type":"postgresql","mcpExposed":false})", ""},
      {R"({"type":"postgresql","queryTimeout":4294967295})",
       R"({"type":"postgresql","queryTimeout":4294967295,"mcpExposed":false})", ""},
      {R"({"type":"postgresql","readonly":null,"directConnection":null})",
       R"({"type":"postgresql","mcpExposed":false})", ""},
      {R"({"type":"postgresql","x":[1,{"a":null}],"y":{"z":[]}})", R"({"type":"postgresql","mcpExposed":false})", ""},
      {R"({"type":"postgresql","options":{"b":1,"a":2}})",
       R"({"type":"postgresql","options":{"b":1,"a":2},"mcpExposed":false})", ""},
      {R"({"type":"postgresql","options":"raw"})", R"({"type":"postgresql","options":"raw","mcpExposed":false})", ""},
      {R"({"type":"postgresql","options":[3,1]})", R"({"type":"postgresql","options":[3,1],"mcpExposed":false})", ""},
      {R"({"type":"postgresql","options":null})", R"({"type":"postgresql","mcpExposed":false})", ""},
      {R"({"type":"postgresql","database":""})", R"({"type":"postgresql","database":"","mcpExposed":false})", ""},
      {R"({"type":"postgresql","credentialsNeedReentry":false})", R"({"type":"postgresql","mcpExposed":false})", ""},
      {R"({"type":"postgresql","credentialsNeedReentry":true,"mcpExposed":true})",
       R"({"type":"postgresql","credentialsNeedReentry":true,"mcpExposed":true})", ""},
      {R"({"mcpExposed":true,"host":"h\"ü","type":"redis","port":6379})",
       R"({"type":"redis","host":"h\"ü","port":6379,"mcpExposed":true})", ""},
      {R"({})", nullptr, "missing field `type`"},
      {R"({"host":"h"})", nullptr, "missing field `type`"},
      {R"(null)", nullptr, "invalid type: null, expected struct ConnectionConfig"},
      {R"("x")", nullptr, "expected struct ConnectionConfig"},
      {R"({"type":null})", nullptr, "invalid type: null"},
      {R"({"type":{"mysql":1}})", nullptr, "invalid type"},
      {R"({"type":{"mysql":null,"redis":null}})", nullptr, "invalid value"},
      {R"({"type":"postgresql","port":65536})", nullptr, "invalid value: integer `65536`, expected u16"},
      {R"({"type":"postgresql","port":-1})", nullptr, "invalid value: integer `-1`"},
      {R"({"type":"postgresql","port":3306.0})", nullptr, "invalid type: floating point `3306.0`"},
      {R"({"type":"postgresql","port":1e3})", nullptr, "invalid type: floating point"},
      {R"({"type":"postgresql","port":"3306"})", nullptr, "invalid type: string \"3306\""},
      {R"({"type":"postgresql","queryTimeout":4294967296})", nullptr, "invalid value"},
      {R"({"type":"postgresql","mcpExposed":null})", nullptr, "invalid type: null, expected a boolean"},
      {R"({"type":"postgresql","credentialsNeedReentry":null})", nullptr, "invalid type: null"},
      {R"({"type":"mongodb","host":"a","host":"b"})", nullptr, "duplicate field `host`"},
      {R"({"type":"mongodb","host":null,"host":"b"})", nullptr, "duplicate field `host`"},
  });
}

// There are no aliases, no trimming and no case folding: postgres, a leading space and capitals
// are all refused.
TEST(ConnectionConfigJson, EngineNamesAreExact) {
  for (const char* name : {"Postgresql", "postgres", "pg", " postgresql", "POSTGRESQL"}) {
    SCOPED_TRACE(name);
    try {
      // The value is built directly, not parsed from text.
      ConnectionConfig::from_json(Json{{"type", name}});
      ADD_FAILURE() << "accepted";
    } catch (const support::json::JsonError& e) {
      // Compares the entire message, so it fixes the list of engines with its order and shows that
      // an error from from_json ends without a position.
      EXPECT_EQ(std::string(e.what()), "unknown variant `" + std::string(name) + "`, expected " + expected_engines());
    }
  }
}

// Covers the nested blocks with the same rules as the outer record: unknown keys dropped, null
// optionals absent, output in field order. A null block vanishes, but an empty pool block is kept
// as {}.
TEST(ConnectionConfigJson, BlocksReadAndWriteBack) {
  // In the long auth row, hasPassword false is left out although a password is present: reading
  // does not work the flags out from the secrets. In the tunnel rows a keepAliveInterval of 0 and
  // a password of "" survive, since zero and empty are values. Enum names are exact here too, so
  // api_key, IAM and verify_ca fail. The auth row with [] expects 21 elements, the number of keys
  // its reader registers, so a new auth field changes that text.
  check_cases({
      {R"({"type":"postgresql","auth":{"type":"password"}})",
       R"({"type":"postgresql","auth":{"type":"password"},"mcpExposed":false})", ""},
      {R"({"type":"postgresql","auth":{"type":{"iam":null}}})",
       R"({"type":"postgresql","auth":{"type":"iam"},"mcpExposed":false})", ""},
      {R"({"type":"postgresql","auth":{"hasCertificate":true,"profile":"p","hasPrivateKey":true,"region":"r","credentials":{"b":1,"a":2},"type":"iam","hasPassword":false,"password":"x","host":[1]}})",
       R"({"type":"postgresql","auth":{"type":"iam","password":"x","credentials":{"b":1,"a":2},"region":"r","profile":"p","hasPrivateKey":true,"hasCertificate":true},"mcpExposed":false})",
       ""},
      {R"({"type":"postgresql","auth":{"type":"none","credentials":"s"}})",
       R"({"type":"postgresql","auth":{"type":"none","credentials":"s"},"mcpExposed":false})", ""},
      {R"({"type":"postgresql","auth":{"type":"none","credentials":null}})",
       R"({"type":"postgresql","auth":{"type":"none"},"mcpExposed":false})", ""},
      {R"({"type":"postgresql","ssl":null,"connectionPooling":null,"sshTunnel":null})",
       R"({"type":"postgresql","mcpExposed":false})", ""},
      {R"({"type":"postgresql","connectionPooling":{}})",
       R"({"type":"postgresql","connectionPooling":{},"mcpExposed":false})", ""},
      {R"({"type":"postgresql","connectionPooling":{"validateOnBorrow":false,"idleTimeout":null,"minConnections":0,"maxConnections":4294967295}})",
       R"({"type":"postgresql","connectionPooling":{"minConnections":0,"maxConnections":4294967295,"validateOnBorrow":false},"mcpExposed":false})",
       ""},
      {R"({"type":"postgresql","connectionPooling":{"validateOnBorrow":null}})",
       R"({"type":"postgresql","connectionPooling":{},"mcpExposed":false})", ""},
      {R"({"type":"postgresql","ssl":{"hasClientKeyPassword":true,"mode":"verify-ca","caCert":"/ca.pem"}})",
       R"({"type":"postgresql","ssl":{"mode":"verify-ca","caCert":"/ca.pem","hasClientKeyPassword":true},"mcpExposed":false})",
       ""},
      {R"({"type":"postgresql","sshTunnel":{"enabled":false,"host":"","port":22,"username":"","authMethod":"password"}})",
       R"({"type":"postgresql","sshTunnel":{"enabled":false,"host":"","port":22,"username":"","authMethod":"password"},"mcpExposed":false})",
       ""},
      {R"({"type":"postgresql","sshTunnel":{"hasPassphrase":true,"keepAliveInterval":0,"password":"","authMethod":{"agent":null},"username":"u","port":0,"host":"h","enabled":true,"keepAlive":1}})",
       R"({"type":"postgresql","sshTunnel":{"enabled":true,"host":"h","port":0,"username":"u","authMethod":"agent","password":"","keepAliveInterval":0,"hasPassphrase":true},"mcpExposed":false})",
       ""},
      {R"({"type":"postgresql","sshTunnel":{"enabled":true,"host":"h","port":22,"username":"u","authMethod":"agent","keepAliveInterval":null,"password":null}})",
       R"({"type":"postgresql","sshTunnel":{"enabled":true,"host":"h","port":22,"username":"u","authMethod":"agent"},"mcpExposed":false})",
       ""},
      {R"({"type":"postgresql","auth":{}})", nullptr, "missing field `type`"},
      {R"({"type":"postgresql","ssl":{}})", nullptr, "missing field `mode`"},
      {R"({"type":"postgresql","auth":[]})", nullptr, "invalid length 0, expected struct AuthConfig with 21 elements"},
      {R"({"type":"postgresql","auth":5})", nullptr, "expected struct AuthConfig"},
      {R"({"type":"postgresql","auth":{"type":"api_key"}})", nullptr,
       "unknown variant `api_key`, expected one of `password`, `api-key`, `iam`, `oauth`, `certificate`, `none`"},
      {R"({"type":"postgresql","auth":{"type":"IAM"}})", nullptr, "unknown variant `IAM`"},
      {R"({"type":"postgresql","auth":{"type":"apikey"}})", nullptr, "unknown variant `apikey`"},
      {R"({"type":"postgresql","auth":{"type":"none","hasPassword":null}})", nullptr, "invalid type: null"},
      {R"({"type":"postgresql","auth":{"type":"iam","region":"r","region":null}})", nullptr,
       "duplicate field `region`"},
      {R"({"type":"postgresql","ssl":{"mode":"verify_ca"}})", nullptr,
       "unknown variant `verify_ca`, expected one of `disable`, `prefer`, `require`, `verify-ca`, `verify-full`"},
      {R"({"type":"postgresql","ssl":{"mode":"disabled"}})", nullptr, "unknown variant `disabled`"},
      {R"({"type":"postgresql","ssl":{"mode":"verify-identity"}})", nullptr, "unknown variant"},
      {R"({"type":"postgresql","connectionPooling":{"maxConnections":4294967296}})", nullptr, "invalid value"},
      {R"({"type":"postgresql","connectionPooling":{"maxConnections":-1}})", nullptr, "invalid value"},
      {R"({"type":"postgresql","connectionPooling":{"maxConnections":10.0}})", nullptr, "invalid type"},
      {R"({"type":"postgresql","connectionPooling":{"maxConnections":"10"}})", nullptr, "invalid type"},
      {R"({"type":"postgresql","sshTunnel":{"enabled":true,"host":"h","port":22,"authMethod":"agent"}})", nullptr,
       "missing field `username`"},
      {R"({"type":"postgresql","sshTunnel":{"enabled":true,"port":22,"authMethod":"agent"}})", nullptr,
       "missing field `host`"},
      {R"({"type":"postgresql","sshTunnel":{"enabled":true,"host":"h","port":65536,"username":"u","authMethod":"agent"}})",
       nullptr, "invalid value"},
      {R"({"type":"postgresql","sshTunnel":{"enabled":true,"host":"h","port":22.0,"username":"u","authMethod":"agent"}})",
       nullptr, "invalid type"},
      {R"({"type":"postgresql","sshTunnel":{"enabled":true,"host":"h","port":22,"username":"u","authMethod":"Agent"}})",
       nullptr, "unknown variant `Agent`, expected one of `agent`, `password`, `privateKey`"},
      {R"({"type":"postgresql","sshTunnel":{"enabled":true,"host":"h","port":22,"username":"u","authMethod":"key"}})",
       nullptr, "unknown variant `key`"},
      {R"({"type":"postgresql","sshTunnel":"on"})", nullptr, "expected struct SSHTunnelConfig"},
  });
}

// Reading from text adds the place of the failure to the message, which from_json on a ready value
// does not do. Anything but whitespace after the first value is an error, and so is empty text.
TEST(ConnectionConfigJson, TextReaderReportsPosition) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"type":"postgresql"} x)", "at line 1 column"},
      {R"({"type":"postgresql"}{})", "at line 1 column"},
      {"", "at line 1 column"},
      {"{\"type\":\n\"postgresql\",}", "at line 2 column"},
      {R"({"host":"h"})", "missing field `type` at line 1 column 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ConnectionConfig::deserialize(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const support::json::JsonError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  // Whitespace and line breaks around the value are accepted and leave no trace in the output.
  EXPECT_EQ(ConnectionConfig::deserialize("  {\"type\":\"sqlite\"}\n ").serialize(),
            R"({"type":"sqlite","mcpExposed":false})");
}

// With several keys missing, the first in registration order is reported: {"type":"mysql"} lacks
// both name and config, and the message names name.
TEST(ConnectionConfigJson, TestRequestRequiresFieldsInOrder) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"type":"mysql"})", "missing field `name`"},
      {R"({"name":"n","config":{"type":"mysql"}})", "missing field `type`"},
      {R"({"name":"n","type":"mysql","config":{}})", "missing field `type`"},
      {R"({"name":null,"type":"mysql","config":{"type":"mysql"}})", "invalid type: null"},
      {R"([1])", "invalid length 1, expected struct TestConnectionRequest with 3 elements"},
  };
  // The second row shows that the type inside config does not stand in for the request's own. In
  // the third the outer type is there, so the message comes from the empty config.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      TestConnectionRequest::from_json(support::json::parse(c.text));
      ADD_FAILURE() << "accepted";
    } catch (const support::json::JsonError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  // Two different engines in one request are accepted, and each ends up in its own field.
  const auto r = TestConnectionRequest::from_json(support::json::parse(R"({"name":"n","type":"mysql","config":{"type":"redis"}})"));
  EXPECT_EQ(r.type, DatabaseType::Mysql);
  EXPECT_EQ(r.config.type, DatabaseType::Redis);
}

// Checks redaction on all the places a secret can sit, in one config.
TEST(ConnectionConfigSecrets, RedactionSetsFlagsFromSecrets) {
  // The adjacent raw strings join into one JSON text. It mixes filled secrets with the special
  // cases: an empty token, an empty passphrase, and a hasApiKey flag with no key behind it.
  auto config = ConnectionConfig::from_json(support::json::parse(
      R"({"type":"postgresql","connectionString":"postgresql://app:s3cret@db/x?sslmode=require",)"
      R"("auth":{"type":"password","username":"app","password":"pw","token":"","hasApiKey":true,"credentials":{"k":1}},)"
      R"("sshTunnel":{"enabled":true,"host":"h","port":22,"username":"u","authMethod":"privateKey","privateKey":"KEY","passphrase":""},)"
      R"("ssl":{"mode":"require","clientKeyPassword":"kp"}})"));
  config.redact_secrets();
  // The empty token and passphrase are gone and leave no flag, and the unfounded hasApiKey is
  // cleared. Usernames stay, and in the connection string only the password is replaced, with the
  // query kept. Both the enabled tunnel and the ssl block keep their other settings.
  EXPECT_EQ(config.serialize(),
            R"({"type":"postgresql","connectionString":"postgresql://app:***@db/x?sslmode=require",)"
            R"("auth":{"type":"password","username":"app","hasPassword":true,"hasCredentials":true},)"
            R"("ssl":{"mode":"require","hasClientKeyPassword":true},)"
            R"("sshTunnel":{"enabled":true,"host":"h","port":22,"username":"u","authMethod":"privateKey","hasPrivateKey":true},"mcpExposed":false})");
}

// An empty password, an empty connection string and an empty credentials list count as secrets
// because they are present. A tunnel that is switched off counts as well when it has a passphrase.
// A username or the path of a key file does not count.
TEST(ConnectionConfigSecrets, HoldsSecretCountsEmptyText) {
  const struct {
    const char* json;
    bool secret;
  } cases[] = {
      {R"({"type":"postgresql","host":"h","auth":{"type":"password","username":"u"}})", false},
      {R"({"type":"postgresql","auth":{"type":"password","password":""}})", true},
      {R"({"type":"postgresql","connectionString":""})", true},
      {R"({"type":"postgresql","auth":{"type":"none","credentials":[]}})", true},
      {R"({"type":"postgresql","ssl":{"mode":"require","clientKeyPassword":"x"}})", true},
      {R"({"type":"postgresql","sshTunnel":{"enabled":false,"host":"","port":1,"username":"","authMethod":"agent","passphrase":"p"}})", true},
      {R"({"type":"postgresql","sshTunnel":{"enabled":false,"host":"","port":1,"username":"","authMethod":"agent","privateKeyPath":"~/.ssh/id"}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(ConnectionConfig::from_json(support::json::parse(c.json)).holds_secret(), c.secret);
  }
}

// Pairs engines with TLS modes: verify-full is refused for postgresql and mysql alike, while
// verify-ca depends on the engine. The redis row with the tunnel switched off passes despite
// verify-full, and require passes for an engine outside the verify-ca list.
TEST(ConnectionConfigChecks, SslThroughTunnel) {
  const struct {
    const char* type;
    const char* mode;
    bool enabled;
    const char* refused;  // nullptr: passes
  } cases[] = {
      {"postgresql", "verify-full", true, "verify-full"}, {"mysql", "verify-full", true, "verify-full"},
      {"postgresql", "verify-ca", true, nullptr},         {"mariadb", "verify-ca", true, nullptr},
      {"mongodb", "verify-ca", true, "verify-ca"},        {"redis", "verify-ca", true, "verify-ca"},
      {"redis", "verify-full", false, nullptr},           {"mssql", "require", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.mode);
    // The nested brace lists build JSON objects. The tunnel has a host, but the config itself has
    // none, which the message check below relies on.
    Json json = {{"type", c.type}, {"ssl", {{"mode", c.mode}}},
                 {"sshTunnel", {{"enabled", c.enabled}, {"host", "bastion"}, {"port", 22}, {"username", "u"}, {"authMethod", "agent"}}}};
    const auto config = ConnectionConfig::from_json(json);
    if (c.refused == nullptr) {
      EXPECT_NO_THROW(config.check_ssl_with_tunnel());
      // Rows that must pass end here; the code below expects an exception.
      continue;
    }
    try {
      config.check_ssl_with_tunnel();
      ADD_FAILURE() << "passed";
    } catch (const lib::AppError& e) {
      EXPECT_TRUE(e.is(lib::ErrorCode::VALID_007));
      // The mode is searched for with its quotes, as it appears in the message.
      EXPECT_NE(e.message().find(std::string("'") + c.refused + "'"), std::string::npos);
      // With no host in the config the message falls back to the placeholder; the tunnel's own
      // host, bastion, must not take its place.
      EXPECT_NE(e.message().find("real host '<host>'"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace quorvelin::domain

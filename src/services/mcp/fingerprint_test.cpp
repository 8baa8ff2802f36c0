/*
 * Pins the exact text behind a settings fingerprint, then checks how the digest reacts to changes
 * and that it really is SHA-256 of that text. The tests share one full JSON config, which record()
 * turns into a Connection; each variation edits the JSON before that step or the Connection after
 * it. The last test needs a shell and python3, since it compares against a digest computed outside
 * the process.
 */
#include "services/mcp/fingerprint.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "support/test_env.h"

namespace quorvelin::services::mcp {
namespace {

using Json = nlohmann::ordered_json;

// Every member the summary knows, given out of order: the summary must put them
// in its own order.
const char* kFullConfig = R"({
  "mcpExposed": true, "credentialsNeedReentry": true, "options": {"b": 1, "a": [2]},
  "replicaSet": "rs0", "directConnection": false, "authSource": "admin", "charset": "utf8",
  "timezone": "UTC", "applicationName": "qv", "readonly": false,
  "sshTunnel": {"hasPassphrase": true, "keepAliveInterval": 30, "passphrase": "pp", "privateKeyPath": "/k",
                "privateKey": "PK", "password": "tp", "authMethod": "password", "username": "tu",
                "port": 2222, "host": "jump", "enabled": true, "hasPassword": true, "hasPrivateKey": true},
  "ssl": {"hasClientKeyPassword": true, "clientKeyPassword": "ckp", "clientKey": "/ck", "clientCert": "/cc",
          "caCert": "/ca", "mode": "verify-full"},
  "retryDelay": 4, "retryAttempts": 3, "connectionTimeout": 2, "queryTimeout": 600000,
  "connectionPooling": {"validateOnBorrow": true, "acquireTimeout": 6, "maxLifetime": 5, "idleTimeout": 4,
                        "connectionTimeout": 3, "maxConnections": 2, "minConnections": 1},
  "auth": {"hasCredentials": true, "hasSessionToken": true, "hasSecretAccessKey": true, "hasCertificate": true,
           "hasPrivateKey": true, "hasToken": true, "hasApiKey": true, "hasPassword": true, "profile": "p",
           "sessionToken": "st", "secretAccessKey": "sak", "accessKeyId": "ak", "region": "r",
           "credentials": {"k": "v"}, "privateKey": "apk", "certificate": "cert", "token": "tok",
           "apiKey": "key", "password": "pw", "username": "u", "type": "password"},
  "connectionString": "postgres://u:pw@h/db", "filePath": "/f", "database": "db", "port": 5432,
  "host": "h", "type": "postgresql"
})";

// The engine is fixed to Postgresql whatever `type` the config names, so the two can differ in a
// summary. read_only starts as true here while the full config's own `readonly` is false, which
// keeps the two flags apart in the expected text.
domain::Connection record(const Json& config = Json::parse(kFullConfig)) {
  domain::Connection c;
  c.id = "conn-1";
  c.name = "Orders";
  c.type = domain::DatabaseType::Postgresql;
  c.config = domain::ConnectionConfig::from_json(config);
  c.read_only = true;
  return c;
}

// Compares whole strings, so a member that is added, dropped, renamed or moved fails here. Such a
// change also alters the fingerprints of unchanged connections. Note that `options` keeps the
// caller's order, b before a, while the known members are put in the summary's order.
TEST(Fingerprint, SummaryWritesEveryMemberInItsOrder) {
  EXPECT_EQ(approvals::summary_text_for_tests(record()),
            R"({"engine":"postgresql","config":{"type":"postgresql","host":"h","port":5432,"database":"db",)"
            R"("filePath":"/f","connectionString":"postgres://u:pw@h/db","auth":{"type":"password","username":"u",)"
            R"("password":"pw","apiKey":"key","token":"tok","certificate":"cert","privateKey":"apk",)"
            R"("credentials":{"k":"v"},"region":"r","accessKeyId":"ak","secretAccessKey":"sak",)"
            R"("sessionToken":"st","profile":"p","hasPassword":true,"hasApiKey":true,"hasToken":true,)"
            R"("hasPrivateKey":true,"hasCertificate":true,"hasSecretAccessKey":true,"hasSessionToken":true,)"
            R"("hasCredentials":true},"connectionPooling":{"minConnections":1,"maxConnections":2,)"
            R"("connectionTimeout":3,"idleTimeout":4,"maxLifetime":5,"acquireTimeout":6,"validateOnBorrow":true},)"
            R"("queryTimeout":600000,"connectionTimeout":2,"retryAttempts":3,"retryDelay":4,)"
            R"("ssl":{"mode":"verify-full","caCert":"/ca","clientCert":"/cc","clientKey":"/ck",)"
            R"("clientKeyPassword":"ckp","hasClientKeyPassword":true},"sshTunnel":{"enabled":true,"host":"jump",)"
            R"("port":2222,"username":"tu","authMethod":"password","password":"tp","privateKey":"PK",)"
            R"("privateKeyPath":"/k","passphrase":"pp","keepAliveInterval":30,"hasPassword":true,)"
            R"("hasPrivateKey":true,"hasPassphrase":true},"readonly":false,"applicationName":"qv",)"
            R"("timezone":"UTC","charset":"utf8","authSource":"admin","directConnection":false,"replicaSet":"rs0",)"
            R"("options":{"b":1,"a":[2]},"credentialsNeedReentry":true,"mcpExposed":true},"readOnly":true})");
  // Unset members are left out; mcpExposed is always written.
  EXPECT_EQ(approvals::summary_text_for_tests(record(Json{{"type", "sqlite"}, {"filePath", "/tmp/a.db"}})),
            R"({"engine":"postgresql","config":{"type":"sqlite","filePath":"/tmp/a.db","mcpExposed":false},)"
            R"("readOnly":true})");
}

// Equality is checked on two separately built records, so the digest may depend on content alone
// and not on object identity. The length and alphabet checks match the form promised for
// settings_fingerprint.
TEST(Fingerprint, SameInputsGiveTheSameDigestAndEachSettingChangesIt) {
  auto base = approvals::connection_summary(record(), "db", "DELETE FROM t");
  EXPECT_EQ(base, approvals::connection_summary(record(), "db", "DELETE FROM t"));
  EXPECT_EQ(base.settings_fingerprint.size(), 64u);
  EXPECT_EQ(base.settings_fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(base.connection_id, "conn-1");
  EXPECT_EQ(base.statement, "DELETE FROM t");

  // `name` is printed when a case fails; `change` edits the parsed config before it becomes a
  // Connection.
  struct Toggle {
    const char* name;
    std::function<void(Json&)> change;
  };
  // A sample of settings rather than the full list: top-level members, both flags, and members
  // nested in ssl, sshTunnel and auth. Each new value must differ from the one in kFullConfig, or
  // the digest would rightly stay the same and the case would fail.
  const std::vector<Toggle> toggles = {
      {"readonly", [](Json& c) { c["readonly"] = true; }},
      {"mcpExposed", [](Json& c) { c["mcpExposed"] = false; }},
      {"host", [](Json& c) { c["host"] = "h2"; }},
      {"port", [](Json& c) { c["port"] = 5433; }},
      {"ssl mode", [](Json& c) { c["ssl"]["mode"] = "require"; }},
      {"tunnel auth", [](Json& c) { c["sshTunnel"]["authMethod"] = "agent"; }},
      {"password", [](Json& c) { c["auth"]["password"] = "pw2"; }},
  };
  for (const auto& t : toggles) {
    // Parsed afresh for each case so that changes do not add up; otherwise one early change would
    // make all later cases pass by itself.
    Json config = Json::parse(kFullConfig);
    t.change(config);
    EXPECT_NE(approvals::connection_summary(record(config), "db", "DELETE FROM t").settings_fingerprint,
              base.settings_fingerprint)
        << t.name;
  }
  // This read_only sits on the Connection, outside the config, and reaches the text as `readOnly`.
  // The `readonly` toggle above covers the config's own member, so both need a check.
  auto listed_read_only = record();
  listed_read_only.read_only = false;
  EXPECT_NE(approvals::connection_summary(listed_read_only, "db", "DELETE FROM t").settings_fingerprint,
            base.settings_fingerprint);

  // The active database is bound beside the fingerprint, not inside it.
  auto other_db = approvals::connection_summary(record(), "other", "DELETE FROM t");
  // Equal fingerprints with unequal bindings show that the database is compared as its own member.
  // The nullopt case below shows that having no database also differs from having one.
  EXPECT_EQ(other_db.settings_fingerprint, base.settings_fingerprint);
  EXPECT_NE(other_db, base);
  EXPECT_NE(approvals::connection_summary(record(), std::nullopt, "DELETE FROM t"), base);
}

// Guards against a digest that is stable but wrong, for instance one with swapped hex digits or a
// cut-off input, which the other tests would not notice.
TEST(Fingerprint, DigestIsTheSha256OfTheSummaryText) {
  testing::TempDir dir;
  // The second config adds two non-ASCII letters, a quote and a backslash, so the hash is also
  // checked over multi-byte UTF-8 and escaped characters.
  for (const auto& config : {Json::parse(kFullConfig), Json{{"type", "postgresql"}, {"host", "h\u00e9\u00df\"\\"}}}) {
    auto c = record(config);
    auto text = approvals::summary_text_for_tests(c);
    auto path = dir.path() / "summary.json";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before python reads it. Binary mode keeps the bytes exactly as they were hashed.
    std::ofstream(path, std::ios::binary) << text;
    std::string command = "python3 -c 'import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],\"rb\").read())"
                          ".hexdigest())' " + path.string();
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[128] = {};
    // If python prints nothing, fgets returns null and the string stays empty, so the comparison
    // below fails instead of reading stale data. A good line takes 66 bytes with its newline and
    // terminator, well within the buffer.
    std::string python(fgets(buffer, sizeof buffer, pipe) ? buffer : "");
    pclose(pipe);
    // print ends its line with a newline and fgets keeps it, hence the one added to the
    // fingerprint.
    EXPECT_EQ(approvals::connection_summary(c, std::nullopt, "x").settings_fingerprint + "\n", python);
  }
}

}  // namespace
}  // namespace quorvelin::services::mcp

// The runtime connection commands through the headless driver, as the page calls
// them: answers for connections that are not live, runtime passwords, host-key
// answers, the connection URL, and connection tests.
#include <gtest/gtest.h>

#include "support/headless_client.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

Json ok(const DriverAnswer& a) {
  EXPECT_TRUE(a.ok) << a.value;
  return a.value;
}

Json err(const DriverAnswer& a) {
  EXPECT_FALSE(a.ok) << a.value;
  return a.value;
}

TEST(RuntimeCommands, AnswersForConnectionsThatAreNotLive) {
  TempDir home;
  HeadlessClient driver(home.path());
  const Json form = {{"name", "Prod"},
                     {"type", "postgresql"},
                     {"config",
                      {{"type", "postgresql"},
                       {"host", "db.example"},
                       {"port", 5432},
                       {"database", "app"},
                       {"auth", {{"type", "password"}, {"username", "app"}, {"password", "s3cret"}}}}}};
  const std::string id = ok(driver.call("connections_create", {{"data", form}}))["id"];

  struct Case {
    const char* cmd;
    Json args;
    Json expected;
  };
  const Case answers[] = {
      {"connections_runtime_state", {{"connectionId", id}}, "idle"},
      {"connections_runtime_info", {{"connectionId", id}}, nullptr},
      {"connections_list_runtime_info", Json::object(), Json::object()},
      {"connections_is_healthy", {{"connectionId", id}}, false},
      {"connections_set_runtime_password", {{"id", id}, {"password", "typed"}}, nullptr},
      {"connections_set_runtime_password", {{"id", id}, {"password", nullptr}}, nullptr},
      {"ssh_host_key_respond", {{"requestId", "never-issued"}, {"trusted", true}}, nullptr},
      {"connections_cancel_test", {{"testId", "test_none"}}, nullptr},
      {"connections_url", {{"id", id}}, "postgresql://app:s3cret@db.example:5432/app?sslmode=prefer"},
      {"connections_server_version", {{"connectionId", "missing"}}, nullptr},
  };
  for (const auto& c : answers) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(ok(driver.call(c.cmd, c.args)), c.expected);
  }

  const Case failures[] = {
      {"connections_connect", {{"id", "missing"}}, "RES_001"},
      {"connections_reconnect", {{"id", "missing"}}, "RES_001"},
      {"connections_url", {{"id", "missing"}}, "RES_001"},
      {"connections_current_database", {{"connectionId", id}}, "CONN_008"},
      {"connections_current_schema", {{"connectionId", id}}, "CONN_008"},
      {"connections_switch_database", {{"connectionId", id}, {"databaseName", "x"}}, "CONN_008"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(err(driver.call(c.cmd, c.args))["code"], c.expected);
  }
  EXPECT_EQ(err(driver.call("ssh_host_key_respond", {{"requestId", "x"}})),
            "invalid args `trusted` for command `ssh_host_key_respond`: command ssh_host_key_respond missing required key trusted");
  EXPECT_EQ(driver.close_and_wait(), 0);
}

TEST(RuntimeCommands, TestsCheckSettingsFirstAndLeaveNoEntry) {
  TempDir home;
  HeadlessClient driver(home.path());
  const Json blank_host = {{"name", "t"},
                           {"type", "postgresql"},
                           {"config", {{"type", "postgresql"}, {"host", "   "}, {"database", "app"}}}};
  const Json refused = err(driver.call("connections_test", {{"request", blank_host}}));

  EXPECT_EQ(refused["code"], "VALID_006");
  EXPECT_EQ(refused["message"], "Host is required");

  // The tunnel step fails before any provider is made; the test's key never appears.
  const Json tunnelled = {{"name", "t"},
                          {"type", "postgresql"},
                          {"config",
                           {{"type", "postgresql"},
                            {"connectionString", "postgresql://h/x"},
                            {"host", "db"},
                            {"database", "app"},
                            {"sshTunnel", {{"enabled", true}, {"host", "127.0.0.1"}, {"port", 22}, {"username", "u"}, {"authMethod", "agent"}}}}}};
  const Json no_port = err(driver.call("connections_test_config", {{"data", tunnelled}, {"testId", "test_1"}}));
  EXPECT_EQ(no_port["code"], "SSH_001");
  EXPECT_EQ(no_port["message"], "SSH tunnel requires a database host:port (or a mongodb:// connection string)");
  EXPECT_EQ(ok(driver.call("connections_list_runtime_info")), Json::object());
  EXPECT_EQ(driver.close_and_wait(), 0);
}

}  // namespace
}  // namespace quorvelin::testing

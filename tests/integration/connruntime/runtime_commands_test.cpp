// The runtime connection commands through the headless driver, as the page calls
// them: answers for connections that are not live, runtime passwords, host-key
// answers, the connection URL, and connection tests.
#include <filesystem>
#include <fstream>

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
      {"connections_url", {{"id", id}}, "postgresql://app:s3cret@db.example:5432/app?sslmode=prefer"},
      {"connections_server_version", {{"connectionId", "missing"}}, nullptr},
  };
  for (const auto& c : answers) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(ok(driver.call(c.cmd, c.args)), c.expected);
  }

  const Case failures[] = {
      {"connections_connect", {{"id", "missing"}}, "RES_001"},
      {"ssh_host_key_respond", {{"requestId", "never-issued"}, {"trusted", true}}, "RES_001"},
      {"connections_reconnect", {{"id", "missing"}}, "RES_001"},
      {"connections_disconnect", {{"id", "missing"}}, "RES_001"},
      {"connections_cancel_test", {{"testId", "test_none"}}, "RES_001"},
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

namespace quorvelin::testing {
namespace {

Json sqlite_form(const std::filesystem::path& file) {
  return {{"name", "Local"}, {"type", "sqlite"}, {"config", {{"type", "sqlite"}, {"filePath", file.string()}}}};
}

TEST(RuntimeCommands, SqliteConnectionLifecycle) {
  TempDir home;
  HeadlessClient driver(home.path());
  const auto file = home / "app.db";
  const std::string id = ok(driver.call("connections_create", {{"data", sqlite_form(file)}}))["id"];

  EXPECT_EQ(ok(driver.call("connections_connect", {{"id", id}})), nullptr);
  const auto status = driver.wait_events("conn://status", 2);
  ASSERT_GE(status.size(), 2u);
  EXPECT_EQ(status[0]["connectionId"], id);
  EXPECT_EQ(status[0]["state"], "connecting");
  EXPECT_EQ(status[1]["state"], "connected");
  EXPECT_EQ(status[0]["origin"], "user");
  EXPECT_EQ(status[1]["origin"], "user");

  EXPECT_EQ(ok(driver.call("connections_runtime_state", {{"connectionId", id}})), "connected");
  EXPECT_EQ(ok(driver.call("connections_is_healthy", {{"connectionId", id}})), true);
  const Json info = ok(driver.call("connections_runtime_info", {{"connectionId", id}}));
  ASSERT_TRUE(info.is_object());
  EXPECT_EQ(info.begin().key(), "connectionId");
  EXPECT_FALSE(info.contains("errorMessage"));
  EXPECT_TRUE(info["updatedAt"].get<std::string>().ends_with("+00:00"));
  const Json all = ok(driver.call("connections_list_runtime_info"));
  EXPECT_EQ(all.size(), 1u);
  EXPECT_EQ(all[id], info);
  EXPECT_EQ(ok(driver.call("connections_current_database", {{"connectionId", id}})), file.string());
  EXPECT_EQ(ok(driver.call("connections_current_schema", {{"connectionId", id}})), nullptr);
  EXPECT_EQ(ok(driver.call("connections_server_version", {{"connectionId", id}})), nullptr);  // no CLI tools
  const Json stored = ok(driver.call("connections_get", {{"id", id}}));
  EXPECT_TRUE(stored["lastConnected"].is_string());

  EXPECT_EQ(ok(driver.call("connections_reconnect", {{"id", id}})), nullptr);
  EXPECT_EQ(ok(driver.call("connections_runtime_state", {{"connectionId", id}})), "connected");

  EXPECT_EQ(ok(driver.call("connections_disconnect", {{"id", id}})), nullptr);
  EXPECT_EQ(ok(driver.call("connections_is_healthy", {{"connectionId", id}})), false);
  EXPECT_EQ(err(driver.call("connections_current_database", {{"connectionId", id}}))["code"], "CONN_008");
  EXPECT_EQ(driver.close_and_wait(), 0);
}

TEST(RuntimeCommands, SqliteTestsAnswerTrueAndLeaveNoEntry) {
  TempDir home;
  HeadlessClient driver(home.path());
  const auto file = home / "t.db";
  // A test never creates the file it is pointed at: a missing one is named, and stays missing.
  auto absent = err(driver.call("connections_test", {{"request", sqlite_form(file)}}));
  EXPECT_EQ(absent["code"], "CONN_001");
  EXPECT_EQ(absent["message"], "The database file does not exist: " + file.string());
  EXPECT_FALSE(std::filesystem::exists(file));
  std::ofstream{file};  // an empty file is an empty database
  EXPECT_EQ(ok(driver.call("connections_test", {{"request", sqlite_form(file)}, {"testId", "test_x"}})), true);
  EXPECT_EQ(ok(driver.call("connections_is_healthy", {{"connectionId", "test_x"}})), false);
  const std::string id = ok(driver.call("connections_create", {{"data", sqlite_form(file)}}))["id"];
  EXPECT_EQ(ok(driver.call("connections_test_config", {{"data", sqlite_form(file)}, {"connectionId", id}})), true);
  EXPECT_EQ(ok(driver.call("connections_runtime_state", {{"connectionId", id}})), "idle");  // the saved one is untouched
  const Json missing_file = {{"name", "bad"}, {"type", "sqlite"}, {"config", {{"type", "sqlite"}}}};
  EXPECT_EQ(err(driver.call("connections_test", {{"request", missing_file}}))["code"], "VALID_005");
  EXPECT_EQ(driver.close_and_wait(), 0);
}

}  // namespace
}  // namespace quorvelin::testing

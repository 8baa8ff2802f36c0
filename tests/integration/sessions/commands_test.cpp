// The sessions_ commands through the headless driver, as the page calls them.
#include <gtest/gtest.h>

#include "support/headless_client.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

// Walks one session id, tab-1, through its life: unknown, created without a connection, refused in
// several ways, closed and unknown again. The steps share one driver and build on each other, so
// their order matters. The helpers ok and code check that an answer succeeded or failed and unwrap
// its value or its error code.
Json ok(const DriverAnswer& a) {
  EXPECT_TRUE(a.ok) << a.value;
  return a.value;
}
std::string code(const DriverAnswer& a) {
  EXPECT_FALSE(a.ok) << a.value;
  // An error that is not an object is dumped whole, since value() would throw on it; the mismatch
  // then shows the raw answer.
  return a.value.is_object() ? a.value.value("code", "") : a.value.dump();
}

TEST(SessionCommands, RegistryAnswersThroughTheDriver) {
  TempDir home;
  HeadlessClient driver(home.path());
  EXPECT_EQ(ok(driver.call("sessions_list")), Json::array());
  // Lookups of an unknown session answer null or false, not an error.
  EXPECT_EQ(ok(driver.call("sessions_get", {{"sessionId", "tab-1"}})), nullptr);
  EXPECT_EQ(ok(driver.call("sessions_get_connection", {{"sessionId", "tab-1"}})), nullptr);
  EXPECT_EQ(ok(driver.call("sessions_is_in_transaction", {{"sessionId", "tab-1"}})), false);

  const Json created = ok(driver.call("sessions_create", {{"sessionId", "tab-1"}}));
  EXPECT_EQ(created["session_id"], "tab-1");
  EXPECT_TRUE(created["connection_id"].is_null());
  EXPECT_EQ(created["transaction_state"], "idle");
  EXPECT_EQ(created["created_at"], created["last_activity"]);
  EXPECT_NE(created["created_at"].get<std::string>().find("+00:00"), std::string::npos);
  EXPECT_EQ(code(driver.call("sessions_create", {{"sessionId", "tab-1"}})), "SESSION_001");
  EXPECT_EQ(ok(driver.call("sessions_list")).size(), 1u);

  // The session exists but has no connection, hence SESSION_003; the unknown session below gets
  // SESSION_002.
  EXPECT_EQ(code(driver.call("sessions_execute_query", {{"sessionId", "tab-1"}, {"query", "SELECT 1"}})),
            "SESSION_003");
  EXPECT_EQ(code(driver.call("sessions_execute_query_transactional", {{"sessionId", "nope"}, {"query", "SELECT 1"}})),
            "SESSION_002");
  EXPECT_EQ(code(driver.call("sessions_begin_transaction", {{"sessionId", "tab-1"}})), "SESSION_003");
  // With no transaction open, commit answers TX_005 even though the session also lacks a
  // connection.
  EXPECT_EQ(code(driver.call("sessions_commit_transaction", {{"sessionId", "tab-1"}})), "TX_005");
  EXPECT_EQ(code(driver.call("sessions_set_connection", {{"sessionId", "tab-1"}, {"connectionId", "none"}})),
            "CONN_002");
  EXPECT_FALSE(driver.call("sessions_set_connection", {{"sessionId", "tab-1"}}).ok) << "connectionId is required";

  EXPECT_EQ(ok(driver.call("sessions_close", {{"sessionId", "tab-1"}})), nullptr);
  EXPECT_EQ(code(driver.call("sessions_close", {{"sessionId", "tab-1"}})), "SESSION_002");
  EXPECT_EQ(ok(driver.call("sessions_list")), Json::array());
}

}  // namespace
}  // namespace quorvelin::testing

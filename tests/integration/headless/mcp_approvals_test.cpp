#include <gtest/gtest.h>

#include "support/headless_client.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

const Json kMcp004 = {{"code", "MCP_004"},
                      {"message", "This agent request was already answered, expired or withdrawn"},
                      {"category", "SYSTEM"}};

TEST(HeadlessApprovals, ListAndAnswerAsThePageDoes) {
  TempDir home;
  HeadlessClient driver(home.path());
  auto listed = driver.call("mcp_approvals_list");
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  EXPECT_EQ(listed.value, Json::array());

  // Another window is refused before the store is asked, and no list is sent.
  auto other = driver.call_from_window("settings", "mcp_approvals_answer", {{"id", "x"}, {"decision", "approve"}});
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.value, (Json{{"code", "MCP_005"},
                               {"message", "Agent requests can only be answered from the main window"},
                               {"category", "SYSTEM"}}));

  // Without a window the call stands for the main one: an unknown id is MCP_004,
  // and the page still gets the (empty) list.
  auto unknown = driver.call("mcp_approvals_answer", {{"id", "no-such-request"}, {"decision", "deny"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value, kMcp004);
  auto main = driver.call_from_window("main", "mcp_approvals_answer", {{"id", ""}, {"decision", "approve"}});
  EXPECT_EQ(main.value, kMcp004);
  auto events = driver.wait_events("mcp://approvals", 2);
  ASSERT_EQ(events.size(), 2u) << "one per answer from the main window, none for the refused one";
  EXPECT_EQ(events[0], Json::array());
  EXPECT_EQ(events[1], Json::array());

  auto bad = driver.call("mcp_approvals_answer", {{"id", "x"}, {"decision", "maybe"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.value.is_string()) << "the dispatcher's argument error";

  driver.send_raw(R"({"id": 90, "cmd": "mcp_approvals_list", "window": 5})");
  auto malformed = driver.wait_answer(90);
  EXPECT_FALSE(malformed.ok);
  EXPECT_EQ(malformed.value, "malformed request: \"window\" must be a string");
  EXPECT_EQ(driver.close_and_wait(), 0);
  EXPECT_EQ(driver.events("mcp://approvals").size(), 2u);
}

}  // namespace
}  // namespace quorvelin::testing

#include <gtest/gtest.h>

#include "support/headless_client.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

TEST(HeadlessDriver, AnswersUnknownAndMalformedLinesAndGoesOn) {
  TempDir home;
  HeadlessClient driver(home.path());
  auto unknown = driver.call("settings_lisT");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value, "Command settings_lisT not found");

  driver.send_raw("{not json");
  auto bad = driver.wait_line();
  EXPECT_TRUE(bad["id"].is_null());
  EXPECT_NE(bad["err"].get<std::string>().find("malformed request"), std::string::npos);

  driver.send_raw(R"({"id": 77})");
  auto no_cmd = driver.wait_answer(77);
  EXPECT_FALSE(no_cmd.ok);

  // Arguments go through the strict reader: a repeated key is refused, not merged.
  driver.send_raw(R"({"id": 78, "cmd": "app_get_version", "args": {"a": 1, "a": 2}})");
  auto dup = driver.wait_line();
  EXPECT_NE(dup["err"].get<std::string>().find("duplicate field `a`"), std::string::npos) << dup.dump();

  // Still serving after the bad lines.
  EXPECT_FALSE(driver.call("nope").ok);
  EXPECT_EQ(driver.close_and_wait(), 0);
}

TEST(HeadlessDriver, CreatesTheDataDirectoryUnderXdgDataHome) {
  TempDir home;
  {
    HeadlessClient driver(home.path());
    EXPECT_EQ(driver.close_and_wait(), 0);
  }
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / "io.quorvelin.app"));
}

}  // namespace
}  // namespace quorvelin::testing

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
  auto dup = driver.wait_answer(78);
  EXPECT_FALSE(dup.ok);
  EXPECT_NE(dup.value.get<std::string>().find("duplicate field `a`"), std::string::npos) << dup.value.dump();

  // Still serving after the bad lines.
  EXPECT_FALSE(driver.call("nope").ok);
  EXPECT_EQ(driver.close_and_wait(), 0);
}

// A caller waits on its id: a malformed line whose id can still be read is answered
// under that id; only a line whose id cannot be read gets a null one.
TEST(HeadlessDriver, AMalformedLineIsAnsweredUnderItsIdWhereTheIdCanBeRead) {
  struct Case {
    const char* line;
    Json id;
  };
  const Case cases[] = {
      {R"({"id": 5, "cmd": "app_get_version", "args": {"a": 1, "a": 2}})", 5},
      {R"({"id": "s-1", "cmd": "app_get_version", "args": {)", "s-1"},
      {R"({"cmd": "app_get_version", "id": 9, "args": [1,]})", 9},
      {R"({"id": 10, "cmd": "app_get_version"} and more)", 10},
      {R"({"id": 11, "id": 12, "cmd": "app_get_version"})", 11},
      {R"({"id": 2.5, "cmd": )", 2.5},
      {R"({"args": {"id": 3}, "cmd": )", nullptr},
      {R"([{"id": 4}, )", nullptr},
      {R"({"id": {"n": 1}, "cmd": )", nullptr},
      {R"({"cmd": "x", "id")", nullptr},
      {"{not json", nullptr},
  };
  TempDir home;
  HeadlessClient driver(home.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    driver.send_raw(c.line);
    // The client files an answer under a whole-number id; any other line is kept in order.
    if (c.id.is_number_integer()) {
      auto answer = driver.wait_answer(c.id.get<int>());
      EXPECT_FALSE(answer.ok);
      EXPECT_NE(answer.value.get<std::string>().find("malformed request"), std::string::npos) << answer.value.dump();
      continue;
    }
    auto answer = driver.wait_line();
    EXPECT_EQ(answer["id"], c.id) << answer.dump();
    ASSERT_TRUE(answer.contains("err")) << answer.dump();
    EXPECT_NE(answer["err"].get<std::string>().find("malformed request"), std::string::npos) << answer.dump();
  }
  EXPECT_TRUE(driver.call("app_get_version").ok);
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

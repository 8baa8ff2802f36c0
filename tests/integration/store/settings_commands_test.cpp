// The settings commands and the store's start-up steps, driven through the headless
// driver exactly as the page would.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/headless_client.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;

// The directory under the driver's home that holds the database and the key file. Tests put files
// here before starting the driver to set up a start-up condition.
fs::path app_dir(const TempDir& home) { return home.path() / "io.quorvelin.app"; }

// Keeps only the permission bits, so a regular file's type bits do not disturb a comparison with
// 0600. If stat fails the zeroed struct gives 0, next to the recorded failure.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(SettingsCommands, FirstStartSeedsTheStoreAndAnswersEveryCommand) {
  TempDir home;
  HeadlessClient driver(home.path());

  auto list = driver.call("settings_list");
  ASSERT_TRUE(list.ok) << list.value;
  // Counts the rows seeded by a first start, before the test adds any of its own.
  EXPECT_EQ(list.value.size(), 15u);
  EXPECT_EQ(list.value["logging.level"], "info");
  EXPECT_EQ(list.value["mcp.port"], "5225");

  auto set = driver.call("settings_set", {{"key", "logging.level"}, {"value", "debug"}});
  ASSERT_TRUE(set.ok) << set.value;
  // Checks the order of the fields as well as their names. The expected order is not alphabetical,
  // so it holds only while the JSON type keeps insertion order.
  EXPECT_EQ(std::vector<std::string>({"key", "value", "updated_at"}),
            (std::vector<std::string>{set.value.begin().key(), std::next(set.value.begin()).key(),
                                      std::next(set.value.begin(), 2).key()}));
  EXPECT_TRUE(set.value["updated_at"].get<std::string>().ends_with("Z"));
  // The whole object is compared, so reading a setting must return the same updated_at that the
  // write answered.
  EXPECT_EQ(driver.call("settings_get", {{"key", "logging.level"}}).value, set.value);
  // An unknown key is answered with null and not with an error, which later checks use to show
  // that a key is absent.
  EXPECT_EQ(driver.call("settings_get", {{"key", "no.such.key"}}).value, nullptr);

  auto many = driver.call("settings_set_many", {{"settings", {{"a.one", "1"}, {"a.two", "2"}}}});
  ASSERT_TRUE(many.ok) << many.value;
  EXPECT_EQ(many.value, nullptr);
  EXPECT_EQ(driver.call("settings_get", {{"key", "a.two"}}).value["value"], "2");

  EXPECT_EQ(driver.call("settings_delete", {{"key", "a.one"}}).value, nullptr);
  // Deleting a key that is already gone gives the same null answer as the first delete.
  EXPECT_EQ(driver.call("settings_delete", {{"key", "a.one"}}).value, nullptr);
  EXPECT_EQ(driver.call("settings_get", {{"key", "a.one"}}).value, nullptr);

  auto reset = driver.call("settings_reset");
  ASSERT_TRUE(reset.ok) << reset.value;
  EXPECT_EQ(reset.value.size(), 20u);  // 19 after a reset, plus a.two
  // The level was set to "debug" above, so this shows that a reset overwrites changed defaults and
  // does not just add absent ones.
  EXPECT_EQ(driver.call("settings_get", {{"key", "logging.level"}}).value["value"], "info");
  // The driver must have ended before the files and its error output are examined, so that both
  // are complete.
  EXPECT_EQ(driver.close_and_wait(), 0);

  EXPECT_EQ(fs::file_size(app_dir(home) / "credential.key"), 32u);
  EXPECT_EQ(mode_of(app_dir(home) / "credential.key"), 0600u);
  EXPECT_EQ(mode_of(app_dir(home) / "quorvelin.db"), 0600u);
  const std::string progress = driver.stderr_text();
  // A new home has no database, so the migrations must be announced one by one and the "up to
  // date" line must not appear.
  EXPECT_NE(progress.find("Applying migration: initial_schema (v1)\n"), std::string::npos) << progress;
  EXPECT_NE(progress.find("\u2713 Migration applied successfully: history_database\n"), std::string::npos);
  EXPECT_EQ(progress.find("up to date"), std::string::npos);

  // A second process on the same home must find the stored setting and have no migration left to
  // run, which the version line confirms.
  HeadlessClient again(home.path());
  EXPECT_EQ(again.call("settings_get", {{"key", "a.two"}}).value["value"], "2");
  EXPECT_EQ(again.close_and_wait(), 0);
  EXPECT_NE(again.stderr_text().find("Database schema is up to date (version 33)\n"), std::string::npos);
}

TEST(SettingsCommands, IllTypedArgumentsAreRefusedBeforeTheBody) {
  TempDir home;
  HeadlessClient driver(home.path());
  // One refused call: the command, its arguments and the exact text expected as the answer.
  struct Case {
    const char* cmd;
    Json args;
    const char* text;
  };
  // Covers a wrong type, an absent argument, a bad value inside a map, a list in place of a map,
  // and null. These refusals are plain strings, unlike the objects with a code that the bounds
  // test below expects.
  const Case cases[] = {
      {"settings_set", {{"key", "k"}, {"value", 5}},
       "invalid args `value` for command `settings_set`: invalid type: integer `5`, expected a string"},
      {"settings_set", {{"key", "k"}},
       "invalid args `value` for command `settings_set`: command settings_set missing required key value"},
      {"settings_set_many", {{"settings", {{"a", "1"}, {"b", true}}}},
       "invalid args `settings` for command `settings_set_many`: invalid type: boolean `true`, expected a string"},
      {"settings_set_many", {{"settings", Json::array({"a"})}},
       "invalid args `settings` for command `settings_set_many`: invalid type: sequence, expected a map"},
      {"settings_get", {{"key", nullptr}},
       "invalid args `key` for command `settings_get`: invalid type: null, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto answer = driver.call(c.cmd, c.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.text);
  }
  // The key "a" stood with a valid value beside the bad pair in the refused settings_set_many
  // call, so null here shows that the good pair was not stored either.
  EXPECT_EQ(driver.call("settings_get", {{"key", "a"}}).value, nullptr) << "a refused call writes nothing";
  EXPECT_EQ(driver.close_and_wait(), 0);
}

TEST(SettingsCommands, KeysAndValuesOverTheirBoundAreRefusedAndStoreNothing) {
  TempDir home;
  HeadlessClient driver(home.path());
  // Both values sit exactly on their bound: 256 bytes for a key and 16 * 2^20 = 16777216 bytes for
  // a value. They must be accepted, so that the cases below fail by a single byte and not for some
  // other reason.
  const std::string longest_key(256, 'k');
  const std::string largest_value(std::size_t{16} << 20, 'v');
  ASSERT_TRUE(driver.call("settings_set", {{"key", longest_key}, {"value", "at the bound"}}).ok);
  ASSERT_TRUE(driver.call("settings_set", {{"key", "editor.big"}, {"value", largest_value}}).ok);
  // Taken after the two accepted writes, so any further row would come from a call that should
  // have been refused.
  const std::size_t rows = driver.call("settings_list").value.size();

  struct Case {
    const char* name;
    const char* cmd;
    Json args;
  };
  const Case cases[] = {
      {"key one byte over", "settings_set", {{"key", longest_key + "k"}, {"value", "x"}}},
      {"empty key", "settings_set", {{"key", ""}, {"value", "x"}}},
      {"10 MB key", "settings_set", {{"key", std::string(10'000'000, 'k')}, {"value", "x"}}},
      {"value one byte over", "settings_set", {{"key", "editor.big"}, {"value", largest_value + "v"}}},
      // One bad pair refuses the whole call, the good pair beside it included.
      {"many with one long key", "settings_set_many", {{"settings", {{"ok.one", "1"}, {longest_key + "k", "2"}}}}},
      {"many with one large value", "settings_set_many", {{"settings", {{"ok.one", "1"}, {"b", largest_value + "v"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = driver.call(c.cmd, c.args);
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value["code"], "VALID_001") << answer.value;
    // The oversized inputs run from 257 bytes to over 16 MiB. An answer that repeated one of the
    // large ones would far exceed 1000 bytes.
    EXPECT_LT(answer.value.dump().size(), 1000u) << "the refusal does not echo the oversized text";
  }
  const Json list = driver.call("settings_list").value;
  EXPECT_EQ(list.size(), rows);
  EXPECT_FALSE(list.contains("ok.one"));
  // The refused write to this key was one byte longer, so the size tells the old value from the
  // new one.
  EXPECT_EQ(list["editor.big"].get<std::string>().size(), largest_value.size()) << "the stored value is unchanged";
  EXPECT_EQ(driver.close_and_wait(), 0);
}

TEST(SettingsCommands, BadMasterKeyStillStartsWithoutACipher) {
  TempDir home;
  fs::create_directories(app_dir(home));
  // One byte short of the 32 that a key file holds. Start-up must carry on, and the file must keep
  // its 31 bytes, because a new key could not open credentials sealed with an earlier one.
  std::ofstream(app_dir(home) / "credential.key", std::ios::binary) << std::string(31, 'x');
  HeadlessClient driver(home.path());
  auto list = driver.call("settings_list");
  EXPECT_TRUE(list.ok) << list.value;
  EXPECT_EQ(driver.close_and_wait(), 0);
  EXPECT_EQ(fs::file_size(app_dir(home) / "credential.key"), 31u) << "a bad key is never replaced";
}

TEST(SettingsCommands, StoreThatCannotBeOpenedStopsStartUp) {
  TempDir home;
  // A directory where the database file belongs makes SQLite fail to open it, whatever rights the
  // test runs with.
  fs::create_directories(app_dir(home) / "quorvelin.db");
  HeadlessClient driver(home.path());
  // Waiting for the exit first ensures that the error text has been written in full before it is
  // searched.
  EXPECT_NE(driver.close_and_wait(), 0);
  EXPECT_NE(driver.stderr_text().find("Failed to open database: unable to open database file"), std::string::npos)
      << driver.stderr_text();
}

}  // namespace
}  // namespace quorvelin::testing

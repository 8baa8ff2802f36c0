// The test builds' key override: only exactly 64 hexadecimal digits count, so a
// mistyped key never turns into a partly zero key.
#include "lib/core.h"

#include <gtest/gtest.h>

#include "support/command_harness.h"
#include "support/test_env.h"

namespace quorvelin::lib {
namespace {

TEST(ParseKeyHex, OnlySixtyFourHexDigitsGiveAKey) {
  std::string good = "00ff10Ab" + std::string(56, '7');
  auto key = parse_key_hex(good.c_str());
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)[0], 0x00);
  EXPECT_EQ((*key)[1], 0xff);
  EXPECT_EQ((*key)[2], 0x10);
  EXPECT_EQ((*key)[3], 0xab);
  EXPECT_EQ((*key)[31], 0x77);
  for (const std::string& bad : {std::string(), std::string(63, 'a'), std::string(65, 'a'), std::string(62, 'a') + "g0",
                                std::string(62, 'a') + " 0", "0x" + std::string(62, 'a')}) {
    EXPECT_FALSE(parse_key_hex(bad.c_str())) << bad;
  }
  EXPECT_FALSE(parse_key_hex(nullptr));
}

class QuietEvents final : public EventEmitter {
 public:
  void emit(std::string_view, const Json&) override {}
};

// The application's standard output carries nothing of its own: the migration
// runner's lines are log lines, and logs go to standard error.
TEST(CoreStart, MigrationLinesGoToStandardErrorNotStandardOutput) {
  testing::TempDir dir;
  CoreOptions options;
  options.data_dir = dir.path() / "data";
  options.events = std::make_shared<QuietEvents>();
  options.channels = std::make_shared<testing::RecordingChannels>();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto core = Core::start(std::move(options));
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("Applying migration: initial_schema"), std::string::npos) << err;
}

}  // namespace
}  // namespace quorvelin::lib

// driver_status through the headless driver, as the connection form calls it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/headless_client.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;

// One client is taken through driver_status in stages: a type that needs no library, a slot still
// empty, the same slot filled, a user folder, then bad arguments. The order matters, because the
// second call must run before the slot is created.
TEST(DriverStatusCommand, ReportsTheSlotTheUserFolderAndBadArguments) {
  TempDir xdg;
  TempDir user;
  HeadlessClient driver(xdg.path());

  auto pg = driver.call("driver_status", {{"databaseType", "postgresql"}});
  ASSERT_TRUE(pg.ok) << pg.value.dump();
  // Comparing the whole dump also proves that no source or dir key is sent when nothing was found.
  EXPECT_EQ(pg.value.dump(), R"({"required":false,"present":false,"distributable":false})");

  auto missing = driver.call("driver_status", {{"databaseType", "oracle"}, {"variant", 19}});
  ASSERT_TRUE(missing.ok);
  EXPECT_EQ(missing.value.dump(), R"({"required":true,"present":false,"distributable":false})");

  auto slot = xdg.path() / "io.quorvelin.app/tools/oracle-instantclient-23";
  fs::create_directories(slot);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // next call looks for it.
  std::ofstream(slot / "libclntsh.so") << "x";
  // A null variant and a blank driverDir count as not given, so the lookup ends at the managed
  // slot.
  auto found = driver.call("driver_status", {{"databaseType", "oracle"}, {"variant", nullptr}, {"driverDir", " "}});
  ASSERT_TRUE(found.ok);
  EXPECT_EQ(found.value["present"], true);
  EXPECT_EQ(found.value["source"], "managedSlot");
  EXPECT_EQ(fs::canonical(found.value["dir"].get<std::string>()), fs::canonical(slot));
  EXPECT_EQ(found.value["distributable"], true);

  auto folder = driver.call("driver_status", {{"databaseType", "oracle"}, {"driverDir", user.path().string()}});
  ASSERT_TRUE(folder.ok);
  EXPECT_EQ(folder.value["present"], false) << "a folder without the library is not replaced by the slot";

  auto bad = driver.call("driver_status", {{"databaseType", "oracle"}, {"variant", "x"}});
  EXPECT_FALSE(bad.ok);
  auto unknown = driver.call("driver_status", {{"databaseType", "nosuchdb"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(driver.close_and_wait(), 0);
}

}  // namespace
}  // namespace quorvelin::testing

/*
 * Checks the driver status against two temporary directories, one standing for the application's
 * data and one for a folder the user names. The fixture cuts off the environment, so what is found
 * depends only on the files a test creates there.
 */
#include "services/driver/driver_status.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/test_env.h"

namespace quorvelin::services::driver {
namespace {

namespace fs = std::filesystem;
namespace dm = providers::driver_manager;
using domain::DatabaseType;

class DriverStatusTest : public ::testing::Test {
 protected:
  // Each variable reads as unset, so a client installed on the machine running the tests cannot be
  // picked up through its environment.
  dm::SearchEnvironment no_env() {
    dm::SearchEnvironment e;
    e.getenv = [](const std::string&) { return std::optional<std::string>(); };
    return e;
  }
  // A file with the right name is enough: its single byte shows that the search goes by name and
  // does not load the library.
  void lib_at(const fs::path& dir) {
    fs::create_directories(dir);
    std::ofstream(dir / "libclntsh.so") << "x";
  }
  DriverStatus status(DatabaseType t, std::optional<std::int64_t> variant, std::optional<std::string> dir = {}) {
    return driver_status(data_.path(), t, variant, dir, no_env());
  }
  testing::TempDir data_;
  testing::TempDir user_;
};

TEST_F(DriverStatusTest, TheTable) {
  EXPECT_EQ(status(DatabaseType::Postgresql, std::nullopt).to_json().dump(),
            R"({"required":false,"present":false,"distributable":false})");
  EXPECT_EQ(status(DatabaseType::Oracle, std::nullopt).to_json().dump(),
            R"({"required":true,"present":false,"distributable":true})");
  EXPECT_EQ(status(DatabaseType::Oracle, 18).to_json().dump(),
            R"({"required":true,"present":false,"distributable":false})");
  EXPECT_EQ(status(DatabaseType::Sqlite, 23).to_json().dump(),
            R"({"required":false,"present":false,"distributable":false})");
  // The file sits in a "lib" subfolder while the parent is passed, and the status must name the
  // subfolder. Version 19 also makes distributable false.
  lib_at(user_ / "lib");
  auto user = status(DatabaseType::Oracle, 19, user_.path().string());
  EXPECT_EQ(user, (DriverStatus{true, true, dm::DriverSource::UserSupplied, (user_ / "lib").string(), false}));
  EXPECT_EQ(user.to_json()["source"], "userSupplied");
}

TEST_F(DriverStatusTest, BlankFolderSearchesTheSlotAndAFolderWithoutTheLibraryDoesNot) {
  auto slot = data_ / "tools/oracle-instantclient-23";
  lib_at(slot);
  // Spaces alone count as no folder, so the search goes on to the slot.
  auto blank = status(DatabaseType::Oracle, 23, "  ");
  EXPECT_EQ(blank, (DriverStatus{true, true, dm::DriverSource::ManagedSlot, slot.string(), true}));
  EXPECT_EQ(blank.to_json().dump(), R"({"required":true,"present":true,"source":"managedSlot","dir":")" +
                                        slot.string() + R"(","distributable":true})");
  // The slot still holds the library from above, yet the answer is not present: a named folder is
  // not quietly replaced by another place.
  EXPECT_EQ(status(DatabaseType::Oracle, 23, (user_ / "nothing").string()),
            (DriverStatus{true, false, std::nullopt, std::nullopt, true}));
  // 2^40 does not fit 32 bits and would narrow to 0. It has to come out as a missing driver, not
  // as a type that needs none.
  EXPECT_EQ(status(DatabaseType::Oracle, std::int64_t{1} << 40),
            (DriverStatus{true, false, std::nullopt, std::nullopt, false}));
}

}  // namespace
}  // namespace quorvelin::services::driver

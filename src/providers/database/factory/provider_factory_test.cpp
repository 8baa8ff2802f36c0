/*
 * Exercises the factory with fake engines, and the default driver check with temporary
 * directories. The fixture registers one recording constructor for three types, so a test can read
 * how often an engine was built and which context it last received. A fake driver check replaces
 * the driver manager's search and keeps the arguments it was asked with, so the factory tests do
 * not depend on what is installed on the machine. The default check is tested on its own, outside
 * the fixture.
 */
#include "providers/database/factory/provider_factory.h"

#include <gtest/gtest.h>

#include <fstream>

#include "providers/support/driver_manager.h"
#include "support/fake_provider.h"
#include "support/test_env.h"

namespace quorvelin::providers {
namespace {

using lib::AppError;
using lib::ErrorCode;
using testing::FakeProvider;
using testing::FakeScript;

// Answers like the driver manager: a user directory without the library is
// refused, anything else not found is simply absent.
class RecordingDriverCheck : public DriverCheck {
 public:
  std::optional<domain::DriverRequirement> requirement(DatabaseType type,
                                                       std::optional<std::uint32_t> major) const override {
    // Stored before the type is tested, so it always reflects the latest call, even one for a type
    // that needs no client.
    asked_major = major;
    if (type != DatabaseType::Oracle) return std::nullopt;
    // Without a requested major the answer is the one for 23, the same as the default check gives
    // for Oracle.
    return driver_manager::oracle_requirement(major ? static_cast<std::int32_t>(*major) : 23);
  }
  std::optional<std::filesystem::path> locate(const std::filesystem::path&, const domain::DriverRequirement& r,
                                              const std::optional<std::string>& user_dir) const override {
    asked_user_dir = user_dir;
    if (user_dir && !found) throw AppError(ErrorCode::DRIVER_001, "missing " + r.library_files[0]);
    if (!found) return std::nullopt;
    return "/opt/oracle/instantclient";
  }
  // Chooses between a hit and a miss in locate; a test may flip it between two creates.
  bool found = false;
  // The interface's methods are const, so the recorded arguments have to be mutable.
  mutable std::optional<std::uint32_t> asked_major;
  mutable std::optional<std::string> asked_user_dir;
};

class Factory : public ::testing::Test {
 protected:
  Factory() {
    for (auto type : {DatabaseType::Sqlite, DatabaseType::Oracle, DatabaseType::Cockroachdb}) {
      // The lambda captures the fixture, which owns the factory and so outlives the stored
      // constructors. It counts the build before making the provider, so a provider whose connect
      // fails later is still counted.
      factory_.register_engine(type, [this](const EngineBuildContext& ctx) {
        ++built_;
        last_ = ctx;
        return std::make_unique<FakeProvider>(script_, ctx.settings);
      });
    }
    factory_.set_driver_check(check_);
  }
  std::shared_ptr<FakeScript> script_ = std::make_shared<FakeScript>();
  // The fixture and the factory share this object, so a change to it during a test is seen by the
  // next create.
  std::shared_ptr<RecordingDriverCheck> check_ = std::make_shared<RecordingDriverCheck>();
  ProviderFactory factory_;
  int built_ = 0;
  EngineBuildContext last_;
};

TEST_F(Factory, OnlyAUserDirectoryWithoutTheClientStopsTheBuild) {
  DriverOptions user_dir;
  user_dir.oracle_client_major = 19;
  user_dir.oracle_client_dir = "/home/u/ic";
  try {
    factory_.create_provider(std::nullopt, AppPaths{"/data"}, "oracle://h:1521/x", user_dir, DatabaseType::Oracle);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_TRUE(e.is(ErrorCode::DRIVER_001));
  }
  // The error came out of locate, which runs before the constructor, so no engine was built; the
  // two recorded values show that the options reached the check unchanged.
  EXPECT_EQ(built_, 0);
  EXPECT_EQ(check_->asked_major, 19u);
  EXPECT_EQ(check_->asked_user_dir, "/home/u/ic");

  // Nothing configured and nothing found: built without a client directory, so
  // the engine itself reports the client as not installed when it connects.
  DriverOptions plain;
  plain.oracle_client_major = 23;
  factory_.create_provider(std::nullopt, AppPaths{"/data"}, "oracle://h:1521/x", plain, DatabaseType::Oracle);
  EXPECT_EQ(built_, 1);
  EXPECT_FALSE(last_.client_lib_dir.has_value());
  EXPECT_EQ(last_.driver.oracle_client_major, 23u);

  // The options that were refused above now succeed, because the fake reports the library as
  // found.
  check_->found = true;
  factory_.create_provider(std::nullopt, AppPaths{"/data"}, "oracle://h:1521/x", user_dir, DatabaseType::Oracle);
  EXPECT_EQ(last_.client_lib_dir, std::filesystem::path("/opt/oracle/instantclient"));
  // Even with the fake set to find a library, Sqlite has no requirement, so locate is not called
  // and the context keeps no client directory.
  factory_.create_provider(std::nullopt, AppPaths{}, "sqlite:///x.db", {}, DatabaseType::Sqlite);
  EXPECT_FALSE(last_.client_lib_dir.has_value());
}

// The default check over real directories. Major 19 keeps the environment out
// of the search, so the machine's own folders cannot change the answers.
TEST(SystemDriverCheck, AsksTheDriverManagerAndSearchesOnlyWhereAllowed) {
  auto check = system_driver_check();
  EXPECT_EQ(check->requirement(DatabaseType::Oracle, std::nullopt), driver_manager::oracle_requirement(23));
  EXPECT_EQ(check->requirement(DatabaseType::Oracle, 19u), driver_manager::oracle_requirement(19));
  // Both majors are refused, at different points: 18 fits the signed range and is turned down by
  // the driver manager, while 0x80000013 is 2147483667, above INT32_MAX, and is answered before
  // the cast.
  for (std::optional<std::uint32_t> major : {std::optional<std::uint32_t>(18), std::optional<std::uint32_t>(0x80000013u)}) {
    EXPECT_FALSE(check->requirement(DatabaseType::Oracle, major).has_value()) << *major;
  }
  EXPECT_FALSE(check->requirement(DatabaseType::Postgresql, std::nullopt).has_value());
  EXPECT_FALSE(check->requirement(DatabaseType::Sqlite, 23u).has_value());

  quorvelin::testing::TempDir data;
  quorvelin::testing::TempDir user;
  const auto r19 = driver_manager::oracle_requirement(19);
  // The steps build on each other: nothing exists yet, so the search without a user directory must
  // come back empty rather than throw.
  EXPECT_EQ(check->locate(data.path(), r19, std::nullopt), std::nullopt);
  try {
    check->locate(data.path(), r19, user.path().string());
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_TRUE(e.is(ErrorCode::DRIVER_001));
    EXPECT_EQ(e.message(), "No oracle-instantclient driver library (libclntsh.so) was found in " +
                               user.path().string() +
                               " (or its `lib` subdirectory). Point this connection at the directory holding that "
                               "library.");
  }
  std::filesystem::create_directories(user / "lib");
  // The temporary stream closes at the end of the statement, so the library file is on disk before
  // the next search.
  std::ofstream(user / "lib" / "libclntsh.so") << "x";
  // The answer is the `lib` subdirectory that holds the file, not the directory the user named.
  EXPECT_EQ(check->locate(data.path(), r19, user.path().string()), user / "lib");
  auto slot = driver_manager::managed_slot_dir(data.path(), r19);
  std::filesystem::create_directories(slot);
  std::ofstream(slot / "libclntsh.so") << "x";
  // With no user directory given, the managed slot under the data directory is what the search
  // finds.
  EXPECT_EQ(check->locate(data.path(), r19, std::nullopt), slot);
}

// Covers both reasons for a refusal, which must read the same: Neo4j has no provider at all, while
// Clickhouse has one but no constructor registered in this fixture.
TEST_F(Factory, TypesWithoutProviderOrEngineAreNotYetSupported) {
  for (auto type : domain::all_database_types()) {
    const bool registered = type == DatabaseType::Sqlite || type == DatabaseType::Oracle ||
                            type == DatabaseType::Cockroachdb;
    if (registered) continue;
    SCOPED_TRACE(std::string(domain::wire_name(type)));
    try {
      factory_.create_provider(std::nullopt, AppPaths{}, "x://h:1", {}, type);
      ADD_FAILURE();
    } catch (const AppError& e) {
      EXPECT_TRUE(e.is(ErrorCode::SCHEMA_011));
      EXPECT_EQ(e.message(), "Database type '" + std::string(domain::wire_name(type)) + "' is not yet supported");
    }
  }
  EXPECT_TRUE(ProviderFactory::has_provider(DatabaseType::Clickhouse));
  EXPECT_FALSE(ProviderFactory::has_provider(DatabaseType::Neo4j));
  EXPECT_EQ(built_, 0);
}

TEST_F(Factory, ConnectsWithTheSettingsAndDropsAProviderThatFails) {
  auto settings = domain::ProviderSettings::defaults();
  settings.extra_options["k"] = "v";
  // The handle is kept until the test ends, so this first provider is still alive when the count
  // is taken below.
  auto handle = factory_.create_provider(settings, AppPaths{}, "crdb://h:26257/db", {}, DatabaseType::Cockroachdb);
  EXPECT_EQ(last_.type, DatabaseType::Cockroachdb);
  EXPECT_EQ(handle.lock()->config().extra_options.at("k"), "v");
  EXPECT_EQ(script_->connected_urls(), (std::vector<std::string>{"crdb://h:26257/db"}));

  script_->connect_error = AppError(ErrorCode::CONN_004, "refused");
  // Equal counts before and after the failed connect show that the second provider was destroyed
  // while the error passed through the factory.
  const int alive = script_->alive;
  EXPECT_THROW(factory_.create_provider(std::nullopt, AppPaths{}, "sqlite:///x", {}, DatabaseType::Sqlite), AppError);
  EXPECT_EQ(script_->alive, alive);
}

}  // namespace
}  // namespace quorvelin::providers

#include "providers/support/driver_manager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "base/error/app_error.h"
#include "support/test_env.h"

namespace quorvelin::providers::driver_manager {
namespace {

namespace fs = std::filesystem;
using domain::Json;

TEST(OracleOptions, MajorReader) {
  struct Case {
    Json value;
    std::uint32_t major;
  };
  for (const auto& c : std::vector<Case>{{19, 19},
                                         {"19", 19},
                                         {" +19 ", 19},
                                         {"\xC2\xA0" "11\xE2\x80\x83", 11},
                                         {11, 11},
                                         {23, 23},
                                         {18, 23},
                                         {"-19", 23},
                                         {"nineteen", 23},
                                         {19.0, 23},
                                         {4294967315ull, 23},
                                         {-19, 23},
                                         {"4294967315", 23},
                                         {"", 23},
                                         {"+", 23},
                                         {true, 23},
                                         {nullptr, 23}}) {
    Json options{{"oracleInstantClientMajor", c.value}};
    EXPECT_EQ(oracle_client_major(&options), c.major) << c.value.dump();
  }
  EXPECT_EQ(oracle_client_major(static_cast<const Json*>(nullptr)), 23u);
  Json not_object = Json::array();
  EXPECT_EQ(oracle_client_major(&not_object), 23u);
}

TEST(OracleOptions, LegacyAuthAndDirectoryReaders) {
  struct Case {
    Json value;
    bool legacy;
  };
  for (const auto& c : std::vector<Case>{
           {true, true}, {"TRUE", true}, {" true ", true}, {"yes", false}, {"1", false}, {"false", false},
           {1, false}, {false, false}}) {
    Json options{{"oracleAllowLegacyAuth", c.value}};
    EXPECT_EQ(oracle_allow_legacy_auth(&options), c.legacy) << c.value.dump();
  }
  Json spaces{{"oracleInstantClientDir", "   "}};
  EXPECT_EQ(oracle_instant_client_dir(&spaces), std::nullopt);
  Json dir{{"oracleInstantClientDir", " /opt/ic "}};
  EXPECT_EQ(oracle_instant_client_dir(&dir), "/opt/ic");
  Json number{{"oracleInstantClientDir", 5}};
  EXPECT_EQ(oracle_instant_client_dir(&number), std::nullopt);
  domain::ConnectionConfig config;
  EXPECT_EQ(oracle_client_major(config), 23u);
  EXPECT_FALSE(oracle_allow_legacy_auth(config));
}

TEST(OracleRequirement, MajorsAndTypes) {
  auto r = oracle_requirement(23);
  EXPECT_EQ(r.namespace_name, "oracle-instantclient");
  EXPECT_EQ(r.env_vars, (std::vector<std::string>{"ORACLE_HOME", "LD_LIBRARY_PATH", "PATH"}));
  EXPECT_EQ(r.library_files, (std::vector<std::string>{"libclntsh.so"}));
  EXPECT_TRUE(r.search_environment);
  EXPECT_FALSE(r.clear_quarantine);
  EXPECT_FALSE(oracle_requirement(19).search_environment);
  EXPECT_TRUE(driver_requirement(domain::DatabaseType::Oracle, 11).has_value());
  EXPECT_FALSE(driver_requirement(domain::DatabaseType::Oracle, 18).has_value());
  EXPECT_FALSE(driver_requirement(domain::DatabaseType::Sqlite, 23).has_value());
  EXPECT_FALSE(driver_requirement(domain::DatabaseType::Postgresql, 23).has_value());
  EXPECT_EQ(managed_slot_dir("/data", r), fs::path("/data/tools/oracle-instantclient-23"));
}

class DriverSearch : public ::testing::Test {
 protected:
  fs::path lib_at(const fs::path& dir) {
    fs::create_directories(dir);
    std::ofstream(dir / "libclntsh.so") << "x";
    return dir;
  }
  SearchEnvironment env(std::vector<fs::path> usual = {}) {
    SearchEnvironment e;
    e.getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = vars_.find(name);
      return it == vars_.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    e.usual_locations = std::move(usual);
    return e;
  }
  std::optional<LocatedDriver> locate(std::int32_t major, std::optional<std::string> user = {},
                                      std::vector<fs::path> usual = {}) {
    return locate_driver_library(data_.path(), oracle_requirement(major), user, env(std::move(usual)));
  }
  fs::path slot() const { return data_.path() / "tools/oracle-instantclient-23"; }
  testing::TempDir data_;
  testing::TempDir other_;
  std::map<std::string, std::string> vars_;
};

TEST_F(DriverSearch, UserDirectoryIsSearchedAloneWithItsLib) {
  lib_at(slot());
  lib_at(other_ / "ic/lib");
  EXPECT_EQ(locate(23, (other_ / "ic").string()), (LocatedDriver{other_ / "ic/lib", DriverSource::UserSupplied}));
  try {
    locate(23, (other_ / "empty").string());
    ADD_FAILURE();
  } catch (const lib::AppError& e) {
    EXPECT_TRUE(e.is(lib::ErrorCode::DRIVER_001));
    EXPECT_EQ(e.message(), "No oracle-instantclient driver library (libclntsh.so) was found in " +
                               (other_ / "empty").string() +
                               " (or its `lib` subdirectory). Point this connection at the directory holding that "
                               "library.");
    EXPECT_EQ(e.context_value("user_driver_dir"), (other_ / "empty").string());
  }
  EXPECT_THROW(locate(23, std::string("/tmp\0x", 6)), lib::AppError);
}

TEST_F(DriverSearch, SlotWinsOverTheEnvironmentWhichOnlyMajor23Searches) {
  lib_at(other_ / "home");
  vars_["ORACLE_HOME"] = (other_ / "home").string();
  EXPECT_EQ(locate(23), (LocatedDriver{other_ / "home", DriverSource::Environment}));
  EXPECT_EQ(locate(19), std::nullopt);
  lib_at(slot());
  EXPECT_EQ(locate(23), (LocatedDriver{slot(), DriverSource::ManagedSlot}));
}

TEST_F(DriverSearch, EnvironmentOrderAndSkippedEntries) {
  lib_at(other_ / "a");
  lib_at(other_ / "b/lib");
  lib_at(other_ / "usual");
  fs::current_path(other_.path());
  vars_["LD_LIBRARY_PATH"] = "::a:relative:" + (other_ / "missing").string() + ":" + (other_ / "b").string();
  vars_["PATH"] = (other_ / "a").string();
  // "a" relative to the working directory holds a library, but is never loaded from.
  EXPECT_EQ(locate(23), (LocatedDriver{other_ / "b/lib", DriverSource::Environment}));
  vars_.erase("LD_LIBRARY_PATH");
  EXPECT_EQ(locate(23), (LocatedDriver{other_ / "a", DriverSource::Environment}));
  vars_.clear();
  EXPECT_EQ(locate(23, std::nullopt, {"relative", other_ / "usual"}),
            (LocatedDriver{other_ / "usual", DriverSource::Environment}));
  EXPECT_EQ(locate(19, std::nullopt, {other_ / "usual"}), std::nullopt);
  fs::current_path("/");
}

TEST_F(DriverSearch, OnlyARegularFileOrALinkToOneCounts) {
  fs::create_directories(other_ / "dir/libclntsh.so");
  EXPECT_FALSE(dir_has_library(other_ / "dir", oracle_requirement(23)));
  lib_at(other_ / "real");
  fs::create_directories(other_ / "linked");
  fs::create_symlink(other_ / "real/libclntsh.so", other_ / "linked/libclntsh.so");
  EXPECT_TRUE(dir_has_library(other_ / "linked", oracle_requirement(23)));
  fs::create_directories(other_ / "dangling");
  fs::create_symlink(other_ / "nowhere", other_ / "dangling/libclntsh.so");
  EXPECT_FALSE(dir_has_library(other_ / "dangling", oracle_requirement(23)));
}

TEST_F(DriverSearch, LoaderConfigurationWithIncludes) {
  fs::create_directories(other_ / "conf.d");
  std::ofstream(other_ / "ld.so.conf") << "include " << (other_ / "conf.d").string() << "/*.conf\n/usr/local/lib\n";
  std::ofstream(other_ / "conf.d/b.conf") << "# comment\n/opt/b\nrelative/dir\n";
  std::ofstream(other_ / "conf.d/a.conf") << "/opt/a # trailing\n";
  std::ofstream(other_ / "conf.d/skip.txt") << "/opt/never\n";
  EXPECT_EQ(loader_config_dirs(other_ / "ld.so.conf"),
            (std::vector<fs::path>{"/opt/a", "/opt/b", "/usr/local/lib"}));
}

}  // namespace
}  // namespace quorvelin::providers::driver_manager

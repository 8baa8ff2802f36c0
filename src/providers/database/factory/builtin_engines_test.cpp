// The application's own factory and pool building Oracle providers: where the
// client options lead, and which error a user sees for each kind of missing
// client. The fake client library loads for real through the statement layer,
// with no server behind it, so a located client stops at the server's refusal.
#include "providers/database/factory/builtin_engines.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/error/app_error.h"
#include "providers/database/oracle/client/library_loader.h"
#include "providers/database/oracle/provider/client_init.h"
#include "providers/database/oracle/provider/connection.h"
#include "providers/database/utils/connection_pool.h"
#include "support/oracle/fake_oci/fake_client.h"
#include "support/test_env.h"

namespace quorvelin::providers {
namespace {

namespace fs = std::filesystem;
using lib::AppError;
using lib::ErrorCode;

// A located client reporting major 19, with no server to connect to.
fs::path located_client() {
  auto& fake = testsupport::oracle::FakeOci::instance();
  fake.reset(19, 4);
  fake.serve({});
  return fake.dir();
}

class BuiltinOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    oracle::blocking_conn::testing::reset_client_state();
    register_builtin_engines(*factory_);
  }
  void TearDown() override { oracle::blocking_conn::testing::reset_client_state(); }

  AppError connect_error(const DriverOptions& options) {
    try {
      factory_->create_provider(std::nullopt, AppPaths{data_.path()}, "oracle://scott:tiger@127.0.0.1:1/ORCL",
                                options, DatabaseType::Oracle);
    } catch (const AppError& e) {
      return e;
    }
    ADD_FAILURE() << "connected";
    return AppError(ErrorCode::SYS_001, "");
  }

  quorvelin::testing::TempDir data_;
  std::shared_ptr<ProviderFactory> factory_ = std::make_shared<ProviderFactory>();
};

TEST_F(BuiltinOracle, EachMissingClientGetsItsOwnError) {
  struct Case {
    const char* name;
    std::optional<std::string> dir;
    ErrorCode code;
    std::string message_start;
  };
  quorvelin::testing::TempDir empty;
  const std::vector<Case> cases{
      // Major 19 keeps the machine's environment out of the search.
      {"nothing configured or found", std::nullopt, ErrorCode::CONN_001,
       "Oracle Instant Client is not installed - download the driver on the connection form before connecting"},
      {"user folder without the library", empty.path().string(), ErrorCode::DRIVER_001,
       "No oracle-instantclient driver library (libclntsh.so) was found in " + empty.path().string()},
      {"located client, no server", located_client().string(), ErrorCode::CONN_001,
       "Failed to connect to Oracle: ORA-12541: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    oracle::blocking_conn::testing::reset_client_state();
    DriverOptions options;
    options.oracle_client_major = 19;
    options.oracle_client_dir = c.dir;
    AppError e = connect_error(options);
    EXPECT_TRUE(e.is(c.code)) << e.to_string();
    EXPECT_EQ(e.message().substr(0, c.message_start.size()), c.message_start) << e.message();
  }
}

TEST_F(BuiltinOracle, ThePoolReadsTheOptionsAsTheReadersDo) {
  // A major given as text and a folder with blanks around it: read by other rules
  // they would ask for 23 of a folder that does not exist.
  ConnectionPool pool(factory_, AppPaths{data_.path()});
  nlohmann::ordered_json options = {{"oracleInstantClientMajor", " +19 "},
                                    {"oracleInstantClientDir", "  " + located_client().string() + "\t"},
                                    {"oracleAllowLegacyAuth", "TRUE"}};
  try {
    pool.connect("c1", "oracle://scott:tiger@127.0.0.1:1/ORCL", options, std::nullopt, DatabaseType::Oracle,
                 std::nullopt, nullptr);
    ADD_FAILURE() << "connected";
  } catch (const AppError& e) {
    EXPECT_TRUE(e.is(ErrorCode::CONN_001)) << e.to_string();
    EXPECT_NE(e.message().find("ORA-12541: "), std::string::npos) << e.message();
  }
  // Legacy authentication was on at the first load: its sqlnet.ora was written.
  EXPECT_TRUE(fs::is_regular_file(oracle::blocking_conn::tns_admin_dir(data_.path()) / "sqlnet.ora"));
}

}  // namespace
}  // namespace quorvelin::providers

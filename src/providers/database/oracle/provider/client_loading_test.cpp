// The real loader against client libraries built with the tests: the fake one,
// through which locate -> load -> connect run for real (its sessions answered by
// the scripted server), and stand-ins that fail to load (a missing entry point, a
// missing dependency).
#include <gtest/gtest.h>

#include <filesystem>

#include "providers/database/oracle/client/library_loader.h"
#include "providers/database/oracle/client/process_context.h"
#include "providers/database/oracle/provider/blocking_conn.h"
#include "support/oracle/fake_oci/fake_client.h"
#include "support/oracle/scripted_client.h"
#include "support/test_env.h"

namespace quorvelin::providers::oracle {
namespace {

namespace fs = std::filesystem;
namespace so = testsupport::oracle;

fs::path stand_in(const char* variant) { return fs::path(QV_BINARY_DIR) / "oracle_stand_in" / variant; }

// Runs the real loading path with a clean process state for each test. The fake library is a
// single shared instance that outlives the fixture, so whatever a test sets on it has to be undone
// in SetUp or TearDown.
class OracleLoading : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loaded directory is remembered per process; without this reset, the next test's
    // directory would be refused as a second client.
    blocking_conn::testing::reset_client_state();
    // An empty factory removes any scripted replacement, so contexts come from the real loader.
    oracle_client::testing::set_context_factory({});
    fake_.reset();
    fake_.serve(server_->session_factory());
    so::ScriptedResult one;
    one.columns = {so::column("1", oracle_client::NativeType::Number)};
    one.rows = {{std::string("1")}};
    server_->on("SELECT 1 FROM DUAL", one);
  }
  void TearDown() override {
    blocking_conn::testing::reset_client_state();
    // The fake outlives server_, so it must let go of this test's session factory before the
    // fixture is destroyed.
    fake_.serve({});
    // Counted last, after the client state is gone. Connections are locals of the test body and
    // have already been released by then, so anything still live is a leak.
    EXPECT_EQ(fake_.live(), 0) << "handles or descriptors left allocated";
  }
  OracleConnectParams params(const fs::path& dir, std::optional<std::uint32_t> major = {}) {
    OracleConnectParams p;
    p.client_lib_dir = dir.string();
    p.client_major = major;
    return p;
  }
  // Returns the error that spawn throws. If spawn succeeds, the test is marked failed and a
  // placeholder error is returned so that the caller can finish.
  lib::AppError spawn_failure(const OracleConnectParams& p) {
    try {
      BlockingConn::spawn(p, StatementRegistry::create());
    } catch (const lib::AppError& e) {
      return e;
    }
    ADD_FAILURE() << "spawned";
    return lib::AppError(lib::ErrorCode::SYS_001, "");
  }
  // Members are initialised in the order declared, so fake_ must stay above fake_dir_, which reads
  // from it.
  std::shared_ptr<so::ScriptedServer> server_ = so::ScriptedServer::create();
  so::FakeOci& fake_ = so::FakeOci::instance();
  fs::path fake_dir_ = fake_.dir();
};

TEST_F(OracleLoading, TheLibraryLoadsReportsItsVersionAndConnects) {
  // Must precede the spawn, which compares this version with the requested major. The fourth
  // number, 24, is the port release checked below.
  fake_.set_version({23, 4, 0, 24, 5});
  auto conn = BlockingConn::spawn(params(fake_dir_, 23), StatementRegistry::create());
  EXPECT_TRUE(conn->ping());
  auto v = oracle_client::context()->client_version();
  EXPECT_EQ(v.version, 23);
  EXPECT_EQ(v.port_release, 24);
}

TEST_F(OracleLoading, TheLoadedMajorMustMatchTheRequestedOne) {
  // The directory is the usual one; only the version reported by the library differs, which shows
  // that the major is checked against the library itself.
  fake_.set_version({19, 4, 0, 24, 5});
  auto e = spawn_failure(params(fake_dir_, 23));
  EXPECT_TRUE(e.is(lib::ErrorCode::CONN_001));
  EXPECT_EQ(e.message().rfind("This connection selected Oracle Instant Client 23, but the client loaded from", 0), 0u)
      << e.message();
  EXPECT_EQ(e.context_value("loaded_client_version"), "19.4.0.24.5");
  // The client stays loaded: the same directory with a matching request connects.
  auto conn = BlockingConn::spawn(params(fake_dir_, 19), StatementRegistry::create());
  EXPECT_TRUE(conn->ping());
}

TEST_F(OracleLoading, ALibraryMissingAnEntryPointIsRefused) {
  auto e = spawn_failure(params(stand_in("no_break")));
  EXPECT_TRUE(e.is(lib::ErrorCode::CONN_001));
  EXPECT_EQ(e.message().rfind("Couldn't load the Oracle Client library (DPI-1047: ", 0), 0u) << e.message();
  EXPECT_NE(e.message().find("OCIBreak"), std::string::npos);
  // A library that fails to load leaves no context behind, so the failed attempt does not fix the
  // client directory for the process.
  EXPECT_FALSE(oracle_client::context_exists());
}

TEST_F(OracleLoading, AMissingLibaioGivesTheLibaioHint) {
  auto e = spawn_failure(params(stand_in("needs_aio")));
  EXPECT_TRUE(e.is(lib::ErrorCode::CONN_001));
  EXPECT_EQ(e.message(),
            "Couldn't load the Oracle Instant Client library: on Linux the Instant Client needs libaio. Install the "
            "system package (libaio1 on older Debian/Ubuntu, libaio1t64 on Ubuntu 24.04+, libaio on RHEL/Fedora). "
            "(DPI-1047)");
  // The dynamic loader's own text names the missing libaio.so; it is kept in the context because
  // the message shows only the hint.
  EXPECT_NE(e.context_value("oracle_error").value_or("").find("libaio.so"), std::string::npos);
}

TEST_F(OracleLoading, ADirectoryWithoutTheLibraryFailsToLoad) {
  // The directory exists and can be resolved, so this reaches the loader and fails there, unlike a
  // missing directory.
  testing::TempDir empty;
  auto e = spawn_failure(params(empty.path()));
  EXPECT_TRUE(e.is(lib::ErrorCode::CONN_001));
  EXPECT_NE(e.context_value("oracle_error").value_or("").find("DPI-1047:"), std::string::npos);
}

TEST(OracleLoader, RefusesRelativeAndNulDirectories) {
  // A relative path would depend on the working directory, and a C interface would cut the second
  // one at the NUL, to "/tmp/a". The empty string is refused too.
  for (std::string dir : {std::string("relative/dir"), std::string("/tmp/a\0b", 8), std::string()}) {
    try {
      oracle_client::load_client_library({dir, std::nullopt});
      ADD_FAILURE() << dir;
    } catch (const oracle_client::ClientError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("DPI-1047: ", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace quorvelin::providers::oracle

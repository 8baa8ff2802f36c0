// The docker operations against a real daemon of the test's own (docker.io's
// dockerd, no bridge, images by `docker import`). A daemon without a bridge
// publishes no ports, so which container publishes a port is proven against a
// scripted `docker` in the unit tests; here the rest: a real `docker ps` line,
// copies both ways, exec as root, and the daemon's own failure texts.
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "base/error/app_error.h"
#include "providers/backup_restore/utils/docker.h"
#include "support/docker_daemon.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;
namespace docker = providers::backup_restore::docker;
using lib::ErrorCode;

class RealDocker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (docker_unavailable_reason().empty()) daemon_ = start_with_idle_container("qv-mssql").release();
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  void SetUp() override { QV_REQUIRE_DOCKER_DAEMON(); }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::string inside(const std::string& command) {
    return daemon_->docker({"exec", "-u", "0", "qv-mssql", "/bin/sh", "-c", command});
  }

  static DockerDaemon* daemon_;
  TempDir dir_;
};

DockerDaemon* RealDocker::daemon_ = nullptr;

TEST_F(RealDocker, CopiesIntoAndOutOfAContainer) {
  const std::string bytes = std::string("backup\0set\n", 11) + std::string(300000, 'x');
  std::ofstream(dir_ / "db.bak", std::ios::binary) << bytes;
  docker::copy((dir_ / "db.bak").string(), "qv-mssql:/data/db.bak", ErrorCode::BACKUP_001, daemon_->environment());
  EXPECT_EQ(inside("stat -c %s /data/db.bak"), std::to_string(bytes.size()) + "\n");
  docker::copy("qv-mssql:/data/db.bak", (dir_ / "back.bak").string(), ErrorCode::BACKUP_001,
               daemon_->environment());
  EXPECT_EQ(read(dir_ / "back.bak"), bytes);
}

TEST_F(RealDocker, CopyFailuresCarryTheCallersCodeAndTheDaemonsWords) {
  struct Case {
    std::string source, destination, needle;
  };
  std::ofstream(dir_ / "present") << "p";
  for (const auto& c : std::vector<Case>{
           {"qv-mssql:/data/missing.bak", (dir_ / "x").string(), "missing.bak"},
           {(dir_ / "absent").string(), "qv-mssql:/data/x", "absent"},
           {(dir_ / "present").string(), "no-such-container:/data/x", "no-such-container"},
       }) {
    try {
      docker::copy(c.source, c.destination, ErrorCode::BACKUP_002, daemon_->environment());
      ADD_FAILURE() << c.source << " -> " << c.destination << " copied";
    } catch (const lib::AppError& e) {
      EXPECT_TRUE(e.is(ErrorCode::BACKUP_002)) << e.to_string();
      EXPECT_EQ(e.message().rfind("`docker cp` failed: ", 0), 0u) << e.message();
      EXPECT_NE(e.message().find(c.needle), std::string::npos) << e.message();
      EXPECT_NE(e.message().back(), '\n');
    }
  }
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST_F(RealDocker, ExecRunsAsRootAndIgnoresFailures) {
  // The container's own user cannot write /data; root can.
  EXPECT_NE(daemon_->try_docker({"exec", "qv-mssql", "/bin/sh", "-c", "echo no > /data/owner"}).status, 0);
  docker::exec_as_root("qv-mssql", {"/bin/sh", "-c", "id -u > /data/owner && chmod 600 /data/owner"},
                       daemon_->environment());
  EXPECT_EQ(inside("cat /data/owner; stat -c %a /data/owner"), "0\n600\n");
  EXPECT_NO_THROW(docker::exec_as_root("qv-mssql", {"/bin/no-such-program"}, daemon_->environment()));
  EXPECT_NO_THROW(docker::exec_as_root("no-such-container", {"/bin/true"}, daemon_->environment()));
}

TEST_F(RealDocker, AContainerPublishingNothingIsNotFound) {
  const auto ps = daemon_->docker({"ps", "--format", "{{.Names}}\t{{.Ports}}"});
  EXPECT_EQ(ps, "qv-mssql\t\n") << "the daemon's own line: a name, a tab, no ports";
  EXPECT_EQ(docker::find_container(std::nullopt, "localhost", 1433, false, true, daemon_->environment()),
            std::nullopt);
  EXPECT_EQ(docker::find_container("qv-mssql", "localhost", 1433, true, true, daemon_->environment()), "qv-mssql");
}

}  // namespace
}  // namespace quorvelin::testing

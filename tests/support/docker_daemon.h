// A Docker daemon of its own for one test executable: docker.io's dockerd with
// its data root, exec root, pidfile, configuration and socket in a fresh folder,
// no bridge network and no firewall rules (it touches nothing of the host's
// networking), reached through DOCKER_HOST. Images come from `docker import` of
// a busybox-static root file system, so nothing is pulled.
//
// Stopping removes its containers, ends the daemon by its pid and unmounts what
// it left mounted below its folder.
// Errors: std::runtime_error naming the command and the daemon log's tail.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/server_process.h"
#include "support/test_env.h"

namespace quorvelin::testing {

/// Empty when the daemon can run here; otherwise why not (no dockerd, docker
/// or busybox, or not running as root).
std::string docker_unavailable_reason();

class DockerDaemon {
 public:
  DockerDaemon();
  ~DockerDaemon();
  DockerDaemon(const DockerDaemon&) = delete;
  DockerDaemon& operator=(const DockerDaemon&) = delete;

  /// PATH (docker.io's client first) and DOCKER_HOST for a `docker` child.
  std::map<std::string, std::string> environment() const;
  /// Runs the client; throws unless it exits 0. Answers its standard output.
  std::string docker(const std::vector<std::string>& args) const;
  /// Runs the client and answers whatever happened.
  ChildResult try_docker(const std::vector<std::string>& args) const;
  /// An image holding busybox and its applets under /bin, and an empty /data.
  void import_busybox(const std::string& image);
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  void stop();

  TempDir dir_;
  ServerProcess daemon_;
};

/// A daemon holding one busybox container named `container`, idle, without a
/// network and as user 1000: not root, so what only root may do proves "-u 0".
std::unique_ptr<DockerDaemon> start_with_idle_container(const std::string& container);

/// In a TEST body or SetUp: skip (or fail under CI) when no daemon can run here.
#define QV_REQUIRE_DOCKER_DAEMON()                                                   \
  do {                                                                               \
    if (const auto why = ::quorvelin::testing::docker_unavailable_reason(); !why.empty()) { \
      if (::quorvelin::testing::running_in_ci()) FAIL() << why;                      \
      GTEST_SKIP() << why;                                                           \
    }                                                                                \
  } while (0)

}  // namespace quorvelin::testing

/*
 * Starts a private dockerd below a temporary folder and drives it with the docker client. The
 * constructor lays out the folder, spawns the daemon and returns only once the client gets a
 * server version back. Client calls go through try_docker(), which reports the exit status, while
 * docker() turns a failure into an exception. stop() serves both the destructor and a failed
 * start, and its order matters: containers, then the daemon, then leftover mounts.
 */
#include "support/docker_daemon.h"

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;

// docker.io's client speaks the daemon's own API version; another `docker`
// earlier on the PATH is left out of the way.
std::string client_program() {
  if (fs::exists("/usr/bin/docker")) return "/usr/bin/docker";
  return find_program("docker");
}

std::string busybox_program() {
  for (const char* p : {"/bin/busybox", "/usr/bin/busybox"}) {
    if (fs::exists(p)) return p;
  }
  return find_program("busybox");
}

std::string dockerd_program() {
  for (const char* p : {"/usr/sbin/dockerd", "/usr/bin/dockerd"}) {
    if (fs::exists(p)) return p;
  }
  return find_program("dockerd");
}

}  // namespace

// The find_program fallbacks give an empty path for a missing program, which is what these checks
// rest on.
std::string docker_unavailable_reason() {
  if (dockerd_program().empty()) return "dockerd is not installed (docker.io)";
  if (client_program().empty()) return "the docker client is not installed (docker.io)";
  if (busybox_program().empty()) return "busybox is not installed (busybox-static)";
  if (::geteuid() != 0) return "dockerd needs root";
  return {};
}

DockerDaemon::DockerDaemon() {
  const fs::path d = dir_.path();
  fs::create_directories(d / "data");
  fs::create_directories(d / "exec");
  fs::create_directories(d / "bin");
  fs::create_directories(d / "client-config");
  // The link gets a folder of its own, so putting that folder first on PATH brings forward docker
  // alone and not the rest of /usr/bin.
  fs::create_symlink(client_program(), d / "bin/docker");
  // An explicit empty configuration keeps dockerd from reading the host's /etc/docker/daemon.json.
  std::ofstream(d / "daemon.json") << "{}\n";
  daemon_ = ServerProcess({dockerd_program(), "--data-root", (d / "data").string(), "--exec-root",
                           (d / "exec").string(), "--pidfile", (d / "docker.pid").string(), "--config-file",
                           (d / "daemon.json").string(), "-H", "unix://" + (d / "docker.sock").string(),
                           "--bridge=none", "--iptables=false", "--ip6tables=false", "--ip-forward=false",
                           "--ip-masq=false", "--userland-proxy=false"},
                          std::nullopt, d / "dockerd.log");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (true) {
    // The socket file alone does not prove the daemon answers; asking for the server's version
    // needs a reply from it.
    if (fs::exists(d / "docker.sock") && try_docker({"version", "--format", "{{.Server.Version}}"}).status == 0) return;
    if (!daemon_.running() || std::chrono::steady_clock::now() > deadline) {
      // The tail is read first, so that shutdown messages do not push out the cause. stop() is
      // called by hand because a constructor that throws never gets its destructor run.
      const auto tail = log_tail(d / "dockerd.log");
      stop();
      throw std::runtime_error("dockerd did not start: " + tail);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

DockerDaemon::~DockerDaemon() { stop(); }

void DockerDaemon::stop() {
  if (daemon_.running()) {
    // Containers first, by force: a stopping daemon otherwise waits out each one's grace period.
    const auto ids = try_docker({"ps", "-aq"});
    std::istringstream lines(ids.out);
    std::vector<std::string> rm = {"rm", "-f"};
    for (std::string id; std::getline(lines, id);) {
      if (!id.empty()) rm.push_back(id);
    }
    // "rm" and "-f" are already two entries, so a size of 2 means no containers, and docker rm
    // without a name is an error. With two containers the size is 4.
    if (rm.size() > 2) try_docker(rm);
  }
  daemon_.stop(SIGTERM, std::chrono::seconds(30));
  // The daemon makes its data root a mount of its own; deepest first.
  std::vector<std::string> mounts;
  std::ifstream table("/proc/self/mounts");
  // The trailing slash keeps a sibling out: "/tmp/ab/" does not match a mount under "/tmp/abc".
  const std::string root = dir_.path().string() + "/";
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string device, point;
    fields >> device >> point;
    if (point.rfind(root, 0) == 0) mounts.push_back(point);
  }
  // A mount inside another has the longer path, so sorting by length is enough: "/t/data/overlay"
  // (15) goes before "/t/data" (7).
  std::sort(mounts.begin(), mounts.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  // MNT_DETACH takes the mount out of the tree even while something still uses it.
  for (const auto& m : mounts) ::umount2(m.c_str(), MNT_DETACH);
}

std::map<std::string, std::string> DockerDaemon::environment() const {
  const char* path = std::getenv("PATH");
  return {{"PATH", (dir_.path() / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
          {"DOCKER_HOST", "unix://" + (dir_.path() / "docker.sock").string()},
          {"DOCKER_CONFIG", (dir_.path() / "client-config").string()}};
}

ChildResult DockerDaemon::try_docker(const std::vector<std::string>& args) const {
  ChildOptions options;
  options.argv = {(dir_.path() / "bin/docker").string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = environment();
  return run_child(options, dir_.path(), std::chrono::seconds(120));
}

// Failure is any status but 0; the message carries the whole command line and the client's error
// output.
std::string DockerDaemon::docker(const std::vector<std::string>& args) const {
  auto result = try_docker(args);
  if (result.status != 0) {
    std::string line = "docker";
    for (const auto& a : args) line += " " + a;
    throw std::runtime_error(line + " failed (" + std::to_string(result.status) + "): " + result.err);
  }
  return result.out;
}

void DockerDaemon::import_busybox(const std::string& image) {
  // The tag is cut off for the folder name: "qv-busybox:1" gives "rootfs-qv-busybox", and a name
  // without a colon is used whole.
  const fs::path rootfs = dir_.path() / ("rootfs-" + image.substr(0, image.find(':')));
  fs::create_directories(rootfs / "bin");
  fs::create_directories(rootfs / "data");
  fs::create_directories(rootfs / "tmp");
  fs::copy_file(busybox_program(), rootfs / "bin/busybox", fs::copy_options::overwrite_existing);
  for (const char* applet : {"sh", "ls", "cat", "rm", "chmod", "sleep", "mkdir", "id", "stat", "echo"}) {
    // The target is relative, so the link still resolves once this folder is the container's root.
    // busybox picks the applet from the name it is called by.
    fs::create_symlink("busybox", rootfs / "bin" / applet);
  }
  const fs::path tar = rootfs.string() + ".tar";
  ChildOptions pack;
  // -C with "." stores paths relative to the folder, which puts bin, data and tmp at the image's
  // root.
  pack.argv = {find_program("tar"), "-C", rootfs.string(), "-cf", tar.string(), "."};
  const auto packed = run_child(pack, dir_.path());
  if (packed.status != 0) throw std::runtime_error("tar of the root file system failed: " + packed.err);
  docker({"import", tar.string(), image});
}

std::unique_ptr<DockerDaemon> start_with_idle_container(const std::string& container) {
  auto daemon = std::make_unique<DockerDaemon>();
  daemon->import_busybox("qv-busybox:1");
  // A container lives as long as its main process, so the sleep keeps this one up for an hour at
  // most.
  daemon->docker({"run", "-d", "--name", container, "--network", "none", "--user", "1000:1000", "qv-busybox:1",
                  "/bin/sleep", "3600"});
  return daemon;
}

}  // namespace quorvelin::testing

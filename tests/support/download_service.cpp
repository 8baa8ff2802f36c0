/*
 * Runs a Python download server as a child process and calls further scripts to make the files it
 * serves. The two sides talk through files in the scratch folder: the server reports its port in
 * one, and control() rewrites another to set how paths are answered. Helper scripts run to
 * completion through run(), which throws with their error output when they fail.
 */
#include "support/download_service.h"

#include <csignal>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;

std::string script(const char* name) { return std::string(QV_SOURCE_DIR) + "/tests/integration/" + name; }

ChildResult run(std::vector<std::string> argv, const fs::path& scratch) {
  ChildOptions options;
  options.argv = std::move(argv);
  auto result = run_child(options, scratch);
  if (result.status != 0) throw std::runtime_error(options.argv.front() + " failed: " + result.err);
  return result;
}

}  // namespace

DownloadService::DownloadService(const fs::path& scratch) : scratch_(scratch), www_(scratch / "www") {
  fs::create_directories(www_);
  // Written before the server starts, so a control file exists from the beginning, with no path in
  // it.
  control(nlohmann::ordered_json::object());
  const auto port_file = scratch_ / "service-port";
  ChildOptions options;
  options.argv = {find_program("python3"), script("driver/dl_server.py"), port_file.string(), www_.string(),
                  (scratch_ / "control.json").string(), (scratch_ / "requests.log").string()};
  if (options.argv[0].empty()) throw std::runtime_error("python3 is needed for the download service");
  server_ = std::make_unique<ChildProcess>(options, scratch_);
  int port = 0;
  // Waits up to 500 times 10 ms, about 5 seconds, for the port file. If it never appears, port
  // stays 0 and the check below throws.
  for (int i = 0; i < 500 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream(port_file) >> port;
  if (port <= 0) throw std::runtime_error("the download service did not start: " + server_->stderr_text());
  base_ = "http://127.0.0.1:" + std::to_string(port);
}

DownloadService::~DownloadService() {
  if (server_) server_->signal(SIGKILL);
}

void DownloadService::control(const nlohmann::ordered_json& by_path) const {
  std::ofstream(scratch_ / "control.json") << by_path.dump();
}

std::string DownloadService::archive(const fs::path& out, const std::string& kind,
                                     const nlohmann::ordered_json& entries) const {
  run({find_program("python3"), script("tools/make_archive.py"), kind, out.string(), entries.dump()}, scratch_);
  // sha256sum prints the digest before the file name; a SHA-256 is 32 bytes, so its hex form is
  // the first 64 characters.
  return run({find_program("sha256sum"), out.string()}, scratch_).out.substr(0, 64);
}

std::string DownloadService::sign(const fs::path& file) const {
  const auto key = scratch_ / "key.hex";
  run({find_program("python3"), script("tools/sign.py"), file.string(), file.string() + ".sig", key.string()},
      scratch_);
  // The key path is the same for each call, so the key is read back straight after signing.
  std::ifstream in(key);
  std::string hex;
  in >> hex;
  return hex;
}

}  // namespace quorvelin::testing

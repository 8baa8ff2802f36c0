/*
 * Runs one Node server process per fixture and talks to it through files in the fixture's
 * temporary directory: the scenario goes in, and the port, the recorded requests and the log come
 * out.
 */
#include "support/tds_fixture.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quorvelin::testing {

namespace fs = std::filesystem;

std::string TdsFixture::peer_dir() { return std::string(QV_SOURCE_DIR) + "/tests/peers/tds"; }

std::string TdsFixture::unavailable_reason() {
  if (find_program("node").empty()) return "node is not installed";
  if (!fs::exists(peer_dir() + "/node_modules/tedious")) return "run scripts/install-node-peers.sh (tests/peers/tds)";
  return {};
}

bool TdsFixture::available() { return unavailable_reason().empty(); }

TdsFixture::TdsFixture(const nlohmann::json& scenario) {
  const fs::path scen = dir_ / "scenario.json";
  // The temporary stream closes at the end of this statement, so the scenario is fully written
  // before the server starts.
  std::ofstream(scen) << scenario.dump();
  const fs::path port_file = dir_ / "port";
  process_ = ServerProcess({find_program("node"), peer_dir() + "/server.js", "--scenario", scen.string(), "--port-file",
                            port_file.string(), "--record", (dir_ / "record.jsonl").string()},
                           std::nullopt, dir_ / "server.log");
  // The port file is the sign that the server is up. The wait is at most 400 x 25 ms, or 10
  // seconds, and ends early if the process exits.
  for (int i = 0; i < 400 && !fs::exists(port_file); ++i) {
    if (!process_.running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!fs::exists(port_file)) throw std::runtime_error("scripted TDS server did not start: " + log());
  std::ifstream(port_file) >> port_;
}

// The body runs before the members are destroyed, so the server is stopped while dir_ still
// exists.
TdsFixture::~TdsFixture() { process_.stop(15, std::chrono::milliseconds(2000)); }

// Reads the file from the start on each call, so a later call also sees newer requests. A file
// that does not exist yet gives an empty list.
std::vector<nlohmann::json> TdsFixture::records() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_ / "record.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

std::vector<nlohmann::json> TdsFixture::records(const std::string& kind) const {
  std::vector<nlohmann::json> out;
  for (auto& r : records()) {
    // An entry without a "kind" counts as an empty string instead of throwing.
    if (r.value("kind", "") == kind) out.push_back(r);
  }
  return out;
}

std::string TdsFixture::log() const { return log_tail(dir_ / "server.log"); }

}  // namespace quorvelin::testing

/*
 * Runs a Node script as a child process and talks to it through files in a temporary directory:
 * the scenario goes in, the port, the record and the log come back. The constructor returns once
 * the port file exists, so url() works right after it. Records are read from disk afresh on each
 * call, so a later call sees what was added meanwhile.
 */
#include "support/pgwire_peer.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace quorvelin::testing {

namespace fs = std::filesystem;

namespace {
std::string peer_script() { return std::string(QV_SOURCE_DIR) + "/tests/peers/pgwire/server.js"; }
}  // namespace

std::string PgWirePeer::unavailable_reason() {
  if (find_program("node").empty()) return "node is not installed";
  if (!fs::exists(peer_script())) return "tests/peers/pgwire/server.js is missing";
  return {};
}

bool PgWirePeer::available() { return unavailable_reason().empty(); }

PgWirePeer::PgWirePeer(const nlohmann::json& scenario) {
  const fs::path scen = dir_ / "scenario.json";
  std::ofstream(scen) << scenario.dump();
  const fs::path port_file = dir_ / "port";
  process_ = ServerProcess({find_program("node"), peer_script(), "--scenario", scen.string(), "--port-file",
                            port_file.string(), "--record", (dir_ / "record.jsonl").string()},
                           std::nullopt, dir_ / "server.log");
  // Waits at most 400 times 25 ms, about 10 s; an early exit of the process ends the wait, and the
  // file check below decides the outcome.
  for (int i = 0; i < 400 && !fs::exists(port_file); ++i) {
    if (!process_.running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!fs::exists(port_file)) throw std::runtime_error("scripted PostgreSQL wire server did not start: " + log());
  std::ifstream(port_file) >> port_;
}

PgWirePeer::~PgWirePeer() { process_.stop(15, std::chrono::milliseconds(2000)); }

std::string PgWirePeer::url(const std::string& query) const {
  return "postgresql://root@127.0.0.1:" + std::to_string(port_) + "/defaultdb" + query;
}

std::vector<nlohmann::json> PgWirePeer::records(const std::string& kind) const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_ / "record.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // With exceptions off, a half-written last line parses to a discarded value, which is_object()
    // rejects, so reading during a write skips it.
    auto entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.is_object() && entry.value("kind", "") == kind) out.push_back(std::move(entry));
  }
  return out;
}

std::vector<std::string> PgWirePeer::statements() const {
  std::vector<std::string> out;
  for (auto& r : records("statement")) out.push_back(r.value("sql", ""));
  return out;
}

std::string PgWirePeer::log() const { return log_tail(dir_ / "server.log"); }

}  // namespace quorvelin::testing

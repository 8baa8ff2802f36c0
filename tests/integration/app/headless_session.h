// Runs the headless driver over a list of requests and collects its answers by id.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/test_env.h"

namespace quorvelin::testing {

using Json = nlohmann::ordered_json;

// Sends the requests to one child process as JSON lines on its input, then sorts its output lines
// into answers, keyed by integer id, and events, kept in order of arrival. Lines that are neither
// are dropped, so tests look at the status and error text first.
struct HeadlessRun {
  std::map<int, Json> answers;  // id -> {"ok": ...} or {"err": ...}
  std::vector<Json> events;
  std::string err;
  int status = -1;
};

inline HeadlessRun run_headless(const TempDir& dir, const std::vector<Json>& requests,
                                std::map<std::string, std::string> env = {}) {
  ChildOptions options;
  options.argv = {QV_HEADLESS_BIN};
  // emplace leaves an existing key alone, so a value the caller passed wins over these defaults.
  env.emplace("XDG_DATA_HOME", (dir.path() / "data").string());
  env.emplace("ASAN_OPTIONS", "detect_leaks=0");
  options.env = std::move(env);
  for (const auto& r : requests) options.stdin_text += r.dump() + "\n";
  auto result = run_child(options, dir.path());
  HeadlessRun run;
  run.status = result.status;
  run.err = result.err;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    // With exceptions off, text that is not JSON gives a discarded value, which fails the
    // is_object tests below.
    auto j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("id") && j["id"].is_number_integer()) {
      run.answers[j["id"].get<int>()] = j;
    } else if (j.is_object() && j.contains("event")) {
      run.events.push_back(j);
    }
  }
  return run;
}

inline Json request(int id, const std::string& cmd, Json args = Json::object()) {
  return Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
}

}  // namespace quorvelin::testing

// An agent driver for the end-to-end agent tests: the headless driver with its
// server switched on, connections exposed to agents, the pinned SDK peers' command
// lines, and the user's answers sent from window "main" as the page sends them.
#pragma once

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server_rig.h"
#include "support/child_process.h"

namespace quorvelin::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const fs::path kPeer = fs::path(QV_SOURCE_DIR) / "tests/peers/mcp-clients";

// The driver with its server switched on at a free port.
struct AgentDriver : mcp_rig::Driver {
  int port = 0;
  std::string bearer;
  std::set<std::string> answered;

  void serve() {
    port = Driver::serve();
    bearer = token();
  }
  std::string expose(const std::string& name, Json config) {
    config["mcpExposed"] = true;
    auto created = call("connections_create", {{"data", {{"name", name}, {"type", config["type"]}, {"config", config}}}});
    EXPECT_TRUE(created.ok) << created.value;
    return created.value.value("id", "");
  }
  std::vector<std::string> argv(const std::string& script, const Json& steps) const {
    return {find_program("node"), script, mcp_rig::endpoint_of(port), bearer, steps.dump()};
  }
  /// The first waiting request not answered yet, once the page has been told of
  /// it. An agent that has ended sends none: that fails at once, with what it said.
  Json next_request(ChildProcess& agent, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      // Taken before the events are read, so a request the agent made before it ended still counts.
      const auto exited = agent.wait_for(0ms);
      const auto events = client->events("mcp://approvals");
      if (!events.empty()) {
        for (const auto& request : events.back()) {
          if (!answered.count(request["id"].get<std::string>())) return request;
        }
      }
      if (exited || std::chrono::steady_clock::now() >= end) {
        ADD_FAILURE() << "no request reached the page; "
                      << (exited ? "the agent ended with status " + std::to_string(*exited) : "the agent still runs")
                      << "\nagent stdout: " << agent.stdout_text() << "\nagent stderr: " << agent.stderr_text()
                      << "\ndriver stderr: " << client->stderr_text();
        return Json{{"id", ""}};
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  void answer(const Json& request, const char* decision) {
    answered.insert(request["id"].get<std::string>());
    auto done = client->call_from_window("main", "mcp_approvals_answer", {{"id", request["id"]}, {"decision", decision}});
    EXPECT_TRUE(done.ok) << done.value;
  }
};

inline bool peers_installed() { return fs::exists(kPeer / "node_modules/@modelcontextprotocol/sdk"); }

}  // namespace quorvelin::testing

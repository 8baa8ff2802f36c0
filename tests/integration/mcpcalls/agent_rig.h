// What the agent-call tests share: the application's real start-up with an
// McpServer over it, the text of a tool result, and the sqlite3 shell reading
// a file as another process would.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/core.h"
#include "services/mcp/mcp_lifecycle.h"
#include "services/mcp/mcp_server.h"
#include "state/services.h"
#include "support/command_harness.h"

namespace quorvelin::testing {

class QuietEvents final : public lib::EventEmitter {
 public:
  void emit(std::string_view, const lib::Json&) override {}
};

/// The shell's output of one statement, cells separated by "|".
inline std::string sqlite_shell(const std::string& db, const std::string& sql) {
  const std::string command = "sqlite3 -cmd '.timeout 5000' -separator '|' '" + db + "' \"" + sql + "\"";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  return out;
}

/// The application started on `data_dir`, with the server agents reach.
struct AgentCore {
  explicit AgentCore(const std::filesystem::path& data_dir) {
    lib::CoreOptions options;
    options.data_dir = data_dir;
    options.progress = &progress;
    options.events = std::make_shared<QuietEvents>();
    options.channels = std::make_shared<RecordingChannels>();
    core = lib::Core::start(std::move(options));
    auto lifecycle = core->lifecycle();
    server = std::make_unique<services::mcp::McpServer>(
        services::mcp::McpServer::Listing{},
        services::mcp::McpDeps::of(*core->services(), lifecycle->limiter(), lifecycle->approvals_shared()));
  }
  const lib::Services& app() const { return *core->services(); }

  /// The result's one text item, with "!" in front for an error; "rpc {code} {message}" for a protocol error.
  std::string call(const std::string& tool, const support::mcp::Value& arguments) const {
    auto outcome = server->call_tool(tool, arguments, "agent/1.0");
    if (auto* rpc = std::get_if<support::mcp::RpcError>(&outcome)) {
      return "rpc " + std::to_string(rpc->code) + " " + rpc->message;
    }
    const auto& result = std::get<support::mcp::Value>(outcome);
    EXPECT_EQ(result["content"].size(), 1u);
    EXPECT_FALSE(result.contains("structuredContent"));
    return (result["isError"].get<bool>() ? "!" : "") + result["content"][0]["text"].get<std::string>();
  }

  std::ostringstream progress;
  std::unique_ptr<lib::Core> core;
  std::unique_ptr<services::mcp::McpServer> server;
};


/// What an agent sees of reads whose cells dwarf its answer: a huge cell arrives
/// cut to max_cell_chars with the count of what was left (rows, not a preview of
/// the raw text), and a long result of long cells stops being read once an
/// answer would be full instead of at its 1000-row limit.
inline void expect_reads_cut_at_the_source(const std::function<std::string(const support::mcp::Value&)>& call,
                                           const std::string& connection, const std::string& huge_cell,
                                           const std::string& long_rows) {
  using Value = support::mcp::Value;
  const auto one = call(Value{{"connection", connection}, {"statement", huge_cell}, {"max_cell_chars", 50}});
  ASSERT_FALSE(one.starts_with("!")) << one.substr(0, 300);
  const auto huge = nlohmann::json::parse(one);
  ASSERT_TRUE(huge.contains("rows")) << one.substr(0, 300);
  ASSERT_EQ(huge["rows"].size(), 1u);
  EXPECT_EQ(huge["rows"][0][0], std::string(50, 'x') + "... [4999950 more chars]");

  const auto many = call(Value{{"connection", connection}, {"statement", long_rows}, {"limit", 1000},
                               {"max_cell_chars", 4000}});
  ASSERT_FALSE(many.starts_with("!")) << many.substr(0, 300);
  const auto wide = nlohmann::json::parse(many);
  ASSERT_FALSE(wide["rows"].empty()) << many.substr(0, 300);
  EXPECT_EQ(wide["rows"][0][1], std::string(4000, 'x') + "... [96000 more chars]");
  // 1 MiB of cells of about 4 KB each: the read stopped near 260 rows of the 1000.
  EXPECT_GT(wide["row_count"].get<int>(), 200);
  EXPECT_LT(wide["row_count"].get<int>(), 300);
}

}  // namespace quorvelin::testing

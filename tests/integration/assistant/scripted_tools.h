// Tools of our own for the agent loop tests: an echo, one that always fails, a
// latch that holds its call until the test lets it go, and a count of calls.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "services/assistant/tools/registry.h"

namespace quorvelin::testing {

namespace tools = services::assistant::tools;

class ScriptedTool final : public tools::AssistantTool {
 public:
  enum class Kind { Echo, Fails, Latch };
  ScriptedTool(std::string name, Kind kind) : name_(std::move(name)), kind_(kind) {}

  std::string_view name() const override { return name_; }
  tools::ToolDefinition definition() const override {
    return {name_, "scripted " + name_, tools::Json::parse(R"({"type":"object","properties":{}})")};
  }
  tools::ToolOutput execute(tools::Json arguments, const tools::ToolContext& context) const override {
    calls.fetch_add(1);
    {
      std::lock_guard lock(mu_);
      last_connection = context.connection_id;
      last_database = context.database;
    }
    if (kind_ == Kind::Fails) return tools::ToolOutput::error("it failed: " + arguments.dump());
    if (kind_ == Kind::Latch) {
      std::unique_lock lock(mu_);
      entered = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released; });
    }
    return tools::ToolOutput::json(tools::Json{{"echo", arguments}});
  }

  /// Waits until a call holds the latch.
  bool wait_entered(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return entered; });
  }
  void release() const {
    std::lock_guard lock(mu_);
    released = true;
    cv_.notify_all();
  }

  mutable std::atomic<int> calls{0};
  mutable std::string last_connection;
  mutable std::optional<std::string> last_database;

 private:
  std::string name_;
  Kind kind_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable bool entered = false;
  mutable bool released = false;
};

struct ScriptedTools {
  std::shared_ptr<ScriptedTool> echo = std::make_shared<ScriptedTool>("echo", ScriptedTool::Kind::Echo);
  std::shared_ptr<ScriptedTool> fails = std::make_shared<ScriptedTool>("fails", ScriptedTool::Kind::Fails);
  std::shared_ptr<ScriptedTool> latch = std::make_shared<ScriptedTool>("latch", ScriptedTool::Kind::Latch);
  tools::ToolRegistry registry() const {
    tools::ToolRegistry r;
    // Registered out of name order: the definitions still come sorted.
    tools::register_tool(r, latch);
    tools::register_tool(r, fails);
    tools::register_tool(r, echo);
    return r;
  }
};

}  // namespace quorvelin::testing

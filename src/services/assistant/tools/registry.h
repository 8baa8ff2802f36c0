// ToolRegistry: the tools of an engine's family, by name in byte order. Built
// once, never changed afterwards, shared between tasks without locks.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "services/assistant/dialects/tool_family.h"
#include "services/assistant/tools/tool.h"

namespace quorvelin::services::assistant::tools {

class ToolRegistry {
 public:
  using Map = std::map<std::string, std::shared_ptr<const AssistantTool>, std::less<>>;

  /// Every tool's definition, in name order.
  std::vector<ToolDefinition> definitions() const;
  /// Exact, case-sensitive lookup; null when no tool has the name.
  std::shared_ptr<const AssistantTool> find(std::string_view name) const;
  const Map& tools() const { return tools_; }
  std::size_t size() const { return tools_.size(); }
  /// The names joined by ", ".
  std::string names() const;

 private:
  friend void register_tool(ToolRegistry& registry, std::shared_ptr<const AssistantTool> tool);
  Map tools_;
};

/// Inserts the tool under its name; a tool already there is replaced.
void register_tool(ToolRegistry& registry, std::shared_ptr<const AssistantTool> tool);

/// The tools of one family; empty for engines without one.
ToolRegistry tools_for_family(ToolFamily family);
/// The thirteen tools of all families.
ToolRegistry all_tools();

// The tools themselves, one shared instance per call.
std::shared_ptr<const AssistantTool> make_get_current_database();
std::shared_ptr<const AssistantTool> make_list_databases();
std::shared_ptr<const AssistantTool> make_list_tables();
std::shared_ptr<const AssistantTool> make_get_table_schema();
std::shared_ptr<const AssistantTool> make_search_columns();
std::shared_ptr<const AssistantTool> make_get_sample_values();
std::shared_ptr<const AssistantTool> make_explain_statement();
std::shared_ptr<const AssistantTool> make_execute_statement();
std::shared_ptr<const AssistantTool> make_list_collections();
std::shared_ptr<const AssistantTool> make_sample_documents();
std::shared_ptr<const AssistantTool> make_find_documents();
std::shared_ptr<const AssistantTool> make_list_keys();
std::shared_ptr<const AssistantTool> make_get_key();

}  // namespace quorvelin::services::assistant::tools

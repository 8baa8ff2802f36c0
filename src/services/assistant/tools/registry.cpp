/*
 * Keeps a map from tool name to shared tool and answers listings and lookups from it.
 * tools_for_family fills a registry from one family's factories and all_tools merges those
 * registries, both through register_tool. The map sorts by name, so definitions and names come out
 * in the same order whatever the order of insertion.
 */
#include "services/assistant/tools/registry.h"

namespace quorvelin::services::assistant::tools {

std::vector<ToolDefinition> ToolRegistry::definitions() const {
  std::vector<ToolDefinition> out;
  out.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) out.push_back(tool->definition());
  return out;
}

std::shared_ptr<const AssistantTool> ToolRegistry::find(std::string_view name) const {
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second;
}

std::string ToolRegistry::names() const {
  std::string out;
  for (const auto& [name, tool] : tools_) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// The tool must not be null: it is asked for its name, which is copied before the pointer moves
// into the map.
void register_tool(ToolRegistry& registry, std::shared_ptr<const AssistantTool> tool) {
  std::string name(tool->name());
  registry.tools_.insert_or_assign(std::move(name), std::move(tool));
}

ToolRegistry tools_for_family(ToolFamily family) {
  ToolRegistry registry;
  // A value outside the enum matches no case and, like None, yields an empty registry.
  switch (family) {
    case ToolFamily::Sql:
      for (auto make : {make_get_current_database, make_list_databases, make_list_tables, make_get_table_schema,
                        make_search_columns, make_get_sample_values, make_explain_statement,
                        make_execute_statement}) {
        register_tool(registry, make());
      }
      break;
    case ToolFamily::Document:
      for (auto make : {make_get_current_database, make_list_collections, make_sample_documents,
                        make_find_documents}) {
        register_tool(registry, make());
      }
      break;
    case ToolFamily::KeyValue:
      for (auto make : {make_get_current_database, make_list_keys, make_get_key}) register_tool(registry, make());
      break;
    case ToolFamily::None:
      break;
  }
  return registry;
}

ToolRegistry all_tools() {
  ToolRegistry all;
  for (ToolFamily family : {ToolFamily::Sql, ToolFamily::Document, ToolFamily::KeyValue}) {
    // Kept in a named variable because tools() returns a reference into it. get_current_database
    // is in all three families, so 8 + 4 + 3 insertions leave 13 entries.
    const ToolRegistry one = tools_for_family(family);
    for (const auto& [name, tool] : one.tools()) register_tool(all, tool);
  }
  return all;
}

}  // namespace quorvelin::services::assistant::tools

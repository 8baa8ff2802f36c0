#include "services/mcp/tool_listing.h"

#include <string>

namespace quorvelin::services::mcp {

namespace {

using support::mcp::Value;

Value annotations(bool may_write) {
  return Value{{"readOnlyHint", !may_write}, {"destructiveHint", may_write}};
}

Value agent_schema(const Value& original, bool may_write) {
  Value schema = original.is_object() ? original : Value::object();
  schema["type"] = "object";
  Value properties = Value::object();
  if (auto it = schema.find("properties"); it != schema.end()) {
    if (it->is_object()) properties = std::move(*it);
    schema.erase(it);
  }
  properties["connection"] =
      Value{{"type", "string"}, {"description", "An exposed connection's id or name, from list_connections."}};
  properties["max_cell_chars"] = Value{
      {"type", "integer"},
      {"minimum", 1},
      {"maximum", kMaxCellCharsCeiling},
      {"description", "Max characters per returned value. Defaults to " + std::to_string(kDefaultMaxCellChars) + "."}};
  if (may_write) {
    properties["reason"] = Value{{"type", "string"},
                                 {"maxLength", kReasonMaxLength},
                                 {"description", "For a write: why it is needed, shown to the user next to the statement."}};
  }
  schema["properties"] = std::move(properties);

  Value required = Value::array();
  if (auto it = schema.find("required"); it != schema.end() && it->is_array()) required = *it;
  bool named = false;
  for (const auto& r : required) named = named || r == "connection";
  if (!named) required.insert(required.begin(), "connection");
  schema["required"] = std::move(required);
  return schema;
}

Value list_connections_entry() {
  return Value{{"name", "list_connections"},
               {"description",
                "List the database connections the user exposed to agents: id, name, engine and tool_family (sql, "
                "document or key_value). Pass an id or name as `connection` to the other tools; a tool outside the "
                "connection's family returns UNSUPPORTED_FOR_ENGINE."},
               {"inputSchema", Value{{"type", "object"}, {"properties", Value::object()}, {"additionalProperties", false}}},
               {"annotations", annotations(false)}};
}

Value get_approval_entry() {
  return Value{
      {"name", "get_approval"},
      {"description", "Wait for the user's answer to a write that returned APPROVAL_PENDING, up to " +
                          std::to_string(kApprovalWaitSeconds) +
                          " s. Approved meanwhile, the statement runs now and its result comes back; otherwise "
                          "DENIED, APPROVAL_EXPIRED, REVOKED, or APPROVAL_PENDING again. A write that already ran "
                          "reports its result again."},
      {"inputSchema",
       Value{{"type", "object"},
             {"properties",
              Value{{"id", Value{{"type", "string"}, {"description", "The approval id an APPROVAL_PENDING answer gave."}}}}},
             {"required", Value::array({"id"})},
             {"additionalProperties", false}}},
      {"annotations", annotations(true)}};
}

}  // namespace

const assistant::tools::ToolRegistry& shared_tool_registry() {
  static const assistant::tools::ToolRegistry registry = assistant::tools::all_tools();
  return registry;
}

Value build_tool_listing(const assistant::tools::ToolRegistry& registry) {
  Value tools = Value::array();
  for (const auto& definition : registry.definitions()) {
    std::string description = definition.description;
    bool may_write = false;
    if (const auto tool = registry.find(definition.name)) {
      if (const auto mcp = tool->mcp_description()) description = std::string(*mcp);
      may_write = tool->may_write();
    }
    tools.push_back(Value{{"name", definition.name},
                          {"description", std::move(description)},
                          {"inputSchema", agent_schema(definition.input_schema, may_write)},
                          {"annotations", annotations(may_write)}});
  }
  tools.push_back(list_connections_entry());
  tools.push_back(get_approval_entry());
  return Value{{"tools", std::move(tools)}};
}

Value known_arguments(const assistant::tools::AssistantTool& tool, const Value& arguments) {
  Value kept = Value::object();
  if (!arguments.is_object()) return kept;
  const Value schema = agent_schema(tool.definition().input_schema, tool.may_write());
  const Value& properties = schema["properties"];
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    if (properties.contains(it.key())) kept[it.key()] = *it;
  }
  return kept;
}

Value list_tools() { return build_tool_listing(shared_tool_registry()); }

}  // namespace quorvelin::services::mcp

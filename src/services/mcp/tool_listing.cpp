/*
 * Builds the tool list agents are shown and checks their arguments against it. build_tool_listing
 * goes through a registry, rewrites each tool's input schema with agent_schema and adds two fixed
 * entries at the end. known_arguments filters by the same rewritten schema, and argument_mismatch
 * tests names and values against a listing it keeps from its first call. Because listing, filter
 * and check share agent_schema, a change there reaches all three.
 */
#include "services/mcp/tool_listing.h"

#include <string>

namespace quorvelin::services::mcp {

namespace {

using support::mcp::Value;

Value annotations(bool may_write) {
  // The two hints are opposites of one flag: a tool that may write is destructive and not
  // read-only.
  return Value{{"readOnlyHint", !may_write}, {"destructiveHint", may_write}};
}

// Works on a copy, so the tool's own definition stays as it was. A schema that is not an object,
// such as the bare string "text", starts over as an empty one and still ends up with type,
// properties and required.
Value agent_schema(const Value& original, bool may_write) {
  Value schema = original.is_object() ? original : Value::object();
  schema["type"] = "object";
  Value properties = Value::object();
  if (auto it = schema.find("properties"); it != schema.end()) {
    // Only an object is usable here; an array such as [1] is dropped and the properties start
    // empty. The member is taken out and set again once the agent arguments have been added.
    if (it->is_object()) properties = std::move(*it);
    schema.erase(it);
  }
  // Assignment replaces a property of the same name that the tool declared, so connection is a
  // string for agents even where the tool calls it an integer. A replaced property keeps its
  // place; a new one goes to the end.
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
  // connection is put first unless already listed: ["sql"] becomes ["connection","sql"], while
  // ["q","connection"] stays as it is. max_cell_chars and reason are not added, so agents may
  // leave them out.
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

// Marked as writing because waiting here can run the approved statement within the same call.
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
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait for it.
  static const assistant::tools::ToolRegistry registry = assistant::tools::all_tools();
  return registry;
}

Value build_tool_listing(const assistant::tools::ToolRegistry& registry) {
  Value tools = Value::array();
  for (const auto& definition : registry.definitions()) {
    // The definition's text serves unless the tool has a wording for agents. A name that find does
    // not return is listed as read-only with that text.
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
  // agent_schema sets properties on every path, and this lookup relies on it: on a const value the
  // subscript needs the key to exist.
  const Value& properties = schema["properties"];
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    // Filters by name alone; the value is copied as given, whatever its type.
    if (properties.contains(it.key())) kept[it.key()] = *it;
  }
  return kept;
}

Value list_tools() { return build_tool_listing(shared_tool_registry()); }

namespace {

bool of_type(const Value& value, std::string_view type) {
  if (type == "string") return value.is_string();
  // Goes by how the number is stored, not by its value: 3 passes as an integer, 3.0 does not.
  if (type == "integer") return value.is_number_integer() || value.is_number_unsigned();
  if (type == "number") return value.is_number();
  if (type == "boolean") return value.is_boolean();
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "null") return value.is_null();
  // A type name not known here accepts any value.
  return true;
}

std::string type_text(const Value& type) { return type.is_string() ? type.get<std::string>() : type.dump(); }

// The parts of JSON Schema the listing uses: type, minimum, maximum, items,
// minItems and maxItems.
std::optional<std::string> value_mismatch(const std::string& name, const Value& schema, const Value& value) {
  if (const auto type = schema.find("type"); type != schema.end()) {
    bool fits = false;
    if (type->is_array()) {
      // A list of types fits when one of them does: with ["string","null"] both text and null
      // pass.
      for (const auto& t : *type) fits = fits || (t.is_string() && of_type(value, t.get_ref<const std::string&>()));
    } else if (type->is_string()) {
      fits = of_type(value, type->get_ref<const std::string&>());
    } else {
      fits = true;
    }
    if (!fits) return "'" + name + "' must be of type " + type_text(*type);
  }
  // Both bounds are inclusive. With a minimum of 1 and a maximum of 4000, 4000 passes and 4001
  // gives "'max_cell_chars' must be at most 4000".
  if (value.is_number()) {
    const double n = value.get<double>();
    if (const auto min = schema.find("minimum"); min != schema.end() && min->is_number() && n < min->get<double>()) {
      return "'" + name + "' must be at least " + min->dump();
    }
    if (const auto max = schema.find("maximum"); max != schema.end() && max->is_number() && n > max->get<double>()) {
      return "'" + name + "' must be at most " + max->dump();
    }
  }
  if (value.is_array()) {
    const auto size = static_cast<double>(value.size());
    if (const auto min = schema.find("minItems"); min != schema.end() && min->is_number() && size < min->get<double>()) {
      return "'" + name + "' must hold at least " + min->dump() + " items";
    }
    if (const auto max = schema.find("maxItems"); max != schema.end() && max->is_number() && size > max->get<double>()) {
      return "'" + name + "' must hold at most " + max->dump() + " items";
    }
    if (const auto items = schema.find("items"); items != schema.end() && items->is_object()) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        // Each element is checked against the one items schema under its own name, so a wrong
        // third entry of ids is reported as ids[2]. Members of object values are not looked into.
        if (auto bad = value_mismatch(name + "[" + std::to_string(i) + "]", *items, value[i])) return bad;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> argument_mismatch(const std::string& tool, const Value& arguments) {
  // Built once: the schemas are constant for the process.
  static const Value listing = list_tools();
  const Value* schema = nullptr;
  for (const auto& t : listing["tools"]) {
    // Points into the static listing, so it stays valid after the loop.
    if (t.value("name", "") == tool) schema = &t["inputSchema"];
  }
  if (schema == nullptr || !schema->is_object()) return std::nullopt;
  if (!arguments.is_object()) return "arguments must be an object";
  const auto properties = schema->find("properties");
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    const Value* property = nullptr;
    if (properties != schema->end() && properties->is_object()) {
      if (auto p = properties->find(it.key()); p != properties->end()) property = &*p;
    }
    // An unnamed argument is refused even where the tool's schema allows additional properties.
    // The first misfit in argument order ends the check.
    if (property == nullptr) return "'" + it.key() + "' is not an argument of " + tool;
    if (auto bad = value_mismatch(it.key(), *property, it.value())) return bad;
  }
  return std::nullopt;
}

}  // namespace quorvelin::services::mcp

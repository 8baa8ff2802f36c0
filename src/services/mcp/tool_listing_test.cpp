/*
 * Checks the tool listing in two ways: the real one against a stored JSON file, and a made-up
 * registry against expected schema parts. ShapedTool lets a test feed any schema, well formed or
 * not, through register_tool and build_tool_listing. The stored file has to change together with a
 * listed tool's name, description, schema or position.
 */
#include "services/mcp/tool_listing.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace quorvelin::services::mcp {
namespace {

using assistant::tools::AssistantTool;
using assistant::tools::Json;
using assistant::tools::ToolContext;
using assistant::tools::ToolDefinition;
using assistant::tools::ToolOutput;
using assistant::tools::ToolRegistry;
using support::mcp::Value;

// A file that cannot be opened comes back as an empty string, which Value::parse then rejects with
// an exception, so the test fails and does not pass on nothing.
std::string read_data(const std::string& name) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/tests/data/mcp/" + name, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

TEST(ToolListing, FifteenEntriesExactlyAsAgentsSeeThem) {
  const Value expected = Value::parse(read_data("tool_listing.json"));
  ASSERT_EQ(expected["tools"].size(), 15u);
  const Value listed = list_tools();
  ASSERT_EQ(listed.size(), 1u) << "no nextCursor or anything else beside the tools";
  ASSERT_EQ(listed["tools"].size(), expected["tools"].size());
  // Goes entry by entry, so a difference is reported under the tool's name and not as two whole
  // listings. Entries are compared at the same index, so a tool that moved fails too.
  for (std::size_t i = 0; i < expected["tools"].size(); ++i) {
    SCOPED_TRACE(expected["tools"][i]["name"].get<std::string>());
    EXPECT_EQ(listed["tools"][i], expected["tools"][i]);
  }
}

// A tool whose schema is whatever a test gives it.
class ShapedTool : public AssistantTool {
 public:
  ShapedTool(std::string name, Json schema, bool may_write = false)
      : name_(std::move(name)), schema_(std::move(schema)), may_write_(may_write) {}
  std::string_view name() const override { return name_; }
  ToolDefinition definition() const override { return {name_, "shaped " + name_, schema_}; }
  bool may_write() const override { return may_write_; }
  // Building a listing runs no tool, so this answer is not expected to appear.
  ToolOutput execute(Json, const ToolContext&) const override { return ToolOutput::error("unused"); }

 private:
  std::string name_;
  Json schema_;
  bool may_write_;
};

TEST(ToolListing, RepairsOrKeepsEachToolsOwnSchema) {
  struct Case {
    const char* name;
    const char* schema;
    bool may_write;
    const char* properties;  // names, in order
    const char* required;
    const char* kept;  // other members expected untouched, as JSON
  };
  // The a_ to d_ prefixes keep the listing's name order equal to the order here, so tools[i] below
  // belongs to cases[i]. The third row declares both agent arguments with other types; those are
  // replaced while its additionalProperties member stays.
  const Case cases[] = {
      {"a_not_object", R"("text")", false, R"(["connection","max_cell_chars"])", R"(["connection"])", "{}"},
      {"b_properties_array", R"({"type":"array","properties":[1],"required":"x"})", false,
       R"(["connection","max_cell_chars"])", R"(["connection"])", "{}"},
      {"c_own_connection",
       R"({"properties":{"connection":{"type":"integer"},"max_cell_chars":{"type":"string"},"q":{"type":"string"}},"required":["q","connection"],"additionalProperties":true})",
       false, R"(["connection","max_cell_chars","q"])", R"(["q","connection"])", R"({"additionalProperties":true})"},
      {"d_writer", R"({"properties":{"sql":{"type":"string"}},"required":["sql"],"additionalProperties":false})", true,
       R"(["sql","connection","max_cell_chars","reason"])", R"(["connection","sql"])",
       R"({"additionalProperties":false})"},
  };
  ToolRegistry registry;
  for (const auto& c : cases) {
    assistant::tools::register_tool(registry, std::make_shared<ShapedTool>(c.name, Json::parse(c.schema), c.may_write));
  }
  const Value tools = build_tool_listing(registry)["tools"];
  // Four cases and the two fixed entries make six; stopping here on another count keeps the
  // indexing below in range.
  ASSERT_EQ(tools.size(), std::size(cases) + 2);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const Value& entry = tools[i];
    ASSERT_EQ(entry["name"], c.name);
    EXPECT_EQ(entry["description"], std::string("shaped ") + c.name);
    EXPECT_EQ(entry["annotations"], (Value{{"readOnlyHint", !c.may_write}, {"destructiveHint", c.may_write}}));
    const Value& schema = entry["inputSchema"];
    EXPECT_EQ(schema["type"], "object");
    // Collected in order of appearance, so a changed order fails as well as a missing name.
    Value names = Value::array();
    for (const auto& [k, _] : schema["properties"].items()) names.push_back(k);
    EXPECT_EQ(names, Value::parse(c.properties));
    // Holds for c_own_connection too, although that tool declared an integer.
    EXPECT_EQ(schema["properties"]["connection"]["type"], "string");
    EXPECT_EQ(schema["properties"]["max_cell_chars"]["maximum"], 4000);
    EXPECT_EQ(schema["required"], Value::parse(c.required));
    const Value kept = Value::parse(c.kept);
    // Members outside the kept object are not compared, so {} asks for nothing more.
    for (const auto& [k, v] : kept.items()) EXPECT_EQ(schema[k], v) << k;
  }
  // The server's own tools close the list whatever the registry holds.
  EXPECT_EQ(tools[std::size(cases)]["name"], "list_connections");
  EXPECT_EQ(tools[std::size(cases) + 1]["name"], "get_approval");
  // With no tools registered, the two fixed entries are all that is left.
  EXPECT_EQ(build_tool_listing(ToolRegistry{})["tools"].size(), 2u);
}

}  // namespace
}  // namespace quorvelin::services::mcp

/*
 * Pins down what the registry offers: which tools each family holds and in what order, how lookup
 * and replacement behave, and which tools write, read data or validate their arguments. The last
 * test compares the complete definitions with recorded JSON, so a change to a name, a description
 * or a schema has to be made in the data file too. Recorded texts are loaded through read_data,
 * and names_of reduces a registry to its ordered names.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "services/assistant/tools/registry.h"

namespace quorvelin::services::assistant::tools {
namespace {

std::string read_data(const std::string& name) {
  // Binary mode keeps line endings as stored, which the exact comparisons need. A file that cannot
  // be opened gives an empty string, so the JSON parse or the text comparison fails later instead
  // of here.
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/tests/data/assistant_tools/" + name, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::vector<std::string> names_of(const ToolRegistry& registry) {
  std::vector<std::string> out;
  for (const auto& d : registry.definitions()) out.push_back(d.name);
  return out;
}

TEST(ToolRegistry, FamiliesListTheirToolsInNameOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(names_of(tools_for_family(ToolFamily::Sql)),
            (V{"execute_statement", "explain_statement", "get_current_database", "get_sample_values",
               "get_table_schema", "list_databases", "list_tables", "search_columns"}));
  EXPECT_EQ(names_of(tools_for_family(ToolFamily::Document)),
            (V{"find_documents", "get_current_database", "list_collections", "sample_documents"}));
  EXPECT_EQ(names_of(tools_for_family(ToolFamily::KeyValue)), (V{"get_current_database", "get_key", "list_keys"}));
  EXPECT_TRUE(tools_for_family(ToolFamily::None).definitions().empty());
  // 9 is no case of the switch in tools_for_family, so the registry stays empty.
  EXPECT_TRUE(tools_for_family(static_cast<ToolFamily>(9)).definitions().empty());
  EXPECT_EQ(names_of(all_tools()),
            (V{"execute_statement", "explain_statement", "find_documents", "get_current_database", "get_key",
               "get_sample_values", "get_table_schema", "list_collections", "list_databases", "list_keys",
               "list_tables", "sample_documents", "search_columns"}));
  EXPECT_EQ(tool_family_name(ToolFamily::None), "unsupported");
  EXPECT_EQ(tool_family_name(ToolFamily::KeyValue), "key_value");
}

TEST(ToolRegistry, LookupIsExactAndALaterRegistrationReplaces) {
  auto registry = all_tools();
  EXPECT_NE(registry.find("execute_statement"), nullptr);
  EXPECT_EQ(registry.find("EXECUTE_STATEMENT"), nullptr);
  EXPECT_EQ(registry.find("execute_statement "), nullptr);

  auto later = make_list_keys();
  register_tool(registry, later);
  // list_keys was already registered, so the count stays at 13; the pointer comparison below shows
  // that the new instance took the place of the old.
  EXPECT_EQ(registry.size(), 13u);
  EXPECT_EQ(registry.find("list_keys"), later);
}

TEST(ToolRegistry, OnlyTheStatementToolWritesAndOnlyFindValidates) {
  const auto all = all_tools();
  for (const auto& [name, tool] : all.tools()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(tool->may_write(), name == "execute_statement");
    EXPECT_EQ(tool->mcp_description().has_value(), name == "execute_statement");
    // Each tool gets these same arguments, and only find_documents may answer them with a value,
    // on account of the $where operator in the filter.
    const Json hostile = Json::parse(R"({"collection":"c","filter":{"$where":"1"}})");
    EXPECT_EQ(tool->validate_arguments(hostile).has_value(), name == "find_documents");
    const bool reads = name == "execute_statement" || name == "explain_statement" || name == "get_sample_values" ||
                       name == "sample_documents" || name == "find_documents" || name == "get_key";
    EXPECT_EQ(tool->reads_data(), reads);
  }
  EXPECT_EQ(std::string(*all_tools().find("execute_statement")->mcp_description()),
            read_data("execute_statement_mcp_description.txt"));
}

// The definitions models and agents receive, byte for byte: descriptions with
// their dashes, ellipsis and backticks, and each schema's key order.
TEST(ToolRegistry, DefinitionsMatchTheRecordedWireForm) {
  // Json is the ordered variant, so parsing keeps the file's key order and the dumps below are
  // sensitive to it.
  Json expected = Json::parse(read_data("all_tool_definitions.json"));
  Json actual = Json::array();
  for (const auto& d : all_tools().definitions()) {
    actual.push_back(Json{{"name", d.name}, {"description", d.description}, {"input_schema", d.input_schema}});
  }
  // Fatal on purpose: the loop indexes both arrays by the size of actual.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_EQ(actual[i].dump(), expected[i].dump());
}

}  // namespace
}  // namespace quorvelin::services::assistant::tools

// The texts a call keeps: the history row's summary and the cleaned reason.
#include <gtest/gtest.h>

#include "services/mcp/mcp_server.h"

namespace quorvelin::services::mcp {
namespace {

using Value = support::mcp::Value;

std::string repeated(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(McpCallText, SummaryIsTheStatementOrTheToolWithItsArgumentsCapped) {
  EXPECT_EQ(server::call_summary("execute_statement", Value{{"statement", "  SELECT 1  "}, {"connection", "c"}}),
            "  SELECT 1  ");
  EXPECT_EQ(server::call_summary("list_tables", Value{{"connection", "c"}}), R"(list_tables {"connection":"c"})");
  const std::string summary = server::call_summary("get_key", Value{{"key", std::string(5000, 'k')}});
  EXPECT_EQ(summary.size(), 3840 + std::string_view("... [arguments truncated at 4096 bytes]").size());
  EXPECT_TRUE(summary.starts_with(R"(get_key {"key":"kkk)"));
  EXPECT_TRUE(summary.ends_with("... [arguments truncated at 4096 bytes]"));
}

TEST(McpCallText, ReasonsAreCleanedOfHiddenCharactersAndBlankRuns) {
  struct Case {
    std::string text;
    std::optional<std::string> cleaned;
  };
  std::string many;
  for (int i = 1; i <= 14; ++i) many += "line " + std::to_string(i) + "\n";
  const std::vector<Case> cases{
      {"\n\nfirst\n\n\n\n\nsecond  \n", "first\n\nsecond"},
      {"fix\u200b the \u202eorder\tnow\r\n", "fix the order\tnow"},
      {"   \n\t\n", std::nullopt},
      {"\u200b\u2060", std::nullopt},
      {many, "line 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10\nline 11\nline 12"},
      {std::string(1200, 'r'), std::string(1000, 'r')},
      {repeated("é", 1001), repeated("é", 1000)},
  };
  for (const auto& c : cases) EXPECT_EQ(server::clean_reason(c.text), c.cleaned) << c.text.substr(0, 30);
}

}  // namespace
}  // namespace quorvelin::services::mcp

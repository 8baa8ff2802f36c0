/*
 * Checks the text that build_system_prompt returns, character for character. The first test pins
 * the size and line count of the fixed pieces; the others build their expected strings from those
 * same pieces, so a reworded piece fails in the first test alone while a change of order or
 * spacing fails in the others. The plain form is tested with its schema section, the tool form
 * once per kind of engine notes, and the request's own instructions last.
 */
#include "services/assistant/system_prompt.h"
#include <algorithm>

#include <gtest/gtest.h>

namespace quorvelin::services::assistant {
namespace {

namespace pt = prompt_text;
using domain::DatabaseType;

// Sizes are in bytes, not characters, so an edit to a fixed text has to come with its new number
// here.
TEST(SystemPrompt, FixedTextsHaveTheirExactSizes) {
  struct Case {
    const char* name;
    std::string_view text;
    std::size_t bytes;
  } cases[] = {
      {"plain", pt::kPlain, 287},          {"workflow", pt::kWorkflow, 886},
      {"example", pt::kExample, 399},      {"hard constraints", pt::kHardConstraints, 1075},
      {"response style", pt::kResponseStyle, 240}, {"key_value notes", pt::kKeyValueNotes, 406},
      {"document notes", pt::kDocumentNotes, 2268},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text.size(), c.bytes) << c.name;
  // Line structure: a line feed after every line, or after all but the last.
  EXPECT_EQ(std::count(pt::kWorkflow.begin(), pt::kWorkflow.end(), '\n'), 5);
  EXPECT_EQ(std::count(pt::kExample.begin(), pt::kExample.end(), '\n'), 12);
  EXPECT_EQ(std::count(pt::kHardConstraints.begin(), pt::kHardConstraints.end(), '\n'), 8);
  EXPECT_EQ(std::count(pt::kResponseStyle.begin(), pt::kResponseStyle.end(), '\n'), 3);
  EXPECT_EQ(std::count(pt::kDocumentNotes.begin(), pt::kDocumentNotes.end(), '\n'), 6);
  // The key-value notes are a single line, so the line feeds around them in a prompt come from the
  // builder.
  EXPECT_EQ(pt::kKeyValueNotes.find('\n'), std::string_view::npos);
  // The escaped bytes are the UTF-8 form of an em dash, which counts as three of the 287 bytes.
  EXPECT_NE(pt::kPlain.find("themselves \xE2\x80\x94 do not"), std::string_view::npos);
}

TEST(SystemPrompt, PlainFormRendersTheSchemaContext) {
  const auto none = dialects::engine_profile(DatabaseType::Sqlite);
  EXPECT_EQ(build_system_prompt(false, none, std::nullopt, std::nullopt), pt::kPlain);

  // A context without tables still prints the heading and the database line; it is not treated
  // like a missing context.
  SchemaContext empty{"shop", {}};
  EXPECT_EQ(build_system_prompt(false, none, empty, std::nullopt),
            std::string(pt::kPlain) + "\n\n## Database Schema\n\nDatabase: shop\n");

  // The second table has empty names and an empty type, which shows that nothing is skipped: the
  // column line keeps its separators and becomes a dash, three spaces and NOT NULL.
  SchemaContext ctx{"shop",
                    {{"users", {{"id", "INTEGER", false, true}, {"email", "TEXT", true, false}}},
                     {"", {{"", "", false, false}}}}};
  EXPECT_EQ(build_system_prompt(false, none, ctx, std::nullopt),
            std::string(pt::kPlain) +
                "\n\n## Database Schema\n\nDatabase: shop\n"
                "\n### users\n- id INTEGER NOT NULL PK\n- email TEXT NULL\n"
                "\n### \n-   NOT NULL\n");
}

TEST(SystemPrompt, ToolFormPerFamilyIgnoresTheContext) {
  const std::string head_pg =
      "You are a database assistant integrated into Quorvelin (a desktop DB management app). The user is browsing "
      "a PostgreSQL database in the workspace UI; help them understand schema, generate correct queries, and "
      "explain results.\n\nWORKFLOW:\n";
  const std::string tail = "\n" + std::string(pt::kExample) + "\n" + std::string(pt::kHardConstraints) + "\n" +
                           std::string(pt::kResponseStyle);
  // A context is passed in tool mode on purpose, to show that none of it reaches the text.
  SchemaContext ctx{"ignored", {{"t", {}}}};
  const auto pg = build_system_prompt(true, dialects::engine_profile(DatabaseType::Postgresql), ctx, std::nullopt);
  EXPECT_EQ(pg, head_pg + std::string(pt::kWorkflow) + tail);
  EXPECT_EQ(pg.find("## Database Schema"), std::string::npos);

  struct Case {
    DatabaseType type;
    const char* display;
    std::string notes;
  } cases[] = {
      {DatabaseType::Mongodb, "MongoDB", "\n" + std::string(pt::kDocumentNotes) + "\n"},
      {DatabaseType::Redis, "Redis", "\n" + std::string(pt::kKeyValueNotes) + "\n"},
      {DatabaseType::Mysql, "MySQL", ""},
  };
  for (const auto& c : cases) {
    std::string head = head_pg;
    // The 10 is the length of "PostgreSQL"; the engine's display name is the one difference
    // between the heads.
    head.replace(head.find("PostgreSQL"), 10, c.display);
    EXPECT_EQ(build_system_prompt(true, dialects::engine_profile(c.type), std::nullopt, std::nullopt),
              head + std::string(pt::kWorkflow) + c.notes + tail)
        << c.display;
  }
  // An engine whose family has no tools still gets the tool form without notes.
  const auto none = dialects::engine_profile(DatabaseType::Cassandra);
  // Stops the test if this engine ever gains a tool family, since the check below would then no
  // longer cover an engine without one.
  ASSERT_EQ(none.tool_family, ToolFamily::None);
  const auto text = build_system_prompt(true, none, std::nullopt, std::nullopt);
  EXPECT_NE(text.find(std::string(pt::kWorkflow) + "\n" + std::string(pt::kExample)), std::string::npos);
}

TEST(SystemPrompt, RequestPromptIsAppendedUnlessBlank) {
  const auto p = dialects::engine_profile(DatabaseType::Sqlite);
  struct Case {
    std::optional<std::string> extra;
    std::string expected;
  } cases[] = {
      {std::nullopt, std::string(pt::kPlain)},
      {"", std::string(pt::kPlain)},
      {" \t\n\u00A0\u3000", std::string(pt::kPlain)},
      {"  Answer in French.\n", std::string(pt::kPlain) + "\n\n  Answer in French.\n"},
  };
  // The no-break space and the ideographic space count as blank too. A prompt that is not blank is
  // appended untrimmed, with its leading spaces and final line feed.
  for (const auto& c : cases) EXPECT_EQ(build_system_prompt(false, p, std::nullopt, c.extra), c.expected);
}

}  // namespace
}  // namespace quorvelin::services::assistant

#include "domain/assistant/content_blocks.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "domain/assistant/assistant_types.h"

namespace quorvelin::domain::assistant {
namespace {

using Json = nlohmann::ordered_json;

std::string nested_arrays(int depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(ContentBlocks, WritesTheDocumentedShapeAndReadsItBack) {
  std::vector<ContentBlock> blocks{
      TextBlock{"Line\none \"quoted\" \\ Grüße"},
      ToolUse{"t1", "list_tables", Json::parse(R"({"z":1,"a":[true,null]})")},
      ToolResult{"t1", ToolResultJson{Json::parse(R"({"rows":2,"b":"x"})")}, false},
      ToolResult{"t2", ToolResultText{"boom"}, true},
      TextBlock{"done"},
  };
  std::string text = content_blocks_to_json(blocks);
  EXPECT_EQ(text,
            R"([{"kind":"text","text":"Line\none \"quoted\" \\ Grüße"},)"
            R"({"kind":"tool_use","tool_use":{"id":"t1","name":"list_tables","input":{"z":1,"a":[true,null]}}},)"
            R"({"kind":"tool_result","tool_result":{"tool_use_id":"t1","content":{"kind":"json","json":{"rows":2,"b":"x"}},"is_error":false}},)"
            R"({"kind":"tool_result","tool_result":{"tool_use_id":"t2","content":{"kind":"text","text":"boom"},"is_error":true}},)"
            R"({"kind":"text","text":"done"}])");
  auto back = content_blocks_from_json(text);
  EXPECT_EQ(back, blocks);
  // Key order inside input survives the round trip.
  EXPECT_EQ(std::get<ToolUse>(back[1]).input.begin().key(), "z");
  EXPECT_EQ(content_blocks_to_json({}), "[]");
  EXPECT_TRUE(content_blocks_from_json(" [ ] ").empty());
}

TEST(ContentBlocks, ReaderAcceptsOtherKeyOrdersExtrasAndPositionalForms) {
  struct Case {
    const char* text;
    std::vector<ContentBlock> expected;
  };
  const Case cases[] = {
      {R"([{"text":"a","kind":"text"}])", {TextBlock{"a"}}},
      {R"([{"kind":"text","text":"a","tool_use":{"id":"x"}}])", {TextBlock{"a"}}},
      {R"([{"kind":"tool_use","tool_use":{"name":"n","input":null,"id":"i","extra":1}}])",
       {ToolUse{"i", "n", Json(nullptr)}}},
      {R"([["text","p"]])", {TextBlock{"p"}}},
      {R"([["tool_use",["i","n",{"k":1}]]])", {ToolUse{"i", "n", Json::parse(R"({"k":1})")}}},
      {R"([["tool_result",["i",["text","r"],true]]])", {ToolResult{"i", ToolResultText{"r"}, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(content_blocks_from_json(c.text), c.expected);
  }
  // Written back, "kind" comes first and the extra key is gone.
  EXPECT_EQ(content_blocks_to_json(content_blocks_from_json(R"([{"text":"a","kind":"text","x":2}])")),
            R"([{"kind":"text","text":"a"}])");
}

TEST(ContentBlocks, ReaderRefusesTheWholeTextOnAnyFault) {
  const char* refused[] = {
      "",
      "{}",
      "null",
      R"("text")",
      R"([] [])",
      R"([{"kind":"Text","text":"a"}])",
      R"([{"kind":"tool-use","tool_use":{"id":"i","name":"n","input":1}}])",
      R"([{"kind":"text","kind":"text","text":"a"}])",
      R"([{"kind":1,"text":"a"}])",
      R"([{"text":"a"}])",
      R"([{"kind":"text"}])",
      R"([{"kind":"text","text":null}])",
      R"([{"kind":"tool_use","tool_use":{"id":"i","name":"n"}}])",
      R"([{"kind":"tool_result","tool_result":{"tool_use_id":"i","content":{"kind":"text","text":"r"}}}])",
      R"([{"kind":"tool_result","tool_result":{"tool_use_id":"i","content":{"kind":"text","text":"r"},"is_error":"false"}}])",
      R"([{"kind":"tool_result","tool_result":{"tool_use_id":"i","content":"r","is_error":false}}])",
      R"([{"kind":"tool_result","tool_result":{"tool_use_id":"i","content":{"kind":"xml","xml":"r"},"is_error":false}}])",
      R"([["text"]])",
      R"([["tool_use",["i","n"]]])",
      R"([{"kind":"text","text":"ok"},{"kind":"nope"}])",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_THROW(content_blocks_from_json(text), std::invalid_argument);
  }
}

TEST(ContentBlocks, NestingLimitAndTheWriterCapThatKeepsEveryTextReadable) {
  // 127 levels read, 128 do not (the outer array is the first level).
  EXPECT_NO_THROW(content_blocks_from_json("[[\"tool_use\",[\"i\",\"n\"," + nested_arrays(124) + "]]]"));
  EXPECT_THROW(content_blocks_from_json("[[\"tool_use\",[\"i\",\"n\"," + nested_arrays(125) + "]]]"),
               std::invalid_argument);

  for (int depth : {120, 123, 124, 125, 200}) {
    SCOPED_TRACE(depth);
    Json deep = 1;
    for (int i = 0; i < depth; ++i) deep = Json::array({deep});
    std::vector<ContentBlock> blocks{ToolUse{"i", "n", deep}, ToolResult{"i", ToolResultJson{deep}, false}};
    std::string text = content_blocks_to_json(blocks);
    std::vector<ContentBlock> back;
    ASSERT_NO_THROW(back = content_blocks_from_json(text));
    // Values up to the reader's limit are kept whole; deeper ones carry the marker
    // (an input sits one level higher than a result's json).
    const Json& input = std::get<ToolUse>(back[0]).input;
    const Json& json = std::get<ToolResultJson>(std::get<ToolResult>(back[1]).content).json;
    EXPECT_EQ(input == deep, depth <= 124);
    EXPECT_EQ(json == deep, depth <= 123);
    EXPECT_EQ(text.find("<nested too deeply>") != std::string::npos, depth > 123);
  }
}

TEST(AssistantTypes, WireNamesAndEventJson) {
  EXPECT_EQ(parse_provider_type("github_copilot"), AiProviderType::GithubCopilot);
  for (const char* bad : {"OpenAI", " openai", "google", ""}) {
    try {
      parse_provider_type(bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unknown provider type: ") + bad);
    }
  }
  try {
    provider_type_from_json(Json("gemini"));
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "unknown variant `gemini`, expected one of `openai`, `anthropic`, `google_ai`, `openrouter`, "
              "`deepseek`, `github_copilot`, `ollama`, `custom`");
  }

  struct Case {
    AssistantStreamEvent event;
    const char* json;
  };
  const Case cases[] = {
      {event::Delta{"hi"}, R"({"type":"delta","content":"hi"})"},
      {event::ToolUseStart{"c", "n"}, R"({"type":"tool_use_start","id":"c","name":"n"})"},
      {event::ToolUseInputDelta{"c", "{\"a"}, R"({"type":"tool_use_input_delta","id":"c","partial_json":"{\"a"})"},
      {event::ToolUseComplete{"c", "n", Json::parse(R"({"a":1})")},
       R"({"type":"tool_use_complete","id":"c","name":"n","input":{"a":1}})"},
      {event::Done{"m", std::nullopt, std::nullopt}, R"({"type":"done","message_id":"m","usage":null})"},
      {event::Done{"", TokenUsage{1, 2, 3}, StopReason::ToolUse},
       R"({"type":"done","message_id":"","usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3},"stop_reason":"tool_use"})"},
      {event::Error{"x"}, R"({"type":"error","message":"x"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize(c.event).dump(), c.json);

  EXPECT_EQ(to_json(ProviderTestResult{true, 12, std::nullopt}).dump(),
            R"({"success":true,"response_time_ms":12,"error":null})");
}

}  // namespace
}  // namespace quorvelin::domain::assistant

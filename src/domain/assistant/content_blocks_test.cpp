/*
 * Checks the block writer, the strict reader and the stored-text copier against fixed texts and
 * against each other, then the wire names and event JSON of the assistant types. For the copier,
 * reading and writing again is the reference: `expect_copy_agrees` compares the two results for a
 * table of texts and for thousands of random edits. Other tests pin the exact output, the forms
 * the reader accepts or refuses, and the nesting limit shared by reader and writer.
 */
#include "domain/assistant/content_blocks.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "domain/assistant/assistant_types.h"

namespace quorvelin::domain::assistant {
namespace {

using Json = nlohmann::ordered_json;

// nested_arrays(2) gives "[[1]]": the depth counts brackets only, as the scalar inside adds no
// level.
std::string nested_arrays(int depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(ContentBlocks, WritesTheDocumentedShapeAndReadsItBack) {
  // One list with every block kind and both result forms, including a failed call, so a single
  // round trip passes through each branch of the writer and the reader.
  std::vector<ContentBlock> blocks{
      TextBlock{"Line\none \"quoted\" \\ Grüße"},
      ToolUse{"t1", "list_tables", Json::parse(R"({"z":1,"a":[true,null]})")},
      ToolResult{"t1", ToolResultJson{Json::parse(R"({"rows":2,"b":"x"})")}, false},
      ToolResult{"t2", ToolResultText{"boom"}, true},
      TextBlock{"done"},
  };
  std::string text = content_blocks_to_json(blocks);
  // Compared as text and not as a value, so a change in key order, spacing or escaping fails here.
  // Stored rows and the copier depend on this exact layout.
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
  // The empty list has its own path in both directions; the padded one shows that white space does
  // not matter to the reader.
  EXPECT_EQ(content_blocks_to_json({}), "[]");
  EXPECT_TRUE(content_blocks_from_json(" [ ] ").empty());
}

TEST(ContentBlocks, ReaderAcceptsOtherKeyOrdersExtrasAndPositionalForms) {
  struct Case {
    const char* text;
    std::vector<ContentBlock> expected;
  };
  // Each row takes one liberty the writer never takes. In the second, the "tool_use" object lacks
  // a name and an input, yet the text is accepted: only the field that the kind names is read, and
  // the rest is ignored.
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
  // The first five are not one single list. The others break one rule each: a misspelt kind, a
  // repeated key, a missing or mistyped field at some level, or a positional form that is too
  // short. The last has a good block before the bad one, and still nothing may be returned.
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
    // The exact type matters, since callers such as `read_and_written` below catch only this one.
    EXPECT_THROW(content_blocks_from_json(text), std::invalid_argument);
  }
}

TEST(ContentBlocks, NestingLimitAndTheWriterCapThatKeepsEveryTextReadable) {
  // 127 levels read, 128 do not (the outer array is the first level).
  EXPECT_NO_THROW(content_blocks_from_json("[[\"tool_use\",[\"i\",\"n\"," + nested_arrays(124) + "]]]"));
  // The list, the block and the call's array take levels 1 to 3, so the input starts at 4. With
  // 124 arrays it ends at 127, with 125 at 128.
  EXPECT_THROW(content_blocks_from_json("[[\"tool_use\",[\"i\",\"n\"," + nested_arrays(125) + "]]]"),
               std::invalid_argument);

  // 120 and 123 fit in both places. 124 fits as an input, at levels 4 to 127, but not as a
  // result's json, at 5 to 128. 125 and 200 fit in neither.
  for (int depth : {120, 123, 124, 125, 200}) {
    SCOPED_TRACE(depth);
    Json deep = 1;
    // Each pass wraps the value in one more array. It is built in memory and not parsed, so it can
    // go deeper than the reader would allow.
    for (int i = 0; i < depth; ++i) deep = Json::array({deep});
    std::vector<ContentBlock> blocks{ToolUse{"i", "n", deep}, ToolResult{"i", ToolResultJson{deep}, false}};
    std::string text = content_blocks_to_json(blocks);
    std::vector<ContentBlock> back;
    // An assertion and not an expectation, because the lines below index into `back`, which stays
    // empty if reading throws.
    ASSERT_NO_THROW(back = content_blocks_from_json(text));
    // Values up to the reader's limit are kept whole; deeper ones carry the marker
    // (an input sits one level higher than a result's json).
    const Json& input = std::get<ToolUse>(back[0]).input;
    const Json& json = std::get<ToolResultJson>(std::get<ToolResult>(back[1]).content).json;
    EXPECT_EQ(input == deep, depth <= 124);
    EXPECT_EQ(json == deep, depth <= 123);
    // One cut value is enough to put the marker in the text, and the result's json is the first to
    // be cut, at 124.
    EXPECT_EQ(text.find("<nested too deeply>") != std::string::npos, depth > 123);
  }
}

// What the listing answered before the stored text was copied: the blocks read and
// written again, or none when the reader refuses the text.
std::optional<std::string> read_and_written(const std::string& stored) {
  // Only the reader's documented refusal turns into an empty result; any other exception escapes
  // and fails the test.
  try {
    return content_blocks_to_json(content_blocks_from_json(stored));
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

// True when the copy took the text; fails when it answers other than the reader.
bool expect_copy_agrees(const std::string& stored, const std::string& what) {
  const auto general = read_and_written(stored);
  // Starts with a character of its own, so the comparison below also shows that the copier appends
  // to what is there and does not replace it.
  std::string out = "[";
  // Declining is no failure here, even for a text the reader accepts, since the caller can then
  // read and write it. Whether it should have been declined is for the calling test to say.
  if (!append_stored_blocks(out, stored)) return false;
  EXPECT_TRUE(general.has_value()) << what << ": copied blocks the reader refuses";
  // An expectation lets the function go on after failing, so the optional is tested again before
  // it is used.
  if (general) {
    EXPECT_EQ(out, "[" + *general) << what;
  }
  return true;
}

TEST(ContentBlocks, StoredBlocksCopiedAsTheReaderAndWriterGiveThem) {
  // Strings that need escaping, a control character and a four-byte UTF-8 character stand beside a
  // negative exponent and 18446744073709551615, the largest unsigned 64-bit number. The second
  // result is a string that happens to contain JSON, and it must stay a string.
  const std::vector<ContentBlock> rich{
      TextBlock{"Line\none \"q\" \\ Gr\u00fc\u00dfe \x01 \xf0\x9f\x98\x80"},
      ToolUse{"t1", "run_query", Json::parse(R"({"sql":"SELECT 1","limit":100,"f":-2.5e-3,"o":{"a":[true,null,{}]}})")},
      ToolResult{"t1", ToolResultJson{Json::parse(R"({"rows":[[1,"x"],[2,"y"]],"n":18446744073709551615})")}, false},
      ToolResult{"t2", ToolResultText{"{\"rows\": [[\"x\"]]}"}, true},
      TextBlock{""},
  };
  struct Case {
    std::string what;
    std::string stored;
    bool copies;  // false: left to reading and writing (refused, or another form)
  };
  // The false rows are of two sorts: texts the reader accepts in another form, such as a
  // positional block or an extra key, and texts it refuses. The nesting rows come in pairs on each
  // side of the limit, 123 and 124 for a result, 124 and 125 for an input. The two number rows
  // differ only in 1e400, which is beyond the range of a double; without it the copy must spell
  // -0, 1E2 and 0.50 just as the writer does.
  const std::vector<Case> cases = {
      {"the writer's own text", content_blocks_to_json(rich), true},
      {"no blocks", "[]", true},
      {"no blocks with white space", " [ \n ] ", true},
      // A writer with spaces after separators and every non-ASCII byte escaped.
      {"spaced and ASCII-escaped",
       R"([{"kind": "text", "text": "caf\u00e9 \ud83d\ude00 \/"}, {"kind": "tool_use", "tool_use": {"id": "c1", )"
       R"("name": "list_tables", "input": {}}}, {"kind": "tool_result", "tool_result": {"tool_use_id": "c1", )"
       R"("content": {"kind": "text", "text": "{\"rows\": [[\"x\", \"y\"]]}"}, "is_error": false}}])",
       true},
      {"kind spelled with an escape", R"([{"kind":"te\u0078t","te\u0078t":"a"}])", true},
      {"numbers in other forms", R"([{"kind":"tool_use","tool_use":{"id":"i","name":"n","input":[-0,1E2,0.50,1e400]}}])",
       false},
      {"numbers written anew", R"([{"kind":"tool_use","tool_use":{"id":"i","name":"n","input":[-0,1E2,0.50]}}])", true},
      {"scalar input", R"([{"kind":"tool_use","tool_use":{"id":"i","name":"n","input":"x"}}])", true},
      {"json result of every kind", R"([{"kind":"tool_result","tool_result":{"tool_use_id":"i","content":{"kind":"json","json":null},"is_error":true}}])",
       true},
      {"result nested to the limit",
       "[{\"kind\":\"tool_result\",\"tool_result\":{\"tool_use_id\":\"i\",\"content\":{\"kind\":\"json\",\"json\":" +
           nested_arrays(123) + "},\"is_error\":false}}]",
       true},
      {"result nested past the limit",
       "[{\"kind\":\"tool_result\",\"tool_result\":{\"tool_use_id\":\"i\",\"content\":{\"kind\":\"json\",\"json\":" +
           nested_arrays(124) + "},\"is_error\":false}}]",
       false},
      {"input nested to the limit", "[{\"kind\":\"tool_use\",\"tool_use\":{\"id\":\"i\",\"name\":\"n\",\"input\":" +
                                        nested_arrays(124) + "}}]",
       true},
      {"input nested past the limit", "[{\"kind\":\"tool_use\",\"tool_use\":{\"id\":\"i\",\"name\":\"n\",\"input\":" +
                                          nested_arrays(125) + "}}]",
       false},
      {"repeated key in an input", R"([{"kind":"tool_use","tool_use":{"id":"i","name":"n","input":{"a":1,"a":2}}}])",
       false},
      {"kind after its field", R"([{"text":"a","kind":"text"}])", false},
      {"extra key", R"([{"kind":"text","text":"a","x":1}])", false},
      {"tool call keys in another order", R"([{"kind":"tool_use","tool_use":{"name":"n","id":"i","input":1}}])", false},
      {"positional block", R"([["text","p"]])", false},
      {"positional tool call", R"([{"kind":"tool_use","tool_use":["i","n",1]}])", false},
      {"unknown kind", R"([{"kind":"image","image":"x"}])", false},
      {"unknown result kind", R"([{"kind":"tool_result","tool_result":{"tool_use_id":"i","content":{"kind":"xml","xml":"r"},"is_error":false}}])",
       false},
      {"text not a string", R"([{"kind":"text","text":1}])", false},
      {"is_error not a boolean", R"([{"kind":"tool_result","tool_result":{"tool_use_id":"i","content":{"kind":"text","text":"r"},"is_error":0}}])",
       false},
      {"missing input", R"([{"kind":"tool_use","tool_use":{"id":"i","name":"n"}}])", false},
      {"an object, not a list", R"({"kind":"text","text":"a"})", false},
      {"null", "null", false},
      {"cut short", R"([{"kind":"text","text":"a"})", false},
      {"text after the list", R"([] [])", false},
      {"invalid UTF-8 in a text", "[{\"kind\":\"text\",\"text\":\"a\xff\"}]", false},
      {"lone surrogate escape", R"([{"kind":"text","text":"\ud800"}])", false},
      {"empty", "", false},
  };
  // Two checks per row: the helper compares the copied text with the reference, and this line
  // compares whether a copy was made at all. Without the second, a copier that declined everything
  // would pass.
  for (const auto& c : cases) EXPECT_EQ(expect_copy_agrees(c.stored, c.what), c.copies) << c.what;
}

TEST(ContentBlocks, StoredBlocksCopyAgreesOnRandomEdits) {
  // Valid text with every block kind, both result forms, an escape and several number forms, so
  // that a single edit can land in any of them.
  const std::string base = content_blocks_to_json(
      {TextBlock{"a \"b\"\n\u00e9"},
       ToolUse{"c1", "n", Json::parse(R"({"k":[1,-2,3.5,true,null],"s":"x\u0001"})")},
       ToolResult{"c1", ToolResultText{"r"}, false}, ToolResult{"c1", ToolResultJson{Json::parse("[{}]")}, true}});
  // JSON punctuation, digits, letters of the key names and literals, a tab, a control character
  // and bytes above ASCII. The last of them, 0xff, never occurs in valid UTF-8.
  const std::string pool = std::string("{}[],:\"\\u0123456789aefkindtextjsonrul_ -+.E\t\x01") + std::string("\xc3\xa9\xff", 3);
  // The seed is fixed and the generator's sequence is set by the standard. Taking remainders
  // avoids the library's distributions, whose results may differ between implementations, so a
  // failing edit number can be reproduced.
  std::mt19937 random(66);
  int copies = 0;
  for (int n = 0; n < 4000; ++n) {
    std::string text = base;
    // One past the last character is a valid place to insert. Erasing and replacing skip that
    // position, which leaves the text unedited for that round.
    const std::size_t at = random() % (text.size() + 1);
    const char c = pool[random() % pool.size()];
    switch (random() % 3) {
      case 0: text.insert(at, 1, c); break;
      case 1: if (at < text.size()) text.erase(at, 1); break;
      default: if (at < text.size()) text[at] = c; break;
    }
    copies += expect_copy_agrees(text, "edit " + std::to_string(n) + ": " + text) ? 1 : 0;
  }
  // Keeps the loop from proving nothing: over 100 copies means the comparison really ran, and
  // fewer than 4000 means that some edits were declined.
  EXPECT_GT(copies, 100);
  EXPECT_LT(copies, 4000);
}

TEST(AssistantTypes, WireNamesAndEventJson) {
  EXPECT_EQ(parse_provider_type("github_copilot"), AiProviderType::GithubCopilot);
  // Wrong case, a leading space, the beginning of a real name and an empty string: the match is
  // exact, with no trimming and no prefixes.
  for (const char* bad : {"OpenAI", " openai", "google", ""}) {
    try {
      parse_provider_type(bad);
      // Reached only when no exception was thrown; the empty name would otherwise pass unnoticed.
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unknown provider type: ") + bad);
    }
  }
  try {
    provider_type_from_json(Json("gemini"));
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    // The message lists the names in table order, so this also pins the order and spelling of all
    // the provider names.
    EXPECT_EQ(std::string(e.what()),
              "unknown variant `gemini`, expected one of `openai`, `anthropic`, `google_ai`, `openrouter`, "
              "`deepseek`, `github_copilot`, `ollama`, `custom`");
  }

  struct Case {
    AssistantStreamEvent event;
    const char* json;
  };
  // The tool input piece is cut off in the middle of a key, so it has to travel as an escaped
  // string and cannot be embedded as JSON. The two Done rows show the difference between absent
  // values: usage stays as null, while stop_reason disappears.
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
  // Comparing the dumped text, and not parsed values, also checks the order of the keys.
  for (const auto& c : cases) EXPECT_EQ(serialize(c.event).dump(), c.json);

  EXPECT_EQ(to_json(ProviderTestResult{true, 12, std::nullopt}).dump(),
            R"({"success":true,"response_time_ms":12,"error":null})");
}

}  // namespace
}  // namespace quorvelin::domain::assistant

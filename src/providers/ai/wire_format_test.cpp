// Request bodies and stream parsing of the five providers, without a network.
#include <gtest/gtest.h>

#include "base/error/app_error.h"
#include "providers/ai/anthropic/anthropic_provider.h"
#include "providers/ai/google/gemini_provider.h"
#include "providers/ai/ollama/ollama_provider.h"
#include "providers/ai/openai/openai_provider.h"

namespace quorvelin::providers::ai {
namespace {

namespace da = domain::assistant;

// Json::parse throws on malformed text, so a typo in a fixture fails the test instead of yielding
// a null value.
Json J(const char* text) { return Json::parse(text); }

// Comparing one dumped string also checks key order, escaping and whether a key is null or absent.
std::string dump_all(const std::vector<Json>& v) { return Json(v).dump(); }

std::string events_json(const std::vector<AssistantStreamEvent>& events) {
  Json out = Json::array();
  for (const auto& e : events) out.push_back(da::serialize(e));
  return out.dump();
}

// A conversation that exercises every conversion: a system prompt, a user text,
// an assistant turn with text and a call, and the user turn with its result.
std::vector<ChatMessage> conversation() {
  // "ignored" would appear in the output if a converter read content where blocks exist. The
  // result sits between two texts, which shows the ordering rules: the OpenAI and Ollama forms
  // move it ahead of the joined text, while Anthropic and Gemini keep the block order.
  std::vector<ChatMessage> m;
  m.push_back({"system", "Be brief.", std::nullopt});
  m.push_back({"user", "tables?", std::nullopt});
  m.push_back({"assistant", "ignored", std::vector<da::ContentBlock>{da::TextBlock{"Let me look."},
                                                                     da::ToolUse{"t1", "list_tables", J(R"({"s":"p"})")}}});
  m.push_back({"user", "ignored", std::vector<da::ContentBlock>{da::TextBlock{"a"},
                                                                da::ToolResult{"t1", da::ToolResultJson{J(R"({"n":2})")}, true},
                                                                da::TextBlock{"b"}}});
  return m;
}

std::vector<ToolDefinition> tools() { return {{"list_tables", "List tables", J(R"({"type":"object"})")}}; }

TEST(OpenAiWire, MessagesAndBodies) {
  // Four messages become five entries, because the last user turn splits into a tool entry and a
  // user entry.
  EXPECT_EQ(dump_all(openai::build_messages(conversation())),
            R"([{"role":"system","content":"Be brief."},{"role":"user","content":"tables?"},)"
            R"({"role":"assistant","content":"Let me look.","tool_calls":[{"id":"t1","type":"function","function":{"name":"list_tables","arguments":"{\"s\":\"p\"}"}}]},)"
            R"({"role":"tool","tool_call_id":"t1","content":"{\"n\":2}"},{"role":"user","content":"a\n\nb"}])");
  // Blocks without text or results give nothing; a call-only turn has null content.
  std::vector<ChatMessage> odd{{"user", "x", std::vector<da::ContentBlock>{da::ToolUse{"u", "n", J("{}")}}},
                               {"assistant", "x", std::vector<da::ContentBlock>{da::ToolUse{"u", "n", J("{}")}}}};
  EXPECT_EQ(dump_all(openai::build_messages(odd)),
            R"([{"role":"assistant","content":null,"tool_calls":[{"id":"u","type":"function","function":{"name":"n","arguments":"{}"}}]}])");
  // With no limit and no tools, neither key may appear in the body.
  EXPECT_EQ(openai::build_request_body("m", {}, std::nullopt, {}).dump(), R"({"model":"m","messages":[],"stream":true})");
  EXPECT_EQ(openai::build_request_body("m", {}, 5, tools()).dump(),
            R"({"model":"m","messages":[],"stream":true,"max_tokens":5,"tools":[{"type":"function","function":{"name":"list_tables","description":"List tables","parameters":{"type":"object"}}}]})");
}

// The state s is carried through the whole sequence, so the final expectation depends on each
// earlier chunk and on their order.
TEST(OpenAiWire, ChunkEdgeCases) {
  openai::OpenAiStreamState s;
  // Empty arguments open the call but give no input delta.
  EXPECT_EQ(events_json(openai::parse_stream_chunk(
                s, J(R"({"id":"x","choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"q","arguments":""}}]}}]})"))),
            R"([{"type":"tool_use_start","id":"c1","name":"q"}])");
  // Neither of these two chunks repeats the call's id or name; index 0 ties them to c1. The
  // message id "y" comes too late to replace "x".
  openai::parse_stream_chunk(s, J(R"({"id":"y","choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"a\""}}]}}]})"));
  openai::parse_stream_chunk(s, J(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]}}]})"));
  // Ignored: no index, a negative or fractional index.
  for (const char* bad : {R"({"choices":[{"delta":{"tool_calls":[{"id":"z","function":{"name":"n"}}]}}]})",
                          R"({"choices":[{"delta":{"tool_calls":[{"index":-1,"id":"z","function":{"name":"n"}}]}}]})",
                          R"({"choices":[{"delta":{"tool_calls":[{"index":1.5,"id":"z","function":{"name":"n"}}]}}]})"})
    EXPECT_TRUE(openai::parse_stream_chunk(s, J(bad)).empty());
  openai::parse_stream_chunk(s, J(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"));
  // A null finish_reason must not erase the "stop" stored by the chunk before it.
  openai::parse_stream_chunk(s, J(R"({"choices":[{"delta":{},"finish_reason":null}]})"));
  openai::parse_stream_chunk(s, J(R"({"choices":[],"usage":null})"));
  // The fragments `{"a"` and `:1}` have joined into {"a":1}, and the calls with a bad index have
  // left no trace.
  EXPECT_EQ(events_json(openai::finish_stream(s)),
            R"([{"type":"tool_use_complete","id":"c1","name":"q","input":{"a":1}},)"
            R"({"type":"done","message_id":"x","usage":null,"stop_reason":"end_turn"}])");
  // A second finish must not repeat the completion or Done.
  EXPECT_TRUE(openai::finish_stream(s).empty());

  openai::OpenAiStreamState t;
  openai::parse_stream_chunk(t, J(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"));
  // Two rules in one chunk: "weird" clears the earlier "stop", so Done has no stop_reason key, and
  // `{oops` does not parse, so the input is {}. The call has neither id nor name but is kept
  // because it has argument text.
  openai::parse_stream_chunk(t, J(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{oops"}}]},"finish_reason":"weird"}]})"));
  EXPECT_EQ(events_json(openai::finish_stream(t)),
            R"([{"type":"tool_use_complete","id":"","name":"","input":{}},{"type":"done","message_id":"","usage":null}])");

  // The service failing inside the stream fails the turn.
  openai::OpenAiStreamState e;
  try {
    openai::parse_stream_chunk(e, J(R"({"error":{"message":"quota exceeded","type":"x"}})"));
    // Reached only when nothing was thrown; without it, a missing exception would pass unnoticed.
    ADD_FAILURE();
  } catch (const lib::AppError& err) {
    EXPECT_TRUE(err.is(lib::ErrorCode::AI_005));
    EXPECT_EQ(err.message(), "quota exceeded");
  }
}

TEST(AnthropicWire, MessagesBodiesAndEvents) {
  auto msgs = conversation();
  // A second system message shows that the last one wins here. System text is returned separately
  // and does not appear among the converted messages.
  msgs.push_back({"system", "Later wins.", std::nullopt});
  auto [system, converted] = anthropic::build_messages(msgs);
  EXPECT_EQ(system, "Later wins.");
  // Without a caller's limit the body still carries max_tokens, set to 2048. The result block also
  // keeps is_error, which the OpenAI form of the same conversation does not carry.
  EXPECT_EQ(anthropic::build_request_body("m", converted, std::nullopt, system, tools()).dump(),
            R"({"model":"m","messages":[{"role":"user","content":"tables?"},)"
            R"({"role":"assistant","content":[{"type":"text","text":"Let me look."},{"type":"tool_use","id":"t1","name":"list_tables","input":{"s":"p"}}]},)"
            R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"tool_result","tool_use_id":"t1","content":"{\"n\":2}","is_error":true},{"type":"text","text":"b"}]}],)"
            R"("max_tokens":2048,"stream":true,"system":"Later wins.","tools":[{"name":"list_tables","description":"List tables","input_schema":{"type":"object"}}]})");
  EXPECT_EQ(anthropic::build_request_body("m", Json::array(), 7, std::nullopt, {}).dump(),
            R"({"model":"m","messages":[],"max_tokens":7,"stream":true})");

  anthropic::AnthropicStreamState s;
  anthropic::parse_sse_event(s, J(R"({"type":"message_start","message":{"id":"m1","usage":{"input_tokens":25,"output_tokens":1}}})"));
  EXPECT_TRUE(anthropic::parse_sse_event(s, J(R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})")).empty());
  EXPECT_TRUE(anthropic::parse_sse_event(s, J(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":""}})")).empty());
  // No content_block_start has opened index 5, so its delta is dropped.
  EXPECT_TRUE(anthropic::parse_sse_event(s, J(R"({"type":"content_block_delta","index":5,"delta":{"type":"input_json_delta","partial_json":"x"}})")).empty());
  anthropic::parse_sse_event(s, J(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"u","name":"n"}})"));
  // An empty fragment still produces a delta here, unlike empty arguments in the OpenAI stream.
  EXPECT_EQ(events_json(anthropic::parse_sse_event(s, J(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":""}})"))),
            R"([{"type":"tool_use_input_delta","id":"u","partial_json":""}])");
  // A call whose argument text stayed empty completes with {} as its input.
  EXPECT_EQ(events_json(anthropic::parse_sse_event(s, J(R"({"type":"content_block_stop","index":1})"))),
            R"([{"type":"tool_use_complete","id":"u","name":"n","input":{}}])");
  anthropic::parse_sse_event(s, J(R"({"type":"message_delta","delta":{"stop_reason":"refusal"},"usage":{"output_tokens":17}})"));
  // The input count 25 comes from message_start, and the later output count 17 replaces the
  // initial 1, so the total is 25 + 17 = 42. "refusal" maps to no stop reason, which leaves the
  // key out.
  EXPECT_EQ(events_json(anthropic::parse_sse_event(s, J(R"({"type":"message_stop"})"))),
            R"([{"type":"done","message_id":"m1","usage":{"prompt_tokens":25,"completion_tokens":17,"total_tokens":42}}])");
  try {
    anthropic::parse_sse_event(s, J(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"));
    ADD_FAILURE();
  } catch (const lib::AppError& err) {
    EXPECT_TRUE(err.is(lib::ErrorCode::AI_005));
    EXPECT_EQ(err.message(), "Overloaded");
  }
}

TEST(GeminiWire, ContentsBodiesAndChunks) {
  auto msgs = conversation();
  // Unlike the Anthropic conversion, the first system message is the one used, so this text must
  // not show up in the body.
  msgs.push_back({"system", "Second system.", std::nullopt});
  // An assistant turn whose only text is empty adds no entry to contents.
  msgs.push_back({"assistant", "", std::vector<da::ContentBlock>{da::TextBlock{""}}});
  // The id "unknown" matches no earlier call, so the response has an empty name; an empty id is
  // left out altogether.
  msgs.push_back({"user", "", std::vector<da::ContentBlock>{da::ToolResult{"unknown", da::ToolResultText{"r"}, false},
                                                            da::ToolResult{"", da::ToolResultJson{J("[1]")}, false}}});
  Json body = google::build_request_body(google::build_contents(msgs), google::system_instruction(msgs), std::nullopt, tools());
  // The name in a functionResponse is found through the call with the same id: t1 gives
  // list_tables. An object result such as {"n":2} is sent as it is, while the text "r" and the
  // array [1] are wrapped under "result".
  EXPECT_EQ(body.dump(),
            R"({"contents":[{"role":"user","parts":[{"text":"tables?"}]},)"
            R"({"role":"model","parts":[{"text":"Let me look."},{"functionCall":{"name":"list_tables","args":{"s":"p"},"id":"t1"}}]},)"
            R"({"role":"user","parts":[{"text":"a"},{"functionResponse":{"name":"list_tables","response":{"n":2},"id":"t1"}},{"text":"b"}]},)"
            R"({"role":"user","parts":[{"functionResponse":{"name":"","response":{"result":"r"},"id":"unknown"}},{"functionResponse":{"name":"","response":{"result":[1]}}}]}],)"
            R"("systemInstruction":{"parts":[{"text":"Be brief."}]},"tools":[{"functionDeclarations":[{"name":"list_tables","description":"List tables","parameters":{"type":"object"}}]}]})");
  EXPECT_EQ(google::build_request_body(Json::array(), std::nullopt, 9, {}).dump(),
            R"({"contents":[],"generationConfig":{"maxOutputTokens":9}})");

  google::GeminiStreamState s;
  auto first = google::parse_stream_chunk(
      s, J(R"({"responseId":"r","candidates":[{"content":{"parts":[{"functionCall":{"name":"a","args":{}}},{"functionCall":{"name":"b","args":{"x":1}}},{"functionCall":{"id":"own","name":"c"}}]}}]})"));
  ASSERT_EQ(first.size(), 7u);  // a: start+complete; b: start+delta+complete; c: start+complete
  // Calls a and b arrive without ids and must get different generated ones. Event 2 is b's start
  // because a, having empty args, took only events 0 and 1.
  auto id_a = std::get<da::event::ToolUseStart>(first[0]).id;
  auto id_b = std::get<da::event::ToolUseStart>(first[2]).id;
  EXPECT_NE(id_a, id_b);
  EXPECT_EQ(id_a.rfind("call_", 0), 0u);
  EXPECT_EQ(std::get<da::event::ToolUseInputDelta>(first[3]).partial_json, R"({"x":1})");
  EXPECT_EQ(std::get<da::event::ToolUseStart>(first[5]).id, "own");
  google::parse_stream_chunk(s, J(R"({"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":4,"totalTokenCount":7}})"));
  // The newer usage replaces the older one as a whole: the prompt count becomes 5 and the absent
  // counts become 0 instead of keeping 4 and 7. The function calls seen earlier also outrank
  // MAX_TOKENS, so the stop reason is tool_use.
  google::parse_stream_chunk(s, J(R"({"usageMetadata":{"promptTokenCount":5},"candidates":[{"finishReason":"MAX_TOKENS"}]})"));
  EXPECT_EQ(events_json(google::finish_stream(s)),
            R"([{"type":"done","message_id":"r","usage":{"prompt_tokens":5,"completion_tokens":0,"total_tokens":0},"stop_reason":"tool_use"}])");

  struct Stop {
    const char* reason;
    const char* expected;
  };
  // A null reason feeds no chunk at all and leaves stop_reason out, while SAFETY, neither a plain
  // stop nor a limit, is reported as end_turn.
  for (const Stop& c : {Stop{nullptr, R"({"type":"done","message_id":"","usage":null})"},
                        Stop{"MAX_TOKENS", R"({"type":"done","message_id":"","usage":null,"stop_reason":"max_tokens"})"},
                        Stop{"SAFETY", R"({"type":"done","message_id":"","usage":null,"stop_reason":"end_turn"})"}}) {
    google::GeminiStreamState t;
    // The JSON library turns a braced list of pairs that start with a string into an object;
    // Json::array is spelled out so that candidates stays a list.
    if (c.reason) google::parse_stream_chunk(t, Json{{"candidates", Json::array({Json{{"finishReason", c.reason}}})}});
    EXPECT_EQ(da::serialize(google::finish_stream(t)[0]).dump(), c.expected);
  }
}

TEST(OllamaWire, MessagesBodiesAndLines) {
  // In contrast to the OpenAI form, arguments stay a JSON object and the call carries no id or
  // type. The tool entry also names its tool, found through t1.
  EXPECT_EQ(dump_all(ollama::build_messages(conversation())),
            R"([{"role":"system","content":"Be brief."},{"role":"user","content":"tables?"},)"
            R"({"role":"assistant","content":"Let me look.","tool_calls":[{"function":{"name":"list_tables","arguments":{"s":"p"}}}]},)"
            R"({"role":"tool","content":"{\"n\":2}","tool_call_id":"t1","name":"list_tables"},{"role":"user","content":"a\n\nb"}])");
  // The token limit goes under options as num_predict, and "stream" is written even when it is
  // false.
  EXPECT_EQ(ollama::build_request_body("m", {}, false, 3, {}).dump(),
            R"({"model":"m","messages":[],"stream":false,"options":{"num_predict":3}})");

  ollama::OllamaStreamState s;
  EXPECT_TRUE(ollama::parse_stream_line(s, J(R"({"message":{"content":""},"done":false})")).empty());
  auto calls = ollama::parse_stream_line(
      s, J(R"({"message":{"tool_calls":[{"function":{"name":"","arguments":{}}},{"function":{"name":"a"}},{"id":"own","function":{"name":"b","arguments":{"k":[1]}}}]}})"));
  // The call with an empty name is skipped, a has no arguments and gives start and complete, and b
  // gives start, delta and complete: 2 + 3 = 5. b's start is therefore at position 2.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(std::get<da::event::ToolUseStart>(calls[2]).id, "own");
  EXPECT_EQ(std::get<da::event::ToolUseInputDelta>(calls[3]).partial_json, R"({"k":[1]})");
  // Zero for both counts leaves usage null. The final line mentions no tools, so the tool_use stop
  // reason rests on the calls remembered in s.
  ollama::parse_stream_line(s, J(R"({"done":true,"prompt_eval_count":0,"eval_count":0})"));
  EXPECT_EQ(events_json(ollama::finish_stream(s)),
            R"([{"type":"done","message_id":"","usage":null,"stop_reason":"tool_use"}])");
  try {
    // The error is a plain string here, not an object with a message as in the other streams
    // tested above.
    ollama::parse_stream_line(s, J(R"({"error":"model 'x' not found"})"));
    ADD_FAILURE();
  } catch (const lib::AppError& err) {
    EXPECT_TRUE(err.is(lib::ErrorCode::AI_005));
    EXPECT_EQ(err.message(), "model 'x' not found");
  }
}

}  // namespace
}  // namespace quorvelin::providers::ai

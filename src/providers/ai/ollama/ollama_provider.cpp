/*
 * Talks to an Ollama server: chat through /api/chat, streamed or whole, and the model listing
 * through /api/tags, which also serves as the connection test. A streamed chat builds a JSON body,
 * posts it, turns each reply line into events for the caller's sink and closes with a single Done
 * event. A state object local to each request carries token usage and the tool-call flag from the
 * lines to that last event. Only the streaming call with tools converts content blocks into tool
 * messages; the other chats use the plain form.
 */
#include "providers/ai/ollama/ollama_provider.h"

#include <unordered_map>

#include "providers/ai/chat_json.h"

namespace quorvelin::providers::ai {

namespace da = domain::assistant;
using lib::AppError;
using lib::ErrorCode;

namespace ollama {

namespace {

}  // namespace

std::vector<Json> plain_messages(const std::vector<ChatMessage>& messages) {
  std::vector<Json> out;
  for (const auto& m : messages) out.push_back(plain_message(m));
  return out;
}

// One input message can become several. A user message with a text and two tool results gives two
// "tool" messages followed by one "user" message.
std::vector<Json> build_messages(const std::vector<ChatMessage>& messages) {
  // A first pass over the whole conversation maps tool-use ids to tool names, because a result
  // block is matched to its tool by id alone. If an id occurs twice, the later name wins; a result
  // with an unknown id is sent without a name.
  std::unordered_map<std::string, std::string> names;
  for (const auto& m : messages)
    if (m.content_blocks)
      for (const auto& b : *m.content_blocks)
        if (const auto* use = std::get_if<da::ToolUse>(&b)) names[use->id] = use->name;

  std::vector<Json> out;
  for (const auto& m : messages) {
    if (!m.content_blocks) {
      out.push_back(plain_message(m));
      continue;
    }
    if (m.role == "user") {
      // Results are pushed as they are met while texts are held back, so the text follows the
      // results even if it came first in the blocks.
      std::vector<std::string> texts;
      for (const auto& b : *m.content_blocks) {
        if (const auto* text = std::get_if<da::TextBlock>(&b)) {
          texts.push_back(text->text);
        } else if (const auto* r = std::get_if<da::ToolResult>(&b)) {
          Json t = Json::object();
          t["role"] = "tool";
          t["content"] = da::tool_result_text(r->content);
          if (!r->tool_use_id.empty()) t["tool_call_id"] = r->tool_use_id;
          if (auto name = names.find(r->tool_use_id); name != names.end()) t["name"] = name->second;
          out.push_back(std::move(t));
        }
      }
      // A user message made only of tool results adds no "user" entry.
      if (!texts.empty()) {
        Json u = Json::object();
        u["role"] = "user";
        u["content"] = join_texts(texts);
        out.push_back(std::move(u));
      }
    } else if (m.role == "assistant") {
      std::vector<std::string> texts;
      Json calls = Json::array();
      for (const auto& b : *m.content_blocks) {
        if (const auto* text = std::get_if<da::TextBlock>(&b)) {
          texts.push_back(text->text);
        } else if (const auto* use = std::get_if<da::ToolUse>(&b)) {
          Json fn = Json::object();
          fn["name"] = use->name;
          // The input goes in as a JSON value, not as compacted text.
          fn["arguments"] = use->input;
          Json call = Json::object();
          call["function"] = std::move(fn);
          calls.push_back(std::move(call));
        }
      }
      Json a = Json::object();
      a["role"] = "assistant";
      // Set even when there are no text blocks, so a message with only tool calls still has a
      // content field.
      a["content"] = join_texts(texts);
      if (!calls.empty()) a["tool_calls"] = std::move(calls);
      out.push_back(std::move(a));
    } else {
      out.push_back(plain_message(m));
    }
  }
  return out;
}

Json build_request_body(const std::string& model, std::vector<Json> messages, bool stream, MaxTokens max_tokens,
                        const std::vector<ToolDefinition>& tools) {
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = Json(std::move(messages));
  body["stream"] = stream;
  // Without a limit the options object is left out altogether, as is the tools list when it is
  // empty.
  if (max_tokens) {
    Json options = Json::object();
    options["num_predict"] = *max_tokens;
    body["options"] = std::move(options);
  }
  if (!tools.empty()) {
    Json list = Json::array();
    for (const auto& t : tools) list.push_back(function_tool(t));
    body["tools"] = std::move(list);
  }
  return body;
}

// Turns one reply object into zero or more events and updates the state. An error field is checked
// first and throws, so such a line yields no events.
std::vector<AssistantStreamEvent> parse_stream_line(OllamaStreamState& state, const Json& line) {
  std::vector<AssistantStreamEvent> events;
  if (!line.is_object()) return events;
  if (const Json* error = member(line, "error"); error != nullptr && error->is_string())
    throw AppError(ErrorCode::AI_005, error->get<std::string>());
  // Usage is read before the message check below, so a final line without a message still counts.
  // With counts of 26 and 298 the total is 324; if both are 0, the usage already in the state is
  // kept.
  if (const Json* done = member(line, "done"); done != nullptr && done->is_boolean() && done->get<bool>()) {
    auto prompt = count_u32(member(line, "prompt_eval_count"));
    auto eval = count_u32(member(line, "eval_count"));
    if (prompt != 0 || eval != 0) state.usage = da::TokenUsage{prompt, eval, prompt + eval};
  }
  const Json* message = member(line, "message");
  if (message == nullptr || !message->is_object()) return events;
  if (const Json* content = member(*message, "content");
      content != nullptr && content->is_string() && !content->get_ref<const std::string&>().empty())
    events.emplace_back(da::event::Delta{content->get<std::string>()});
  if (const Json* calls = member(*message, "tool_calls"); calls != nullptr && calls->is_array()) {
    // Each call arrives complete in one line, so its start, input and completion events are
    // produced together under one id. Entries without a function object or a non-empty name are
    // skipped.
    for (const auto& call : *calls) {
      const Json* fn = member(call, "function");
      if (fn == nullptr || !fn->is_object()) continue;
      const Json* name_value = member(*fn, "name");
      std::string name = name_value != nullptr && name_value->is_string() ? name_value->get<std::string>() : "";
      if (name.empty()) continue;
      const Json* args = member(*fn, "arguments");
      // Missing arguments become an empty object, so the completion event has an input either way.
      Json input = args != nullptr ? *args : Json::object();
      const Json* id_value = member(call, "id");
      // The events of a call are tied together by id, so one is generated when the reply has no
      // string id.
      std::string id = id_value != nullptr && id_value->is_string() ? id_value->get<std::string>()
                                                                     : generate_tool_call_id();
      state.saw_tool_call = true;
      events.emplace_back(da::event::ToolUseStart{id, name});
      std::string text = compact(input);
      // {"city":"Oslo"} gives a delta with that text; {} gives none, and the completion event
      // alone carries the empty input.
      if (!text.empty() && text != "{}") events.emplace_back(da::event::ToolUseInputDelta{id, std::move(text)});
      // Must stay the last use of id, name and input, since it moves from them.
      events.emplace_back(da::event::ToolUseComplete{std::move(id), std::move(name), std::move(input)});
    }
  }
  return events;
}

// The flag in the state makes a second call return nothing, so Done is produced once per request.
// One tool call anywhere in the stream is enough to make the stop reason ToolUse.
std::vector<AssistantStreamEvent> finish_stream(OllamaStreamState& state) {
  if (state.done_sent) return {};
  state.done_sent = true;
  std::vector<AssistantStreamEvent> events;
  events.emplace_back(
      da::event::Done{"", state.usage, state.saw_tool_call ? da::StopReason::ToolUse : da::StopReason::EndTurn});
  return events;
}

}  // namespace ollama

// clock_ is initialised from options_, so options_ has to be declared before it in the class. A
// null clock means the system clock, and a missing client is replaced by one with the standard
// limits.
OllamaProvider::OllamaProvider(Options options)
    : options_(std::move(options)), clock_(options_.clock != nullptr ? *options_.clock : runtime::Clock::system()) {
  if (!options_.client) options_.client = build_http_client(kConnectLimit, kReadLimit);
}

void OllamaProvider::send_stream(const Json& body, const EventSink& on_event,
                                 const runtime::CancellationToken& cancel) const {
  auto request = json_post(options_.base_url + "/api/chat", {{"Content-Type", "application/json"}}, body);
  ollama::OllamaStreamState state;
  // Lines that are not JSON are skipped and reading goes on. Events of the line with done set to
  // true are delivered before the false return stops the reading.
  stream_lines(*options_.client, request, cancel, [&](std::string_view line) {
    auto value = parse_payload(line);
    if (!value) return true;
    for (auto& e : ollama::parse_stream_line(state, *value)) on_event(std::move(e));
    const Json* done = member(*value, "done");
    return !(done != nullptr && done->is_boolean() && done->get<bool>());
  });
  // Runs after reading has ended, so Done follows all other events and is sent even if no line had
  // done set to true.
  for (auto& e : ollama::finish_stream(state)) on_event(std::move(e));
}

void OllamaProvider::stream(std::vector<ChatMessage> messages, std::string model, MaxTokens max_tokens,
                            EventSink on_event, const runtime::CancellationToken& cancel) const {
  send_stream(ollama::build_request_body(model, ollama::plain_messages(messages), true, max_tokens, {}), on_event,
              cancel);
}

void OllamaProvider::stream_with_tools(std::vector<ChatMessage> messages, std::string model, MaxTokens max_tokens,
                                       std::vector<ToolDefinition> tools, EventSink on_event,
                                       const runtime::CancellationToken& cancel) const {
  send_stream(ollama::build_request_body(model, ollama::build_messages(messages), true, max_tokens, tools), on_event,
              cancel);
}

// Transport failures, bad statuses and undecodable replies are reported as AI_003, where streaming
// uses AI_005. A reply without string content leaves the text empty, and usage is always filled
// in, with 0 for missing counts.
CompletionResponse OllamaProvider::complete(std::vector<ChatMessage> messages, std::string model, MaxTokens max_tokens,
                                            const runtime::CancellationToken& cancel) const {
  auto request = json_post(options_.base_url + "/api/chat", {{"Content-Type", "application/json"}},
                           ollama::build_request_body(model, ollama::plain_messages(messages), false, max_tokens, {}));
  auto response = send_or_fail(*options_.client, request, cancel, ErrorCode::AI_003);
  require_success(response, ErrorCode::AI_003, "Request failed: ");
  Json reply = read_json_reply(response);
  CompletionResponse out;
  // This is the requested name, not one read from the reply.
  out.model = std::move(model);
  if (const Json* message = member(reply, "message")) {
    if (const Json* content = member(*message, "content"); content != nullptr && content->is_string())
      out.content = content->get<std::string>();
  }
  auto prompt = count_u32(member(reply, "prompt_eval_count"));
  auto eval = count_u32(member(reply, "eval_count"));
  out.usage = da::TokenUsage{prompt, eval, prompt + eval};
  return out;
}

// Asks for the model listing, so testing the connection does not run a model.
ProviderTestResult OllamaProvider::test_connection(const runtime::CancellationToken& cancel) const {
  return probe(*options_.client, short_get(options_.base_url + "/api/tags", {}), cancel, clock_);
}

std::vector<std::string> OllamaProvider::list_models(const runtime::CancellationToken& cancel) const {
  auto response = send_or_fail(*options_.client, short_get(options_.base_url + "/api/tags", {}), cancel, ErrorCode::AI_003);
  // The status is checked before the body is parsed, so a 404 reads "List models failed (404 Not
  // Found)" and not as a decoding failure.
  if (response.status < 200 || response.status > 299)
    throw AppError(ErrorCode::AI_003, "List models failed (" + status_text(response.status) + ")");
  return strings_of(read_json_reply(response), "models", "name");
}

}  // namespace quorvelin::providers::ai

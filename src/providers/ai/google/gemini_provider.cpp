/*
 * Translates chat messages into Gemini request bodies and turns Gemini replies back into assistant
 * events or a single completion. The google functions do the JSON work without any network access,
 * and GeminiProvider sends the result. For a streamed turn, stream_generate feeds each data line
 * to parse_stream_chunk, which emits events and records the id, usage and finish reason in a
 * GeminiStreamState. After the last line finish_stream turns that state into the closing event, so
 * one state must serve exactly one turn, in that order.
 */
#include "providers/ai/google/gemini_provider.h"

#include <unordered_map>

#include "providers/ai/chat_json.h"

namespace quorvelin::providers::ai {

namespace da = domain::assistant;
using lib::AppError;
using lib::ErrorCode;

namespace google {

namespace {

// Gemini calls the assistant's side of a conversation "model"; other role names pass through
// unchanged.
std::string role_of(const std::string& role) { return role == "assistant" ? "model" : role; }

Json text_part(const std::string& text) {
  Json p = Json::object();
  p["text"] = text;
  return p;
}

Json content(const std::string& role, Json parts) {
  Json c = Json::object();
  c["role"] = role_of(role);
  c["parts"] = std::move(parts);
  return c;
}

}  // namespace

// Works in two passes. A ToolResult carries only the id of its call, while a functionResponse also
// needs the function's name, so the first pass maps ids to names. If an id occurs twice, the later
// name wins.
Json build_contents(const std::vector<ChatMessage>& messages) {
  std::unordered_map<std::string, std::string> names;
  for (const auto& m : messages)
    if (m.content_blocks)
      for (const auto& b : *m.content_blocks)
        if (const auto* use = std::get_if<da::ToolUse>(&b)) names[use->id] = use->name;

  Json out = Json::array();
  for (const auto& m : messages) {
    // System text does not belong among the turns; system_instruction extracts it for its own
    // field of the body.
    if (m.role == "system") continue;
    if (!m.content_blocks) {
      out.push_back(content(m.role, Json::array({text_part(m.content)})));
      continue;
    }
    Json parts = Json::array();
    for (const auto& b : *m.content_blocks) {
      if (const auto* text = std::get_if<da::TextBlock>(&b)) {
        // Empty text blocks are dropped here, which can leave a message without parts.
        if (!text->text.empty()) parts.push_back(text_part(text->text));
      } else if (const auto* use = std::get_if<da::ToolUse>(&b)) {
        Json call = Json::object();
        call["name"] = use->name;
        call["args"] = use->input;
        if (!use->id.empty()) call["id"] = use->id;
        Json p = Json::object();
        p["functionCall"] = std::move(call);
        parts.push_back(std::move(p));
      } else {
        // The last alternative is taken with std::get, so a new block type added to the variant
        // would throw here until it gets its own branch.
        const auto& r = std::get<da::ToolResult>(b);
        // The response field has to be a JSON object. An object result is used as it is and
        // anything else is wrapped: the number 42 becomes {"result":42} and the text ok becomes
        // {"result":"ok"}.
        Json response;
        if (const auto* j = std::get_if<da::ToolResultJson>(&r.content); j != nullptr && j->json.is_object()) {
          response = j->json;
        } else {
          response = Json::object();
          if (j != nullptr) response["result"] = j->json;
          else response["result"] = std::get<da::ToolResultText>(r.content).text;
        }
        auto name = names.find(r.tool_use_id);
        Json fr = Json::object();
        fr["name"] = name == names.end() ? std::string() : name->second;
        fr["response"] = std::move(response);
        if (!r.tool_use_id.empty()) fr["id"] = r.tool_use_id;
        Json p = Json::object();
        p["functionResponse"] = std::move(fr);
        parts.push_back(std::move(p));
      }
    }
    // A message whose blocks all vanished, such as one holding a single empty TextBlock, is left
    // out so that no turn with an empty parts array is sent.
    if (!parts.empty()) out.push_back(content(m.role, std::move(parts)));
  }
  return out;
}

// Reads only the content string and ignores content_blocks, so tool calls and results do not reach
// requests built this way.
Json plain_contents(const std::vector<ChatMessage>& messages) {
  Json out = Json::array();
  for (const auto& m : messages)
    if (m.role != "system") out.push_back(content(m.role, Json::array({text_part(m.content)})));
  return out;
}

// Returns at the first system message. With none it gives nullopt, and build_request_body then
// omits systemInstruction.
std::optional<Json> system_instruction(const std::vector<ChatMessage>& messages) {
  for (const auto& m : messages) {
    if (m.role != "system") continue;
    Json s = Json::object();
    s["parts"] = Json::array({text_part(m.content)});
    return s;
  }
  return std::nullopt;
}

Json build_request_body(Json contents, const std::optional<Json>& system, MaxTokens max_tokens,
                        const std::vector<ToolDefinition>& tools) {
  Json body = Json::object();
  body["contents"] = std::move(contents);
  if (system) body["systemInstruction"] = *system;
  if (max_tokens) {
    Json config = Json::object();
    config["maxOutputTokens"] = *max_tokens;
    body["generationConfig"] = std::move(config);
  }
  // All declarations share one group: tools a and b become [{"functionDeclarations":[a,b]}], not
  // two array entries.
  if (!tools.empty()) {
    Json declarations = Json::array();
    for (const auto& t : tools) {
      Json d = Json::object();
      d["name"] = t.name;
      d["description"] = t.description;
      d["parameters"] = t.input_schema;
      declarations.push_back(std::move(d));
    }
    Json group = Json::object();
    group["functionDeclarations"] = std::move(declarations);
    body["tools"] = Json::array({std::move(group)});
  }
  return body;
}

// Handles one decoded chunk and returns its events in the order of its parts. Fields that are
// missing or of the wrong type are skipped, so a chunk with only usage data updates the state and
// yields no events.
std::vector<AssistantStreamEvent> parse_stream_chunk(GeminiStreamState& state, const Json& chunk) {
  std::vector<AssistantStreamEvent> events;
  if (const Json* error = member(chunk, "error"); error != nullptr && error->is_object()) {
    const Json* message = member(*error, "message");
    throw AppError(ErrorCode::AI_005,
                   message != nullptr && message->is_string() ? message->get<std::string>() : compact(*error));
  }
  // The first id seen is kept for the whole turn.
  if (!state.response_id) {
    if (const Json* id = member(chunk, "responseId"); id != nullptr && id->is_string())
      state.response_id = id->get<std::string>();
  }
  // Each report replaces the one before instead of being added to it, so the last chunk with usage
  // decides the total.
  if (const Json* meta = member(chunk, "usageMetadata"); meta != nullptr && meta->is_object()) {
    state.usage = da::TokenUsage{count_u32(member(*meta, "promptTokenCount")),
                                 count_u32(member(*meta, "candidatesTokenCount")),
                                 count_u32(member(*meta, "totalTokenCount"))};
  }
  const Json* candidates = member(chunk, "candidates");
  if (candidates == nullptr || !candidates->is_array() || candidates->empty()) return events;
  const Json& first = (*candidates)[0];
  if (const Json* c = member(first, "content")) {
    if (const Json* parts = member(*c, "parts"); parts != nullptr && parts->is_array()) {
      for (const auto& part : *parts) {
        if (const Json* text = member(part, "text"); text != nullptr && text->is_string() &&
                                                     !text->get_ref<const std::string&>().empty())
          events.emplace_back(da::event::Delta{text->get<std::string>()});
        // A call arrives whole in one part, so its start, input and completion events are emitted
        // together. All three carry the same id, which is why a generated id is stored before the
        // first of them.
        if (const Json* call = member(part, "functionCall")) {
          state.saw_function_call = true;
          const Json* name_value = member(*call, "name");
          std::string name = name_value != nullptr && name_value->is_string() ? name_value->get<std::string>() : "";
          const Json* args_value = member(*call, "args");
          Json args = args_value != nullptr ? *args_value : Json::object();
          const Json* id_value = member(*call, "id");
          std::string id = id_value != nullptr && id_value->is_string() ? id_value->get<std::string>()
                                                                         : generate_tool_call_id();
          events.emplace_back(da::event::ToolUseStart{id, name});
          std::string text = compact(args);
          // Empty arguments produce no input event; the completion event still carries the empty
          // object.
          if (text != "{}") events.emplace_back(da::event::ToolUseInputDelta{id, std::move(text)});
          events.emplace_back(da::event::ToolUseComplete{std::move(id), std::move(name), std::move(args)});
        }
      }
    }
  }
  if (const Json* reason = member(first, "finishReason"); reason != nullptr && reason->is_string())
    state.finish_reason = reason->get<std::string>();
  return events;
}

std::vector<AssistantStreamEvent> finish_stream(GeminiStreamState& state) {
  // A second call returns no events, which keeps the closing event unique per state.
  if (state.done_sent) return {};
  state.done_sent = true;
  // A function call outranks the finish reason: a call followed by "STOP" gives ToolUse. Without a
  // call, "MAX_TOKENS" gives MaxTokens and any other reason EndTurn. If no reason arrived, stop
  // stays empty.
  std::optional<da::StopReason> stop;
  if (state.saw_function_call) stop = da::StopReason::ToolUse;
  else if (state.finish_reason) stop = *state.finish_reason == "MAX_TOKENS" ? da::StopReason::MaxTokens : da::StopReason::EndTurn;
  std::vector<AssistantStreamEvent> events;
  events.emplace_back(da::event::Done{state.response_id.value_or(""), state.usage, stop});
  return events;
}

}  // namespace google

GeminiProvider::GeminiProvider(Options options)
    : options_(std::move(options)), clock_(options_.clock != nullptr ? *options_.clock : runtime::Clock::system()) {
  if (!options_.client) options_.client = build_http_client(kConnectLimit, kReadLimit);
}

void GeminiProvider::stream_generate(const std::string& model, const Json& body, const EventSink& on_event,
                                     const runtime::CancellationToken& cancel) const {
  // alt=sse asks for server-sent events, the line format the callback below depends on.
  auto request = json_post(options_.base_url + "/models/" + model + ":streamGenerateContent?alt=sse",
                           {{"x-goog-api-key", options_.api_key}, {"Content-Type", "application/json"}}, body);
  google::GeminiStreamState state;
  stream_lines(*options_.client, request, cancel, [&](std::string_view line) {
    // front() needs a non-empty line, which LineReader guarantees by dropping blank ones. It also
    // trims lines, so a bare "data: " arrives as the five characters "data:" and is skipped by the
    // size test.
    if (line.front() == ':' || line.size() < 6 || line.substr(0, 6) != "data: ") return true;
    auto chunk = parse_payload(line.substr(6));
    // A payload that is not valid JSON is ignored and the stream goes on.
    if (!chunk) return true;
    // An AppError thrown for an error chunk passes out through stream_lines, so the closing event
    // below is not sent for a failed turn.
    for (auto& e : google::parse_stream_chunk(state, *chunk)) on_event(std::move(e));
    return true;
  });
  for (auto& e : google::finish_stream(state)) on_event(std::move(e));
}

void GeminiProvider::stream(std::vector<ChatMessage> messages, std::string model, MaxTokens max_tokens,
                            EventSink on_event, const runtime::CancellationToken& cancel) const {
  Json body = google::build_request_body(google::plain_contents(messages), google::system_instruction(messages),
                                         max_tokens, {});
  stream_generate(model, body, on_event, cancel);
}

void GeminiProvider::stream_with_tools(std::vector<ChatMessage> messages, std::string model, MaxTokens max_tokens,
                                       std::vector<ToolDefinition> tools, EventSink on_event,
                                       const runtime::CancellationToken& cancel) const {
  Json body = google::build_request_body(google::build_contents(messages), google::system_instruction(messages),
                                         max_tokens, tools);
  stream_generate(model, body, on_event, cancel);
}

CompletionResponse GeminiProvider::complete(std::vector<ChatMessage> messages, std::string model, MaxTokens max_tokens,
                                            const runtime::CancellationToken& cancel) const {
  Json body = google::build_request_body(google::plain_contents(messages), google::system_instruction(messages),
                                         max_tokens, {});
  auto request = json_post(options_.base_url + "/models/" + model + ":generateContent",
                           {{"x-goog-api-key", options_.api_key}, {"Content-Type", "application/json"}}, body);
  auto response = send_or_fail(*options_.client, request, cancel, ErrorCode::AI_003);
  if (response.status < 200 || response.status > 299)
    throw AppError(ErrorCode::AI_003, "Request failed (" + status_text(response.status) + "): " + body_text(response));
  Json reply = read_json_reply(response);
  CompletionResponse out;
  out.model = std::move(model);
  const Json* candidates = member(reply, "candidates");
  if (candidates != nullptr && candidates->is_array() && !candidates->empty()) {
    const Json* c = member((*candidates)[0], "content");
    // Each step yields null when its level is absent, so a reply without text ends with empty
    // content instead of an exception.
    const Json* parts = c != nullptr ? member(*c, "parts") : nullptr;
    if (parts != nullptr && parts->is_array() && !parts->empty()) {
      if (const Json* text = member((*parts)[0], "text"); text != nullptr && text->is_string())
        out.content = text->get<std::string>();
    }
  }
  if (const Json* meta = member(reply, "usageMetadata"))
    out.usage = da::TokenUsage{count_u32(member(*meta, "promptTokenCount")),
                               count_u32(member(*meta, "candidatesTokenCount")),
                               count_u32(member(*meta, "totalTokenCount"))};
  return out;
}

ProviderTestResult GeminiProvider::test_connection(const runtime::CancellationToken& cancel) const {
  return probe(*options_.client, short_get(options_.base_url + "/models", {{"x-goog-api-key", options_.api_key}}), cancel,
               clock_);
}

std::vector<std::string> GeminiProvider::list_models(const runtime::CancellationToken& cancel) const {
  auto response = send_or_fail(*options_.client,
                               short_get(options_.base_url + "/models", {{"x-goog-api-key", options_.api_key}}), cancel,
                               ErrorCode::AI_003);
  if (response.status < 200 || response.status > 299)
    throw AppError(ErrorCode::AI_003,
                   "List models failed (" + status_text(response.status) + "): " + body_text(response));
  Json reply = read_json_reply(response);
  std::vector<std::string> names;
  if (const Json* models = member(reply, "models"); models != nullptr && models->is_array()) {
    for (const auto& m : *models) {
      const Json* name = member(m, "name");
      if (name == nullptr || !name->is_string()) continue;
      std::string n = name->get<std::string>();
      // Listed names carry a resource prefix of seven characters: "models/gemini-a" becomes
      // "gemini-a" and is kept, while "models/other" becomes "other" and is dropped. The server's
      // order is preserved.
      if (n.rfind("models/", 0) == 0) n.erase(0, 7);
      if (!n.empty() && n.rfind("gemini", 0) == 0) names.push_back(std::move(n));
    }
  }
  return names;
}

}  // namespace quorvelin::providers::ai

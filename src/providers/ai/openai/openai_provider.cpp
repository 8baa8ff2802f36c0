/*
 * Turns chat history into chat-completions JSON, posts it, and turns the reply, whole or streamed,
 * back into the assistant's own types. Both streaming methods build a body and go through
 * send_stream to stream_chat, which hands the payload of each `data: ` line to parse_stream_chunk
 * and calls finish_stream once the lines end. Those two functions share one OpenAiStreamState per
 * turn: chunks add to it, and finish_stream drains it into the completed tool calls and the
 * closing Done. A single completion bypasses that path and reads one reply with read_completion.
 */
#include "providers/ai/openai/openai_provider.h"

#include <algorithm>

#include "providers/ai/chat_json.h"

namespace quorvelin::providers::ai {

namespace da = domain::assistant;
using lib::AppError;
using lib::ErrorCode;

namespace openai {

namespace {

// Gives nullopt for a missing, negative, fractional or non-numeric index; parse_stream_chunk then
// drops the element, as it cannot tell which call it belongs to.
std::optional<std::uint32_t> tool_index(const Json* index) {
  if (index == nullptr) return std::nullopt;
  if (index->is_number_unsigned()) return static_cast<std::uint32_t>(index->get<std::uint64_t>());
  // A Json number built from a signed int is stored as signed even when positive, so the unsigned
  // test above does not cover it.
  if (index->is_number_integer() && index->get<std::int64_t>() >= 0)
    return static_cast<std::uint32_t>(index->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

// One entry per input message, in order, unlike build_messages, which may give several entries or
// none for a message. The paths that offer no tools use this form.
std::vector<Json> plain_messages(const std::vector<ChatMessage>& messages) {
  std::vector<Json> out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back(plain_message(m));
  return out;
}

// User and assistant messages that have blocks are rebuilt from the blocks alone, and their plain
// content is ignored. Other roles go through plain_message even when they have blocks.
std::vector<Json> build_messages(const std::vector<ChatMessage>& messages) {
  std::vector<Json> out;
  for (const auto& m : messages) {
    if (!m.content_blocks) {
      out.push_back(plain_message(m));
      continue;
    }
    const auto& blocks = *m.content_blocks;
    if (m.role == "user") {
      // Text is held back until the loop ends while results are pushed at once, because tool
      // entries have to follow the assistant turn that made the calls. Blocks "a", result t1, "b"
      // give a tool entry for t1 and then one user entry "a\n\nb".
      std::vector<std::string> texts;
      for (const auto& b : blocks) {
        if (const auto* r = std::get_if<da::ToolResult>(&b)) {
          Json t = Json::object();
          t["role"] = "tool";
          t["tool_call_id"] = r->tool_use_id;
          t["content"] = da::tool_result_text(r->content);
          out.push_back(std::move(t));
        } else if (const auto* text = std::get_if<da::TextBlock>(&b)) {
          texts.push_back(text->text);
        }
      }
      // A user turn holding only tool results must not add an empty user entry after them.
      if (!texts.empty()) {
        Json u = Json::object();
        u["role"] = "user";
        u["content"] = join_texts(texts);
        out.push_back(std::move(u));
      }
    } else if (m.role == "assistant") {
      std::vector<std::string> texts;
      Json calls = Json::array();
      for (const auto& b : blocks) {
        if (const auto* text = std::get_if<da::TextBlock>(&b)) {
          texts.push_back(text->text);
        } else if (const auto* use = std::get_if<da::ToolUse>(&b)) {
          Json call = Json::object();
          call["id"] = use->id;
          call["type"] = "function";
          Json fn = Json::object();
          fn["name"] = use->name;
          // The protocol carries arguments as a string of JSON, not as a nested object: input
          // {"s":"p"} is sent as "{\"s\":\"p\"}".
          fn["arguments"] = compact(use->input);
          call["function"] = std::move(fn);
          calls.push_back(std::move(call));
        }
      }
      Json a = Json::object();
      a["role"] = "assistant";
      // A turn that only calls tools keeps the content key, with null as its value.
      a["content"] = texts.empty() ? Json(nullptr) : Json(join_texts(texts));
      if (!calls.empty()) a["tool_calls"] = std::move(calls);
      out.push_back(std::move(a));
    } else {
      out.push_back(plain_message(m));
    }
  }
  return out;
}

// Optional settings are left out rather than sent as null or an empty list. "stream" is fixed to
// true, so complete builds its own body instead of calling this.
Json build_request_body(const std::string& model, std::vector<Json> messages, MaxTokens max_tokens,
                        const std::vector<ToolDefinition>& tools) {
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = Json(std::move(messages));
  body["stream"] = true;
  if (max_tokens) body["max_tokens"] = *max_tokens;
  if (!tools.empty()) {
    Json list = Json::array();
    for (const auto& t : tools) list.push_back(function_tool(t));
    body["tools"] = std::move(list);
  }
  return body;
}

da::TokenUsage read_usage(const Json& usage) {
  da::TokenUsage u;
  u.prompt_tokens = count_u32(member(usage, "prompt_tokens"));
  u.completion_tokens = count_u32(member(usage, "completion_tokens"));
  u.total_tokens = count_u32(member(usage, "total_tokens"));
  return u;
}

// Folds one chunk into the state and returns what can be shown already. ToolUseComplete and Done
// are left to finish_stream, because a call's arguments are known to be whole only when the stream
// ends.
std::vector<AssistantStreamEvent> parse_stream_chunk(OpenAiStreamState& state, const Json& chunk) {
  std::vector<AssistantStreamEvent> events;
  if (!chunk.is_object()) return events;
  // Checked before anything is stored, so a failing chunk leaves the state as it was. Without a
  // string "message", the whole error object becomes the error text.
  if (const Json* error = member(chunk, "error"); error != nullptr && error->is_object()) {
    const Json* message = member(*error, "message");
    throw AppError(ErrorCode::AI_005,
                   message != nullptr && message->is_string() ? message->get<std::string>() : compact(*error));
  }
  // The first string id wins: "x" followed by "y" stays "x".
  if (!state.message_id) {
    if (const Json* id = member(chunk, "id"); id != nullptr && id->is_string()) state.message_id = id->get<std::string>();
  }
  // Has to come before the choices check, since a chunk that reports usage may have an empty
  // choices array and returns there. A null usage keeps the earlier counts.
  if (const Json* usage = member(chunk, "usage"); usage != nullptr && usage->is_object()) state.usage = read_usage(*usage);
  const Json* choices = member(chunk, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return events;
  const Json& choice = (*choices)[0];
  const Json* delta = member(choice, "delta");
  if (delta != nullptr) {
    if (const Json* content = member(*delta, "content"); content != nullptr && content->is_string() &&
                                                          !content->get_ref<const std::string&>().empty())
      events.emplace_back(da::event::Delta{content->get<std::string>()});
    if (const Json* calls = member(*delta, "tool_calls"); calls != nullptr && calls->is_array()) {
      for (const auto& element : *calls) {
        if (!element.is_object()) continue;
        auto index = tool_index(member(element, "index"));
        if (!index) continue;
        // Matched by index because later fragments of a call may carry only the index and more
        // argument text. The list is in order of arrival, so indexes may have gaps or come out of
        // order.
        auto acc = std::find_if(state.tool_calls.begin(), state.tool_calls.end(),
                                [&](const ToolCallAccumulator& a) { return a.index == *index; });
        if (acc == state.tool_calls.end()) {
          state.tool_calls.push_back(ToolCallAccumulator{*index, {}, {}, {}, false});
          // push_back may reallocate and invalidate iterators, so acc is taken again from the end.
          acc = state.tool_calls.end() - 1;
        }
        if (const Json* id = member(element, "id"); id != nullptr && id->is_string() && acc->id.empty())
          acc->id = id->get<std::string>();
        std::string piece;
        if (const Json* fn = member(element, "function"); fn != nullptr && fn->is_object()) {
          if (const Json* name = member(*fn, "name"); name != nullptr && name->is_string() && acc->name.empty())
            acc->name = name->get<std::string>();
          if (const Json* args = member(*fn, "arguments"); args != nullptr && args->is_string()) {
            piece = args->get<std::string>();
            acc->arguments += piece;
          }
        }
        // Id and name may arrive in different chunks; the start is sent once, when both are known.
        // It precedes the delta below so that a consumer sees the start before arguments from the
        // same element.
        if (!acc->started && !acc->id.empty() && !acc->name.empty()) {
          acc->started = true;
          events.emplace_back(da::event::ToolUseStart{acc->id, acc->name});
        }
        if (!piece.empty()) events.emplace_back(da::event::ToolUseInputDelta{acc->id, std::move(piece)});
      }
    }
  }
  // A null reason keeps the stored one, while an unknown string clears it: "stop" followed by
  // "weird" ends with no stop reason.
  if (const Json* reason = member(choice, "finish_reason"); reason != nullptr && reason->is_string()) {
    const auto& r = reason->get_ref<const std::string&>();
    if (r == "stop") state.stop_reason = da::StopReason::EndTurn;
    else if (r == "length") state.stop_reason = da::StopReason::MaxTokens;
    else if (r == "tool_calls" || r == "function_call") state.stop_reason = da::StopReason::ToolUse;
    else state.stop_reason.reset();
  }
  return events;
}

// The finished flag makes a second call return nothing, so a turn gets one Done, placed after its
// completed calls.
std::vector<AssistantStreamEvent> finish_stream(OpenAiStreamState& state) {
  std::vector<AssistantStreamEvent> events;
  if (state.finished) return events;
  state.finished = true;
  auto calls = std::move(state.tool_calls);
  // A moved-from vector has an unspecified value, so it is emptied explicitly.
  state.tool_calls.clear();
  std::stable_sort(calls.begin(), calls.end(),
                   [](const ToolCallAccumulator& a, const ToolCallAccumulator& b) { return a.index < b.index; });
  for (auto& c : calls) {
    if (c.id.empty() && c.name.empty() && c.arguments.empty()) continue;
    Json input = Json::object();
    // Arguments that are empty or do not parse become {}. The pieces `{"a"` and `:1}` join to
    // {"a":1}, while `{oops` gives {}.
    if (!c.arguments.empty()) {
      if (auto parsed = parse_payload(c.arguments)) input = std::move(*parsed);
    }
    events.emplace_back(da::event::ToolUseComplete{std::move(c.id), std::move(c.name), std::move(input)});
  }
  events.emplace_back(da::event::Done{state.message_id.value_or(""), state.usage, state.stop_reason});
  return events;
}

// If stream_lines throws, finish_stream is skipped and no Done is sent.
void stream_chat(const HttpClient& client, const std::string& url, const std::string& authorization,
                 const Json& body, const Headers& extra_headers, const EventSink& on_event,
                 const runtime::CancellationToken& cancel) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.push_back({"Authorization", authorization});
  request.headers.push_back({"Content-Type", "application/json"});
  for (const auto& h : extra_headers) request.headers.push_back(h);
  request.body = compact(body);
  OpenAiStreamState state;
  stream_lines(client, request, cancel, [&](std::string_view line) {
    // Returning true asks for the next line and false ends the reading. Comment lines and other
    // event-stream fields are skipped.
    if (line.front() == ':' || line.substr(0, 6) != "data: ") return true;
    std::string_view payload = trim_white_space(line.substr(6));
    // The end marker is not JSON, so it is tested before parsing; a payload that fails to parse is
    // skipped without ending the turn.
    if (payload == "[DONE]") return false;
    auto chunk = parse_payload(payload);
    if (!chunk) return true;
    for (auto& e : parse_stream_chunk(state, *chunk)) on_event(std::move(e));
    return true;
  });
  for (auto& e : finish_stream(state)) on_event(std::move(e));
}

// The model is the name the caller passed, not one read from the reply. Without a usable first
// choice, content keeps its default.
CompletionResponse read_completion(const Json& reply, std::string model) {
  CompletionResponse out;
  out.model = std::move(model);
  if (const Json* choices = member(reply, "choices"); choices != nullptr && choices->is_array() && !choices->empty()) {
    if (const Json* message = member((*choices)[0], "message")) {
      if (const Json* content = member(*message, "content"); content != nullptr && content->is_string())
        out.content = content->get<std::string>();
    }
  }
  if (const Json* usage = member(reply, "usage")) out.usage = read_usage(*usage);
  return out;
}

}  // namespace openai

// The initialiser reads options_, not the moved-from parameter, which works because options_ is
// declared before clock_. A supplied clock must outlive the provider, as only a reference is kept.
OpenAiCompatibleProvider::OpenAiCompatibleProvider(Options options)
    : options_(std::move(options)), clock_(options_.clock != nullptr ? *options_.clock : runtime::Clock::system()) {
  if (!options_.client) options_.client = build_http_client(kConnectLimit, kReadLimit);
  if (options_.base_url.empty()) options_.base_url = options_.default_base_url;
}

// The constructor replaces an empty base_url with the default, so a Custom provider without its
// own URL still needs a key.
bool OpenAiCompatibleProvider::allows_empty_api_key() const {
  return options_.kind == AiProviderType::Custom && options_.base_url != options_.default_base_url;
}

CompletionResponse OpenAiCompatibleProvider::complete(std::vector<ChatMessage> messages, std::string model,
                                                      MaxTokens max_tokens,
                                                      const runtime::CancellationToken& cancel) const {
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = Json(openai::plain_messages(messages));
  if (max_tokens) body["max_tokens"] = *max_tokens;
  auto request = json_post(options_.base_url + "/chat/completions",
                           {{"Authorization", authorization()}, {"Content-Type", "application/json"}}, body);
  auto response = send_or_fail(*options_.client, request, cancel, ErrorCode::AI_003);
  // 401 gets its own code, AI_002, so callers can tell a rejected key from other failures; a 500,
  // for example, becomes AI_003.
  if (response.status < 200 || response.status > 299) {
    std::string text = body_text(response);
    if (response.status == 401) throw AppError(ErrorCode::AI_002, "Authentication failed: " + text);
    throw AppError(ErrorCode::AI_003, "Request failed (" + status_text(response.status) + "): " + text);
  }
  return openai::read_completion(read_json_reply(response), std::move(model));
}

void OpenAiCompatibleProvider::stream(std::vector<ChatMessage> messages, std::string model, MaxTokens max_tokens,
                                      EventSink on_event, const runtime::CancellationToken& cancel) const {
  send_stream(openai::build_request_body(model, openai::plain_messages(messages), max_tokens, {}), on_event, cancel);
}

void OpenAiCompatibleProvider::stream_with_tools(std::vector<ChatMessage> messages, std::string model,
                                                 MaxTokens max_tokens, std::vector<ToolDefinition> tools,
                                                 EventSink on_event, const runtime::CancellationToken& cancel) const {
  send_stream(openai::build_request_body(model, openai::build_messages(messages), max_tokens, tools), on_event,
              cancel);
}

void OpenAiCompatibleProvider::send_stream(const Json& body, const EventSink& on_event,
                                           const runtime::CancellationToken& cancel) const {
  openai::stream_chat(*options_.client, options_.base_url + "/chat/completions", authorization(), body, {}, on_event,
                      cancel);
}

// The probe's path comes from models_path, while list_models always uses "/models".
ProviderTestResult OpenAiCompatibleProvider::test_connection(const runtime::CancellationToken& cancel) const {
  return probe(*options_.client, short_get(options_.base_url + options_.models_path, {{"Authorization", authorization()}}),
               cancel, clock_);
}

std::vector<std::string> OpenAiCompatibleProvider::list_models(const runtime::CancellationToken& cancel) const {
  auto response = send_or_fail(*options_.client,
                               short_get(options_.base_url + "/models", {{"Authorization", authorization()}}), cancel,
                               ErrorCode::AI_003);
  require_success(response, ErrorCode::AI_003, "Failed to list models: ");
  return strings_of(read_json_reply(response), "data", "id");
}

}  // namespace quorvelin::providers::ai

#include "providers/ai/anthropic/anthropic_provider.h"

#include "providers/ai/chat_json.h"

namespace quorvelin::providers::ai {

namespace da = domain::assistant;
using lib::AppError;
using lib::ErrorCode;

namespace anthropic {

namespace {

Json block_json(const da::ContentBlock& block) {
  Json b = Json::object();
  if (const auto* text = std::get_if<da::TextBlock>(&block)) {
    b["type"] = "text";
    b["text"] = text->text;
  } else if (const auto* use = std::get_if<da::ToolUse>(&block)) {
    b["type"] = "tool_use";
    b["id"] = use->id;
    b["name"] = use->name;
    b["input"] = use->input;
  } else {
    const auto& r = std::get<da::ToolResult>(block);
    b["type"] = "tool_result";
    b["tool_use_id"] = r.tool_use_id;
    b["content"] = da::tool_result_text(r.content);
    b["is_error"] = r.is_error;
  }
  return b;
}

std::optional<std::uint64_t> read_index(const Json& event) {
  const Json* index = member(event, "index");
  if (index == nullptr) return 0;
  if (index->is_number_unsigned()) return index->get<std::uint64_t>();
  if (index->is_number_integer() && index->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(index->get<std::int64_t>());
  return 0;
}

std::string text_or_empty(const Json* v) { return v != nullptr && v->is_string() ? v->get<std::string>() : ""; }

bool counts(const Json* v) {
  return v != nullptr && (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0));
}

}  // namespace

std::pair<std::optional<std::string>, Json> build_messages(const std::vector<ChatMessage>& messages) {
  std::optional<std::string> system;
  Json out = Json::array();
  for (const auto& m : messages) {
    if (m.role == "system") {
      system = m.content;
      continue;
    }
    Json o = Json::object();
    o["role"] = m.role;
    if (m.content_blocks) {
      Json blocks = Json::array();
      for (const auto& b : *m.content_blocks) blocks.push_back(block_json(b));
      o["content"] = std::move(blocks);
    } else {
      o["content"] = m.content;
    }
    out.push_back(std::move(o));
  }
  return {std::move(system), std::move(out)};
}

Json build_request_body(const std::string& model, Json messages, MaxTokens max_tokens,
                        const std::optional<std::string>& system, const std::vector<ToolDefinition>& tools) {
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = std::move(messages);
  body["max_tokens"] = max_tokens.value_or(kDefaultMaxTokens);
  body["stream"] = true;
  if (system) body["system"] = *system;
  if (!tools.empty()) {
    Json list = Json::array();
    for (const auto& t : tools) {
      Json tool = Json::object();
      tool["name"] = t.name;
      tool["description"] = t.description;
      tool["input_schema"] = t.input_schema;
      list.push_back(std::move(tool));
    }
    body["tools"] = std::move(list);
  }
  return body;
}

void merge_usage(AnthropicStreamState& state, const Json& usage) {
  if (!usage.is_object()) return;
  const Json* in = member(usage, "input_tokens");
  const Json* out = member(usage, "output_tokens");
  bool has_in = counts(in), has_out = counts(out);
  if (!has_in && !has_out) return;
  da::TokenUsage u = state.usage.value_or(da::TokenUsage{});
  if (has_in) u.prompt_tokens = count_u32(in);
  if (has_out) u.completion_tokens = count_u32(out);
  u.total_tokens = u.prompt_tokens + u.completion_tokens;
  state.usage = u;
}

std::vector<AssistantStreamEvent> parse_sse_event(AnthropicStreamState& state, const Json& event) {
  std::vector<AssistantStreamEvent> events;
  const Json* type_value = member(event, "type");
  if (type_value == nullptr || !type_value->is_string()) return events;
  const auto& type = type_value->get_ref<const std::string&>();
  if (type == "message_start") {
    if (const Json* message = member(event, "message")) {
      if (const Json* id = member(*message, "id"); id != nullptr && id->is_string())
        state.message_id = id->get<std::string>();
      if (const Json* usage = member(*message, "usage")) merge_usage(state, *usage);
    }
  } else if (type == "message_delta") {
    if (const Json* delta = member(event, "delta")) {
      if (const Json* reason = member(*delta, "stop_reason"); reason != nullptr && reason->is_string()) {
        const auto& r = reason->get_ref<const std::string&>();
        if (r == "end_turn") state.stop_reason = da::StopReason::EndTurn;
        else if (r == "max_tokens") state.stop_reason = da::StopReason::MaxTokens;
        else if (r == "tool_use") state.stop_reason = da::StopReason::ToolUse;
        else if (r == "stop_sequence") state.stop_reason = da::StopReason::StopSequence;
        else state.stop_reason.reset();
      }
    }
    if (const Json* usage = member(event, "usage")) merge_usage(state, *usage);
  } else if (type == "content_block_start") {
    const Json* block = member(event, "content_block");
    if (block != nullptr && text_or_empty(member(*block, "type")) == "tool_use") {
      auto index = *read_index(event);
      PendingToolCall call{text_or_empty(member(*block, "id")), text_or_empty(member(*block, "name")), {}};
      events.emplace_back(da::event::ToolUseStart{call.id, call.name});
      state.pending_tools[index] = std::move(call);
    }
  } else if (type == "content_block_delta") {
    const Json* delta = member(event, "delta");
    if (delta == nullptr) return events;
    auto delta_type = text_or_empty(member(*delta, "type"));
    if (delta_type == "text_delta") {
      if (const Json* text = member(*delta, "text"); text != nullptr && text->is_string() &&
                                                     !text->get_ref<const std::string&>().empty())
        events.emplace_back(da::event::Delta{text->get<std::string>()});
    } else if (delta_type == "input_json_delta") {
      const Json* piece = member(*delta, "partial_json");
      auto pending = state.pending_tools.find(*read_index(event));
      if (piece != nullptr && piece->is_string() && pending != state.pending_tools.end()) {
        pending->second.input_json += piece->get_ref<const std::string&>();
        events.emplace_back(da::event::ToolUseInputDelta{pending->second.id, piece->get<std::string>()});
      }
    }
  } else if (type == "content_block_stop") {
    auto pending = state.pending_tools.find(*read_index(event));
    if (pending != state.pending_tools.end()) {
      Json input = Json::object();
      if (!pending->second.input_json.empty()) {
        if (auto parsed = parse_payload(pending->second.input_json)) input = std::move(*parsed);
      }
      events.emplace_back(
          da::event::ToolUseComplete{std::move(pending->second.id), std::move(pending->second.name), std::move(input)});
      state.pending_tools.erase(pending);
    }
  } else if (type == "message_stop") {
    events.emplace_back(da::event::Done{state.message_id.value_or(""), state.usage, state.stop_reason});
  } else if (type == "error") {
    const Json* error = member(event, "error");
    const Json* message = error != nullptr ? member(*error, "message") : nullptr;
    throw AppError(ErrorCode::AI_005, message != nullptr && message->is_string()
                                          ? message->get<std::string>()
                                          : (error != nullptr ? compact(*error) : compact(event)));
  }
  return events;
}

}  // namespace anthropic

AnthropicProvider::AnthropicProvider(Options options)
    : options_(std::move(options)), clock_(options_.clock != nullptr ? *options_.clock : runtime::Clock::system()) {
  if (!options_.client) options_.client = build_http_client(kConnectLimit, kReadLimit);
}

HttpRequest AnthropicProvider::messages_request(const Json& body) const {
  Headers headers = auth_headers();
  headers.push_back({"content-type", "application/json"});
  return json_post(options_.base_url + "/v1/messages", std::move(headers), body);
}

Headers AnthropicProvider::auth_headers() const {
  return {{"x-api-key", options_.api_key}, {"anthropic-version", anthropic::kApiVersion}};
}

CompletionResponse AnthropicProvider::complete(std::vector<ChatMessage> messages, std::string model,
                                               MaxTokens max_tokens, const runtime::CancellationToken& cancel) const {
  auto [system, converted] = anthropic::build_messages(messages);
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = std::move(converted);
  body["max_tokens"] = max_tokens.value_or(anthropic::kDefaultMaxTokens);
  if (system) body["system"] = *system;
  auto response = send_or_fail(*options_.client, messages_request(body), cancel, ErrorCode::AI_003);
  if (response.status < 200 || response.status > 299) {
    auto text = body_text(response);
    if (response.status == 401) throw AppError(ErrorCode::AI_002, "Authentication failed: " + text);
    throw AppError(ErrorCode::AI_003, "Request failed (" + status_text(response.status) + "): " + text);
  }
  Json reply = read_json_reply(response);
  CompletionResponse out;
  out.model = std::move(model);
  if (const Json* content = member(reply, "content"); content != nullptr && content->is_array() && !content->empty()) {
    if (const Json* text = member((*content)[0], "text"); text != nullptr && text->is_string())
      out.content = text->get<std::string>();
  }
  if (const Json* usage = member(reply, "usage")) {
    da::TokenUsage u;
    u.prompt_tokens = count_u32(member(*usage, "input_tokens"));
    u.completion_tokens = count_u32(member(*usage, "output_tokens"));
    u.total_tokens = u.prompt_tokens + u.completion_tokens;
    out.usage = u;
  }
  return out;
}

void AnthropicProvider::stream(std::vector<ChatMessage> messages, std::string model, MaxTokens max_tokens,
                               EventSink on_event, const runtime::CancellationToken& cancel) const {
  stream_with_tools(std::move(messages), std::move(model), max_tokens, {}, std::move(on_event), cancel);
}

void AnthropicProvider::stream_with_tools(std::vector<ChatMessage> messages, std::string model, MaxTokens max_tokens,
                                          std::vector<ToolDefinition> tools, EventSink on_event,
                                          const runtime::CancellationToken& cancel) const {
  auto [system, converted] = anthropic::build_messages(messages);
  Json body = anthropic::build_request_body(model, std::move(converted), max_tokens, system, tools);
  anthropic::AnthropicStreamState state;
  stream_lines(*options_.client, messages_request(body), cancel, [&](std::string_view line) {
    if (line.front() == ':' || line.size() < 6 || line.substr(0, 6) != "data: ") return true;
    auto event = parse_payload(line.substr(6));
    if (!event) return true;
    for (auto& e : anthropic::parse_sse_event(state, *event)) on_event(std::move(e));
    return true;
  });
}

ProviderTestResult AnthropicProvider::test_connection(const runtime::CancellationToken& cancel) const {
  return probe(*options_.client, short_get(options_.base_url + "/v1/models?limit=1", auth_headers()), cancel, clock_);
}

std::vector<std::string> AnthropicProvider::list_models(const runtime::CancellationToken& cancel) const {
  auto response = send_or_fail(*options_.client, short_get(options_.base_url + "/v1/models?limit=1000", auth_headers()),
                               cancel, ErrorCode::AI_003);
  require_success(response, ErrorCode::AI_003, "Failed to list Anthropic models: ");
  return strings_of(read_json_reply(response), "data", "id");
}

}  // namespace quorvelin::providers::ai

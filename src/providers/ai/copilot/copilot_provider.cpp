/*
 * Runs chat, model listing and connection checks by first getting a session token from auth_ and
 * then sending that token with the editor headers. Request bodies and completion parsing come from
 * the openai helpers. Both streaming calls end in send_stream, while the other calls build their
 * own request with api_headers. Bad statuses in complete and list_models become AppError AI_003,
 * whereas test_connection reports them in its result.
 */
#include "providers/ai/copilot/copilot_provider.h"

#include <algorithm>

#include "providers/ai/chat_json.h"
#include "providers/ai/openai/openai_provider.h"

namespace quorvelin::providers::ai {

using lib::AppError;
using lib::ErrorCode;

// clock_ is initialised from options_, so options_ must stay declared before it. A clock passed in
// is held by reference and must outlive the provider.
CopilotProvider::CopilotProvider(Options options)
    : options_(std::move(options)), clock_(options_.clock != nullptr ? *options_.clock : runtime::Clock::system()) {
  if (!options_.client) options_.client = build_http_client(kConnectLimit, kReadLimit);
  if (!options_.token_client) options_.token_client = build_http_client(kConnectLimit, kReadLimit);
  // Built last because it takes token_client, which the line above may just have filled in.
  auth_ = std::make_unique<copilot::CopilotAuth>(options_.oauth_token, options_.endpoints, options_.token_client, clock_);
}

Headers CopilotProvider::api_headers(const std::string& session_token, bool json_body) const {
  Headers headers{{"Authorization", "Bearer " + session_token}};
  // The GET callers pass false, since they have no body to describe.
  if (json_body) headers.push_back({"Content-Type", "application/json"});
  for (auto& h : copilot::editor_headers()) headers.push_back(std::move(h));
  return headers;
}

void CopilotProvider::send_stream(const Json& body, const EventSink& on_event,
                                  const runtime::CancellationToken& cancel) const {
  // The token is requested for each stream; if the exchange throws, no chat request is sent and
  // on_event gets nothing.
  auto token = auth_->exchange_session_token(cancel);
  openai::stream_chat(*options_.client, options_.api_base + "/chat/completions", "Bearer " + token, body,
                      copilot::editor_headers(), on_event, cancel);
}

void CopilotProvider::stream(std::vector<ChatMessage> messages, std::string model, MaxTokens max_tokens,
                             EventSink on_event, const runtime::CancellationToken& cancel) const {
  send_stream(openai::build_request_body(model, openai::plain_messages(messages), max_tokens, {}), on_event, cancel);
}

void CopilotProvider::stream_with_tools(std::vector<ChatMessage> messages, std::string model, MaxTokens max_tokens,
                                        std::vector<ToolDefinition> tools, EventSink on_event,
                                        const runtime::CancellationToken& cancel) const {
  send_stream(openai::build_request_body(model, openai::build_messages(messages), max_tokens, tools), on_event,
              cancel);
}

CompletionResponse CopilotProvider::complete(std::vector<ChatMessage> messages, std::string model,
                                             MaxTokens max_tokens, const runtime::CancellationToken& cancel) const {
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = Json(openai::plain_messages(messages));
  // An unset limit is left out of the body instead of being sent as null.
  if (max_tokens) body["max_tokens"] = *max_tokens;
  auto token = auth_->exchange_session_token(cancel);
  auto request = json_post(options_.api_base + "/chat/completions", api_headers(token, true), body);
  auto response = send_or_fail(*options_.client, request, cancel, ErrorCode::AI_003);
  if (response.status < 200 || response.status > 299) {
    // A 401 invalidates the session token in auth_, but this call still fails; there is no retry
    // here.
    if (response.status == 401) auth_->invalidate_session_token(cancel);
    throw AppError(ErrorCode::AI_003, "Request failed (" + status_text(response.status) + "): " + body_text(response));
  }
  return openai::read_completion(read_json_reply(response), std::move(model));
}

std::vector<std::string> CopilotProvider::list_models(const runtime::CancellationToken& cancel) const {
  auto token = auth_->exchange_session_token(cancel);
  auto response =
      send_or_fail(*options_.client, short_get(options_.api_base + "/models", api_headers(token, false)), cancel,
                   ErrorCode::AI_003);
  if (response.status < 200 || response.status > 299)
    throw AppError(ErrorCode::AI_003,
                   "List models failed (" + status_text(response.status) + "): " + body_text(response));
  Json reply = read_json_reply(response);
  std::vector<std::string> ids;
  if (const Json* data = member(reply, "data"); data != nullptr && data->is_array()) {
    for (const auto& m : *data) {
      // A model is listed only if model_picker_enabled is the boolean true and id is a string; an
      // entry with an id alone is skipped.
      const Json* enabled = member(m, "model_picker_enabled");
      const Json* id = member(m, "id");
      if (enabled != nullptr && enabled->is_boolean() && enabled->get<bool>() && id != nullptr && id->is_string())
        ids.push_back(id->get<std::string>());
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

ProviderTestResult CopilotProvider::test_connection(const runtime::CancellationToken& cancel) const {
  // Taken before the token exchange, so the reported time covers both the exchange and the model
  // request.
  auto started = clock_.steady_now();
  std::string token;
  try {
    token = auth_->exchange_session_token(cancel);
  } catch (const AppError& e) {
    // A failed exchange is an outcome of the test, not an exception: its message and the time so
    // far are returned.
    ProviderTestResult failed;
    failed.response_time_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.steady_now() - started).count());
    failed.error = e.message();
    return failed;
  }
  auto request = short_get(options_.api_base + "/models", api_headers(token, false));
  return test_result_from_response([&] { return options_.client->send(request, cancel); }, started, clock_);
}

}  // namespace quorvelin::providers::ai

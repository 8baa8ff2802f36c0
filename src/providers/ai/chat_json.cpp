#include "providers/ai/chat_json.h"

namespace quorvelin::providers::ai {

Json plain_message(const ChatMessage& message) {
  Json o = Json::object();
  o["role"] = message.role;
  o["content"] = message.content;
  return o;
}

std::string join_texts(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += texts[i];
  }
  return out;
}

Json function_tool(const ToolDefinition& tool) {
  Json fn = Json::object();
  fn["name"] = tool.name;
  fn["description"] = tool.description;
  fn["parameters"] = tool.input_schema;
  Json out = Json::object();
  out["type"] = "function";
  out["function"] = std::move(fn);
  return out;
}

HttpRequest short_get(std::string url, Headers headers) {
  HttpRequest request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.timeout = kShortRequestLimit;
  return request;
}

HttpRequest json_post(std::string url, Headers headers, const Json& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = compact(body);
  return request;
}

ProviderTestResult probe(const HttpClient& client, const HttpRequest& request, const runtime::CancellationToken& cancel,
                         const runtime::Clock& clock) {
  auto started = clock.steady_now();
  return test_result_from_response([&] { return client.send(request, cancel); }, started, clock);
}

std::vector<std::string> strings_of(const Json& reply, std::string_view array, std::string_view key) {
  std::vector<std::string> out;
  if (const Json* items = member(reply, array); items != nullptr && items->is_array()) {
    for (const auto& item : *items)
      if (const Json* v = member(item, key); v != nullptr && v->is_string()) out.push_back(v->get<std::string>());
  }
  return out;
}

void require_success(const HttpResponse& response, lib::ErrorCode code, const std::string& prefix) {
  if (response.status < 200 || response.status > 299) throw lib::AppError(code, prefix + body_text(response));
}

}  // namespace quorvelin::providers::ai

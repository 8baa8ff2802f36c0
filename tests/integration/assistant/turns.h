// Scripted model turns for the assistant tests: OpenAI-compatible streamed
// answers written as the service writes them, and peer answers carrying them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvelin::testing::turns {

using Json = nlohmann::ordered_json;

struct Call {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text, sent as the service sends it
};

struct Usage {
  unsigned long long prompt = 0;
  unsigned long long completion = 0;
};

inline std::string data(const Json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

inline Json choice(Json delta, Json finish = nullptr) {
  return Json{{"id", "chatcmpl-1"},
              {"choices", Json::array({Json{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}}})}};
}

/// One streamed turn: the text in `pieces`, then the calls (arguments in two
/// halves), the finish reason and the usage.
inline std::string openai(const std::vector<std::string>& pieces, const std::vector<Call>& calls = {},
                          std::optional<std::string> finish = std::string("stop"), std::optional<Usage> usage = {}) {
  std::string out;
  for (const auto& p : pieces) out += data(choice(Json{{"content", p}}));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& c = calls[i];
    const auto half = c.arguments.size() / 2;
    Json first = {{"index", i}, {"id", c.id}, {"type", "function"},
                  {"function", {{"name", c.name}, {"arguments", c.arguments.substr(0, half)}}}};
    out += data(choice(Json{{"tool_calls", Json::array({first})}}));
    Json second = {{"index", i}, {"function", {{"arguments", c.arguments.substr(half)}}}};
    out += data(choice(Json{{"tool_calls", Json::array({second})}}));
  }
  out += data(choice(Json::object(), finish ? Json(*finish) : Json(nullptr)));
  if (usage) {
    out += data(Json{{"id", "chatcmpl-1"},
                     {"choices", Json::array()},
                     {"usage", {{"prompt_tokens", usage->prompt},
                                {"completion_tokens", usage->completion},
                                {"total_tokens", usage->prompt + usage->completion}}}});
  }
  out += "data: [DONE]\n\n";
  return out;
}

/// The peer's answer for a streamed body; `extra` adds fields (delay_ms, split, repeat...).
inline Json answer(const std::string& body, Json extra = Json::object()) {
  Json r = {{"match", "/v1/chat/completions"},
            {"status", 200},
            {"headers", Json::array({Json::array({"Content-Type", "text/event-stream"})})},
            {"framing", "chunked"},
            {"body", body}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

/// The chat bodies the peer received, parsed.
inline std::vector<Json> chat_bodies(const nlohmann::json& requests) {
  std::vector<Json> out;
  for (const auto& r : requests) {
    if (r["path"] == "/v1/chat/completions") out.push_back(Json::parse(r["body"].get<std::string>()));
  }
  return out;
}

/// The tool results a chat body carries back to the model, by call id.
inline std::map<std::string, std::string> tool_results(const Json& body) {
  std::map<std::string, std::string> out;
  for (const auto& m : body["messages"]) {
    if (m["role"] == "tool") out[m["tool_call_id"].get<std::string>()] = m["content"].get<std::string>();
  }
  return out;
}

}  // namespace quorvelin::testing::turns

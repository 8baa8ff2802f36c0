/*
 * Turns provider kinds, stop reasons, stream events and connection-test results into their JSON
 * spellings, and reads provider kinds back. Two name tables indexed by enumerator value hold the
 * wire names, so writing is an array lookup and reading is a search whose index becomes the
 * enumerator. `serialize` builds one object per event and takes the usage part and the stop
 * reason's name from helpers here.
 */
#include "domain/assistant/assistant_types.h"

#include <array>
#include <stdexcept>

namespace quorvelin::domain::assistant {

namespace {
// Position i must hold the name of enumerator i of AiProviderType: "google_ai" at index 2 is
// GoogleAi. Both `as_str` and the two readers rely on it, so the enum and this table change
// together.
constexpr std::array<std::string_view, 8> kProviderNames{"openai",         "anthropic", "google_ai", "openrouter",
                                                         "deepseek",       "github_copilot", "ollama", "custom"};
// Same rule for StopReason: "tool_use" at index 2 is ToolUse.
constexpr std::array<std::string_view, 5> kStopNames{"end_turn", "max_tokens", "tool_use", "stop_sequence",
                                                     "cancelled"};

Json usage_json(const std::optional<TokenUsage>& usage) {
  if (!usage) return Json(nullptr);
  Json u = Json::object();
  u["prompt_tokens"] = usage->prompt_tokens;
  u["completion_tokens"] = usage->completion_tokens;
  u["total_tokens"] = usage->total_tokens;
  return u;
}

// Gathers the call operators of several lambdas, so std::visit picks one by the event's type. With
// no catch-all lambda among them, a new event type without its own lambda does not compile.
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;
}  // namespace

std::string_view as_str(AiProviderType kind) { return kProviderNames[static_cast<std::size_t>(kind)]; }

AiProviderType parse_provider_type(std::string_view text) {
  for (std::size_t i = 0; i < kProviderNames.size(); ++i)
    if (kProviderNames[i] == text) return static_cast<AiProviderType>(i);
  throw std::invalid_argument("Unknown provider type: " + std::string(text));
}

AiProviderType provider_type_from_json(const Json& value) {
  // Built before any check because both error texts end with this list.
  std::string expected;
  for (std::size_t i = 0; i < kProviderNames.size(); ++i) {
    if (i > 0) expected += ", ";
    expected += "`" + std::string(kProviderNames[i]) + "`";
  }
  if (!value.is_string()) throw std::invalid_argument("invalid type, expected one of " + expected);
  const auto& text = value.get_ref<const std::string&>();
  // Searches again instead of calling `parse_provider_type`, whose error text is a different one.
  for (std::size_t i = 0; i < kProviderNames.size(); ++i)
    if (kProviderNames[i] == text) return static_cast<AiProviderType>(i);
  throw std::invalid_argument("unknown variant `" + text + "`, expected one of " + expected);
}

std::string_view as_str(StopReason reason) { return kStopNames[static_cast<std::size_t>(reason)]; }

Json serialize(const AssistantStreamEvent& event) {
  Json out = Json::object();
  std::visit(Overload{
                 [&](const event::Delta& e) {
                   // The assignments run in the order the keys appear in the text, since Json
                   // keeps insertion order.
                   out["type"] = "delta";
                   out["content"] = e.content;
                 },
                 [&](const event::ToolUseStart& e) {
                   out["type"] = "tool_use_start";
                   out["id"] = e.id;
                   out["name"] = e.name;
                 },
                 [&](const event::ToolUseInputDelta& e) {
                   out["type"] = "tool_use_input_delta";
                   out["id"] = e.id;
                   out["partial_json"] = e.partial_json;
                 },
                 [&](const event::ToolUseComplete& e) {
                   out["type"] = "tool_use_complete";
                   out["id"] = e.id;
                   out["name"] = e.name;
                   out["input"] = e.input;
                 },
                 [&](const event::Done& e) {
                   out["type"] = "done";
                   out["message_id"] = e.message_id;
                   out["usage"] = usage_json(e.usage);
                   if (e.stop_reason) out["stop_reason"] = std::string(as_str(*e.stop_reason));
                 },
                 [&](const event::Error& e) {
                   out["type"] = "error";
                   out["message"] = e.message;
                 },
             },
             event);
  return out;
}

Json to_json(const ProviderTestResult& result) {
  Json out = Json::object();
  out["success"] = result.success;
  out["response_time_ms"] = result.response_time_ms;
  // Both branches are spelled as Json so that the conditional has one type.
  out["error"] = result.error ? Json(*result.error) : Json(nullptr);
  return out;
}

}  // namespace quorvelin::domain::assistant

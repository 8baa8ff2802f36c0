// The small values that cross the AI provider interface: provider kinds, stream
// events with their usage and stop reason, connection-test outcomes, and the
// messages, tools and completions handed to and from a provider.
//
// JSON forms keep keys in the order given here; the page and stored rows read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/assistant/content_blocks.h"

namespace quorvelin::domain::assistant {

using Json = nlohmann::ordered_json;

enum class AiProviderType : std::uint8_t {
  OpenAi,
  Anthropic,
  GoogleAi,
  OpenRouter,
  DeepSeek,
  GithubCopilot,
  Ollama,
  Custom,
};

std::string_view as_str(AiProviderType kind);
/// Exact, case-sensitive wire name; throws std::invalid_argument with
/// "Unknown provider type: {}".
AiProviderType parse_provider_type(std::string_view text);
/// The JSON reader's form: throws std::invalid_argument with
/// "unknown variant `{}`, expected one of `openai`, ...".
AiProviderType provider_type_from_json(const Json& value);

struct TokenUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  bool operator==(const TokenUsage&) const = default;
};

enum class StopReason : std::uint8_t { EndTurn, MaxTokens, ToolUse, StopSequence, Cancelled };
std::string_view as_str(StopReason reason);

namespace event {
struct Delta {
  std::string content;
};
struct ToolUseStart {
  std::string id;
  std::string name;
};
struct ToolUseInputDelta {
  std::string id;
  std::string partial_json;
};
struct ToolUseComplete {
  std::string id;
  std::string name;
  Json input;
};
struct Done {
  std::string message_id;
  std::optional<TokenUsage> usage;
  std::optional<StopReason> stop_reason;
};
struct Error {
  std::string message;
};
}  // namespace event

using AssistantStreamEvent = std::variant<event::Delta, event::ToolUseStart, event::ToolUseInputDelta,
                                          event::ToolUseComplete, event::Done, event::Error>;

/// {"type": ..., fields...}; "stop_reason" is left out when absent, "usage" is null.
Json serialize(const AssistantStreamEvent& event);

struct ProviderTestResult {
  bool success = false;
  std::uint64_t response_time_ms = 0;
  std::optional<std::string> error;
};
/// {"success","response_time_ms","error"}; "error" is null when absent.
Json to_json(const ProviderTestResult& result);

struct ChatMessage {
  std::string role;
  std::string content;
  std::optional<std::vector<ContentBlock>> content_blocks;
};

struct ToolDefinition {
  std::string name;
  std::string description;
  Json input_schema;
};

struct CompletionResponse {
  std::string content;
  std::string model;
  std::optional<TokenUsage> usage;
};

}  // namespace quorvelin::domain::assistant

// The agent loop of a tool-mode chat: a provider turn, the tools it asked for
// (one after another, each to completion), their results back to the model, and
// again, until the model answers without tools, the user cancels, or the bound
// is reached. Stores nothing and sends no event of its own.
//
// Cancellation: the run's token goes to every provider turn; a turn that fails
// once it fired ends the run as cancelled, keeping what the turn recorded. A
// running tool is not interrupted: the token is looked at before each turn.
// Errors: AI_005 past the bound or for a tool_use stop without tools; the turn's
// own AppError otherwise.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/cancellation_token.h"
#include "services/assistant/provider_streamer.h"
#include "services/assistant/tools/registry.h"

namespace quorvelin::services::assistant {

struct LoopOutcome {
  std::string text;
  std::optional<std::vector<da::ContentBlock>> blocks;
  std::optional<da::TokenUsage> usage;
  std::optional<da::StopReason> stop_reason;
};

inline constexpr unsigned kMaxAgentTurns = 8;

struct LoopInputs {
  std::vector<da::ChatMessage> messages;
  std::vector<da::ToolDefinition> tools;
  const tools::ToolRegistry* registry = nullptr;
  const tools::ToolContext* context = nullptr;
  const TurnStreamer* streamer = nullptr;
  EventSink sink;
  runtime::CancellationToken cancel;
  unsigned max_turns = kMaxAgentTurns;
};

namespace loop_runner {
LoopOutcome run(LoopInputs inputs);
}

/// Both present: the counts add up (total recomputed from the sums, wrapping at
/// 32 bits); otherwise whichever is present.
std::optional<da::TokenUsage> add_usage(const std::optional<da::TokenUsage>& a,
                                        const std::optional<da::TokenUsage>& b);

}  // namespace quorvelin::services::assistant

// How a provider's stream events reach the page during a chat, and the turn
// streamer through which the agent loop runs one provider turn with tools.
//
// Events go to "assistant://stream/<stream id>" as their JSON form; a provider's
// own `done` never reaches the page (the pipeline sends the run's one `done`).
// A failure to send is dropped: the page may be gone, the run goes on.
//
// Thread safety: the sinks are copyable handles over shared records, each record
// behind a plain lock held only for one append or copy.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/dispatcher/transport.h"
#include "providers/ai/ai_provider.h"

namespace quorvelin::services::assistant {

namespace da = domain::assistant;
using providers::ai::EventSink;
using providers::ai::MaxTokens;
using providers::ai::SharedAiProvider;

std::string stream_event_name(const std::string& stream_id);

/// Sends one event to the page under `name`; failures are dropped.
void send_to_ui(lib::EventEmitter* emitter, const std::string& name, const da::AssistantStreamEvent& event);

/// Every event but `done`.
EventSink ui_forward_sink(std::shared_ptr<lib::EventEmitter> emitter, std::string name);

/// What a plain (tool-less) turn produced.
struct PlainReply {
  std::mutex text_mutex;
  std::string text;
  std::mutex facts_mutex;
  std::optional<da::TokenUsage> usage;
  std::optional<da::StopReason> stop_reason;
};
/// Appends deltas (and sends them), keeps the facts of `done` (not sent), sends the rest.
EventSink plain_turn_sink(std::shared_ptr<PlainReply> reply, std::shared_ptr<lib::EventEmitter> emitter,
                          std::string name);

/// What one tool-mode turn produced.
struct TurnRecord {
  std::mutex mutex;
  std::string text;
  std::vector<da::ToolUse> tool_uses;
  std::optional<da::TokenUsage> usage;
  std::optional<da::StopReason> stop_reason;
};
/// Records deltas, completed tool uses and `done`, and passes all but `done` on.
EventSink turn_recorder_sink(std::shared_ptr<TurnRecord> record, EventSink inner);
/// The turn's text block (when the text is not empty), then one block per tool use.
std::vector<da::ContentBlock> turn_blocks(const std::string& text, const std::vector<da::ToolUse>& tool_uses);

/// Streams one provider turn with tools; returns when the turn ended, throws the
/// provider's AppError. Blocks the calling task.
class TurnStreamer {
 public:
  virtual ~TurnStreamer() = default;
  virtual void stream_turn(std::vector<da::ChatMessage> messages, std::vector<da::ToolDefinition> tools,
                           EventSink on_event, const runtime::CancellationToken& cancel) const = 0;
};

class ProviderStreamer final : public TurnStreamer {
 public:
  ProviderStreamer(std::string model, MaxTokens max_tokens, SharedAiProvider provider)
      : model_(std::move(model)), max_tokens_(max_tokens), provider_(std::move(provider)) {}
  /// AI_009 for a provider without tool support; otherwise its stream_with_tools.
  void stream_turn(std::vector<da::ChatMessage> messages, std::vector<da::ToolDefinition> tools, EventSink on_event,
                   const runtime::CancellationToken& cancel) const override;

 private:
  std::string model_;
  MaxTokens max_tokens_;
  SharedAiProvider provider_;
};

/// QUORVELIN_ASSISTANT_DEBUG, read on every call: off when unset, empty, "0" or
/// "false" in any letter case (or not valid UTF-8); on otherwise.
bool assistant_debug_enabled();
/// A JSON value as compact text for the diagnostic log; "<unserialisable>" when
/// it cannot be written.
std::string debug_render(const da::Json& value);

}  // namespace quorvelin::services::assistant

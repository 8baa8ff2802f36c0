#include "services/assistant/provider_streamer.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/error/app_error.h"
#include "services/assistant/dialects/keyword_scan.h"

namespace quorvelin::services::assistant {

std::string stream_event_name(const std::string& stream_id) { return "assistant://stream/" + stream_id; }

void send_to_ui(lib::EventEmitter* emitter, const std::string& name, const da::AssistantStreamEvent& event) {
  if (!emitter) return;
  try {
    emitter->emit(name, da::serialize(event));
  } catch (...) {
    // The page may have gone away; the run does not depend on it.
  }
}

EventSink ui_forward_sink(std::shared_ptr<lib::EventEmitter> emitter, std::string name) {
  return [emitter = std::move(emitter), name = std::move(name)](da::AssistantStreamEvent event) {
    if (std::holds_alternative<da::event::Done>(event)) return;
    send_to_ui(emitter.get(), name, event);
  };
}

EventSink plain_turn_sink(std::shared_ptr<PlainReply> reply, std::shared_ptr<lib::EventEmitter> emitter,
                          std::string name) {
  return [reply = std::move(reply), emitter = std::move(emitter), name = std::move(name)](
             da::AssistantStreamEvent event) {
    if (const auto* delta = std::get_if<da::event::Delta>(&event)) {
      {
        std::lock_guard lock(reply->text_mutex);
        reply->text += delta->content;
      }
      send_to_ui(emitter.get(), name, event);
      return;
    }
    if (const auto* done = std::get_if<da::event::Done>(&event)) {
      std::lock_guard lock(reply->facts_mutex);
      reply->usage = done->usage;
      reply->stop_reason = done->stop_reason;
      return;
    }
    send_to_ui(emitter.get(), name, event);
  };
}

EventSink turn_recorder_sink(std::shared_ptr<TurnRecord> record, EventSink inner) {
  return [record = std::move(record), inner = std::move(inner)](da::AssistantStreamEvent event) {
    if (const auto* delta = std::get_if<da::event::Delta>(&event)) {
      std::lock_guard lock(record->mutex);
      record->text += delta->content;
    } else if (const auto* complete = std::get_if<da::event::ToolUseComplete>(&event)) {
      std::lock_guard lock(record->mutex);
      record->tool_uses.push_back(da::ToolUse{complete->id, complete->name, complete->input});
    } else if (const auto* done = std::get_if<da::event::Done>(&event)) {
      std::lock_guard lock(record->mutex);
      record->usage = done->usage;
      record->stop_reason = done->stop_reason;
      return;
    }
    if (inner) inner(std::move(event));
  };
}

std::vector<da::ContentBlock> turn_blocks(const std::string& text, const std::vector<da::ToolUse>& tool_uses) {
  std::vector<da::ContentBlock> out;
  if (!text.empty()) out.emplace_back(da::TextBlock{text});
  for (const auto& use : tool_uses) out.emplace_back(use);
  return out;
}

void ProviderStreamer::stream_turn(std::vector<da::ChatMessage> messages, std::vector<da::ToolDefinition> tools,
                                   EventSink on_event, const runtime::CancellationToken& cancel) const {
  if (!provider_->supports_tools()) {
    throw lib::AppError(lib::ErrorCode::AI_009,
                        fmt::format("Provider {} does not support tool-calling. Caller should have gated on "
                                    "`supports_tools()`.",
                                    da::as_str(provider_->provider_type())));
  }
  provider_->stream_with_tools(std::move(messages), model_, max_tokens_, std::move(tools), std::move(on_event),
                               cancel);
}

bool assistant_debug_enabled() {
  const char* raw = std::getenv("QUORVELIN_ASSISTANT_DEBUG");
  if (raw == nullptr) return false;
  const std::string_view value(raw);
  if (value.empty() || value == "0" || !dialects::keyword_scan::is_valid_utf8(value)) return false;
  if (value.size() == 5) {
    std::string lower(value);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "false") return false;
  }
  return true;
}

std::string debug_render(const da::Json& value) {
  try {
    return value.dump();
  } catch (...) {
    return "<unserialisable>";
  }
}

}  // namespace quorvelin::services::assistant

/*
 * Reads and deletes stored conversations under the store lock, and turns a stored history into the
 * message list a provider is sent. The JSON listing first tries to write its text straight from
 * the rows, then falls back to building records. history_for_provider() adds an error result for
 * each unanswered tool call, and provider_messages() takes such a list, puts the system prompt
 * first and cuts assistant messages where tool results begin or end. These last two work only on
 * the values passed in and take no lock.
 */
#include "services/assistant/conversations.h"

#include <set>

#include "base/error/app_error.h"
#include "repositories/assistant/mapper.h"
#include "support/json/writer.h"

namespace quorvelin::services::assistant {

using lib::AppError;
using lib::ErrorCode;
namespace da = domain::assistant;
namespace mapper = repositories::assistant;

std::vector<AiMessage> load_messages(const lib::Storage& storage, const std::string& conversation_id) {
  auto guard = storage.lock();
  return mapper::select_messages(guard.db(), conversation_id);
}

std::optional<std::string> messages_json_direct(const lib::Storage& storage, const std::string& conversation_id) {
  std::string out;
  {
    auto guard = storage.lock();
    // Returning none drops whatever text is already in out and releases the lock, so
    // messages_json() can go on to the record path, which takes the lock itself.
    if (!mapper::write_messages_json(guard.db(), conversation_id, out)) return std::nullopt;
  }
  return out;
}

std::string messages_json_from_records(const lib::Storage& storage, const std::string& conversation_id) {
  support::json::Value out = support::json::Value::array();
  for (const auto& m : load_messages(storage, conversation_id)) out.push_back(da::to_json(m));
  return support::json::dump_strict(out);
}

std::string messages_json(const lib::Storage& storage, const std::string& conversation_id) {
  // The fallback reads the rows afresh under its own lock, so nothing from the direct attempt
  // carries over.
  if (auto direct = messages_json_direct(storage, conversation_id)) return std::move(*direct);
  return messages_json_from_records(storage, conversation_id);
}

std::vector<AiConversation> list_conversations(const lib::Storage& storage,
                                               const std::optional<std::string>& connection_id,
                                               const std::optional<std::string>& database) {
  auto guard = storage.lock();
  return mapper::list_conversations(guard.db(), connection_id, database);
}

void delete_conversation(const lib::Storage& storage, const std::string& conversation_id) {
  auto guard = storage.lock();
  // Declared after the guard, so it is destroyed first, while the lock is still held. When no row
  // matches, the throw leaves before commit().
  lib::Transaction tx(guard, lib::TransactionMode::Deferred);
  if (!mapper::delete_conversation(guard.db(), conversation_id))
    throw AppError(ErrorCode::RES_001, "Conversation not found");
  tx.commit();
}

std::string interrupted_tool_text(const std::string& tool_name) {
  return "Previous tool call '" + tool_name +
         "' was interrupted (likely Stop button pressed mid-loop or app restarted before the result was "
         "persisted). Treat as no result \u2014 do not retry blindly; ask the user what to do next.";
}

std::vector<AiMessage> history_for_provider(std::vector<AiMessage> messages, domain::UtcTime now) {
  // Ids are gathered from the whole history before anything is copied, because the result may sit
  // in a later message than its call.
  std::set<std::string, std::less<>> answered;
  for (const auto& m : messages) {
    if (!m.blocks) continue;
    for (const auto& b : *m.blocks) {
      if (const auto* r = std::get_if<da::ToolResult>(&b)) answered.insert(r->tool_use_id);
    }
  }
  std::vector<AiMessage> out;
  out.reserve(messages.size());
  for (auto& m : messages) {
    std::vector<ContentBlock> results;
    if (m.role == da::MessageRole::Assistant && m.blocks) {
      for (const auto& b : *m.blocks) {
        const auto* use = std::get_if<da::ToolUse>(&b);
        if (!use || answered.contains(use->id)) continue;
        // The ids answered here are not added to the set, so two calls sharing an unanswered id
        // get one error result each.
        results.emplace_back(da::ToolResult{use->id, da::ToolResultText{interrupted_tool_text(use->name)}, true});
      }
    }
    // Both strings are copied before m is moved from, since the synthetic message below still
    // needs them.
    std::string id = m.id;
    std::string conversation = m.conversation_id;
    out.push_back(std::move(m));
    if (!results.empty()) {
      out.push_back(AiMessage::from_blocks("synth-orphan-" + id, std::move(conversation), da::MessageRole::User,
                                           std::move(results), now));
    }
  }
  return out;
}

ChatMessage chat_message_from_blocks(std::string role, std::vector<ContentBlock> blocks) {
  ChatMessage m;
  m.role = std::move(role);
  // The text must be taken before the blocks are moved away on the next line.
  m.content = da::text_of_blocks(blocks);
  m.content_blocks = std::move(blocks);
  return m;
}

std::vector<ChatMessage> provider_messages(const std::string& system_prompt, const std::vector<AiMessage>& history) {
  std::vector<ChatMessage> out;
  out.push_back(ChatMessage{"system", system_prompt, std::nullopt});
  for (const auto& m : history) {
    const std::string role(da::as_str(m.role));
    // A message without a block list is sent as plain text. A present but empty list is different:
    // an assistant message then sends nothing, while other roles still send one message.
    if (!m.blocks) {
      out.push_back(ChatMessage{role, m.content, std::nullopt});
      continue;
    }
    if (m.role != da::MessageRole::Assistant) {
      out.push_back(chat_message_from_blocks(role, *m.blocks));
      continue;
    }
    // Each run of tool results answers the tool uses of the run before it.
    std::vector<ContentBlock> run;
    // Blocks text, use, result, text become three messages: assistant (text, use), user (result),
    // assistant (text).
    bool run_is_results = false;
    auto flush = [&] {
      if (run.empty()) return;
      out.push_back(chat_message_from_blocks(run_is_results ? "user" : "assistant", std::move(run)));
      // A moved-from vector has no promised contents, so it is cleared before the next run fills
      // it.
      run.clear();
    };
    for (const auto& b : *m.blocks) {
      const bool is_result = std::holds_alternative<da::ToolResult>(b);
      // The flag means nothing while the run is empty, so the first block never triggers a flush.
      if (!run.empty() && is_result != run_is_results) flush();
      run_is_results = is_result;
      run.push_back(b);
    }
    flush();
  }
  return out;
}

}  // namespace quorvelin::services::assistant

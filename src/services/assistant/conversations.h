// The assistant's conversation store over the metadata store: loading a
// conversation's messages, listing and deleting conversations, and rebuilding
// the stored history into the messages a provider is sent.
//
// Thread safety: each routine takes the store lock itself for its statement or
// transaction; never call with the lock held.
// Errors: AppError from the mapper (SYS_004, RES_007) and TX_002/TX_003.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/store/storage.h"
#include "domain/assistant/conversation.h"

namespace quorvelin::services::assistant {

using domain::assistant::AiConversation;
using domain::assistant::AiMessage;
using domain::assistant::ChatMessage;
using domain::assistant::ContentBlock;

std::vector<AiMessage> load_messages(const lib::Storage& storage, const std::string& conversation_id);

/// The listing's answer: the JSON text of the conversation's messages as
/// messages_json_from_records() writes it, made straight from the stored rows when
/// they allow it, else by that general path (so its answer or error, always).
std::string messages_json(const lib::Storage& storage, const std::string& conversation_id);
/// The direct path alone: none when a row needs the general one.
std::optional<std::string> messages_json_direct(const lib::Storage& storage, const std::string& conversation_id);
/// load_messages(), each to_json(), the array written by dump_strict(). Throws what
/// they throw: AppError, or nlohmann's type_error for text that is not UTF-8.
std::string messages_json_from_records(const lib::Storage& storage, const std::string& conversation_id);
std::vector<AiConversation> list_conversations(const lib::Storage& storage,
                                               const std::optional<std::string>& connection_id,
                                               const std::optional<std::string>& database);
/// RES_001 when no conversation has the id.
void delete_conversation(const lib::Storage& storage, const std::string& conversation_id);

/// After every assistant message with tool calls that no stored result answers,
/// a synthetic user message ("synth-orphan-<id>") answering each with an error.
/// Never stored; never fails.
std::vector<AiMessage> history_for_provider(std::vector<AiMessage> messages, domain::UtcTime now);

/// The role and blocks, with the texts of the text blocks joined by "\n\n".
ChatMessage chat_message_from_blocks(std::string role, std::vector<ContentBlock> blocks);

/// The system message, then the history: an assistant message's blocks are cut
/// into runs of tool results (sent as "user") and runs of the rest ("assistant").
std::vector<ChatMessage> provider_messages(const std::string& system_prompt, const std::vector<AiMessage>& history);

/// The text a tool result of an interrupted call carries.
std::string interrupted_tool_text(const std::string& tool_name);

}  // namespace quorvelin::services::assistant

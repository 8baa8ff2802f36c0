#include "domain/assistant/conversation.h"

namespace quorvelin::domain::assistant {

std::string_view as_str(MessageRole role) {
  switch (role) {
    case MessageRole::User: return "user";
    case MessageRole::Assistant: return "assistant";
    case MessageRole::System: return "system";
  }
  return "user";
}

std::optional<MessageRole> parse_role(std::string_view text) {
  if (text == "user") return MessageRole::User;
  if (text == "assistant") return MessageRole::Assistant;
  if (text == "system") return MessageRole::System;
  return std::nullopt;
}

std::string text_of_blocks(const std::vector<ContentBlock>& blocks) {
  std::string out;
  bool first = true;
  for (const auto& block : blocks) {
    const auto* text = std::get_if<TextBlock>(&block);
    if (!text) continue;
    if (!first) out += "\n\n";
    out += text->text;
    first = false;
  }
  return out;
}

AiMessage AiMessage::from_blocks(std::string id, std::string conversation_id, MessageRole role,
                                 std::vector<ContentBlock> blocks, UtcTime created_at) {
  AiMessage message;
  message.id = std::move(id);
  message.conversation_id = std::move(conversation_id);
  message.role = role;
  message.content = text_of_blocks(blocks);
  message.blocks = std::move(blocks);
  message.created_at = created_at;
  return message;
}

Json to_json(const AiMessage& message) {
  Json out = Json::object();
  out["id"] = message.id;
  out["conversation_id"] = message.conversation_id;
  out["role"] = std::string(as_str(message.role));
  out["content"] = message.content;
  if (message.blocks) out["blocks"] = content_blocks_to_value(*message.blocks);
  out["created_at"] = rfc3339_utc(message.created_at);
  return out;
}

Json to_json(const AiConversation& conversation) {
  Json out = Json::object();
  out["id"] = conversation.id;
  out["provider_type"] = std::string(as_str(conversation.provider_type));
  out["model"] = conversation.model;
  out["title"] = conversation.title;
  if (conversation.connection_id) out["connection_id"] = *conversation.connection_id;
  if (conversation.database) out["database"] = *conversation.database;
  out["created_at"] = rfc3339_utc(conversation.created_at);
  out["updated_at"] = rfc3339_utc(conversation.updated_at);
  return out;
}

}  // namespace quorvelin::domain::assistant

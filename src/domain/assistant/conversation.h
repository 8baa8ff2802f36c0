// Stored assistant conversations and their messages, with the JSON forms the
// conversation commands answer (keys in the order given here; absent optional
// keys are left out, never null; times as RFC 3339 UTC with "Z").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/assistant/assistant_types.h"
#include "domain/assistant/content_blocks.h"
#include "domain/events/timestamp.h"

namespace quorvelin::domain::assistant {

enum class MessageRole : std::uint8_t { User, Assistant, System };

std::string_view as_str(MessageRole role);
/// Exact, case-sensitive; none for any other text.
std::optional<MessageRole> parse_role(std::string_view text);

/// The texts of the text blocks joined with "\n\n"; tool blocks are skipped.
std::string text_of_blocks(const std::vector<ContentBlock>& blocks);

struct AiMessage {
  std::string id;
  std::string conversation_id;
  MessageRole role = MessageRole::User;
  std::string content;
  /// Absent (a NULL column) and empty ("[]") are different states.
  std::optional<std::vector<ContentBlock>> blocks;
  UtcTime created_at;

  /// A message whose content is derived from the blocks; the blocks are kept even
  /// when the list is empty.
  static AiMessage from_blocks(std::string id, std::string conversation_id, MessageRole role,
                               std::vector<ContentBlock> blocks, UtcTime created_at);
};

/// {"id","conversation_id","role","content"[,"blocks"],"created_at"}.
Json to_json(const AiMessage& message);

struct AiConversation {
  std::string id;
  AiProviderType provider_type = AiProviderType::OpenAi;
  std::string model;
  std::string title;
  std::optional<std::string> connection_id;
  std::optional<std::string> database;
  UtcTime created_at;
  UtcTime updated_at;
};

/// {"id","provider_type","model","title"[,"connection_id"][,"database"],"created_at","updated_at"}.
Json to_json(const AiConversation& conversation);

}  // namespace quorvelin::domain::assistant

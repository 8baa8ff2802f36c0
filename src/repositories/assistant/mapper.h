// Rows of the assistant's tables: messages (append-only) and conversations.
//
// Every routine works on a connection whose store lock the caller holds (and,
// for writes, inside the caller's transaction); none takes the lock itself.
// Errors: AppError SYS_004 for driver failures and unreadable column values
// (a time in no accepted form, a number where text belongs), RES_007 for rows
// that read but cannot become a record (role, blocks, provider type).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "base/store/sqlite_statement.h"
#include "domain/assistant/conversation.h"

namespace quorvelin::repositories::assistant {

using domain::assistant::AiConversation;
using domain::assistant::AiMessage;

/// The six message columns as stored, before mapping.
struct MessageRow {
  std::string id;
  std::string conversation_id;
  std::string role;
  std::string content;
  std::optional<std::string> content_blocks;
  domain::UtcTime created_at;
};

MessageRow read_message_row(const lib::Statement& row);
AiMessage message_from_row(MessageRow row);
/// Compact JSON array of the blocks ("[]" for none).
std::string content_blocks_to_json(const std::vector<domain::assistant::ContentBlock>& blocks);

void insert_message(sqlite3* db, const AiMessage& message);
/// The conversation's messages, oldest first; the first bad row fails the whole load.
std::vector<AiMessage> select_messages(sqlite3* db, const std::string& conversation_id);

/// The conversation's messages written into `out` as the JSON array of their
/// to_json() forms, straight from the rows: the stored blocks are copied, not
/// read into blocks and written again. False (and `out` of no use) when a row
/// holds anything select_messages() would refuse or append_stored_blocks() does
/// not copy; the caller then takes select_messages(), which answers or fails the
/// way it always does. Store failures throw as in select_messages().
bool write_messages_json(sqlite3* db, const std::string& conversation_id, std::string& out);

/// The eight conversation columns in their stored order.
AiConversation read_conversation_row(const lib::Statement& row);
void insert_conversation(sqlite3* db, const AiConversation& conversation);
std::optional<AiConversation> find_conversation(sqlite3* db, const std::string& id);
/// Moves updated_at to the store's own clock.
void touch_conversation(sqlite3* db, const std::string& id);
void set_conversation_title(sqlite3* db, const std::string& id, const std::string& title);
/// Newest first. Without a connection id the database is ignored; NULL in a scope
/// column matches any filter value.
std::vector<AiConversation> list_conversations(sqlite3* db, const std::optional<std::string>& connection_id,
                                               const std::optional<std::string>& database);
/// Messages go with it through the foreign key.
/// False when no conversation has the id.
bool delete_conversation(sqlite3* db, const std::string& id);

}  // namespace quorvelin::repositories::assistant

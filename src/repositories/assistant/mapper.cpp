#include "repositories/assistant/mapper.h"

#include <fmt/format.h>

#include "base/error/app_error.h"
#include "domain/queries/stored_time.h"
#include "support/json/array_text.h"
#include "support/json/writer.h"

namespace quorvelin::repositories::assistant {

namespace da = domain::assistant;
using lib::AppError;
using lib::ErrorCode;

namespace {

constexpr const char* kSelectMessages =
    "SELECT id, conversation_id, role, content, content_blocks, created_at FROM ai_messages "
    "WHERE conversation_id = ?1 ORDER BY created_at ASC";

constexpr const char* kConversationColumns =
    "SELECT id, provider_type, model, title, connection_id, database, created_at, updated_at\n"
    "    FROM ai_conversations";

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_BLOB: return "Blob";
    case SQLITE_NULL: return "Null";
    default: return "Text";
  }
}

// Text columns are read strictly: a number or a blob is a conversion failure,
// not a value silently turned into text.
std::string strict_text(const lib::Statement& row, int column) {
  const int type = sqlite3_column_type(row.get(), column);
  if (type != SQLITE_TEXT) {
    throw AppError(ErrorCode::SYS_004, fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type),
                                                   column, sqlite3_column_name(row.get(), column)));
  }
  return row.column_text(column);
}

std::optional<std::string> strict_optional_text(const lib::Statement& row, int column) {
  if (row.column_is_null(column)) return std::nullopt;
  return strict_text(row, column);
}

domain::UtcTime strict_time(const lib::Statement& row, int column) {
  const std::string text = strict_text(row, column);
  auto time = domain::parse_stored_time(text);
  if (!time) {
    throw AppError(ErrorCode::SYS_004, fmt::format("Conversion error from type Text at index: {}, {}", column,
                                                   "unreadable timestamp \"" + text + "\""));
  }
  return *time;
}

}  // namespace

MessageRow read_message_row(const lib::Statement& row) {
  MessageRow out;
  out.id = strict_text(row, 0);
  out.conversation_id = strict_text(row, 1);
  out.role = strict_text(row, 2);
  out.content = strict_text(row, 3);
  out.content_blocks = strict_optional_text(row, 4);
  out.created_at = strict_time(row, 5);
  return out;
}

AiMessage message_from_row(MessageRow row) {
  auto role = da::parse_role(row.role);
  if (!role) throw AppError(ErrorCode::RES_007, fmt::format("Unknown role: {}", row.role));
  AiMessage message;
  message.id = std::move(row.id);
  message.conversation_id = std::move(row.conversation_id);
  message.role = *role;
  message.content = std::move(row.content);
  message.created_at = row.created_at;
  if (row.content_blocks) {
    try {
      message.blocks = da::content_blocks_from_json(*row.content_blocks);
    } catch (const std::exception& e) {
      throw AppError(ErrorCode::RES_007, fmt::format("Failed to parse content_blocks JSON: {}", e.what()));
    }
  }
  return message;
}

std::string content_blocks_to_json(const std::vector<da::ContentBlock>& blocks) {
  return da::content_blocks_to_json(blocks);
}

void insert_message(sqlite3* db, const AiMessage& message) {
  lib::Statement st(db,
                    "INSERT INTO ai_messages (id, conversation_id, role, content, content_blocks, created_at) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  st.bind(1, message.id);
  st.bind(2, message.conversation_id);
  st.bind(3, da::as_str(message.role));
  st.bind(4, message.content);
  if (message.blocks) {
    st.bind(5, da::content_blocks_to_json(*message.blocks));
  } else {
    st.bind_null(5);
  }
  st.bind(6, domain::stored_time(message.created_at));
  st.run();
}

std::vector<AiMessage> select_messages(sqlite3* db, const std::string& conversation_id) {
  lib::Statement st(db, kSelectMessages);
  st.bind(1, conversation_id);
  std::vector<MessageRow> rows;
  while (st.step()) rows.push_back(read_message_row(st));
  std::vector<AiMessage> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(message_from_row(std::move(row)));
  return out;
}

namespace {

// The column's text when it is stored as text; the strict reads refuse anything else.
std::optional<std::string_view> stored_text(sqlite3_stmt* row, int column) {
  if (sqlite3_column_type(row, column) != SQLITE_TEXT) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
  if (text == nullptr) return std::string_view();
  return std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
}

bool append_member(std::string& out, std::string_view name, std::string_view text) {
  out += name;
  return support::json::append_string(out, text);
}

}  // namespace

// Room for the whole answer, taken once: growing a text of tens of MiB by doubling
// holds the old and the new copy at once. Stored bytes plus the keys and the time
// of each message, with a margin for escapes; pages never written stay unused.
std::size_t answer_room(sqlite3* db, const std::string& conversation_id) {
  lib::Statement st(db,
                    "SELECT count(*), total(length(CAST(id AS BLOB)) + length(CAST(conversation_id AS BLOB)) + "
                    "length(CAST(role AS BLOB)) + length(CAST(content AS BLOB)) + "
                    "ifnull(length(CAST(content_blocks AS BLOB)), 0)) FROM ai_messages WHERE conversation_id = ?1");
  st.bind(1, conversation_id);
  if (!st.step()) return 0;
  const auto rows = static_cast<std::size_t>(sqlite3_column_int64(st.get(), 0));
  const auto bytes = static_cast<std::size_t>(sqlite3_column_double(st.get(), 1));
  return bytes + bytes / 8 + rows * 128 + 2;
}

bool write_messages_json(sqlite3* db, const std::string& conversation_id, std::string& out) {
  out.reserve(out.size() + answer_room(db, conversation_id));
  lib::Statement st(db, kSelectMessages);
  st.bind(1, conversation_id);
  support::json::ArrayText list(out);
  while (st.step()) {
    sqlite3_stmt* row = st.get();
    const auto id = stored_text(row, 0);
    const auto conversation = stored_text(row, 1);
    const auto role = stored_text(row, 2);
    const auto content = stored_text(row, 3);
    const bool has_blocks = sqlite3_column_type(row, 4) != SQLITE_NULL;
    const auto blocks = stored_text(row, 4);
    const auto created = stored_text(row, 5);
    if (!id || !conversation || !role || !content || (has_blocks && !blocks) || !created) return false;
    if (!da::parse_role(*role)) return false;
    const auto time = domain::parse_stored_time(*created);
    if (!time) return false;
    std::string& item = list.item();
    if (!append_member(item, R"({"id":)", *id) || !append_member(item, R"(,"conversation_id":)", *conversation) ||
        !append_member(item, R"(,"role":)", *role) || !append_member(item, R"(,"content":)", *content)) {
      return false;
    }
    if (has_blocks) {
      item += R"(,"blocks":)";
      if (!da::append_stored_blocks(item, *blocks)) return false;
    }
    if (!append_member(item, R"(,"created_at":)", domain::rfc3339_utc(*time))) return false;
    item += '}';
  }
  list.close();
  return true;
}

AiConversation read_conversation_row(const lib::Statement& row) {
  AiConversation out;
  out.id = strict_text(row, 0);
  const std::string kind = strict_text(row, 1);
  out.model = strict_text(row, 2);
  out.title = strict_text(row, 3);
  out.connection_id = strict_optional_text(row, 4);
  out.database = strict_optional_text(row, 5);
  out.created_at = strict_time(row, 6);
  out.updated_at = strict_time(row, 7);
  try {
    out.provider_type = da::parse_provider_type(kind);
  } catch (const std::invalid_argument& e) {
    throw AppError(ErrorCode::RES_007, e.what());
  }
  return out;
}

void insert_conversation(sqlite3* db, const AiConversation& c) {
  lib::Statement st(db,
                    "INSERT INTO ai_conversations (id, provider_type, model, title, connection_id, database, "
                    "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  st.bind(1, c.id);
  st.bind(2, da::as_str(c.provider_type));
  st.bind(3, c.model);
  st.bind(4, c.title);
  if (c.connection_id) {
    st.bind(5, *c.connection_id);
  } else {
    st.bind_null(5);
  }
  if (c.database) {
    st.bind(6, *c.database);
  } else {
    st.bind_null(6);
  }
  st.bind(7, domain::stored_time(c.created_at));
  st.bind(8, domain::stored_time(c.updated_at));
  st.run();
}

std::optional<AiConversation> find_conversation(sqlite3* db, const std::string& id) {
  lib::Statement st(db, std::string(kConversationColumns) + " WHERE id = ?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return read_conversation_row(st);
}

void touch_conversation(sqlite3* db, const std::string& id) {
  lib::Statement st(db, "UPDATE ai_conversations SET updated_at = datetime('now') WHERE id = ?1");
  st.bind(1, id);
  st.run();
}

void set_conversation_title(sqlite3* db, const std::string& id, const std::string& title) {
  lib::Statement st(db, "UPDATE ai_conversations SET title = ?2, updated_at = datetime('now') WHERE id = ?1");
  st.bind(1, id);
  st.bind(2, title);
  st.run();
}

std::vector<AiConversation> list_conversations(sqlite3* db, const std::optional<std::string>& connection_id,
                                               const std::optional<std::string>& database) {
  std::string sql = kConversationColumns;
  if (connection_id && database) {
    sql += "\n    WHERE (connection_id = ?1 OR connection_id IS NULL)\n    AND (database = ?2 OR database IS NULL)";
  } else if (connection_id) {
    sql += "\n    WHERE connection_id = ?1 OR connection_id IS NULL";
  }
  sql += "\n    ORDER BY updated_at DESC";
  lib::Statement st(db, sql);
  if (connection_id) st.bind(1, *connection_id);
  if (connection_id && database) st.bind(2, *database);
  std::vector<AiConversation> out;
  while (st.step()) out.push_back(read_conversation_row(st));
  return out;
}

bool delete_conversation(sqlite3* db, const std::string& id) {
  lib::Statement st(db, "DELETE FROM ai_conversations WHERE id = ?1");
  st.bind(1, id);
  st.run();
  return sqlite3_changes(db) > 0;
}

}  // namespace quorvelin::repositories::assistant

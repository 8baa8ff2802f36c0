// The records of saved queries and their folders: the rows of `saved_queries`
// and `query_folders`, their JSON forms and the input forms of the commands.
//
// Row readers throw lib::AppError SYS_004 with a text naming the column when a
// value does not fit its field, so one damaged row fails only its reader.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/store/sqlite_statement.h"
#include "domain/events/timestamp.h"
#include "support/json/decode.h"

namespace quorvelin::domain {

enum class QueryLanguage : std::uint8_t { Sql, Mongodb, Redis, Cql, Elasticsearch };
std::string_view query_language_text(QueryLanguage language);
/// A stored text: lower-cased, then matched; anything else is sql.
QueryLanguage query_language_from_store(std::string_view text);

inline constexpr std::string_view kSavedQueryColumns =
    "id, name, database, query, query_language, description, folder_id, position, tags, "
    "last_executed_at, execution_count, average_execution_time, created_at, updated_at";

struct SavedQuery {
  std::string id;
  std::string name;
  /// The database the query was saved from; a tab reopens on it.
  std::optional<std::string> database;
  std::string query;
  QueryLanguage query_language = QueryLanguage::Sql;
  std::optional<std::string> description;
  std::optional<std::string> folder_id;
  std::optional<std::int32_t> position;
  std::vector<std::string> tags;
  std::optional<UtcTime> last_executed_at;
  std::optional<std::int32_t> execution_count;
  std::optional<std::int32_t> average_execution_time;
  UtcTime created_at{};
  UtcTime updated_at{};

  bool is_favorite() const { return position && *position < 100; }
  /// Reads the fourteen columns in the order of kSavedQueryColumns.
  static SavedQuery from_row(const lib::Statement& row);
  /// Binds the fourteen values at ?1 … ?14 in that order.
  void to_row(lib::Statement& st) const;
  nlohmann::ordered_json to_json() const;
};

/// Tags as compact JSON text; "[]" for none.
std::string tags_text(const std::vector<std::string>& tags);
/// Text that is not a JSON array reads as no tags; elements that are not text are dropped.
std::vector<std::string> tags_from_text(std::string_view text);

/// `data` of queries_create; also of queries_update, where every key is optional.
struct QueryFormData {
  std::optional<std::string> name;
  std::optional<std::string> database;
  std::optional<std::string> query;
  std::optional<QueryLanguage> query_language;
  std::optional<std::string> description;
  std::optional<std::string> folder_id;
  std::optional<std::int32_t> position;
  std::optional<std::vector<std::string>> tags;
};
struct QueryUpdateData : QueryFormData {};

inline constexpr std::string_view kFolderColumns =
    "id, name, parent_id, connection_id, position, expanded, description, color, icon, created_at, updated_at";
inline constexpr std::string_view kDefaultFolderId = "default-uncategorized";

struct QueryFolder {
  std::string id;
  std::string name;
  std::optional<std::string> parent_id;
  std::optional<std::string> connection_id;
  std::optional<std::int32_t> position;
  std::optional<bool> expanded;
  std::optional<std::string> description;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  UtcTime created_at{};
  UtcTime updated_at{};

  static QueryFolder from_row(const lib::Statement& row);
  nlohmann::ordered_json to_json() const;
};

/// `data` of queries_folders_create (name required) and queries_folders_update.
struct QueryFolderFormData {
  std::optional<std::string> name;
  std::optional<std::string> parent_id;
  std::optional<std::string> connection_id;
  std::optional<std::int32_t> position;
  std::optional<bool> expanded;
  std::optional<std::string> description;
  std::optional<std::string> color;
  std::optional<std::string> icon;
};
struct QueryFolderUpdateData : QueryFolderFormData {};

/// Column readers shared by the row readers of this area; each throws SYS_004.
namespace row {
std::string text(const lib::Statement& row, int column);
std::optional<std::string> optional_text(const lib::Statement& row, int column);
std::optional<std::int64_t> optional_int(const lib::Statement& row, int column);
std::int64_t integer(const lib::Statement& row, int column);
std::optional<std::int32_t> optional_i32(const lib::Statement& row, int column);
UtcTime time(const lib::Statement& row, int column);
std::optional<UtcTime> optional_time(const lib::Statement& row, int column);
}  // namespace row

}  // namespace quorvelin::domain

namespace quorvelin::support::json {

template <>
struct EnumWireNames<domain::QueryLanguage> {
  static constexpr std::array<std::string_view, 5> kNames{"sql", "mongodb", "redis", "cql", "elasticsearch"};
};
template <>
struct Decode<domain::QueryFormData> {
  static domain::QueryFormData decode(const Node& node);
};
template <>
struct Decode<domain::QueryUpdateData> {
  static domain::QueryUpdateData decode(const Node& node);
};
template <>
struct Decode<domain::QueryFolderFormData> {
  static domain::QueryFolderFormData decode(const Node& node);
};
template <>
struct Decode<domain::QueryFolderUpdateData> {
  static domain::QueryFolderUpdateData decode(const Node& node);
};

}  // namespace quorvelin::support::json

/*
 * Runs single prepared statements against the metadata store for the connection pool. Each
 * function takes the store's lock, binds its values and holds the guard until it returns. A
 * missing connection is an error to the caller, while a missing setting is an ordinary empty
 * result.
 */
#include "providers/database/utils/pool_store.h"

#include "base/error/app_error.h"
#include "base/store/sqlite_statement.h"

namespace quorvelin::providers::pool_store {

ConnectionRow load_connection_row(const lib::Storage& storage, const std::string& connection_id) {
  auto guard = storage.lock();
  // Columns are read below by position, so a change to this list must shift the indexes too.
  // json_valid comes before json_extract, which fails on malformed JSON, and COALESCE turns a
  // missing key into 0. A row with read_only 0 and config {"readonly": true} therefore loads as
  // read-only.
  lib::Statement stmt(guard.db(),
                      "SELECT id, name, database_type, config, group_id, color, icon, favorite, "
                      // The config's own flag, kept readable for files written before the
                      // column decided, counts as the column does.
                      "read_only OR (json_valid(config) AND COALESCE(json_extract(config, '$.readonly'), 0) = 1), "
                      "notes, "
                      "tags, status, order_index, created_at, updated_at, last_connected FROM connections "
                      "WHERE id = ?1");
  stmt.bind(1, connection_id);
  if (!stmt.step()) throw lib::AppError::from_code(lib::ErrorCode::RES_001);
  ConnectionRow row;
  row.id = stmt.column_text(0);
  row.name = stmt.column_text(1);
  row.database_type = stmt.column_text(2);
  row.config = stmt.column_text(3);
  row.group_id = stmt.column_optional_text(4);
  row.color = stmt.column_optional_text(5);
  row.icon = stmt.column_optional_text(6);
  row.favorite = stmt.column_int64(7) != 0;
  row.read_only = stmt.column_int64(8) != 0;
  row.notes = stmt.column_optional_text(9);
  row.tags = stmt.column_optional_text(10);
  row.status = stmt.column_text(11);
  row.order_index = stmt.column_int64(12);
  row.created_at = stmt.column_text(13);
  row.updated_at = stmt.column_text(14);
  row.last_connected = stmt.column_optional_text(15);
  return row;
}

std::optional<UserSettingRow> read_user_setting(const lib::Storage& storage, const std::string& key) {
  auto guard = storage.lock();
  lib::Statement stmt(guard.db(), "SELECT key, value, updated_at FROM user_settings WHERE key = ?1");
  stmt.bind(1, key);
  if (!stmt.step()) return std::nullopt;
  return UserSettingRow{stmt.column_text(0), stmt.column_text(1), stmt.column_text(2)};
}

void update_last_connected(const lib::Storage& storage, const std::string& connection_id, domain::UtcTime now) {
  std::string stamp = domain::rfc3339_utc(now);
  // Swaps the final "Z" for the numeric offset: "2024-05-01T10:20:30.120Z" becomes
  // "2024-05-01T10:20:30.120+00:00".
  stamp.replace(stamp.size() - 1, 1, "+00:00");
  auto guard = storage.lock();
  lib::Statement stmt(guard.db(), "UPDATE connections SET last_connected = ?2 WHERE id = ?1");
  stmt.bind(1, connection_id);
  stmt.bind(2, stamp);
  // An id with no row matches nothing, and no row is added.
  stmt.run();
}

}  // namespace quorvelin::providers::pool_store

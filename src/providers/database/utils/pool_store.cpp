#include "providers/database/utils/pool_store.h"

#include "lib/store/sqlite_statement.h"

namespace quorvelin::providers::pool_store {

std::optional<UserSettingRow> read_user_setting(const lib::Storage& storage, const std::string& key) {
  auto guard = storage.lock();
  lib::Statement stmt(guard.db(), "SELECT key, value, updated_at FROM user_settings WHERE key = ?1");
  stmt.bind(1, key);
  if (!stmt.step()) return std::nullopt;
  return UserSettingRow{stmt.column_text(0), stmt.column_text(1), stmt.column_text(2)};
}

void update_last_connected(const lib::Storage& storage, const std::string& connection_id, domain::UtcTime now) {
  std::string stamp = domain::rfc3339_utc(now);
  stamp.replace(stamp.size() - 1, 1, "+00:00");
  auto guard = storage.lock();
  lib::Statement stmt(guard.db(), "UPDATE connections SET last_connected = ?2 WHERE id = ?1");
  stmt.bind(1, connection_id);
  stmt.bind(2, stamp);
  stmt.run();
}

}  // namespace quorvelin::providers::pool_store

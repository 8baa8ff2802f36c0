// The metadata-store reads kept with the connection pool: one user setting, one
// stored connection row, and the last-connected time of a connection. Each takes the store's lock for one
// statement; store errors become SYS_004 with the store's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "domain/events/timestamp.h"
#include "base/store/storage.h"

namespace quorvelin::providers::pool_store {

struct UserSettingRow {
  std::string key;
  std::string value;
  std::string updated_at;
};

/// One stored row of `connections`, as the connection service maps it.
struct ConnectionRow {
  std::string id;
  std::string name;
  std::string database_type;
  std::string config;
  std::optional<std::string> group_id;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  bool favorite = false;
  bool read_only = false;
  std::optional<std::string> notes;
  std::optional<std::string> tags;
  std::string status;
  std::int64_t order_index = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_connected;
};

/// RES_001 "Resource not found" when there is no such row.
ConnectionRow load_connection_row(const lib::Storage& storage, const std::string& connection_id);

std::optional<UserSettingRow> read_user_setting(const lib::Storage& storage, const std::string& key);
/// Sets connections.last_connected to `now` as RFC 3339 with a "+00:00" offset.
void update_last_connected(const lib::Storage& storage, const std::string& connection_id, domain::UtcTime now);

}  // namespace quorvelin::providers::pool_store

// The metadata-store reads kept with the connection pool: one user setting, and
// the last-connected time of a connection. Each takes the store's lock for one
// statement; store errors become SYS_004 with the store's text.
#pragma once

#include <optional>
#include <string>

#include "domain/events/timestamp.h"
#include "lib/store/storage.h"

namespace quorvelin::providers::pool_store {

struct UserSettingRow {
  std::string key;
  std::string value;
  std::string updated_at;
};

std::optional<UserSettingRow> read_user_setting(const lib::Storage& storage, const std::string& key);
/// Sets connections.last_connected to `now` as RFC 3339 with a "+00:00" offset.
void update_last_connected(const lib::Storage& storage, const std::string& connection_id, domain::UtcTime now);

}  // namespace quorvelin::providers::pool_store

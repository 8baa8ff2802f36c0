// UserSetting: one row of `user_settings` as the interface sees it, and the two text
// forms of its timestamp.
//
// In the table, `updated_at` is either SQLite's "YYYY-MM-DD HH:MM:SS" (seeded rows) or
// the write time "YYYY-MM-DD HH:MM:SS[.fff|.ffffff|.fffffffff]+00:00" (rows written by
// the settings service). Towards the interface it is RFC 3339 in UTC ending in "Z",
// with the same fraction rule: the fewest of 3, 6 or 9 digits that keep every
// nanosecond, none when zero.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvelin::services {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

struct UserSetting {
  std::string key;
  std::string value;
  Timestamp updated_at;

  /// {"key", "value", "updated_at"} in that order.
  nlohmann::ordered_json to_json() const;
  friend bool operator==(const UserSetting&, const UserSetting&) = default;
};

/// The form written to the table: "2026-12-16 21:02:51.123+00:00".
std::string format_store_time(Timestamp time);
/// The form shown to the interface: "2026-12-16T21:02:51.123Z".
std::string format_rfc3339(Timestamp time);
/// Reads either table form (a "T" or a blank at index 10, optional fraction, optional
/// "Z" or ±HH:MM offset, no offset meaning UTC); absent when the text fits neither.
std::optional<Timestamp> parse_store_time(std::string_view text);

}  // namespace quorvelin::services

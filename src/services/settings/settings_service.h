// SettingsService: the user settings kept as text pairs in `user_settings`.
//
// Values are never interpreted here; each consumer parses its own keys. Every write
// attempt (set, delete, set_many, reset) advances the write generation by exactly one
// after the store lock is released, whether it succeeded or not, so readers that cache
// derived values (the auto-limit cache) can tell they are stale.
//
// Thread safety: one shared instance for the process; all operations may be called
// from any thread. Each takes the store lock for its one unit of work. Errors are
// AppError: store errors as SYS_004, and TX_002 / TX_003 for a many-key write's
// transaction (which then leaves the table as it was).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/store/storage.h"
#include "services/settings/user_setting.h"

namespace quorvelin::services {

using SettingPairs = std::vector<std::pair<std::string, std::string>>;

namespace settings {

/// The pairs `SettingsService::reset` restores, in this order.
extern const std::array<std::pair<std::string_view, std::string_view>, 17> kResetDefaults;

/// Bounds of one stored pair, in bytes.
inline constexpr std::size_t kMaxKeyBytes = 256;
inline constexpr std::size_t kMaxValueBytes = std::size_t{16} << 20;

/// VALID_001 for an empty key, a key or value over its bound, or when `value` is not what `key` holds (a whole number, a number,
/// true/false or a log level for the keys the application reads); other keys
/// take any text.
void check_value(const std::string& key, const std::string& value);

/// The row of `key`, absent when there is none.
std::optional<UserSetting> read_user_setting(const lib::Storage& storage, std::string_view key);
/// Every row, ordered by key.
std::vector<UserSetting> list_all(const lib::Storage& storage);
/// Writes all pairs with one shared `updated_at` inside one DEFERRED transaction;
/// on any failure nothing of the call remains. Does not touch any write generation:
/// callers outside SettingsService advance it themselves.
void upsert_many(const lib::Storage& storage, const SettingPairs& pairs);

}  // namespace settings

/// What the database service derives from `auto_limit.*`, with the write generation
/// it was derived at.
struct AutoLimitCacheEntry {
  std::uint64_t generation = 0;
  std::uint64_t limit = 0;
  bool enabled = false;
};

class SettingsService {
 public:
  explicit SettingsService(std::shared_ptr<const lib::Storage> storage);

  std::optional<UserSetting> get(std::string_view key) const;
  std::vector<UserSetting> list() const;
  /// Upserts one pair outside any explicit transaction; returns the row as written.
  UserSetting set(const std::string& key, const std::string& value);
  /// Removes the key; an absent key is not an error.
  void remove(const std::string& key);
  void set_many(const SettingPairs& pairs);
  /// Restores the 17 defaults (other keys are kept) and returns every row by key.
  std::vector<UserSetting> reset();

  // The six settings commands' results, ready to answer.
  /// The UserSetting object, or null when there is no row.
  nlohmann::ordered_json get_json(std::string_view key) const;
  /// Every stored key mapped to its value text.
  nlohmann::ordered_json list_json() const;
  nlohmann::ordered_json set_json(const std::string& key, const std::string& value);
  /// null
  nlohmann::ordered_json set_many_json(const SettingPairs& pairs);
  /// null
  nlohmann::ordered_json delete_json(const std::string& key);
  /// The array of every UserSetting after the reset, ordered by key.
  nlohmann::ordered_json reset_json();

  std::uint64_t write_generation() const { return write_generation_.load(std::memory_order_acquire); }
  /// For writers outside this service (the MCP lifecycle after its own upsert_many).
  void advance_write_generation() { write_generation_.fetch_add(1); }

  std::optional<AutoLimitCacheEntry> cached_auto_limit() const;
  /// Stores `entry` only while its generation is still the current one; returns
  /// whether it was stored.
  bool store_auto_limit(const AutoLimitCacheEntry& entry);

  const std::shared_ptr<const lib::Storage>& storage() const { return storage_; }

  /// Sets the log's level from the stored "logging.level" (info without a valid
  /// row); every write of the key through this service does the same at once.
  void apply_log_level() const;

 private:
  std::shared_ptr<const lib::Storage> storage_;
  std::atomic<std::uint64_t> write_generation_{0};
  mutable std::shared_mutex auto_limit_mutex_;
  std::optional<AutoLimitCacheEntry> auto_limit_;
};

}  // namespace quorvelin::services

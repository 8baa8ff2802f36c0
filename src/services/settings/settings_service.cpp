/*
 * Keeps user settings as key/value rows in the store, checking values before they are written and
 * applying the stored log level to the logger. Free functions in the settings namespace do the SQL
 * under the storage lock; SettingsService adds validation, the log level and a write generation,
 * and its _json methods wrap the results. Each write attempt that reaches the store advances the
 * generation, which is how store_auto_limit recognises an entry computed before a later write. The
 * log level is applied only after the write has released the storage lock, because it is read back
 * from the store.
 */
#include "services/settings/settings_service.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/error/app_error.h"
#include "support/log/logger.h"

namespace quorvelin::services {
namespace {

using lib::AppError;
using lib::ErrorCode;
using lib::Statement;

constexpr std::string_view kLogLevelKey = "logging.level";

// One statement covers both a new key and an overwrite; excluded is the row that the insert tried
// to add. Parameters are key, value and stamp, in that order.
constexpr const char* kUpsert =
    "INSERT INTO user_settings (key, value, updated_at)\n"
    "VALUES (?1, ?2, ?3)\n"
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at";

Timestamp now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Expects the columns key, value, updated_at in that order, as both SELECTs below name them. A
// stamp that does not parse throws SYS_004, so one such row makes list_all fail as a whole.
UserSetting row_of(const Statement& row) {
  const std::string stamp = row.column_text(2);
  auto time = parse_store_time(stamp);
  if (!time) {
    throw AppError(ErrorCode::SYS_004, "invalid updated_at timestamp \"" + stamp + "\" for setting \"" +
                                           row.column_text(0) + "\"");
  }
  return UserSetting{row.column_text(0), row.column_text(1), *time};
}

// Advances the generation when the write attempt's scope ends, error or not; the
// store lock is always released by then because it lives in an inner scope.
class GenerationBump {
 public:
  explicit GenerationBump(SettingsService& service) : service_(service) {}
  ~GenerationBump() { service_.advance_write_generation(); }
  // A copy would advance the generation a second time for the same write.
  GenerationBump(const GenerationBump&) = delete;
  GenerationBump& operator=(const GenerationBump&) = delete;

 private:
  SettingsService& service_;
};

bool is_whole_number(std::string_view text) {
  // from_chars takes no leading plus, so one is dropped first: "+30" passes, while "+" alone is
  // left empty and fails. The unsigned target rejects a minus sign, an overflow sets ec, and "30s"
  // fails because parsing stops before the end.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint64_t parsed = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

bool is_decimal(const std::string& text) {
  // strtod skips leading blanks, so they have to be refused here. The cast keeps isspace defined
  // for bytes above 127.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())) != 0) return false;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // Stopping early rejects "1.5x"; isfinite rejects "inf", "nan" and an overflow such as "1e999".
  return end == text.c_str() + text.size() && std::isfinite(value) && value >= 0;
}

}  // namespace

namespace settings {

// Throws VALID_001 or returns, without touching the store. Keys missing from kResetDefaults are
// limited in size only, so any value that fits is accepted for them.
void check_value(const std::string& key, const std::string& value) {
  // Every settings_list carries every row, so one oversized pair would weigh on
  // each later read; the value bound leaves room for the editor's kept tabs,
  // which hold all open query text in one setting.
  if (key.empty() || key.size() > kMaxKeyBytes) {
    throw AppError(ErrorCode::VALID_001,
                   fmt::format("A setting key must be 1 to {} bytes long; this one is {} bytes", kMaxKeyBytes,
                               key.size()));
  }
  if (value.size() > kMaxValueBytes) {
    throw AppError(ErrorCode::VALID_001,
                   fmt::format("The value of setting \"{}\" is {} bytes; a setting holds at most {} bytes (16 MiB)",
                               key, value.size(), kMaxValueBytes));
  }
  // Stays empty while the value is acceptable; each check below fills it with the wording for the
  // shared throw at the end.
  std::string_view expected;
  // Handled apart from the table, since its default "info" is neither a boolean nor has a dot and
  // would otherwise demand a whole number.
  if (key == "logging.level") {
    if (!support::log::parse_level(value)) expected = "one of trace, debug, info, warn, error, off";
  } else {
    // A key the application reads holds what its default holds; a reader
    // given anything else would fall back silently or fail later, away from
    // the setting that caused it.
    for (const auto& [known, fallback] : kResetDefaults) {
      if (known != key) continue;
      // The text of the default decides the kind. "2.0" has a dot, so reconnect.backoff_multiplier
      // takes "3" or "1.5"; "500" has none, so auto_limit.limit refuses "500.0".
      if (fallback == "true" || fallback == "false") {
        if (value != "true" && value != "false") expected = "true or false";
      } else if (fallback.find('.') != std::string_view::npos) {
        if (!is_decimal(value)) expected = "a number";
      } else if (!is_whole_number(value)) {
        expected = "a whole number";
      }
    }
  }
  if (!expected.empty()) {
    throw AppError(ErrorCode::VALID_001,
                   fmt::format("Invalid value \"{}\" for setting \"{}\": expected {}", value, key, expected));
  }
}

// Used both by reset and by check_value, so the spelling of a default matters: "2" in place of
// "2.0" would make the multiplier refuse fractions. Keep the array size equal to the number of
// entries; a larger one would add empty pairs, which reset would then write.
const std::array<std::pair<std::string_view, std::string_view>, 17> kResetDefaults{{
    {"pool.lease_duration_ms", "3600000"},
    {"pool.ping_timeout_secs", "10"},
    {"pool.heartbeat_interval_secs", "30"},
    {"session.cleanup_interval_secs", "600"},
    {"session.inactivity_threshold_secs", "1800"},
    {"reconnect.max_attempts", "5"},
    {"reconnect.initial_delay_ms", "1000"},
    {"reconnect.max_delay_ms", "30000"},
    {"reconnect.backoff_multiplier", "2.0"},
    {"logging.level", "info"},
    {"logging.show_elapsed_time", "true"},
    {"logging.show_file", "false"},
    {"logging.show_line_number", "true"},
    {"auto_limit.enabled", "true"},
    {"auto_limit.limit", "500"},
    {"export.chunk_size", "1000"},
    {"open_table.streaming_enabled", "true"},
}};

std::optional<UserSetting> read_user_setting(const lib::Storage& storage, std::string_view key) {
  // Declared before the query, so the statement is destroyed before the lock is released.
  auto guard = storage.lock();
  Statement query(guard.db(), "SELECT key, value, updated_at FROM user_settings WHERE key = ?1");
  query.bind(1, key);
  if (!query.step()) return std::nullopt;
  return row_of(query);
}

std::vector<UserSetting> list_all(const lib::Storage& storage) {
  auto guard = storage.lock();
  Statement query(guard.db(), "SELECT key, value, updated_at FROM user_settings ORDER BY key");
  std::vector<UserSetting> rows;
  while (query.step()) rows.push_back(row_of(query));
  return rows;
}

// Writes all pairs in one transaction with one shared stamp. Values are not checked here; set_many
// does that beforehand, and reset passes only the defaults. If a key occurs twice, the later value
// wins through the upsert.
void upsert_many(const lib::Storage& storage, const SettingPairs& pairs) {
  const std::string stamp = format_store_time(now());
  auto guard = storage.lock();
  lib::Transaction tx(guard, lib::TransactionMode::Deferred);
  {
    // The block ends the statement's life before the commit.
    Statement upsert(guard.db(), kUpsert);
    for (const auto& [key, value] : pairs) {
      // SQLite refuses new bindings on a statement that has run until it is reset.
      upsert.reset();
      upsert.bind(1, key).bind(2, value).bind(3, stamp);
      upsert.run();
    }
  }
  tx.commit();
}

}  // namespace settings

SettingsService::SettingsService(std::shared_ptr<const lib::Storage> storage) : storage_(std::move(storage)) {}

std::optional<UserSetting> SettingsService::get(std::string_view key) const {
  return settings::read_user_setting(*storage_, key);
}

std::vector<UserSetting> SettingsService::list() const { return settings::list_all(*storage_); }

UserSetting SettingsService::set(const std::string& key, const std::string& value) {
  // Checked before the bump exists, so a refused value leaves the generation unchanged.
  settings::check_value(key, value);
  GenerationBump bump(*this);
  const Timestamp time = now();
  {
    auto guard = storage_->lock();
    Statement upsert(guard.db(), kUpsert);
    upsert.bind(1, key).bind(2, value).bind(3, format_store_time(time));
    upsert.run();
  }
  // Runs after the inner block has released the storage lock, because apply_log_level takes that
  // lock again through get().
  if (key == kLogLevelKey) apply_log_level();
  return UserSetting{key, value, time};
}

// Deleting a key that has no row is not an error, and it still advances the generation. Without a
// logging.level row the level falls back to Info.
void SettingsService::remove(const std::string& key) {
  {
    GenerationBump bump(*this);
    auto guard = storage_->lock();
    Statement del(guard.db(), "DELETE FROM user_settings WHERE key = ?1");
    del.bind(1, key);
    del.run();
  }
  if (key == kLogLevelKey) apply_log_level();
}

void SettingsService::set_many(const SettingPairs& pairs) {
  // The whole batch is checked before anything is written, so one bad pair leaves the store and
  // the generation as they were.
  for (const auto& [key, value] : pairs) settings::check_value(key, value);
  {
    GenerationBump bump(*this);
    settings::upsert_many(*storage_, pairs);
  }
  for (const auto& [key, value] : pairs) {
    if (key == kLogLevelKey) {
      apply_log_level();
      // Once is enough even if the key is repeated, since the level is read from the store and not
      // from the pair.
      break;
    }
  }
}

// Overwrites only the keys in kResetDefaults; rows under other keys stay and appear in the
// returned list.
std::vector<UserSetting> SettingsService::reset() {
  {
    GenerationBump bump(*this);
    SettingPairs defaults;
    for (const auto& [key, value] : settings::kResetDefaults) defaults.emplace_back(key, value);
    settings::upsert_many(*storage_, defaults);
  }
  apply_log_level();
  return settings::list_all(*storage_);
}

// A missing row and a level that does not parse both end as Info.
void SettingsService::apply_log_level() const {
  std::optional<support::log::Level> level;
  if (auto row = get(kLogLevelKey)) level = support::log::parse_level(row->value);
  support::log::set_level(level.value_or(support::log::Level::Info));
}

nlohmann::ordered_json SettingsService::get_json(std::string_view key) const {
  auto row = get(key);
  return row ? row->to_json() : nlohmann::ordered_json(nullptr);
}

// Maps each key to its value and drops the stamps, whereas reset_json returns full rows.
nlohmann::ordered_json SettingsService::list_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const UserSetting& row : list()) out[row.key] = row.value;
  return out;
}

nlohmann::ordered_json SettingsService::set_json(const std::string& key, const std::string& value) {
  return set(key, value).to_json();
}

nlohmann::ordered_json SettingsService::set_many_json(const SettingPairs& pairs) {
  set_many(pairs);
  return nullptr;
}

nlohmann::ordered_json SettingsService::delete_json(const std::string& key) {
  remove(key);
  return nullptr;
}

nlohmann::ordered_json SettingsService::reset_json() {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const UserSetting& row : reset()) out.push_back(row.to_json());
  return out;
}

std::optional<AutoLimitCacheEntry> SettingsService::cached_auto_limit() const {
  // Readers share the lock; the entry is copied out before it is released.
  std::shared_lock lock(auto_limit_mutex_);
  return auto_limit_;
}

bool SettingsService::store_auto_limit(const AutoLimitCacheEntry& entry) {
  std::unique_lock lock(auto_limit_mutex_);
  // Refuses an entry whose source settings may have changed since it was computed: if it was
  // computed at generation 4 and a write has moved the counter to 5, it is dropped and the cache
  // keeps what it had.
  if (entry.generation != write_generation()) return false;
  auto_limit_ = entry;
  return true;
}

}  // namespace quorvelin::services

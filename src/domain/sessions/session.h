// Session: one editor session (caller-chosen id, bound connection, last known
// state of its transaction), kept in memory only, and its JSON form.
//
// Plain value type; no locking of its own. Never throws except on allocation.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvelin::domain {

enum class TransactionState : std::uint8_t { Idle = 0, Active = 1, Committed = 2, RolledBack = 3 };

/// "idle", "active", "committed", "rolledback".
std::string_view transaction_state_name(TransactionState state);

/// RFC 3339 UTC text with the offset "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string rfc3339_offset(std::chrono::system_clock::time_point time);

struct Session {
  std::string session_id;
  std::optional<std::string> connection_id;
  TransactionState transaction_state = TransactionState::Idle;
  std::chrono::system_clock::time_point created_at{};
  std::chrono::system_clock::time_point last_activity{};

  /// last_activity strictly earlier than now - threshold.
  bool is_inactive(std::int64_t threshold_seconds, std::chrono::system_clock::time_point now) const;
  void bind_connection(std::string connection, std::chrono::system_clock::time_point now);

  nlohmann::ordered_json to_json() const;
};

}  // namespace quorvelin::domain

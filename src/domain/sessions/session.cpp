/*
 * Turns a session into JSON and decides when it has gone quiet. Both timestamps pass through one
 * formatter that changes the UTC suffix, and binding a connection refreshes the time that the
 * inactivity check compares.
 */
#include "domain/sessions/session.h"

#include "domain/events/timestamp.h"

namespace quorvelin::domain {

std::string_view transaction_state_name(TransactionState state) {
  switch (state) {
    case TransactionState::Idle: return "idle";
    case TransactionState::Active: return "active";
    case TransactionState::Committed: return "committed";
    case TransactionState::RolledBack: return "rolledback";
  }
  // Reached only by a value outside the four enumerators, such as one cast from an integer.
  return "idle";
}

std::string rfc3339_offset(std::chrono::system_clock::time_point time) {
  std::string text = rfc3339_utc(time);
  // Only the final Z is swapped: "10:15:30.120Z" becomes "10:15:30.120+00:00", the fraction
  // untouched.
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

bool Session::is_inactive(std::int64_t threshold_seconds, std::chrono::system_clock::time_point now) const {
  return last_activity < now - std::chrono::seconds(threshold_seconds);
}

void Session::bind_connection(std::string connection, std::chrono::system_clock::time_point now) {
  connection_id = std::move(connection);
  last_activity = now;
}

nlohmann::ordered_json Session::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["session_id"] = session_id;
  // An unbound session still carries the key, with null as its value.
  out["connection_id"] = connection_id ? nlohmann::ordered_json(*connection_id) : nlohmann::ordered_json(nullptr);
  out["transaction_state"] = transaction_state_name(transaction_state);
  out["created_at"] = rfc3339_offset(created_at);
  out["last_activity"] = rfc3339_offset(last_activity);
  return out;
}

}  // namespace quorvelin::domain

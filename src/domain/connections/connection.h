// A saved connection (Connection), its stored status, and the argument records of
// the create/update (ConnectionFormData) and patch (ConnectionPatchData) commands.
//
// Thread safety: plain values. Errors: the readers throw support::json::JsonError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/connections/connection_config.h"
#include "domain/connections/timestamp.h"

namespace quorvelin::domain {

enum class ConnectionStatus : std::uint8_t { Active, Inactive, Error };
std::string_view wire_name(ConnectionStatus status);
/// "active" and "error" exactly; anything else is inactive.
ConnectionStatus parse_connection_status(std::string_view text);

struct Connection {
  std::string id;
  std::string name;
  DatabaseType type = DatabaseType::Postgresql;
  ConnectionConfig config;
  OptText group_id;
  OptText color;
  OptText icon;
  bool favorite = false;
  bool read_only = false;
  std::optional<Timestamp> last_connected;
  OptText notes;
  std::optional<std::vector<std::string>> tags;
  ConnectionStatus status = ConnectionStatus::Inactive;
  std::int32_t order_index = 0;
  Timestamp created_at{};
  Timestamp updated_at{};

  /// The page's JSON form (call config.redact_secrets() first where it goes there).
  Json to_json() const;
};

struct ConnectionFormData {
  std::string name;
  DatabaseType type = DatabaseType::Postgresql;
  ConnectionConfig config;
  OptText group_id;
  OptText color;
  OptText icon;
  std::optional<bool> favorite;
  std::optional<bool> read_only;
  OptText notes;
  std::optional<std::vector<std::string>> tags;

  static ConnectionFormData from_json(const Json& value);
  /// The form that rewrites a connection with its own values.
  static ConnectionFormData from_connection(const Connection& connection);
};

struct ConnectionPatchData {
  OptText name;
  OptText color;
  OptText icon;
  std::optional<bool> favorite;
  std::optional<bool> read_only;
  OptText notes;
  std::optional<std::vector<std::string>> tags;

  static ConnectionPatchData from_json(const Json& value);
};


}  // namespace quorvelin::domain

#include "domain/connections/connection.h"

#include <array>

namespace quorvelin::domain {

std::string_view wire_name(ConnectionStatus status) {
  switch (status) {
    case ConnectionStatus::Active: return "active";
    case ConnectionStatus::Error: return "error";
    case ConnectionStatus::Inactive: break;
  }
  return "inactive";
}

ConnectionStatus parse_connection_status(std::string_view text) {
  if (text == "active") return ConnectionStatus::Active;
  if (text == "error") return ConnectionStatus::Error;
  return ConnectionStatus::Inactive;
}

std::optional<std::vector<std::string>> read_opt_string_list(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return read_string_list(value);
}

Json Connection::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  out["type"] = wire_name(type);
  out["config"] = config.to_json();
  if (group_id) out["groupId"] = *group_id;
  if (color) out["color"] = *color;
  if (icon) out["icon"] = *icon;
  out["favorite"] = favorite;
  out["readOnly"] = read_only;
  if (last_connected) out["lastConnected"] = format_timestamp(*last_connected);
  if (notes) out["notes"] = *notes;
  if (tags) out["tags"] = *tags;
  out["status"] = wire_name(status);
  out["orderIndex"] = order_index;
  out["createdAt"] = format_timestamp(created_at);
  out["updatedAt"] = format_timestamp(updated_at);
  return out;
}

ConnectionFormData ConnectionFormData::from_json(const Json& value) {
  static constexpr std::array<std::string_view, 10> kKeys = {"name",  "type",     "config",   "groupId", "color",
                                                             "icon",  "favorite", "readOnly", "notes",   "tags"};
  ConnectionFormData f;
  std::array<bool, 3> required{};
  ObjectReader(value, "struct ConnectionFormData").for_each(kKeys, [&](std::size_t i, const Json& v) {
    switch (i) {
      case 0: f.name = read_string(v); required[0] = true; break;
      case 1: f.type = read_database_type(v); required[1] = true; break;
      case 2: f.config = ConnectionConfig::from_json(v); required[2] = true; break;
      case 3: f.group_id = read_opt_string(v); break;
      case 4: f.color = read_opt_string(v); break;
      case 5: f.icon = read_opt_string(v); break;
      case 6: f.favorite = read_opt_bool(v); break;
      case 7: f.read_only = read_opt_bool(v); break;
      case 8: f.notes = read_opt_string(v); break;
      case 9: f.tags = read_opt_string_list(v); break;
    }
  });
  for (std::size_t i = 0; i < required.size(); ++i) {
    if (!required[i]) fail_missing(kKeys[i]);
  }
  return f;
}

ConnectionFormData ConnectionFormData::from_connection(const Connection& c) {
  ConnectionFormData f;
  f.name = c.name;
  f.type = c.type;
  f.config = c.config;
  f.group_id = c.group_id;
  f.color = c.color;
  f.icon = c.icon;
  f.favorite = c.favorite;
  f.read_only = c.read_only;
  f.notes = c.notes;
  f.tags = c.tags;
  return f;
}

ConnectionPatchData ConnectionPatchData::from_json(const Json& value) {
  static constexpr std::array<std::string_view, 7> kKeys = {"name", "color", "icon", "favorite",
                                                            "readOnly", "notes", "tags"};
  ConnectionPatchData p;
  ObjectReader(value, "struct ConnectionPatchData").for_each(kKeys, [&](std::size_t i, const Json& v) {
    switch (i) {
      case 0: p.name = read_opt_string(v); break;
      case 1: p.color = read_opt_string(v); break;
      case 2: p.icon = read_opt_string(v); break;
      case 3: p.favorite = read_opt_bool(v); break;
      case 4: p.read_only = read_opt_bool(v); break;
      case 5: p.notes = read_opt_string(v); break;
      case 6: p.tags = read_opt_string_list(v); break;
    }
  });
  return p;
}

}  // namespace quorvelin::domain

/*
 * Turns saved connections into the JSON the page reads, and command arguments into form and patch
 * records. Reading goes through json::decode with a json::Record that ties each key to a field of
 * a local record; writing builds an object by hand in a fixed key order. The config block is
 * handed to ConnectionConfig in both directions, so its secrets are written as they stand at that
 * moment.
 */
#include "domain/connections/connection.h"

namespace quorvelin::domain {
namespace json = support::json;

std::string_view wire_name(ConnectionStatus status) {
  switch (status) {
    case ConnectionStatus::Active: return "active";
    case ConnectionStatus::Error: return "error";
    case ConnectionStatus::Inactive: break;
  }
  // Also reached by a value outside the three enumerators, so the caller gets a valid name in that
  // case too.
  return "inactive";
}

ConnectionStatus parse_connection_status(std::string_view text) {
  if (text == "active") return ConnectionStatus::Active;
  if (text == "error") return ConnectionStatus::Error;
  return ConnectionStatus::Inactive;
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
  return json::decode(value, [](const json::Node& node) {
    ConnectionFormData f;
    json::Record("ConnectionFormData")
        .required("name", f.name)
        .required("type", f.type)
        .required("config", f.config)
        .optional("groupId", f.group_id)
        .optional("color", f.color)
        .optional("icon", f.icon)
        .optional("favorite", f.favorite)
        .optional("readOnly", f.read_only)
        .optional("notes", f.notes)
        .optional("tags", f.tags)
        .decode(node);
    return f;
  });
}

// The id, status, order index and timestamps have no field in the form and are dropped. favorite
// and read_only come out as set optionals, so a false is carried as a value, not as absent.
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

// No key is required, so {} gives an empty patch. A null reads like an absent key: both leave the
// optional empty.
ConnectionPatchData ConnectionPatchData::from_json(const Json& value) {
  return json::decode(value, [](const json::Node& node) {
    ConnectionPatchData p;
    json::Record("ConnectionPatchData")
        .optional("name", p.name)
        .optional("color", p.color)
        .optional("icon", p.icon)
        .optional("favorite", p.favorite)
        .optional("readOnly", p.read_only)
        .optional("notes", p.notes)
        .optional("tags", p.tags)
        .decode(node);
    return p;
  });
}

}  // namespace quorvelin::domain

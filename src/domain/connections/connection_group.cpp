#include "domain/connections/connection_group.h"

namespace quorvelin::domain {
namespace json = support::json;

Json ConnectionGroup::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  if (description) out["description"] = *description;
  if (color) out["color"] = *color;
  if (icon) out["icon"] = *icon;
  out["expanded"] = expanded;
  if (parent_id) out["parentId"] = *parent_id;
  out["order"] = order;
  out["createdAt"] = format_timestamp(created_at);
  out["updatedAt"] = format_timestamp(updated_at);
  Json list = Json::array();
  for (const auto& c : connections) list.push_back(c.to_json());
  out["connections"] = std::move(list);
  if (children) {
    Json kids = Json::array();
    for (const auto& g : *children) kids.push_back(g.to_json());
    out["children"] = std::move(kids);
  }
  return out;
}

GroupFormData GroupFormData::from_json(const Json& value) {
  return json::decode(value, [](const json::Node& node) {
    GroupFormData f;
    // The has-flags tell a key given as null from a key given a value.
    auto opt = [](std::optional<std::string>& out, bool& given) {
      return [&out, &given](const json::Node& n) {
        out = n.as<std::optional<std::string>>();
        given = !n.is_null();
      };
    };
    using Presence = json::Record::Presence;
    json::Record("GroupFormData")
        .required("name", f.name)
        .field("description", Presence::Optional, opt(f.description, f.has_description))
        .field("parentId", Presence::Optional, opt(f.parent_id, f.has_parent_id))
        .field("color", Presence::Optional, opt(f.color, f.has_color))
        .field("icon", Presence::Optional, opt(f.icon, f.has_icon))
        .field("order", Presence::Optional,
               [&f](const json::Node& n) {
                 f.order = n.as<std::optional<std::int32_t>>();
                 f.has_order = !n.is_null();
               })
        .decode(node);
    return f;
  });
}

Json ConnectionTree::to_json() const {
  Json out = Json::object();
  Json list = Json::array();
  for (const auto& g : groups) list.push_back(g.to_json());
  out["groups"] = std::move(list);
  Json ungrouped = Json::array();
  for (const auto& c : ungrouped_connections) ungrouped.push_back(c.to_json());
  out["ungroupedConnections"] = std::move(ungrouped);
  return out;
}

Json ConnectionTag::to_json() const {
  return Json{{"id", id}, {"label", label}, {"color", color},
              {"createdAt", format_timestamp(created_at)}, {"updatedAt", format_timestamp(updated_at)}};
}

ConnectionTagFormData ConnectionTagFormData::from_json(const Json& value) {
  return json::decode(value, [](const json::Node& node) {
    ConnectionTagFormData f;
    json::Record("ConnectionTagFormData").required("label", f.label).required("color", f.color).decode(node);
    return f;
  });
}

}  // namespace quorvelin::domain

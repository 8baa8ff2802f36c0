#include "domain/connections/connection_group.h"

#include <array>

namespace quorvelin::domain {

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
  static constexpr std::array<std::string_view, 6> kKeys = {"name", "description", "parentId", "color", "icon", "order"};
  GroupFormData f;
  bool has_name = false;
  ObjectReader(value, "struct GroupFormData").for_each(kKeys, [&](std::size_t i, const Json& v) {
    switch (i) {
      case 0: f.name = read_string(v); has_name = true; break;
      case 1: f.description = read_opt_string(v); f.has_description = !v.is_null(); break;
      case 2: f.parent_id = read_opt_string(v); f.has_parent_id = !v.is_null(); break;
      case 3: f.color = read_opt_string(v); f.has_color = !v.is_null(); break;
      case 4: f.icon = read_opt_string(v); f.has_icon = !v.is_null(); break;
      case 5: f.order = read_opt_i32(v); f.has_order = !v.is_null(); break;
    }
  });
  if (!has_name) fail_missing("name");
  return f;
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
  static constexpr std::array<std::string_view, 2> kKeys = {"label", "color"};
  ConnectionTagFormData f;
  std::array<bool, 2> seen{};
  ObjectReader(value, "struct ConnectionTagFormData").for_each(kKeys, [&](std::size_t i, const Json& v) {
    seen[i] = true;
    (i == 0 ? f.label : f.color) = read_string(v);
  });
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (!seen[i]) fail_missing(kKeys[i]);
  }
  return f;
}

}  // namespace quorvelin::domain

/*
 * Writes connection groups, tags and the whole group tree as JSON, and reads the form data for
 * groups and tags. A lone group is built by a recursive to_json(), while a tree is written
 * straight to text by tree_text(), which keeps its own stack so that depth costs no call frames.
 * That writer takes each group's flat part from ConnectionGroup::to_json() and cuts its tail, so
 * the key order there matters to both.
 */
#include "domain/connections/connection_group.h"

#include "support/json/answer_space.h"
#include "support/json/array_text.h"

namespace quorvelin::domain {
namespace json = support::json;

// Unset optional keys are left out rather than written as null. When children is unset,
// "connections" has to stay the last key, because append_group_head() cuts the text right after
// it.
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
                 // opt() binds string fields only, so the number repeats its rule: null leaves
                 // order empty and has_order false.
                 f.order = n.as<std::optional<std::int32_t>>();
                 f.has_order = !n.is_null();
               })
        .decode(node);
    return f;
  });
}

namespace {

// Connections written one at a time, each item's small tree dropped before the next.
void append_connections(std::string& out, const std::vector<Connection>& connections) {
  json::ArrayText list(out);
  for (const auto& c : connections) list.add(c.to_json());
  list.close();
}

// The group's object up to its connections, without its children and without the
// closing brace; its connections come from `texts` when given.
void append_group_head(std::string& out, const ConnectionGroup& g, const ConnectionTreeTexts* texts) {
  // Copying g itself would copy its connections and its whole subtree, so the plain fields are
  // copied one by one. A field added to ConnectionGroup::to_json() has to be added here too, or
  // the tree's text shows its default.
  ConnectionGroup flat;
  flat.id = g.id;
  flat.name = g.name;
  flat.description = g.description;
  flat.color = g.color;
  flat.icon = g.icon;
  flat.expanded = g.expanded;
  flat.parent_id = g.parent_id;
  flat.order = g.order;
  flat.created_at = g.created_at;
  flat.updated_at = g.updated_at;
  // `"connections":[]}` ends the flat group's text: the list is written in place of
  // its last three characters.
  json::append_dump(out, flat.to_json());
  out.resize(out.size() - 3);
  if (texts == nullptr) {
    append_connections(out, g.connections);
    return;
  }
  out += '[';
  // An entry holds bare items, hence the brackets around it; a group without an entry gets an
  // empty list.
  if (auto it = texts->by_group.find(g.id); it != texts->by_group.end()) out += it->second;
  out += ']';
}

std::string tree_text(const std::vector<ConnectionGroup>& groups, const std::vector<Connection>& ungrouped,
                      const ConnectionTreeTexts* texts) {
  // The deep member goes last: a reader that keeps member order (nlohmann's
  // ordered_json) copies the members before it whenever the object grows.
  std::string out;
  support::json::reserve_answer_space(out);
  out += R"({"ungroupedConnections":)";
  if (texts == nullptr) {
    append_connections(out, ungrouped);
  } else {
    out += '[';
    out += texts->ungrouped;
    out += ']';
  }
  out += R"(,"groups":[)";
  struct Frame {
    const std::vector<ConnectionGroup>* list;
    std::size_t next;
  };
  // For groups A (with child B) and C: A's head opens its children and pushes a frame, B is
  // written and closed, the spent frame adds ] and then } for A, and C follows after a comma. The
  // last pop finds the stack empty and adds only ], leaving the outer object to the final brace.
  std::vector<Frame> stack{{&groups, 0}};
  while (!stack.empty()) {
    if (stack.back().next == stack.back().list->size()) {
      stack.pop_back();
      out += ']';
      if (!stack.empty()) out += '}';  // the group whose children these were
      continue;
    }
    // g refers into the group list, not into the stack, so the push_back() below cannot invalidate
    // it.
    const ConnectionGroup& g = (*stack.back().list)[stack.back().next];
    if (stack.back().next++ > 0) out += ',';
    append_group_head(out, g, texts);
    if (g.children) {
      out += R"(,"children":[)";
      stack.push_back({&*g.children, 0});
    } else {
      out += '}';
    }
  }
  out += '}';
  return out;
}

}  // namespace

// Children are moved to pending before their parent is destroyed, so no group takes a nested chain
// down with it: for A > B > C, pending holds A, then B, then C.
ConnectionTree::~ConnectionTree() {
  std::vector<ConnectionGroup> pending = std::move(groups);
  while (!pending.empty()) {
    ConnectionGroup g = std::move(pending.back());
    pending.pop_back();
    if (!g.children) continue;
    for (auto& child : *g.children) pending.push_back(std::move(child));
    g.children.reset();
  }
}

std::string ConnectionTree::to_json_text() const { return tree_text(groups, ungrouped_connections, nullptr); }

std::string ConnectionTree::to_json_text(const ConnectionTreeTexts& texts) const {
  return tree_text(groups, ungrouped_connections, &texts);
}

Json ConnectionTree::to_json() const { return Json::parse(to_json_text()); }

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

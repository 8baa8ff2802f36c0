// Connection groups (the catalogue's folders), their form data, the tree of the whole
// catalogue, and tags.
//
// Thread safety: plain values. Errors: the readers throw support::json::JsonError.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "domain/connections/connection.h"

namespace quorvelin::domain {

struct ConnectionGroup {
  std::string id;
  std::string name;
  OptText description;
  OptText color;
  OptText icon;
  bool expanded = false;
  OptText parent_id;
  std::int32_t order = 0;
  Timestamp created_at{};
  Timestamp updated_at{};
  std::vector<Connection> connections;
  std::optional<std::vector<ConnectionGroup>> children;

  /// Connections are written as they are (redact them first).
  Json to_json() const;
};

struct GroupFormData {
  std::string name;
  OptText description;
  OptText parent_id;
  OptText color;
  OptText icon;
  std::optional<std::int32_t> order;
  // Which keys the caller sent, so that an update can keep the others.
  bool has_description = false, has_parent_id = false, has_color = false, has_icon = false, has_order = false;

  static GroupFormData from_json(const Json& value);
};

/// The connections of a tree as their JSON texts, each list's items joined by
/// commas without brackets: the ungrouped ones, and each group's by its id.
struct ConnectionTreeTexts {
  std::string ungrouped;
  std::unordered_map<std::string, std::string> by_group;
};

/// Groups may nest to any depth a store holds (100,000 levels and more): the
/// tree is released and written without recursion.
struct ConnectionTree {
  std::vector<ConnectionGroup> groups;
  std::vector<Connection> ungrouped_connections;

  ConnectionTree() = default;
  ConnectionTree(const ConnectionTree&) = default;
  ConnectionTree(ConnectionTree&&) noexcept = default;
  ConnectionTree& operator=(const ConnectionTree&) = default;
  ConnectionTree& operator=(ConnectionTree&&) noexcept = default;
  ~ConnectionTree();

  /// The JSON text of to_json(), written level by level.
  std::string to_json_text() const;
  /// The same text with every list of connections taken from `texts` (the groups'
  /// own lists are not read); a group without an entry has none.
  std::string to_json_text(const ConnectionTreeTexts& texts) const;
  Json to_json() const;
};

struct ConnectionTag {
  std::string id;
  std::string label;
  std::string color;
  Timestamp created_at{};
  Timestamp updated_at{};

  Json to_json() const;
};

struct ConnectionTagFormData {
  std::string label;
  std::string color;

  static ConnectionTagFormData from_json(const Json& value);
};

}  // namespace quorvelin::domain

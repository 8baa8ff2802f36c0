// Groups, the catalogue tree and moves of ConnectionService.
#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>

#include "domain/connections/uuid.h"
#include "base/error/app_error.h"
#include "services/connections/connection_service.h"

#include "support/json/answer_space.h"
#include "support/json/array_text.h"

namespace quorvelin::services::connections {

using domain::format_timestamp;
using domain::now_utc;
using lib::AppError;
using lib::ErrorCode;
using repositories::ConnectionRepository;
using repositories::Statement;
using repositories::Transaction;

namespace {

// map_group() reads these columns by position, 0 to 9, so a change in their order or number must
// be made there as well. The trailing space lets callers append their FROM clause.
constexpr const char* kGroupSelect =
    "SELECT id, name, description, color, icon, expanded, parent_id, order_index, created_at, updated_at ";

// Text that cannot be parsed throws and names the text, instead of yielding a made-up time; the
// read that met the row fails with it.
domain::Timestamp group_time(const Statement& s, int column) {
  const std::string text = s.text(column);
  auto t = domain::parse_timestamp(text);
  if (!t) throw AppError(ErrorCode::SYS_004, "invalid timestamp in connection_groups: " + text);
  return *t;
}

// The statement must stand on a row, so callers check step() first. Children and connections are
// not filled in here.
ConnectionGroup map_group(const Statement& s) {
  ConnectionGroup g;
  g.id = s.text(0);
  g.name = s.text(1);
  g.description = s.opt_text(2);
  g.color = s.opt_text(3);
  g.icon = s.opt_text(4);
  g.expanded = s.integer(5) != 0;
  g.parent_id = s.opt_text(6);
  g.order = static_cast<std::int32_t>(s.integer(7));
  g.created_at = group_time(s, 8);
  g.updated_at = group_time(s, 9);
  return g;
}

// Throws, which suits the single create and update. create_groups() makes the same test itself,
// because there a blank name belongs in the entry's outcome.
void check_group_name(const std::string& name) {
  if (is_blank(name)) throw AppError(ErrorCode::VALID_004, "Group name cannot be empty");
}

// One item of an ordered list, a connection or a group. At the top level both kinds share one
// sequence, and the kind is not recorded, so renumber() has to ask the store for it.
struct Sibling {
  std::string id;
  std::int32_t order;
};

// The SQL must select the id and then the order value, sorted by that value, because
// choose_order() relies on sorted siblings. Callers hold the store lock and a transaction.
std::vector<Sibling> read_siblings(repositories::CatalogueStore& store, const std::string& sql,
                                   const std::vector<std::string>& params) {
  Statement stmt(store, sql);
  // Parameters count from 1 and the vector from 0.
  for (std::size_t i = 0; i < params.size(); ++i) stmt.bind(static_cast<int>(i + 1), params[i]);
  std::vector<Sibling> out;
  while (stmt.step()) out.push_back({stmt.text(0), static_cast<std::int32_t>(stmt.integer(1))});
  return out;
}

// Ungrouped connections then top-level groups, stable-sorted: connections win ties.
std::vector<Sibling> join_top_level(std::vector<Sibling> connections, std::vector<Sibling> groups) {
  connections.insert(connections.end(), groups.begin(), groups.end());
  std::stable_sort(connections.begin(), connections.end(), [](const Sibling& a, const Sibling& b) { return a.order < b.order; });
  return connections;
}

// The new value and the place in the sibling set the move means; a renumber goes by
// the place, since the value can equal a neighbour's.
struct Placement {
  // Kept in 64 bits, so that adding 100 or summing two neighbours near the 32-bit limit does not
  // overflow.
  std::int64_t value;
  // An index into the siblings without the moved item, from 0 to their number; the number itself
  // means after the last.
  std::size_t slot;
};

// The siblings come sorted and without the moved item, while the index may still count that item.
// Example: A, B, C, D stand at 100 to 400 and A moves to index 2. The siblings are 200, 300, 400
// and none lies below A's 100, so i becomes 1 and A gets (200 + 300) / 2 = 250, just before C.
Placement choose_order(const std::vector<Sibling>& s, std::optional<std::int32_t> index, std::int32_t current) {
  const auto n = static_cast<std::int64_t>(s.size());
  // An empty set starts at 100; otherwise the item goes 100 past the last, the same spacing that
  // renumber() gives.
  const Placement after_last{n == 0 ? 100 : std::int64_t{s.back().order} + 100, s.size()};
  if (!index) return after_last;
  const std::int64_t t = *index;
  // Counts the siblings now standing before the item, which tells whether it moves down or up the
  // list.
  const auto below = static_cast<std::int64_t>(
      std::count_if(s.begin(), s.end(), [&](const Sibling& x) { return x.order < current; }));
  // Moving down, the item's own removal shifts later places by one, hence t - 1. Moving up, t
  // holds: D at 400 sent to index 1 has three siblings below it, so i stays 1 and it gets (100 +
  // 200) / 2 = 150. A negative index stays negative and ends at after_last.
  const std::int64_t i = (t < 0 || below < t) ? std::max<std::int64_t>(t - 1, std::numeric_limits<std::int32_t>::min()) : t;
  // With the first sibling at 100 the value is 0, which needs_renumber() answers with a fresh
  // numbering.
  if (i == 0) return {n == 0 ? 100 : std::int64_t{s.front().order} - 100, 0};
  // The division drops the half: between 100 and 101 it gives 100, the left neighbour's own value,
  // so the slot has to tell the place.
  if (i > 0 && i < n) return {(std::int64_t{s[i - 1].order} + s[i].order) / 2, static_cast<std::size_t>(i)};
  return after_last;
}

// Looks at the gaps between the existing siblings, not at the gap to the new value. Between 100
// and 110 an item takes 105 without a renumber; a later move that finds 100 and 105 side by side
// renumbers.
bool needs_renumber(const std::vector<Sibling>& s, std::int64_t v) {
  if (v < 10) return true;
  for (std::size_t k = 1; k < s.size(); ++k) {
    if (std::llabs(std::int64_t{s[k].order} - s[k - 1].order) <= 9) return true;
  }
  return false;
}

// Numbers the set 100, 200, ... with the moved item at its chosen place. Sorting by
// value instead would put it after a sibling of equal value, so a move "before" an
// item could land after it.
void renumber(repositories::CatalogueStore& store, std::vector<Sibling> s, const std::string& moved, const Placement& at) {
  // Only the place matters from here on: the loop reads the ids in sequence and ignores the old
  // order values.
  s.insert(s.begin() + static_cast<std::ptrdiff_t>(std::min(at.slot, s.size())), {moved, static_cast<std::int32_t>(at.value)});
  std::int64_t value = 0;
  for (const auto& item : s) {
    value += 100;
    Statement count(store, "SELECT COUNT(*) FROM connections WHERE id = ?1");
    count.bind(1, item.id);
    count.step();
    // An id not found among the connections is taken for a group.
    const bool is_connection = count.integer(0) > 0;
    Statement update(store, is_connection ? "UPDATE connections SET order_index = ?2 WHERE id = ?1"
                                          : "UPDATE connection_groups SET order_index = ?2 WHERE id = ?1");
    // Writes order_index alone, so siblings that merely shift keep their updated_at.
    update.bind(1, item.id).bind(2, value).run();
  }
}

// Gives 0 for an id without a row.
std::int32_t current_order(repositories::CatalogueStore& store, const char* sql, const std::string& id) {
  Statement stmt(store, sql);
  stmt.bind(1, id);
  return stmt.step() ? static_cast<std::int32_t>(stmt.integer(0)) : 0;
}

}  // namespace

// Takes the store lock for this one read. The callers here use it before they take the lock
// themselves.
std::optional<ConnectionGroup> ConnectionService::read_group(const std::string& id) {
  auto guard = store_.lock();
  Statement stmt(store_, std::string(kGroupSelect) + "FROM connection_groups WHERE id = ?1");
  stmt.bind(1, id);
  if (!stmt.step()) return std::nullopt;
  return map_group(stmt);
}

ConnectionGroup ConnectionService::create_group(const GroupFormData& data) {
  check_group_name(data.name);
  auto guard = store_.lock();
  Transaction tx(store_);
  ConnectionGroup g = insert_group(data);
  tx.commit();
  return g;
}

std::vector<ConnectionService::NewGroupOutcome> ConnectionService::create_groups(const std::vector<NewGroup>& entries) {
  // Sized up front, so that an outcome has its entry's index even when other entries are refused.
  std::vector<NewGroupOutcome> out(entries.size());
  auto guard = store_.lock();
  // One transaction for the whole batch: a commit per group made a deep tree's
  // import take minutes, and a store failure part-way keeps none of it.
  Transaction tx(store_);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    GroupFormData form = entries[i].form;
    if (const auto parent = entries[i].parent_entry) {
      // The parent's outcome is read on the next line, so it must be settled by now. The test also
      // rules out an index past the end, and its throw gives up the whole batch, not one entry.
      if (*parent >= i) throw AppError(ErrorCode::SYS_009, "a new group's parent must come before it");
      // A refused parent does not refuse its children: if entry 0 has a blank name, an entry 1
      // that names it is made at the top level.
      form.parent_id = out[*parent].created ? std::optional<std::string>(out[*parent].created->id) : std::nullopt;
    }
    if (is_blank(form.name)) {
      out[i].error = AppError(ErrorCode::VALID_004, "Group name cannot be empty");
      continue;
    }
    out[i].created = insert_group(form);
  }
  tx.commit();
  return out;
}

// Checks nothing itself: the name must have been tested by the caller.
ConnectionGroup ConnectionService::insert_group(const GroupFormData& data) {
  ConnectionGroup g;
  const auto now = now_utc();
  g.id = domain::new_uuid_v4();
  g.name = data.name;
  g.description = data.description;
  g.parent_id = data.parent_id;
  g.color = data.color;
  g.icon = data.icon;
  // A given order is stored as it is. The computed one is asked for inside the caller's
  // transaction, so groups inserted earlier in the same batch can be counted.
  g.order = data.order ? *data.order
                       : ConnectionRepository::next_order_index(store_, "connection_groups", "parent_id", data.parent_id);
  // One clock reading serves both fields, so a new group's two times are equal.
  g.created_at = g.updated_at = now;
  const std::string time_text = format_timestamp(now);
  Statement stmt(store_,
                 "INSERT INTO connection_groups (id, name, description, parent_id, color, icon, expanded, "
                 "order_index, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  stmt.bind(1, g.id).bind(2, g.name).bind(3, g.description).bind(4, g.parent_id).bind(5, g.color).bind(6, g.icon);
  // The 0 stores the group as collapsed; set_group_expanded() changes that.
  stmt.bind(7, std::int64_t{0}).bind(8, std::int64_t{g.order}).bind(9, time_text).bind(10, time_text).run();
  return g;
}

std::vector<ConnectionGroup> ConnectionService::list_groups() {
  auto guard = store_.lock();
  // Sorted across all parents at once: siblings come in their order, but groups of different
  // parents are mixed.
  Statement stmt(store_, std::string(kGroupSelect) + "FROM connection_groups ORDER BY order_index");
  std::vector<ConnectionGroup> out;
  while (stmt.step()) out.push_back(map_group(stmt));
  return out;
}

std::optional<ConnectionGroup> ConnectionService::get_group(const std::string& id) {
  auto g = read_group(id);
  // Child groups are not filled in; get_tree() is the call that nests them.
  if (g) g->connections = repo_.list_by_group(id, repositories::ConnectionRepository::Secrets::Redacted);
  return g;
}

// Climbs from the candidate towards the top, one read per level, until it meets group_id. With C
// under B under A, is_descendant(C, A) reads C, then B, finds A as B's parent and returns true. A
// top-level group is not its own descendant, so callers test for equality separately.
bool ConnectionService::is_descendant(const std::string& candidate_parent, const std::string& group_id) {
  std::set<std::string> visited;
  std::string current = candidate_parent;
  // A repeated id fails to insert, which ends the climb if stored parents form a cycle.
  while (visited.insert(current).second) {
    const auto g = read_group(current);
    if (!g || !g->parent_id) return false;
    if (*g->parent_id == group_id) return true;
    current = *g->parent_id;
  }
  return false;
}

// Keys the caller left out keep their stored values, so that a rename sending only
// `name` neither moves the group nor drops its description, colour or icon.
ConnectionGroup ConnectionService::update_group(const std::string& id, const GroupFormData& data) {
  check_group_name(data.name);
  // Without a parent the group goes to or stays where it was, and neither can put it below itself.
  if (data.parent_id) {
    if (*data.parent_id == id) throw AppError(ErrorCode::VALID_012, "A group cannot be its own parent");
    if (is_descendant(*data.parent_id, id)) {
      throw AppError(ErrorCode::VALID_012, "Cannot move a group under its own descendant");
    }
  }
  auto guard = store_.lock();
  Transaction tx(store_);
  std::optional<ConnectionGroup> stored;
  {
    // Read under the same lock and transaction as the write, so the values kept for missing keys
    // are current. The block ends this statement before the update starts.
    Statement read(store_, std::string(kGroupSelect) + "FROM connection_groups WHERE id = ?1");
    read.bind(1, id);
    if (read.step()) stored = map_group(read);
  }
  if (!stored) throw AppError(ErrorCode::RES_001, "Group not found");
  // The has_ flags tell a key sent as null, which clears the value, from a key left out, which
  // keeps it.
  const auto pick = [](bool sent, const domain::OptText& value, const domain::OptText& old) { return sent ? value : old; };
  Statement stmt(store_,
                 "UPDATE connection_groups SET name = ?2, description = ?3, parent_id = ?4, color = ?5, icon = ?6, "
                 "order_index = ?7, updated_at = ?8 WHERE id = ?1");
  stmt.bind(1, id).bind(2, data.name).bind(3, pick(data.has_description, data.description, stored->description));
  stmt.bind(4, pick(data.has_parent_id, data.parent_id, stored->parent_id));
  stmt.bind(5, pick(data.has_color, data.color, stored->color)).bind(6, pick(data.has_icon, data.icon, stored->icon));
  // The order has no such flag, so a null one keeps the stored number.
  stmt.bind(7, std::int64_t{data.order.value_or(stored->order)}).bind(8, format_timestamp(now_utc())).run();
  Statement read(store_, std::string(kGroupSelect) + "FROM connection_groups WHERE id = ?1");
  read.bind(1, id);
  if (!read.step()) throw AppError(ErrorCode::RES_001, "Group not found");
  ConnectionGroup result = map_group(read);
  tx.commit();
  return result;
}

void ConnectionService::delete_group(const std::string& id) {
  // Goes through remove() so that live sessions are closed and runtime passwords forgotten. It
  // runs before the lock because a disconnect can block, and a throw here leaves the groups in
  // place.
  for (const auto& connection_id : repo_.ids_in_group_subtree(id)) remove(connection_id);
  auto guard = store_.lock();
  Transaction tx(store_);
  // The group first, then its descendants level by level; each group once.
  std::vector<std::string> groups;
  std::set<std::string> seen;
  {
    Statement exists(store_, "SELECT id FROM connection_groups WHERE id = ?1");
    exists.bind(1, id);
    if (exists.step() && seen.insert(id).second) groups.push_back(id);
  }
  if (groups.empty()) throw AppError(ErrorCode::RES_001, "Group not found");
  // The list grows while it is walked and so serves as the queue. An index is needed, as
  // push_back() can invalidate iterators.
  for (std::size_t next = 0; next < groups.size(); ++next) {
    Statement children(store_, "SELECT id FROM connection_groups WHERE parent_id = ?1");
    children.bind(1, groups[next]);
    std::vector<std::string> found;
    while (children.step()) found.push_back(children.text(0));
    for (auto& child : found) {
      // An id already seen is skipped, so a cycle of parents cannot keep the walk going.
      if (seen.insert(child).second) groups.push_back(std::move(child));
    }
  }
  // Catches rows that entered these groups after the loop above and before the lock was taken.
  for (const auto& g : groups) Statement(store_, "DELETE FROM connections WHERE group_id = ?1").bind(1, g).run();
  // Backwards through the levels, so that a child's row goes before the row of the parent it
  // names.
  for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
    Statement(store_, "DELETE FROM connection_groups WHERE id = ?1").bind(1, *it).run();
  }
  tx.commit();
}

void ConnectionService::set_group_expanded(const std::string& id, bool expanded) {
  // An UPDATE that matches no row would pass in silence, so a missing group is looked for first.
  if (!read_group(id)) throw AppError(ErrorCode::RES_001, "Group not found");
  auto guard = store_.lock();
  Statement(store_, "UPDATE connection_groups SET expanded = ?2 WHERE id = ?1").bind(1, id).bind(2, std::int64_t{expanded}).run();
}

namespace {

// The groups as a tree, level by level from the top, then built from the deepest
// up, so that no depth of nesting costs stack. Groups whose parents form a cycle
// are never reached from the top and are left out. `fill` gives each group its
// connections as it is built.
std::vector<ConnectionGroup> group_tree(const std::vector<ConnectionGroup>& groups,
                                        const std::function<void(ConnectionGroup&)>& fill) {
  // "" is the top level; a parent id is keyed with a prefix so it can never be "".
  std::unordered_map<std::string, std::vector<const ConnectionGroup*>> by_parent;
  // Holds pointers into `groups`, which must stay unchanged until the tree is built.
  for (const auto& g : groups) by_parent[g.parent_id ? "=" + *g.parent_id : std::string()].push_back(&g);
  // With no top-level group the lookup adds an empty list, and the result is an empty tree.
  std::vector<const ConnectionGroup*> reached(by_parent[""].begin(), by_parent[""].end());
  // Appends the children of each group reached, so parents stand before their children in the
  // list.
  for (std::size_t i = 0; i < reached.size(); ++i) {
    auto it = by_parent.find("=" + reached[i]->id);
    if (it != by_parent.end()) reached.insert(reached.end(), it->second.begin(), it->second.end());
  }
  const auto by_order = [](const ConnectionGroup& a, const ConnectionGroup& b) { return a.order < b.order; };
  std::unordered_map<std::string, ConnectionGroup> built;
  const auto take_children = [&](const std::string& key) {
    std::vector<ConnectionGroup> nodes;
    auto it = by_parent.find(key);
    if (it == by_parent.end()) return nodes;
    for (const ConnectionGroup* child : it->second) {
      // Needs no test for a missing entry: the backward walk below has built the children by the
      // time their parent asks for them.
      auto done = built.find(child->id);
      nodes.push_back(std::move(done->second));
      built.erase(done);
    }
    std::stable_sort(nodes.begin(), nodes.end(), by_order);
    return nodes;
  };
  // For A with child B with child C, the list is A, B, C. C is built first, B takes C, A takes B,
  // and the last call takes A.
  for (auto g = reached.rbegin(); g != reached.rend(); ++g) {
    ConnectionGroup node = **g;
    fill(node);
    node.children = take_children("=" + node.id);
    // The pair's key is built before its value, so the id is copied before the node is moved from.
    built.emplace(node.id, std::move(node));
  }
  return take_children("");
}

}  // namespace

ConnectionTree ConnectionService::get_tree() {
  const auto groups = list_groups();
  auto connections = repo_.list_all(repositories::ConnectionRepository::Secrets::Redacted);
  std::unordered_map<std::string, std::vector<Connection>> by_group;
  ConnectionTree tree;
  // Moved, not copied: a large catalogue is held once.
  for (auto& c : connections) {
    if (c.group_id) {
      by_group[*c.group_id].push_back(std::move(c));
    } else {
      tree.ungrouped_connections.push_back(std::move(c));
    }
  }
  connections.clear();
  tree.groups = group_tree(groups, [&](ConnectionGroup& node) {
    // A group without connections gets an empty list from the lookup. Connections whose group is
    // not in the tree stay behind in the map and out of the answer.
    node.connections = std::move(by_group[node.id]);
  });
  std::stable_sort(tree.ungrouped_connections.begin(), tree.ungrouped_connections.end(),
                   [](const Connection& a, const Connection& b) { return a.order_index < b.order_index; });
  return tree;
}

std::string ConnectionService::get_tree_text() {
  const auto groups = list_groups();
  // Each connection's text is written as its row is read: what is held is the
  // answer's own text, never the records. The rows come in order_index order,
  // which is the order get_tree() sorts each list into.
  domain::ConnectionTreeTexts texts;
  support::json::reserve_answer_space(texts.ungrouped);
  repo_.each_all([&texts](Connection& c) {
    std::string& items = c.group_id ? texts.by_group[*c.group_id] : texts.ungrouped;
    // An empty text marks the first item, so commas stand only between items; no brackets are
    // added here.
    if (!items.empty()) items += ',';
    support::json::append_dump(items, c.to_json());
  }, repositories::ConnectionRepository::Secrets::Redacted);
  ConnectionTree tree;
  // The nodes stay without connections, because their texts are passed to to_json_text()
  // separately.
  tree.groups = group_tree(groups, [](ConnectionGroup&) {});
  return tree.to_json_text(texts);
}

void ConnectionService::move_group(const std::string& group_id, const std::optional<std::string>& target_parent_in,
                                   std::optional<std::int32_t> target_index) {
  // An empty id means the top level and must become null, since the top-level queries look for
  // rows whose parent_id IS NULL.
  const auto target_parent = target_parent_in && !target_parent_in->empty() ? target_parent_in : std::nullopt;
  // The refusals all come before the transaction, with one code for the moved group and another
  // for a missing parent.
  if (!read_group(group_id)) throw AppError(ErrorCode::RES_005, "Group with id '" + group_id + "' does not exist");
  if (target_parent) {
    if (!read_group(*target_parent)) {
      throw AppError(ErrorCode::RES_006, "Target parent group with id '" + *target_parent + "' does not exist");
    }
    if (*target_parent == group_id) throw AppError(ErrorCode::VALID_012, "A group cannot be its own parent");
    if (is_descendant(*target_parent, group_id)) {
      throw AppError(ErrorCode::VALID_012, "Cannot move a group under its own descendant");
    }
  }
  auto guard = store_.lock();
  Transaction tx(store_);
  // Inside a parent the siblings are groups alone; at the top level ungrouped connections share
  // the sequence. Either way the moved group is left out, as choose_order() expects.
  std::vector<Sibling> siblings =
      target_parent
          ? read_siblings(store_, "SELECT id, order_index FROM connection_groups WHERE parent_id = ?1 AND id != ?2 ORDER BY order_index",
                          {*target_parent, group_id})
          : join_top_level(read_siblings(store_, "SELECT id, order_index FROM connections WHERE group_id IS NULL ORDER BY order_index", {}),
                           read_siblings(store_, "SELECT id, order_index FROM connection_groups WHERE parent_id IS NULL AND id != ?1 ORDER BY order_index",
                                         {group_id}));
  // Has to be read before the UPDATE replaces it, and is needed only when an index was given.
  const std::int32_t current =
      target_index ? current_order(store_, "SELECT order_index FROM connection_groups WHERE id = ?1", group_id) : 0;
  const Placement v = choose_order(siblings, target_index, current);
  Statement update(store_, "UPDATE connection_groups SET parent_id = ?2, order_index = ?3, updated_at = ?4 WHERE id = ?1");
  update.bind(1, group_id).bind(2, target_parent).bind(3, v.value).bind(4, format_timestamp(now_utc())).run();
  // The UPDATE has already set the parent and the time; a renumber then replaces order_index
  // alone, for the moved group as well.
  if (needs_renumber(siblings, v.value)) renumber(store_, siblings, group_id, v);
  tx.commit();
}

// Also called by update() when an edit changes the group, without a position, which puts the
// connection last.
void ConnectionService::move_connection(const std::string& connection_id, const std::optional<std::string>& target_in,
                                        std::optional<std::int32_t> position) {
  const auto target = target_in && !target_in->empty() ? target_in : std::nullopt;
  if (target && !read_group(*target)) {
    throw AppError(ErrorCode::RES_005, "Target group with id '" + *target + "' does not exist");
  }
  if (!repo_.load(connection_id)) {
    throw AppError(ErrorCode::CONN_002, "Connection with id '" + connection_id + "' does not exist");
  }
  auto guard = store_.lock();
  Transaction tx(store_);
  // A group holds its connections in a sequence of their own, while ungrouped ones are ordered
  // together with the top-level groups.
  std::vector<Sibling> siblings =
      target ? read_siblings(store_, "SELECT id, order_index FROM connections WHERE group_id = ?1 AND id != ?2 ORDER BY order_index",
                             {*target, connection_id})
             : join_top_level(read_siblings(store_, "SELECT id, order_index FROM connections WHERE group_id IS NULL AND id != ?1 ORDER BY order_index",
                                            {connection_id}),
                              read_siblings(store_, "SELECT id, order_index FROM connection_groups WHERE parent_id IS NULL ORDER BY order_index", {}));
  const std::int32_t current =
      position ? current_order(store_, "SELECT order_index FROM connections WHERE id = ?1", connection_id) : 0;
  const Placement v = choose_order(siblings, position, current);
  Statement update(store_, "UPDATE connections SET group_id = ?2, order_index = ?3, updated_at = ?4 WHERE id = ?1");
  update.bind(1, connection_id).bind(2, target).bind(3, v.value).bind(4, format_timestamp(now_utc())).run();
  // Example: a connection at 200 moves to position 1 before siblings 100 and 105. It first gets
  // 102, the gap of 5 asks for a renumber, and the three end at 100, 200 and 300 with the moved
  // one in the middle.
  if (needs_renumber(siblings, v.value)) renumber(store_, siblings, connection_id, v);
  tx.commit();
}

}  // namespace quorvelin::services::connections

/*
 * Drives the group and connection methods of a ConnectionService against a catalogue database, and
 * checks both the returned values and the stored rows. The fixture's helpers create records
 * through the service, while set_order and db.exec write rows directly to set up values and broken
 * states. Tests that expect a refusal pass the call to error_of and inspect the AppError it hands
 * back. The move tests rest on one idea: ungrouped connections and top-level groups share a single
 * sequence of order_index values, which a move may renumber. Table-driven move tests build a new
 * database for each row, so one row's order values can't affect the next.
 */
#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "base/error/app_error.h"
#include "services/connections/connection_service.h"
#include "support/catalogue_fixture.h"

namespace quorvelin::services::connections {
namespace {

using domain::Json;
using lib::AppError;
using lib::ErrorCode;

// GoogleTest builds a new fixture for each TEST_F, so ids and order values don't carry over
// between tests. Members are initialised in declaration order, so db and cipher must stay above
// service, whose initialiser uses both.
class GroupTest : public ::testing::Test {
 protected:
  testing::CatalogueDb db;
  std::shared_ptr<testing::TestCipher> cipher = std::make_shared<testing::TestCipher>();
  ConnectionService service{db.store(), cipher};

  // Puts only the supplied fields into the JSON. An omitted order is therefore chosen by the
  // service, and an omitted parent makes a top-level group.
  std::string group(const std::string& name, const std::optional<std::string>& parent = std::nullopt,
                    std::optional<int> order = std::nullopt) {
    Json data{{"name", name}};
    if (parent) data["parentId"] = *parent;
    if (order) data["order"] = *order;
    return service.create_group(GroupFormData::from_json(data)).id;
  }
  // The name is pasted into JSON text, so it must not need escaping. The password "pw" is the
  // value the tree test later searches for to show that it has been redacted.
  std::string connection(const std::string& name, const std::optional<std::string>& group_id = std::nullopt) {
    auto f = ConnectionFormData::from_json(support::json::parse(
        R"({"name":")" + name + R"(","type":"postgresql","config":{"type":"postgresql","host":"h","auth":{"type":"password","password":"pw"}}})"));
    f.group_id = group_id;
    return service.create(f).id;
  }
  // Returns the value as text, which is why callers compare with strings such as "150".
  std::string order_of(const char* table, const std::string& id) {
    return db.scalar(std::string("SELECT order_index FROM ") + table + " WHERE id = '" + id + "'");
  }
  // Writes order_index without going through the service, so a test can set ties, gaps or negative
  // values without triggering any renumbering.
  void set_order(const char* table, const std::string& id, int order) {
    db.exec(std::string("UPDATE ") + table + " SET order_index = " + std::to_string(order) + " WHERE id = '" + id + "'");
  }
};

// Runs f and returns a copy of the AppError it throws, so a test can check the code and message
// afterwards. Exceptions of other types aren't caught and fail the test through GoogleTest.
template <typename F>
AppError error_of(F&& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e;
  }
  // ADD_FAILURE is non-fatal and so is allowed in a function that returns a value, unlike FAIL or
  // the ASSERT macros. No test here expects SYS_009, so the caller's own code check fails as well.
  ADD_FAILURE() << "no error";
  return AppError::from_code(ErrorCode::SYS_009);
}

// A batch is one transaction: a refused name is reported and its children go
// to the top level, and a store failure part-way keeps none of the batch.
TEST_F(GroupTest, CreateGroupsMakesABatchAllOrNothing) {
  const auto saved = group("saved");
  // parent_id names a group that is already stored, while parent_entry is the position of an
  // earlier entry in the same batch, whose id isn't known yet.
  auto entry = [](const char* name, std::optional<std::size_t> parent_entry,
                  std::optional<std::string> parent_id = std::nullopt) {
    ConnectionService::NewGroup e;
    e.form.name = name;
    e.form.parent_id = std::move(parent_id);
    e.parent_entry = parent_entry;
    return e;
  };
  // Entry 0 goes under the saved group and entry 1 under entry 0. Entry 2 has a blank name and is
  // refused, so entry 3, which points at it, lands at the top level. Entry 4 points at entry 1 and
  // is unaffected by the refusal.
  const auto made = service.create_groups({entry("a", std::nullopt, saved), entry("b", 0), entry(" ", 1),
                                           entry("d", 2), entry("e", 1)});
  ASSERT_EQ(made.size(), 5u);
  // Stops the test here if one is missing, because the lines below dereference these optionals.
  ASSERT_TRUE(made[0].created && made[1].created && made[3].created && made[4].created);
  EXPECT_EQ(made[0].created->parent_id, saved);
  EXPECT_EQ(made[1].created->parent_id, made[0].created->id);
  EXPECT_FALSE(made[2].created);
  ASSERT_TRUE(made[2].error);
  EXPECT_TRUE(made[2].error->is(ErrorCode::VALID_004));
  EXPECT_EQ(made[3].created->parent_id, std::nullopt);
  EXPECT_EQ(made[4].created->parent_id, made[1].created->id);
  // Five rows are the saved group plus a, b, d and e.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM connection_groups"), "5");

  // The trigger lets f and g be inserted and aborts only at the third entry, so the failure comes
  // when the batch has already written rows.
  db.exec("CREATE TRIGGER refuse_boom BEFORE INSERT ON connection_groups WHEN NEW.name = 'boom' "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // A store failure is thrown for the whole call, whereas the blank name above was reported in its
  // own entry.
  EXPECT_TRUE(error_of([&] { service.create_groups({entry("f", std::nullopt), entry("g", 0), entry("boom", 1)}); })
                  .is(ErrorCode::SYS_004));
  // The count is still five, so the inserts of f and g were rolled back with the failed one.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM connection_groups"), "5");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM connection_groups WHERE name IN ('f', 'g')"), "0");
}

// Without an explicit order, a new group gets 0 when it has no siblings and otherwise 100 more
// than the last one. The sequence below is 0, then 100, then an explicit 7, then 0 again for the
// first child of another group.
TEST_F(GroupTest, CreateOrdersAndAnswersTheRecord) {
  const auto first = service.create_group(GroupFormData::from_json(Json{{"name", " G "}}));
  EXPECT_EQ(first.order, 0);
  EXPECT_EQ(first.id.size(), 36u);
  const Json json = first.to_json();
  // The name is stored with its surrounding spaces, although a name made only of spaces is refused
  // further down.
  EXPECT_EQ(json["name"], " G ");
  EXPECT_FALSE(json["expanded"].get<bool>());
  EXPECT_EQ(json["connections"], Json::array());
  // Unset optional fields are left out of the JSON altogether, not written as null.
  for (const char* key : {"children", "description", "color", "icon", "parentId"}) EXPECT_FALSE(json.contains(key)) << key;
  EXPECT_EQ(json["createdAt"], json["updatedAt"]);
  EXPECT_EQ(service.create_group(GroupFormData::from_json(Json{{"name", "b"}})).order, 100);
  EXPECT_EQ(service.create_group(GroupFormData::from_json(Json{{"name", "c"}, {"order", 7}})).order, 7);
  EXPECT_EQ(service.create_group(GroupFormData::from_json(Json{{"name", "d"}, {"parentId", first.id}})).order, 0);
  EXPECT_TRUE(error_of([&] { service.create_group(GroupFormData::from_json(Json{{"name", "  "}})); }).is(ErrorCode::VALID_004));
  // An unknown parent on create surfaces as the store error SYS_004, not as a "not found" code.
  EXPECT_TRUE(error_of([&] { group("x", std::string("missing")); }).is(ErrorCode::SYS_004));
  // The four groups are " G ", b, c and d; the two refused calls added no row.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM connection_groups"), "4");
  // A missing name fails while the form is being parsed, before the service is called, so the
  // exception is a JsonError and not an AppError.
  EXPECT_THROW(GroupFormData::from_json(Json::object()), support::json::JsonError);
}

TEST_F(GroupTest, UpdateRefusesCyclesAndKeepsUnsentValues) {
  const auto root = group("root");
  const auto child = group("child", root);
  const auto grandchild = group("grandchild", child);
  // Each row is an update that must be refused. The first two would close a loop in root > child >
  // grandchild, directly and through a descendant. The unknown parent is caught by the foreign
  // key, hence its different kind of code and message.
  const struct {
    std::string id;
    Json data;
    ErrorCode code;
    const char* message;
  } refused[] = {
      {root, {{"name", "r"}, {"parentId", root}}, ErrorCode::VALID_012, "A group cannot be its own parent"},
      {root, {{"name", "r"}, {"parentId", grandchild}}, ErrorCode::VALID_012, "Cannot move a group under its own descendant"},
      {root, {{"name", "r"}, {"parentId", "missing"}}, ErrorCode::SYS_004, "FOREIGN KEY"},
      {"missing", {{"name", "r"}}, ErrorCode::RES_001, "Group not found"},
      {root, {{"name", " "}}, ErrorCode::VALID_004, "Group name cannot be empty"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.data.dump());
    const auto e = error_of([&] { service.update_group(c.id, GroupFormData::from_json(c.data)); });
    EXPECT_TRUE(e.is(c.code)) << e.to_string();
    // Looks for a fragment, since the foreign key row gives only part of the message.
    EXPECT_NE(e.message().find(c.message), std::string::npos);
  }
  // Sets values that the next form doesn't send, plus an old updated_at, so the test can tell kept
  // fields from rewritten ones.
  db.exec("UPDATE connection_groups SET color = 'red', description = 'd', order_index = 300, "
          "updated_at = '2000-01-01T00:00:00+00:00' WHERE id = '" + child + "'");
  // The form carries only a name. Parent, colour, description and order must survive, so leaving
  // out parentId means "keep the parent" and not "move to the top level".
  const auto renamed = service.update_group(child, GroupFormData::from_json(Json{{"name", "renamed"}}));
  EXPECT_EQ(renamed.name, "renamed");
  EXPECT_EQ(renamed.parent_id, root);
  EXPECT_EQ(renamed.color, "red");
  EXPECT_EQ(renamed.description, "d");
  EXPECT_EQ(renamed.order, 300);
  EXPECT_NE(domain::format_timestamp(renamed.updated_at), "2000-01-01T00:00:00+00:00");
  // Moving grandchild up beside its former parent is allowed, because root is its ancestor and no
  // cycle results.
  const auto moved = service.update_group(grandchild, GroupFormData::from_json(Json{{"name", "g"}, {"parentId", root}, {"color", "blue"}}));
  EXPECT_EQ(moved.parent_id, root);
  EXPECT_EQ(moved.color, "blue");
}

TEST_F(GroupTest, GetListExpandAndDelete) {
  const auto top = group("top");
  const auto mid = group("mid", top);
  const auto leaf = group("leaf", mid);
  const auto keep = group("keep");
  const auto a = connection("a", top);
  const auto b = connection("b", leaf);
  const auto c = connection("c", keep);
  const auto u = connection("u");
  // Only the connection directly in top is returned. The one in leaf, two levels down, isn't
  // counted, and children stays unset.
  const auto got = service.get_group(top);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->connections.size(), 1u);
  EXPECT_FALSE(got->children.has_value());
  EXPECT_FALSE(service.get_group("missing").has_value());
  EXPECT_EQ(service.list_groups().size(), 4u);

  db.exec("UPDATE connection_groups SET updated_at = '2000-01-01T00:00:00+00:00'");
  service.set_group_expanded(top, true);
  EXPECT_THROW(service.set_group_expanded("missing", true), lib::AppError);
  // SQL joins the two columns, so "12000-01-01..." is expanded = 1 followed by the year 2000.
  // Expanding a group must not touch updated_at.
  EXPECT_EQ(db.scalar("SELECT expanded || updated_at FROM connection_groups WHERE id = '" + top + "'"), "12000-01-01T00:00:00+00:00");

  // Subscribes before the delete so that its announcement can reach this receiver.
  auto receiver = service.subscribe_changes();
  // Deleting top also removes mid and leaf below it, together with connections a and b. Only the
  // group keep remains, with c inside it and u ungrouped.
  service.delete_group(top);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM connection_groups"), "1");
  EXPECT_EQ(db.scalar("SELECT group_concat(name) FROM (SELECT name FROM connections ORDER BY name)"), "c,u");
  EXPECT_TRUE(receiver.try_recv().has_value());  // deleted connections were announced
  // Both deleted connections count one change, including b in the nested leaf group, while the
  // surviving c counts none.
  EXPECT_EQ(service.change_count(a), 1u);
  EXPECT_EQ(service.change_count(b), 1u);
  EXPECT_EQ(service.change_count(c), 0u);
  (void)u;
  EXPECT_TRUE(error_of([&] { service.delete_group("missing"); }).is(ErrorCode::RES_001));
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM connection_groups"), "1");
  (void)leaf;
}

TEST_F(GroupTest, TreeDropsOrphansAndCyclesAndRedacts) {
  // b is created first but has the higher order, so finding a first in the tree shows sorting by
  // order and not by creation.
  const auto b = group("b", std::nullopt, 200);
  const auto a = group("a", std::nullopt, 100);
  const auto a_child = group("a-child", a);
  const auto orphan = group("orphan");
  const auto cyc1 = group("cyc1");
  const auto cyc2 = group("cyc2", cyc1);
  const auto in_a = connection("in-a", a);
  connection("in-orphan", orphan);
  const auto u2 = connection("u2");
  const auto u1 = connection("u1");
  // A negative order puts u1 ahead of u2, which was created earlier.
  set_order("connections", u1, -10);
  // Foreign keys must be off to store the parent 'gone' and the connection 'lost' that refers to
  // it. The cyc1 and cyc2 loop points at rows that exist, so the foreign key alone would not
  // forbid it. Enforcement is restored before the tree is read.
  db.exec("PRAGMA foreign_keys = OFF;"
          "UPDATE connection_groups SET parent_id = 'gone' WHERE id = '" + orphan + "';"
          "UPDATE connection_groups SET parent_id = '" + cyc2 + "' WHERE id = '" + cyc1 + "';"
          "INSERT INTO connections (id, name, database_type, config, group_id, created_at, updated_at) VALUES "
          "('lost', 'lost', 'sqlite', '{\"type\":\"sqlite\"}', 'gone', '2025-01-01T00:00:00', '2025-01-01T00:00:00');"
          "PRAGMA foreign_keys = ON;");
  const Json tree = service.get_tree().to_json();
  // Only a and b can be reached from the top level. The orphan and both cycle members are dropped,
  // not promoted to top-level groups.
  ASSERT_EQ(tree["groups"].size(), 2u);
  EXPECT_EQ(tree["groups"][0]["id"], a);
  EXPECT_EQ(tree["groups"][1]["id"], b);
  EXPECT_EQ(tree["groups"][1]["children"], Json::array());
  ASSERT_EQ(tree["groups"][0]["children"].size(), 1u);
  EXPECT_EQ(tree["groups"][0]["children"][0]["id"], a_child);
  EXPECT_EQ(tree["groups"][0]["children"][0]["children"], Json::array());
  ASSERT_EQ(tree["groups"][0]["connections"].size(), 1u);
  EXPECT_EQ(tree["groups"][0]["connections"][0]["id"], in_a);
  // The password is replaced by a flag that says one is stored.
  EXPECT_EQ(tree["groups"][0]["connections"][0]["config"]["auth"].dump(), R"({"type":"password","hasPassword":true})");
  // Just u1 and u2: connections whose group is missing or dropped, 'lost' and "in-orphan", don't
  // turn up as ungrouped.
  ASSERT_EQ(tree["ungroupedConnections"].size(), 2u);
  EXPECT_EQ(tree["ungroupedConnections"][0]["id"], u1);
  EXPECT_EQ(tree["ungroupedConnections"][1]["id"], u2);
  EXPECT_EQ(tree.dump().find("\"pw\""), std::string::npos);
  // The search also covers the connection "in-orphan", whose name contains the same text.
  EXPECT_EQ(tree.dump().find("orphan"), std::string::npos);
  EXPECT_EQ(tree.dump().find("cyc"), std::string::npos);

  testing::CatalogueDb empty_db;
  ConnectionService empty(empty_db.store(), cipher);
  // An empty catalogue still yields both keys with empty arrays, so readers needn't handle absent
  // ones.
  EXPECT_EQ(empty.get_tree().to_json().dump(), R"({"ungroupedConnections":[],"groups":[]})");
}

// A move takes a value between its neighbours when there is room, and otherwise renumbers the list
// as 100, 200, 300 and so on. Untouched siblings keep their values when no renumbering is needed.
TEST_F(GroupTest, MovesChooseValuesAndRenumber) {
  struct Case {
    const char* name;
    std::vector<int> siblings;  // order_index of groups under the target parent
    int current;                // the moved group's order_index before the move
    std::optional<int> index;
    std::vector<int> expect_siblings;
    int expect_moved;
  };
  // The index counts the moved group at the place its current value would give it. With siblings
  // 100 and 300 and index 1, a current value of 0 sits before both, so the index drops to slot 0
  // and the list is renumbered. A current value of 500 sits after both, so slot 1 stands and the
  // midpoint 200 is used. Siblings 100 and 110 still leave room for 105, but 100 and 105 force
  // renumbering even on an append.
  const Case cases[] = {
      {"append", {0, 100, 200}, 5000, std::nullopt, {0, 100, 200}, 300},
      {"append to empty set", {}, 5000, std::nullopt, {}, 100},
      {"index 0 goes below 10 and renumbers", {100, 200}, 5000, 0, {200, 300}, 100},
      {"low current value shifts the index", {100, 300}, 0, 1, {200, 300}, 100},
      {"high current value keeps the index", {100, 300}, 500, 1, {100, 300}, 200},
      {"close siblings always renumber", {100, 105}, 500, std::nullopt, {100, 200}, 300},
      {"gap of ten is room enough", {100, 110}, 500, 1, {100, 110}, 105},
      {"negative index appends", {100, 200}, 0, -3, {100, 200}, 300},
      {"index past the end appends", {100, 200}, 0, 7, {100, 200}, 300},
      {"index equal to count appends when all are lower", {100, 200}, 500, 2, {100, 200}, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CatalogueDb fresh;
    ConnectionService s(fresh.store(), cipher);
    const auto parent = s.create_group(GroupFormData::from_json(Json{{"name", "P"}})).id;
    std::vector<std::string> ids;
    for (int order : c.siblings) {
      ids.push_back(s.create_group(GroupFormData::from_json(Json{{"name", "s"}, {"parentId", parent}, {"order", order}})).id);
    }
    // The moved group starts at the top level, outside P, with the row's current value.
    const auto moved = s.create_group(GroupFormData::from_json(Json{{"name", "m"}, {"order", c.current}})).id;
    // An old timestamp on every row shows which ones the move touches: siblings must keep it even
    // when renumbered, and only the moved group gets a new one.
    fresh.exec("UPDATE connection_groups SET updated_at = '2000-01-01T00:00:00+00:00'");
    s.move_group(moved, parent, c.index);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(fresh.scalar("SELECT order_index FROM connection_groups WHERE id = '" + ids[i] + "'"),
                std::to_string(c.expect_siblings[i]));
      EXPECT_EQ(fresh.scalar("SELECT updated_at FROM connection_groups WHERE id = '" + ids[i] + "'"), "2000-01-01T00:00:00+00:00");
    }
    // Order and parent are joined in one string, for example "300" followed by the parent's id.
    EXPECT_EQ(fresh.scalar("SELECT order_index || parent_id FROM connection_groups WHERE id = '" + moved + "'"),
              std::to_string(c.expect_moved) + parent);
    EXPECT_NE(fresh.scalar("SELECT updated_at FROM connection_groups WHERE id = '" + moved + "'"), "2000-01-01T00:00:00+00:00");
  }
}

TEST_F(GroupTest, TopLevelMovesShareOneOrder) {
  const auto c1 = connection("c1");
  const auto c2 = connection("c2");
  const auto g = group("g");
  const auto moving = group("moving");
  set_order("connections", c1, 100);
  set_order("connections", c2, 300);
  set_order("connection_groups", g, 200);
  set_order("connection_groups", moving, 1000);
  // The other items are c1 at 100, g at 200 and c2 at 300. Since 1000 is above them all, index 1
  // isn't shifted and the group lands between c1 and g, at 150.
  service.move_group(moving, std::string(""), 1);
  EXPECT_EQ(order_of("connection_groups", moving), "150");
  // The scalar helper gives SQL null as the text "NULL".
  EXPECT_EQ(db.scalar("SELECT parent_id FROM connection_groups WHERE id = '" + moving + "'"), "NULL");

  // A connection moved to position 0 at the top level renumbers connections and groups alike.
  const auto target = group("target");
  const auto inside = connection("inside", target);
  service.move_connection(inside, std::nullopt, 0);
  EXPECT_EQ(order_of("connections", inside), "100");
  EXPECT_EQ(order_of("connections", c1), "200");
  EXPECT_EQ(order_of("connection_groups", moving), "300");
  EXPECT_EQ(order_of("connection_groups", g), "400");
  EXPECT_EQ(order_of("connections", c2), "500");
  // target is empty again after the previous move, so appending gives 100 and the old top-level
  // value isn't carried over.
  service.move_connection(inside, target, std::nullopt);
  EXPECT_EQ(db.scalar("SELECT group_id || '/' || order_index FROM connections WHERE id = '" + inside + "'"), target + "/100");
}

TEST_F(GroupTest, UpdateIntoAnotherGroupTakesThePlaceAfterItsLastItem) {
  const auto g = group("g");
  const auto a = connection("a", g);
  const auto b = connection("b", g);
  set_order("connections", a, 100);
  set_order("connections", b, 200);
  const auto outside = connection("outside");
  set_order("connections", outside, 100);  // the same value as a inside g
  auto form = ConnectionFormData::from_connection(*service.get(outside));
  form.group_id = g;
  // The value 100 held outside g isn't reused, as it would tie with a. The connection goes after b
  // instead: 200 + 100 = 300.
  EXPECT_EQ(service.update(outside, form).order_index, 300);
  EXPECT_EQ(db.scalar("SELECT group_id || '/' || order_index FROM connections WHERE id = '" + outside + "'"), g + "/300");

  // Back to the top level, after the last top-level item; an update in place keeps its order.
  const auto top = connection("top");
  set_order("connections", top, 700);
  form.group_id = std::nullopt;
  service.update(outside, form);
  // coalesce is needed because joining a null group_id with || would make the whole result null.
  EXPECT_EQ(db.scalar("SELECT coalesce(group_id, 'top') || '/' || order_index FROM connections WHERE id = '" + outside + "'"),
            "top/800");
  form.name = "renamed";
  // The group is unchanged this time, so the update keeps 800 and doesn't assign a new place.
  service.update(outside, form);
  EXPECT_EQ(order_of("connections", outside), "800");
}

// Top-level moves as the tree shows them: ungrouped connections and top-level groups
// in one list, connections first on equal values. The index sent is the one the page
// sends for a drop before an item, counted with the moved item in its old place.
TEST_F(GroupTest, TopLevelMovesLandWhereTheListSays) {
  // A common shape for connections and groups, so both can be sorted and compared in one list.
  struct Item {
    std::string id;
    std::string name;
    std::int32_t order;
    bool connection;
  };
  // Rebuilds the single top-level list from the tree's two. Connections are added first and the
  // sort is stable, so they stay ahead of groups with the same order.
  const auto listed = [](ConnectionService& s) {
    const auto tree = s.get_tree();
    std::vector<Item> out;
    for (const auto& c : tree.ungrouped_connections) out.push_back({c.id, c.name, c.order_index, true});
    for (const auto& g : tree.groups) out.push_back({g.id, g.name, g.order, false});
    std::stable_sort(out.begin(), out.end(), [](const Item& a, const Item& b) { return a.order < b.order; });
    return out;
  };
  const auto names = [](const std::vector<Item>& list) {
    std::string out;
    for (const auto& i : list) out += (out.empty() ? "" : " ") + i.name;
    return out;
  };
  struct Case {
    const char* name;
    bool tied;           // every top-level value equal, as older catalogues hold them
    const char* moved;   // "x" sits inside group g2
    const char* before;  // nullptr: to the end
    const char* expect;
  };
  const Case cases[] = {
      {"connection before a group", false, "c2", "g1", "c1 c2 g1 g2"},
      {"group before a connection", false, "g2", "c2", "c1 g1 g2 c2"},
      {"group before a group", false, "g2", "g1", "c1 g2 g1 c2"},
      {"connection at the start", false, "c2", "c1", "c2 c1 g1 g2"},
      {"group at the start", false, "g2", "c1", "g2 c1 g1 c2"},
      {"connection at the end", false, "c1", nullptr, "g1 c2 g2 c1"},
      {"group at the end", false, "g1", nullptr, "c1 c2 g2 g1"},
      {"grouped connection before a group", false, "x", "g1", "c1 x g1 c2 g2"},
      {"tied: group before a group", true, "g2", "g1", "c1 c2 g2 g1"},
      {"tied: group before a connection", true, "g1", "c2", "c1 g1 c2 g2"},
      {"tied: connection before a group", true, "c1", "g2", "c2 g1 c1 g2"},
      {"tied: group at the start", true, "g2", "c1", "g2 c1 c2 g1"},
      {"tied: connection at the end", true, "c1", nullptr, "c2 g1 g2 c1"},
      {"tied: grouped connection before a group", true, "x", "g1", "c1 c2 x g1 g2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CatalogueDb fresh;
    ConnectionService s(fresh.store(), cipher);
    std::map<std::string, std::pair<std::string, bool>> ids;  // name -> id, is a connection
    const auto add_connection = [&](const std::string& name, const std::optional<std::string>& in) {
      auto f = ConnectionFormData::from_json(Json{{"name", name}, {"type", "sqlite"}, {"config", {{"type", "sqlite"}, {"filePath", "/a"}}}});
      f.group_id = in;
      ids[name] = {s.create(f).id, true};
    };
    const auto add_group = [&](const std::string& name) {
      ids[name] = {s.create_group(GroupFormData::from_json(Json{{"name", name}})).id, false};
    };
    // Creating the two kinds alternately gives c1 g1 c2 g2, which holds only if both draw on one
    // order. g2 must exist before x, which is created inside it.
    add_connection("c1", std::nullopt);
    add_group("g1");
    add_connection("c2", std::nullopt);
    add_group("g2");
    add_connection("x", ids["g2"].first);
    // Only top-level items are tied; x is in a group and keeps its own value. Ties list
    // connections first, which gives c1 c2 g1 g2.
    if (c.tied) {
      fresh.exec("UPDATE connections SET order_index = 100 WHERE group_id IS NULL");
      fresh.exec("UPDATE connection_groups SET order_index = 100");
    }
    EXPECT_EQ(names(listed(s)), c.tied ? "c1 c2 g1 g2" : "c1 g1 c2 g2");
    const auto& [moved_id, is_connection] = ids[c.moved];
    // Left unset when there is no item to drop before, which asks the service to append.
    std::optional<std::int32_t> index;
    if (c.before != nullptr) {
      std::vector<Item> siblings;
      for (const auto& i : listed(s)) {
        if (i.id != moved_id) siblings.push_back(i);
      }
      // Read from the table because x, being inside g2, isn't in the top-level list.
      const std::int32_t current = std::stoi(fresh.scalar(std::string("SELECT order_index FROM ") +
                                                          (is_connection ? "connections" : "connection_groups") +
                                                          " WHERE id = '" + moved_id + "'"));
      const auto slot = static_cast<std::int32_t>(
          std::find_if(siblings.begin(), siblings.end(), [&](const Item& i) { return i.name == c.before; }) - siblings.begin());
      const auto below = std::count_if(siblings.begin(), siblings.end(), [&](const Item& i) { return i.order < current; });
      // Adds one when the moved item's value places it at or before the slot, since the service
      // takes that one off again. For tied g2 before g1, the siblings are c1 c2 g1, the slot is 2
      // and none is below 100, so the index sent is 3.
      index = below <= slot ? slot + 1 : slot;
    }
    if (is_connection) {
      s.move_connection(moved_id, std::nullopt, index);
    } else {
      s.move_group(moved_id, std::nullopt, index);
    }
    const auto after = listed(s);
    EXPECT_EQ(names(after), c.expect);
    // Neighbours must have strictly rising values after a move, so the new order doesn't depend on
    // how ties are broken.
    for (std::size_t k = 1; k < after.size(); ++k) EXPECT_LT(after[k - 1].order, after[k].order) << after[k].name;
  }
}

TEST_F(GroupTest, MoveChecks) {
  const auto root = group("root");
  const auto child = group("child", root);
  const auto grandchild = group("grandchild", child);
  const auto c = connection("c");
  // Moves look up the group and target themselves, so unknown ids get their own codes and
  // messages, unlike update_group, where an unknown parent reaches the foreign key. Each call is
  // held in a std::function so that it runs inside error_of and not while the table is built.
  const struct {
    std::function<void()> move;
    ErrorCode code;
    std::string message;
  } cases[] = {
      {[&] { service.move_group("nope", std::nullopt, std::nullopt); }, ErrorCode::RES_005, "Group with id 'nope' does not exist"},
      {[&] { service.move_group(root, std::string("nope"), std::nullopt); }, ErrorCode::RES_006,
       "Target parent group with id 'nope' does not exist"},
      {[&] { service.move_group(root, root, std::nullopt); }, ErrorCode::VALID_012, "A group cannot be its own parent"},
      {[&] { service.move_group(root, grandchild, std::nullopt); }, ErrorCode::VALID_012, "Cannot move a group under its own descendant"},
      {[&] { service.move_connection(c, std::string("nope"), std::nullopt); }, ErrorCode::RES_005,
       "Target group with id 'nope' does not exist"},
      {[&] { service.move_connection("nope", std::nullopt, std::nullopt); }, ErrorCode::CONN_002,
       "Connection with id 'nope' does not exist"},
  };
  for (const auto& m : cases) {
    SCOPED_TRACE(m.message);
    const auto e = error_of(m.move);
    EXPECT_TRUE(e.is(m.code));
    EXPECT_EQ(e.message(), m.message);
  }
  // None of the refused moves changed root, which is still at the top level.
  EXPECT_EQ(db.scalar("SELECT parent_id FROM connection_groups WHERE id = '" + root + "'"), "NULL");
}

}  // namespace
}  // namespace quorvelin::services::connections

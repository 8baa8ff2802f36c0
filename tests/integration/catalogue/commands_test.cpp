// The catalogue's commands through the headless driver, exactly as the page calls
// them: real start-up, real store with its migrations and credential cipher.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/headless_client.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;

// Checks that the call succeeded and hands on its value. The check is not fatal, so after a
// failure the test goes on with the error value in place of the result.
Json ok(const DriverAnswer& a) {
  EXPECT_TRUE(a.ok) << a.value;
  return a.value;
}

// The counterpart for calls that must fail. The value is an object with `code` and `message` when
// a command refuses, or a plain string when the arguments do not fit the command.
Json err(const DriverAnswer& a) {
  EXPECT_FALSE(a.ok) << a.value;
  return a.value;
}

// Every stored configuration text, read straight from the store file.
std::string stored_configs(const fs::path& home) {
  // Opened read-only and apart from the driver, so the test sees what is on disk and not what the
  // commands choose to show.
  sqlite3* db = nullptr;
  const auto path = home / "io.quorvelin.app" / "quorvelin.db";
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  // If the statement cannot be prepared, `stmt` stays null, the loop ends at once and the result
  // is empty.
  sqlite3_prepare_v2(db, "SELECT config FROM connections", -1, &stmt, nullptr);
  std::string out;
  while (sqlite3_step(stmt) == SQLITE_ROW) out += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

// Builds a form with a password derived from the name, "Prod" giving "pw-Prod", so a test can
// search for it in answers and in the store. Entries of `extra` are added to the configuration or
// replace its keys; fields beside `config`, such as `groupId`, are set by the caller.
Json pg_form(const std::string& name, const Json& extra = Json::object()) {
  Json config = {{"type", "postgresql"}, {"host", "db.example"}, {"auth", {{"type", "password"}, {"username", "app"}, {"password", "pw-" + name}}}};
  for (const auto& [k, v] : extra.items()) config[k] = v;
  return {{"name", name}, {"type", "postgresql"}, {"config", config}};
}

// Follows one connection from creation to deletion, then closes the driver and looks at what the
// store holds.
TEST(CatalogueCommands, ConnectionsAnswerThroughTheDriver) {
  TempDir home;
  HeadlessClient driver(home.path());
  EXPECT_EQ(ok(driver.call("connections_list")), Json::array());
  // Asking for an unknown id is no error and answers null, whereas updating one fails with
  // CONN_002 further down.
  EXPECT_EQ(ok(driver.call("connections_get", {{"id", "none"}})), nullptr);

  const Json created = ok(driver.call("connections_create", {{"data", pg_form("Prod")}}));
  const std::string id = created["id"];
  // Comparing the dumped text fixes the order of the keys too, and shows that the password is
  // replaced by a flag.
  EXPECT_EQ(created["config"]["auth"].dump(), R"({"type":"password","username":"app","hasPassword":true})");
  EXPECT_EQ(created["orderIndex"], 0);
  const Json got = ok(driver.call("connections_get", {{"id", id}}));
  EXPECT_EQ(got["config"], created["config"]);

  // The page sends back what it got: stored secrets stay.
  Json edited = {{"name", "Prod"}, {"type", "postgresql"}, {"config", got["config"]}, {"color", "red"}};
  // The configuration sent here carries `hasPassword` but no password, so the flag in the answer
  // shows that the missing secret was not taken as a removal.
  const Json updated = ok(driver.call("connections_update", {{"id", id}, {"data", edited}}));
  EXPECT_EQ(updated["config"]["auth"]["hasPassword"], true);
  EXPECT_EQ(updated["color"], "red");
  // The toggle itself answers null, so its effect is read from the list of favourites.
  EXPECT_EQ(ok(driver.call("connections_toggle_favorite", {{"id", id}})), nullptr);
  EXPECT_EQ(ok(driver.call("connections_list_favorites")).size(), 1u);
  // The patch names only notes and tags. The favourite mark set above must still be there, which
  // shows that fields left out are kept.
  const Json patched = ok(driver.call("connections_patch", {{"id", id}, {"data", {{"notes", "n"}, {"tags", {"tag-production"}}}}}));
  EXPECT_EQ(patched["notes"], "n");
  EXPECT_TRUE(patched["favorite"].get<bool>());
  // The copy takes over the password but not the favourite mark.
  const Json copy = ok(driver.call("connections_duplicate", {{"id", id}}));
  EXPECT_EQ(copy["name"], "Prod (Copy)");
  EXPECT_FALSE(copy["favorite"].get<bool>());
  EXPECT_EQ(copy["config"]["auth"]["hasPassword"], true);
  EXPECT_EQ(ok(driver.call("connections_activate", {{"id", id}})), nullptr);
  EXPECT_EQ(ok(driver.call("connections_get", {{"id", id}}))["status"], "active");
  EXPECT_EQ(ok(driver.call("connections_deactivate", {{"id", id}})), nullptr);
  // The original and its copy, neither of which was put in a group.
  EXPECT_EQ(ok(driver.call("connections_list_ungrouped")).size(), 2u);
  // The whole answer is searched as text, so the password would be found under whatever key it
  // appeared.
  const std::string all = ok(driver.call("connections_list")).dump();
  EXPECT_EQ(all.find("pw-Prod"), std::string::npos);

  // A name of one blank counts as empty.
  const Json bad_name = err(driver.call("connections_create", {{"data", pg_form(" ")}}));
  EXPECT_EQ(bad_name["code"], "VALID_004");
  EXPECT_EQ(bad_name["message"], "Connection name cannot be empty");
  // `type` is missing beside `config`; the one inside `config` does not stand in for it. The
  // answer is a plain string with no code, unlike the refusals around it.
  const Json missing = err(driver.call("connections_create", {{"data", {{"name", "x"}, {"config", {{"type", "mysql"}}}}}}));
  EXPECT_EQ(missing, "invalid args `data` for command `connections_create`: missing field `type`");
  const Json unknown = err(driver.call("connections_update", {{"id", "nope"}, {"data", pg_form("x")}}));
  EXPECT_EQ(unknown["code"], "CONN_002");

  EXPECT_EQ(ok(driver.call("connections_delete", {{"id", copy["id"]}})), nullptr);
  EXPECT_EQ(ok(driver.call("connections_get", {{"id", copy["id"]}})), nullptr);
  // The driver has ended before the store file is read below.
  EXPECT_EQ(driver.close_and_wait(), 0);

  // The application's own cipher stored the password.
  const std::string configs = stored_configs(home.path());
  EXPECT_EQ(configs.find("pw-Prod"), std::string::npos);
  // This also guards the search above it: an empty result would hold no password either, but it
  // would fail here.
  EXPECT_NE(configs.find("\"password\":\"enc:v2:"), std::string::npos);
  // Flags such as `hasPassword` belong to the answers. The update above sent one back, and it must
  // not have reached the store.
  EXPECT_EQ(configs.find("\"has"), std::string::npos);
}

// Builds Top with Sub inside it and a connection in Sub, then moves, renames and deletes within
// that tree. The tag commands are checked in between and do not depend on the groups.
TEST(CatalogueCommands, GroupsTreeMovesAndTags) {
  TempDir home;
  HeadlessClient driver(home.path());
  const Json top = ok(driver.call("connections_groups_create", {{"data", {{"name", "Top"}}}}));
  const Json sub = ok(driver.call("connections_groups_create", {{"data", {{"name", "Sub"}, {"parentId", top["id"]}}}}));
  EXPECT_EQ(top["connections"], Json::array());
  EXPECT_FALSE(top.contains("children"));
  Json form = pg_form("In sub");
  // The group is a field of the connection, so it goes beside `config` and not into it.
  form["groupId"] = sub["id"];
  const Json c = ok(driver.call("connections_create", {{"data", form}}));
  EXPECT_EQ(ok(driver.call("connections_list_by_group", {{"groupId", sub["id"]}})).size(), 1u);
  EXPECT_EQ(ok(driver.call("connections_groups_get", {{"id", sub["id"]}}))["connections"][0]["id"], c["id"]);
  // The list is flat: Sub counts although it lies inside Top.
  EXPECT_EQ(ok(driver.call("connections_groups_list")).size(), 2u);
  EXPECT_EQ(ok(driver.call("connections_groups_toggle_expanded", {{"id", top["id"]}, {"expanded", true}})), nullptr);

  // Unlike the flat list, the tree nests: the connection is reached through Top, then its child
  // Sub.
  const Json tree = ok(driver.call("connections_get_tree"));
  EXPECT_EQ(tree["groups"][0]["name"], "Top");
  EXPECT_TRUE(tree["groups"][0]["expanded"].get<bool>());
  EXPECT_EQ(tree["groups"][0]["children"][0]["connections"][0]["id"], c["id"]);
  EXPECT_EQ(tree["ungroupedConnections"], Json::array());

  // Sub already lies in Top, so moving Top into Sub would close a loop and cut both off from the
  // root.
  const Json cycle = err(driver.call("connections_groups_move", {{"groupId", top["id"]}, {"targetParentId", sub["id"]}}));
  EXPECT_EQ(cycle["message"], "Cannot move a group under its own descendant");
  EXPECT_EQ(ok(driver.call("connections_move_to_group", {{"connectionId", c["id"]}, {"targetGroupId", ""}, {"position", 0}})), nullptr);
  // The connection now stands outside the groups, so deleting Top at the end does not involve it.
  EXPECT_EQ(ok(driver.call("connections_get_tree"))["ungroupedConnections"][0]["id"], c["id"]);
  // Only the name is sent, and the group must stay under Top.
  const Json renamed = ok(driver.call("connections_groups_update", {{"id", sub["id"]}, {"data", {{"name", "Renamed"}}}}));
  EXPECT_EQ(renamed["parentId"], top["id"]);

  const Json tags = ok(driver.call("connections_tags_list"));
  // No tag has been created yet, so these five come with a new store.
  ASSERT_EQ(tags.size(), 5u);
  EXPECT_EQ(tags[0]["label"], "Development");
  const Json tag = ok(driver.call("connections_tags_create", {{"data", {{"label", "edge"}, {"color", "#123456"}}}}));
  EXPECT_EQ(tag["id"].get<std::string>().size(), 40u);
  EXPECT_EQ(ok(driver.call("connections_tags_update", {{"id", tag["id"]}, {"data", {{"label", "Edge"}, {"color", "#000"}}}}))["label"], "Edge");
  // Updating an unknown tag is an error, whereas getting a deleted one below answers null.
  EXPECT_EQ(err(driver.call("connections_tags_update", {{"id", "tag-none"}, {"data", {{"label", "x"}, {"color", "y"}}}}))["message"],
            "Tag not found after update");
  EXPECT_EQ(err(driver.call("connections_tags_create", {{"data", {{"label", "x"}}}})),
            "invalid args `data` for command `connections_tags_create`: missing field `color`");
  EXPECT_EQ(ok(driver.call("connections_tags_delete", {{"id", tag["id"]}})), nullptr);
  EXPECT_EQ(ok(driver.call("connections_tags_get", {{"id", tag["id"]}})), nullptr);

  EXPECT_EQ(ok(driver.call("connections_groups_delete", {{"id", top["id"]}})), nullptr);
  // Only Top was deleted, yet the list is empty: its subgroup went with it.
  EXPECT_EQ(ok(driver.call("connections_groups_list")), Json::array());
  EXPECT_EQ(driver.close_and_wait(), 0);
}

// Exports a connection, imports it beside itself, then opens the same export in a second
// installation. The sample database is checked in the first one as well.
TEST(CatalogueCommands, ExportImportAndSampleDatabase) {
  TempDir home;
  // Declared outside the block because the export must outlive the first driver.
  std::string file;
  {
    HeadlessClient driver(home.path());
    ok(driver.call("connections_create", {{"data", pg_form("Orders", {{"readonly", true}})}}));
    const Json empty_pw = err(driver.call("connections_export", {{"password", ""}, {"scope", {{"type", "all"}}}}));
    EXPECT_EQ(empty_pw["code"], "VALID_002");
    EXPECT_EQ(err(driver.call("connections_export", {{"password", "p"}, {"scope", {{"type", "everything"}}}})),
              "invalid args `scope` for command `connections_export`: unknown variant `everything`, expected one of "
              "`all`, `group`, `connection`");
    file = ok(driver.call("connections_export", {{"password", "pass phrase"}, {"scope", {{"type", "all"}}}}));
    // Searching backwards from position 0 can match only at the start, so this tests a prefix. It
    // fixes the layout and the leading version key.
    EXPECT_EQ(file.rfind("{\n  \"version\": 1,", 0), 0u);

    // A wrong password has a code of its own, distinct from a file that is not an export.
    EXPECT_EQ(err(driver.call("connections_import", {{"envelopeJson", file}, {"password", "wrong"}, {"strategy", "skip"}}))["code"],
              "ENC_002");
    // The text is valid JSON but has none of an export's fields.
    EXPECT_EQ(err(driver.call("connections_import", {{"envelopeJson", "{}"}, {"password", "x"}, {"strategy", "skip"}}))["message"],
              "malformed export file");
    // The password is wrong here too, yet the answer speaks of the strategy: the unknown variant
    // is reported first.
    EXPECT_EQ(err(driver.call("connections_import", {{"envelopeJson", file}, {"password", "x"}, {"strategy", "merge"}})),
              "invalid args `strategy` for command `connections_import`: unknown variant `merge`, expected one of `skip`, "
              "`overwrite`, `keep_both`");
    // The store still holds the exported connection, so this import meets a duplicate. With
    // `keep_both` the old one stays and the new one is added as "Orders (1)".
    const Json summary = ok(driver.call("connections_import", {{"envelopeJson", file}, {"password", "pass phrase"}, {"strategy", "keep_both"}}));
    // Compared as text, so the names, the order of the counters and the empty list of warnings are
    // all fixed.
    EXPECT_EQ(summary.dump(),
              R"({"connectionsImported":1,"connectionsSkipped":0,"connectionsOverwritten":0,"groupsCreated":0,"tagsImported":0,"warnings":[]})");
    const Json list = ok(driver.call("connections_list"));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1]["name"], "Orders (1)");
    // The secret travelled inside the export, since the imported copy has a password as well.
    EXPECT_EQ(list[1]["config"]["auth"]["hasPassword"], true);

    const Json path = ok(driver.call("connections_ensure_sample_db"));
    EXPECT_TRUE(path.get<std::string>().ends_with("/samples/quorvelin-sample.db"));
    // `file_size` throws if the file does not exist, so this checks its presence as well as its
    // content.
    EXPECT_GT(fs::file_size(path.get<std::string>()), 0u);
    std::ifstream db(path.get<std::string>(), std::ios::binary);
    // A SQLite file begins with this text and a closing zero byte; the 15 characters are read
    // without that byte.
    std::string magic(15, '\0');
    db.read(magic.data(), 15);
    EXPECT_EQ(magic, "SQLite format 3");
    Json sample_form = {{"name", "Sample Database"}, {"type", "sqlite"}, {"config", {{"type", "sqlite"}, {"filePath", path}}}};
    EXPECT_EQ(ok(driver.call("connections_create", {{"data", sample_form}}))["config"]["filePath"], path);
    // A second call must answer with the same path, even now that a saved connection uses the
    // file.
    EXPECT_EQ(ok(driver.call("connections_ensure_sample_db")), path);
    EXPECT_EQ(driver.close_and_wait(), 0);
  }
  // A second installation opens the file.
  TempDir other;
  HeadlessClient second(other.path());
  // The new store is empty, so `skip` finds nothing to skip and the connection is imported. The
  // pass phrase and the text of the export are all that is carried over.
  const Json summary = ok(second.call("connections_import", {{"envelopeJson", file}, {"password", "pass phrase"}, {"strategy", "skip"}}));
  EXPECT_EQ(summary["connectionsImported"], 1);
  // `readonly` was added inside `config` by the form, and comes back in the same place.
  EXPECT_EQ(ok(second.call("connections_list"))[0]["config"]["readonly"], true);
  EXPECT_EQ(second.close_and_wait(), 0);
}

// The saved read-only guard survives the trip through a file: on another
// installation the imported connection still refuses writes.
TEST(CatalogueCommands, ImportedReadOnlyConnectionRefusesWrites) {
  // The database has a directory of its own, because the first installation's home is removed with
  // its block while the imported connection still points to this file.
  TempDir data;
  const std::string db_file = (data.path() / "shop.db").string();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr), SQLITE_OK);
    // Closed before a driver opens the file, so this handle cannot hold a lock on it.
    sqlite3_close(db);
  }
  std::string file;
  {
    TempDir home;
    HeadlessClient driver(home.path());
    // Here `readOnly` is a field of the connection itself, beside `config`, and it is the one that
    // must survive the export.
    ok(driver.call("connections_create", {{"data", {{"name", "Shop"}, {"type", "sqlite"}, {"readOnly", true},
                                                    {"config", {{"type", "sqlite"}, {"filePath", db_file}}}}}}));
    file = ok(driver.call("connections_export", {{"password", "pass phrase"}, {"scope", {{"type", "all"}}}}));
    EXPECT_EQ(driver.close_and_wait(), 0);
  }
  TempDir home;
  HeadlessClient driver(home.path());
  ok(driver.call("connections_import", {{"envelopeJson", file}, {"password", "pass phrase"}, {"strategy", "skip"}}));
  const Json list = ok(driver.call("connections_list"));
  ASSERT_EQ(list.size(), 1u);
  // Checks the saved flag first, so that a failure below can be told apart: flag lost on the way,
  // or flag present but not applied.
  EXPECT_EQ(list[0]["readOnly"], true);
  const std::string id = list[0]["id"];
  // Statements need an open connection, and importing only stores it.
  ok(driver.call("connections_connect", {{"id", id}}));
  const Json refused = err(driver.call("db_queries_execute", {{"connectionId", id}, {"query", "INSERT INTO t VALUES (2)"}}));
  EXPECT_EQ(refused["code"], "QUERY_010") << refused.dump();
  // A read still works on the guarded connection, and the count shows that nothing was written:
  // had the INSERT run, it would be 2. The count arrives as a string.
  const Json read = ok(driver.call("db_queries_execute", {{"connectionId", id}, {"query", "SELECT COUNT(*) FROM t"}}));
  EXPECT_EQ(read["rows"][0][0], "1") << read.dump();
  EXPECT_EQ(driver.close_and_wait(), 0);
}

}  // namespace
}  // namespace quorvelin::testing

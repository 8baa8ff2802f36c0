// The queries_ and queries_folders_ commands through the dispatcher on a real store
// file; the sqlite3 shell reads the stored forms and plants rows the commands
// cannot write.
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "domain/queries/saved_records.h"
#include "support/store_commands.h"

namespace quorvelin::api {

void register_queries_commands(lib::CommandTable& table);

namespace {

using lib::Json;
using Answer = testing::CommandAnswer;

// googletest builds a new fixture object for each TEST_F, so each test has its own StoreCommands.
// The tests count whole tables and compare exact rows, so they depend on starting with no saved
// queries and no folders.
class QueriesCommands : public ::testing::Test {
 protected:
  testing::StoreCommands store{{&register_queries_commands}};

  // A wrong kind is recorded with EXPECT, since ASSERT returns without a value and cannot be used
  // in a function that returns one. The test therefore goes on with whatever body came back, and
  // later failures may only follow from the first.
  Json ok(const std::string& cmd, Json args = Json::object()) {
    auto a = store.call(cmd, std::move(args));
    EXPECT_EQ(a.kind, Answer::Ok) << cmd << ": " << a.text;
    return a.body;
  }
  // The ASSERT leaves only this helper, so the calling test continues after a wrong answer. Code
  // and message are compared whole, which makes the exact wording part of what the commands must
  // keep.
  void fails(const std::string& cmd, Json args, const std::string& code, const std::string& message) {
    auto a = store.call(cmd, std::move(args));
    ASSERT_EQ(a.kind, Answer::Err) << cmd << ": " << a.text;
    EXPECT_EQ(a.body["code"], code) << cmd;
    EXPECT_EQ(a.body["message"], message) << cmd;
  }
  Json create(Json data) { return ok("queries_create", {{"data", std::move(data)}}); }
  Json folder(Json data) { return ok("queries_folders_create", {{"data", std::move(data)}}); }
  // Keeps the order of the answer, so one comparison checks both which records came back and how
  // they were sorted. Folders have a name too, so it serves both kinds of list.
  std::vector<std::string> names(const Json& list) {
    std::vector<std::string> out;
    for (const auto& q : list) out.push_back(q["name"]);
    return out;
  }
  // A saved-query row written by the shell, for values the commands never write.
  void plant(const std::string& id, const std::string& name, const std::string& position, const std::string& tags,
             const std::string& updated = "2025-01-01 00:00:00+00:00", const std::string& lang = "'sql'") {
    // The id, name and updated values are quoted here, but position, tags and lang are pasted in
    // as SQL and must bring their own quotes: NULL stays a null, while '[]' with its quotes is
    // text. The values follow the column order of kSavedQueryColumns, so a change to that constant
    // has to be matched here.
    store.shell("INSERT INTO saved_queries (" + std::string(domain::kSavedQueryColumns) + ") VALUES ('" + id +
                "', '" + name + "', NULL, 'q', " + lang + ", NULL, NULL, " + position + ", " + tags +
                ", NULL, NULL, NULL, '2025-01-01 00:00:00+00:00', '" + updated + "');");
  }
};

TEST_F(QueriesCommands, CreateStoresTheTableFormsAndAnswersTheRecord) {
  // The blanks around the name must survive: create refuses a blank name but does not trim one.
  const Json q = create({{"name", "  Daily report "}, {"query", "SELECT 1"}});
  EXPECT_EQ(q["name"], "  Daily report ");
  EXPECT_EQ(q["folderId"], "default-uncategorized");
  EXPECT_EQ(q["queryLanguage"], "sql");
  EXPECT_EQ(q["tags"], Json::array());
  EXPECT_EQ(q["createdAt"], q["updatedAt"]);
  // Optional values that were not given are left out of the answer; they do not appear as null.
  for (const char* key : {"description", "position", "lastExecutedAt", "executionCount", "averageExecutionTime"}) {
    EXPECT_FALSE(q.contains(key)) << key;
  }
  const std::string created = q["createdAt"];
  EXPECT_EQ(created[10], 'T');
  EXPECT_TRUE(created.ends_with("+00:00")) << created;

  const std::string row = store.shell("SELECT tags, database IS NULL, created_at FROM saved_queries;");
  // Answer and table differ in one character: index 10, right after the ten characters of the
  // date, is T in the answer and a space in the row. Changing that character must give the stored
  // text exactly.
  std::string stored = created;
  stored[10] = ' ';
  EXPECT_EQ(row, "[]|1|" + stored + "\n");
  // The create above named no folder, so it also made this one, at position 0 and expanded.
  EXPECT_EQ(store.shell("SELECT name, position, expanded, description FROM query_folders;"),
            "Uncategorized|0|1|Default folder for uncategorized queries\n");

  // A folder made by command without these values has no position and is collapsed, unlike the
  // default folder.
  const Json f = folder({{"name", "Reports"}});
  EXPECT_EQ(store.shell("SELECT position IS NULL, expanded FROM query_folders WHERE id = '" +
                        f["id"].get<std::string>() + "';"),
            "1|0\n");
  // Comparing whole records shows that a later read builds from the row just what create answered.
  EXPECT_EQ(ok("queries_get", {{"id", q["id"]}}), q);
}

// Arguments that cannot be decoded are answered as plain text (Answer::Text), while well-formed
// arguments that break a rule give Answer::Err with a code, as in the tests that use fails().
TEST_F(QueriesCommands, ArgumentsAreDecodedStrictly) {
  struct Case {
    Json data;
    const char* text;
  };
  // The language must match in case, null tags are refused although update accepts them, and one
  // integer spoils a list of strings. The position 4294967296 is 2 to the power 32, one above the
  // largest unsigned 32-bit value.
  const Case cases[] = {
      {{{"name", "a"}, {"query", "q"}, {"queryLanguage", "SQL"}},
       "unknown variant `SQL`, expected one of `sql`, `mongodb`, `redis`, `cql`, `elasticsearch`"},
      {{{"query", "q"}}, "missing field `name`"},
      {{{"name", "a"}}, "missing field `query`"},
      {{{"name", "a"}, {"query", "q"}, {"tags", nullptr}}, "invalid type: null"},
      {{{"name", "a"}, {"query", "q"}, {"tags", {"x", 1}}}, "invalid type: integer `1`"},
      {{{"name", "a"}, {"query", "q"}, {"position", 4294967296LL}}, "invalid value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump());
    auto a = store.call("queries_create", {{"data", c.data}});
    ASSERT_EQ(a.kind, Answer::Text);
    EXPECT_NE(a.text.find(c.text), std::string::npos) << a.text;
  }
  EXPECT_EQ(store.shell("SELECT COUNT(*) FROM saved_queries;"), "0\n");
}

TEST_F(QueriesCommands, BlankNamesAreRefusedAfterTheDefaultFolderIsMade) {
  // Blank covers Unicode white space as well: the third name is a no-break space, an em space and
  // a tab.
  for (const char* name : {"", "   ", "\u00a0\u2003\t"}) {
    fails("queries_create", {{"data", {{"name", name}, {"query", "q"}}}}, "VALID_004", "Query name cannot be empty");
  }
  // The creates above all failed, yet the folder is there: it is made before the name is checked
  // and stays after the refusal.
  EXPECT_EQ(store.shell("SELECT id FROM query_folders;"), "default-uncategorized\n");
  EXPECT_EQ(store.shell("SELECT COUNT(*) FROM saved_queries;"), "0\n");
  const Json q = create({{"name", "x"}, {"query", "q"}});
  fails("queries_update", {{"id", q["id"]}, {"data", {{"name", " "}}}}, "VALID_004", "Query name cannot be empty");
  fails("queries_folders_create", {{"data", {{"name", "\u3000"}}}}, "VALID_004", "Folder name cannot be empty");
}

TEST_F(QueriesCommands, BadInputIsDataBoundAndReturnedUnchanged) {
  // The length 7 is needed because the text holds a NUL: built from the pointer alone, the string
  // would end after the a. The rest are characters with a meaning in SQL or in LIKE patterns.
  const std::string nul("a\0b'%_\"", 7);
  // 1 << 20 is 1,048,576 characters, to show that long text is not cut on the way in or out.
  const std::string big(1 << 20, 'x');
  for (const std::string& text : {nul, big, std::string("'); DROP TABLE saved_queries; --")}) {
    const Json q = create({{"name", text}, {"query", text}, {"tags", {text}}, {"description", text}});
    const Json back = ok("queries_get", {{"id", q["id"]}});
    EXPECT_EQ(back["name"], text);
    EXPECT_EQ(back["query"], text);
    EXPECT_EQ(back["tags"][0], text);
  }
  // The lower-case drop finds the stored DROP, so the search ignores case here. The text sits in
  // several columns of that row, but the row is counted once, and the table still being there
  // shows the text was never run as SQL.
  EXPECT_EQ(ok("queries_search", {{"searchTerm", "'); drop"}}).size(), 1u);
}

TEST_F(QueriesCommands, UpdateMergesOnlyGivenKeys) {
  const Json q = create({{"name", "a"}, {"query", "q"}, {"description", "d"}, {"position", 7}, {"tags", {"t"}}});
  const Json same = ok("queries_update", {{"id", q["id"]}, {"data", Json::object()}});
  // In an update null means the same as an absent key: the old value stays. It cannot be used to
  // clear a description or a position.
  const Json nulls = ok("queries_update", {{"id", q["id"]},
                                           {"data", {{"description", nullptr}, {"tags", nullptr}, {"position", nullptr}}}});
  for (const Json& u : {same, nulls}) {
    Json expected = q;
    // The update time is the one field allowed to differ, so it is copied over before the whole
    // records are compared.
    expected["updatedAt"] = u["updatedAt"];
    EXPECT_EQ(u, expected);
  }
  // An empty array does replace the tags, so this is the way to clear them, where null would keep
  // them.
  const Json changed = ok("queries_update", {{"id", q["id"]}, {"data", {{"queryLanguage", "redis"}, {"tags", Json::array()}}}});
  EXPECT_EQ(changed["queryLanguage"], "redis");
  EXPECT_EQ(changed["tags"], Json::array());
  EXPECT_EQ(changed["description"], "d");
  EXPECT_EQ(ok("queries_get", {{"id", q["id"]}}), changed);
}

TEST_F(QueriesCommands, DuplicateMoveToggleAndDelete) {
  const Json q = create({{"name", "Daily report"}, {"query", "q"}, {"position", 5}});
  // Run statistics are planted first so that their absence from the copy below means they were
  // dropped, not that there were none to copy.
  store.shell("UPDATE saved_queries SET execution_count = 3, average_execution_time = 9;");
  const Json c1 = ok("queries_duplicate", {{"id", q["id"]}});
  // Copying a copy adds the suffix again; the name is not parsed for an earlier one.
  const Json c2 = ok("queries_duplicate", {{"id", c1["id"]}});
  EXPECT_EQ(c1["name"], "Daily report (Copy)");
  EXPECT_EQ(c2["name"], "Daily report (Copy) (Copy)");
  EXPECT_EQ(c1["position"], 5);
  EXPECT_FALSE(c1.contains("executionCount"));
  // An empty newName is taken as given. It neither falls back to the (Copy) name nor meets the
  // blank-name check of create.
  EXPECT_EQ(ok("queries_duplicate", {{"id", q["id"]}, {"newName", ""}})["name"], "");
  const Json f = folder({{"name", "F"}});
  EXPECT_EQ(ok("queries_duplicate", {{"id", q["id"]}, {"targetFolderId", f["id"]}})["folderId"], f["id"]);

  struct Toggle {
    const char* before;
    const char* after;
  };
  // An empty string stands for NULL on both sides: it is turned into the keyword when planted, and
  // the shell prints a null as an empty line. Any position is cleared by the toggle, even 100,
  // which the favorites list leaves out; only a missing one becomes 1.
  for (const Toggle t : {Toggle{"5", ""}, Toggle{"", "1"}, Toggle{"100", ""}}) {
    // The WHERE clause matters by now, because the copies made above are in the same table.
    store.shell("UPDATE saved_queries SET position = " + std::string(*t.before ? t.before : "NULL") + " WHERE id = '" +
                q["id"].get<std::string>() + "';");
    EXPECT_EQ(ok("queries_toggle_favorite", {{"id", q["id"]}}), nullptr);
    EXPECT_EQ(store.shell("SELECT position FROM saved_queries WHERE id = '" + q["id"].get<std::string>() + "';"),
              std::string(t.after) + "\n")
        << t.before;
  }

  ok("queries_move", {{"queryId", q["id"]}, {"targetFolderId", f["id"]}});
  EXPECT_EQ(ok("queries_get", {{"id", q["id"]}})["folderId"], f["id"]);
  // Without a target the query ends up in no folder at all, whereas create without a folderId uses
  // the default one.
  ok("queries_move", {{"queryId", q["id"]}});
  EXPECT_FALSE(ok("queries_get", {{"id", q["id"]}}).contains("folderId"));
  // The missing folder is caught by the database, not by a lookup, so SQLite's own message is
  // passed on under SYS_004.
  fails("queries_move", {{"queryId", q["id"]}, {"targetFolderId", "nope"}}, "SYS_004", "FOREIGN KEY constraint failed");
  fails("queries_create", {{"data", {{"name", "x"}, {"query", "q"}, {"folderId", "nope"}}}}, "SYS_004",
        "FOREIGN KEY constraint failed");

  ok("queries_delete", {{"id", q["id"]}});
  fails("queries_delete", {{"id", q["id"]}}, "QUERY_007", "Query not found");
}

// The codes and texts differ between commands and callers can see them: update and delete use
// QUERY_007, but only update names the id, while duplicate, move and toggle use RES_001. The two
// get commands answer null, which is not an error.
TEST_F(QueriesCommands, UnknownIdsAnswerPerCommand) {
  const std::string before = store.shell("SELECT COUNT(*) FROM saved_queries;");
  fails("queries_update", {{"id", "zz"}, {"data", Json::object()}}, "QUERY_007", "Query zz not found");
  fails("queries_delete", {{"id", "zz"}}, "QUERY_007", "Query not found");
  fails("queries_duplicate", {{"id", "zz"}}, "RES_001", "Resource not found");
  fails("queries_move", {{"queryId", "zz"}}, "RES_001", "Query zz not found");
  fails("queries_toggle_favorite", {{"id", "zz"}}, "RES_001", "Query zz not found");
  EXPECT_EQ(ok("queries_get", {{"id", "zz"}}), nullptr);
  EXPECT_EQ(ok("queries_folders_get", {{"id", "zz"}}), nullptr);
  fails("queries_folders_update", {{"id", "zz"}, {"data", Json::object()}}, "QUERY_008", "Folder zz not found");
  EXPECT_EQ(store.shell("SELECT COUNT(*) FROM saved_queries;"), before);
}

TEST_F(QueriesCommands, StoredRowsReadByTheRowRules) {
  // Tags that are not a JSON array read as an empty list, and in an array only the strings are
  // kept, so t3 gives x and y. Create is stricter and refuses such a mixed list.
  plant("t1", "notjson", "NULL", "'not json'");
  plant("t2", "object", "NULL", "'{\"a\":1}'");
  plant("t3", "mixed", "NULL", "'[\"x\",1,\"y\"]'");
  // A hundred thousand opening brackets and no closing one: a parser that recurses for each level
  // could run out of stack here, so the read has to end in an empty list and not in a crash.
  plant("t4", "deep", "NULL", "'" + std::string(100000, '[') + "'");
  // Stored languages are read more loosely than arguments: case is ignored, so Redis gives redis,
  // and an unknown word such as postgres falls back to sql.
  plant("l1", "Redis", "NULL", "'[]'", "2025-01-01 00:00:00+00:00", "'Redis'");
  plant("l2", "postgres", "NULL", "'[]'", "2025-01-01 00:00:00+00:00", "'postgres'");
  plant("l3", "mongo", "NULL", "'[]'", "2025-01-01 00:00:00+00:00", "'MongoDB'");
  // No connection called any was added, yet the planted rows come back, so the id does not narrow
  // this list.
  const Json list = ok("queries_list_by_connection", {{"connectionId", "any"}});
  // Indexing by id frees the checks from the list's order. A row missing from the answer shows up
  // as a null that fails its comparison.
  std::map<std::string, Json> by_id;
  for (const auto& q : list) by_id[q["id"]] = q;
  EXPECT_EQ(by_id["t1"]["tags"], Json::array());
  EXPECT_EQ(by_id["t2"]["tags"], Json::array());
  EXPECT_EQ(by_id["t3"]["tags"], Json::parse(R"(["x","y"])"));
  EXPECT_EQ(by_id["t4"]["tags"], Json::array());
  EXPECT_EQ(by_id["l1"]["queryLanguage"], "redis");
  EXPECT_EQ(by_id["l2"]["queryLanguage"], "sql");
  EXPECT_EQ(by_id["l3"]["queryLanguage"], "mongodb");
}

TEST_F(QueriesCommands, ADamagedRowFailsOnlyTheCommandsThatReadIt) {
  plant("ok", "fine", "NULL", "'[]'");
  // A null in tags is damage, unlike the unreadable tag text of the test before, which only reads
  // as empty. The others are a position above 32 bits, a position that is text, a date in words
  // and a malformed offset.
  const char* damage[] = {
      "UPDATE saved_queries SET tags = NULL WHERE id = 'bad';",
      "UPDATE saved_queries SET position = 4294967296 WHERE id = 'bad';",
      "UPDATE saved_queries SET position = 'x' WHERE id = 'bad';",
      "UPDATE saved_queries SET updated_at = 'yesterday' WHERE id = 'bad';",
      "UPDATE saved_queries SET created_at = '2025-01-01 00:00:00Z+' WHERE id = 'bad';",
  };
  for (const char* sql : damage) {
    SCOPED_TRACE(sql);
    // The row is planted afresh for each statement, so a single kind of damage is present at a
    // time. In the first round there is nothing to delete.
    store.shell("DELETE FROM saved_queries WHERE id = 'bad';");
    plant("bad", "bad", "NULL", "'[]'");
    store.shell(sql);
    // A list does not skip the row it cannot read; the whole command fails, though the row called
    // fine could be read.
    for (const char* cmd : {"queries_list", "queries_list_recent", "queries_get_tree"}) {
      auto a = store.call(cmd, Json::object());
      ASSERT_EQ(a.kind, Answer::Err) << cmd << a.text;
      EXPECT_EQ(a.body["code"], "SYS_004");
    }
    auto g = store.call("queries_get", {{"id", "bad"}});
    EXPECT_EQ(g.body["code"], "SYS_004");
    EXPECT_EQ(ok("queries_get", {{"id", "ok"}})["name"], "fine");
  }
}

TEST_F(QueriesCommands, ListsOrderAndSearchUsesLikeWildcards) {
  plant("a", "beta", "NULL", "'[]'", "2025-01-02 00:00:00+00:00");
  plant("b", "Alpha", "NULL", "'[]'", "2025-01-03 00:00:00+00:00");
  plant("c", "one", "1", "'[\"weekly\"]'", "2025-01-04 00:00:00+00:00");
  plant("d", "abc", "99", "'[]'", "2025-01-01 00:00:00+00:00");
  plant("e", "far", "100", "'[]'", "2025-01-05 00:00:00+00:00");
  plant("f", "neg", "-3", "'[]'", "2025-01-06 00:00:00+00:00");
  // Rows without a position come first, then the others by number: -3, 1, 99, 100.
  EXPECT_EQ(names(ok("queries_list")), (std::vector<std::string>{"Alpha", "beta", "neg", "one", "abc", "far"}));
  // A favorite has a position below 100. The 99 of abc is the last that counts, far with 100 is
  // out, and so are the two rows without a position; a negative value is in.
  EXPECT_EQ(names(ok("queries_list_favorites")), (std::vector<std::string>{"neg", "one", "abc"}));
  // The latest update comes first: the 6th, the 5th and the 4th of January.
  EXPECT_EQ(names(ok("queries_list_recent", {{"limit", 3}})), (std::vector<std::string>{"neg", "far", "one"}));
  EXPECT_EQ(ok("queries_list_recent", {{"limit", 0}}), Json::array());
  EXPECT_EQ(ok("queries_list_recent").size(), 6u);
  // A negative limit already fails in decoding, hence Text, while 0 is valid and gives an empty
  // list.
  EXPECT_EQ(store.call("queries_list_recent", {{"limit", -1}}).kind, Answer::Text);

  struct Search {
    const char* term;
    std::vector<std::string> names;
  };
  // The term goes into LIKE with its wildcards active: in a_c the underscore stands for the b of
  // abc, and % matches all rows, which come latest update first. The word weekly occurs only in
  // the tags of one, so tags are searched too.
  const Search searches[] = {
      {"a_c", {"abc"}}, {"ALP", {"Alpha"}}, {"weekly", {"one"}}, {"%", {"neg", "far", "one", "Alpha", "beta", "abc"}},
      {"zz", {}},
  };
  for (const auto& s : searches) {
    EXPECT_EQ(names(ok("queries_search", {{"searchTerm", s.term}, {"connectionId", "x"}})), s.names) << s.term;
  }
  store.shell("UPDATE saved_queries SET folder_id = 'default-uncategorized' WHERE id IN ('a', 'b');");
  EXPECT_EQ(names(ok("queries_list_by_folder", {{"folderId", "default-uncategorized"}})),
            (std::vector<std::string>{"Alpha", "beta"}));
}

TEST_F(QueriesCommands, TreeOfOneConnectionHasItsFoldersAndEveryQuery) {
  // The tree of an untouched store already holds the default folder, so reading it creates that
  // folder when needed.
  const Json empty = ok("queries_get_tree");
  ASSERT_EQ(empty["folders"].size(), 1u);
  EXPECT_EQ(empty["folders"][0]["id"], "default-uncategorized");
  EXPECT_EQ(empty["queries"], Json::array());

  store.add_connection("A");
  store.add_connection("B");
  const Json fa = folder({{"name", "fa"}, {"connectionId", "A"}, {"position", 3}});
  const Json fb = folder({{"name", "fb"}, {"connectionId", "B"}});
  create({{"name", "in b"}, {"query", "q"}, {"folderId", fb["id"]}});
  const Json tree = ok("queries_get_tree", {{"connectionId", "A"}});
  // The connection filters folders but not queries: fb belongs to B and is left out, while the
  // query inside it is still listed. The default folder has no connection and appears for A as
  // well.
  EXPECT_EQ(names(tree["folders"]), (std::vector<std::string>{"Uncategorized", "fa"}));
  EXPECT_EQ(names(tree["queries"]), (std::vector<std::string>{"in b"}));
  EXPECT_EQ(ok("queries_get_tree")["folders"].size(), 3u);
}

TEST_F(QueriesCommands, FoldersListOrderUpdateAndToggle) {
  folder({{"name", "alpha"}, {"position", 1}});
  folder({{"name", "Beta"}, {"position", 1}});
  const Json none = folder({{"name", "zed"}});
  // The create answer leaves out expanded too, although the row stores 0 and the get below answers
  // false.
  for (const char* key : {"expanded", "position", "parentId", "connectionId", "description", "color", "icon"}) {
    EXPECT_FALSE(none.contains(key)) << key;
  }
  EXPECT_EQ(ok("queries_folders_get", {{"id", none["id"]}})["expanded"], false);
  // The folder without a position leads, then 0, then the two at 1. Beta stands before alpha as in
  // byte order, where B is 66 and a is 97; an order by name that ignored case would turn them
  // round.
  EXPECT_EQ(names(ok("queries_folders_list")), (std::vector<std::string>{"zed", "Uncategorized", "Beta", "alpha"}));

  const Json up = ok("queries_folders_update",
                     {{"id", none["id"]}, {"data", {{"color", "red"}, {"parentId", nullptr}, {"name", "z2"}}}});
  EXPECT_EQ(up["color"], "red");
  EXPECT_EQ(up["name"], "z2");
  EXPECT_EQ(ok("queries_folders_get", {{"id", none["id"]}}), up);
  // The command sets the value it is given and does not flip the old one, so sending true twice
  // must leave the folder open.
  for (int i = 0; i < 2; ++i) ok("queries_folders_toggle_expanded", {{"id", none["id"]}, {"expanded", true}});
  EXPECT_EQ(ok("queries_folders_get", {{"id", none["id"]}})["expanded"], true);
  fails("queries_folders_toggle_expanded", {{"id", "nope"}, {"expanded", false}}, "RES_001", "Folder nope not found");
  fails("queries_folders_delete", {{"id", "default-uncategorized"}}, "RES_008",
        "Cannot delete the default Uncategorized folder");
  fails("queries_folders_delete", {{"id", "nope"}}, "RES_001", "Folder nope not found");
}

TEST_F(QueriesCommands, FolderSubtreesMoveAndDeleteWhole) {
  const Json top = folder({{"name", "top"}});
  const Json mid = folder({{"name", "mid"}, {"parentId", top["id"]}});
  const Json low = folder({{"name", "low"}, {"parentId", mid["id"]}});
  const Json other = folder({{"name", "other"}});
  for (const Json& f : {top, mid, low, other}) create({{"name", "q " + f["name"].get<std::string>()}, {"query", "q"}, {"folderId", f["id"]}});

  struct Move {
    Json target;
    const char* message;
  };
  // The folder itself, its child and its grandchild are tried, so the check has to follow the
  // parents all the way up and not just one step. Move and update must both refuse, since either
  // can set the parent.
  for (const Move& m : {Move{top["id"], "Cannot move folder to itself"},
                        Move{mid["id"], "Cannot move folder into its own subfolder"},
                        Move{low["id"], "Cannot move folder into its own subfolder"}}) {
    fails("queries_folders_move", {{"folderId", top["id"]}, {"targetParentId", m.target}}, "QUERY_009", m.message);
    fails("queries_folders_update", {{"id", top["id"]}, {"data", {{"parentId", m.target}}}}, "QUERY_009", m.message);
  }
  // Only top and other are roots; had one of the moves gone through, the count would be 1. No
  // default folder is counted, because folder creates and queries with a given folder do not make
  // it.
  EXPECT_EQ(store.shell("SELECT COUNT(*) FROM query_folders WHERE parent_id IS NULL;"), "2\n");

  // A trigger that fails the last folder delete: nothing of the subtree may go.
  store.shell("CREATE TRIGGER refuse_top BEFORE DELETE ON query_folders WHEN old.name = 'top' "
              "BEGIN SELECT RAISE(ABORT, 'planted failure'); END;");
  fails("queries_folders_delete", {{"id", top["id"]}}, "SYS_004", "planted failure");
  // Queries and subfolders removed before the trigger fired must be back, which holds only if the
  // whole delete is one transaction.
  EXPECT_EQ(store.shell("SELECT COUNT(*) FROM query_folders; SELECT COUNT(*) FROM saved_queries;"), "4\n4\n");
  store.shell("DROP TRIGGER refuse_top;");

  ok("queries_folders_delete", {{"id", top["id"]}});
  EXPECT_EQ(store.shell("SELECT name FROM query_folders ORDER BY name;"), "other\n");
  EXPECT_EQ(store.shell("SELECT name FROM saved_queries;"), "q other\n");
}

TEST_F(QueriesCommands, PlantedCyclesAndLongChainsAreDeletedWhole) {
  // The parents form a ring: c2 is under c1, c3 under c2 and c1 under c3. A walk down from c1
  // meets c1 again and ends only if folders already seen are not followed. The x dates would fail
  // a read, so the delete must not need to parse them.
  store.shell("INSERT INTO query_folders (id, name, parent_id, created_at, updated_at) VALUES "
              "('c1', 'c1', 'c3', 'x', 'x'), ('c2', 'c2', 'c1', 'x', 'x'), ('c3', 'c3', 'c2', 'x', 'x');"
              "INSERT INTO saved_queries (id, name, query, folder_id, tags, created_at, updated_at) VALUES "
              "('q', 'q', 'q', 'c2', '[]', 'x', 'x');");
  ok("queries_folders_delete", {{"id", "c1"}});
  EXPECT_EQ(store.shell("SELECT COUNT(*) FROM query_folders; SELECT COUNT(*) FROM saved_queries;"), "0\n0\n");

  // Makes f0 to f9999, each the child of the one before, so deleting f0 has to reach through
  // 10,000 levels.
  store.shell("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
              "INSERT INTO query_folders (id, name, parent_id, created_at, updated_at) "
              "SELECT 'f' || i, 'f', CASE WHEN i = 0 THEN NULL ELSE 'f' || (i - 1) END, 'x', 'x' FROM n;");
  ok("queries_folders_delete", {{"id", "f0"}});
  EXPECT_EQ(store.shell("SELECT COUNT(*) FROM query_folders;"), "0\n");
}

TEST_F(QueriesCommands, ConcurrentFirstCallsAndUpdatesLoseNothing) {
  std::vector<std::shared_ptr<testing::PendingCall>> calls;
  // All eight calls are sent before the first wait, so they can overlap while each finds no
  // default folder yet. The count below must still be 1.
  for (int i = 0; i < 8; ++i) calls.push_back(store.harness().send("queries_list", Json::object()));
  for (auto& c : calls) EXPECT_EQ(c->wait().kind, Answer::Ok);
  EXPECT_EQ(store.shell("SELECT COUNT(*) FROM query_folders;"), "1\n");

  const Json q = create({{"name", "n"}, {"query", "q"}});
  calls.clear();
  // Each update changes a different field. If reading, merging and writing were not one step, the
  // rename could write back the old query text over SELECT 2, so all four changes surviving shows
  // that the updates do not overwrite each other.
  calls.push_back(store.harness().send("queries_update", {{"id", q["id"]}, {"data", {{"name", "renamed"}}}}));
  calls.push_back(store.harness().send("queries_update", {{"id", q["id"]}, {"data", {{"query", "SELECT 2"}}}}));
  calls.push_back(store.harness().send("queries_update", {{"id", q["id"]}, {"data", {{"description", "d"}}}}));
  calls.push_back(store.harness().send("queries_update", {{"id", q["id"]}, {"data", {{"tags", {"t"}}}}}));
  for (auto& c : calls) EXPECT_EQ(c->wait().kind, Answer::Ok);
  const Json back = ok("queries_get", {{"id", q["id"]}});
  EXPECT_EQ(back["name"], "renamed");
  EXPECT_EQ(back["query"], "SELECT 2");
  EXPECT_EQ(back["description"], "d");
  EXPECT_EQ(back["tags"], Json::array({"t"}));
}

}  // namespace
}  // namespace quorvelin::api

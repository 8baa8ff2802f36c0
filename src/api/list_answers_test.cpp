// The long list answers are written while the store's rows are read. Their text must
// stay byte for byte what a tree of values built from the same records and dumped
// whole gives: each case plants a catalogue and compares the two for every list.
#include <functional>

#include <gtest/gtest.h>

#include "base/error/app_error.h"
#include "domain/queries/saved_records.h"
#include "domain/assistant/conversation.h"
#include "services/assistant/conversations.h"
#include "services/connections/connection_service.h"
#include "services/history/service.h"
#include "services/queries/service.h"
#include "state/services.h"
#include "support/catalogue_fixture.h"
#include "support/store_commands.h"

namespace quorvelin::api {

// Runs list commands against planted rows and checks the kind and text of each answer against one
// rebuilt from the service layer's records. Stores joins a command store, which holds queries and
// history, with a catalogue that holds connections, and its helpers plant rows in both.
// compare_all() goes through the query, history and connection lists for one planted state, and
// the first test calls it with fresh Stores for each case. The second test does the same for
// assistant messages, with a store of its own. Nearly all expected answers come from the same
// stored rows, so the tests check that two ways of reading agree, error answers included.
void register_queries_commands(lib::CommandTable& table);
void register_history_commands(lib::CommandTable& table);
void register_connections_commands(lib::CommandTable& table);
void register_assistant_commands(lib::CommandTable& table);

namespace {

using lib::Json;
using Answer = testing::CommandAnswer;

struct Stores {
  testing::StoreCommands store{{&register_queries_commands, &register_history_commands, &register_connections_commands}};
  testing::CatalogueDb catalogue;
  // Built from catalogue.store(), so it has to stay declared below catalogue: members are
  // initialised in the order of their declaration.
  std::shared_ptr<services::connections::ConnectionService> connections =
      std::make_shared<services::connections::ConnectionService>(catalogue.store(),
                                                                 std::make_shared<testing::TestCipher>());

  // Puts the catalogue's service in place of the one the commands would use, so that the commands
  // and the expected answers read the same connections. The id c1 is the one history() writes into
  // its rows and compare_all() asks for.
  Stores() {
    store.services()->connections = connections;
    store.add_connection("c1");
  }

  // Only the id is quoted here. The name and the rest are spliced in as SQL, so a caller passes
  // "'full'" with its quotes, or an expression such as 'a' || char(1). The rest must give the
  // remaining columns in the order of kSavedQueryColumns.
  void query(const std::string& id, const std::string& name, const std::string& rest) {
    store.shell("INSERT INTO saved_queries (" + std::string(domain::kSavedQueryColumns) + ") VALUES ('" + id + "', " +
                name + ", " + rest + ");");
  }
  // Name, parent and connection are SQL fragments too: "NULL" for none, "'top'" for an id. All
  // folders get the same two times, so these cannot decide the order among them.
  void folder(const std::string& id, const std::string& name, const std::string& parent, const std::string& conn) {
    store.shell("INSERT INTO query_folders (" + std::string(domain::kFolderColumns) + ") VALUES ('" + id + "', " +
                name + ", " + parent + ", " + conn +
                ", NULL, 1, 'd', NULL, NULL, '2025-01-01 00:00:00+00:00', '2025-01-02 00:00:00+00:00');");
  }
  // The INSERT names no columns, so the values must fill the whole table in its own order: the
  // three given here and ten more in rest. A column added to history breaks every caller until
  // rest supplies it.
  void history(int id, const std::string& sql, const std::string& rest) {
    store.shell("INSERT INTO history VALUES (" + std::to_string(id) + ", 'c1', " + sql + ", " + rest + ");");
  }
  // Returns the id the service gave the group, for use as a parent or as a connection's group.
  // Without a parent the parentId key is left out, not sent as null.
  std::string group(const std::string& name, const std::optional<std::string>& parent = std::nullopt) {
    Json data{{"name", name}};
    if (parent) data["parentId"] = *parent;
    return connections->create_group(domain::GroupFormData::from_json(data)).id;
  }
  // Creates the connection through the service, not with SQL, so the id is not known beforehand.
  // Callers that later change the row by SQL need the one returned.
  std::string connection(const std::string& name, const std::optional<std::string>& group_id = std::nullopt,
                         const std::string& host = "h") {
    Json form = {{"name", name},
                 {"type", "postgresql"},
                 {"config", {{"type", "postgresql"}, {"host", host}, {"auth", {{"type", "password"}, {"password", "pw"}}}}}};
    auto f = domain::ConnectionFormData::from_json(form);
    f.group_id = group_id;
    return connections->create(f).id;
  }
};

// The answer a result tree gives through the dispatcher: its compact dump, or
// dump()'s own words as text where a value is not UTF-8.
Answer tree_answer(const Json& tree) {
  // dump() throws type_error on a string that is not valid UTF-8. Its message gives the offending
  // byte and its index, for the bytes 61 FF 62 C3 the FF at index 1, so a command matches only if
  // it stops at the same byte with the same words.
  try {
    return {Answer::Ok, nullptr, tree.dump()};
  } catch (const nlohmann::json::type_error& e) {
    return {Answer::Text, nullptr, e.what()};
  }
}

template <class T>
Json array_of(const std::vector<T>& items) {
  // Starts as an array because a default Json is null: with no items the answer must be [] and not
  // null.
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item.to_json());
  return out;
}

// connections_get_tree as it was written before: the whole tree as one value.
Answer old_connection_tree(services::connections::ConnectionService& service) {
  const auto tree = service.get_tree();
  Json groups = Json::array();
  for (const auto& g : tree.groups) groups.push_back(g.to_json());
  Json whole = Json::object();
  whole["ungroupedConnections"] = array_of(tree.ungrouped_connections);
  whole["groups"] = std::move(groups);
  // The try covers only the dump. An error thrown by get_tree() is not turned into an answer and
  // fails the test.
  try {
    return {Answer::Ok, nullptr, whole.dump()};
  } catch (const nlohmann::json::type_error& e) {
    // A text body's failure: the fault form the page reads.
    return {Answer::Err, nullptr, lib::AppError(lib::ErrorCode::SYS_010, e.what()).to_json_text()};
  }
}

// Uses EXPECT and not ASSERT, so one list that differs does not hide the result of those after it.
// When the kinds differ, the text received is printed, which shows the error behind it.
void expect_same(const std::string& cmd, const Answer& got, const Answer& want) {
  EXPECT_EQ(got.kind, want.kind) << cmd << ": " << got.text;
  EXPECT_EQ(got.text, want.text) << cmd;
}

void compare_all(Stores& s) {
  // These services sit on the same storage as the commands, so both sides read the same planted
  // rows.
  services::queries::QueryService queries(s.store.storage());
  services::history::HistoryService history(s.store.storage());

  // The commands first: they make the default folder the old reads then see too.
  const auto list = s.store.call("queries_list");
  const auto tree_all = s.store.call("queries_get_tree");
  const auto tree_c1 = s.store.call("queries_get_tree", {{"connectionId", "c1"}});
  expect_same("queries_list", list, tree_answer(array_of(queries.list_all_queries())));
  // Pairs each answer already taken with the connection filter it was asked with. The pointers
  // refer to the locals above, so no answer is copied.
  for (const auto& [answer, conn] : {std::pair{&tree_all, std::optional<std::string>()},
                                     std::pair{&tree_c1, std::optional<std::string>("c1")}}) {
    const auto t = queries.tree(conn);
    Json whole = Json::object();
    whole["folders"] = array_of(t.folders);
    whole["queries"] = array_of(t.queries);
    expect_same("queries_get_tree " + conn.value_or("(all)"), *answer, tree_answer(whole));
  }

  struct Page {
    std::uint64_t limit, offset;
  };
  // The pages cover all rows, a window that skips one row, an offset past the end (no case plants
  // more than four history rows) and a limit of zero.
  for (const Page p : {Page{100, 0}, Page{2, 1}, Page{5, 50}, Page{0, 0}}) {
    const auto got = s.store.call(
        "history_list", {{"connectionId", "c1"}, {"limit", p.limit}, {"offset", p.offset}});
    const auto want = tree_answer(array_of(history.list_by_connection("c1", p.limit, p.offset)));
    expect_same("history_list " + std::to_string(p.limit) + "/" + std::to_string(p.offset), got, want);
  }
  // Compared with a literal: a connection without history answers [], and neither null nor an
  // error. The call also leaves out limit and offset, so it runs on the command's defaults.
  expect_same("history_list of another connection", s.store.call("history_list", {{"connectionId", "none"}}),
              {Answer::Ok, nullptr, "[]"});

  expect_same("connections_get_tree", s.store.call("connections_get_tree"), old_connection_tree(*s.connections));

  // The lists that were built as records and filtered in memory.
  auto favorites = s.connections->list_redacted();
  // Filters on the flag as the record reader decoded it. The command has to pick the same rows,
  // also where the stored flag is something like 0.5 or 'yes'.
  std::erase_if(favorites, [](const domain::Connection& c) { return !c.favorite; });
  expect_same("connections_list", s.store.call("connections_list"),
              tree_answer(array_of(s.connections->list_redacted())));
  expect_same("connections_list_favorites", s.store.call("connections_list_favorites"),
              tree_answer(array_of(favorites)));
  expect_same("connections_list_ungrouped", s.store.call("connections_list_ungrouped"),
              tree_answer(array_of(s.connections->list_ungrouped_redacted())));
  // The expected side is the whole list with no filter, so asking for c1 must return every saved
  // query.
  expect_same("queries_list_by_connection", s.store.call("queries_list_by_connection", {{"connectionId", "c1"}}),
              tree_answer(array_of(queries.list_all_queries())));
  // Only the case with nested folders plants mid and leaf, and no case plants none, so the same
  // calls also cover folders that do not exist.
  for (const char* folder : {"mid", "leaf", "none"}) {
    expect_same(std::string("queries_list_by_folder ") + folder,
                s.store.call("queries_list_by_folder", {{"folderId", folder}}),
                tree_answer(array_of(queries.list_by_folder(folder))));
  }
  expect_same("queries_list_favorites", s.store.call("queries_list_favorites"),
              tree_answer(array_of(queries.list_favorites())));
  // The empty term, a word found in several planted queries, and one that occurs in none of them.
  for (const char* term : {"", "SELECT", "zz"}) {
    expect_same(std::string("queries_search ") + term, s.store.call("queries_search", {{"searchTerm", term}}),
                tree_answer(array_of(queries.search(term))));
  }
  for (const std::uint64_t limit : {0, 2, 100}) {
    expect_same("history_list_recent " + std::to_string(limit), s.store.call("history_list_recent", {{"limit", limit}}),
                tree_answer(array_of(history.list_recent(limit))));
    Json found = Json::array();
    // The limit is applied before the text is matched: it bounds the rows looked at, not the
    // matches. With a limit of 2, two rows are read and perhaps neither is kept, even if an older
    // row would match.
    for (const auto& r : history.list_by_connection("c1", limit)) {
      if (services::history::contains_folded(r.sql, "select")) found.push_back(r.to_json());
    }
    expect_same("history_search " + std::to_string(limit),
                s.store.call("history_search", {{"connectionId", "c1"}, {"searchTerm", "select"}, {"limit", limit}}),
                tree_answer(found));
  }
}

TEST(ListAnswers, WrittenFromRowsTheyMatchTheWholeTreeDumpedByteForByte) {
  const std::string odd = "'q\"uo\\te' || char(1) || char(9) || char(10) || char(31) || char(127) || '/</script>'";
  const std::string unicode = "'Заказы ✓ 表 🐘 e\u0301 \u2028 \uFEFF'";
  // FF never occurs in UTF-8, and C3 opens a two-byte character that the text ends without. The
  // CAST stores the bytes as text; a bare X'...' literal would be a blob.
  const std::string invalid = "CAST(X'61FF62C3' AS TEXT)";
  struct Case {
    const char* name;
    std::function<void(Stores&)> plant;
  };
  const std::vector<Case> cases = {
      {"empty lists", [](Stores&) {}},
      {"odd characters, nulls and every optional field",
       [&](Stores& s) {
         s.query("q1", odd, "NULL, " + odd + ", 'sql', NULL, NULL, NULL, '[]', NULL, NULL, NULL, "
                 "'2025-01-01 00:00:00+00:00', '2025-01-01 00:00:00+00:00'");
         // Fills each field that q1 leaves NULL. After the C++ escapes the list reads
         // ["a","\\",""], which as JSON holds a, a single backslash and an empty string.
         s.query("q2", "'full'", "'db', 'SELECT 2', 'javascript', " + odd + ", 'default-uncategorized', 3, " +
                 "'[\"a\",\"\\\\\",\"\"]', '2025-03-04 05:06:07.891+00:00', 7, 12, "
                 "'2025-01-01 00:00:00+00:00', '2025-02-01 00:00:00+00:00'");
         // Here the list column holds text that is not JSON, next to an empty name and a negative
         // number. Both ways of reading must treat these alike.
         s.query("q3", "''", "NULL, '', 'sql', NULL, NULL, -1, 'not json', NULL, NULL, NULL, "
                 "'2025-01-01 00:00:00+00:00', '2025-01-03 00:00:00+00:00'");
         s.history(1, odd, "'success', 5, NULL, NULL, '2025-01-01 00:00:00+00:00', NULL, NULL, NULL, NULL, NULL");
         s.history(2, "'SELECT 2'", "'error', 0, " + odd + ", 42, '2025-01-02 00:00:00+00:00', 'mcp', " + odd +
                                        ", 'run_query', 'approved', 'shop'");
         // Empty strings where the fourth row has NULL, so that empty and absent values cannot be
         // confused unnoticed. Rows 2, 3 and 4 share one time, so both sides must also break that
         // tie in the same way.
         s.history(3, "''", "'timeout', 9, '', 0, '2025-01-02 00:00:00+00:00', 'mcp', '', '', NULL, ''");
         s.history(4, "'x'", "'cancelled', 1, NULL, NULL, '2025-01-02 00:00:00+00:00', NULL, NULL, NULL, NULL, NULL");
         s.connection("q\"uo\\te\x01\t\n</script>", std::nullopt, "h\"\\\x7f");
       }},
      {"unicode", [&](Stores& s) {
         s.query("q1", unicode, "NULL, " + unicode + ", 'sql', " + unicode + ", NULL, NULL, '[\"表\"]', NULL, NULL, "
                 "NULL, '2025-01-01 00:00:00+00:00', '2025-01-01 00:00:00+00:00'");
         s.folder("f1", unicode, "NULL", "NULL");
         s.history(1, unicode, "'success', 1, " + unicode + ", NULL, '2025-01-01 00:00:00+00:00', NULL, NULL, NULL, "
                   "NULL, " + unicode);
         s.connection("Заказы ✓ 表 🐘 e\u0301", s.group("グループ 🐘"), "хост");
       }},
      {"nested folders and groups", [&](Stores& s) {
         s.folder("top", "'top'", "NULL", "NULL");
         s.folder("mid", "'mid'", "'top'", "'c1'");
         s.folder("leaf", "'leaf'", "'mid'", "NULL");
         // Belongs to c2, so the tree asked for c1 meets a folder of another connection, while the
         // unfiltered tree has no such filter to apply.
         s.folder("other", "'other'", "NULL", "'c2'");
         // Even i goes to mid and odd i to leaf. The number i % 3 runs 0, 1, 2, 0, 1, so q0 ties
         // with q3 and q1 with q4, while the last date differs for each query.
         for (int i = 0; i < 5; ++i) {
           s.query("q" + std::to_string(i), "'n" + std::to_string(i) + "'",
                   "NULL, 'SELECT 1', 'sql', NULL, '" + std::string(i % 2 ? "leaf" : "mid") + "', " +
                       std::to_string(i % 3) + ", '[]', NULL, NULL, NULL, '2025-01-01 00:00:00+00:00', '2025-01-0" +
                       std::to_string(i + 1) + " 00:00:00+00:00'");
         }
         // Builds the chain a, b, c. b has no connection of its own but leads to c, which has two,
         // and the group named empty has neither connections nor subgroups.
         const auto a = s.group("a");
         const auto b = s.group("b", a);
         const auto c = s.group("c", b);
         s.group("empty", a);
         s.group("second top");
         s.connection("in a", a);
         s.connection("in c 1", c);
         s.connection("in c 2", c);
         s.connection("loose");
       }},
      {"connections tied in order, favourite flags stored in every form", [&](Stores& s) {
         const auto g = s.group("g");
         // SQL literals, pasted into the UPDATE as they stand: integers, a real, text and the blob
         // X'31'. SQLite lets the type vary from row to row, so a test written in SQL and the
         // record reader could disagree on any of them.
         const char* flags[] = {"1", "0", "0.5", "'1'", "'yes'", "2", "-1", "X'31'", "1"};
         int i = 0;
         for (const char* flag : flags) {
           const auto id =
               s.connection("c" + std::to_string(i), i % 3 == 0 ? std::optional<std::string>(g) : std::nullopt);
           // c0, c4 and c8 all get 7, and the others get 100 - i, which runs against the order of
           // creation. c0 is in the group while c4 and c8 are not, so the ungrouped list has a tie
           // to break.
           s.catalogue.exec("UPDATE connections SET favorite = " + std::string(flag) + ", order_index = " +
                            std::to_string(i % 4 == 0 ? 7 : 100 - i) + " WHERE id = '" + id + "'");
           ++i;
         }
         // A connection of a group that is gone, and two groups each other's parent:
         // neither is reached from the top of the tree.
         const auto lost = s.connection("lost", g);
         const auto x = s.group("x");
         const auto y = s.group("y", x);
         s.connection("in x", x);
         s.catalogue.exec("PRAGMA foreign_keys = OFF; UPDATE connections SET group_id = 'gone' WHERE id = '" + lost +
                          "'; PRAGMA foreign_keys = ON;");
         // The loop can only be closed afterwards: y needed x to exist when it was created. Both
         // ids are real groups, so the foreign key holds.
         s.catalogue.exec("UPDATE connection_groups SET parent_id = '" + y + "' WHERE id = '" + x + "'");
       }},
      {"text that is not UTF-8", [&](Stores& s) {
         s.query("q1", invalid, "NULL, 'SELECT 1', 'sql', NULL, NULL, NULL, '[]', NULL, NULL, NULL, "
                 "'2025-01-01 00:00:00+00:00', '2025-01-01 00:00:00+00:00'");
         s.history(1, invalid, "'success', 1, NULL, NULL, '2025-01-01 00:00:00+00:00', NULL, NULL, NULL, NULL, NULL");
         // Created with a plain name and then overwritten by SQL, so the bytes do not pass through
         // the form. The expected kind depends on the command: Text for the flat lists, Err for
         // the connection tree.
         const auto id = s.connection("bad");
         s.catalogue.exec("UPDATE connections SET name = " + invalid + " WHERE id = '" + id + "'");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, so ids such as q1 and f1 can be used again and no rows carry over.
    Stores s;
    c.plant(s);
    compare_all(s);
  }
}


// The message listing as it was answered before: the records as one tree, dumped.
Answer old_messages(const lib::Storage& storage, const std::string& conversation) {
  // load_messages() returns the whole conversation before anything is added to the array, so an
  // AppError from a late row leaves just the error and no partial list. Text that is not UTF-8
  // does not reach this catch: tree_answer() handles it and answers Text.
  try {
    Json out = Json::array();
    for (const auto& m : services::assistant::load_messages(storage, conversation)) {
      out.push_back(domain::assistant::to_json(m));
    }
    return tree_answer(out);
  } catch (const lib::AppError& e) {
    return {Answer::Err, nullptr, e.to_json_text()};
  }
}

TEST(ListAnswers, AssistantMessagesMatchTheWholeTreeDumpedByteForByte) {
  testing::StoreCommands store{{&register_assistant_commands}};
  const std::string t = "'2026-01-01 00:00:00.000001+00:00'";
  // The blocks as the application writes them, then as another writer spaces and
  // escapes them, then in forms only the reader takes.
  const std::string blocks[] = {
      R"('[{"kind":"tool_use","tool_use":{"id":"c1","name":"list_tables","input":{}}},{"kind":"tool_result",)"
      R"("tool_result":{"tool_use_id":"c1","content":{"kind":"json","json":{"rows":[[1,2.5,null]]}},"is_error":false}}]')",
      R"('[{"kind": "text", "text": "caf\u00e9 \"q\" \ud83d\ude00"}, {"kind": "tool_result", "tool_result": )"
      R"({"tool_use_id": "c1", "content": {"kind": "text", "text": "{\"rows\": [[\"x\"]]}"}, "is_error": true}}]')",
      R"('[["text","positional"],{"text":"reordered","kind":"text"}]')",
  };
  struct Case {
    const char* name;
    std::vector<std::string> rows;  // role, content, blocks, created_at of each message
  };
  const std::vector<Case> cases = {
      {"stored blocks of every form",
       {"'user', 'q' || char(10) || '\"', NULL, " + t, "'assistant', 'a', " + blocks[0] + ", '2026-01-01 00:00:01+00:00'",
        "'assistant', 'b', " + blocks[1] + ", '2026-01-01 00:00:02+00:00'",
        "'assistant', 'c', " + blocks[2] + ", '2026-01-01 00:00:03+00:00'"}},
      {"text that is not UTF-8", {"'user', CAST(X'61FF62' AS TEXT), NULL, " + t}},
      {"blocks that do not read", {R"('assistant', 'a', '[{"kind":"image"}]', )" + t}},
      {"a time in no form", {"'user', 'a', NULL, 'soon'"}},
  };
  // All cases share one store, so each gets its own conversation: conv0, conv1 and so on. Message
  // ids build on that, as in conv0-0 and conv0-1, and stay distinct across cases.
  int n = 0;
  for (const auto& c : cases) {
    const std::string conv = "conv" + std::to_string(n++);
    // The conversation goes in first, because the messages planted below refer to it by id.
    store.shell("INSERT INTO ai_conversations (id, provider_type, model, title, created_at, updated_at) VALUES ('" +
                conv + "', 'openai', 'm', 't', " + t + ", " + t + ");");
    int k = 0;
    for (const auto& row : c.rows) {
      store.shell("INSERT INTO ai_messages (id, conversation_id, role, content, content_blocks, created_at) VALUES ('" +
                  conv + "-" + std::to_string(k++) + "', '" + conv + "', " + row + ");");
    }
    expect_same(std::string("assistant_conversations_messages_list: ") + c.name,
                store.call("assistant_conversations_messages_list", {{"conversationId", conv}}),
                old_messages(*store.storage(), conv));
  }
  // An id with no conversation behind it answers an empty array, not an error.
  expect_same("an unknown conversation", store.call("assistant_conversations_messages_list", {{"conversationId", "x"}}),
              {Answer::Ok, nullptr, "[]"});
}

}  // namespace
}  // namespace quorvelin::api

// Chats through the headless driver on a SQLite file: the plain chat, a tool chat
// over the real tools, proposed writes and hostile reads that never run, stops,
// failures, and the scope and lookup refusals.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "chat_rig.h"

namespace quorvelin::testing {
namespace {

using turns::Call;

class SqliteChat : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new AiWireServer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    peer_->reset();
    rig_ = std::make_unique<ChatRig>(*peer_);
    file_ = (rig_->home().path() / "shop.db").string();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE orders (id INTEGER PRIMARY KEY, status TEXT NOT NULL, total REAL);"
                           "INSERT INTO orders VALUES (1, 'new', 10.5), (2, 'paid', 20), (3, 'new', 7);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    config_id_ = rig_->save_config("openai", "sk-proj-abcdef123456");
    connection_ = save_and_connect(rig_->driver(), Json{{"name", "Shop"},
                                                        {"type", "sqlite"},
                                                        {"config", {{"type", "sqlite"}, {"filePath", file_}}}});
  }
  std::vector<std::vector<std::string>> shop(const std::string& sql) { return ChatRig::sqlite_rows(file_, sql); }

  static AiWireServer* peer_;
  std::unique_ptr<ChatRig> rig_;
  std::string file_;
  std::string config_id_;
  std::string connection_;
};
AiWireServer* SqliteChat::peer_ = nullptr;

TEST_F(SqliteChat, APlainChatStreamsAndStoresBothMessages) {
  rig_->script({turns::answer(turns::openai({"Hi ", "there"}, {}, "stop", turns::Usage{9, 2}))});
  auto chat = rig_->chat(Json{{"message", "  Hello, assistant  "}}, "plain-1");
  ASSERT_TRUE(chat.answer.ok) << chat.answer.value.dump();
  EXPECT_EQ(chat.types(), "delta delta done ");
  const auto& r = chat.answer.value;
  EXPECT_EQ(r["content"], "Hi there");
  EXPECT_EQ(r["model"], "gpt-x");
  EXPECT_TRUE(r["usage"].is_null());
  EXPECT_EQ(std::string(r.dump()).find("\"conversation_id\""), 1u);
  const auto& done = chat.events.back();
  EXPECT_EQ(done["message_id"], r["message_id"]);
  EXPECT_EQ(done["usage"]["total_tokens"], 11);
  EXPECT_EQ(done["stop_reason"], "end_turn");

  const std::string conv = r["conversation_id"];
  EXPECT_EQ(rig_->store_rows("SELECT provider_type, model, title, connection_id, database FROM ai_conversations"),
            (std::vector<std::vector<std::string>>{{"openai", "gpt-x", "Hello, assistant", "<null>", "<null>"}}));
  EXPECT_EQ(rig_->store_rows("SELECT role, content, content_blocks FROM ai_messages ORDER BY created_at"),
            (std::vector<std::vector<std::string>>{{"user", "  Hello, assistant  ", "<null>"},
                                                   {"assistant", "Hi there", "<null>"}}));
  // The plain form of the prompt, and no tools offered.
  const auto bodies = turns::chat_bodies(peer_->requests());
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_FALSE(bodies[0].contains("tools"));
  EXPECT_EQ(bodies[0]["messages"][0]["content"].get<std::string>().rfind("You are a database assistant. Help", 0), 0u);

  auto listed = rig_->driver().call("assistant_conversations_messages_list", Json{{"conversationId", conv}});
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.value.size(), 2u);
  EXPECT_FALSE(listed.value[0].contains("blocks"));
  EXPECT_EQ(listed.value[1]["id"], r["message_id"]);
}

TEST_F(SqliteChat, AToolChatReadsTheDatabaseAndOnlyProposesTheWrite) {
  rig_->script({
      turns::answer(turns::openai({"Looking. "}, {Call{"t1", "list_tables", "{}"}}, "tool_calls")),
      turns::answer(turns::openai({}, {Call{"t2", "get_table_schema", R"({"tables":["orders"]})"},
                                       Call{"t3", "get_sample_values", R"({"table":"orders","column":"status"})"}},
                                  "tool_calls")),
      turns::answer(turns::openai({}, {Call{"t4", "execute_statement", R"j({"statement":"SELECT count(*) AS n FROM orders WHERE status = 'new'"})j"}},
                                  "tool_calls")),
      turns::answer(turns::openai({}, {Call{"t5", "execute_statement", R"({"statement":"UPDATE orders SET status = 'void'"})"},
                                       Call{"t6", "execute_statement", R"j({"statement":"SELECT load_extension('x')"})j"}},
                                  "tool_calls")),
      turns::answer(turns::openai({"Run this:\n```sql\nUPDATE orders SET status = 'void';\n```"})),
  });
  auto chat = rig_->chat(Json{{"message", "void all orders"}, {"connection_id", connection_}}, "tools-1");
  ASSERT_TRUE(chat.answer.ok) << chat.answer.value.dump();
  EXPECT_EQ(chat.events.back()["type"], "done");
  EXPECT_EQ(chat.answer.value["content"], "Looking. Run this:\n```sql\nUPDATE orders SET status = 'void';\n```");

  // The model was given the tool form for SQLite, the tools sorted by name, and each result.
  const auto bodies = turns::chat_bodies(peer_->requests());
  ASSERT_EQ(bodies.size(), 5u);
  EXPECT_NE(bodies[0]["messages"][0]["content"].get<std::string>().find("browsing a SQLite database"), std::string::npos);
  EXPECT_EQ(bodies[0]["tools"][0]["function"]["name"], "execute_statement");
  auto results = turns::tool_results(bodies[4]);
  ASSERT_EQ(results.size(), 6u);
  EXPECT_NE(results["t1"].find("orders"), std::string::npos) << results["t1"];
  EXPECT_NE(results["t2"].find("status"), std::string::npos) << results["t2"];
  EXPECT_NE(results["t3"].find("paid"), std::string::npos) << results["t3"];
  EXPECT_NE(results["t4"].find("2"), std::string::npos) << results["t4"];
  EXPECT_EQ(results["t5"].rfind("Statement requires user confirmation and cannot be auto-executed: ", 0), 0u)
      << results["t5"];
  EXPECT_NE(results["t6"].find("rejected"), std::string::npos) << results["t6"];

  // One stored answer holding every turn's blocks; its content the texts joined by a blank line.
  const std::string conv = chat.answer.value["conversation_id"];
  auto stored = rig_->store_rows("SELECT content, content_blocks FROM ai_messages WHERE role = 'assistant'");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][0], "Looking. \n\nRun this:\n```sql\nUPDATE orders SET status = 'void';\n```");
  const auto blocks = Json::parse(stored[0][1]);
  std::string kinds;
  for (const auto& b : blocks) kinds += b["kind"].get<std::string>() + " ";
  EXPECT_EQ(kinds,
            "text tool_use tool_result tool_use tool_use tool_result tool_result tool_use tool_result tool_use "
            "tool_use tool_result tool_result text ");
  EXPECT_EQ(rig_->store_rows("SELECT connection_id FROM ai_conversations")[0][0], connection_);

  // Nothing was written until the user runs the statement in the editor.
  EXPECT_EQ(shop("SELECT count(*) FROM orders WHERE status = 'void'")[0][0], "0");
  auto ran = rig_->driver().call("db_queries_execute",
                                 Json{{"connectionId", connection_}, {"query", "UPDATE orders SET status = 'void'"}});
  ASSERT_TRUE(ran.ok) << ran.value.dump();
  EXPECT_EQ(shop("SELECT count(*) FROM orders WHERE status = 'void'")[0][0], "3");

  // The next turn replays the stored history: the first request's messages, the
  // tool turns split back into assistant and tool messages, then the new question.
  rig_->script({turns::answer(turns::openai({"ok"}))});
  peer_->reset();
  rig_->script({turns::answer(turns::openai({"ok"}))});
  auto next = rig_->chat(Json{{"message", "thanks"}, {"conversation_id", conv}, {"connection_id", connection_}}, "tools-2");
  ASSERT_TRUE(next.answer.ok) << next.answer.value.dump();
  const auto replay = turns::chat_bodies(peer_->requests());
  ASSERT_EQ(replay.size(), 1u);
  std::string roles;
  for (const auto& m : replay[0]["messages"]) roles += m["role"].get<std::string>() + " ";
  EXPECT_EQ(roles,
            "system user assistant tool assistant tool tool assistant tool assistant tool tool assistant user ");
}

TEST_F(SqliteChat, StopMidStreamStoresThePartialText) {
  const std::string head = turns::data(turns::choice(turns::Json{{"content", "Part one. "}}));
  rig_->script({turns::answer(head + turns::openai({"never"}), {{"split", {head.size()}}, {"delay_ms", 2000}})});
  auto id = rig_->driver().send("assistant_chat_send",
                                Json{{"request", {{"stream_id", "stop-1"}, {"provider_type", "openai"}, {"model", "m"},
                                                  {"message", "long answer please"}}}});
  rig_->driver().wait_events("assistant://stream/stop-1", 1);
  auto cancelled = rig_->driver().call("assistant_streams_cancel", Json{{"streamId", "stop-1"}});
  ASSERT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.value, true);
  auto answer = rig_->driver().wait_answer(id);
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value["content"], "Part one. ");
  const auto events = rig_->driver().events("assistant://stream/stop-1");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["type"], "done");
  EXPECT_EQ(events[1]["stop_reason"], "cancelled");
  EXPECT_EQ(rig_->store_rows("SELECT content FROM ai_messages WHERE role = 'assistant'"),
            (std::vector<std::vector<std::string>>{{"Part one. "}}));
  // The run's entry went with it.
  auto late = rig_->driver().call("assistant_streams_cancel", Json{{"streamId", "stop-1"}});
  EXPECT_EQ(late.value, false);
}

TEST_F(SqliteChat, FailuresStoreNothingMoreThanTheUserMessage) {
  // A failed turn: one error event, the user message alone stored.
  rig_->script({turns::Json{{"match", "/v1/chat/completions"}, {"status", 500}, {"body", "upstream broke"}}});
  auto failed = rig_->chat(Json{{"message", "first"}}, "fail-1");
  ASSERT_FALSE(failed.answer.ok);
  EXPECT_EQ(failed.answer.value["code"], "AI_005");
  EXPECT_EQ(failed.types(), "error ");
  EXPECT_EQ(failed.events[0]["message"].get<std::string>().rfind("[AI_005] ", 0), 0u);
  EXPECT_EQ(rig_->store_rows("SELECT role, content FROM ai_messages"),
            (std::vector<std::vector<std::string>>{{"user", "first"}}));

  // Endless tool calls: AI_005 naming the bound, nothing of the run stored.
  rig_->script({turns::answer(turns::openai({}, {Call{"r", "get_current_database", "{}"}}, "tool_calls"), {{"repeat", true}})});
  auto endless = rig_->chat(Json{{"message", "loop"}, {"connection_id", connection_}}, "fail-2");
  ASSERT_FALSE(endless.answer.ok);
  EXPECT_EQ(endless.answer.value["message"], "Agentic loop exceeded 8 iterations without converging.");
  EXPECT_EQ(endless.types(), "tool_use_start tool_use_input_delta tool_use_input_delta tool_use_complete "
                             "tool_use_start tool_use_input_delta tool_use_input_delta tool_use_complete "
                             "tool_use_start tool_use_input_delta tool_use_input_delta tool_use_complete "
                             "tool_use_start tool_use_input_delta tool_use_input_delta tool_use_complete "
                             "tool_use_start tool_use_input_delta tool_use_input_delta tool_use_complete "
                             "tool_use_start tool_use_input_delta tool_use_input_delta tool_use_complete "
                             "tool_use_start tool_use_input_delta tool_use_input_delta tool_use_complete "
                             "tool_use_start tool_use_input_delta tool_use_input_delta tool_use_complete error ");
  EXPECT_EQ(rig_->store_rows("SELECT count(*) FROM ai_messages WHERE role = 'assistant'")[0][0], "0");
  peer_->reset();

  // Lookups and scope refusals happen before anything is stored or streamed.
  rig_->script({turns::answer(turns::openai({"bound"}))});
  auto bound = rig_->chat(Json{{"message", "scoped"}, {"connection_id", connection_}, {"database", "main"}}, "scope-0");
  ASSERT_TRUE(bound.answer.ok) << bound.answer.value.dump();
  const std::string conv = bound.answer.value["conversation_id"];
  const auto before = rig_->store_rows("SELECT count(*) FROM ai_messages")[0][0];
  struct Case {
    Json request;
    const char* code;
    std::string message;
  } cases[] = {
      {{{"message", "x"}, {"conversation_id", conv}, {"connection_id", "conn-Y"}}, "AI_010",
       "Conversation '" + conv + "' is scoped to connection '" + connection_ +
           "'. Start a new conversation to chat with connection 'conn-Y'."},
      {{{"message", "x"}, {"conversation_id", conv}, {"database", "other"}}, "AI_010",
       "Conversation '" + conv + "' is scoped to database 'main'. Start a new conversation to chat with database 'other'."},
      {{{"message", "x"}, {"provider_type", "anthropic"}}, "AI_001", "No config found for provider: anthropic"},
      {{{"message", "x"}, {"provider_config_id", "no-such"}}, "AI_001", "No config found for provider: openai"},
      {{{"message", "x"}, {"conversation_id", "no-such-conversation"}}, "SYS_004", "FOREIGN KEY constraint failed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto r = rig_->chat(c.request, "refused-" + std::to_string(n++));
    ASSERT_FALSE(r.answer.ok) << c.request.dump();
    EXPECT_EQ(r.answer.value["code"], c.code) << c.request.dump();
    EXPECT_EQ(r.answer.value["message"], c.message);
    EXPECT_TRUE(r.events.empty()) << c.request.dump();
  }
  EXPECT_EQ(rig_->store_rows("SELECT count(*) FROM ai_messages")[0][0], before);

  // A request the reader refuses never reaches the pipeline.
  auto bad = rig_->driver().call("assistant_chat_send",
                                 Json{{"request", {{"stream_id", "s"}, {"provider_type", "OpenAI"}, {"model", "m"},
                                                   {"message", "x"}}}});
  ASSERT_FALSE(bad.ok);
  EXPECT_NE(bad.value.get<std::string>().find("invalid args `request` for command `assistant_chat_send`: unknown "
                                              "variant `OpenAI`"),
            std::string::npos)
      << bad.value.dump();
}

TEST_F(SqliteChat, MalformedToolArgumentsAreTheToolsAnswerAndTheLoopGoesOn) {
  rig_->script({turns::answer(turns::openai({}, {Call{"b1", "execute_statement", "{not json"},
                                                 Call{"b2", "execute_statement", R"({"statement":5})"},
                                                 Call{"b3", "get_table_schema", R"({"tables":"orders"})"}},
                                            "tool_calls")),
                turns::answer(turns::openai({"fine"}))});
  auto chat = rig_->chat(Json{{"message", "x"}, {"connection_id", connection_}}, "args-1");
  ASSERT_TRUE(chat.answer.ok) << chat.answer.value.dump();
  EXPECT_EQ(chat.answer.value["content"], "fine");
  const auto blocks = Json::parse(rig_->store_rows("SELECT content_blocks FROM ai_messages WHERE role = 'assistant'")[0][0]);
  int errors = 0;
  for (const auto& b : blocks) {
    if (b["kind"] == "tool_result" && b["tool_result"]["is_error"] == true) ++errors;
  }
  EXPECT_EQ(errors, 3) << blocks.dump();
}

TEST_F(SqliteChat, AConversationDeletedMidChatFailsTheSecondWrite) {
  rig_->script({turns::answer(turns::openai({"first"}))});
  auto first = rig_->chat(Json{{"message", "start"}}, "del-0");
  ASSERT_TRUE(first.answer.ok);
  const std::string conv = first.answer.value["conversation_id"];
  const std::string head = turns::data(turns::choice(turns::Json{{"content", "slow "}}));
  rig_->script({turns::answer(head + turns::openai({"answer"}), {{"split", {head.size()}}, {"delay_ms", 1500}})});
  auto id = rig_->driver().send("assistant_chat_send",
                                Json{{"request", {{"stream_id", "del-1"}, {"provider_type", "openai"}, {"model", "m"},
                                                  {"message", "more"}, {"conversation_id", conv}}}});
  rig_->driver().wait_events("assistant://stream/del-1", 1);
  ASSERT_TRUE(rig_->driver().call("assistant_conversations_delete", Json{{"conversationId", conv}}).ok);
  auto answer = rig_->driver().wait_answer(id);
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["code"], "SYS_004");
  EXPECT_NE(answer.value["message"].get<std::string>().find("FOREIGN KEY"), std::string::npos);
  // No done: the answer was never stored; and nothing of the conversation is left.
  for (const auto& e : rig_->driver().events("assistant://stream/del-1")) EXPECT_NE(e["type"], "done");
  EXPECT_EQ(rig_->store_rows("SELECT count(*) FROM ai_messages")[0][0], "0");
}

TEST_F(SqliteChat, ConversationCommandsFilterAndDelete) {
  rig_->script({turns::answer(turns::openai({"a"})), turns::answer(turns::openai({"b"})),
                turns::answer(turns::openai({"c"}))});
  auto general = rig_->chat(Json{{"message", "general"}}, "l1");
  auto scoped = rig_->chat(Json{{"message", "scoped"}, {"connection_id", connection_}, {"database", "main"}}, "l2");
  const auto second = save_and_connect(
      rig_->driver(), Json{{"name", "Other"},
                           {"type", "sqlite"},
                           {"config", {{"type", "sqlite"}, {"filePath", (rig_->home().path() / "other.db").string()}}}});
  auto other = rig_->chat(Json{{"message", "other"}, {"connection_id", second}}, "l3");
  ASSERT_TRUE(general.answer.ok && scoped.answer.ok && other.answer.ok);
  auto titles = [&](const Json& args) {
    auto r = rig_->driver().call("assistant_conversations_list", args);
    EXPECT_TRUE(r.ok) << r.value.dump();
    // updated_at moves to the store's clock, to the second: equal times list in any order.
    std::set<std::string> out;
    for (const auto& c : r.value) out.insert(c["title"].get<std::string>());
    std::string text;
    for (const auto& t : out) text += t + " ";
    return text;
  };
  EXPECT_EQ(titles(Json::object()), "general other scoped ");
  EXPECT_EQ(titles(Json{{"connectionId", connection_}}), "general scoped ");
  EXPECT_EQ(titles(Json{{"connectionId", connection_}, {"database", "main"}}), "general scoped ");
  EXPECT_EQ(titles(Json{{"connectionId", connection_}, {"database", "other"}}), "general ");
  EXPECT_EQ(titles(Json{{"database", "other"}, {"connectionId", nullptr}}), "general other scoped ");
  auto listed = rig_->driver().call("assistant_conversations_list", Json::object());
  for (const auto& c : listed.value) {
    if (c["title"] == "general") {
      EXPECT_FALSE(c.contains("connection_id") || c.contains("database")) << c.dump();
    }
    if (c["title"] == "scoped") {
      EXPECT_EQ(c["database"], "main");
    }
  }

  auto wrong = rig_->driver().call("assistant_conversations_messages_list", Json{{"conversationId", 5}});
  EXPECT_FALSE(wrong.ok);
  auto missing = rig_->driver().call("assistant_conversations_delete", Json::object());
  EXPECT_FALSE(missing.ok);

  const std::string id = scoped.answer.value["conversation_id"];
  auto deleted = rig_->driver().call("assistant_conversations_delete", Json{{"conversationId", id}});
  ASSERT_TRUE(deleted.ok);
  EXPECT_TRUE(deleted.value.is_null());
  EXPECT_EQ(rig_->store_rows("SELECT count(*) FROM ai_messages WHERE conversation_id = '" + id + "'")[0][0], "0");
  auto none = rig_->driver().call("assistant_conversations_messages_list", Json{{"conversationId", id}});
  EXPECT_EQ(none.value, Json::array());
  auto never = rig_->driver().call("assistant_conversations_delete", Json{{"conversationId", "never"}});
  EXPECT_FALSE(never.ok);
  EXPECT_EQ(never.value.value("code", ""), "RES_001") << never.value.dump();
}

TEST_F(SqliteChat, SchemaContextOfTheConnection) {
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE Customers (id INTEGER PRIMARY KEY, name TEXT)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto get = [&](const Json& names) {
    return rig_->driver().call("assistant_schema_context_get",
                               Json{{"connectionId", connection_}, {"databaseName", "main"}, {"tableNames", names}});
  };
  auto all = get(Json::array());
  ASSERT_TRUE(all.ok) << all.value.dump();
  EXPECT_EQ(all.value["database"], "main");
  std::string names;
  for (const auto& t : all.value["tables"]) names += t["name"].get<std::string>() + " ";
  EXPECT_EQ(names, "Customers orders ");
  auto one = get(Json::array({"orders", "orders", "missing"}));
  ASSERT_EQ(one.value["tables"].size(), 1u);
  EXPECT_EQ(one.value["tables"][0].dump(),
            R"({"name":"orders","columns":[{"name":"id","data_type":"INTEGER","is_nullable":true,"is_primary_key":true},{"name":"status","data_type":"TEXT","is_nullable":false,"is_primary_key":false},{"name":"total","data_type":"REAL","is_nullable":true,"is_primary_key":false}]})");
  EXPECT_EQ(get(Json::array({"customers"})).value["tables"], Json::array());
  auto missing = rig_->driver().call("assistant_schema_context_get",
                                     Json{{"connectionId", connection_}, {"databaseName", "main"}});
  EXPECT_FALSE(missing.ok);
  auto null_names = get(nullptr);
  EXPECT_FALSE(null_names.ok);
}

}  // namespace
}  // namespace quorvelin::testing

// Chats through the headless driver on PostgreSQL 15: a tool conversation over the
// real tools, a proposed DELETE left for the editor, hostile reads from the
// blocked lists that leave no lock, object or pause behind, and the schema
// context of two same-named tables in two schemas.
#include <gtest/gtest.h>

#include <set>

#include "chat_rig.h"
#include "support/postgres_server.h"

namespace quorvelin::testing {
namespace {

using turns::Call;

// Runs scripted model turns against a live PostgreSQL database and checks the results first in the
// model's requests and then in the server's own tables. One fake model server is shared by the
// suite and reset before each test, while the rig, the connection and the tables are set up anew.
// The reset has to come before the rig is used, or requests from an earlier test could be counted.
// Writes are checked twice: refused inside the chat, then carried out as a direct query.
class PostgresChat : public PostgresTest {
 protected:
  static void SetUpTestSuite() { peer_ = new AiWireServer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    PostgresTest::SetUp();
    // The base class may have skipped or failed, and its return does not stop this function; the
    // statements below need a live server.
    if (IsSkipped() || HasFatalFailure()) return;
    peer_->reset();
    exec("CREATE SCHEMA sales");
    // This table and the next share the name items but no column, so a mix-up between the schemas
    // shows in the column names.
    exec("CREATE TABLE public.items (id int PRIMARY KEY, status text NOT NULL)");
    exec("CREATE TABLE sales.items (sku text, qty int)");
    exec("INSERT INTO public.items VALUES (1, 'open'), (2, 'closed'), (3, 'open')");
    // The INSERT is hidden in a function, so the statement that calls it reads as a plain SELECT.
    exec("CREATE FUNCTION f_writes() RETURNS int LANGUAGE sql AS $$ INSERT INTO public.items VALUES (99, 'x') RETURNING 1 $$");
    rig_ = std::make_unique<ChatRig>(*peer_);
    rig_->save_config("openai", "sk-proj-abcdef123456");
    connection_ = save_and_connect(rig_->driver(), Json{{"name", "pg"},
                                                        {"type", "postgresql"},
                                                        {"config", postgres_config(server(), database())}});
  }
  // Gives the first column of the first row as text, with SQL NULL as "<null>". An empty result
  // makes at() throw, so use it only for queries that return a row.
  std::string one(const std::string& sql) { return rows(sql).at(0).at(0).value_or("<null>"); }

  static AiWireServer* peer_;
  std::unique_ptr<ChatRig> rig_;
  std::string connection_;
};
AiWireServer* PostgresChat::peer_ = nullptr;

std::string statement(const std::string& sql) { return turns::Json{{"statement", sql}}.dump(); }

TEST_F(PostgresChat, AToolConversationReadsAndRunsNoWriteOrHostileRead) {
  rig_->script({
      turns::answer(turns::openai({}, {Call{"t1", "list_tables", "{}"}, Call{"t2", "get_table_schema", R"({"tables":["items"]})"}},
                                  "tool_calls")),
      turns::answer(turns::openai({}, {Call{"t3", "get_sample_values", R"({"table":"items","column":"status"})"},
                                       Call{"t4", "execute_statement", statement("SELECT count(*) AS n FROM public.items WHERE status = 'open'")}},
                                  "tool_calls")),
      turns::answer(turns::openai({}, {Call{"t5", "execute_statement", statement("DELETE FROM public.items WHERE status = 'closed'")},
                                       Call{"t6", "execute_statement", statement("SELECT pg_sleep(30)")},
                                       Call{"t7", "execute_statement", statement("SELECT pg_advisory_lock(42)")},
                                       Call{"t8", "execute_statement", statement("SELECT lo_create(0)")},
                                       Call{"t9", "execute_statement", statement("SELECT f_writes()")}},
                                  "tool_calls")),
      turns::answer(turns::openai({"Run it yourself."})),
  });
  const auto started = std::chrono::steady_clock::now();
  auto chat = rig_->chat(Json{{"message", "remove the closed items"}, {"connection_id", connection_}}, "pg-1");
  ASSERT_TRUE(chat.answer.ok) << chat.answer.value.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));  // pg_sleep never ran
  EXPECT_EQ(chat.events.back()["type"], "done");

  const auto bodies = turns::chat_bodies(peer_->requests());
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_NE(bodies[0]["messages"][0]["content"].get<std::string>().find("browsing a PostgreSQL database"),
            std::string::npos);
  // The fourth request carries the whole conversation, so the results of all three tool turns are
  // in it.
  auto results = turns::tool_results(bodies[3]);
  ASSERT_EQ(results.size(), 9u);
  EXPECT_NE(results["t1"].find("items"), std::string::npos) << results["t1"];
  EXPECT_NE(results["t2"].find("status"), std::string::npos) << results["t2"];
  EXPECT_NE(results["t3"].find("closed"), std::string::npos) << results["t3"];
  // Rows 1 and 3 are open, so the count is 2.
  EXPECT_NE(results["t4"].find("2"), std::string::npos) << results["t4"];
  EXPECT_EQ(results["t5"].rfind("Statement requires user confirmation and cannot be auto-executed: ", 0), 0u) << results["t5"];
  // These are SELECTs in form, but each calls a function with an effect: a pause, a lock or a new
  // large object. The classifier has to refuse them although no write keyword appears.
  for (const char* id : {"t6", "t7", "t8"}) {
    EXPECT_NE(results[id].find("Statement rejected by safety classifier"), std::string::npos) << id << ": " << results[id];
  }
  // Nothing in the text of this statement shows a write, so the refusal is a different one: it
  // speaks of read-only, as PostgreSQL does when a read-only transaction tries to insert.
  EXPECT_NE(results["t9"].find("read-only"), std::string::npos) << results["t9"];

  // The engine's own view: every row there, no lock held, no large object made.
  EXPECT_EQ(one("SELECT count(*) FROM public.items"), "3");
  // A session-level advisory lock stays until it is released or its session ends, so one taken by
  // the chat would still be listed while the connection is open.
  EXPECT_EQ(one("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'"), "0");
  EXPECT_EQ(one("SELECT count(*) FROM pg_largeobject_metadata"), "0");

  auto stored = rig_->store_rows("SELECT content_blocks FROM ai_messages WHERE role = 'assistant'");
  // The four model turns are stored as a single assistant message whose blocks hold the calls,
  // results and text together.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(Json::parse(stored[0][0]).size(), 19u);  // nine calls, nine results, the answer

  // Sent as a direct query, the same DELETE goes through and removes the one closed row, leaving 3
  // - 1 = 2.
  auto ran = rig_->driver().call("db_queries_execute",
                                 Json{{"connectionId", connection_}, {"query", "DELETE FROM public.items WHERE status = 'closed'"}});
  ASSERT_TRUE(ran.ok) << ran.value.dump();
  EXPECT_EQ(one("SELECT count(*) FROM public.items"), "2");
}

TEST_F(PostgresChat, SchemaContextKeepsSameNamedTablesOfTwoSchemas) {
  // The same name is asked for in two spellings, yet the answer must hold two tables, one from
  // each schema, and not one per spelling or four in all.
  auto ctx = rig_->driver().call(
      "assistant_schema_context_get",
      Json{{"connectionId", connection_}, {"databaseName", database()}, {"tableNames", Json::array({"items", "ITEMS"})}});
  ASSERT_TRUE(ctx.ok) << ctx.value.dump();
  EXPECT_EQ(ctx.value["database"], database());
  ASSERT_EQ(ctx.value["tables"].size(), 2u);
  // A set makes the comparison independent of the order in which tables and columns arrive.
  std::set<std::string> columns;
  for (const auto& t : ctx.value["tables"]) {
    EXPECT_EQ(t["name"], "items");
    // Each column becomes name:type, with :pk added for a primary key. The id column of
    // public.items, declared as int, gives id:integer:pk.
    for (const auto& c : t["columns"]) columns.insert(c["name"].get<std::string>() + ":" + c["data_type"].get<std::string>() +
                                                      (c["is_primary_key"].get<bool>() ? ":pk" : ""));
  }
  EXPECT_EQ(columns, (std::set<std::string>{"id:integer:pk", "status:text", "sku:text", "qty:integer"}));
}

}  // namespace
}  // namespace quorvelin::testing

// The conversation store on a migrated metadata store: rows as written, read back
// in every stored form, the failures of damaged rows, the listing filters and
// the cascade.
#include <gtest/gtest.h>

#include <sstream>

#include "base/error/app_error.h"
#include "base/store/migrations.h"
#include "base/store/sqlite_statement.h"
#include "base/store/storage.h"
#include "repositories/assistant/mapper.h"
#include "services/assistant/conversations.h"

namespace quorvelin::services::assistant {
namespace {

namespace da = domain::assistant;
namespace mapper = repositories::assistant;

class ConversationStore : public ::testing::Test {
 protected:
  ConversationStore() {
    auto store = lib::open_store(":memory:");
    std::ostringstream quiet;
    lib::run_migrations(*store, quiet);
    storage_ = std::make_shared<lib::Storage>(store, nullptr);
  }
  void exec(const std::string& sql) {
    auto guard = storage_->lock();
    lib::Statement(guard.db(), sql).run();
  }
  std::string scalar(const std::string& sql) {
    auto guard = storage_->lock();
    lib::Statement st(guard.db(), sql);
    if (!st.step()) return "<none>";
    return st.column_is_null(0) ? "<null>" : st.column_text(0);
  }
  void conversation(const std::string& id, const std::string& kind = "openai", const std::string& conn = "NULL",
                    const std::string& db = "NULL", const std::string& updated = "2026-01-05 10:00:00+00:00") {
    exec("INSERT INTO ai_conversations (id, provider_type, model, title, connection_id, database, created_at, "
         "updated_at) VALUES ('" + id + "', '" + kind + "', 'm', 't', " + conn + ", " + db +
         ", '2026-01-05 09:00:00+00:00', '" + updated + "')");
  }
  void message(const std::string& id, const std::string& conv, const std::string& created,
               const std::string& blocks = "NULL", const std::string& role = "user") {
    exec("INSERT INTO ai_messages (id, conversation_id, role, content, content_blocks, created_at) VALUES ('" + id +
         "', '" + conv + "', '" + role + "', 'c', " + blocks + ", '" + created + "')");
  }
  lib::AppError load_error(const std::string& conv) {
    try {
      load_messages(*storage_, conv);
    } catch (const lib::AppError& e) {
      return e;
    }
    ADD_FAILURE() << "load of " << conv << " did not fail";
    return lib::AppError(lib::ErrorCode::SYS_003, "");
  }
  std::shared_ptr<lib::Storage> storage_;
};

TEST_F(ConversationStore, MessagesRoundTripWithTheirBlockState) {
  conversation("conv");
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1767621787)) +
                  std::chrono::microseconds(123456);
  std::vector<da::ContentBlock> blocks{
      da::TextBlock{"Grüße \"q\"\n\\"},
      da::ToolUse{"c1", "list_tables", da::Json::parse(R"({"z":1,"a":[true,null]})")},
      da::ToolResult{"c1", da::ToolResultJson{da::Json::parse(R"({"rows":[1]})")}, false},
      da::TextBlock{"end"}};
  auto with_blocks = AiMessage::from_blocks("m2", "conv", da::MessageRole::Assistant, blocks, t0 + std::chrono::seconds(1));
  AiMessage plain{"m1", "conv", da::MessageRole::User, "typed", std::nullopt, t0};
  auto empty = AiMessage::from_blocks("m3", "conv", da::MessageRole::Assistant, {}, t0 + std::chrono::seconds(2));
  {
    auto guard = storage_->lock();
    mapper::insert_message(guard.db(), plain);
    mapper::insert_message(guard.db(), with_blocks);
    mapper::insert_message(guard.db(), empty);
  }
  EXPECT_EQ(scalar("SELECT content_blocks FROM ai_messages WHERE id='m1'"), "<null>");
  EXPECT_EQ(scalar("SELECT content_blocks FROM ai_messages WHERE id='m3'"), "[]");
  EXPECT_EQ(scalar("SELECT created_at FROM ai_messages WHERE id='m1'"), "2026-01-05 14:03:07.123456+00:00");
  EXPECT_EQ(scalar("SELECT content FROM ai_messages WHERE id='m2'"), "Grüße \"q\"\n\\\n\nend");
  EXPECT_EQ(scalar("SELECT content_blocks FROM ai_messages WHERE id='m2'"),
            R"([{"kind":"text","text":"Grüße \"q\"\n\\"},{"kind":"tool_use","tool_use":{"id":"c1","name":"list_tables","input":{"z":1,"a":[true,null]}}},{"kind":"tool_result","tool_result":{"tool_use_id":"c1","content":{"kind":"json","json":{"rows":[1]}},"is_error":false}},{"kind":"text","text":"end"}])");

  const auto loaded = load_messages(*storage_, "conv");
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(da::to_json(loaded[0]).dump(),
            R"({"id":"m1","conversation_id":"conv","role":"user","content":"typed","created_at":"2026-01-05T14:03:07.123456Z"})");
  EXPECT_EQ(loaded[1].blocks, blocks);
  EXPECT_EQ(da::to_json(loaded[2]).dump(),
            R"({"id":"m3","conversation_id":"conv","role":"assistant","content":"","blocks":[],"created_at":"2026-01-05T14:03:09.123456Z"})");
  EXPECT_TRUE(load_messages(*storage_, "no-such").empty());
}

TEST_F(ConversationStore, ReadsEveryStoredTimeFormInOrder) {
  conversation("conv");
  message("c", "conv", "2026-01-05 14:03:07.120001+00:00");
  message("a", "conv", "2026-01-05 14:03:07+00:00");
  message("b", "conv", "2026-01-05 14:03:07.120+00:00");
  // One form per conversation: a "T" and a blank do not sort as times against each other.
  conversation("forms");
  message("t", "forms", "2026-01-05T14:03:07");
  conversation("forms2");
  message("s", "forms2", "2026-01-05 14:03:08");
  std::string order;
  for (const auto& m : load_messages(*storage_, "conv")) order += m.id + "=" + da::to_json(m)["created_at"].get<std::string>() + " ";
  EXPECT_EQ(order, "a=2026-01-05T14:03:07Z b=2026-01-05T14:03:07.120Z c=2026-01-05T14:03:07.120001Z ");
  order.clear();
  for (const char* conv : {"forms", "forms2"}) {
    for (const auto& m : load_messages(*storage_, conv)) order += m.id + "=" + da::to_json(m)["created_at"].get<std::string>() + " ";
  }
  EXPECT_EQ(order, "t=2026-01-05T14:03:07Z s=2026-01-05T14:03:08Z ");
}

TEST_F(ConversationStore, ADamagedRowFailsOnlyItsConversation) {
  conversation("good");
  message("g", "good", "2026-01-05 14:00:00+00:00", "'[]'");
  struct Case {
    const char* name;
    std::string blocks;
    std::string role;
    std::string created;
    const char* code;
    const char* message;
  } cases[] = {
      {"role with a capital", "NULL", "User", "2026-01-05 14:00:00+00:00", "RES_007", "Unknown role: User"},
      {"role tool", "NULL", "tool", "2026-01-05 14:00:00+00:00", "RES_007", "Unknown role: tool"},
      {"blocks an object", "'{}'", "user", "2026-01-05 14:00:00+00:00", "RES_007", "Failed to parse content_blocks JSON: "},
      {"blocks not JSON", "'nope'", "user", "2026-01-05 14:00:00+00:00", "RES_007", "Failed to parse content_blocks JSON: "},
      {"unknown block kind", R"('[{"kind":"image","image":"x"}]')", "user", "2026-01-05 14:00:00+00:00", "RES_007",
       "Failed to parse content_blocks JSON: "},
      {"time in no form", "NULL", "user", "yesterday", "SYS_004", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string conv = "bad" + std::to_string(n++);
    conversation(conv);
    message(conv + "-ok", conv, "2026-01-05 13:00:00+00:00");
    message(conv + "-bad", conv, c.created, c.blocks, c.role);
    const auto e = load_error(conv);
    EXPECT_EQ(e.code(), c.code) << c.name;
    EXPECT_EQ(e.message().rfind(c.message, 0), 0u) << c.name << ": " << e.message();
  }
  conversation("numeric");
  exec("INSERT INTO ai_messages (id, conversation_id, role, content, content_blocks, created_at) VALUES "
       "('num', 'numeric', 'user', X'37', NULL, '2026-01-05 14:00:00+00:00')");
  EXPECT_EQ(load_error("numeric").code(), "SYS_004");
  EXPECT_EQ(load_messages(*storage_, "good").size(), 1u);
}

TEST_F(ConversationStore, ListingFiltersByScopeNewestFirst) {
  conversation("none", "openai", "NULL", "NULL", "2026-01-05 10:00:01+00:00");
  conversation("c-only", "anthropic", "'C'", "NULL", "2026-01-05 10:00:02+00:00");
  conversation("c-d", "google_ai", "'C'", "'D'", "2026-01-05 10:00:03");
  conversation("c-e", "ollama", "'C'", "'E'", "2026-01-05 10:00:04+00:00");
  conversation("x-d", "custom", "'X'", "'D'", "2026-01-05 10:00:05+00:00");
  conversation("none-e", "deepseek", "NULL", "'E'", "2026-01-05 10:00:06+00:00");
  struct Case {
    std::optional<std::string> connection;
    std::optional<std::string> database;
    std::string ids;
  } cases[] = {
      {std::nullopt, std::nullopt, "none-e x-d c-e c-d c-only none "},
      {std::nullopt, "D", "none-e x-d c-e c-d c-only none "},
      {"C", std::nullopt, "none-e c-e c-d c-only none "},
      {"C", "D", "c-d c-only none "},
      {"", std::nullopt, "none-e none "},
      {"Z", "Q", "none "},
  };
  for (const auto& c : cases) {
    std::string ids;
    for (const auto& row : list_conversations(*storage_, c.connection, c.database)) ids += row.id + " ";
    EXPECT_EQ(ids, c.ids) << c.connection.value_or("-") << "/" << c.database.value_or("-");
  }
  const auto all = list_conversations(*storage_, std::nullopt, std::nullopt);
  EXPECT_EQ(da::to_json(all.back()).dump(),
            R"({"id":"none","provider_type":"openai","model":"m","title":"t","created_at":"2026-01-05T09:00:00Z","updated_at":"2026-01-05T10:00:01Z"})");
  EXPECT_EQ(da::to_json(all[3]).dump(),
            R"({"id":"c-d","provider_type":"google_ai","model":"m","title":"t","connection_id":"C","database":"D","created_at":"2026-01-05T09:00:00Z","updated_at":"2026-01-05T10:00:03Z"})");

  conversation("odd", "OpenAI");
  try {
    list_conversations(*storage_, std::nullopt, std::nullopt);
    ADD_FAILURE() << "an unknown provider type listed";
  } catch (const lib::AppError& e) {
    EXPECT_EQ(e.code(), "RES_007");
    EXPECT_EQ(e.message(), "Unknown provider type: OpenAI");
  }
}

TEST_F(ConversationStore, DeleteCascadesAndForeignKeysHold) {
  conversation("a");
  conversation("b");
  message("a1", "a", "2026-01-05 14:00:00+00:00");
  message("a2", "a", "2026-01-05 14:00:01+00:00");
  message("b1", "b", "2026-01-05 14:00:00+00:00");
  delete_conversation(*storage_, "a");
  EXPECT_THROW(delete_conversation(*storage_, "never-was"), lib::AppError);
  EXPECT_EQ(scalar("SELECT count(*) FROM ai_messages WHERE conversation_id='a'"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM ai_messages"), "1");
  EXPECT_TRUE(load_messages(*storage_, "a").empty());

  AiMessage orphan{"o", "missing", da::MessageRole::User, "x", std::nullopt, std::chrono::system_clock::now()};
  auto guard = storage_->lock();
  try {
    mapper::insert_message(guard.db(), orphan);
    ADD_FAILURE() << "a message without its conversation was stored";
  } catch (const lib::AppError& e) {
    EXPECT_EQ(e.code(), "SYS_004");
    EXPECT_NE(e.message().find("FOREIGN KEY"), std::string::npos) << e.message();
  }
}

}  // namespace
}  // namespace quorvelin::services::assistant

// The conversation store on a migrated metadata store: rows as written, read back
// in every stored form, the failures of damaged rows, the listing filters and
// the cascade.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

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

// The answer of one way of listing, or its failure, as one comparable text.
template <class List>
std::string outcome(List&& list) {
  try {
    return "answer " + list();
  } catch (const lib::AppError& e) {
    return "AppError " + e.code() + " " + e.message();
  } catch (const nlohmann::json::exception& e) {
    return std::string("json ") + e.what();
  }
}

TEST_F(ConversationStore, ListingTextIsTheSameOnTheDirectAndTheGeneralPath) {
  // Each case's rows follow one well-formed message with blocks, so that a fall
  // back after part of the text was written shows.
  const std::string written = R"('[{"kind":"tool_use","tool_use":{"id":"c1","name":"list_tables","input":{"a":[1,-2.5]}}},)"
                              R"({"kind":"tool_result","tool_result":{"tool_use_id":"c1","content":{"kind":"text",)"
                              R"("text":"{\"rows\":[]}"},"is_error":false}},{"kind":"text","text":"Gr\u00fc\u00dfe"}]')";
  struct Row {
    std::string role;
    std::string content;
    std::string blocks;
    std::string created;
  };
  struct Case {
    const char* what;
    std::vector<Row> rows;
    bool direct;
  };
  const std::string t = "'2026-01-05 14:00:01+00:00'";
  const std::string t2 = "'2026-01-05 14:00:02+00:00'";
  const Case cases[] = {
      {"plain message", {{"'user'", "'typed'", "NULL", t}}, true},
      {"escapes in the content", {{"'user'", "'a\"b' || char(10) || '\\' || char(1) || char(127) || 'é'", "NULL", t}}, true},
      {"NUL in the content", {{"'user'", "CAST(X'610062' AS TEXT)", "NULL", t}}, true},
      {"no blocks", {{"'assistant'", "''", "'[]'", t}}, true},
      {"blocks spaced and ASCII-escaped",
       {{"'assistant'", "'a'",
         R"('[{"kind": "text", "text": "caf\u00e9 \ud83d\ude00"}, {"kind": "tool_use", "tool_use": {"id": "c1", "name": "n", "input": {"k": [1E2, -0]}}}]')",
         t}},
       true},
      {"time in another stored form", {{"'system'", "'s'", "NULL", "'2026-01-05T14:03:07'"}}, true},
      {"blocks in another key order", {{"'assistant'", "'a'", R"('[{"text":"a","kind":"text"}]')", t}}, false},
      {"positional blocks", {{"'assistant'", "'a'", R"('[["tool_use",["i","n",{"k":1}]]]')", t}}, false},
      {"blocks nested past the writer's cap", {{"'assistant'", "'a'", "'[{\"kind\":\"tool_use\",\"tool_use\":{\"id\":\"i\",\"name\":\"n\",\"input\":" +
                                                std::string(125, '[') + std::string(125, ']') + "}}]'", t}}, false},
      {"blocks not JSON", {{"'assistant'", "'a'", "'nope'", t}}, false},
      {"unknown block kind", {{"'assistant'", "'a'", R"('[{"kind":"image","image":"x"}]')", t}}, false},
      {"blocks with a repeated key", {{"'assistant'", "'a'", R"('[{"kind":"text","text":"a","text":"b"}]')", t}}, false},
      {"blocks with NUL after the list", {{"'assistant'", "'a'", "CAST(X'5B5D00' AS TEXT)", t}}, false},
      {"blocks not UTF-8", {{"'assistant'", "'a'", "CAST(X'5B7B226B696E64223A2274657874222C2274657874223A2261FF227D5D' AS TEXT)", t}},
       false},
      {"blocks a number", {{"'assistant'", "'a'", "5", t}}, false},
      {"blocks a blob", {{"'assistant'", "'a'", "X'5B5D'", t}}, false},
      {"role with a capital", {{"'User'", "'a'", "NULL", t}}, false},
      {"role a number", {{"7", "'a'", "NULL", t}}, false},
      {"time in no form", {{"'user'", "'a'", "NULL", "'yesterday'"}}, false},
      {"content a blob", {{"'user'", "X'37'", "NULL", t}}, false},
      {"content not UTF-8", {{"'user'", "CAST(X'61FF62' AS TEXT)", "NULL", t}}, false},
      {"content cut inside a character", {{"'user'", "CAST(X'61E282' AS TEXT)", "NULL", t}}, false},
      // Every row is read before any is mapped: the later row's read fault wins.
      {"a mapping fault before a read fault",
       {{"'assistant'", "'a'", "'nope'", t}, {"'user'", "'a'", "NULL", "'yesterday'"}}, false},
      {"bad text after bad blocks",
       {{"'assistant'", "'a'", "'nope'", t}, {"'user'", "CAST(X'FF' AS TEXT)", "NULL", t2}}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string conv = "case" + std::to_string(n++);
    conversation(conv);
    exec("INSERT INTO ai_messages (id, conversation_id, role, content, content_blocks, created_at) VALUES ('" + conv +
         "-first', '" + conv + "', 'assistant', 'x', " + written + ", '2026-01-05 14:00:00.5+00:00')");
    int k = 0;
    for (const auto& r : c.rows) {
      exec("INSERT INTO ai_messages (id, conversation_id, role, content, content_blocks, created_at) VALUES ('" + conv +
           "-" + std::to_string(k++) + "', '" + conv + "', " + r.role + ", " + r.content + ", " + r.blocks + ", " +
           r.created + ")");
    }
    const std::string general = outcome([&] { return messages_json_from_records(*storage_, conv); });
    const std::string listed = outcome([&] { return messages_json(*storage_, conv); });
    EXPECT_EQ(listed, general) << c.what;
    std::optional<std::string> direct;
    EXPECT_NO_THROW(direct = messages_json_direct(*storage_, conv)) << c.what;
    EXPECT_EQ(direct.has_value(), c.direct) << c.what << ": " << general;
    if (direct) {
      EXPECT_EQ("answer " + *direct, general) << c.what;
    }
  }
  // The first case's text, to show what both paths agree on.
  EXPECT_EQ(*messages_json_direct(*storage_, "case0"),
            R"([{"id":"case0-first","conversation_id":"case0","role":"assistant","content":"x","blocks":[{"kind":"tool_use",)"
            R"("tool_use":{"id":"c1","name":"list_tables","input":{"a":[1,-2.5]}}},{"kind":"tool_result","tool_result":)"
            R"({"tool_use_id":"c1","content":{"kind":"text","text":"{\"rows\":[]}"},"is_error":false}},{"kind":"text",)"
            R"("text":"Grüße"}],"created_at":"2026-01-05T14:00:00.500Z"},{"id":"case0-0","conversation_id":"case0",)"
            R"("role":"user","content":"typed","created_at":"2026-01-05T14:00:01Z"}])");
  EXPECT_EQ(messages_json(*storage_, "no-such"), "[]");
  EXPECT_EQ(messages_json_direct(*storage_, "no-such"), "[]");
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

// One two-turn tool chat each through the Anthropic and Gemini providers, the
// scripted peer speaking their stream formats, on a SQLite file.
#include <gtest/gtest.h>

#include "chat_rig.h"

namespace quorvelin::testing {
namespace {

struct Flavour {
  const char* kind;
  const char* key;
  const char* path;        // where the provider posts its turns
  const char* transcript;  // the first turn: text and a list_tables call
  std::string answer;      // the second turn: text only
  const char* first_text;
};

const Flavour kFlavours[] = {
    {"anthropic", "sk-ant-api03-abcdef", "/v1/messages", "anthropic_tools.sse",
     "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_2\",\"type\":\"message\","
     "\"role\":\"assistant\",\"model\":\"claude-x\",\"content\":[],\"usage\":{\"input_tokens\":5,\"output_tokens\":1}}}\n\n"
     "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":"
     "\"text\",\"text\":\"\"}}\n\n"
     "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
     "\"text_delta\",\"text\":\"One table.\"}}\n\n"
     "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
     "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":"
     "{\"output_tokens\":3}}\n\n"
     "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
     "Ich prüfe die Tabellen — 表"},
    {"google_ai", "AIzaSyTestKey123", "/v1beta/models/", "gemini_tools.sse",
     "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"One table.\"}],\"role\":\"model\"},"
     "\"finishReason\":\"STOP\",\"index\":0}]}\n\n",
     "Voilà — données ✓"},
};

TEST(ProviderChats, TwoTurnsThroughAnthropicAndGemini) {
  AiWireServer peer;
  for (const auto& f : kFlavours) {
    SCOPED_TRACE(f.kind);
    peer.reset();
    ChatRig rig(peer);
    const std::string file = (rig.home().path() / "shop.db").string();
    {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE orders (id INTEGER PRIMARY KEY)", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    }
    rig.save_config(f.kind, f.key);
    const auto id = save_and_connect(rig.driver(), Json{{"name", "Shop"},
                                                       {"type", "sqlite"},
                                                       {"config", {{"type", "sqlite"}, {"filePath", file}}}});
    nlohmann::json first = {{"match", f.path},
                            {"status", 200},
                            {"headers", nlohmann::json::array({{"Content-Type", "text/event-stream"}})},
                            {"body_file", AiWireServer::transcript(f.transcript).string()}};
    nlohmann::json second = first;
    second.erase("body_file");
    second["body"] = f.answer;
    peer.script(nlohmann::json::array({first, second}));
    auto chat = rig.chat(Json{{"message", "which tables?"}, {"provider_type", f.kind}, {"model", "model-x"},
                              {"connection_id", id}},
                         std::string("p-") + f.kind);
    ASSERT_TRUE(chat.answer.ok) << chat.answer.value.dump();
    EXPECT_EQ(chat.answer.value["content"], std::string(f.first_text) + "One table.");
    EXPECT_EQ(chat.events.back()["type"], "done");
    EXPECT_EQ(chat.events.back()["stop_reason"], "end_turn");

    const auto requests = peer.requests();
    std::vector<std::string> bodies;
    for (const auto& r : requests) {
      if (r["path"].get<std::string>().rfind(f.path, 0) == 0) bodies.push_back(r["body"]);
    }
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_NE(bodies[0].find("browsing a SQLite database"), std::string::npos);
    // The second turn carries the tool's real answer, naming the table.
    EXPECT_NE(bodies[1].find("orders"), std::string::npos) << bodies[1];
    const auto stored = rig.store_rows("SELECT content_blocks FROM ai_messages WHERE role = 'assistant'");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_NE(stored[0][0].find("\"kind\":\"tool_result\""), std::string::npos);
    EXPECT_EQ(rig.store_rows("SELECT provider_type FROM ai_conversations")[0][0], f.kind);
  }
}

}  // namespace
}  // namespace quorvelin::testing

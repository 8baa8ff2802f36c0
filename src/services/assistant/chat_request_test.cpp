#include "services/assistant/chat_request.h"

#include <gtest/gtest.h>

#include "support/json/reader.h"

namespace quorvelin::services::assistant {
namespace {

namespace json = support::json;

// Decodes the text as the dispatcher does; answers the reader's message on refusal.
std::optional<std::string> refusal(const std::string& text) {
  try {
    (void)json::decode_text<ChatRequest>(text);
    return std::nullopt;
  } catch (const json::JsonError& e) {
    return std::string(e.what());
  }
}

TEST(ChatRequestDecode, AcceptsAndRefusesAsTheReaderRules) {
  const std::string base = R"("stream_id":"s","provider_type":"openai","model":"m","message":"hi")";
  struct Case {
    std::string text;
    bool accepted;
    const char* mentions;  // part of the refusal's message
  } cases[] = {
      {"{" + base + "}", true, ""},
      {"{" + base + R"(,"temperature":0.3})", true, ""},
      {"{" + base + R"(,"max_tokens":4294967295})", true, ""},
      {"{" + base + R"(,"max_tokens":0,"conversation_id":null,"context":null})", true, ""},
      {"{" + base + R"(,"max_tokens":-1})", false, "-1"},
      {"{" + base + R"(,"max_tokens":1.5})", false, "1.5"},
      {"{" + base + R"(,"max_tokens":4294967296})", false, "4294967296"},
      {R"({"stream_id":"s","provider_type":"OpenAI","model":"m","message":"hi"})", false, "unknown variant `OpenAI`"},
      {R"({"stream_id":"s","provider_type":{"openai":null},"model":"m","message":"hi"})", false, "invalid type"},
      {R"({"provider_type":"openai","model":"m","message":"hi"})", false, "missing field `stream_id`"},
      {R"({"stream_id":"s","model":"m","message":"hi"})", false, "missing field `provider_type`"},
      {R"({"stream_id":"s","provider_type":"openai","message":"hi"})", false, "missing field `model`"},
      {R"({"stream_id":"s","provider_type":"openai","model":"m"})", false, "missing field `message`"},
      {"{" + base + R"(,"stream_id":"t"})", false, "duplicate field `stream_id`"},
      {"{" + base + R"(,"connection_id":7})", false, "invalid type"},
      {"{" + base + R"(,"context":{"database":"d","tables":[{"name":"t","columns":[{"name":"c","data_type":"int","is_nullable":"no","is_primary_key":false}]}]}})",
       false, "invalid type"},
      {R"([null,"s","openai",null,"m","hi",null,null,null])", true, ""},
      {R"([null,"s","openai",null,"m","hi",null,null,null,"c1"])", true, ""},
      {R"([null,"s","openai",null,"m","hi",null,null,null,"c1","db"])", true, ""},
      {R"([null,"s","openai",null,"m","hi",null,null])", false, "invalid length 8"},
      {R"([null,"s","openai",null,"m","hi"])", false, "invalid length 6"},
      {R"([null,"s","openai",null,"m","hi",null,null,null,"c1","db","x"])", false, "invalid length 12"},
  };
  for (const auto& c : cases) {
    const auto r = refusal(c.text);
    EXPECT_EQ(!r.has_value(), c.accepted) << c.text << " -> " << r.value_or("accepted");
    if (r) {
      EXPECT_NE(r->find(c.mentions), std::string::npos) << *r;
    }
  }
}

TEST(ChatRequestDecode, ReadsEveryFieldAndTheNestedContext) {
  const auto r = json::decode_text<ChatRequest>(R"({
    "database":"shop","connection_id":"c1","max_tokens":512,"system_prompt":"Be brief",
    "context":{"tables":[{"columns":[["id","integer",false,true]],"name":"users"}],"database":"shop"},
    "message":"  hi  ","model":"gpt","provider_config_id":"cfg","provider_type":"google_ai",
    "stream_id":"s1","conversation_id":"conv"})");
  EXPECT_EQ(r.conversation_id, "conv");
  EXPECT_EQ(r.stream_id, "s1");
  EXPECT_EQ(r.provider_type, AiProviderType::GoogleAi);
  EXPECT_EQ(r.provider_config_id, "cfg");
  EXPECT_EQ(r.model, "gpt");
  EXPECT_EQ(r.message, "  hi  ");
  EXPECT_EQ(r.system_prompt, "Be brief");
  EXPECT_EQ(r.max_tokens, 512u);
  EXPECT_EQ(r.connection_id, "c1");
  EXPECT_EQ(r.database, "shop");
  ASSERT_TRUE(r.context);
  EXPECT_EQ(to_json(*r.context).dump(),
            R"({"database":"shop","tables":[{"name":"users","columns":[{"name":"id","data_type":"integer","is_nullable":false,"is_primary_key":true}]}]})");
}

}  // namespace
}  // namespace quorvelin::services::assistant

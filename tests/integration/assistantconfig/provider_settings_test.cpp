// The provider settings commands through the headless driver, every model service
// pointed at the scripted peer: the key check, the save with its test and the
// connection flag, the test of unsaved settings (200, 401, a stall), fingerprints,
// what the store holds, models and deletion.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/ai_wire_server.h"
#include "support/headless_client.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

class ProviderSettings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new AiWireServer();
    data_ = new TempDir();
    const std::string u = server_->url();
    driver_ = new HeadlessClient(data_->path(), {"QUORVELIN_OPENAI_BASE=" + u + "/openai/v1",
                                                 "QUORVELIN_ANTHROPIC_BASE=" + u + "/anthropic",
                                                 "QUORVELIN_GEMINI_BASE=" + u + "/gemini/v1beta",
                                                 "QUORVELIN_OPENROUTER_BASE=" + u + "/openrouter/api/v1",
                                                 "QUORVELIN_DEEPSEEK_BASE=" + u + "/deepseek/v1",
                                                 "QUORVELIN_OLLAMA_BASE=" + u + "/ollama",
                                                 "QUORVELIN_COPILOT_API_BASE=" + u + "/copilot",
                                                 "QUORVELIN_GITHUB_API_BASE=" + u + "/github-api"});
  }
  static void TearDownTestSuite() {
    delete driver_;
    delete data_;
    delete server_;
  }
  void SetUp() override {
    server_->reset();
    for (const auto& c : list()) ASSERT_TRUE(driver_->call("assistant_provider_configs_delete", {{"configId", c["id"]}}).ok);
  }

  static Json list() {
    auto answer = driver_->call("assistant_provider_configs_list");
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    return answer.value;
  }
  static DriverAnswer save(const Json& data) { return driver_->call("assistant_provider_configs_create", {{"data", data}}); }
  static Json saved(const Json& data) {
    auto answer = save(data);
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    return answer.value;
  }
  static DriverAnswer test(const Json& data) {
    return driver_->call("assistant_provider_test_connection", {{"data", data}});
  }
  static void answer(const std::string& match, int status, const std::string& body = R"({"data":[]})",
                     bool repeat = false) {
    server_->script(Json::array({{{"match", match}, {"status", status}, {"body", body}, {"repeat", repeat}}}));
  }
  static std::string sqlite(const std::string& sql) {
    const auto db = data_->path() / "io.quorvelin.app" / "quorvelin.db";
    std::string out;
    FILE* pipe = popen(("sqlite3 -cmd '.timeout 5000' '" + db.string() + "' \"" + sql + "\"").c_str(), "r");
    char buf[512];
    while (pipe != nullptr && std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
    if (pipe != nullptr) pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  static std::string code(const DriverAnswer& a) {
    return a.ok ? "ok" : a.value.is_object() ? a.value.value("code", "?") : a.value.get<std::string>();
  }

  static AiWireServer* server_;
  static TempDir* data_;
  static HeadlessClient* driver_;
};
AiWireServer* ProviderSettings::server_ = nullptr;
TempDir* ProviderSettings::data_ = nullptr;
HeadlessClient* ProviderSettings::driver_ = nullptr;

TEST_F(ProviderSettings, KeysOfEveryFormUnderEveryKind) {
  const char* kinds[] = {"openai", "anthropic", "google_ai", "openrouter", "deepseek", "github_copilot", "ollama", "custom"};
  struct Form {
    const char* key;
    const char* owner;
    const char* tail;
  } forms[] = {
      {"github_pat_11ABCDEF", "", "No AI provider accepts it."},
      {"sk-proj-abcdef", "openai", "Paste it under OpenAI instead."},
      {"sk-ant-api03-abc", "anthropic", "Paste it under Anthropic instead."},
      {"sk-or-v1-abcdef", "openrouter", "Paste it under OpenRouter instead."},
      {"AIzaSyAbcdef", "google_ai", "Paste it under Google AI instead."},
      {"ghp_abcdef", "", "No AI provider accepts it."},
      {"gho_abcdef", "github_copilot", "Paste it under GitHub Copilot instead."},
      {"ghu_abcdef", "github_copilot", "Paste it under GitHub Copilot instead."},
      {"plain-key-of-no-form", "*", ""},
  };
  // Accepted keys are tried against the peer, which answers nothing scripted with 599.
  std::vector<std::tuple<std::string, const Form*, int>> sent;
  for (const char* kind : kinds)
    for (const auto& f : forms)
      sent.emplace_back(kind, &f, driver_->send("assistant_provider_test_connection",
                                                {{"data", {{"provider_type", kind}, {"api_key", f.key}}}}));
  for (const auto& [kind, f, id] : sent) {
    SCOPED_TRACE(kind + " " + f->key);
    const auto a = driver_->wait_answer(id);
    const bool accepted = kind == "custom" || kind == "ollama" || kind == f->owner || std::string(f->owner) == "*";
    if (accepted) {
      ASSERT_TRUE(a.ok) << a.value.dump();
      EXPECT_FALSE(a.value["success"].get<bool>());
    } else {
      ASSERT_FALSE(a.ok);
      EXPECT_EQ(a.value["code"], "AI_011");
      const std::string message = a.value["message"];
      EXPECT_EQ(message.rfind("This is ", 0), 0u) << message;
      EXPECT_EQ(message.substr(message.size() - std::string(f->tail).size()), f->tail);
    }
  }
  EXPECT_EQ(list().size(), 0u);  // a refused key saves nothing, and tests save nothing
  EXPECT_EQ(code(save({{"provider_type", "deepseek"}, {"api_key", "sk-proj-x"}})), "AI_011");
  EXPECT_EQ(list().size(), 0u);
}

TEST_F(ProviderSettings, TheSaveTestsAndKeepsTheFlagOnlyForUnchangedSettings) {
  answer("/openai/v1/models", 200);
  const auto first = saved({{"provider_type", "openai"}, {"display_name", "Work"}, {"api_key", "  sk-proj-key1  "}});
  EXPECT_EQ(first["test_result"]["success"], true);
  EXPECT_EQ(first["config"]["is_connected"], true);
  EXPECT_EQ(first["config"]["api_key"], "");
  EXPECT_EQ(first["config"]["api_key_fingerprint"], "key1");
  const auto request = server_->requests().at(0);
  EXPECT_EQ(request["path"], "/openai/v1/models");
  const auto id = first["config"]["id"];

  // No key given: the same row, kept key; the failed test is reported, not
  // raised, and clears the flag.
  answer("/openai/v1/models", 401, R"({"error":"bad key"})");
  const auto again = saved({{"provider_type", "openai"}, {"display_name", "Renamed"}});
  EXPECT_EQ(again["config"]["id"], id);
  EXPECT_EQ(again["test_result"]["success"], false);
  EXPECT_EQ(again["test_result"]["error"].get<std::string>().rfind("HTTP 401 Unauthorized", 0), 0u);
  EXPECT_EQ(again["config"]["is_connected"], false);
  EXPECT_EQ(sqlite("SELECT display_name || '|' || is_connected FROM ai_provider_configs"), "Renamed|0");

  // The same key again with the base URL unchanged: the flag follows the new test.
  answer("/openai/v1/models", 200);
  EXPECT_EQ(saved({{"id", id}, {"provider_type", "openai"}, {"api_key", "sk-proj-key1"}})["config"]["is_connected"], true);

  // A changed base URL clears the flag before the test (unscripted: 599).
  const auto moved = saved({{"id", id}, {"provider_type", "openai"}, {"base_url", server_->url() + "/elsewhere"}});
  EXPECT_EQ(moved["config"]["is_connected"], false);
  EXPECT_EQ(server_->requests().back()["path"], "/elsewhere/models");
  EXPECT_EQ(list().size(), 1u);
  EXPECT_EQ(list()[0]["created_at"], first["config"]["created_at"]);

  // Custom settings make a new row each time; without a key on the OpenAI default
  // there is no test at all.
  const auto c1 = saved({{"provider_type", "custom"}});
  const auto c2 = saved({{"provider_type", "custom"}});
  EXPECT_TRUE(c1["test_result"].is_null());
  EXPECT_NE(c1["config"]["id"], c2["config"]["id"]);
  EXPECT_EQ(list().size(), 3u);
}

TEST_F(ProviderSettings, HeadersAreEncipheredAtRestAndComparedAsText) {
  answer("/svc/models", 200, R"({"data":[]})", true);
  const Json headers = {{"X-Api-Token", "header-secret"}, {"X-Team", "blue"}};
  const auto first = saved({{"provider_type", "custom"},
                            {"api_key", "custom-secret-key"},
                            {"base_url", server_->url() + "/svc"},
                            {"custom_headers", headers}});
  EXPECT_EQ(first["config"]["is_connected"], true);
  EXPECT_EQ(first["config"]["custom_headers"], Json({{"X-Api-Token", "***"}, {"X-Team", "***"}}));
  const auto probe = server_->requests().back();
  EXPECT_NE(probe["headers"].dump().find(R"(["X-Api-Token","header-secret"])"), std::string::npos);

  EXPECT_EQ(sqlite("SELECT count(*) FROM ai_provider_configs WHERE api_key NOT LIKE 'enc:v2:%'"), "0");
  EXPECT_EQ(sqlite("SELECT count(*) FROM ai_provider_configs, json_each(custom_headers) "
                   "WHERE json_each.value NOT LIKE 'enc:v2:%'"),
            "0");
  EXPECT_EQ(sqlite("SELECT count(*) FROM ai_provider_configs, json_each(custom_headers)"), "2");
  const std::string raw = sqlite("SELECT api_key || custom_headers FROM ai_provider_configs");
  for (const char* secret : {"custom-secret-key", "header-secret", "blue"}) EXPECT_EQ(raw.find(secret), std::string::npos);

  // Saving the same headers again enciphers them afresh; a changed value is kept.
  const auto id = first["config"]["id"];
  const std::string before = sqlite("SELECT custom_headers FROM ai_provider_configs");
  saved({{"id", id}, {"provider_type", "custom"}, {"custom_headers", headers}});
  EXPECT_NE(sqlite("SELECT custom_headers FROM ai_provider_configs"), before);
  Json changed = headers;
  changed["X-Team"] = "red";
  saved({{"id", id}, {"provider_type", "custom"}, {"custom_headers", changed}});
  EXPECT_EQ(list()[0]["custom_headers"], Json({{"X-Api-Token", "***"}, {"X-Team", "***"}}));

  // The unsaved test of the saved settings marks them (compared deciphered); of
  // other headers it does not.
  sqlite("UPDATE ai_provider_configs SET is_connected = 0");
  ASSERT_TRUE(test({{"id", id}, {"provider_type", "custom"}, {"base_url", server_->url() + "/svc"},
                    {"custom_headers", headers}})
                  .value["success"]);
  EXPECT_EQ(list()[0]["is_connected"], false);
  ASSERT_TRUE(test({{"id", id}, {"provider_type", "custom"}, {"base_url", server_->url() + "/svc"},
                    {"custom_headers", changed}})
                  .value["success"]);
  EXPECT_EQ(list()[0]["is_connected"], true);
}

// Header values are shown masked like the key, in every answer of every kind; a
// masked value sent back keeps the stored one of the same name (in any letter
// case), which is what the service gets. A mask with no stored value behind it is
// refused, never stored or sent.
TEST_F(ProviderSettings, HeaderValuesAreMaskedAndAMaskedOneKeepsTheStoredValue) {
  const char* kinds[] = {"openai", "anthropic", "google_ai", "openrouter", "deepseek", "github_copilot", "ollama", "custom"};
  std::vector<std::pair<std::string, std::string>> answers;
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    const std::string marker = std::string("hdr-") + kind + "-Qv7marker";
    const Json headers = {{"X-Token", marker}, {"X-Team", "blue-Qv7marker"}};
    const auto first = save({{"provider_type", kind}, {"custom_headers", headers}});
    ASSERT_TRUE(first.ok) << first.value.dump();
    EXPECT_EQ(first.value["config"]["custom_headers"], Json({{"X-Team", "***"}, {"X-Token", "***"}}));
    answers.emplace_back("create", first.value.dump());
    // A mask under a new name, or a renamed header keeping its mask, has no stored
    // value: refused, and the stored headers stay.
    for (const Json& bad : {Json{{"X-Token", "***"}, {"X-Team", "***"}, {"X-New", "***"}},
                            Json{{"X-Renamed", "***"}, {"X-Team", "***"}}}) {
      const auto refused = save({{"id", first.value["config"]["id"]}, {"provider_type", kind}, {"custom_headers", bad}});
      ASSERT_FALSE(refused.ok) << bad.dump();
      EXPECT_EQ(refused.value.value("code", ""), "VALID_001");
      EXPECT_NE(refused.value.value("message", "").find("has no saved value"), std::string::npos) << refused.value.dump();
    }
    // Saved back as the page shows it, with one value changed and one name's case changed.
    const auto again = save({{"id", first.value["config"]["id"]}, {"provider_type", kind},
                             {"custom_headers", {{"x-token", "***"}, {"X-Team", "red-Qv7marker"}}}});
    ASSERT_TRUE(again.ok) << again.value.dump();
    answers.emplace_back("update", again.value.dump());
  }
  // A new configuration has nothing stored for a mask to keep.
  const auto masked_new = save({{"provider_type", "custom"}, {"display_name", "other"},
                                {"base_url", server_->url() + "/svc"}, {"custom_headers", {{"X-New", "***"}}}});
  ASSERT_FALSE(masked_new.ok);
  EXPECT_EQ(masked_new.value.value("code", ""), "VALID_001");
  const Json listed = list();
  ASSERT_EQ(listed.size(), 8u);
  answers.emplace_back("list", listed.dump());
  for (const auto& [what, text] : answers) EXPECT_EQ(text.find("Qv7marker"), std::string::npos) << what << ": " << text;

  // The custom service receives the stored token under its new name and the
  // changed team; a test with a mask under another name, or without saved
  // settings, sends nothing.
  answer("/svc/models", 200, R"({"data":[]})", true);
  std::string id;
  for (const auto& c : listed)
    if (c["provider_type"] == "custom") id = c["id"];
  ASSERT_TRUE(test({{"id", id}, {"provider_type", "custom"}, {"api_key", "k"}, {"base_url", server_->url() + "/svc"},
                    {"custom_headers", {{"X-TOKEN", "***"}, {"X-Team", "***"}}}})
                  .value["success"]);
  const std::string sent = server_->requests().back()["headers"].dump();
  EXPECT_NE(sent.find(R"(["X-TOKEN","hdr-custom-Qv7marker"])"), std::string::npos) << sent;
  EXPECT_NE(sent.find(R"(["X-Team","red-Qv7marker"])"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("***"), std::string::npos) << sent;
  const std::size_t requests = server_->requests().size();
  for (const Json& form : {Json{{"id", id}, {"provider_type", "custom"}, {"api_key", "k"},
                                {"base_url", server_->url() + "/svc"}, {"custom_headers", {{"X-New", "***"}}}},
                           Json{{"provider_type", "custom"}, {"api_key", "k"}, {"base_url", server_->url() + "/svc"},
                                {"custom_headers", {{"X-Token", "***"}}}}}) {
    const auto refused = test(form);
    EXPECT_FALSE(refused.ok) << form.dump() << " -> " << refused.value.dump();
  }
  EXPECT_EQ(server_->requests().size(), requests);
}

TEST_F(ProviderSettings, ConnectionTestsAnswerRefuseAndStall) {
  answer("/anthropic/", 200);
  auto ok = test({{"provider_type", "anthropic"}, {"api_key", "sk-ant-k"}});
  ASSERT_TRUE(ok.ok) << ok.value.dump();
  EXPECT_EQ(ok.value["success"], true);
  EXPECT_TRUE(ok.value["error"].is_null());
  EXPECT_EQ(ok.value.size(), 3u);

  answer("/anthropic/", 401, R"({"type":"error","error":{"message":"invalid x-api-key"}})");
  auto refused = test({{"provider_type", "anthropic"}, {"api_key", "sk-ant-k"}});
  ASSERT_TRUE(refused.ok);
  EXPECT_EQ(refused.value["success"], false);
  EXPECT_NE(refused.value["error"].get<std::string>().find("401"), std::string::npos);

  // A peer that accepts and never answers: both the test command and a save give
  // the time-out outcome at the 15 s limit, and the saved row stays unconnected.
  server_->script(Json::array({{{"match", "/gemini/"}, {"hang", true}, {"repeat", true}}}));
  const auto t = driver_->send("assistant_provider_test_connection",
                               {{"data", {{"provider_type", "google_ai"}, {"api_key", "AIza-stall"}}}});
  const auto s = driver_->send("assistant_provider_configs_create",
                               {{"data", {{"provider_type", "google_ai"}, {"api_key", "AIza-stall"}}}});
  const Json timed_out = {{"success", false}, {"response_time_ms", 0}, {"error", "No response within 15 seconds"}};
  const auto tested = driver_->wait_answer(t, std::chrono::seconds(40));
  ASSERT_TRUE(tested.ok) << tested.value.dump();
  EXPECT_EQ(tested.value, timed_out);
  const auto stalled = driver_->wait_answer(s, std::chrono::seconds(40));
  ASSERT_TRUE(stalled.ok) << stalled.value.dump();
  EXPECT_EQ(stalled.value["test_result"], timed_out);
  EXPECT_EQ(sqlite("SELECT provider_type || '|' || is_connected FROM ai_provider_configs"), "google_ai|0");
}

TEST_F(ProviderSettings, AnEditDuringATestKeepsTheOtherSettingsFlag) {
  // The first save's test succeeds only after the second save has changed the base
  // URL and failed its own test: the row must stay unconnected.
  server_->script(Json::array({{{"match", "/slow/"}, {"status", 200}, {"body", R"({"data":[]})"}, {"delay_ms", 1500}},
                               {{"match", "/fast/"}, {"status", 401}, {"body", "no"}}}));
  const auto first = driver_->send(
      "assistant_provider_configs_create",
      {{"data", {{"provider_type", "openai"}, {"api_key", "sk-proj-a"}, {"base_url", server_->url() + "/slow"}}}});
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       server_->requests().empty() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server_->requests().size(), 1u);
  const auto second = saved({{"provider_type", "openai"}, {"base_url", server_->url() + "/fast"}});
  EXPECT_EQ(second["test_result"]["success"], false);
  const auto slow = driver_->wait_answer(first);
  ASSERT_TRUE(slow.ok) << slow.value.dump();
  EXPECT_EQ(slow.value["test_result"]["success"], true);
  EXPECT_EQ(sqlite("SELECT is_connected || '|' || base_url FROM ai_provider_configs"), "0|" + server_->url() + "/fast");
}

TEST_F(ProviderSettings, FingerprintsNeverTheKey) {
  struct Case {
    const char* kind;
    const char* key;
    Json fingerprint;
  } cases[] = {
      {"ollama", "abcde", "bcde"},
      {"openrouter", "abcd", nullptr},
      {"anthropic", "", nullptr},
      {"custom", "ключ-日本語✓", "日本語✓"},
  };
  for (const auto& c : cases) saved({{"provider_type", c.kind}, {"api_key", c.key}});
  // A key enciphered under another master key cannot be read: no fingerprint, and
  // the list still answers.
  saved({{"provider_type", "deepseek"}, {"api_key", "deep-key"}});
  sqlite("UPDATE ai_provider_configs SET api_key = 'enc:v2:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA' "
         "WHERE provider_type = 'deepseek'");
  const auto rows = list();
  ASSERT_EQ(rows.size(), 5u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.dump());
    EXPECT_EQ(row["api_key"], "");
    Json expected = nullptr;
    for (const auto& c : cases)
      if (row["provider_type"] == c.kind) expected = c.fingerprint;
    if (expected.is_null())
      EXPECT_FALSE(row.contains("api_key_fingerprint"));
    else
      EXPECT_EQ(row["api_key_fingerprint"], expected);
    EXPECT_EQ(row.dump().find("deep-key"), std::string::npos);
  }
  // Where the key is needed, its failure is the answer.
  EXPECT_EQ(code(driver_->call("assistant_provider_models_list", {{"providerType", "deepseek"}})), "ENC_002");
}

TEST_F(ProviderSettings, ModelsDeletionAndBadArguments) {
  EXPECT_EQ(driver_->call("assistant_provider_models_list", {{"providerType", "ollama"}}).value,
            Json({{"code", "AI_001"}, {"message", "No config found for provider: ollama"}, {"category", "ASSISTANT"}}));
  const auto id = saved({{"provider_type", "ollama"}, {"base_url", server_->url() + "/local"}})["config"]["id"];
  answer("/local/api/tags", 200, R"({"models":[{"name":"qwen:7b"},{"name":"llama3:8b"}]})");
  const auto models = driver_->call("assistant_provider_models_list", {{"providerType", "ollama"}});
  EXPECT_EQ(models.value, Json::array({"qwen:7b", "llama3:8b"}));
  answer("/local/api/tags", 200, R"({"models":[{"name":"by-id"}]})");
  EXPECT_EQ(driver_->call("assistant_provider_models_list", {{"providerType", "openai"}, {"providerConfigId", id}}).value,
            Json::array({"by-id"}));
  EXPECT_EQ(code(driver_->call("assistant_provider_models_list",
                               {{"providerType", "anthropic"}, {"providerConfigId", "no-such-id"}})),
            "AI_001");

  EXPECT_TRUE(driver_->call("assistant_provider_configs_delete", {{"configId", id}}).value.is_null());
  EXPECT_EQ(code(driver_->call("assistant_provider_configs_delete", {{"configId", "no-such-id"}})), "RES_001");
  EXPECT_EQ(list().size(), 0u);

  struct Bad {
    const char* cmd;
    Json args;
    const char* starts;
  } bad[] = {
      {"assistant_provider_configs_create", {{"data", {{"provider_type", "OpenAI"}}}},
       "invalid args `data` for command `assistant_provider_configs_create`: unknown variant `OpenAI`"},
      {"assistant_provider_configs_create", {{"data", {{"api_key", "k"}}}},
       "invalid args `data` for command `assistant_provider_configs_create`: missing field `provider_type`"},
      {"assistant_provider_configs_create", {{"data", {{"provider_type", "custom"}, {"custom_headers", {{"X", 1}}}}}},
       "invalid args `data` for command `assistant_provider_configs_create`: invalid type: integer `1`"},
      {"assistant_provider_test_connection", {{"data", {{"provider_type", "openai"}, {"models", "m"}}}},
       "invalid args `data` for command `assistant_provider_test_connection`: invalid type: string \"m\""},
      {"assistant_provider_models_list", Json::object(),
       "invalid args `providerType` for command `assistant_provider_models_list`: command "
       "assistant_provider_models_list missing required key providerType"},
      {"assistant_provider_configs_delete", {{"configId", 7}},
       "invalid args `configId` for command `assistant_provider_configs_delete`: invalid type: integer `7`"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.starts);
    const auto a = driver_->call(b.cmd, b.args);
    ASSERT_FALSE(a.ok);
    ASSERT_TRUE(a.value.is_string()) << a.value.dump();
    EXPECT_EQ(a.value.get<std::string>().rfind(b.starts, 0), 0u) << a.value.get<std::string>();
  }
  // A key given twice inside the form: the line itself is refused.
  driver_->send_raw(
      R"({"id": 9001, "cmd": "assistant_provider_configs_create", "args": {"data": {"provider_type": "custom", "provider_type": "openai"}}})");
  const auto dup = driver_->wait_answer(9001);
  EXPECT_FALSE(dup.ok);
  EXPECT_NE(dup.value.dump().find("duplicate field `provider_type`"), std::string::npos) << dup.value.dump();
  EXPECT_EQ(list().size(), 0u);
}

}  // namespace
}  // namespace quorvelin::testing

// The providers the factory builds for each kind of configuration, seen from the
// scripted peer: which address each talks to, the key and headers it sends.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>

#include "providers/ai/http/ai_http.h"
#include "services/assistant/ai_endpoints.h"
#include "services/assistant/provider_factory.h"
#include "support/ai_wire_server.h"

namespace quorvelin::services::assistant {
namespace {

using domain::assistant::AiProviderConfig;
using domain::assistant::AiProviderType;
using nlohmann::json;
using testing::AiWireServer;
using testing::AiWireSuite;

class ProviderFactory : public AiWireSuite {
 protected:

  static ProviderEndpoints endpoints() {
    const std::string u = server_->url();
    return {u + "/openai/v1", u + "/openrouter/api/v1", u + "/deepseek/v1", u + "/anthropic", u + "/gemini/v1beta",
            u + "/ollama",    u + "/copilot",          u + "/github-api",  u + "/github-web"};
  }
  static AiProviderConfig config(AiProviderType kind, const std::string& base_url, const std::string& key = "k-123") {
    AiProviderConfig c;
    c.provider_type = kind;
    c.base_url = base_url;
    c.api_key = key;
    return c;
  }
  /// The requests one connection test sends.
  static json probe(const AiProviderConfig& c) {
    server_->reset();
    create_provider(c, endpoints())->test_connection(runtime::CancellationToken());
    return server_->requests();
  }
  static std::string header(const json& request, const std::string& name) {
    auto lower = [](std::string t) {
      for (auto& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return t;
    };
    for (const auto& h : request["headers"])
      if (lower(h[0].get<std::string>()) == lower(name)) return h[1];
    return "<absent>";
  }
};

TEST_F(ProviderFactory, EachKindTalksToItsDefaultUnlessItTakesABaseUrl) {
  const std::string configured = "  " + server_->url() + "/configured/ ";
  struct Case {
    AiProviderType kind;
    const char* with_base;     // path prefix when the configuration gives a base URL
    const char* without_base;  // and when it gives a blank one
  } cases[] = {
      {AiProviderType::OpenAi, "/configured/models", "/openai/v1/models"},
      {AiProviderType::Anthropic, "/configured/", "/anthropic/"},
      {AiProviderType::GoogleAi, "/gemini/v1beta/", "/gemini/v1beta/"},
      {AiProviderType::OpenRouter, "/openrouter/api/v1/key", "/openrouter/api/v1/key"},
      {AiProviderType::DeepSeek, "/deepseek/v1/models", "/deepseek/v1/models"},
      {AiProviderType::GithubCopilot, "/github-api/copilot_internal/v2/token", "/github-api/copilot_internal/v2/token"},
      {AiProviderType::Ollama, "/configured/api/tags", "/ollama/api/tags"},
      {AiProviderType::Custom, "/configured/models", "/openai/v1/models"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(domain::assistant::as_str(c.kind)));
    for (const auto& [base, expected] : {std::pair{configured, c.with_base}, std::pair{std::string(" "), c.without_base}}) {
      const auto requests = probe(config(c.kind, base));
      ASSERT_FALSE(requests.empty());
      EXPECT_EQ(requests[0]["path"].get<std::string>().rfind(expected, 0), 0u) << requests[0]["path"];
    }
  }
}

TEST_F(ProviderFactory, OpenRouterListsModelsWhereItsProbeReadsTheKey) {
  server_->script(json::array({{{"match", "/openrouter/api/v1/models"},
                                {"status", 200},
                                {"body", R"({"data":[{"id":"z/one"},{"id":"a/two"}]})"}}}));
  const auto models =
      create_provider(config(AiProviderType::OpenRouter, ""), endpoints())->list_models(runtime::CancellationToken());
  EXPECT_EQ(models, (std::vector<std::string>{"z/one", "a/two"}));
}

TEST_F(ProviderFactory, KeysAndHeadersAsEachKindSendsThem) {
  EXPECT_EQ(header(probe(config(AiProviderType::Anthropic, "", "sk-ant-key\n"))[0], "x-api-key"), "sk-ant-key");
  EXPECT_EQ(header(probe(config(AiProviderType::OpenAi, "", "sk-proj-key"))[0], "authorization"), "Bearer sk-proj-key");
  EXPECT_EQ(header(probe(config(AiProviderType::Ollama, "", "unused"))[0], "authorization"), "<absent>");
  EXPECT_EQ(header(probe(config(AiProviderType::GithubCopilot, "", "gho_token"))[0], "authorization"),
            "token gho_token");

  auto custom = config(AiProviderType::Custom, server_->url() + "/svc", "");
  custom.custom_headers = {{"X-Api-Token", "t0ken"},
                           {"Bad Name", "dropped"},
                           {"X-Split", "line\r\nInjected: yes"},
                           {"X-Tab", "a\tb"}};
  for (int i = 0; i < 2; ++i) {  // every request carries them
    const auto request = probe(custom)[0];
    EXPECT_EQ(header(request, "X-Api-Token"), "t0ken");
    EXPECT_EQ(header(request, "X-Tab"), "a\tb");
    EXPECT_EQ(header(request, "Bad Name"), "<absent>");
    EXPECT_EQ(header(request, "X-Split"), "<absent>");
    EXPECT_EQ(header(request, "Injected"), "<absent>");
  }
}

TEST_F(ProviderFactory, EmptyKeysAndTheDefaultAddresses) {
  // A custom service at its own address may go without a key; one on the OpenAI
  // default may not.
  EXPECT_TRUE(create_provider(config(AiProviderType::Custom, server_->url(), ""), endpoints())->allows_empty_api_key());
  EXPECT_FALSE(create_provider(config(AiProviderType::Custom, "", ""), endpoints())->allows_empty_api_key());
  EXPECT_FALSE(create_provider(config(AiProviderType::OpenAi, server_->url(), ""), endpoints())->allows_empty_api_key());
  EXPECT_TRUE(create_provider(config(AiProviderType::Ollama, "", ""), endpoints())->allows_empty_api_key());

  for (auto which : {AiEndpoint::DeepSeek, AiEndpoint::Ollama}) unsetenv(endpoint_env_name(which));
  EXPECT_EQ(ai_endpoint(AiEndpoint::DeepSeek, nullptr), "https://api.deepseek.com/v1");
  EXPECT_EQ(ai_endpoint(AiEndpoint::Ollama, nullptr), "http://127.0.0.1:11434");
}

}  // namespace
}  // namespace quorvelin::services::assistant

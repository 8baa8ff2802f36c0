#include "services/assistant/configurations.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto/credential_encryptor.h"
#include "base/error/app_error.h"
#include "base/store/migrations.h"
#include "runtime/clock.h"
#include "support/test_env.h"

namespace quorvelin::services::assistant {
namespace {

using domain::assistant::HeaderMap;
using providers::ai::AiProvider;
namespace ai = providers::ai;

std::shared_ptr<const lib::CredentialEncryptor> cipher_with(std::uint8_t seed) {
  lib::CipherKey key;
  key.data()[0] = seed;
  return lib::make_credential_encryptor(key);
}

std::string error_code(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const lib::AppError& e) {
    return e.code() + ": " + e.message();
  }
  return "no error";
}

/// A provider whose connection test is a function of the test; nothing else is used.
class ScriptedProvider final : public AiProvider {
 public:
  using Test = std::function<ProviderTestResult(const runtime::CancellationToken&)>;
  ScriptedProvider(Test test, bool allows_empty) : test_(std::move(test)), allows_empty_(allows_empty) {}

  domain::assistant::CompletionResponse complete(std::vector<ai::ChatMessage>, std::string, ai::MaxTokens,
                                                 const runtime::CancellationToken&) const override {
    throw std::logic_error("unused");
  }
  void stream(std::vector<ai::ChatMessage>, std::string, ai::MaxTokens, ai::EventSink,
              const runtime::CancellationToken&) const override {
    throw std::logic_error("unused");
  }
  ProviderTestResult test_connection(const runtime::CancellationToken& cancel) const override { return test_(cancel); }
  std::vector<std::string> list_models(const runtime::CancellationToken&) const override { return {"m-1", "m-0"}; }
  AiProviderType provider_type() const override { return AiProviderType::Custom; }
  bool supports_tools() const override { return true; }
  bool allows_empty_api_key() const override { return allows_empty_; }
  void stream_with_tools(std::vector<ai::ChatMessage>, std::string, ai::MaxTokens, std::vector<ai::ToolDefinition>,
                         ai::EventSink, const runtime::CancellationToken&) const override {
    throw std::logic_error("unused");
  }

 private:
  Test test_;
  bool allows_empty_;
};

class ConfigurationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connection_ = lib::open_store((dir_ / "store.db").string());
    std::ostringstream quiet;
    lib::run_migrations(*connection_, quiet);
    storage_ = std::make_unique<lib::Storage>(connection_, cipher_with(3));
    test_ = [](const runtime::CancellationToken&) { return ProviderTestResult{true, 7, std::nullopt}; };
  }

  ProviderConfigContext context() {
    return ProviderConfigContext{
        .storage = *storage_,
        .build =
            [this](const AiProviderConfig& c) {
              std::scoped_lock lock(mutex_);
              built_.push_back(c);
              return std::make_shared<ScriptedProvider>(test_, allows_empty_);
            },
        .clock = &clock_,
    };
  }

  static AiProviderConfigFormData form(AiProviderType kind, std::optional<std::string> key = std::nullopt) {
    AiProviderConfigFormData f;
    f.provider_type = kind;
    f.api_key = std::move(key);
    return f;
  }

  AiProviderConfig stored(const std::string& id) { return *find_provider_config_by_id(*storage_, id); }

  AiProviderConfig last_built() {
    std::scoped_lock lock(mutex_);
    return built_.back();
  }

  testing::TempDir dir_;
  std::shared_ptr<lib::StoreConnection> connection_;
  std::unique_ptr<lib::Storage> storage_;
  runtime::ManualClock clock_;
  ScriptedProvider::Test test_;
  bool allows_empty_ = false;
  std::mutex mutex_;
  std::vector<AiProviderConfig> built_;
};

TEST(KeyPrefixCheck, EveryKnownFormUnderEveryKind) {
  const AiProviderType kinds[] = {AiProviderType::OpenAi,     AiProviderType::Anthropic, AiProviderType::GoogleAi,
                                  AiProviderType::OpenRouter, AiProviderType::DeepSeek,  AiProviderType::GithubCopilot,
                                  AiProviderType::Ollama,     AiProviderType::Custom};
  struct Form {
    const char* key;
    std::optional<AiProviderType> owner;
    const char* message;
  } forms[] = {
      {"github_pat_11AB", std::nullopt,
       "This is a GitHub personal access token (starts with github_pat_). No AI provider accepts it."},
      {"sk-proj-abc", AiProviderType::OpenAi, "This is an OpenAI key (starts with sk-proj-). Paste it under OpenAI instead."},
      {"sk-ant-api03", AiProviderType::Anthropic,
       "This is an Anthropic key (starts with sk-ant-). Paste it under Anthropic instead."},
      {"sk-or-v1-x", AiProviderType::OpenRouter,
       "This is an OpenRouter key (starts with sk-or-). Paste it under OpenRouter instead."},
      {"AIzaSyD", AiProviderType::GoogleAi, "This is a Google AI key (starts with AIza). Paste it under Google AI instead."},
      {"ghp_16C7e42F", std::nullopt,
       "This is a GitHub personal access token (starts with ghp_). No AI provider accepts it."},
      {"gho_16C7e42F", AiProviderType::GithubCopilot,
       "This is a GitHub Copilot key (starts with gho_). Paste it under GitHub Copilot instead."},
      {"ghu_16C7e42F", AiProviderType::GithubCopilot,
       "This is a GitHub Copilot key (starts with ghu_). Paste it under GitHub Copilot instead."},
  };
  for (auto kind : kinds) {
    const bool any = kind == AiProviderType::Custom || kind == AiProviderType::Ollama;
    for (const auto& f : forms) {
      SCOPED_TRACE(std::string(domain::assistant::as_str(kind)) + " " + f.key);
      const std::string got = error_code([&] { check_api_key_prefix(kind, f.key); });
      if (any || f.owner == kind)
        EXPECT_EQ(got, "no error");
      else
        EXPECT_EQ(got, std::string("AI_011: ") + f.message);
    }
    for (const char* other : {"", "sk-plain", "SK-ANT-upper", "ghs_server", "xAIza"}) {
      SCOPED_TRACE(other);
      EXPECT_EQ(error_code([&] { check_api_key_prefix(kind, other); }), "no error");
    }
  }
}

TEST(KeyFingerprint, LastFourCharactersOfALongerKey) {
  const auto cipher = cipher_with(1);
  struct Case {
    const char* key;
    std::optional<std::string> fingerprint;
  } cases[] = {
      {"abcde", "bcde"}, {"abcd", std::nullopt}, {"", std::nullopt},
      {"kéy-日本語✓", "日本語✓"}, {"x😀😀😀😀", "😀😀😀😀"}, {"😀😀😀😀", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    for (const auto& use : {cipher, std::shared_ptr<const lib::CredentialEncryptor>()}) {
      AiProviderConfig config;
      config.api_key = encipher_key(use, c.key);
      const auto ui = redact_secrets(config, use);
      EXPECT_EQ(ui.api_key_fingerprint, c.fingerprint);
      EXPECT_EQ(ui.api_key, "");
      EXPECT_EQ(domain::assistant::to_json(ui).contains("api_key_fingerprint"), c.fingerprint.has_value());
    }
  }
  // Enciphered under another key, or a damaged envelope: no fingerprint, no failure.
  for (const std::string& stored : {cipher_with(9)->encrypt("abcdefgh"), std::string("enc:v2:!!"),
                                   std::string("enc:v1:abc")}) {
    AiProviderConfig config;
    config.api_key = stored;
    EXPECT_FALSE(redact_secrets(config, cipher).api_key_fingerprint);
  }
  // A key written while the application had no cipher reads as itself.
  AiProviderConfig plain;
  plain.api_key = "plain-key";
  EXPECT_EQ(redact_secrets(plain, cipher).api_key_fingerprint, "-key");
  EXPECT_EQ(with_decrypted_key(plain, cipher).api_key, "plain-key");
  plain.api_key = "enc:v2:!!";
  EXPECT_EQ(error_code([&] { with_decrypted_key(plain, cipher); }).substr(0, 7), "ENC_005");
}

TEST(MergeRule, KeepsTheFlagOnlyForUnchangedSettings) {
  AiProviderConfig s;
  s.id = "id";
  s.provider_type = AiProviderType::Custom;
  s.display_name = "name";
  s.api_key = "stored-form";
  s.base_url = "http://h/v1";
  s.custom_headers = {{"A", "1"}};
  s.models = {"m"};
  s.is_connected = true;
  s.created_at = domain::UtcTime(std::chrono::seconds(1));
  const auto now = domain::UtcTime(std::chrono::seconds(99));

  struct Case {
    const char* name;
    std::function<void(AiProviderConfigFormData&)> edit;
    std::string key;
    bool connected;
  } cases[] = {
      {"nothing given", [](auto&) {}, "", true},
      {"same key again", [](auto&) {}, "plain", true},
      {"other key", [](auto&) {}, "other", false},
      {"same base url", [](auto& f) { f.base_url = "http://h/v1"; }, "", true},
      {"other base url", [](auto& f) { f.base_url = "http://h/v2"; }, "", false},
      {"base url emptied", [](auto& f) { f.base_url = ""; }, "", false},
      {"same headers", [](auto& f) { f.custom_headers = HeaderMap{{"A", "1"}}; }, "", true},
      {"header value", [](auto& f) { f.custom_headers = HeaderMap{{"A", "2"}}; }, "", false},
      {"headers emptied", [](auto& f) { f.custom_headers = HeaderMap{}; }, "", false},
      {"name and models", [](auto& f) { f.display_name = ""; f.models = std::vector<std::string>{}; }, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AiProviderConfigFormData f;
    f.provider_type = AiProviderType::OpenAi;
    c.edit(f);
    const auto m = merge_provider_config(s, f, c.key, c.key.empty() ? "" : "fresh-" + c.key, "plain", now);
    EXPECT_EQ(m.is_connected, c.connected);
    EXPECT_EQ(m.api_key, c.key.empty() ? "stored-form" : "fresh-" + c.key);
    EXPECT_EQ(m.base_url, f.base_url.value_or(s.base_url));
    EXPECT_EQ(m.custom_headers, f.custom_headers.value_or(s.custom_headers));
    EXPECT_EQ(m.display_name, f.display_name.value_or("name"));
    EXPECT_EQ(m.models, f.models.value_or(s.models));
    EXPECT_EQ(m.provider_type, AiProviderType::OpenAi);
    EXPECT_EQ(m.id, "id");
    EXPECT_EQ(m.created_at, s.created_at);
    EXPECT_EQ(m.updated_at, now);
  }
  auto was_off = s;
  was_off.is_connected = false;
  AiProviderConfigFormData f;
  EXPECT_FALSE(merge_provider_config(was_off, f, "", "", "plain", now).is_connected);
}

TEST_F(ConfigurationsTest, SavesByIdThenByKindExceptCustom) {
  auto ctx = context();
  const auto first = upsert_provider_config(ctx, form(AiProviderType::OpenAi, "  sk-one  "));
  const auto again = upsert_provider_config(ctx, form(AiProviderType::OpenAi));
  EXPECT_EQ(first.config.id, again.config.id);
  EXPECT_EQ(with_decrypted_key(stored(first.config.id), storage_->cipher()).api_key, "sk-one");
  EXPECT_EQ(last_built().api_key, "sk-one");  // tested with the kept key, trimmed
  EXPECT_EQ(stored(first.config.id).api_key.rfind("enc:v2:", 0), 0u);

  auto unknown_id = form(AiProviderType::OpenAi, "sk-two");
  unknown_id.id = "not-a-row";
  EXPECT_EQ(upsert_provider_config(ctx, unknown_id).config.id, first.config.id);
  auto anthropic = form(AiProviderType::Anthropic, "sk-ant-x");
  anthropic.id = "not-a-row";
  const auto fresh = upsert_provider_config(ctx, anthropic).config.id;
  EXPECT_NE(fresh, "not-a-row");
  EXPECT_EQ(fresh.size(), 36u);

  const auto c1 = upsert_provider_config(ctx, form(AiProviderType::Custom, "k")).config.id;
  const auto c2 = upsert_provider_config(ctx, form(AiProviderType::Custom, "k")).config.id;
  EXPECT_NE(c1, c2);
  EXPECT_EQ(list_provider_configs(ctx).size(), 4u);
}

TEST_F(ConfigurationsTest, TheSaveReportsItsTestAndSetsTheFlag) {
  auto ctx = context();
  const auto ok = upsert_provider_config(ctx, form(AiProviderType::OpenAi, "sk-good"));
  ASSERT_TRUE(ok.test_result);
  EXPECT_TRUE(ok.test_result->success);
  EXPECT_TRUE(ok.config.is_connected);
  EXPECT_TRUE(stored(ok.config.id).is_connected);
  EXPECT_EQ(ok.config.api_key, "");
  EXPECT_EQ(ok.config.api_key_fingerprint, "good");

  test_ = [](const runtime::CancellationToken&) -> ProviderTestResult {
    throw lib::AppError(lib::ErrorCode::AI_003, "probe broke");
  };
  const auto failed = upsert_provider_config(ctx, form(AiProviderType::OpenAi, "sk-bad"));
  ASSERT_TRUE(failed.test_result);
  EXPECT_EQ(domain::assistant::to_json(*failed.test_result).dump(),
            R"({"success":false,"response_time_ms":0,"error":"probe broke"})");
  EXPECT_FALSE(stored(ok.config.id).is_connected);

  // No key and a provider that needs one: saved, not tested, flag untouched.
  const auto custom = upsert_provider_config(ctx, form(AiProviderType::Custom));
  EXPECT_FALSE(custom.test_result);
  EXPECT_EQ(to_json(custom).dump().find(R"("test_result":null)") != std::string::npos, true);
  EXPECT_FALSE(stored(custom.config.id).is_connected);
  allows_empty_ = true;
  EXPECT_TRUE(upsert_provider_config(ctx, form(AiProviderType::Custom)).test_result);
}

TEST_F(ConfigurationsTest, ATestThatOutlivesTheLimitIsAbandoned) {
  std::latch started(1);
  std::atomic<bool> stopped{false};
  test_ = [&](const runtime::CancellationToken& cancel) {
    started.count_down();
    cancel.wait();
    stopped = true;
    return ProviderTestResult{true, 1, std::nullopt};
  };
  auto ctx = context();
  AiProviderConfigFormData f = form(AiProviderType::OpenAi, "sk-slow");
  std::optional<ProviderConfigSave> save;
  std::thread saver([&] { save = upsert_provider_config(ctx, f); });
  started.wait();
  clock_.wait_for_sleepers(1);
  clock_.advance(std::chrono::seconds(14));
  EXPECT_FALSE(stopped);
  clock_.advance(std::chrono::seconds(1));
  saver.join();
  ASSERT_TRUE(save && save->test_result);
  EXPECT_EQ(domain::assistant::to_json(*save->test_result).dump(),
            R"({"success":false,"response_time_ms":0,"error":"No response within 15 seconds"})");
  EXPECT_FALSE(stored(save->config.id).is_connected);
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !stopped && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(stopped);  // the abandoned probe was told to stop

  std::latch again(1);
  test_ = [&](const runtime::CancellationToken& cancel) {
    again.count_down();
    cancel.wait();
    return ProviderTestResult{true, 1, std::nullopt};
  };
  std::optional<ProviderTestResult> result;
  std::thread tester([&] { result = test_provider_connection(ctx, f); });
  again.wait();
  clock_.wait_for_sleepers(1);
  clock_.advance(std::chrono::seconds(15));
  tester.join();
  EXPECT_EQ(result->error, "No response within 15 seconds");
}

TEST_F(ConfigurationsTest, AProbeThatGaveUpOnItsOwnAtTheLimitIsTheTimeOut) {
  // The providers' own request limit is as long as ours and starts later.
  test_ = [this](const runtime::CancellationToken&) {
    clock_.advance(std::chrono::seconds(15));
    return ProviderTestResult{false, 15000, "Timed out: Operation timed out after 15000 milliseconds"};
  };
  auto ctx = context();
  EXPECT_EQ(domain::assistant::to_json(test_provider_connection(ctx, form(AiProviderType::OpenAi, "sk-x"))).dump(),
            R"({"success":false,"response_time_ms":0,"error":"No response within 15 seconds"})");
  test_ = [this](const runtime::CancellationToken&) {
    clock_.advance(std::chrono::milliseconds(14'999));
    return ProviderTestResult{true, 14999, std::nullopt};
  };
  EXPECT_TRUE(test_provider_connection(ctx, form(AiProviderType::OpenAi, "sk-x")).success);
}

TEST_F(ConfigurationsTest, AnEditDuringTheTestIsNotMarked) {
  auto ctx = context();
  auto f = form(AiProviderType::Custom, "key-1");
  f.base_url = "http://first";
  const auto id = upsert_provider_config(ctx, f).config.id;

  std::latch testing(1);
  std::latch edited(1);
  test_ = [&](const runtime::CancellationToken&) {
    testing.count_down();
    edited.wait();
    return ProviderTestResult{true, 3, std::nullopt};
  };
  f.id = id;
  std::optional<ProviderConfigSave> slow;
  std::thread saver([&] { slow = upsert_provider_config(ctx, f); });
  testing.wait();
  auto edit = f;
  edit.base_url = "http://second";
  test_ = [](const runtime::CancellationToken&) { return ProviderTestResult{false, 2, "refused"}; };
  const auto quick = upsert_provider_config(ctx, edit);
  EXPECT_FALSE(quick.config.is_connected);
  edited.count_down();
  saver.join();
  EXPECT_TRUE(slow->test_result->success);
  // The row holds other settings now: the slow test's success is not theirs.
  EXPECT_FALSE(stored(id).is_connected);
  EXPECT_EQ(stored(id).base_url, "http://second");
}

TEST_F(ConfigurationsTest, TheTestCommandBorrowsOnlyItsOwnConfigurationsKey) {
  auto ctx = context();
  auto saved = form(AiProviderType::OpenAi, "sk-saved");
  saved.base_url = "http://saved";
  test_ = [](const runtime::CancellationToken&) { return ProviderTestResult{false, 1, "down"}; };
  const auto id = upsert_provider_config(ctx, saved).config.id;
  ASSERT_FALSE(stored(id).is_connected);
  test_ = [](const runtime::CancellationToken&) { return ProviderTestResult{true, 1, std::nullopt}; };

  // Another base URL: tested with the borrowed key, the form's base URL alone, not marked.
  auto other = form(AiProviderType::OpenAi);
  other.base_url = "http://elsewhere";
  EXPECT_TRUE(test_provider_connection(ctx, other).success);
  EXPECT_EQ(last_built().api_key, "sk-saved");
  EXPECT_EQ(last_built().base_url, "http://elsewhere");
  EXPECT_FALSE(stored(id).is_connected);

  // The saved settings themselves: marked.
  auto same = form(AiProviderType::OpenAi, " sk-saved ");
  same.base_url = "http://saved";
  EXPECT_TRUE(test_provider_connection(ctx, same).success);
  EXPECT_TRUE(stored(id).is_connected);

  // A failed test never clears the flag; an unknown id borrows nothing.
  test_ = [](const runtime::CancellationToken&) { return ProviderTestResult{false, 1, "down"}; };
  EXPECT_FALSE(test_provider_connection(ctx, same).success);
  EXPECT_TRUE(stored(id).is_connected);
  auto by_unknown_id = form(AiProviderType::OpenAi);
  by_unknown_id.id = "nope";
  test_provider_connection(ctx, by_unknown_id);
  EXPECT_EQ(last_built().api_key, "");

  // A custom form without id never borrows a saved custom key.
  upsert_provider_config(ctx, form(AiProviderType::Custom, "custom-secret"));
  test_provider_connection(ctx, form(AiProviderType::Custom));
  EXPECT_EQ(last_built().api_key, "");

  // A provider failure fails the command itself.
  test_ = [](const runtime::CancellationToken&) -> ProviderTestResult {
    throw lib::AppError(lib::ErrorCode::AI_003, "probe broke");
  };
  EXPECT_EQ(error_code([&] { test_provider_connection(ctx, same); }), "AI_003: probe broke");
  EXPECT_EQ(error_code([&] { test_provider_connection(ctx, form(AiProviderType::OpenAi, "sk-ant-x")); }).substr(0, 6),
            "AI_011");
}

TEST_F(ConfigurationsTest, ModelsComeFromTheSavedConfiguration) {
  auto ctx = context();
  EXPECT_EQ(error_code([&] { list_provider_models(ctx, AiProviderType::Ollama, std::nullopt); }),
            "AI_001: No config found for provider: ollama");
  EXPECT_EQ(error_code([&] { list_provider_models(ctx, AiProviderType::Anthropic, std::string("missing")); }),
            "AI_001: No config found for provider: anthropic");
  const auto id = upsert_provider_config(ctx, form(AiProviderType::Ollama)).config.id;
  EXPECT_EQ(list_provider_models(ctx, AiProviderType::Ollama, std::nullopt), (std::vector<std::string>{"m-1", "m-0"}));
  // The kind argument plays no part once an id found the row.
  EXPECT_EQ(list_provider_models(ctx, AiProviderType::OpenAi, id).size(), 2u);
  EXPECT_EQ(last_built().provider_type, AiProviderType::Ollama);

  delete_provider_config(ctx, id);
  try {
    delete_provider_config(ctx, id);
    ADD_FAILURE() << "a second delete answered ok";
  } catch (const lib::AppError& e) {
    EXPECT_TRUE(e.is(lib::ErrorCode::RES_001)) << e.message();
  }
  EXPECT_TRUE(list_provider_configs(ctx).empty());
}

TEST_F(ConfigurationsTest, AKeyThatCannotBeDecipheredFailsOnlyWhereItIsNeeded) {
  auto ctx = context();
  const auto id = upsert_provider_config(ctx, form(AiProviderType::OpenAi, "sk-mine")).config.id;
  lib::Storage other(connection_, cipher_with(4));
  ProviderConfigContext other_ctx{.storage = other, .build = ctx.build, .clock = &clock_};
  const auto listed = list_provider_configs(other_ctx);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].api_key_fingerprint);
  EXPECT_EQ(error_code([&] { list_provider_models(other_ctx, AiProviderType::OpenAi, id); }).substr(0, 7), "ENC_002");
  EXPECT_EQ(error_code([&] { upsert_provider_config(other_ctx, form(AiProviderType::OpenAi)); }).substr(0, 7),
            "ENC_002");
}

}  // namespace
}  // namespace quorvelin::services::assistant

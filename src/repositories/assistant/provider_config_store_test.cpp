#include "repositories/assistant/provider_config_store.h"

#include <cstdio>
#include <sstream>

#include <gtest/gtest.h>

#include "base/crypto/credential_encryptor.h"
#include "base/error/app_error.h"
#include "base/store/migrations.h"
#include "repositories/assistant/store_time.h"
#include "support/test_env.h"

namespace quorvelin::repositories::assistant {
namespace {

using namespace std::chrono;

std::shared_ptr<const lib::CredentialEncryptor> cipher_with(std::uint8_t seed) {
  lib::CipherKey key;
  key.data()[0] = seed;
  return lib::make_credential_encryptor(key);
}

domain::UtcTime at(std::int64_t seconds, std::int64_t nanos = 0) {
  return domain::UtcTime(duration_cast<system_clock::duration>(std::chrono::seconds(seconds) + nanoseconds(nanos)));
}

TEST(StoreTime, WritesTheFractionOnlyAsFarAsNeeded) {
  struct Case {
    std::int64_t nanos;
    const char* text;
  } cases[] = {
      {0, "2026-12-28 00:30:04+00:00"},
      {120'000'000, "2026-12-28 00:30:04.120+00:00"},
      {123'456'000, "2026-12-28 00:30:04.123456+00:00"},
      {123'456'789, "2026-12-28 00:30:04.123456789+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = at(1798417804, c.nanos);
    EXPECT_EQ(format_store_time(t), c.text);
    EXPECT_EQ(parse_store_time(c.text), t);
  }
}

TEST(StoreTime, ReadsTheFourFormsAndRefusesOthers) {
  const auto t = at(1798417804, 500'000'000);
  for (const char* text : {"2026-12-28 00:30:04.5+00:00", "2026-12-28T00:30:04.500+00:00", "2026-12-28 00:30:04.5",
                           "2026-12-28T00:30:04.500000", "2026-12-28 02:30:04.5+02:00"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_store_time(text), t);
  }
  EXPECT_EQ(parse_store_time("2026-12-28 00:30:04"), at(1798417804));
  for (const char* bad : {"", "2026-12-28", "2026-12-28 00:30", "2026-12-28 00:30:04Z", "2026-02-30 00:00:00",
                          "2026-12-28 00:30:04.", "2026-12-28 00:30:04.1234567891", "28/12/2026 00:30:04",
                          "2026-12-28 00:30:04+00:00 "}) {
    SCOPED_TRACE(bad);
    try {
      parse_store_time(bad);
      ADD_FAILURE() << "read";
    } catch (const lib::AppError& e) {
      EXPECT_EQ(e.code(), "SYS_004");
    }
  }
}

class ProviderConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_ / "store.db").string();
    connection_ = lib::open_store(path_);
    std::ostringstream quiet;
    lib::run_migrations(*connection_, quiet);
  }

  lib::Storage storage(std::shared_ptr<const lib::CredentialEncryptor> cipher) const {
    return lib::Storage(connection_, std::move(cipher));
  }

  void exec(const std::string& sql) const {
    auto guard = connection_->lock();
    lib::Statement(guard.db(), sql).run();
  }

  std::string sqlite(const std::string& sql) const {
    std::string out;
    FILE* pipe = popen(("sqlite3 -cmd '.timeout 5000' '" + path_ + "' \"" + sql + "\"").c_str(), "r");
    char buf[512];
    while (pipe != nullptr && std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
    if (pipe != nullptr) pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  static AiProviderConfig record(const std::string& id, AiProviderType kind, std::int64_t created) {
    AiProviderConfig c;
    c.id = id;
    c.provider_type = kind;
    c.display_name = "label " + id;
    c.api_key = "stored-key";
    c.base_url = "http://127.0.0.1:1/v1";
    c.custom_headers = {{"X-Api-Token", "header secret"}, {"X-Team", "blue"}};
    c.models = {"m1", "m2"};
    c.created_at = at(created);
    c.updated_at = at(created, 250'000'000);
    return c;
  }

  testing::TempDir dir_;
  std::string path_;
  std::shared_ptr<lib::StoreConnection> connection_;
};

TEST_F(ProviderConfigStoreTest, RoundTripsEveryColumnWithHeaderValuesEnciphered) {
  auto store_storage = storage(cipher_with(1));
  ProviderConfigStore store(store_storage);
  const auto c = record("a", AiProviderType::Custom, 100);
  store.insert(c);

  const auto back = store.find_by_id("a");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->provider_type, AiProviderType::Custom);
  EXPECT_EQ(back->display_name, "label a");
  EXPECT_EQ(back->api_key, "stored-key");
  EXPECT_EQ(back->base_url, c.base_url);
  EXPECT_EQ(back->custom_headers, c.custom_headers);
  EXPECT_EQ(back->models, c.models);
  EXPECT_EQ(back->created_at, c.created_at);
  EXPECT_EQ(back->updated_at, c.updated_at);
  EXPECT_FALSE(back->api_key_fingerprint);

  const std::string headers = sqlite("SELECT custom_headers FROM ai_provider_configs");
  EXPECT_EQ(headers.find("header secret"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("blue"), std::string::npos) << headers;
  EXPECT_EQ(sqlite("SELECT count(*) FROM ai_provider_configs, json_each(custom_headers) "
                   "WHERE json_each.value LIKE 'enc:v2:%'"),
            "2");
  EXPECT_EQ(sqlite("SELECT created_at || '|' || updated_at FROM ai_provider_configs"),
            "1970-01-01 00:01:40+00:00|1970-01-01 00:01:40.250+00:00");
}

TEST_F(ProviderConfigStoreTest, ReadsPlainHeadersAndLeavesOutUndecipherableOnes) {
  exec("INSERT INTO ai_provider_configs (id, provider_type, custom_headers, created_at, updated_at) VALUES "
       "('p', 'custom', '{\"X-Plain\":\"as given\"}', datetime('now'), datetime('now'))");
  {
    auto other = storage(cipher_with(2));
    ProviderConfigStore(other).insert(record("q", AiProviderType::Custom, 50));
  }
  auto mine = storage(cipher_with(1));
  const auto rows = ProviderConfigStore(mine).list();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "q");  // oldest first
  EXPECT_TRUE(rows[0].custom_headers.empty());
  EXPECT_EQ(rows[1].custom_headers, (HeaderMap{{"X-Plain", "as given"}}));
}

TEST_F(ProviderConfigStoreTest, DamagedJsonColumnsReadEmptyAndAnUnknownKindFailsTheList) {
  exec("INSERT INTO ai_provider_configs (id, provider_type, custom_headers, models, created_at, updated_at) VALUES "
       "('a', 'openai', 'not json', '{\"a\":1}', '2026-01-01 00:00:00', '2026-01-01T00:00:00.5'),"
       "('b', 'ollama', '{\"X\":7}', '[\"x\",3]', '2026-01-02 00:00:00', '2026-01-02 00:00:00')");
  auto s = storage(nullptr);
  ProviderConfigStore store(s);
  auto a = store.find_by_id("a");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->custom_headers.empty());
  EXPECT_TRUE(a->models.empty());
  EXPECT_TRUE(store.find_by_id("b")->custom_headers.empty());
  EXPECT_FALSE(store.find_by_id("missing"));

  exec("INSERT INTO ai_provider_configs (id, provider_type, created_at, updated_at) VALUES "
       "('c', 'OpenAI', '2026-01-03 00:00:00', '2026-01-03 00:00:00')");
  for (auto read : {+[](ProviderConfigStore& st) { st.list(); }, +[](ProviderConfigStore& st) { st.find_by_id("c"); }}) {
    try {
      read(store);
      ADD_FAILURE() << "read";
    } catch (const lib::AppError& e) {
      EXPECT_EQ(e.code(), "RES_007");
      EXPECT_EQ(e.message(), "Unknown provider type: OpenAI");
    }
  }
  exec("UPDATE ai_provider_configs SET created_at = 'yesterday' WHERE id = 'c'");
  try {
    store.find_by_id("c");
    ADD_FAILURE() << "read";
  } catch (const lib::AppError& e) {
    EXPECT_EQ(e.code(), "SYS_004");
  }
}

TEST_F(ProviderConfigStoreTest, FindsByKindUpdatesAndDeletes) {
  auto s = storage(cipher_with(1));
  ProviderConfigStore store(s);
  store.insert(record("a", AiProviderType::OpenAi, 10));
  store.insert(record("b", AiProviderType::OpenAi, 20));
  const auto found = store.find_by_type(AiProviderType::OpenAi);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->id == "a" || found->id == "b");
  EXPECT_FALSE(store.find_by_type(AiProviderType::Anthropic));

  auto changed = record("a", AiProviderType::Anthropic, 999);
  changed.display_name = "renamed";
  changed.custom_headers = {{"X-Only", "one"}};
  changed.is_connected = true;
  store.update(changed);
  store.update(record("nobody", AiProviderType::OpenAi, 1));  // no such row: nothing changes
  const auto a = store.find_by_id("a");
  EXPECT_EQ(a->provider_type, AiProviderType::Anthropic);
  EXPECT_EQ(a->display_name, "renamed");
  EXPECT_EQ(a->custom_headers, changed.custom_headers);
  EXPECT_TRUE(a->is_connected);
  EXPECT_EQ(a->created_at, at(10));  // never rewritten
  EXPECT_EQ(a->updated_at, changed.updated_at);

  store.remove("a");
  store.remove("never existed");
  EXPECT_EQ(sqlite("SELECT group_concat(id) FROM ai_provider_configs"), "b");
}

TEST_F(ProviderConfigStoreTest, MarksConnectedOnlyWhileTheSettingsAreUnchanged) {
  auto s = storage(cipher_with(1));
  ProviderConfigStore store(s);
  store.insert(record("a", AiProviderType::Custom, 10));
  const auto snapshot = *store.find_by_id("a");

  // Writing the same headers again enciphers them afresh: still the same settings.
  store.update(snapshot);
  EXPECT_TRUE(store.mark_connected(snapshot, true, at(500)));
  EXPECT_TRUE(store.find_by_id("a")->is_connected);
  EXPECT_EQ(sqlite("SELECT updated_at FROM ai_provider_configs"), "1970-01-01 00:08:20+00:00");

  struct Change {
    const char* what;
    void (*apply)(AiProviderConfig&);
  } changes[] = {
      {"key", [](AiProviderConfig& c) { c.api_key = "other"; }},
      {"base url", [](AiProviderConfig& c) { c.base_url += "/"; }},
      {"header value", [](AiProviderConfig& c) { c.custom_headers["X-Team"] = "red"; }},
      {"header added", [](AiProviderConfig& c) { c.custom_headers["X-New"] = "n"; }},
  };
  auto connected = snapshot;
  connected.is_connected = true;
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    auto edited = connected;
    change.apply(edited);
    store.update(edited);
    EXPECT_FALSE(store.mark_connected(snapshot, false, at(600)));
    EXPECT_TRUE(store.find_by_id("a")->is_connected);
    store.update(connected);
  }
  EXPECT_FALSE(store.mark_connected(record("gone", AiProviderType::Custom, 1), true, at(1)));
}

}  // namespace
}  // namespace quorvelin::repositories::assistant

#include "services/connections/connection_service.h"

#include <map>

#include <gtest/gtest.h>

#include "base/error/app_error.h"
#include "support/catalogue_fixture.h"

namespace quorvelin::services::connections {
namespace {

using domain::Json;
using support::json::parse;
using lib::AppError;
using lib::ErrorCode;

ConnectionFormData form(const std::string& json) { return ConnectionFormData::from_json(parse(json)); }

ConnectionFormData pg(const std::string& name, const std::string& extra_config = "") {
  return form(R"({"name":")" + name + R"(","type":"postgresql","config":{"type":"postgresql","host":"db")" +
              extra_config + "}}");
}

Json stored_json(testing::CatalogueDb& db, const std::string& id) {
  return Json::parse(db.scalar("SELECT config FROM connections WHERE id = '" + id + "'"));
}

template <typename F>
AppError expect_error(F&& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return AppError::from_code(ErrorCode::SYS_009);
}

class ConnectionServiceTest : public ::testing::Test {
 protected:
  testing::CatalogueDb db;
  std::shared_ptr<testing::TestCipher> cipher = std::make_shared<testing::TestCipher>();
  ConnectionService service{db.store(), cipher};

  std::string stored_config(const std::string& id) {
    return db.scalar("SELECT config FROM connections WHERE id = '" + id + "'");
  }
  Json stored_json(const std::string& id) { return Json::parse(stored_config(id)); }
};

TEST_F(ConnectionServiceTest, CreateChecksTheForm) {
  const struct {
    const char* json;
    ErrorCode code;
    const char* message;
  } cases[] = {
      {R"({"name":"  ","type":"postgresql","config":{"type":"postgresql","host":"h"}})", ErrorCode::VALID_004,
       "Connection name cannot be empty"},
      {"{\"name\":\"\u3000\",\"type\":\"postgresql\",\"config\":{\"type\":\"postgresql\",\"host\":\"h\"}}",
       ErrorCode::VALID_004, "Connection name cannot be empty"},
      {R"({"name":"a","type":"sqlite","config":{"type":"sqlite","filePath":" \t"}})", ErrorCode::VALID_005,
       "File path is required for SQLite"},
      {R"({"name":"a","type":"mongodb","config":{"type":"mongodb","connectionString":" "}})", ErrorCode::VALID_007,
       "MongoDB requires either a connection string or host"},
      {R"({"name":"a","type":"redis","config":{"type":"redis"}})", ErrorCode::VALID_006, "Host is required"},
      {R"({"name":"a","type":"mysql","config":{"type":"postgresql"}})", ErrorCode::VALID_006, "Host is required"},
      {R"({"name":"a","type":"postgresql","config":{"type":"postgresql","host":"h","connectionString":"postgresql://u:***@h/d"}})",
       ErrorCode::VALID_007, "connection string is redacted; re-enter the password"},
      {R"({"name":"a","type":"postgresql","config":{"type":"postgresql","host":"h","ssl":{"mode":"verify-full"},"sshTunnel":{"enabled":true,"host":"b","port":22,"username":"u","authMethod":"agent"}}})",
       ErrorCode::VALID_007, "Can't use SSL mode 'verify-full'"},
      {R"({"name":"a","type":"postgresql","groupId":"nope","config":{"type":"postgresql","host":"h"}})",
       ErrorCode::SYS_004, "FOREIGN KEY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto e = expect_error([&] { service.create(form(c.json)); });
    EXPECT_TRUE(e.is(c.code)) << e.to_string();
    EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
  }
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM connections"), "0");
}

TEST_F(ConnectionServiceTest, CreateStoresEncipheredAndAnswersFlags) {
  auto created = service.create(form(
      R"({"name":" a ","type":"mysql","config":{"type":"postgresql","host":"h","auth":{"type":"password","username":"u","password":"hunter2","hasToken":true}},"tags":["tag-local","tag-test"]})"));
  EXPECT_EQ(created.id.size(), 36u);
  EXPECT_EQ(created.name, " a ");
  ConnectionService::redact(created);
  const Json ui = created.to_json();
  EXPECT_EQ(ui["config"]["auth"].dump(), R"({"type":"password","username":"u","hasPassword":true})");
  EXPECT_FALSE(ui["favorite"].get<bool>());
  EXPECT_FALSE(ui["readOnly"].get<bool>());
  EXPECT_FALSE(ui.contains("groupId"));
  EXPECT_EQ(ui["orderIndex"], 0);
  EXPECT_EQ(ui["createdAt"], ui["updatedAt"]);

  const std::string text = stored_config(created.id);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("\"has"), std::string::npos);
  EXPECT_EQ(stored_json(created.id)["auth"]["password"].get<std::string>().rfind("enc:v2:", 0), 0u);
  EXPECT_EQ(db.scalar("SELECT database_type || '|' || favorite || read_only || '|' || tags || '|' || status FROM connections"),
            R"(mysql|00|["tag-local","tag-test"]|inactive)");
  EXPECT_EQ(stored_json(created.id)["type"], "postgresql");

  const auto back = service.get(created.id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->config.auth->password->str(), "hunter2");
}

TEST_F(ConnectionServiceTest, NewRowsTakeTheNextPlaceOfTheirSiblingSet) {
  const auto group = service.create_group(GroupFormData::from_json(Json{{"name", "G"}}));
  // The top level is one set of connections and groups: "a" goes after group G (0).
  EXPECT_EQ(service.create(pg("a")).order_index, 100);
  EXPECT_EQ(service.create(pg("b")).order_index, 200);
  EXPECT_EQ(service.create_group(GroupFormData::from_json(Json{{"name", "H"}})).order, 300);
  auto in_group = pg("c");
  in_group.group_id = group.id;
  EXPECT_EQ(service.create(in_group).order_index, 0);
  const auto second = service.create(in_group);
  EXPECT_EQ(second.order_index, 100);
  db.exec("UPDATE connections SET order_index = 350 WHERE id = '" + second.id + "'");
  EXPECT_EQ(service.create(in_group).order_index, 450);
}

TEST_F(ConnectionServiceTest, UpdateMergesStoredSecrets) {
  const std::string base =
      R"("auth":{"type":"password","username":"u","password":"pw","credentials":{"b":1,"a":2}},)"
      R"("sshTunnel":{"enabled":true,"host":"b","port":22,"username":"t","authMethod":"password","password":"tpw"},)"
      R"("ssl":{"mode":"require","clientKeyPassword":"kp"},"connectionString":"postgresql://app:cs-secret@db/x")";
  const struct {
    const char* name;
    const char* submitted;  // config members after "type" and "host"
    const char* expect;     // the backend form read back
  } cases[] = {
      {"page form sent back unchanged",
       R"("auth":{"type":"password","username":"u","hasPassword":true,"hasCredentials":true},"sshTunnel":{"enabled":true,"host":"b","port":22,"username":"t","authMethod":"password","hasPassword":true},"ssl":{"mode":"require","hasClientKeyPassword":true},"connectionString":"postgresql://app:***@db/x")",
       R"({"type":"postgresql","host":"db","connectionString":"postgresql://app:cs-secret@db/x","auth":{"type":"password","username":"u","password":"pw","credentials":{"b":1,"a":2}},"ssl":{"mode":"require","clientKeyPassword":"kp"},"sshTunnel":{"enabled":true,"host":"b","port":22,"username":"t","authMethod":"password","password":"tpw"},"mcpExposed":false})"},
      {"blocks missing: auth and tunnel kept, ssl dropped, string kept", "\"port\":1",
       R"({"type":"postgresql","host":"db","port":1,"connectionString":"postgresql://app:cs-secret@db/x","auth":{"type":"password","username":"u","password":"pw","credentials":{"b":1,"a":2}},"sshTunnel":{"enabled":true,"host":"b","port":22,"username":"t","authMethod":"password","password":"tpw"},"mcpExposed":false})"},
      {"empty texts remove secrets",
       R"("auth":{"type":"password","password":""},"sshTunnel":{"enabled":true,"host":"b","port":22,"username":"t","authMethod":"password","password":""},"ssl":{"mode":"require","clientKeyPassword":""},"connectionString":"")",
       R"({"type":"postgresql","host":"db","auth":{"type":"password","credentials":{"b":1,"a":2}},"ssl":{"mode":"require"},"sshTunnel":{"enabled":true,"host":"b","port":22,"username":"t","authMethod":"password"},"mcpExposed":false})"},
      {"new values replace",
       R"("auth":{"type":"password","password":"new","credentials":[1]},"connectionString":"postgresql://app:other@db2/x")",
       R"({"type":"postgresql","host":"db","connectionString":"postgresql://app:other@db2/x","auth":{"type":"password","password":"new","credentials":[1]},"sshTunnel":{"enabled":true,"host":"b","port":22,"username":"t","authMethod":"password","password":"tpw"},"mcpExposed":false})"},
      {"masked string with a new host keeps the stored password",
       R"("connectionString":"postgresql://app:***@db2/x")",
       R"({"type":"postgresql","host":"db","connectionString":"postgresql://app:cs-secret@db2/x","auth":{"type":"password","username":"u","password":"pw","credentials":{"b":1,"a":2}},"sshTunnel":{"enabled":true,"host":"b","port":22,"username":"t","authMethod":"password","password":"tpw"},"mcpExposed":false})"},
      {"two stars are not the sentinel", R"("connectionString":"postgresql://app:**@db/x")",
       R"({"type":"postgresql","host":"db","connectionString":"postgresql://app:**@db/x","auth":{"type":"password","username":"u","password":"pw","credentials":{"b":1,"a":2}},"sshTunnel":{"enabled":true,"host":"b","port":22,"username":"t","authMethod":"password","password":"tpw"},"mcpExposed":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto created = service.create(pg("m", "," + base));
    const std::string before = stored_config(created.id);
    const auto updated = service.update(created.id, pg("m", std::string(",") + c.submitted));
    EXPECT_EQ(updated.config.serialize(), c.expect);
    const auto stored = stored_json(created.id);
    // A key, not a chance "has" inside base64 ciphertext.
    EXPECT_EQ(stored_config(created.id).find("\"has"), std::string::npos);
    if (std::string(c.name) == "page form sent back unchanged") {
      // Untouched secrets keep their ciphertext byte for byte.
      EXPECT_EQ(stored["auth"]["password"], Json::parse(before)["auth"]["password"]);
      EXPECT_EQ(stored["auth"]["credentials"], Json::parse(before)["auth"]["credentials"]);
    }
    EXPECT_EQ(stored_config(created.id).find("cs-secret"), std::string::npos);
  }
}

TEST_F(ConnectionServiceTest, UpdateRestoreFailuresAndLegacyCiphertext) {
  const auto plain = service.create(pg("p", R"(,"connectionString":"postgresql://app@db/x")"));
  const auto e = expect_error([&] { service.update(plain.id, pg("p", R"(,"connectionString":"postgresql://app:***@db/x")")); });
  EXPECT_EQ(e.message(), "stored connection string has no password to restore into the redacted URI");
  const auto none = service.create(pg("n"));
  service.update(none.id, pg("n", R"(,"connectionString":"postgresql://app:***@db/x")"));
  EXPECT_FALSE(stored_json(none.id).contains("connectionString"));

  const auto redis = service.create(form(R"({"name":"r","type":"redis","config":{"type":"redis","host":"h","connectionString":"redis://:rpw@h:6379"}})"));
  auto shown = service.get_redacted(redis.id);
  EXPECT_EQ(shown->config.connection_string->str(), "redis://***@h:6379");
  const auto restored = service.update(redis.id, form(R"({"name":"r","type":"redis","config":{"type":"redis","host":"h","connectionString":"redis://***@h:6379"}})"));
  EXPECT_EQ(restored.config.connection_string->str(), "redis://:rpw@h:6379");

  const auto legacy = service.create(pg("l"));
  db.exec("UPDATE connections SET config = json_set(config, '$.auth', json('{\"type\":\"password\",\"password\":\"enc:old\"}')) WHERE id = '" + legacy.id + "'");
  const auto read = service.get(legacy.id);
  EXPECT_FALSE(read->config.auth->password.has_value());
  EXPECT_TRUE(read->config.credentials_need_reentry);
  EXPECT_TRUE(expect_error([&] { service.get_for_secret_use(legacy.id); }).is(ErrorCode::ENC_002));
  service.update(legacy.id, pg("l", R"(,"auth":{"type":"password"})"));
  EXPECT_FALSE(stored_json(legacy.id)["auth"].contains("password"));
  EXPECT_FALSE(stored_json(legacy.id).contains("credentialsNeedReentry"));
  EXPECT_FALSE(service.get_for_secret_use(legacy.id)->config.credentials_need_reentry);
}

TEST_F(ConnectionServiceTest, UpdateOfUnknownIdAndChangeCounting) {
  auto receiver = service.subscribe_changes();
  const auto e = expect_error([&] { service.update("missing", pg("x")); });
  EXPECT_TRUE(e.is(ErrorCode::CONN_002));
  EXPECT_EQ(service.change_count("missing"), 1u);
  EXPECT_EQ(receiver.try_recv().status(), runtime::RecvStatus::kEmpty);

  const auto c = service.create(pg("x"));
  service.update(c.id, pg("y"));
  EXPECT_EQ(service.change_count(c.id), 1u);
  const auto event = receiver.try_recv();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event.value(), c.id);

  // Blank name: nothing counted, nothing announced.
  expect_error([&] { service.patch(c.id, ConnectionPatchData::from_json(Json{{"name", " "}})); });
  EXPECT_EQ(service.change_count(c.id), 1u);
  EXPECT_EQ(receiver.try_recv().status(), runtime::RecvStatus::kEmpty);
}

TEST_F(ConnectionServiceTest, LaggingSubscriberLearnsHowManyChangesItMissed) {
  const auto c = service.create(pg("busy"));
  auto receiver = service.subscribe_changes();
  for (int i = 0; i < 260; ++i) service.patch(c.id, {});
  const auto first = receiver.try_recv();
  EXPECT_EQ(first.status(), runtime::RecvStatus::kLagged);
  EXPECT_EQ(first.lagged_by(), 4u);
  EXPECT_EQ(receiver.try_recv().value(), c.id);
  EXPECT_EQ(service.change_count(c.id), 260u);
}

TEST_F(ConnectionServiceTest, PatchOverlaysOnlyGivenProperties) {
  auto data = pg("orig", R"(,"auth":{"type":"password","password":"pw"})");
  data.favorite = true;
  data.color = "red";
  data.tags = std::vector<std::string>{"tag-local"};
  const auto c = service.create(data);
  const struct {
    const char* patch;
    const char* check_sql;
    const char* expect;
  } cases[] = {
      {R"({})", "SELECT name || favorite || color || tags", R"(orig1red["tag-local"])"},
      {R"({"name":null,"color":null,"icon":null,"favorite":null,"readOnly":null,"notes":null,"tags":null})",
       "SELECT name || favorite || color || tags", R"(orig1red["tag-local"])"},
      {R"({"favorite":false})", "SELECT favorite", "0"},
      {R"({"tags":[]})", "SELECT tags", "[]"},
      {R"({"name":" spaced ","readOnly":true,"notes":""})", "SELECT name || '|' || read_only || '|' || notes", " spaced |1|"},
  };
  auto receiver = service.subscribe_changes();
  for (const auto& p : cases) {
    SCOPED_TRACE(p.patch);
    auto result = service.patch(c.id, ConnectionPatchData::from_json(parse(p.patch)));
    EXPECT_EQ(db.scalar(std::string(p.check_sql) + " FROM connections WHERE id = '" + c.id + "'"), p.expect);
    EXPECT_EQ(result.config.auth->password->str(), "pw");
    EXPECT_TRUE(receiver.try_recv().has_value());
  }
  EXPECT_EQ(service.change_count(c.id), 5u);
  EXPECT_TRUE(expect_error([&] { service.patch("nope", {}); }).is(ErrorCode::RES_001));
  EXPECT_THROW(ConnectionPatchData::from_json(parse(R"({"tags":[1]})")), support::json::JsonError);
}

TEST_F(ConnectionServiceTest, DuplicateAndToggleFavorite) {
  auto data = pg("Prod", R"(,"auth":{"type":"password","password":"pw"})");
  data.favorite = true;
  data.read_only = true;
  const auto source = service.create(data);
  const auto copy = service.duplicate(source.id, std::nullopt, std::nullopt);
  EXPECT_EQ(copy.name, "Prod (Copy)");
  EXPECT_FALSE(copy.favorite);
  EXPECT_TRUE(copy.read_only);
  EXPECT_EQ(copy.order_index, 100);
  EXPECT_TRUE(copy.config.auth->has_password);
  EXPECT_NE(stored_json(copy.id)["auth"]["password"], stored_json(source.id)["auth"]["password"]);
  EXPECT_EQ(service.get(copy.id)->config.auth->password->str(), "pw");
  EXPECT_EQ(service.duplicate(copy.id, std::nullopt, std::nullopt).name, "Prod (Copy) (Copy)");
  EXPECT_TRUE(expect_error([&] { service.duplicate("nope", std::nullopt, std::nullopt); }).is(ErrorCode::RES_001));
  EXPECT_TRUE(expect_error([&] { service.duplicate(source.id, std::string(" "), std::nullopt); }).is(ErrorCode::VALID_004));

  service.toggle_favorite(source.id);
  EXPECT_EQ(db.scalar("SELECT favorite FROM connections WHERE id = '" + source.id + "'"), "0");
  service.toggle_favorite(source.id);
  EXPECT_EQ(db.scalar("SELECT favorite FROM connections WHERE id = '" + source.id + "'"), "1");
  EXPECT_EQ(service.get(source.id)->config.auth->password->str(), "pw");
}

TEST_F(ConnectionServiceTest, ReadsSkipBadRowsAndMapColumns) {
  const auto ok = service.create(pg("ok"));
  const char* kRow =
      "INSERT INTO connections (id, name, database_type, config, status, order_index, created_at, updated_at, tags) VALUES ";
  db.exec(std::string(kRow) +
          "('alias', 'a', 'pg', '{\"type\":\"postgresql\"}', 'Active', -5, '2025-03-01 09:30:00', '2025-03-01T09:30:00.5Z', 'not json'),"
          "('err', 'e', 'mysql', '{\"type\":\"mysql\"}', 'error', 5, '2025-03-01T09:30:00+02:00', '2025-03-01T09:30:00', NULL),"
          "('foo', 'f', 'foo', '{\"type\":\"mysql\"}', 'active', 6, '2025-03-01T09:30:00', '2025-03-01T09:30:00', NULL),"
          "('badcfg', 'b', 'mysql', 'not json', 'active', 7, '2025-03-01T09:30:00', '2025-03-01T09:30:00', NULL)");
  const auto list = service.list_redacted();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "alias");
  EXPECT_EQ(list[0].type, domain::DatabaseType::Postgresql);
  EXPECT_EQ(list[0].status, domain::ConnectionStatus::Inactive);
  EXPECT_FALSE(list[0].tags.has_value());
  const Json alias = list[0].to_json();
  EXPECT_EQ(alias["createdAt"], "2025-03-01T09:30:00+00:00");
  EXPECT_EQ(alias["updatedAt"], "2025-03-01T09:30:00.500+00:00");
  EXPECT_FALSE(alias.contains("tags"));
  EXPECT_EQ(list[2].id, "err");
  EXPECT_EQ(list[2].status, domain::ConnectionStatus::Error);
  EXPECT_EQ(list[2].to_json()["createdAt"], "2025-03-01T07:30:00+00:00");
  EXPECT_EQ(list[1].id, ok.id);
  EXPECT_FALSE(service.get_redacted("none").has_value());
  const auto bad = expect_error([&] { service.get_redacted("foo"); });
  EXPECT_TRUE(bad.is(ErrorCode::SYS_004));
  EXPECT_EQ(bad.message(), "Unknown database type: foo");
  EXPECT_NE(expect_error([&] { service.get("badcfg"); }).message().find("Failed to parse connection config: invalid type: null"),
            std::string::npos);
  EXPECT_TRUE(service.list_by_group_redacted("nothing").empty());
  EXPECT_EQ(service.list_ungrouped_redacted().size(), 3u);
}

TEST_F(ConnectionServiceTest, WithoutCipherSecretsNeedPermission) {
  ConnectionService plain(db.store(), nullptr);
  testing::ScopedEnv unset(domain::kAllowPlaintextEnv, nullptr);
  const auto no_secret = plain.create(pg("n"));
  EXPECT_TRUE(plain.get(no_secret.id).has_value());
  const auto e = expect_error([&] { plain.create(pg("s", R"(,"auth":{"type":"password","password":""})")); });
  EXPECT_TRUE(e.is(ErrorCode::ENC_003));
  EXPECT_EQ(e.message(), "credential encryption unavailable; refusing to persist secrets in plaintext");
  {
    testing::ScopedEnv not_one(domain::kAllowPlaintextEnv, "true");
    EXPECT_TRUE(expect_error([&] { plain.create(pg("s", R"(,"connectionString":"x")")); }).is(ErrorCode::ENC_003));
  }
  std::string id;
  {
    testing::ScopedEnv allow(domain::kAllowPlaintextEnv, "1");
    id = plain.create(pg("s", R"(,"auth":{"type":"password","password":"clear"})")).id;
    EXPECT_EQ(stored_json(id)["auth"]["password"], "clear");
  }
  EXPECT_TRUE(expect_error([&] { plain.list_redacted(); }).is(ErrorCode::ENC_003));
}

// A cipher that notes every stored text it is asked to open.
class NotingCipher : public lib::CredentialEncryptor {
 public:
  std::string encrypt(std::string_view plain) const override { return inner_.encrypt(plain); }
  std::string decrypt(std::string_view stored) const override {
    opened.emplace_back(stored);
    return inner_.decrypt(stored);
  }
  mutable std::vector<std::string> opened;

 private:
  testing::TestCipher inner_;
};

// The redacted lists tell which secrets are held from their stored form: the key is
// never needed (so never derived) but for a connection string, which they show
// masked; and every list answers what opening each row and redacting it answers.
TEST(ConnectionListsTest, RedactedListsOpenNoSecretTheyHideAndAnswerAsOpeningWould) {
  testing::CatalogueDb db;
  auto cipher = std::make_shared<NotingCipher>();
  ConnectionService service{db.store(), cipher};
  const auto group = service.create_group(domain::GroupFormData::from_json(Json{{"name", "g"}})).id;
  const struct {
    const char* name;
    const char* config;       // the form's settings after "host"
    const char* stored_auth;  // an auth.password planted as stored, or nullptr
  } cases[] = {
      {"password", R"(,"auth":{"type":"password","username":"u","password":"hunter2"})", nullptr},
      {"no password", R"(,"auth":{"type":"password","username":"u"})", nullptr},
      {"every kind", R"(,"auth":{"type":"password","password":"p","token":"t","apiKey":"k","secretAccessKey":"s",)"
                     R"("sessionToken":"x","certificate":"c","privateKey":"pk","credentials":{"a":[1]}},)"
                     R"("ssl":{"mode":"require","clientKeyPassword":"ck"},"sshTunnel":{"enabled":true,"host":"b",)"
                     R"("port":22,"username":"u","authMethod":"password","password":"sp","passphrase":"pp"})",
       nullptr},
      {"stored before encryption", R"(,"auth":{"type":"password","username":"u"})", "plain"},
      {"legacy scheme", R"(,"auth":{"type":"password","username":"u"})", "enc:Zm9v"},
      {"not base64", R"(,"auth":{"type":"password","username":"u"})", "enc:v2:!!!"},
      {"no room for the tag", R"(,"auth":{"type":"password","username":"u"})", "enc:v2:AAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
      {"connection string", R"(,"connectionString":"postgresql://app:s3cret@db/x")", nullptr},
  };
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto data = pg(c.name, c.config);
    if (i % 2 == 1) data.group_id = group;
    if (i == 2) data.favorite = true;
    const auto id = service.create(data).id;
    if (c.stored_auth) {
      db.exec(std::string("UPDATE connections SET config = json_set(config, '$.auth.password', '") + c.stored_auth +
              "') WHERE id = '" + id + "'");
    }
    ids.push_back(id);
  }
  const std::string stored_string = stored_json(db, ids.back())["connectionString"];

  // What opening each row and redacting it answers.
  std::map<std::string, std::string> opened;
  for (const auto& id : ids) opened[id] = service.get_redacted(id)->to_json().dump();
  EXPECT_NE(opened[ids[0]].find(R"("hasPassword":true)"), std::string::npos);
  EXPECT_NE(opened[ids[4]].find(R"("credentialsNeedReentry":true)"), std::string::npos);
  EXPECT_NE(opened[ids[7]].find("app:***@db"), std::string::npos);

  cipher->opened.clear();
  std::vector<std::string> listed;
  const auto note = [&](const Connection& c) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.to_json().dump(), opened[c.id]);
    listed.push_back(c.id);
  };
  for (const auto& c : service.list_redacted()) note(c);
  EXPECT_EQ(listed.size(), ids.size());
  for (const auto& c : service.list_ungrouped_redacted()) note(c);
  for (const auto& c : service.list_by_group_redacted(group)) note(c);
  for (const auto which : {ConnectionService::Listing::All, ConnectionService::Listing::Ungrouped,
                           ConnectionService::Listing::Favorites}) {
    service.each_redacted(which, note);
  }
  const auto in_group = service.get_group(group);
  for (const auto& c : in_group->connections) note(c);
  const auto tree = service.get_tree();
  for (const auto& c : tree.ungrouped_connections) note(c);
  for (const auto& g : tree.groups) {
    for (const auto& c : g.connections) note(c);
  }
  EXPECT_EQ(Json::parse(service.get_tree_text()), tree.to_json());
  // 8 + 4 + 4 + (8 + 4 + 1) + 4 + 8 by get_tree; get_tree_text reads every row too.
  EXPECT_EQ(listed.size(), 41u);
  for (const auto& text : cipher->opened) EXPECT_EQ(text, stored_string);
  // The connection string's row (in the group) is in six of the lists.
  EXPECT_EQ(cipher->opened.size(), 6u);
}

// An envelope that only the key can refuse (another key's, or changed) is listed as
// held; opening it, as the edit form and a connect do, tells it must be typed again.
TEST(ConnectionListsTest, AnEnvelopeOnlyTheKeyRefusesIsListedAsHeld) {
  testing::CatalogueDb db;
  auto cipher = std::make_shared<NotingCipher>();
  ConnectionService service{db.store(), cipher};
  const auto id = service.create(pg("a", R"(,"auth":{"type":"password","username":"u","password":"pw"})")).id;
  const std::string foreign = testing::TestCipher().encrypt("pw");
  db.exec("UPDATE connections SET config = json_set(config, '$.auth.password', '" + foreign + "')");
  const auto listed = service.list_redacted().at(0).config;
  EXPECT_TRUE(listed.auth->has_password);
  EXPECT_FALSE(listed.credentials_need_reentry);
  const auto opened = service.get_redacted(id)->config;
  EXPECT_FALSE(opened.auth->has_password);
  EXPECT_TRUE(opened.credentials_need_reentry);
}

TEST_F(ConnectionServiceTest, DeleteDisconnectsFirstAndCascades) {
  bool live = true;
  bool refuse = true;
  std::vector<std::string> closed;
  RuntimeHooks hooks;
  hooks.is_connected = [&](const std::string&) { return live; };
  hooks.disconnect = [&](const std::string& id) {
    if (refuse) throw AppError(ErrorCode::CONN_008, "disconnect failed");
    closed.push_back(id);
  };
  ConnectionService with_runtime(db.store(), cipher, hooks);
  const auto c = with_runtime.create(pg("d"));
  const auto other = with_runtime.create(pg("other"));
  for (const auto& id : {c.id, other.id}) {
    db.exec("INSERT INTO backup_history (id, connection_id, connection_name, database_type, operation, file_path, status) "
            "VALUES ('b-" + id + "', '" + id + "', 'd', 'postgresql', 'backup', '/tmp/x', 'success');"
            "INSERT INTO history (connection_id, sql, status, duration_ms, executed_at) VALUES ('" + id + "', 'SELECT 1', 'ok', 1, 'now');"
            "INSERT INTO table_filter_states VALUES ('f-" + id + "', '" + id + "', 'db', 't', '[]');"
            "INSERT INTO query_folders (id, name, connection_id, created_at, updated_at) VALUES ('q-" + id + "', 'q', '" + id + "', 'n', 'n');");
  }
  with_runtime.set_runtime_password(c.id, domain::SecretString("typed"));

  EXPECT_EQ(expect_error([&] { with_runtime.remove(c.id); }).message(), "disconnect failed");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM backup_history WHERE connection_id = '" + c.id + "'"), "1");
  EXPECT_TRUE(with_runtime.get(c.id).has_value());
  EXPECT_EQ(with_runtime.change_count(c.id), 1u);

  refuse = false;
  auto receiver = with_runtime.subscribe_changes();
  with_runtime.remove(c.id);
  EXPECT_EQ(closed, std::vector<std::string>{c.id});
  EXPECT_FALSE(with_runtime.runtime_password(c.id).has_value());
  for (const char* table : {"backup_history", "history", "table_filter_states", "query_folders"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(db.scalar(std::string("SELECT COUNT(*) FROM ") + table + " WHERE connection_id = '" + c.id + "'"), "0");
    EXPECT_EQ(db.scalar(std::string("SELECT COUNT(*) FROM ") + table + " WHERE connection_id = '" + other.id + "'"), "1");
  }
  EXPECT_EQ(receiver.try_recv().value(), c.id);

  live = false;
  EXPECT_EQ(expect_error([&] { with_runtime.remove("never-existed"); }).code(), "RES_001");
  EXPECT_EQ(with_runtime.change_count("never-existed"), 0u);
  EXPECT_FALSE(receiver.try_recv().has_value());
}

TEST_F(ConnectionServiceTest, StatusChangesRewriteUpdatedAt) {
  const auto c = service.create(pg("s"));
  db.exec("UPDATE connections SET updated_at = '2000-01-01T00:00:00+00:00'");
  service.add_active(c.id);
  service.activate(c.id);
  EXPECT_EQ(db.scalar("SELECT status FROM connections"), "active");
  EXPECT_NE(db.scalar("SELECT updated_at FROM connections"), "2000-01-01T00:00:00+00:00");
  service.deactivate(c.id);
  EXPECT_EQ(db.scalar("SELECT status FROM connections"), "inactive");
  EXPECT_TRUE(service.active_connections().empty());
  EXPECT_EQ(expect_error([&] { service.activate("unknown"); }).code(), "RES_001");
  EXPECT_EQ(expect_error([&] { service.deactivate("unknown"); }).code(), "RES_001");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM connections"), "1");
}

// The page writes a connection back without its password (it never holds it):
// only what changes where or as whom the session connects may close it.
TEST_F(ConnectionServiceTest, UpdateOfLiveConnectionClosesItOnlyWhenItWouldConnectDifferently) {
  const std::string stored =
      R"("port":5432,"database":"shop","auth":{"type":"password","username":"u","password":"pw1"},"ssl":{"mode":"prefer"})";
  const struct {
    const char* what;
    std::string name;
    std::string config;  // after "host":"db"
    bool closes;
  } cases[] = {
      {"written back without the password, agents exposed", "l",
       R"("port":5432,"database":"shop","auth":{"type":"password","username":"u","hasPassword":true},"ssl":{"mode":"prefer"},"mcpExposed":true)",
       false},
      {"renamed, same settings", "renamed", stored, false},
      {"same password typed again", "l", stored, false},
      {"new password typed", "l",
       R"("port":5432,"database":"shop","auth":{"type":"password","username":"u","password":"pw2"},"ssl":{"mode":"prefer"})", true},
      {"other port", "l",
       R"("port":5433,"database":"shop","auth":{"type":"password","username":"u","hasPassword":true},"ssl":{"mode":"prefer"})", true},
      {"other database", "l",
       R"("port":5432,"database":"crm","auth":{"type":"password","username":"u","hasPassword":true},"ssl":{"mode":"prefer"})", true},
      {"other user", "l",
       R"("port":5432,"database":"shop","auth":{"type":"password","username":"v","hasPassword":true},"ssl":{"mode":"prefer"})", true},
      {"other TLS mode", "l",
       R"("port":5432,"database":"shop","auth":{"type":"password","username":"u","hasPassword":true},"ssl":{"mode":"require"})", true},
      {"through a tunnel", "l",
       R"("port":5432,"database":"shop","auth":{"type":"password","username":"u","hasPassword":true},"ssl":{"mode":"prefer"},"sshTunnel":{"enabled":true,"host":"b","port":22,"username":"t","authMethod":"agent"})",
       true},
      {"made read-only", "l", stored + R"(,"readonly":true)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> closed;
    RuntimeHooks hooks;
    hooks.is_connected = [](const std::string&) { return true; };
    hooks.disconnect = [&](const std::string& id) { closed.push_back(id); };
    ConnectionService live(db.store(), cipher, hooks);
    const auto conn = live.create(pg("l", "," + stored));
    live.update(conn.id, pg(c.name, "," + c.config));
    EXPECT_EQ(closed, c.closes ? std::vector<std::string>{conn.id} : std::vector<std::string>{});
    // The password stays stored whether or not the form carried it.
    const auto kept = live.get_for_secret_use(conn.id);
    ASSERT_TRUE(kept && kept->config.auth && kept->config.auth->password);
    EXPECT_EQ(kept->config.auth->password->str(), std::string(c.what) == "new password typed" ? "pw2" : "pw1");
  }
}

TEST_F(ConnectionServiceTest, FavouriteAndCosmeticChangesLeaveALiveConnectionAlone) {
  std::vector<std::string> closed;
  RuntimeHooks hooks;
  hooks.is_connected = [](const std::string&) { return true; };
  hooks.disconnect = [&](const std::string& id) { closed.push_back(id); };
  ConnectionService live(db.store(), cipher, hooks);
  const auto c = live.create(pg("l", R"(,"auth":{"type":"password","username":"u","password":"pw"})"));
  live.toggle_favorite(c.id);
  ConnectionPatchData patch;
  patch.name = "other";
  patch.color = "#ff0000";
  live.patch(c.id, patch);
  EXPECT_TRUE(closed.empty());
  live.update(c.id, form(R"({"name":"l","type":"postgresql","config":{"type":"postgresql","host":"db2"}})"));
  EXPECT_EQ(closed.size(), 1u);
}

}  // namespace
}  // namespace quorvelin::services::connections

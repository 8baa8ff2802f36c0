// The stored catalogue as the sqlite3 command sees it: no clear secret, no has-flag,
// order indexes in steps of 100, and the cascades of a delete.
#include <cstdio>

#include <gtest/gtest.h>

#include "services/connections/connection_service.h"
#include "support/catalogue_fixture.h"
#include "support/test_env.h"

namespace quorvelin::services::connections {
namespace {

using domain::Json;

// Writes go in through the service and come back through a separate sqlite3 process on the same
// database file, so the assertions see the stored text and not what the service would decrypt. The
// test body runs with a database of its own. The service is built from db.store() and the cipher,
// so both must stay declared before it.
class StoreCliTest : public ::testing::Test {
 protected:
  // A missing tool fails in CI, where a skip would go unnoticed, and skips elsewhere. In both
  // cases the test body does not run.
  void SetUp() override {
    if (testing::find_program("sqlite3").empty()) {
      if (testing::running_in_ci()) FAIL() << "the sqlite3 command is required";
      GTEST_SKIP() << "sqlite3 not installed";
    }
  }

  // Path and SQL travel as environment variables, because the shell does not expand the result of
  // an expansion again: a JSON path such as '$.auth.password' arrives untouched. The answer has
  // columns joined by | and a newline after each row, hence the "\n" in the expected strings.
  std::string sqlite3(const std::string& sql) {
    testing::ScopedEnv db_path("QV_DB", db.path().c_str());
    testing::ScopedEnv query("QV_SQL", sql.c_str());
    FILE* pipe = popen("sqlite3 -batch -noheader -cmd '.timeout 5000' \"$QV_DB\" \"$QV_SQL\"", "r");
    std::string out;
    char buf[4096];
    std::size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    // A failed statement makes sqlite3 exit non-zero, so it is reported here and not just as an
    // odd text mismatch.
    EXPECT_EQ(pclose(pipe), 0);
    return out;
  }

  testing::CatalogueDb db;
  std::shared_ptr<testing::TestCipher> cipher = std::make_shared<testing::TestCipher>();
  ConnectionService service{db.store(), cipher};
};

TEST_F(StoreCliTest, StoredRowsHoldCiphertextOnly) {
  const char* secrets[] = {"s-password", "s-token", "s-tunnel", "s-phrase", "s-keypw", "s-conn", "s-credential"};
  auto form = ConnectionFormData::from_json(support::json::parse(
      R"({"name":"full","type":"postgresql","config":{"type":"postgresql","host":"h",)"
      R"("connectionString":"postgresql://u:s-conn@h/d",)"
      R"("auth":{"type":"password","password":"s-password","token":"s-token","credentials":{"k":"s-credential"},"hasPassword":true,"hasApiKey":true},)"
      R"("sshTunnel":{"enabled":true,"host":"b","port":22,"username":"u","authMethod":"password","password":"s-tunnel","passphrase":"s-phrase","hasPrivateKey":true},)"
      R"("ssl":{"mode":"require","clientKeyPassword":"s-keypw","hasClientKeyPassword":true}}})"));
  // The dump is taken after create, update and patch, so it shows the row as the last write left
  // it. The patch carries notes alone and must not put the config back in clear.
  const auto created = service.create(form);
  service.update(created.id, form);
  service.patch(created.id, ConnectionPatchData::from_json(Json{{"notes", "n"}}));
  const std::string dump = sqlite3(".dump connections");
  for (const char* s : secrets) EXPECT_EQ(dump.find(s), std::string::npos) << s;
  // The opening quote limits the match to JSON strings that begin with has, such as the key
  // hasPassword sent in the form above.
  EXPECT_EQ(dump.find("\"has"), std::string::npos);
  // LIKE answers 1 for a match. The credentials went in as an object but must be stored as one
  // string, hence the type text.
  const std::string ciphertexts = sqlite3(
      "SELECT json_extract(config, '$.auth.password') LIKE 'enc:v2:%', json_extract(config, '$.connectionString') LIKE 'enc:v2:%', "
      "json_extract(config, '$.sshTunnel.passphrase') LIKE 'enc:v2:%', json_type(config, '$.auth.credentials') FROM connections");
  EXPECT_EQ(ciphertexts, "1|1|1|text\n");
  EXPECT_EQ(service.get(created.id)->config.auth->credentials->dump(), R"({"k":"s-credential"})");
}

TEST_F(StoreCliTest, OrderIndexesStepByHundredAndDeletesCascade) {
  const auto group = service.create_group(GroupFormData::from_json(Json{{"name", "g"}}));
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    auto f = ConnectionFormData::from_json(support::json::parse(
        R"({"name":"c)" + std::to_string(i) + R"(","type":"sqlite","config":{"type":"sqlite","filePath":"/x.db"}})"));
    if (i >= 2) f.group_id = group.id;
    ids.push_back(service.create(f).id);
  }
  // Ungrouped connections follow the top-level group (0) in the one top-level order.
  EXPECT_EQ(sqlite3("SELECT group_concat(order_index, ',') FROM (SELECT order_index FROM connections WHERE group_id IS NULL ORDER BY order_index)"),
            "100,200\n");
  EXPECT_EQ(sqlite3("SELECT group_concat(order_index, ',') FROM (SELECT order_index FROM connections WHERE group_id IS NOT NULL ORDER BY order_index)"),
            "0,100\n");
  // Four entries now share the top level: the group, c0, c1 and c3. The move renumbers them from
  // 100, whereas the first entry created had 0.
  service.move_connection(ids[3], std::nullopt, 0);
  // The top level is one order for ungrouped connections and top-level groups.
  EXPECT_EQ(sqlite3("SELECT group_concat(order_index, ',') FROM (SELECT order_index FROM connections WHERE group_id IS NULL "
                    "UNION ALL SELECT order_index FROM connection_groups WHERE parent_id IS NULL ORDER BY 1)"),
            "100,200,300,400\n");

  sqlite3("PRAGMA foreign_keys = ON; INSERT INTO backup_history (id, connection_id, connection_name, database_type, operation, file_path, status) "
          "VALUES ('b1', '" + ids[0] + "', 'c0', 'sqlite', 'backup', '/b', 'success');");
  service.remove(ids[0]);
  EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM backup_history"), "0\n");
  // c2 is still in the group and goes with it. c3 was moved out before and c1 was never inside, so
  // these two remain.
  service.delete_group(group.id);
  EXPECT_EQ(sqlite3("SELECT name FROM connections ORDER BY name"), "c1\nc3\n");
}

}  // namespace
}  // namespace quorvelin::services::connections

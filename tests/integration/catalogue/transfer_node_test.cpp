// The export file checked against an independent implementation: Node's built-in
// crypto (PBKDF2-HMAC-SHA-256 and AES-256-GCM) decodes what we write and writes
// files that we import.
#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/error/app_error.h"
#include "services/connections/transfer.h"
#include "support/catalogue_fixture.h"
#include "support/test_env.h"

namespace quorvelin::services::connections {
namespace {

using domain::Json;

// Opens an export with nothing but the file and the password. The iteration count is fixed here
// and not read from the envelope, so an export derived with another count does not open. The last
// 16 bytes of data are the GCM tag and the rest is ciphertext. d.final() throws when the tag does
// not match; the script turns that into AUTH_FAILED and still exits with 0, which node() requires.
constexpr const char* kDecrypt = R"JS(
const fs = require('fs'), c = require('crypto');
const env = JSON.parse(fs.readFileSync(process.env.QV_FILE, 'utf8'));
const key = c.pbkdf2Sync(Buffer.from(process.env.QV_PASSWORD, 'utf8'), Buffer.from(env.encryption.salt, 'base64'),
                         100000, 32, 'sha256');
const data = Buffer.from(env.data, 'base64');
const d = c.createDecipheriv('aes-256-gcm', key, Buffer.from(env.encryption.iv, 'base64'));
d.setAuthTag(data.subarray(data.length - 16));
try {
  process.stdout.write(Buffer.concat([d.update(data.subarray(0, data.length - 16)), d.final()]));
} catch (e) {
  process.stdout.write('AUTH_FAILED');
}
)JS";

// Builds the same envelope from a clear payload. getAuthTag() works only after final(), and the
// array is evaluated from left to right, so the order of the three parts gives both a valid call
// and a tag at the end. Salt and iv are random, so the file differs from run to run.
constexpr const char* kEncrypt = R"JS(
const fs = require('fs'), c = require('crypto');
const payload = fs.readFileSync(process.env.QV_FILE);
const salt = c.randomBytes(16), iv = c.randomBytes(12);
const key = c.pbkdf2Sync(Buffer.from(process.env.QV_PASSWORD, 'utf8'), salt, 100000, 32, 'sha256');
const e = c.createCipheriv('aes-256-gcm', key, iv);
const body = Buffer.concat([e.update(payload), e.final(), e.getAuthTag()]);
process.stdout.write(JSON.stringify({version: 1, exportedAt: new Date().toISOString(), source: 'node',
  encryption: {algorithm: 'aes-256-gcm', kdf: 'pbkdf2', iterations: 100000, salt: salt.toString('base64'),
               iv: iv.toString('base64')}, data: body.toString('base64')}, null, 2));
)JS";

// Joins the transfer service under test with a Node process that shares no code with it.
// Connections and tags work on one store, and the transfer service is built from both, so it must
// stay declared after them.
class NodeTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::find_program("node").empty()) {
      if (testing::running_in_ci()) FAIL() << "node is required for the export cross-check";
      GTEST_SKIP() << "node not installed";
    }
  }

  // Runs a script with a file and a password, answers its standard output.
  std::string node(const char* script, const std::string& file_content, const std::string& password) {
    const auto path = dir_ / "io.bin";
    // The temporary stream is flushed and closed at the end of this statement, before Node opens
    // the path. A second call overwrites the file of the first.
    std::ofstream(path, std::ios::binary) << file_content;
    // The child takes its environment at popen, so all three must be set before it. Passing the
    // script this way keeps its quotes away from the shell.
    testing::ScopedEnv file("QV_FILE", path.c_str());
    testing::ScopedEnv pass("QV_PASSWORD", password.c_str());
    testing::ScopedEnv code("QV_SCRIPT", script);
    FILE* pipe = popen("node -e \"$QV_SCRIPT\"", "r");
    EXPECT_NE(pipe, nullptr);
    std::string out;
    char buf[4096];
    std::size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    // An uncaught exception in the script gives a non-zero exit and fails here.
    EXPECT_EQ(pclose(pipe), 0);
    return out;
  }

  testing::TempDir dir_;
  testing::CatalogueDb db;
  std::shared_ptr<testing::TestCipher> cipher = std::make_shared<testing::TestCipher>();
  ConnectionService connections{db.store(), cipher};
  TagService tags{db.store()};
  TransferService transfer{connections, tags};
};

TEST_F(NodeTransferTest, NodeOpensOurFile) {
  const auto g = connections.create_group(GroupFormData::from_json(Json{{"name", "Région"}}));
  auto form = ConnectionFormData::from_json(support::json::parse(
      R"({"name":"Prod ü","type":"postgresql","config":{"type":"postgresql","host":"db","auth":{"type":"password","password":"p@ss wörd"}},"tags":["tag-staging"]})"));
  form.group_id = g.id;
  connections.create(form);
  // The last character is not ASCII, so both sides must derive the key from the same UTF-8 bytes.
  const std::string password = "correct horse ✓";
  const std::string file = transfer.export_encrypted(ExportScope{}, password);

  const Json payload = Json::parse(node(kDecrypt, file, password));
  // The form named the tag by id alone; the payload must add its label and colour so that it can
  // be read without this store.
  EXPECT_EQ(payload["tags"].dump(), R"([{"id":"tag-staging","label":"Staging","color":"#f59e0b"}])");
  EXPECT_EQ(payload["groups"][0]["name"], "Région");
  EXPECT_EQ(payload["connections"][0]["name"], "Prod ü");
  EXPECT_EQ(payload["connections"][0]["groupId"], g.id);
  // Inside the payload the password is the clear text, not the store's ciphertext; the file's own
  // encryption covers it.
  EXPECT_EQ(payload["connections"][0]["config"]["auth"]["password"], "p@ss wörd");
  EXPECT_EQ(node(kDecrypt, file, "correct horse"), "AUTH_FAILED");
}

TEST_F(NodeTransferTest, NodeFileImportsHereAndDamageIsTold) {
  const std::string payload =
      R"({"tags":[{"id":"n-t","label":"production","color":"#123"}],"groups":[{"id":"n-g","name":"Node","order":4}],)"
      R"("connections":[{"name":"from node","type":"mysql","config":{"type":"mysql","host":"h","auth":{"type":"password","password":"nodepw"}},"groupId":"n-g","tags":["n-t"],"favorite":true}]})";
  const std::string file = node(kEncrypt, payload, "pw");

  // Folds the outcome into one string, so a single comparison checks code and message, and an
  // unexpected success shows as "imported".
  const auto wrong = [&](const std::string& text, const std::string& password) -> std::string {
    try {
      transfer.import_encrypted(text, password, ImportConflictStrategy::Skip);
    } catch (const lib::AppError& e) {
      return e.code() + " " + e.message();
    }
    return "imported";
  };
  EXPECT_EQ(wrong(file, "PW"), "ENC_002 wrong password or corrupted data");
  Json damaged = Json::parse(file);
  std::string data = damaged["data"];
  // Choosing between Q and R changes the character whatever it was and keeps the base64 valid.
  // Index 10 falls in the third group of four, so the damage lands in ciphertext bytes 6 to 8, and
  // the tag check has to find it. GCM cannot tell this from a wrong key, hence the same message.
  data[10] = data[10] == 'Q' ? 'R' : 'Q';
  damaged["data"] = data;
  EXPECT_EQ(wrong(damaged.dump(2), "pw"), "ENC_002 wrong password or corrupted data");
  // Half of the file is no complete JSON, so it fails before any decryption and gets the other
  // code.
  EXPECT_EQ(wrong(file.substr(0, file.size() / 2), "pw"), "ENC_005 malformed export file");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM connections"), "0");

  // The label production leads to the existing tag-production although id and colour differ, so no
  // tag is imported.
  const auto summary = transfer.import_encrypted(file, "pw", ImportConflictStrategy::Skip);
  EXPECT_EQ(summary.to_json().dump(),
            R"({"connectionsImported":1,"connectionsSkipped":0,"connectionsOverwritten":0,"groupsCreated":1,"tagsImported":0,"warnings":[]})");
  const auto imported = connections.list();
  ASSERT_EQ(imported.size(), 1u);
  EXPECT_EQ(imported[0].config.auth->password->str(), "nodepw");
  EXPECT_EQ(imported[0].tags, std::vector<std::string>{"tag-production"});
  EXPECT_TRUE(imported[0].favorite);
  // instr answers 0 when the text is not found: the imported password was encrypted again for the
  // store.
  EXPECT_EQ(db.scalar("SELECT instr(config, 'nodepw') FROM connections"), "0");
}

}  // namespace
}  // namespace quorvelin::services::connections

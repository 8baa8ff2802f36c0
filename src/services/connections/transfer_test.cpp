/*
 * Checks export and import against a real catalogue store, reading stored rows with SQL and
 * opening files with the crypto primitives instead of trusting one side to check the other. Export
 * tests cover the exact text of the envelope, the payload inside it, the choice of scope and the
 * failure on unreadable rows. Import tests mostly build a JSON payload by hand, seal it with
 * encrypt_export and write_envelope, import it, and compare both the summary counts and the
 * resulting rows. Tests that go through several strategies open a new catalogue for each case, so
 * that names saved by one case cannot clash with the next.
 */
#include "services/connections/transfer.h"

#include <gtest/gtest.h>

#include "base/error/app_error.h"
#include "services/connections/transfer_crypto.h"
#include "support/catalogue_fixture.h"

namespace quorvelin::services::connections {
namespace {

using domain::Json;
using lib::AppError;
using lib::ErrorCode;

// Opens an envelope without import_encrypted, so export is checked on its own. The iteration count
// is fixed here and not read from the header. A wrong key or altered data gives "<failed>", which
// is not JSON and so makes a following parse fail; salt, iv and data must be valid Base64, since
// the optionals are dereferenced unchecked.
std::string decrypt_file(const std::string& envelope, const std::string& password) {
  const Json env = Json::parse(envelope);
  const auto key = pbkdf2_sha256(password, *base64_decode_strict(env["encryption"]["salt"].get<std::string>()), 100000);
  const auto plain = aes_gcm_decrypt(key, *base64_decode_strict(env["encryption"]["iv"].get<std::string>()),
                                     *base64_decode_strict(env["data"].get<std::string>()));
  return plain.value_or("<failed>");
}

// The members build on one another in declaration order: the services take the store from db, and
// transfer keeps references to both services. Moving transfer or the services above what they use
// would hand them objects not yet constructed.
class TransferTest : public ::testing::Test {
 protected:
  testing::CatalogueDb db;
  std::shared_ptr<testing::TestCipher> cipher = std::make_shared<testing::TestCipher>();
  ConnectionService connections{db.store(), cipher};
  TagService tags{db.store()};
  TransferService transfer{connections, tags};

  std::string group(const std::string& name, const std::optional<std::string>& parent = std::nullopt) {
    Json data{{"name", name}};
    if (parent) data["parentId"] = *parent;
    return connections.create_group(GroupFormData::from_json(data)).id;
  }
  // Builds the form from spliced JSON text. The name goes in unescaped, so it must need no JSON
  // escaping, and it also makes the password "pw-" plus the name, which lets a test tell whose
  // secret it reads. `extra` is placed after the config object and must therefore start with a
  // comma, as in `,"tags":[]`.
  std::string connection(const std::string& name, const std::optional<std::string>& group_id = std::nullopt,
                         const std::string& extra = "") {
    auto f = ConnectionFormData::from_json(support::json::parse(
        R"({"name":")" + name + R"(","type":"postgresql","config":{"type":"postgresql","host":"h","auth":{"type":"password","password":"pw-)" +
        name + R"("}})" + extra + "}"));
    f.group_id = group_id;
    return connections.create(f).id;
  }
  // Seals and opens with the same password, so a failure here comes from the payload or the store
  // and not from the encryption.
  ConnectionImportSummary import_payload(const Json& payload, ImportConflictStrategy strategy) {
    return transfer.import_encrypted(write_envelope(encrypt_export(support::json::write(payload), "pw")), "pw", strategy);
  }
  std::string names() {
    return db.scalar("SELECT group_concat(name, ',') FROM (SELECT name FROM connections ORDER BY order_index, name)");
  }
};

TEST_F(TransferTest, EnvelopeLayoutAndPayloadOfEverything) {
  const auto top = group("top");
  const auto sub = group("sub", top);
  connection("a", top, R"(,"tags":["tag-production","tag-gone"],"color":"red")");
  connection("b", sub);
  connection("c", std::nullopt, R"(,"tags":[])");
  const std::string file = transfer.export_encrypted(ExportScope{}, "secret");
  // rfind with position 0 can match only at the start, so this is a prefix test that also pins
  // indentation and member order.
  EXPECT_EQ(file.rfind("{\n  \"version\": 1,\n  \"exportedAt\": \"", 0), 0u);
  EXPECT_NE(file.find("\n  \"encryption\": {\n    \"algorithm\": \"aes-256-gcm\",\n    \"kdf\": \"pbkdf2\",\n    \"iterations\": 100000,"),
            std::string::npos);
  EXPECT_EQ(file.back(), '}');
  const Json env = Json::parse(file);
  EXPECT_EQ(env["source"], "Quorvelin");
  // 16 salt bytes need six Base64 groups, the last holding one byte: 24 characters ending in "==".
  // The 12 nonce bytes below fill four groups exactly, giving 16 characters and no padding.
  EXPECT_EQ(env["encryption"]["salt"].get<std::string>().size(), 24u);
  EXPECT_TRUE(env["encryption"]["salt"].get<std::string>().ends_with("=="));
  EXPECT_EQ(env["encryption"]["iv"].get<std::string>().size(), 16u);
  const std::string payload = decrypt_file(file, "secret");
  // The encoded bytes are the payload plus the 16-byte tag, and adding 2 rounds the division up. A
  // payload of 10 bytes gives 26 bytes, nine groups and 36 characters.
  EXPECT_EQ(env["data"].get<std::string>().size(), 4 * ((payload.size() + 16 + 2) / 3));
  const Json p = Json::parse(payload);
  // The id "tag-gone" has no entry in the exported tag list, yet connection a keeps the reference
  // to it, as the check on its tags shows.
  EXPECT_EQ(p["tags"].dump(), R"([{"id":"tag-production","label":"Production","color":"#ef4444"}])");
  ASSERT_EQ(p["groups"].size(), 2u);
  EXPECT_EQ(p["groups"][1]["parentId"], top);
  ASSERT_EQ(p["connections"].size(), 3u);
  EXPECT_EQ(p["connections"][0]["config"]["auth"]["password"], "pw-a");
  EXPECT_EQ(p["connections"][0]["tags"].dump(), R"(["tag-production","tag-gone"])");
  // An empty tag list and no tag list are different states and must stay so in the file: c was
  // created with [] and keeps it, while b never had tags and lacks the member.
  EXPECT_EQ(p["connections"][2]["tags"], Json::array());
  EXPECT_FALSE(p["connections"][1].contains("tags"));
  // Optional values that are not set are left out, not written as null.
  EXPECT_EQ(p["connections"][1].dump().find("null"), std::string::npos);
  EXPECT_FALSE(p["connections"][1]["favorite"].get<bool>());
  EXPECT_EQ(p["connections"][0].value("readOnly", Json()), Json(false));

  EXPECT_NE(transfer.export_encrypted(ExportScope{}, "secret"), file);  // fresh salt and nonce
  const auto e = [&] {
    try {
      transfer.export_encrypted(ExportScope{}, "");
    } catch (const AppError& err) {
      return err;
    }
    // Reached only if the empty password was accepted; the unrelated code then makes the check
    // below fail.
    return AppError::from_code(ErrorCode::SYS_009);
  }();
  EXPECT_TRUE(e.is(ErrorCode::VALID_002));
}

TEST(Base64Sealer, TextSealedInPiecesIsTheTextSealedWhole) {
  // Key and nonce are fixed because both sides must encrypt with the same pair for their texts to
  // be comparable.
  const Bytes key(32, 7);
  const Bytes nonce(12, 9);
  std::string text;
  // At 150 KiB the text needs three of the sealer's 64 KiB steps even when it is added in one
  // call.
  for (int i = 0; text.size() < 150 * 1024; ++i) text += "{\"name\":\"c" + std::to_string(i) + "\"},";
  const struct {
    const char* name;
    std::string text;
    std::vector<std::size_t> pieces;  // lengths, cycled; the rest of the text goes last
  } cases[] = {
      {"whole", text, {}},
      {"one byte at a time, then the rest", text, {1, 1, 1, 1, 1, 1, 1}},
      {"lengths of every remainder by three", text, {1, 2, 4, 5, 7, 0, 3, 8, 6}},
      {"pieces past the cipher's step", text, {70000, 1}},
      {"a short text", "{}", {1}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Text already in the output must survive, since the sealer appends to a string that has
    // content before the data.
    std::string out = "head:";
    {
      Base64Sealer sealer(key, nonce, out);
      std::size_t at = 0;
      // At most 40 pieces are cut, so short lengths do not go through the whole text. A piece of
      // 70000 is split inside the sealer into 65536 and 4464 bytes; as 65536 is one more than a
      // multiple of three, a byte is carried from the first step to the second.
      for (std::size_t i = 0; !c.pieces.empty() && at < c.text.size() && i < 40; ++i) {
        const std::size_t size = std::min(c.pieces[i % c.pieces.size()], c.text.size() - at);
        sealer.add(std::string_view(c.text).substr(at, size));
        at += size;
      }
      // When the pieces have used up the text, this adds an empty view, which must change nothing.
      sealer.add(std::string_view(c.text).substr(at));
      sealer.finish();
    }
    EXPECT_EQ(out, "head:" + base64_encode(aes_gcm_encrypt(key, nonce, c.text)));
  }
}

TEST_F(TransferTest, TheFileAndTheAnswerAreWhatTheirParsedFormsWrite) {
  // Names of every length modulo three and a long note, so the ciphertext's pieces
  // break the Base64 at every place and one connection spans several cipher steps.
  const auto top = group("top");
  for (int i = 0; i < 30; ++i) connection(std::string(1 + i % 5, 'n') + std::to_string(i), i % 2 ? std::optional(top) : std::nullopt);
  // The note of 204800 bytes alone is longer than three steps of 65536, so a single value is cut
  // in the middle.
  connection("long", std::nullopt, R"(,"notes":")" + std::string(200 * 1024, 'x') + R"(","tags":["tag-production"])");
  const std::string file = transfer.export_encrypted(ExportScope{}, "pw");
  // Parsing and printing again must give the very same text, so spacing, escaping and member order
  // of the streamed file all match what the JSON library writes.
  EXPECT_EQ(Json::parse(file).dump(2), file);
  const std::string payload = decrypt_file(file, "pw");
  const Json p = Json::parse(payload);
  EXPECT_EQ(support::json::write(p), payload);
  std::vector<std::string> members;
  for (const auto& [name, value] : p.items()) members.push_back(name);
  // The order is not alphabetical, which shows that it comes from the payload and that parsing
  // keeps it.
  EXPECT_EQ(members, (std::vector<std::string>{"tags", "groups", "connections"}));
  ASSERT_EQ(p["connections"].size(), 31u);
  EXPECT_EQ(p["connections"][30]["notes"].get<std::string>().size(), 200u * 1024);
  EXPECT_EQ(p["tags"].size(), 1u);

  // The command's answer: the file as one JSON string, escaped as dump() escapes it.
  const std::string answer = transfer.export_encrypted_answer(ExportScope{}, "pw");
  const Json answered = Json::parse(answer);
  ASSERT_TRUE(answered.is_string());
  EXPECT_EQ(answered.dump(), answer);
  // The answer comes from a second export with its own salt and nonce, so the two files differ as
  // text and only their decrypted payloads can be compared.
  EXPECT_EQ(Json::parse(decrypt_file(answered.get<std::string>(), "pw")), p);
}

TEST_F(TransferTest, AnUnreadableRowFailsTheExportAsTheWholeListDid) {
  const auto kept = connection("kept");
  const auto legacy = connection("legacy");
  // Replaces the stored password with text the cipher cannot open, straight in the table, because
  // the service would encrypt whatever it is given.
  db.exec("UPDATE connections SET config = json_set(config, '$.auth', json('{\"type\":\"password\",\"password\":\"enc:old\"}')) WHERE id = '" +
          legacy + "'");
  const auto code_of = [&](const ExportScope& scope) {
    try {
      transfer.export_encrypted(scope, "pw");
    } catch (const AppError& e) {
      return e.code();
    }
    // Returned when nothing was thrown, so a missing failure shows up as a readable mismatch.
    return std::string("exported");
  };
  EXPECT_EQ(code_of(ExportScope{}), "ENC_002");
  // The scope names the intact connection, and the export fails all the same: a row that cannot be
  // read stops it even when the row lies outside the scope.
  EXPECT_EQ(code_of(ExportScope{ExportScopeType::Connection, kept}), "ENC_002");
  // Removes the unreadable password first, so that the next failure can come only from the unknown
  // database type.
  db.exec("UPDATE connections SET config = '{}' WHERE id = '" + legacy + "'");
  db.exec("UPDATE connections SET database_type = 'abacus' WHERE id = '" + legacy + "'");
  EXPECT_EQ(code_of(ExportScope{}), "SYS_004");
}

// The groups form a chain, g1 over g2 over g3, with "deep" in the last. A group scope goes
// downwards: g2 brings g3 but not its parent g1. A connection scope goes upwards: "deep" brings
// all three groups, so its place can be rebuilt, but not the connection "top" in g1. An id that
// matches nothing gives an empty export and no error.
TEST_F(TransferTest, ScopesSelectSubtreesAndAncestors) {
  const auto g1 = group("g1");
  const auto g2 = group("g2", g1);
  const auto g3 = group("g3", g2);
  const auto other = group("other");
  connection("top", g1);
  const auto deep = connection("deep", g3);
  connection("elsewhere", other);
  connection("loose");
  const struct {
    ExportScope scope;
    std::vector<std::string> groups;
    std::vector<std::string> connections;
  } cases[] = {
      {{ExportScopeType::Group, g2}, {"g2", "g3"}, {"deep"}},
      {{ExportScopeType::Connection, deep}, {"g1", "g2", "g3"}, {"deep"}},
      {{ExportScopeType::Group, "nothing"}, {}, {}},
      {{ExportScopeType::Connection, "nothing"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope.id);
    const Json p = Json::parse(decrypt_file(transfer.export_encrypted(c.scope, "pw"), "pw"));
    std::vector<std::string> groups, conns;
    for (const auto& g : p["groups"]) groups.push_back(g["name"]);
    for (const auto& x : p["connections"]) conns.push_back(x["name"]);
    EXPECT_EQ(groups, c.groups);
    EXPECT_EQ(conns, c.connections);
  }
  const struct {
    const char* json;
    const char* error;
  } bad[] = {
      {R"({})", "missing field `type`"},
      {R"({"type":"everything"})", "unknown variant `everything`, expected one of `all`, `group`, `connection`"},
      {R"({"type":"group"})", "missing field `groupId`"},
      {R"({"type":1})", "invalid type"},
  };
  for (const auto& b : bad) {
    try {
      ExportScope::from_json(support::json::parse(b.json));
      ADD_FAILURE() << b.json;
    } catch (const support::json::JsonError& e) {
      EXPECT_NE(std::string(e.what()).find(b.error), std::string::npos) << e.what();
    }
  }
  // A scope may also be given as an array, with the type first and the id second.
  EXPECT_EQ(ExportScope::from_json(support::json::parse(R"(["group","x"])")).id, "x");
  // For "all" the id plays no part, so even a number in its place is accepted.
  EXPECT_EQ(ExportScope::from_json(support::json::parse(R"({"type":"all","groupId":5})")).type, ExportScopeType::All);
}

TEST_F(TransferTest, DamagedFilesGiveTheirErrors) {
  const std::string good = transfer.export_encrypted(ExportScope{}, "pw");
  // Changes the header or data of a correctly sealed file without sealing it again.
  const auto with = [&](const std::function<void(Json&)>& change) {
    Json env = Json::parse(good);
    change(env);
    return env.dump(2);
  };
  // Seals any payload text properly, malformed ones included, so that import gets past decryption
  // and fails, if at all, on what it finds inside.
  const auto sealed = [](const std::string& payload, const std::function<void(Json&)>& change = {}) {
    Json env = Json::parse(write_envelope(encrypt_export(payload, "pw")));
    if (change) change(env);
    return env.dump();
  };
  std::string data = Json::parse(good)["data"];
  // The replacement is another letter of the Base64 alphabet, so the data still decodes and the
  // damage is noticed by the authentication tag, not by the decoder.
  data[5] = data[5] == 'A' ? 'B' : 'A';
  const struct {
    const char* name;
    std::string file;
    std::string password;
    ErrorCode code;
    std::string message;
  } cases[] = {
      {"wrong password", good, "other", ErrorCode::ENC_002, "wrong password or corrupted data"},
      {"altered data", with([&](Json& e) { e["data"] = data; }), "pw", ErrorCode::ENC_002, "wrong password or corrupted data"},
      {"newer version", with([](Json& e) { e["version"] = 2; }), "pw", ErrorCode::ENC_005, "export file is from a newer version"},
      {"missing version", with([](Json& e) { e.erase("version"); }), "pw", ErrorCode::ENC_005, "malformed export file"},
      {"negative version", with([](Json& e) { e["version"] = -1; }), "pw", ErrorCode::ENC_005, "malformed export file"},
      {"trailing text", good + " x", "pw", ErrorCode::ENC_005, "malformed export file"},
      {"not json", "hello", "pw", ErrorCode::ENC_005, "malformed export file"},
      {"salt without padding",
       with([](Json& e) { e["encryption"]["salt"] = e["encryption"]["salt"].get<std::string>().substr(0, 22); }), "pw",
       ErrorCode::ENC_005, "Salt base64 decode failed"},
      {"iv with white space", with([](Json& e) { e["encryption"]["iv"] = " " + e["encryption"]["iv"].get<std::string>(); }),
       "pw", ErrorCode::ENC_005, "IV base64 decode failed"},
      {"iv of 16 bytes", with([](Json& e) { e["encryption"]["iv"] = "AAAAAAAAAAAAAAAAAAAAAA=="; }), "pw", ErrorCode::ENC_005,
       "IV must be 12 bytes, got 16"},
      {"iv length checked after data decodes",
       with([](Json& e) {
         // Both fields are bad at once. The expected message names the data, which pins the order
         // of checks: all Base64 is decoded before the length of the iv is looked at.
         e["encryption"]["iv"] = "AAAAAAAAAAAAAAAAAAAAAA==";
         e["data"] = "!!!!";
       }),
       "pw", ErrorCode::ENC_005, "Data base64 decode failed"},
      {"data shorter than the tag", with([](Json& e) { e["data"] = "AAAA"; }), "pw", ErrorCode::ENC_002,
       "wrong password or corrupted data"},
      {"payload without connections", sealed(R"({"tags":[],"groups":[]})"), "pw", ErrorCode::ENC_005,
       "export payload is corrupted"},
      {"payload with a bad tag", sealed(R"({"tags":[{"id":"x"}],"connections":[]})"), "pw", ErrorCode::ENC_005,
       "export payload is corrupted"},
      {"payload not UTF-8", sealed("{\"connections\":[\"\xff\"]}"), "pw", ErrorCode::ENC_002,
       "decrypted payload is not valid UTF-8"},
  };
  // Message and code are both compared, because several different faults share ENC_005 and only
  // the text tells them apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      transfer.import_encrypted(c.file, c.password, ImportConflictStrategy::KeepBoth);
      ADD_FAILURE() << "imported";
    } catch (const AppError& e) {
      EXPECT_TRUE(e.is(c.code)) << e.to_string();
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // None of the failed imports may have left a connection behind.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM connections"), "0");

  // Version 0, odd header values and an empty connection list still import.
  const auto summary = transfer.import_encrypted(
      sealed(R"({"tags":[{"id":"t","label":"new","color":"#1"}],"connections":[]})", [](Json& e) {
        e["version"] = 0;
        // The file was sealed with a key from 100000 iterations. Had import derived its key with
        // the 5000 given here, the key would differ and the result would be ENC_002, so success
        // shows that the header value is not used.
        e["encryption"]["iterations"] = 5000;
        e["encryption"]["algorithm"] = "rot13";
      }),
      "pw", ImportConflictStrategy::Skip);
  // The connection list is empty, yet the tag is counted: tags are imported even if no connection
  // refers to them.
  EXPECT_EQ(summary.to_json().dump(),
            R"({"connectionsImported":0,"connectionsSkipped":0,"connectionsOverwritten":0,"groupsCreated":0,"tagsImported":1,"warnings":[]})");
}

TEST_F(TransferTest, RoundTripIntoAnEmptyCatalogue) {
  const auto top = group("top");
  connection("a", group("sub", top), R"(,"tags":["tag-production"],"favorite":true)");
  connection("b");
  const std::string file = transfer.export_encrypted(ExportScope{}, "pw");

  testing::CatalogueDb other_db;
  // Emptying the tag table forces the import to create the tag, where it would otherwise match an
  // existing label.
  other_db.exec("DELETE FROM connection_tags");
  ConnectionService other(other_db.store(), cipher);
  TagService other_tags(other_db.store());
  TransferService other_transfer(other, other_tags);
  const auto summary = other_transfer.import_encrypted(file, "pw", ImportConflictStrategy::Skip);
  EXPECT_EQ(summary.to_json().dump(),
            R"({"connectionsImported":2,"connectionsSkipped":0,"connectionsOverwritten":0,"groupsCreated":2,"tagsImported":1,"warnings":[]})");
  const auto imported = other.list();
  ASSERT_EQ(imported.size(), 2u);
  EXPECT_EQ(imported[0].config.auth->password->str(), "pw-a");
  EXPECT_TRUE(imported[0].favorite);
  const auto tag_id = other_db.scalar("SELECT id FROM connection_tags");
  // A created tag gets an id of its own, so the tag list of the connection has to be rewritten to
  // the new id, as the next check confirms.
  EXPECT_NE(tag_id, "tag-production");
  EXPECT_EQ(imported[0].tags, std::vector<std::string>{tag_id});
  // Follows the connection's group to its parent. Only "a" sits in a nested group, so the query
  // yields one name.
  EXPECT_EQ(other_db.scalar("SELECT p.name FROM connections c JOIN connection_groups g ON c.group_id = g.id "
                            "JOIN connection_groups p ON g.parent_id = p.id"),
            "top");
  // The exported payload holds the password in clear; once imported, it must not appear in clear
  // in the stored row.
  EXPECT_EQ(other_db.scalar("SELECT instr(config, 'pw-a') FROM connections WHERE name = 'a'"), "0");
}

TEST_F(TransferTest, TagsAndGroupsAreMatchedOrCreated) {
  // Saved before the import, so the top-level "Prod" of the file has something to match, while the
  // "Prod" under EU has not.
  const auto saved_prod = group("Prod");
  const Json payload = {
      {"tags", Json::parse(R"([{"id":"f1","label":"production","color":"#000"},{"id":"f2","label":"Dev","color":"#1"},
                               {"id":"f3","label":"DEV","color":"#2"},{"id":"f4","label":"ΣΊΣΥΦΟΣ","color":"#3"},
                               {"id":"f5","label":"σίσυφος","color":"#4"}])")},
      {"groups", Json::parse(R"([{"id":"c","name":"child","parentId":"eu","order":5},{"id":"eu","name":"EU","order":1},
                                 {"id":"p","name":"Prod","order":9},{"id":"p2","name":"Prod","parentId":"eu","order":2},
                                 {"id":"x1","name":"Twin","order":3},{"id":"x2","name":"Twin","order":4}])")},
      {"connections", Json::parse(R"([
          {"name":"n1","type":"sqlite","config":{"type":"sqlite","filePath":"/a"},"tags":["f1","f3","unknown"],"groupId":"c"},
          {"name":"n2","type":"sqlite","config":{"type":"sqlite","filePath":"/a"},"tags":["unknown"],"groupId":"p"},
          {"name":"n3","type":"sqlite","config":{"type":"sqlite","filePath":"/a"},"groupId":"nowhere"}])")}};
  const auto summary = import_payload(payload, ImportConflictStrategy::Skip);
  // "production" matches the saved Production, and "DEV" falls to the Dev created just before it.
  // The Greek pair counts as one label only if the capital sigma at the end of the word is lowered
  // to its final form, which a letter-by-letter mapping does not do.
  EXPECT_EQ(summary.tags_imported, 2u);   // Dev, and one of the two sigma spellings
  // A file group is matched by name and parent against groups saved earlier, not against others
  // from the same file. That is why both Twins are created although they are equal in name and
  // place.
  EXPECT_EQ(summary.groups_created, 5u);  // EU, child, Prod under EU, two Twins
  EXPECT_TRUE(summary.warnings.empty());
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM connection_tags WHERE lower(label) = 'dev'"), "1");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM connection_tags WHERE label = 'ΣΊΣΥΦΟΣ' OR label = 'σίσυφος'"), "1");
  const auto dev = db.scalar("SELECT id FROM connection_tags WHERE label = 'Dev'");
  // File ids are translated, not copied: f1 becomes the saved tag, f3 the id of Dev, and the
  // unknown id is dropped.
  EXPECT_EQ(db.scalar("SELECT tags FROM connections WHERE name = 'n1'"), R"(["tag-production",")" + dev + R"("])");
  // All ids of n2 were unknown, which leaves an empty list; n3 had no list at all and is stored as
  // NULL.
  EXPECT_EQ(db.scalar("SELECT tags FROM connections WHERE name = 'n2'"), "[]");
  EXPECT_EQ(db.scalar("SELECT tags FROM connections WHERE name = 'n3'"), "NULL");
  EXPECT_EQ(db.scalar("SELECT group_id FROM connections WHERE name = 'n2'"), saved_prod);
  // A group id that the file does not define puts the connection at the top level and does not
  // reject it.
  EXPECT_EQ(db.scalar("SELECT group_id FROM connections WHERE name = 'n3'"), "NULL");
  // The child stands before its parent in the file, so this passes only if parents are created
  // before the groups inside them. The order value 5 is taken over from the file.
  EXPECT_EQ(db.scalar("SELECT p.name || '/' || g.name || '/' || g.order_index FROM connections c JOIN connection_groups g ON c.group_id = g.id "
                      "JOIN connection_groups p ON g.parent_id = p.id WHERE c.name = 'n1'"),
            "EU/child/5");
  // One is the group saved beforehand, the other the one created under EU.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM connection_groups WHERE name = 'Prod'"), "2");
}

TEST_F(TransferTest, GroupCyclesInTheFileStillEnd) {
  // The ids a and b name each other as parent, and the third entry repeats the id a. Walking up
  // the parents would never end without a stop, and the repeated id must not create a third group.
  const Json payload = {{"groups", Json::parse(R"([{"id":"a","name":"A","parentId":"b","order":1},
                                                   {"id":"b","name":"B","parentId":"a","order":2},
                                                   {"id":"a","name":"A again","order":3}])")},
                        {"connections", Json::array()}};
  const auto summary = import_payload(payload, ImportConflictStrategy::Skip);
  EXPECT_EQ(summary.groups_created, 2u);
  // One group per id is processed; B comes out first, finds its parent unmapped and
  // lands at the top; A then goes under B.
  EXPECT_EQ(db.scalar("SELECT group_concat(x, ',') FROM (SELECT g.name || '/' || COALESCE(p.name, '-') AS x "
                      "FROM connection_groups g LEFT JOIN connection_groups p ON g.parent_id = p.id ORDER BY g.name)"),
            "A/B,B/-");
  // Just one of the two links survives, so the stored groups form a tree and the loop is not
  // carried into the catalogue.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM connection_groups WHERE parent_id IS NOT NULL"), "1");
}

TEST_F(TransferTest, ConflictStrategies) {
  const auto entry = [](const std::string& name, const std::string& host) {
    return Json{{"name", name}, {"type", "postgresql"}, {"config", {{"type", "postgresql"}, {"host", host}}}};
  };
  struct Case {
    const char* name;
    ImportConflictStrategy strategy;
    std::vector<std::string> saved;
    std::vector<std::string> file;
    std::string expect_names;
    std::uint32_t imported, skipped, overwritten;
  };
  // The strategies treat names repeated within one file differently. With "New" twice and nothing
  // saved, Skip counts the first as taken and drops the second, whereas Overwrite replaces only
  // what was saved before the import and so creates both. KeepBoth takes the first free number,
  // going to "Orders (2)" when "Orders (1)" exists.
  const Case cases[] = {
      {"skip a taken name", ImportConflictStrategy::Skip, {"Orders"}, {"Orders"}, "Orders", 0, 1, 0},
      {"skip a repeated new name", ImportConflictStrategy::Skip, {}, {"New", "New"}, "New", 1, 1, 0},
      {"keep both numbers past taken names", ImportConflictStrategy::KeepBoth, {"Orders", "Orders (1)"}, {"Orders"},
       "Orders,Orders (1),Orders (2)", 1, 0, 0},
      {"keep both numbers repeated names", ImportConflictStrategy::KeepBoth, {"Orders"}, {"Orders", "Orders"},
       "Orders,Orders (1),Orders (2)", 2, 0, 0},
      {"names match exactly", ImportConflictStrategy::Skip, {"Orders"}, {"orders"}, "Orders,orders", 1, 0, 0},
      {"overwrite twice", ImportConflictStrategy::Overwrite, {"Orders"}, {"Orders", "Orders"}, "Orders", 0, 0, 2},
      {"overwrite of a new name creates", ImportConflictStrategy::Overwrite, {}, {"New", "New"}, "New,New", 2, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CatalogueDb fresh;
    ConnectionService s(fresh.store(), cipher);
    TagService t(fresh.store());
    TransferService x(s, t);
    for (const auto& n : c.saved) {
      s.create(ConnectionFormData::from_json(Json{{"name", n}, {"type", "postgresql"}, {"config", {{"type", "postgresql"}, {"host", "old"}}}}));
    }
    Json list = Json::array();
    for (const auto& n : c.file) list.push_back(entry(n, "new"));
    const auto summary = x.import_encrypted(write_envelope(encrypt_export(support::json::write(Json{{"connections", list}}), "pw")), "pw",
                                            c.strategy);
    // Sorted by name, not by place, so the expected text does not depend on where imported
    // connections are put.
    EXPECT_EQ(fresh.scalar("SELECT group_concat(name, ',') FROM (SELECT name FROM connections ORDER BY name)"), c.expect_names);
    EXPECT_EQ(summary.connections_imported, c.imported);
    EXPECT_EQ(summary.connections_skipped, c.skipped);
    EXPECT_EQ(summary.connections_overwritten, c.overwritten);
    EXPECT_TRUE(summary.warnings.empty());
  }
}

// Two saved connections share the name, and the file's entry has no readOnly member. The one moved
// to place 900 is replaced: it takes the type and group from the file but keeps its id, its place
// and its guard. The other stays as it was.
TEST_F(TransferTest, OverwriteKeepsIdPlaceAndReadOnlyFlag) {
  const auto first = connection("Orders");
  const auto second = connection("Orders", std::nullopt, R"(,"readOnly":true)");
  db.exec("UPDATE connections SET order_index = 900 WHERE id = '" + second + "'");
  // Exists so that the group in the file finds a match by name; its id is not needed.
  const auto target_group = group("G");
  (void)target_group;
  const Json payload = {{"groups", Json::parse(R"([{"id":"fg","name":"G","order":0}])")},
                        {"connections", Json::parse(R"([{"name":"Orders","type":"mysql","config":{"type":"mysql","host":"new"},"groupId":"fg"}])")}};
  const auto summary = import_payload(payload, ImportConflictStrategy::Overwrite);
  EXPECT_EQ(summary.connections_overwritten, 1u);
  EXPECT_EQ(db.scalar("SELECT database_type || '/' || read_only || '/' || order_index || '/' || (group_id IS NOT NULL) FROM connections WHERE id = '" + second + "'"),
            "mysql/1/900/1");
  EXPECT_EQ(db.scalar("SELECT database_type FROM connections WHERE id = '" + first + "'"), "postgresql");
}

TEST_F(TransferTest, ReadOnlyFlagTravelsAndOverwriteNeverLiftsIt) {
  const auto guarded = connection("Guarded", std::nullopt, R"(,"readOnly":true)");
  connection("Open");
  const Json exported = Json::parse(decrypt_file(transfer.export_encrypted(ExportScope{ExportScopeType::Connection, guarded}, "pw"), "pw"));
  ASSERT_EQ(exported["connections"].size(), 1u);
  EXPECT_EQ(exported["connections"][0].value("readOnly", Json()), Json(true));

  // The outer optional separates a missing member from one that is present with a null value, and
  // import treats the two differently.
  const auto entry = [](const std::string& name, const std::optional<Json>& read_only) {
    Json e{{"name", name}, {"type", "sqlite"}, {"config", {{"type", "sqlite"}, {"filePath", "/a"}}}};
    if (read_only) e["readOnly"] = *read_only;
    return e;
  };
  struct Case {
    const char* name;
    std::optional<bool> saved;  // none: nothing saved under the name
    std::optional<Json> file;   // none: an older file without the flag
    ImportConflictStrategy strategy;
    std::string expect;         // stored read_only, or "skipped"
  };
  // For Overwrite the stored flag is on if either the saved connection or the file has it on:
  // saved true with file false stays 1, and saved false with file true becomes 1. A missing flag
  // counts as off, but a null or a text makes the entry invalid, so a damaged guard is not read as
  // writable.
  const Case cases[] = {
      {"new, read-only in the file", std::nullopt, Json(true), ImportConflictStrategy::Skip, "1"},
      {"new, writable in the file", std::nullopt, Json(false), ImportConflictStrategy::Skip, "0"},
      {"new, older file", std::nullopt, std::nullopt, ImportConflictStrategy::Skip, "0"},
      {"keep both copies the guard", false, Json(true), ImportConflictStrategy::KeepBoth, "1"},
      {"overwrite a writable one with a guarded one", false, Json(true), ImportConflictStrategy::Overwrite, "1"},
      {"overwrite a guarded one with a writable one", true, Json(false), ImportConflictStrategy::Overwrite, "1"},
      {"overwrite a guarded one from an older file", true, std::nullopt, ImportConflictStrategy::Overwrite, "1"},
      {"overwrite a writable one from an older file", false, std::nullopt, ImportConflictStrategy::Overwrite, "0"},
      {"null guard skips the entry", std::nullopt, Json(nullptr), ImportConflictStrategy::Skip, "skipped"},
      {"text guard skips the entry", std::nullopt, Json("yes"), ImportConflictStrategy::Skip, "skipped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CatalogueDb fresh;
    ConnectionService s(fresh.store(), cipher);
    TagService t(fresh.store());
    TransferService x(s, t);
    if (c.saved) {
      // The saved connection is built without the member and the flag is set on the form, so the
      // starting state does not depend on how the flag is parsed.
      auto form = ConnectionFormData::from_json(entry("Orders", std::nullopt));
      form.read_only = *c.saved;
      s.create(form);
    }
    const auto summary = x.import_encrypted(
        write_envelope(encrypt_export(support::json::write(Json{{"connections", Json::array({entry("Orders", c.file)})}}), "pw")), "pw",
        c.strategy);
    // An entry with an invalid flag must be counted as skipped and also leave no row; there is
    // then no flag to read.
    if (c.expect == "skipped") {
      EXPECT_EQ(summary.connections_skipped, 1u);
      EXPECT_EQ(fresh.scalar("SELECT COUNT(*) FROM connections"), "0");
      continue;
    }
    // The imported copy: "Orders (1)" beside a kept one, else the only "Orders".
    EXPECT_EQ(fresh.scalar("SELECT read_only FROM connections ORDER BY name DESC LIMIT 1"), c.expect);
  }
}

// One bad element must not stop the rest. The first four cannot be read as connections: a missing
// config, a null favorite, a type in the wrong letter case, and a plain string. "no-host" can be
// read but is refused on creation. "fine" shows that a null is accepted for notes, though not for
// favorite.
TEST_F(TransferTest, BadElementsAndFailedCreatesBecomeWarnings) {
  const Json payload = {{"connections", Json::parse(R"([
      {"name":"no-config","type":"sqlite"},
      {"name":"null-fav","type":"sqlite","config":{"type":"sqlite","filePath":"/a"},"favorite":null},
      {"name":"bad-type","type":"SQLite","config":{"type":"sqlite","filePath":"/a"}},
      "not an object",
      {"name":"no-host","type":"mysql","config":{"type":"mysql"}},
      {"name":"fine","type":"sqlite","config":{"type":"sqlite","filePath":"/a"},"favorite":true,"notes":null}])")}};
  const auto summary = import_payload(payload, ImportConflictStrategy::Skip);
  EXPECT_EQ(summary.connections_imported, 1u);
  EXPECT_EQ(summary.connections_skipped, 5u);
  ASSERT_EQ(summary.warnings.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(summary.warnings[i], "Skipped invalid connection (missing required fields)");
  // A refused creation is reported with the connection's name and the reason, unlike elements that
  // could not be read and get one fixed text.
  EXPECT_EQ(summary.warnings[4], "Failed to import \"no-host\": Host is required");
  EXPECT_EQ(names(), "fine");
}


// A store failure part-way through the file keeps none of the new connections: the
// catalogue is never left holding half an import.
TEST_F(TransferTest, AStoreFailurePartWayKeepsNoneOfTheNewConnections) {
  connection("before");
  // The trigger refuses only the third connection, so the failure comes when two have been handled
  // and two are still to come.
  db.exec("CREATE TRIGGER refuse_third BEFORE INSERT ON connections WHEN NEW.name = 'c3' "
          "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END;");
  Json list = Json::array();
  for (int i = 1; i <= 5; ++i) {
    list.push_back({{"name", "c" + std::to_string(i)},
                    {"type", "sqlite"},
                    {"config", {{"type", "sqlite"}, {"filePath", "/f" + std::to_string(i)}}}});
  }
  // A store failure ends the import with an exception, where a connection refused by validation
  // only adds a warning.
  EXPECT_THROW(import_payload({{"connections", list}}, ImportConflictStrategy::KeepBoth), AppError);
  EXPECT_EQ(names(), "before");
  db.exec("DROP TRIGGER refuse_third;");
  EXPECT_EQ(import_payload({{"connections", list}}, ImportConflictStrategy::KeepBoth).connections_imported, 5u);
  // KeepBoth would have numbered any name still taken, so plain c1 and c2 prove that the failed
  // attempt left nothing behind.
  EXPECT_EQ(names(), "before,c1,c2,c3,c4,c5");
}

}  // namespace
}  // namespace quorvelin::services::connections

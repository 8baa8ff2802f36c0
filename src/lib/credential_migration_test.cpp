/*
 * Runs the credential migration against an in-memory store and checks the rows and metadata it
 * leaves. Each test seeds plain configurations through SQL, calls `migrate_credentials`, then
 * reads the tables back directly, so the assertions see stored text and not what `Storage` would
 * return. The cases cover a first and a repeated run, a store already marked, a row that cannot be
 * read, and a missing cipher.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "base/error/app_error.h"
#include "base/crypto/credential_encryptor.h"
#include "base/store/migrations.h"
#include "base/store/storage.h"

namespace quorvelin::lib {
namespace {

using nlohmann::ordered_json;

class CredentialMigrationTest : public ::testing::Test {
 protected:
  // Every call opens a new, empty in-memory database, which a test may use to start over midway.
  // The schema migrations must run first, because the helpers and the credential migration use
  // their tables.
  void SetUp() override {
    connection_ = open_store(":memory:");
    std::ostringstream quiet;
    run_migrations(*connection_, quiet);
    CipherKey key;
    key.data()[0] = 42;
    cipher_ = make_credential_encryptor(key);
    storage_ = std::make_shared<Storage>(connection_, cipher_);
  }

  // Writes past `Storage`, so the configuration is stored exactly as given. The id doubles as the
  // name.
  void add_connection(const std::string& id, const std::string& config) {
    auto guard = connection_->lock();
    Statement insert(guard.db(),
                     "INSERT INTO connections (id, name, database_type, config, created_at, updated_at) "
                     "VALUES (?1, ?1, 'postgresql', ?2, 't', 't')");
    insert.bind(1, id).bind(2, config);
    insert.run();
  }

  std::string config_of(const std::string& id) {
    auto guard = connection_->lock();
    Statement query(guard.db(), "SELECT config FROM connections WHERE id = ?1");
    query.bind(1, id);
    EXPECT_TRUE(query.step());
    return query.column_text(0);
  }

  // An absent row gives nullopt, which lets a test tell "never written" from an empty value.
  std::optional<std::string> meta(const std::string& key) {
    auto guard = connection_->lock();
    Statement query(guard.db(), "SELECT value FROM encryption_meta WHERE key = ?1");
    query.bind(1, key);
    if (!query.step()) return std::nullopt;
    return query.column_text(0);
  }

  std::shared_ptr<StoreConnection> connection_;
  std::shared_ptr<const CredentialEncryptor> cipher_;
  std::shared_ptr<Storage> storage_;
};

// Holds two secrets, the password and a connection string that embeds it. It is written without
// spaces, as `dump()` writes JSON, so it can be compared as text.
const char* kPlainConfig =
    R"({"type":"postgresql","host":"h","auth":{"type":"password","username":"u","password":"pw"},"connectionString":"postgres://u:pw@h/db","mcpExposed":false})";

TEST_F(CredentialMigrationTest, EnciphersEveryStoredSecretOnce) {
  add_connection("a", kPlainConfig);
  add_connection("b", R"({"type":"sqlite","filePath":"/x.db"})");
  storage_->migrate_credentials();

  const auto sealed = ordered_json::parse(config_of("a"));
  EXPECT_TRUE(sealed["auth"]["password"].get<std::string>().starts_with("enc:v2:"));
  EXPECT_TRUE(sealed["connectionString"].get<std::string>().starts_with("enc:v2:"));
  // Equal text shows that member order and the members that are not secret survive the round trip.
  EXPECT_EQ(cipher_->decrypt_config(sealed).dump(), kPlainConfig);
  // A configuration without secrets comes back unchanged, byte for byte.
  EXPECT_EQ(config_of("b"), R"({"type":"sqlite","filePath":"/x.db"})");
  EXPECT_EQ(meta("credentials_migrated"), "true");
  ASSERT_TRUE(storage_->read_verification_token());
  EXPECT_TRUE(cipher_->verify_token(*storage_->read_verification_token()));

  const std::string after_first = config_of("a");
  storage_->migrate_credentials();
  EXPECT_EQ(config_of("a"), after_first) << "a second run must not encipher again";
}

TEST_F(CredentialMigrationTest, AlreadyMigratedStoreIsLeftAlone) {
  add_connection("a", kPlainConfig);
  {
    // The guard ends with this block, before the migration takes the lock itself.
    auto guard = connection_->lock();
    std::string error;
    ASSERT_EQ(exec_batch(guard.db(),
                         "INSERT INTO encryption_meta (key, value) VALUES ('credentials_migrated', 'true')",
                         error),
              SQLITE_OK);
  }
  storage_->migrate_credentials();
  EXPECT_EQ(config_of("a"), kPlainConfig);
  // The token is written only in the branch that migrates, so its absence shows that the branch
  // was skipped.
  EXPECT_FALSE(meta("verification_token"));
}

TEST_F(CredentialMigrationTest, UnreadableConfigRollsEverythingBack) {
  struct Case {
    const char* config;
    std::string message;
  };
  // One case each for broken JSON, a wrong type and a missing member. Columns count from 1:
  // `{"host":"no type"}` is 18 characters long, so the missing `type` is reported at its closing
  // brace, column 18.
  const Case cases[] = {
      {"{not json",
       "Failed to parse config for connection z: key must be a string at line 1 column 3"},
      {R"({"type":"postgresql","auth":{"password":7}})",
       "Failed to parse config for connection z: invalid type: integer `7`, expected a string at line 1 column 41"},
      {R"({"host":"no type"})", "Failed to parse config for connection z: missing field `type` at line 1 column 18"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    // A fresh database for each case lets the ids "a" and "z" be inserted again.
    SetUp();
    add_connection("a", kPlainConfig);
    add_connection("z", c.config);
    try {
      storage_->migrate_credentials();
      ADD_FAILURE() << "expected ENC_006";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "ENC_006");
      EXPECT_EQ(e.message(), c.message);
    }
    EXPECT_EQ(config_of("a"), kPlainConfig) << "no row keeps a half-done change";
    EXPECT_FALSE(meta("credentials_migrated"));
    EXPECT_FALSE(meta("verification_token"));
  }
}

TEST_F(CredentialMigrationTest, WithoutACipherNothingRuns) {
  add_connection("a", kPlainConfig);
  // Shares the fixture's connection, so `config_of` and `meta` look at the same database this
  // handle would have changed.
  Storage plain(connection_, nullptr);
  plain.migrate_credentials();
  EXPECT_EQ(config_of("a"), kPlainConfig);
  EXPECT_FALSE(meta("credentials_migrated"));
}

}  // namespace
}  // namespace quorvelin::lib

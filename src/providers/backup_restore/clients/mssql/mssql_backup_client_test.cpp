/*
 * Pins the exact strings and answers of the SQL Server backup client: which hosts count as local,
 * how a target database is chosen, the BACKUP text for given options, and the fixed format and
 * support answers. The static helpers are called directly, and only the last test builds a client.
 * Refusals go through one helper that turns a thrown error into text, so code and message are
 * compared together.
 */
#include "providers/backup_restore/clients/mssql/mssql_backup_client.h"

#include <gtest/gtest.h>

#include "base/error/app_error.h"

namespace quorvelin::providers::backup_restore {
namespace {

// Joins code and message with a space, as in "CONN_001 MSSQL ...". A call that throws nothing
// yields "(no error)", which matches no expected text, so a lost check fails the test. Exceptions
// of other types pass through.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const lib::AppError& e) {
    return e.code() + " " + e.message();
  }
  return "(no error)";
}

TEST(MssqlBackupClient, LocalHostsAndStems) {
  for (const char* host : {"localhost", "127.0.0.1", "0.0.0.0", "::1", ""}) EXPECT_TRUE(MssqlBackupClient::is_local_host(host)) << host;
  for (const char* host : {"LOCALHOST", "[::1]", "10.0.0.5", "db.example.com", "127.0.0.2"}) {
    EXPECT_FALSE(MssqlBackupClient::is_local_host(host)) << host;
  }
  EXPECT_EQ(MssqlBackupClient::file_stem("my db!"), "my_db_");
  EXPECT_EQ(MssqlBackupClient::file_stem("Sales-2024"), "Sales-2024");
  EXPECT_EQ(MssqlBackupClient::file_stem("é"), "__");  // each byte of a non-ASCII letter
  EXPECT_EQ(MssqlBackupClient::file_stem(""), "restore");
}

TEST(MssqlBackupClient, TargetDatabaseNeverFallsBackFromAnEmptyName) {
  domain::ConnectionConfig with_db;
  with_db.database = "shop";
  EXPECT_EQ(MssqlBackupClient::target_database("sales", with_db), "sales");
  EXPECT_EQ(MssqlBackupClient::target_database(std::nullopt, with_db), "shop");
  const std::string none = "BACKUP_001 MSSQL backup requires a target database; none was selected";
  // An empty requested name is refused even though the connection names "shop"; only an absent one
  // (nullopt) falls back to the connection.
  EXPECT_EQ(error_of([&] { MssqlBackupClient::target_database("", with_db); }), none);
  EXPECT_EQ(error_of([] { MssqlBackupClient::target_database(std::nullopt, {}); }), none);
  domain::ConnectionConfig empty_db;
  empty_db.database = "";
  EXPECT_EQ(error_of([&] { MssqlBackupClient::target_database(std::nullopt, empty_db); }), none);
}

TEST(MssqlBackupClient, BackupStatementsStartAFreshSetInOneWithList) {
  // Type and algorithm stay at their defaults here, which the expected SQL shows to be a server
  // certificate and AES_256.
  br::MssqlBackupOptions cert;
  cert.encryption = true;
  cert.encryption_certificate = "Backup]Cert";
  br::MssqlBackupOptions key;
  key.encryption = true;
  key.encryptor_type = br::MssqlEncryptorType::Key;
  key.encryption_algorithm = br::MssqlEncryptionAlgorithm::Aes128;
  key.encryption_key = "k1";
  br::MssqlBackupOptions plain;
  // A certificate name alone adds no ENCRYPTION clause while the encryption flag is unset.
  plain.encryption_certificate = "ignored";
  struct Case {
    std::optional<br::MssqlBackupOptions> options;
    const char* sql;
  };
  const Case cases[] = {
      {std::nullopt, "BACKUP DATABASE [a]]b] TO DISK = N'/b/O''Neil.bak' WITH INIT"},
      {plain, "BACKUP DATABASE [a]]b] TO DISK = N'/b/O''Neil.bak' WITH INIT"},
      {cert, "BACKUP DATABASE [a]]b] TO DISK = N'/b/O''Neil.bak' WITH INIT, ENCRYPTION (ALGORITHM = AES_256, "
             "SERVER CERTIFICATE = [Backup]]Cert])"},
      {key, "BACKUP DATABASE [a]]b] TO DISK = N'/b/O''Neil.bak' WITH INIT, ENCRYPTION (ALGORITHM = AES_128, "
            "SERVER ASYMMETRIC KEY = [k1])"},
  };
  // The name and path each hold a character that needs doubling: "a]b" becomes [a]]b] and O'Neil
  // becomes O''Neil.
  for (const auto& c : cases) EXPECT_EQ(MssqlBackupClient::backup_statement("a]b", "/b/O'Neil.bak", c.options), c.sql);

  const std::string missing =
      "BACKUP_001 MSSQL backup encryption is enabled but no encryptor certificate/key name was provided";
  key.encryption_key = "";
  EXPECT_EQ(error_of([&] { MssqlBackupClient::backup_statement("d", "/p", key); }), missing);
  key.encryption_key = std::nullopt;
  // The encryptor type is still Key, so a filled certificate name does not stand in for the
  // missing key name.
  key.encryption_certificate = "a cert is not a key";
  EXPECT_EQ(error_of([&] { MssqlBackupClient::backup_statement("d", "/p", key); }), missing);
}

TEST(MssqlBackupClient, FixedAnswers) {
  MssqlBackupClient client;
  EXPECT_EQ(client.detect_format("/b/x.bak"), "bak");
  EXPECT_EQ(client.detect_format("/b/x.BAK"), std::nullopt);
  EXPECT_TRUE(client.capabilities().supports_database_listing);
  EXPECT_EQ(client.capabilities().supported_formats, std::vector<std::string>{"bak"});
  EXPECT_TRUE(client.check_support("sqlserver://sa:pw@127.0.0.1:1433;database=shop").supported);
  const auto remote = client.check_support("sqlserver://sa:pw@10.1.2.3:1433;database=shop");
  EXPECT_FALSE(remote.supported);
  // Finding the prefix at position 0 means the reason starts with it; the rest of the text is left
  // open.
  EXPECT_EQ(remote.reason->rfind("Backup/restore isn't available for a remote SQL Server.", 0), 0u);
  // A wrong scheme throws instead of answering "unsupported".
  EXPECT_EQ(error_of([&] { client.check_support("mssql://h"); }),
            "CONN_001 MSSQL connection string must start with sqlserver://");
}

}  // namespace
}  // namespace quorvelin::providers::backup_restore

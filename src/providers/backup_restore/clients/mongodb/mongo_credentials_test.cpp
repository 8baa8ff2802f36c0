#include "providers/backup_restore/clients/mongodb/mongo_credentials.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/error/app_error.h"
#include "providers/backup_restore/utils/command_builder.h"
#include "providers/backup_restore/clients/mongodb/mongodb_backup_client.h"
#include "support/backup_files.h"
#include "support/test_env.h"

namespace quorvelin::providers::backup_restore {
namespace {

namespace fs = std::filesystem;
using namespace mongo_credentials;

TEST(MongoCredentials, TakesTheSecretsOutOfTheUri) {
  struct Case {
    const char* uri;
    const char* clean;
    std::optional<std::string> password;
    std::optional<std::string> passphrase;
  };
  const Case cases[] = {
      {"mongodb://app%2B1:p%40ss%3Aw@h1:27017,h2/shop?authSource=admin&replicaSet=rs",
       "mongodb://app%2B1@h1:27017,h2/shop?authSource=admin&replicaSet=rs", "p@ss:w", std::nullopt},
      {"mongodb+srv://:secret@cluster.example/", "mongodb+srv://cluster.example/", "secret", std::nullopt},
      {"mongodb://app:@h/", "mongodb://app@h/", "", std::nullopt},
      {"mongodb://app@h/", "mongodb://app@h/", std::nullopt, std::nullopt},
      {"mongodb://h/db?tls=true&TLSCertificateKeyFilePassword=it%27s&authSource=admin",
       "mongodb://h/db?tls=true&authSource=admin", std::nullopt, "it's"},
      {"mongodb://h/?tlsCertificateKeyFilePassword=a&&tlscertificatekeyfilepassword=b", "mongodb://h/", std::nullopt, "b"},
      {"mongodb://h?tlsCertificateKeyFilePassword", "mongodb://h", std::nullopt, ""},
      {"mongodb://u:ab%@h", "mongodb://u@h", "ab%", std::nullopt},       // a lone "%" stays
      {"mongodb://u:%ff%fe@h", "mongodb://u@h", "%ff%fe", std::nullopt},  // not UTF-8 once decoded: kept encoded
      {"mongodb://u:a+b@x@h", "mongodb://u@h", "a+b@x", std::nullopt},    // the last "@" ends the user info
      {"mongodb://h/x?a=1&&b=2", "mongodb://h/x?a=1&&b=2", std::nullopt, std::nullopt},  // untouched without a passphrase
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const auto got = parse_uri(c.uri);
    EXPECT_EQ(got.uri, c.clean);
    EXPECT_EQ(got.password, c.password);
    EXPECT_EQ(got.tls_key_password, c.passphrase);
  }
  try {
    parse_uri("postgres://u:pw@h/db");
    ADD_FAILURE() << "accepted";
  } catch (const lib::AppError& e) {
    EXPECT_EQ(e.code(), "BACKUP_008");
    EXPECT_EQ(e.message(), "Unsupported MongoDB connection URI scheme; expected mongodb:// or mongodb+srv://");
  }
}

TEST(MongoCredentials, FileIsOwnerOnlyHoldsQuotedLinesAndGoesWithItsHandle) {
  testing::TempDir tmp;
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  EXPECT_FALSE(write_config_file(std::nullopt, std::nullopt));
  EXPECT_FALSE(write_config_file("", ""));  // present but empty: no line, no file
  std::string path;
  {
    auto file = write_config_file("it's", "k'ey");
    ASSERT_TRUE(file);
    path = file->path();
    EXPECT_EQ(fs::path(path).parent_path(), tmp.path());
    const std::string name = fs::path(path).filename().string();
    EXPECT_EQ(name.rfind("quorvelin-mongo-", 0), 0u);
    EXPECT_EQ(name.size(), std::string("quorvelin-mongo-").size() + 12 + 5);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(path);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "password: 'it''s'\nsslPEMKeyPassword: 'k''ey'\n");
    auto only_key = write_config_file(std::nullopt, "k");
    std::ifstream in2(only_key->path());
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in2)), std::istreambuf_iterator<char>()), "sslPEMKeyPassword: 'k'\n");
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  if (old) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");

  EXPECT_EQ(shell_args("mongodb://u@h/", true, "print(1)"),
            (std::vector<std::string>{"mongodb://u@h/", "--password", "--quiet", "--eval", "print(1)"}));
  EXPECT_EQ(shell_args("mongodb://h/", false, "x"), (std::vector<std::string>{"mongodb://h/", "--quiet", "--eval", "x"}));
}

TEST(MongoFiles, ReadsTheSourceDatabaseOfPlainAndGzippedArchives) {
  testing::TempDir tmp;
  // The header names a "db" of its own that must not be taken for the namespace's.
  const std::string archive = std::string("\x6d\xe2\x99\x81", 4) + testing::bson_strings({{"version", "0.1"}, {"db", "header"}}) +
                              testing::bson_strings({{"db", "shop"}, {"collection", "c"}, {"metadata", "{}"}});
  auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(tmp / name, std::ios::binary) << bytes;
    return (tmp / name).string();
  };
  const auto plain = write("a.archive", archive);
  const auto gz = (tmp / "a.archive.gz").string();
  gzFile f = gzopen(gz.c_str(), "wb");
  gzwrite(f, archive.data(), static_cast<unsigned>(archive.size()));
  gzclose(f);
  EXPECT_EQ(command_builder::archive_database(plain), "shop");
  EXPECT_EQ(command_builder::archive_database(gz), "shop");
  EXPECT_TRUE(command_builder::is_gzip_file(gz));
  EXPECT_FALSE(command_builder::is_gzip_file(plain));
  EXPECT_EQ(command_builder::archive_database(write("short", "12345678")), std::nullopt);
  EXPECT_EQ(command_builder::archive_database(write("no-db", std::string("\x6d\xe2\x99\x81", 4) + testing::bson_strings({{"v", "1"}}) +
                                                         testing::bson_strings({{"collection", "c"}}))),
            std::nullopt);
  // A length running past the bytes read.
  EXPECT_EQ(command_builder::archive_database(write("cut", archive.substr(0, archive.find("shop") + 2))), std::nullopt);
  EXPECT_EQ(command_builder::archive_database((tmp / "missing").string()), std::nullopt);
  EXPECT_EQ(command_builder::archive_database(tmp.path().string()), std::nullopt);
  EXPECT_FALSE(command_builder::is_gzip_file(write("one", "\x1f")));
}

TEST(MongodbBackupClient, RestorePercentAndFormats) {
  EXPECT_EQ(MongodbBackupClient::restore_percent(0), 0.0f);
  EXPECT_NEAR(MongodbBackupClient::restore_percent(1), 22.846, 0.01);
  EXPECT_NEAR(MongodbBackupClient::restore_percent(2), 37.125, 0.01);
  EXPECT_NEAR(MongodbBackupClient::restore_percent(10), 74.25, 0.01);
  EXPECT_LE(MongodbBackupClient::restore_percent(100000), 99.0f);
  testing::TempDir tmp;
  fs::create_directories(tmp / "x.bson");
  MongodbBackupClient client(nullptr);
  EXPECT_EQ(client.detect_format((tmp / "x.bson").string()), "directory");
  EXPECT_EQ(client.detect_format((tmp / "y.bson").string()), "bson");
  EXPECT_EQ(client.detect_format((tmp / "x.gz").string()), "archive");
}

}  // namespace
}  // namespace quorvelin::providers::backup_restore

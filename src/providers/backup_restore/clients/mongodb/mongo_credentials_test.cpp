/*
 * Checks the handling of MongoDB secrets, the sweep of leftover credentials files, the reading of
 * archive headers and two pure helpers of the backup client. The tests work on real files in a
 * temporary folder and start no MongoDB tool. Two of them point TMPDIR at that folder, because
 * credentials_dir takes its location from the environment, and put the old value back afterwards.
 */
#include "providers/backup_restore/clients/mongodb/mongo_credentials.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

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

// Each case gives a URI, the URI expected back and the two secrets. nullopt means the secret was
// absent, while "" means it was present but empty, as in "app:@h".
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
    // Names the failing URI in the output, since all cases share the same three expectations.
    SCOPED_TRACE(c.uri);
    const auto got = parse_uri(c.uri);
    EXPECT_EQ(got.uri, c.clean);
    EXPECT_EQ(got.password, c.password);
    EXPECT_EQ(got.tls_key_password, c.passphrase);
  }
  try {
    parse_uri("postgres://u:pw@h/db");
    // Reached only when no exception came, so a scheme that is wrongly accepted fails the test.
    ADD_FAILURE() << "accepted";
  } catch (const lib::AppError& e) {
    EXPECT_EQ(e.code(), "BACKUP_008");
    EXPECT_EQ(e.message(), "Unsupported MongoDB connection URI scheme; expected mongodb:// or mongodb+srv://");
  }
}

// Covers the whole life of a file: none without secrets, then its folder, name, mode and content,
// and its removal at the end of the inner scope.
TEST(MongoCredentials, FileIsOwnerOnlyHoldsQuotedLinesAndGoesWithItsHandle) {
  testing::TempDir tmp;
  const char* old = std::getenv("TMPDIR");
  // The value is copied because a later setenv may invalidate the pointer from getenv. The pointer
  // itself is used afterwards only to tell an unset variable from an empty one.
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
    // The 12 random characters and the 5 of ".yaml" follow the prefix; the sweep relies on this
    // length.
    EXPECT_EQ(name.size(), std::string("quorvelin-mongo-").size() + 12 + 5);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(path);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The reader opens the file while the handle still holds its lock: flock is advisory, so a
    // tool can read the file in the same way.
    EXPECT_EQ(content, "password: 'it''s'\nsslPEMKeyPassword: 'k''ey'\n");
    // With the password missing its line is left out altogether, rather than written empty.
    auto only_key = write_config_file(std::nullopt, "k");
    std::ifstream in2(only_key->path());
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in2)), std::istreambuf_iterator<char>()), "sslPEMKeyPassword: 'k'\n");
  }
  EXPECT_FALSE(fs::exists(path));
  // An empty folder shows that the second file, from only_key, went with its handle too.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  if (old) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");

  // The password never shows up among the arguments; only the bare option does, and only when
  // asked for.
  EXPECT_EQ(shell_args("mongodb://u@h/", true, "print(1)"),
            (std::vector<std::string>{"mongodb://u@h/", "--password", "--quiet", "--eval", "print(1)"}));
  EXPECT_EQ(shell_args("mongodb://h/", false, "x"), (std::vector<std::string>{"mongodb://h/", "--quiet", "--eval", "x"}));
}

// A file whose writer died holds its secret and no lock: only such files of our
// naming go; files in use, still empty, links and other names stay.
TEST(MongoCredentials, StaleFilesOfKilledProcessesGoAndNothingElse) {
  testing::TempDir tmp;
  // Writes a file without taking a lock, which is the state a killed writer leaves behind.
  const auto put = [&](const std::string& name, const std::string& content) {
    std::ofstream(tmp.path() / name, std::ios::binary) << content;
    return tmp.path() / name;
  };
  const fs::path stale = put("quorvelin-mongo-AbCdEf012345.yaml", "password: 'left'\n");
  // "BeingWritten" has 12 letters, so the name fits the pattern and only the zero size protects
  // the file. The three files after it are kept because of their middle part, suffix and prefix in
  // turn.
  put("quorvelin-mongo-BeingWritten.yaml", "");
  put("quorvelin-mongo-short.yaml", "password: 'x'\n");
  put("quorvelin-mongo-AbCdEf012345.yml", "password: 'x'\n");
  put("other-AbCdEf012345.yaml", "password: 'x'\n");
  const fs::path outside = put("outside", "password: 'outside'\n");
  // Link and directory also carry fitting 12-character names, so it is their file type that has to
  // save them: the link fails to open, and the directory is not a regular file.
  fs::create_symlink(outside, tmp.path() / "quorvelin-mongo-LinkLinkLink.yaml");
  fs::create_directory(tmp.path() / "quorvelin-mongo-Directory012.yaml");
  // Another process's file in use: its lock is held on another open file.
  const fs::path held = put("quorvelin-mongo-HeldHeldHeld.yaml", "password: 'held'\n");
  const int holder = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // An flock lock belongs to the open file description, so the sweep's own open of the same path
  // conflicts with it even within one process.
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  std::set<std::string> before;
  {
    auto live = write_config_file("live", std::nullopt);  // this process's, in use
    ASSERT_TRUE(live);
    // The snapshot is taken after the live file was written, so that file is among the names
    // expected to survive.
    for (const auto& e : fs::directory_iterator(tmp.path())) before.insert(e.path().filename().string());
    remove_stale_files(credentials_dir());
    std::set<std::string> after;
    for (const auto& e : fs::directory_iterator(tmp.path())) after.insert(e.path().filename().string());
    // The expected result is the old listing less the one stale file, so a wrong removal and a
    // missed one both fail the comparison.
    before.erase(stale.filename().string());
    EXPECT_EQ(after, before);
    EXPECT_TRUE(fs::exists(live->path()));
  }
  if (old) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  ::close(holder);
  EXPECT_FALSE(fs::exists(stale));
  // Once its holder has gone, the held file is stale too.
  remove_stale_files(tmp.path().string());
  // Closing the holder dropped its lock, the only thing that had kept this file.
  EXPECT_FALSE(fs::exists(held));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "quorvelin-mongo-Directory012.yaml"));
}

// Builds small archives by hand: four leading bytes, a header document, then a namespace document.
// The plain and the gzipped copy hold the same bytes and must give the same name.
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
  // Eight bytes are one short of the minimum of 9.
  EXPECT_EQ(command_builder::archive_database(write("short", "12345678")), std::nullopt);
  // A well-formed archive whose namespace document has no "db" gives none rather than the value of
  // some other field.
  EXPECT_EQ(command_builder::archive_database(write("no-db", std::string("\x6d\xe2\x99\x81", 4) + testing::bson_strings({{"v", "1"}}) +
                                                         testing::bson_strings({{"collection", "c"}}))),
            std::nullopt);
  // A length running past the bytes read.
  EXPECT_EQ(command_builder::archive_database(write("cut", archive.substr(0, archive.find("shop") + 2))), std::nullopt);
  // Neither a missing file nor a directory is an error here; both simply give no name.
  EXPECT_EQ(command_builder::archive_database((tmp / "missing").string()), std::nullopt);
  EXPECT_EQ(command_builder::archive_database(tmp.path().string()), std::nullopt);
  // The first gzip byte alone is not enough, since both must be read.
  EXPECT_FALSE(command_builder::is_gzip_file(write("one", "\x1f")));
}

TEST(MongodbBackupClient, RestorePercentAndFormats) {
  EXPECT_EQ(MongodbBackupClient::restore_percent(0), 0.0f);
  // For one collection 1 - 1/1.3 is about 0.2308, times 99 about 22.846; for two, 1 - 1/1.6 =
  // 0.375 gives 37.125.
  EXPECT_NEAR(MongodbBackupClient::restore_percent(1), 22.846, 0.01);
  EXPECT_NEAR(MongodbBackupClient::restore_percent(2), 37.125, 0.01);
  EXPECT_NEAR(MongodbBackupClient::restore_percent(10), 74.25, 0.01);
  EXPECT_LE(MongodbBackupClient::restore_percent(100000), 99.0f);
  testing::TempDir tmp;
  // The directory is named like a BSON file to show that being a directory outweighs the
  // extension. The other two paths do not exist, so they are judged by name alone.
  fs::create_directories(tmp / "x.bson");
  // detect_format does not use the tool manager, so a null one is enough.
  MongodbBackupClient client(nullptr);
  EXPECT_EQ(client.detect_format((tmp / "x.bson").string()), "directory");
  EXPECT_EQ(client.detect_format((tmp / "y.bson").string()), "bson");
  EXPECT_EQ(client.detect_format((tmp / "x.gz").string()), "archive");
}

}  // namespace
}  // namespace quorvelin::providers::backup_restore

/*
 * Checks the URL splitter, the placing of MySQL arguments and the archive reader, mostly through
 * tables of input and expected result. The archive tests build their input byte by byte: le32
 * feeds bson_string and bson_doc, archive joins these into a small dump, and the ArchiveFiles
 * fixture writes it to disk plain or gzipped. Malformed cases are made by cutting or altering the
 * same pieces.
 */
#include "providers/backup_restore/utils/command_builder.h"

#include <zlib.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace quorvelin::providers::backup_restore::command_builder {
namespace {

// Each row pins one rule of the splitter, among them that a port which is too large, empty, signed
// with minus or followed by letters becomes 3306 while the host and database are still read.
TEST(ParseMysqlUrl, SplitsEveryPartAsWritten) {
  struct Case {
    std::string url;
    MysqlUrlParts want;
  };
  const std::vector<Case> cases = {
      {"mysql://root:pw@db.local:3307/shop", {"db.local", 3307, "root", "pw", "shop"}},
      {"mariadb://root:pw@db.local/shop", {"db.local", 3306, "root", "pw", "shop"}},
      {"root@db.local:3310", {"db.local", 3310, "root", "", ""}},
      // The last "@" ends the user-info, the first ":" inside it ends the user.
      {"mysql://u:p@ss:w@rd@h:1/d", {"h", 1, "u", "p@ss:w@rd", "d"}},
      // Percent-escapes and a query stay exactly as they were written.
      {"mysql://us%40er:p%3Aw@h/my%20db?ssl=1", {"h", 3306, "us%40er", "p%3Aw", "my%20db?ssl=1"}},
      {"mysql://h:99999/d", {"h", 3306, "", "", "d"}},
      {"mysql://h:+3308/d", {"h", 3308, "", "", "d"}},
      {"mysql://h:/d", {"h", 3306, "", "", "d"}},
      {"mysql://h:12ab/d", {"h", 3306, "", "", "d"}},
      {"mysql://h:-1/d", {"h", 3306, "", "", "d"}},
      {"mysql://u@[::1]:3307/d", {"[::1]", 3307, "u", "", "d"}},
      {"mysql://u@[::1]/d", {"[::1]", 3306, "u", "", "d"}},
      {"mysql://@h/d", {"h", 3306, "", "", "d"}},
      {"mysql://u:@h", {"h", 3306, "u", "", ""}},
      {"mysql://h/a/b", {"h", 3306, "", "", "a/b"}},
      // Another scheme is not ours to strip: it is read whole.
      {"postgres://h", {"postgres", 3306, "", "", "/h"}},
      {"", {"", 3306, "", "", ""}},
  };
  // The fields are compared one by one so that a failure shows which part differs, with the URL
  // beside it.
  for (const auto& c : cases) {
    const auto got = parse_mysql_url(c.url);
    EXPECT_EQ(got.host, c.want.host) << c.url;
    EXPECT_EQ(got.port, c.want.port) << c.url;
    EXPECT_EQ(got.user, c.want.user) << c.url;
    EXPECT_EQ(got.password, c.want.password) << c.url;
    EXPECT_EQ(got.database, c.want.database) << c.url;
  }
}

TEST(MysqlArgs, PasswordGoesToTheEnvironmentAndTlsAfterTheProtocol) {
  using Args = std::vector<std::string>;
  const Args tls = {"--ssl-mode=VERIFY_CA", "--ssl-ca=/ca.pem"};
  struct Case {
    Args arguments;
    MysqlToolFacts facts;
    Args want;
    std::optional<std::string> password;
  };
  // The first row holds "--protocol=TCP" twice: the TLS options must follow the first one and
  // appear once. The others cover a list without that option, an empty list, and no TLS options at
  // all.
  const std::vector<Case> cases = {
      {{"-h", "db", "--protocol=TCP", "-u", "root", "--protocol=TCP"},
       {"s3cret", tls},
       {"-h", "db", "--protocol=TCP", "--ssl-mode=VERIFY_CA", "--ssl-ca=/ca.pem", "-u", "root", "--protocol=TCP"},
       "s3cret"},
      {{"-h", "db", "-u", "root"}, {"", tls}, {"--ssl-mode=VERIFY_CA", "--ssl-ca=/ca.pem", "-h", "db", "-u", "root"},
       std::nullopt},
      {{}, {"pw", tls}, tls, "pw"},
      {{"--protocol=TCP"}, {"pw", {}}, {"--protocol=TCP"}, "pw"},
  };
  for (const auto& c : cases) {
    auto arguments = c.arguments;
    // The unrelated LANG entry shows that the existing environment is added to, not replaced.
    std::map<std::string, std::string> environment = {{"LANG", "C"}};
    mysql_args(arguments, environment, c.facts);
    EXPECT_EQ(arguments, c.want);
    if (c.password) {
      EXPECT_EQ(environment.at("MYSQL_PWD"), *c.password);
    } else {
      // An empty password must not create the variable, not even with an empty value.
      EXPECT_FALSE(environment.contains("MYSQL_PWD"));
    }
    EXPECT_EQ(environment.at("LANG"), "C");
    if (!c.facts.password.empty()) {
      // Searches within each argument, so a password embedded in a longer option would be caught
      // as well.
      for (const auto& a : arguments) EXPECT_EQ(a.find(c.facts.password), std::string::npos) << a;
    }
  }
}

// Guards the plain assignment to the map: an insert would keep the old value that is already
// there.
TEST(MysqlArgs, ReplacesAnEarlierPassword) {
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment = {{"MYSQL_PWD", "old"}};
  mysql_args(arguments, environment, {"new", {}});
  EXPECT_EQ(environment.at("MYSQL_PWD"), "new");
}

// Gives each test a temporary folder and two writers that return the path of the finished file.
class ArchiveFiles : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    const auto path = (dir_ / name).string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed out.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string write_gzip(const std::string& name, const std::string& bytes) {
    const auto path = (dir_ / name).string();
    gzFile file = gzopen(path.c_str(), "wb");
    gzwrite(file, bytes.data(), static_cast<unsigned>(bytes.size()));
    // Closing writes out the rest of the compressed stream; without it the file would be
    // incomplete when read back.
    gzclose(file);
    return path;
  }
  testing::TempDir dir_;
};

// The inverse of the reader's function of the same name: lowest byte first, so 5 becomes 05 00 00
// 00.
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8 & 0xff), static_cast<char>(v >> 16 & 0xff),
          static_cast<char>(v >> 24 & 0xff)};
}

// One BSON string element.
std::string bson_string(const std::string& key, const std::string& value) {
  // The length counts the closing zero, so "shop" is stored with 5. The zero bytes are built as
  // one-character strings because appending a "\0" literal would add nothing.
  return "\x02" + key + std::string(1, '\0') + le32(static_cast<std::uint32_t>(value.size() + 1)) + value +
         std::string(1, '\0');
}

// The 5 extra bytes are the four of the length itself and the closing zero, so an empty document
// is 05 00 00 00 00.
std::string bson_doc(const std::string& elements) {
  return le32(static_cast<std::uint32_t>(elements.size() + 5)) + elements + std::string(1, '\0');
}

// What mongodump writes first: its magic number, the header document (which
// itself names a "db"-like key that must not be taken), then one document per
// collection whose "db" names the database.
std::string archive(const std::string& db) {
  // If "from-header" ever came back, the scan would have started inside the header instead of
  // behind it.
  return std::string("\x6d\xe2\x99\x81", 4) +
         bson_doc(bson_string("concurrent_collections", "4") + bson_string("db", "from-header")) +
         bson_doc(bson_string("db", db) + bson_string("collection", "orders"));
}

TEST_F(ArchiveFiles, GzipIsKnownByItsFirstTwoBytes) {
  EXPECT_TRUE(is_gzip_file(write_gzip("a.gz", "hello")));
  // Two bytes are enough; the rest of the file need not be a valid gzip stream.
  EXPECT_TRUE(is_gzip_file(write("magic", "\x1f\x8b")));
  EXPECT_FALSE(is_gzip_file(write("one", "\x1f")));
  EXPECT_FALSE(is_gzip_file(write("empty", "")));
  // The right bytes in the wrong order must not match.
  EXPECT_FALSE(is_gzip_file(write("plain", "\x8b\x1f rest")));
  EXPECT_FALSE(is_gzip_file((dir_ / "missing").string()));
  EXPECT_FALSE(is_gzip_file(dir_.path().string()));
}

TEST_F(ArchiveFiles, DatabaseIsReadFromPlainAndGzippedArchives) {
  EXPECT_EQ(archive_database(write("shop.archive", archive("shop"))), "shop");
  EXPECT_EQ(archive_database(write_gzip("shop.archive.gz", archive("shop"))), "shop");
  // The length is in bytes, not letters: the name has five letters but six bytes in UTF-8, so 7 is
  // stored.
  EXPECT_EQ(archive_database(write("utf8", archive("läden"))), "läden");
  // Anything past the first 8 KiB is never looked at.
  const std::string header = std::string("\x6d\xe2\x99\x81", 4) + bson_doc(bson_string("pad", std::string(9000, 'x')));
  // The header alone is over 9000 bytes, so the computed start lies beyond the 8192 bytes read and
  // the first bounds check answers none.
  EXPECT_EQ(archive_database(write("late", header + bson_doc(bson_string("db", "late")))), std::nullopt);
}

TEST_F(ArchiveFiles, MalformedArchivesNameNoDatabase) {
  const std::string full = archive("shop");
  const std::string magic("\x6d\xe2\x99\x81", 4);
  // The rows stop at different checks. The first is under 9 bytes; the second has a header length
  // near 2^32 that must not wrap; "abc" leaves 3 bytes where 4 are needed; and "name cut off"
  // announces 50, so 49 bytes are wanted and 4 are there.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"eight bytes", full.substr(0, 8)},
      {"header longer than the file", magic + le32(0xfffffff0) + "xxxxxxxx"},
      {"less than 4 bytes after the header", magic + bson_doc("") + "abc"},
      {"no db element", magic + bson_doc("") + bson_doc(bson_string("collection", "orders"))},
      {"empty name", magic + bson_doc("") + bson_doc(bson_string("db", ""))},
      {"zero length", magic + bson_doc("") + "\x02" "db" + std::string(1, '\0') + le32(0) + "tail"},
      {"name cut off", magic + bson_doc("") + "\x02" "db" + std::string(1, '\0') + le32(50) + "shop"},
      {"bad utf-8", magic + bson_doc("") + bson_doc(bson_string("db", "\xff\xfe"))},
      {"not an archive", "SQLite format 3\0 and more bytes here"},
  };
  // Each round overwrites the same file, since opening an output stream empties it first.
  for (const auto& [what, bytes] : cases) EXPECT_EQ(archive_database(write("case", bytes)), std::nullopt) << what;
  EXPECT_EQ(archive_database((dir_ / "missing").string()), std::nullopt);
  // A folder gives no archive bytes and must end in none, as the missing file does.
  EXPECT_EQ(archive_database(dir_.path().string()), std::nullopt);
  // A gzip header over a broken stream reads as nothing, not as garbage.
  EXPECT_EQ(archive_database(write("broken.gz", "\x1f\x8b\x08\x00garbage-garbage")), std::nullopt);
}

}  // namespace
}  // namespace quorvelin::providers::backup_restore::command_builder

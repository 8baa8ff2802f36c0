/*
 * Checks how backup and restore requests are read from JSON, how answers are written back, and how
 * file names, connection URLs and UTF-8 bytes are judged. The request tests pass literal JSON text
 * through parser and decoder in one step, then look at the record or at the message of the
 * refusal. The others call the functions directly and compare results, several of them from a
 * table of cases. The tests share no changing state, so their order does not matter.
 */
#include "domain/backup_restore/ports.h"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "domain/backup_restore/url.h"
#include "support/json/decode.h"

namespace quorvelin::domain::backup_restore {
namespace {

namespace json = support::json;

// Parsing and decoding run in one call, so a refusal at either step reaches the test the same way.
BackupConfig backup_of(const std::string& text) { return json::decode<BackupConfig>(json::parse(text)); }
RestoreConfig restore_of(const std::string& text) { return json::decode<RestoreConfig>(json::parse(text)); }

// Gives the detail of the JsonError, or a marker when the request was read. None of the fragments
// expected below occurs in that marker, so a request accepted by mistake fails its case. An
// exception of another type is not caught here.
std::string backup_error(const std::string& text) {
  try {
    backup_of(text);
  } catch (const json::JsonError& e) {
    return e.detail();
  }
  return "(accepted)";
}

// The two required keys without braces: a test opens the object, appends further keys after a
// comma and closes it itself.
constexpr const char* kMinimal = R"("connectionId":"c","outputPath":"/o")";

TEST(BackupConfigReading, MinimalRequestTakesEveryDefault) {
  const auto c = backup_of(std::string("{") + kMinimal + "}");
  EXPECT_EQ(c.connection_id, "c");
  EXPECT_EQ(c.output_path, "/o");
  EXPECT_EQ(c.scope, BackupScope::FullDatabase);
  EXPECT_EQ(c.compression, BackupCompression::None);
  EXPECT_TRUE(c.selected_items.empty());
  // Without its key an engine record stays empty; its own defaults appear once an object is sent,
  // even `{}`.
  EXPECT_FALSE(c.postgres || c.mysql || c.mongodb || c.sqlite || c.redis || c.mssql || c.cockroachdb || c.oracle);
  EXPECT_FALSE(c.server_major);
  EXPECT_FALSE(c.database);
  // An existing output is replaced only when the request says so.
  EXPECT_FALSE(c.overwrite);
  EXPECT_TRUE(backup_of(std::string("{") + kMinimal + R"(,"overwrite":true})").overwrite);
}

TEST(BackupConfigReading, RefusalsCarryTheReadersMessages) {
  const std::string base = std::string("{") + kMinimal;
  struct Case {
    std::string text;
    std::string message_part;
  };
  // Two numbers sit just past their fields: 256 is one more than a std::uint8_t holds (255), and
  // 4294967296 one more than a std::uint32_t holds (4294967295). 4.0 is refused although its value
  // is whole, and null is refused for a list or bool that is not optional.
  const Case cases[] = {
      {R"({"connectionId":"c"})", "missing field `outputPath`"},
      {R"({"outputPath":"/o"})", "missing field `connectionId`"},
      {base + R"(,"selectedItems":null})", "invalid type: null"},
      {base + R"(,"compression":"GZIP"})", "unknown variant `GZIP`"},
      {base + R"(,"postgres":{"parallelJobs":4.0}})", "floating point `4.0`"},
      {base + R"(,"postgres":{"parallelJobs":-1}})", "-1"},
      {base + R"(,"postgres":{"parallelJobs":256}})", "256"},
      {base + R"(,"serverMajor":4294967296})", "4294967296"},
      {base + R"(,"scope":"full_database","scope":"data_only"})", "duplicate field `scope`"},
      {base + R"(,"mysql":{"singleTransaction":null}})", "invalid type: null"},
      {R"("just text")", "invalid type"},
      {base + R"(,"sqlite":{"format":"binary"}})", "unknown variant `binary`"},
      {base + R"(,"overwrite":"yes"})", "invalid type"},
  };
  for (const auto& c : cases) {
    // Only a fragment is compared, so the wording around it may change; a failing case prints the
    // whole message.
    EXPECT_NE(backup_error(c.text).find(c.message_part), std::string::npos) << c.text << " -> " << backup_error(c.text);
  }
}

TEST(BackupConfigReading, OptionRecordsTakeTheirDefaultsAndSkipUnknownKeys) {
  // Null leaves an optional record empty, while `{}` creates it with its defaults. Unknown keys
  // stand between known ones, one with a nested value, so a skip that ended in the wrong place
  // would spoil the keys after it.
  const auto c = backup_of(std::string("{") + kMinimal +
                           R"(,"postgres":null,"redis":{},"mysql":{},"mssql":{"encryption":true},
                           "whatever":[1,{"a":null}],"oracle":{"extra":null},"serverMajor":16,
                           "postgres2":"x","sqlite":{"format":"sql_dump"},"selectedItems":["a","b"],
                           "scope":"selected_tables","compression":"zstd"})");
  EXPECT_FALSE(c.postgres);
  // ASSERT ends the test here when the record is missing, because the next lines dereference the
  // optional.
  ASSERT_TRUE(c.redis);
  EXPECT_EQ(c.redis->method, RedisBackupMethod::KeyLevel);
  EXPECT_FALSE(c.redis->database_number || c.redis->key_pattern || c.redis->key_types);
  EXPECT_TRUE(c.redis->include_ttl);
  ASSERT_TRUE(c.mysql);
  EXPECT_TRUE(c.mysql->single_transaction);
  EXPECT_FALSE(c.mysql->include_routines || c.mysql->include_triggers || c.mysql->include_events ||
               c.mysql->add_drop_database);
  ASSERT_TRUE(c.mssql);
  EXPECT_EQ(c.mssql->encryption_algorithm, MssqlEncryptionAlgorithm::Aes256);
  EXPECT_EQ(c.mssql->encryptor_type, MssqlEncryptorType::Cert);
  ASSERT_TRUE(c.oracle);
  EXPECT_TRUE(c.oracle->include_sequences);
  EXPECT_EQ(c.server_major, 16u);
  EXPECT_EQ(c.sqlite->format, SqliteBackupFormat::SqlDump);
  EXPECT_EQ(c.selected_items, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.scope, BackupScope::SelectedTables);
  EXPECT_EQ(c.compression, BackupCompression::Zstd);

  const auto p = backup_of(std::string("{") + kMinimal + R"(,"postgres":{"parallelJobs":4,"format":"directory"}})");
  EXPECT_EQ(p.postgres->parallel_jobs, 4);
  EXPECT_EQ(p.postgres->format, PgBackupFormat::Directory);
}

TEST(RestoreConfigReading, DefaultsAndRequiredInput) {
  // `outputPath` is no key of a restore request, so it is skipped and the required `inputPath` is
  // still missing.
  EXPECT_THROW(restore_of(R"({"connectionId":"c","outputPath":"/o"})"), json::JsonError);
  const auto r = restore_of(
      R"({"connectionId":"c","inputPath":"/i","mysql":{},"sqlite":{},"cockroachdb":{},"oracle":{"a":1},"redis":{}})");
  EXPECT_TRUE(r.mysql->disable_fk_checks);
  EXPECT_FALSE(r.mysql->force_continue || r.mysql->disable_unique_checks);
  EXPECT_TRUE(r.sqlite->replace_database);
  EXPECT_FALSE(r.sqlite->verify_integrity);
  // `collection` is a plain string, yet its key may be absent: the record then holds an empty
  // string and the request is still read.
  EXPECT_EQ(r.cockroachdb->collection, "");
  EXPECT_FALSE(r.cockroachdb->overwrite);
  // The record has no fields, so its presence is all that can be checked; the key inside it is
  // skipped.
  EXPECT_TRUE(r.oracle.has_value());
  EXPECT_EQ(r.redis->conflict_strategy, RedisConflictStrategy::Replace);
  EXPECT_TRUE(r.redis->restore_ttl);
}

TEST(BackupJson, ResultsAndProgressLeaveAbsentMembersOut) {
  BackupResult r;
  r.success = true;
  r.output_path = "/o";
  r.file_size = 7;
  r.duration_ms = 3;
  // The whole text is compared, which pins the order of the keys as well as their names.
  EXPECT_EQ(r.to_json().dump(), R"({"success":true,"cancelled":false,"outputPath":"/o","fileSize":7,"durationMs":3})");

  BackupProgress p;
  // 75.5 has an exact binary form, so the float prints without stray digits.
  p.percent = 75.5f;
  p.elapsed_ms = 9;
  EXPECT_EQ(p.to_json().dump(), R"({"percent":75.5,"elapsedMs":9,"status":"running"})");
  // JSON has no way to write NaN; the member stays in the text as null instead of being left out.
  p.percent = std::numeric_limits<float>::quiet_NaN();
  p.objects_completed = 1;
  p.status = BackupRunStatus::Cancelled;
  EXPECT_EQ(p.to_json().dump(), R"({"percent":null,"objectsCompleted":1,"elapsedMs":9,"status":"cancelled"})");

  // Unlike the two records above, an absent reason is written as null.
  EXPECT_EQ(BackupSupport{}.to_json().dump(), R"({"supported":true,"reason":null})");
}

// A dot in a folder name does not count, a leading dot starts a hidden name, and letter case is
// kept. The byte 0xFF occurs in no UTF-8 text, so that extension is dropped.
TEST(FileExtension, LastDotOfTheNameOnly) {
  EXPECT_EQ(file_extension("/a.b/c.SQL"), "SQL");
  EXPECT_EQ(file_extension("/a.b/c"), std::nullopt);
  EXPECT_EQ(file_extension("/x/.hidden"), std::nullopt);
  EXPECT_EQ(file_extension("x.tar.gz"), "gz");
  EXPECT_EQ(file_extension("x.\xff"), std::nullopt);
}

TEST(JobUrls, WithDatabaseAndDatabaseFromUrl) {
  struct Case {
    std::string url;
    std::string db;
    std::string expected;
  };
  // The user-info must come back byte for byte, `%40` included, and the slash in `x=/y` must not
  // be taken for the start of the path. A text without "://" comes back unchanged.
  const Case cases[] = {
      {"postgresql://u:p%40w@h:5432/old?sslmode=require&x=/y", "new", "postgresql://u:p%40w@h:5432/new?sslmode=require&x=/y"},
      {"mysql://h:3306", "d", "mysql://h:3306/d"},
      {"mysql://h:3306", "", "mysql://h:3306/"},
      {"mssql://h:1433;encrypt=true", "d", "mssql://h:1433;encrypt=true;database=d"},
      {"mssql://h:1433;a=1;DATABASE=old;b=2", "d", "mssql://h:1433;a=1;database=d;b=2"},
      {"no scheme", "d", "no scheme"},
      {"mongodb://u@a:1,b:2/admin?replicaSet=r", "x", "mongodb://u@a:1,b:2/x?replicaSet=r"},
  };
  for (const auto& c : cases) EXPECT_EQ(url::with_database(c.url, c.db), c.expected) << c.url;

  EXPECT_EQ(url::database_from_url("postgresql://u:p@h/db?x=1"), "db");
  // An empty name counts as none, for the path form and the semicolon form alike.
  EXPECT_EQ(url::database_from_url("postgresql://u:p@h/"), std::nullopt);
  EXPECT_EQ(url::database_from_url("postgresql://h"), std::nullopt);
  EXPECT_EQ(url::database_from_url("mssql://h;Database=x;y=1"), "x");
  EXPECT_EQ(url::database_from_url("mssql://h;database="), std::nullopt);
  EXPECT_EQ(url::database_from_url("plain"), std::nullopt);
}

// The eight-byte ASCII steps must not step over a bad or cut sequence, wherever
// it starts in a word and whatever ASCII surrounds it.
TEST(BackupUtf8, EveryBadSequenceIsFoundAtEveryOffset) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  // The refused ones are a lone continuation byte, a lead byte cut short or followed by ASCII, the
  // surrogate U+D800 (ED A0 80), an overlong slash (C0 AF), a value past U+10FFFF (F4 90 80 80)
  // and a byte UTF-8 never uses.
  const Case cases[] = {
      {"\xC3\xA9", true},         {"\xE2\x82\xAC", true},     {"\xF0\x9F\x98\x80", true},
      {"\x80", false},             {"\xC3", false},              {"\xC3\x28", false},
      {"\xE2\x82", false},        {"\xED\xA0\x80", false},    {"\xC0\xAF", false},
      {"\xF4\x90\x80\x80", false}, {"\xFF", false},
  };
  for (const auto& c : cases) {
    // Offsets 0 to 17 put the sequence at each position of two eight-byte words and just beyond
    // them. The tails let it end the text, or be followed by just under, exactly or just over one
    // word.
    for (std::size_t before = 0; before <= 17; ++before) {
      for (const std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string text = std::string(before, 'a') + std::string(c.bytes) + std::string(after, 'b');
        EXPECT_EQ(is_valid_utf8(text), c.valid) << testing::PrintToString(text);
      }
    }
  }
  // Sixty-four ASCII bytes are eight full words, with no remainder.
  EXPECT_TRUE(is_valid_utf8(std::string(64, 'x')));
  EXPECT_TRUE(is_valid_utf8(""));
}

}  // namespace
}  // namespace quorvelin::domain::backup_restore

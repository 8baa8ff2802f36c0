// A SQLite table holding one value of every storage class in every kind of
// column, edge values included, exported in each format we write and imported
// by our own import into an empty twin in another file: the twin equals the
// source by sqlite3's own .dump and by each cell's class and bytes. The SQL
// export replayed by the sqlite3 client into an empty database equals it too.
#include <sqlite3.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "integration/transfer/transfer_support.h"
#include "support/headless_client.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

void exec(const std::filesystem::path& file, const std::string& text) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error);
  std::string message = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

constexpr const char* kTable =
    "CREATE TABLE every (k INTEGER PRIMARY KEY, i INTEGER, r REAL, n NUMERIC, t TEXT, b BLOB, v, flag BOOLEAN);";

// Each column holds values of other classes than its type names, as SQLite lets
// it: '12abc' and 1.5 in an INTEGER column, text in a BLOB one, 'true' in a
// BOOLEAN one; texts that are not UTF-8 or hold a NUL; blobs in untyped columns.
constexpr const char* kRows = R"SQL(
INSERT INTO every VALUES
 (1, -9223372036854775808, 4.9e-324, 1.5, '007', x'00ff00', 42, 'true'),
 (2, 9223372036854775807, 0.30000000000000004, 12, '', x'', 2.5, 1),
 (3, '12abc', 9e999, 'abc', CAST(x'c328ff' AS TEXT), 'text in a blob column', x'0d0a', 0),
 (4, 1.5, -9e999, NULL, 'a' || char(0) || 'b', 7, NULL, NULL),
 (5, NULL, 1e-300, -3, 'cr' || char(13, 10) || 'lf, "q" ' || char(1), NULL, -7, 'false'),
 (6, 0, 1.7976931348623157e308, 12345678901234567890, 'Grüße 😀', x'c328ff', 'x', 'yes');
)SQL";

// Every cell's class and exact bytes (a real by its 17 digits), row by row.
constexpr const char* kCells =
    "SELECT group_concat(line, char(10)) FROM (SELECT k || ' ' || {} AS line FROM every ORDER BY k)";

std::string cell_list() {
  std::string parts;
  for (const char* c : {"i", "r", "n", "t", "b", "v", "flag"}) {
    if (!parts.empty()) parts += " || ' ' || ";
    parts += fmt::format("CASE typeof({0}) WHEN 'real' THEN 'real:' || printf('%!.17g', {0}) ELSE typeof({0}) || ':' || "
                         "hex({0}) END",
                         c);
  }
  return fmt::format(fmt::runtime(kCells), parts);
}

class SqliteRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = home_.path() / "source.db";
    exec(source_, std::string(kTable) + kRows);
    source_id_ = connect("source", source_);
  }

  std::string connect(const std::string& name, const std::filesystem::path& file) {
    Json data{{"name", name}, {"type", "sqlite"}, {"config", {{"type", "sqlite"}, {"filePath", file.string()}}}};
    auto created = driver_.call("connections_create", Json{{"data", data}});
    EXPECT_TRUE(created.ok) << created.value.dump();
    auto id = created.value.value("id", "");
    EXPECT_TRUE(driver_.call("connections_connect", Json{{"id", id}}).ok);
    return id;
  }

  std::string shell(const std::filesystem::path& file, const std::string& command) {
    auto r = tool({"/usr/bin/sqlite3", file.string(), command}, home_.path());
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  void expect_same(const std::filesystem::path& copy) {
    EXPECT_EQ(shell(copy, cell_list()), shell(source_, cell_list()));
    EXPECT_EQ(shell(copy, ".dump"), shell(source_, ".dump"));
  }

  TempDir home_;
  HeadlessClient driver_{home_.path()};
  std::filesystem::path source_;
  std::string source_id_;
};

TEST_F(SqliteRoundTrip, EveryFormatImportsBackIntoAnEmptyTwin) {
  ASSERT_NE(shell(source_, cell_list()).find("1 integer:"), std::string::npos);
  for (const char* format : {"csv", "json", "sql"}) {
    SCOPED_TRACE(format);
    const auto twin = home_.path() / (std::string("twin-") + format + ".db");
    exec(twin, kTable);
    const auto twin_id = connect(std::string("twin-") + format, twin);
    const auto file = home_.path() / (std::string("every.") + format);
    auto exported = driver_.call("exports_table", Json{{"connectionId", source_id_},
                                                       {"databaseName", "main"},
                                                       {"table", "every"},
                                                       {"format", format},
                                                       {"options", {{"filePath", file.string()}}}});
    ASSERT_TRUE(exported.ok) << exported.value.dump();
    EXPECT_EQ(exported.value, nullptr) << "every value is carried, so nothing is said";
    Json answer;
    if (std::string(format) == "sql") {
      auto imported = driver_.call("imports_from_sql", Json{{"connectionId", twin_id}, {"filePath", file.string()},
                                                            {"database", nullptr}, {"options", nullptr}});
      ASSERT_TRUE(imported.ok) << imported.value.dump();
      answer = imported.value;
    } else {
      Json config{{"connectionId", twin_id}, {"tableName", "every"}, {"filePath", file.string()},
                  {"format", format},        {"options", Json::object()}};
      auto imported = driver_.call(std::string("imports_from_") + format, Json{{"config", config}});
      ASSERT_TRUE(imported.ok) << imported.value.dump();
      answer = imported.value;
    }
    EXPECT_EQ(answer["success"], true) << answer.dump();
    EXPECT_EQ(answer["rowsImported"], 6) << answer.dump();
    expect_same(twin);
  }
}

TEST_F(SqliteRoundTrip, SqlExportReplayedBySqlite3IntoAnEmptyDatabase) {
  const auto file = home_.path() / "every-schema.sql";
  auto exported = driver_.call("exports_table", Json{{"connectionId", source_id_},
                                                     {"databaseName", "main"},
                                                     {"table", "every"},
                                                     {"format", "sql"},
                                                     {"options", {{"filePath", file.string()}, {"includeSchema", true}}}});
  ASSERT_TRUE(exported.ok) << exported.value.dump();
  const auto replay = home_.path() / "replay.db";
  auto r = tool({"/usr/bin/sqlite3", replay.string(), ".read " + file.string()}, home_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  expect_same(replay);

  // The database export, into another empty file.
  const auto dump = home_.path() / "every-db.sql";
  auto whole = driver_.call("exports_database", Json{{"connectionId", source_id_},
                                                     {"databaseName", "main"},
                                                     {"options", {{"filePath", dump.string()}}}});
  ASSERT_TRUE(whole.ok) << whole.value.dump();
  const auto again = home_.path() / "replay-db.db";
  r = tool({"/usr/bin/sqlite3", again.string(), ".read " + dump.string()}, home_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  expect_same(again);
}

// A refused row does not refuse the file: with skipErrors the rest goes in, and
// the answer names the row.
TEST_F(SqliteRoundTrip, SkipErrorsGoesOnAfterARefusedRow) {
  exec(source_, "CREATE TABLE strict_n (k INTEGER PRIMARY KEY, n INTEGER NOT NULL CHECK (typeof(n) = 'integer'));");
  const struct {
    const char* format;
    const char* body;
  } cases[] = {
      {"csv", "k,n\n1,5\n2,1.5\n3,12abc\n4,7\n"},
      {"json", R"([{"k": 1, "n": 5}, {"k": 2, "n": 1.5}, {"k": 3, "n": "12abc"}, {"k": 4, "n": 7}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    exec(source_, "DELETE FROM strict_n");
    const auto file = home_.path() / (std::string("strict.") + c.format);
    write_file(file, c.body);
    Json config{{"connectionId", source_id_}, {"tableName", "strict_n"}, {"filePath", file.string()},
                {"format", c.format},         {"options", {{"skipErrors", true}, {"batchSize", 1}}}};
    auto imported = driver_.call(std::string("imports_from_") + c.format, Json{{"config", config}});
    ASSERT_TRUE(imported.ok) << imported.value.dump();
    EXPECT_EQ(imported.value["rowsImported"], 2) << imported.value.dump();
    EXPECT_EQ(imported.value["rowsSkipped"], 2) << imported.value.dump();
    ASSERT_EQ(imported.value["errors"].size(), 2u) << imported.value.dump();
    EXPECT_EQ(imported.value["errors"][0]["row"], 2) << imported.value.dump();
    EXPECT_EQ(shell(source_, "SELECT group_concat(k || ':' || n) FROM strict_n"), "1:5,4:7\n");
  }
}

// Excel holds no NUL in a cell: it goes in as the workbook's own escape, as the
// other control characters do, and the text after it stays.
TEST_F(SqliteRoundTrip, ExcelKeepsTheTextAfterANul) {
  const auto file = home_.path() / "every.xlsx";
  auto exported = driver_.call("exports_query", Json{{"connectionId", source_id_},
                                                     {"query", "SELECT t FROM every WHERE k = 4"},
                                                     {"databaseName", "main"},
                                                     {"format", "excel"},
                                                     {"options", {{"filePath", file.string()}}}});
  ASSERT_TRUE(exported.ok) << exported.value.dump();
  EXPECT_EQ(exported.value, Json::parse(R"({"notes": ["A spreadsheet cell holds no NUL: 1 NUL character written as the workbook's escape _x0000_"]})"));
  auto r = python("import openpyxl,sys; print(repr(openpyxl.load_workbook(sys.argv[1]).active['A2'].value))",
                  {file.string()}, home_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "'a_x0000_b'\n");
}

// What our CSV cannot tell apart it says in the export's answer, and the import
// does what the answer said: a number's text in an untyped column comes back as
// the number, a text shaped as the blob mark as the blob.
TEST_F(SqliteRoundTrip, CsvSaysWhichTextsComeBackAsAnotherClass) {
  exec(source_, R"SQL(CREATE TABLE amb (k INTEGER PRIMARY KEY, v, t TEXT);
    INSERT INTO amb VALUES (1, '12', '12'), (2, 12, 'x'), (3, '{"$base64": "AA=="}', '007'), (4, 'x', '');)SQL");
  const auto file = home_.path() / "amb.csv";
  auto exported = driver_.call("exports_table", Json{{"connectionId", source_id_}, {"databaseName", "main"},
                                                     {"table", "amb"}, {"format", "csv"},
                                                     {"options", {{"filePath", file.string()}}}});
  ASSERT_TRUE(exported.ok) << exported.value.dump();
  EXPECT_EQ(exported.value, Json::parse(R"({"notes": [
    "CSV has no storage classes: 1 text of a number in columns without a type (or BLOB) will import back as numbers",
    "1 text shaped as the file's mark of a blob ({\"$base64\": …}) will import back as blobs"]})"));
  exec(source_, "CREATE TABLE amb_twin (k INTEGER PRIMARY KEY, v, t TEXT);");
  Json config{{"connectionId", source_id_}, {"tableName", "amb_twin"}, {"filePath", file.string()},
              {"format", "csv"},            {"options", Json::object()}};
  auto imported = driver_.call("imports_from_csv", Json{{"config", config}});
  ASSERT_TRUE(imported.ok) << imported.value.dump();
  EXPECT_EQ(shell(source_, "SELECT group_concat(typeof(v) || ':' || hex(v) || ':' || typeof(t) || ':' || t, ' ') FROM "
                           "(SELECT * FROM amb_twin ORDER BY k)"),
            "integer:3132:text:12 integer:3132:text:x blob:00:text:007 text:78:text:\n");
}

}  // namespace
}  // namespace quorvelin::testing

// Exports from a real SQLite file through the headless driver, every file read
// back by an independent reader: Python's csv, json and openpyxl modules, and
// the sqlite3 client replaying the SQL into an empty database.
#include <sqlite3.h>

#include <fmt/format.h>

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "integration/transfer/transfer_support.h"
#include "support/headless_client.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

using namespace std::chrono_literals;

// Runs a whole SQL script on its own short-lived connection, apart from the one the driver holds
// on the same file. sqlite3_open creates the file when it does not exist, which is how SetUp gets
// its database. The function returns void because ASSERT_EQ needs that, and a failed assertion
// leaves this function only: the calling test goes on.
void sql(const std::filesystem::path& file, const std::string& text) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error);
  // sqlite3_exec leaves the pointer null on success, and std::string must not be built from null.
  // The text is copied because the next line frees the buffer, and sqlite3_free accepts null.
  std::string message = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  // The check comes last because a failed ASSERT_EQ returns at once. Placed before the free and
  // the close, it would leave the message buffer and the connection behind.
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

// Awkward values: quotes, separators, line breaks, backslashes, non-ASCII and
// 4-byte characters, leading zeros, long digit strings, NULL beside empty text,
// tiny and huge floats, control characters and a 40,000-character text.
const char* kAwkward = R"SQL(
CREATE TABLE awkward (id INTEGER PRIMARY KEY, t TEXT, f REAL);
INSERT INTO awkward VALUES
 (1, 'he said "hi", then left', 0.1),
 (2, 'it''s', 1e-300),
 (3, 'a,b;c', 1e300),
 (4, 'cr' || char(13) || 'lf' || char(10) || 'crlf' || char(13, 10) || 'end', -2.5),
 (5, 'tab' || char(9) || 'x', 0),
 (6, 'C:\temp\new and a\''b', NULL),
 (7, 'Grüße 日本 😀', 3),
 (8, '007', 7),
 (9, '12345678901234567890', 1.5),
 (10, NULL, NULL),
 (11, '', 2),
 (12, 'ctl' || char(1) || char(31) || 'x', 4);
INSERT INTO awkward SELECT 13, replace(hex(zeroblob(20000)), '0', 'x'), 5;
)SQL";

// Compares the source table (read with Python's own sqlite3 module) with an
// exported file read by the module of its format; prints OK or the first
// difference.
const char* kCompare = R"PY(
import csv, json, sqlite3, sys
db, kind, path, query = sys.argv[1:5]
src = [list(r) for r in sqlite3.connect(db).execute(query)]
def same(a, b):
    if a is None: return b in (None, '')
    if a == '' and kind == 'xlsx': return b is None
    if isinstance(a, float): return b not in (None, '') and float(b) == a
    return str(a) == str(b)
if kind == 'csv':
    rows = list(csv.reader(open(path, newline='', encoding='utf-8')))[1:]
elif kind == 'json':
    rows = [list(o.values()) for o in json.load(open(path, encoding='utf-8'))]
elif kind == 'xlsx':
    import openpyxl
    ws = openpyxl.load_workbook(path).active
    rows = [list(r) for r in ws.iter_rows(min_row=2, values_only=True)]
    # openpyxl leaves the workbook's escapes of control characters as they are.
    esc = lambda c: c.replace('\x01', '_x0001_').replace('\x1f', '_x001F_').replace('\r', '_x000D_')
    src = [[esc(c) if isinstance(c, str) else c for c in r] for r in src]
else:
    rows = [list(r) for r in sqlite3.connect(path).execute(query)]
if len(rows) != len(src):
    print('row count', len(rows), 'expected', len(src)); sys.exit(0)
for i, (a, b) in enumerate(zip(src, rows)):
    if len(a) != len(b) or not all(same(x, y) for x, y in zip(a, b)):
        print('row', i, repr(a)[:200], repr(b)[:200]); sys.exit(0)
print('OK')
)PY";

// Gives each test its own home directory, driver process client and freshly filled database, since
// GoogleTest builds a new fixture object per test. Tests may therefore add tables, delete rows and
// count directory entries without seeing another test's leftovers. The usual path is an export
// through driver_, then compare() or a small Python script reading the result against db_.
class SqliteExport : public ::testing::Test {
 protected:
  // The file is created and filled before the driver connects to it. The twelve literal rows and
  // the thirteenth, inserted by SELECT, give the 13 that the progress and row count checks expect.
  void SetUp() override {
    db_ = home_.path() / "shop.db";
    sql(db_, kAwkward);
    id_ = create("shop", db_);
  }

  // Creates a connection and opens it, two separate driver calls, and returns the id that later
  // calls pass as connectionId. The checks are EXPECT and not ASSERT because GoogleTest's fatal
  // assertions cannot be used in a function that returns a value. An answer without an id gives an
  // empty one.
  std::string create(const std::string& name, const std::filesystem::path& file, bool read_only = false) {
    Json data{{"name", name}, {"type", "sqlite"}, {"config", {{"type", "sqlite"}, {"filePath", file.string()}}}};
    // The key is sent only when asked for, so ordinary connections run on the driver's default.
    if (read_only) data["readOnly"] = true;
    auto created = driver_.call("connections_create", Json{{"data", data}});
    EXPECT_TRUE(created.ok) << created.value.dump();
    auto id = created.value.value("id", "");
    auto connected = driver_.call("connections_connect", Json{{"id", id}});
    EXPECT_TRUE(connected.ok) << connected.value.dump();
    return id;
  }

  // Runs kCompare with db_ as the source and returns its verdict, "OK" or the first difference.
  // The kind is the script's own word, not the export format: Excel files need "xlsx", and
  // "sqlite" takes the final else branch, which runs the query on a replayed database. The query
  // must give the same columns and order as the exported one, as rows are paired by position.
  std::string compare(const std::string& kind, const std::filesystem::path& file,
                      const std::string& query = "SELECT * FROM awkward ORDER BY id") {
    auto r = python(kCompare, {db_.string(), kind, file.string(), query}, home_.path());
    // The script exits with 0 on a difference too, so the status tells only whether it ran to an
    // end. The difference itself is in the returned text.
    EXPECT_EQ(r.status, 0) << r.err;
    // Cuts the trailing newline of print: for "OK\n" the last other character is at 1, so two
    // characters are kept. On empty output find_last_not_of gives npos, and npos + 1 wraps to 0,
    // which yields an empty string.
    return r.out.substr(0, r.out.find_last_not_of('\n') + 1);
  }

  // Builds the path and creates nothing. Table and query exports are called without the directory
  // being made first, while the dump tests make it themselves, because exports_database answers an
  // error when the parent directory does not exist.
  std::filesystem::path out(const std::string& name) { return home_.path() / "out" / name; }

  // Python's sqlite3 module runs the script byte for byte (the sqlite3 shell
  // reads its input by lines and turns CRLF inside a literal into LF).
  std::string replay_script(const std::filesystem::path& db, const std::filesystem::path& script) {
    // newline='' switches off Python's newline translation, so a CR or CRLF inside a literal
    // reaches SQLite unchanged. Connecting creates the database file if it does not exist yet.
    auto r = python("import sqlite3,sys; sqlite3.connect(sys.argv[1]).executescript(open(sys.argv[2], encoding='utf-8', "
                    "newline='').read())",
                    {db.string(), script.string()}, home_.path());
    // Empty text means success, otherwise the result is Python's traceback, so a test that
    // compares with "" prints the SQL error when it fails.
    return r.status == 0 ? "" : r.err;
  }

  // Must stay declared before driver_, whose initialiser reads home_.path(). Members are destroyed
  // in reverse order, so the driver client also goes before the directory object it works in.
  TempDir home_;
  HeadlessClient driver_{home_.path()};
  // The source database. It is both what the driver exports and the reference that Python reads
  // directly.
  std::filesystem::path db_;
  // Id of the writable connection to db_ made in SetUp.
  std::string id_;
};

// Exports the table as CSV and as JSON and lets Python compare each file with the source. The CSV
// comparison accepts an empty field for NULL, so it does not tell NULL from empty text; the test
// with the vals table checks that by exact bytes.
TEST_F(SqliteExport, TableFilesReadBackByIndependentReaders) {
  for (const char* format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    const auto file = out(std::string("awkward.") + format);
    auto answer = driver_.call("exports_table", Json{{"connectionId", id_},
                                                     {"databaseName", "main"},
                                                     {"table", "awkward"},
                                                     {"format", format},
                                                     {"options", {{"filePath", file.string()}}}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    // A finished export answers null; the outcome is in the file and in the progress events.
    EXPECT_EQ(answer.value, nullptr);
    EXPECT_EQ(compare(format, file), "OK");
  }
  auto events = driver_.events("export://progress");
  ASSERT_FALSE(events.empty());
  // A table export knows its total before the first row is written: the opening event already says
  // 0 of 13. A query export has null there instead.
  EXPECT_EQ(events.front(), Json::parse(R"({"rowsExported":0,"totalRows":13,"tableName":"awkward"})"))
      << events.front().dump();
  EXPECT_EQ(events.back()["rowsExported"], 13);
}

// With includeSchema the file has to stand on its own: it is replayed into a database that has no
// tables, then compared row by row with the source.
TEST_F(SqliteExport, SqlTableExportReplaysIntoAnEmptyDatabase) {
  const auto file = out("awkward.sql");
  auto answer = driver_.call("exports_table", Json{{"connectionId", id_},
                                                   {"databaseName", "main"},
                                                   {"table", "awkward"},
                                                   {"format", "sql"},
                                                   {"options", {{"filePath", file.string()}, {"includeSchema", true}}}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  const auto text = slurp(file);
  // rfind with position 0 can match only at the start, so this is a "starts with" test that does
  // not search the long text. The DROP quotes the name, while the CREATE carries the table's own
  // statement with the name unquoted, as kAwkward wrote it.
  EXPECT_EQ(text.rfind("DROP TABLE IF EXISTS \"awkward\";\nCREATE TABLE awkward", 0), 0u) << text.substr(0, 200);
  const auto replay = home_.path() / "replay.db";
  // The leading DROP has IF EXISTS, without which the replay would already fail at the first
  // statement, there being no such table yet.
  EXPECT_EQ(replay_script(replay, file), "");
  EXPECT_EQ(compare("sqlite", replay), "OK");
}

// Columns without affinity keep whatever kind each value had; a replay must give
// every cell back its kind, not the text of its digits.
TEST_F(SqliteExport, SqlExportKeepsTheKindOfEveryCell) {
  // The columns differ in affinity. v and b store values as given, so '12' in row 5 stays text and
  // 7 in row 2 stays an integer in a BLOB column. n is NUMERIC and converts on insert, so '007' is
  // already the integer 7 in the source. The two 64-bit limits are there because a detour through
  // a double would change them.
  sql(db_, "CREATE TABLE mixed (k INTEGER PRIMARY KEY, v, b BLOB, n NUMERIC);"
           "INSERT INTO mixed VALUES (1, 42, x'00ff', 'abc'), (2, 9223372036854775807, 7, 1.5),"
           " (3, -9223372036854775808, 2.5, x''), (4, 3.0, '12', NULL), (5, '12', x'0a27', 12),"
           " (6, x'', NULL, '007'), (7, NULL, 0, -0.0), (8, 1e-300, '', 5e300);");
  const auto file = out("mixed.sql");
  auto answer = driver_.call("exports_table", Json{{"connectionId", id_},
                                                   {"databaseName", "main"},
                                                   {"table", "mixed"},
                                                   {"format", "sql"},
                                                   {"options", {{"filePath", file.string()}, {"includeSchema", true}}}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  const auto replay = home_.path() / "mixed-replay.db";
  ASSERT_EQ(replay_script(replay, file), "");
  // Prints one line per row with typeof and quote for each cell, so 3.0 and '3.0' come out
  // different. quote turns NULL into the word NULL; a bare NULL would make the whole || expression
  // NULL and group_concat would drop the row. The inner ORDER BY puts the rows of both databases
  // in the same order.
  const char* cells =
      "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute(\"SELECT group_concat(typeof(v) || ':' || "
      "quote(v) || ' ' || typeof(b) || ':' || quote(b) || ' ' || typeof(n) || ':' || quote(n), char(10)) FROM "
      "(SELECT * FROM mixed ORDER BY k)\").fetchone()[0])";
  auto source = python(cells, {db_.string()}, home_.path());
  auto replayed = python(cells, {replay.string()}, home_.path());
  ASSERT_EQ(source.status, 0) << source.err;
  // Pins part of row 2 as known text, so that the equality below cannot hold by two empty or
  // equally wrong outputs.
  EXPECT_NE(source.out.find("integer:9223372036854775807 integer:7"), std::string::npos) << source.out;
  EXPECT_EQ(replayed.out, source.out) << slurp(file);
}

// Infinities, integers and doubles no spreadsheet or JavaScript number holds,
// an empty text beside NULL, and a blob: each format writes them so that the
// reader of that format gets the stored value, and our JSON import brings the
// finite ones back into an empty twin with their storage classes.
TEST_F(SqliteExport, EveryFormatKeepsInfinitiesLongNumbersAndEmptyTexts) {
  // vals_twin has the same columns and stays empty until the imports further down. 9e999 is beyond
  // a double's range, so SQLite stores an infinity. The blob in row 3 stays a blob, since TEXT
  // affinity does not convert blobs.
  sql(db_, "CREATE TABLE vals (k INTEGER PRIMARY KEY, r REAL, v, t TEXT);"
           "INSERT INTO vals VALUES (1, 0.30000000000000004, 9223372036854775807, ''),"
           " (2, 1.7976931348623157e308, 0.30000000000000004, NULL), (3, 1e-300, -9223372036854775808, x'00ff'),"
           " (4, 9e999, 123456789012345678, 'x'), (5, -9e999, NULL, 'y');"
           "CREATE TABLE vals_twin (k INTEGER PRIMARY KEY, r REAL, v, t TEXT);");
  std::map<std::string, std::filesystem::path> files;
  for (const char* format : {"csv", "json", "excel"}) {
    // The format is wrapped in std::string because == on two const char pointers would compare
    // addresses. Only Excel has a file extension that differs from its format name.
    files[format] = out(std::string("vals.") + (format == std::string("excel") ? "xlsx" : format));
    // The same options go with each format, though csvOptions matters to the CSV alone. The
    // lineBreak value is two characters, a backslash and an n, and the file then has plain LF line
    // ends, where the default shown by the empty CSV result further down is CRLF.
    auto answer = driver_.call("exports_table", Json{{"connectionId", id_},
                                                     {"databaseName", "main"},
                                                     {"table", "vals"},
                                                     {"format", format},
                                                     {"options", {{"filePath", files[format].string()},
                                                                  {"csvOptions", {{"lineBreak", "\\n"}}}}}});
    ASSERT_TRUE(answer.ok) << format << answer.value.dump();
  }
  // The CSV as sqlite3 would read each field back into the column's affinity;
  // a blob marked as the JSON export marks it.
  EXPECT_EQ(slurp(files["csv"]), "k,r,v,t\n1,0.30000000000000004,9223372036854775807,\"\"\n"
                                 "2,1.7976931348623157e+308,0.30000000000000004,\n3,1e-300,-9223372036854775808,"
                                 "\"{\"\"$base64\"\": \"\"AP8=\"\"}\"\n"
                                 "4,1e999,123456789012345678,x\n5,-1e999,,y\n");
  // JSON and the spreadsheet through their own readers, compared with the
  // source read by Python's sqlite3 module.
  auto read = python(R"PY(
import json, sqlite3, sys, openpyxl
src = [list(r) for r in sqlite3.connect(sys.argv[1]).execute('SELECT * FROM vals ORDER BY k')]
doc = [list(o.values()) for o in json.load(open(sys.argv[2], encoding='utf-8'))]
sheet = [list(r) for r in openpyxl.load_workbook(sys.argv[3]).active.iter_rows(min_row=2, values_only=True)]
print(all(doc[i] == src[i] for i in (0, 1, 3, 4)), doc[2][:3] == src[2][:3], doc[2][3])
print([[type(c).__name__ + ':' + str(c) for c in r] for r in sheet])
)PY",
                     {db_.string(), files["json"].string(), files["excel"].string()}, home_.path());
  ASSERT_EQ(read.status, 0) << read.err << slurp(files["json"]);
  // The first line covers JSON. Row 3 is checked apart from the others, as its blob arrives as an
  // object and the source gives bytes. The second line covers the sheet: numbers with too many
  // digits for a cell, such as 123456789012345678, come as text, while 1e-300 stays a number.
  // Infinities are text as well, the blob is bare base64, and the empty text of row 1 reads as
  // None just like NULL.
  EXPECT_EQ(read.out,
            "True True {'$base64': 'AP8='}\n"
            "[['int:1', 'str:0.30000000000000004', 'str:9223372036854775807', 'NoneType:None'], "
            "['int:2', 'str:1.7976931348623157e+308', 'str:0.30000000000000004', 'NoneType:None'], "
            "['int:3', 'float:1e-300', 'str:-9223372036854775808', 'str:AP8='], "
            "['int:4', 'str:1e999', 'str:123456789012345678', 'str:x'], "
            "['int:5', 'str:-1e999', 'NoneType:None', 'str:y']]\n")
      << slurp(files["json"]);

  // Both files import back whole, infinities included: a REAL column takes
  // 1e999 as the infinity. JSON keeps every storage class; CSV has no classes
  // (a text of digits in the untyped column would come back as a number), so
  // only the REAL one is compared.
  const char* cells = "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute(\"SELECT group_concat(k || ' ' || "
                      "typeof(r) || ':' || quote(r) || ' ' || typeof(v) || ':' || quote(v) || ' ' || typeof(t) || ':' || "
                      "quote(t), char(10)) FROM (SELECT \" + sys.argv[3] + \" FROM \" + sys.argv[2] + \" ORDER BY k)\").fetchone()[0])";
  // Each pair holds a format and the column list for the probe. For CSV the list replaces v and t
  // with NULL under the same names, so one query text serves both formats.
  for (const auto& [format, columns] : {std::pair{"json", "*"}, std::pair{"csv", "k, r, NULL AS v, NULL AS t"}}) {
    SCOPED_TRACE(format);
    // The second import brings the same keys 1 to 5, which would clash with the primary key if the
    // rows of the first were still there.
    sql(db_, "DELETE FROM vals_twin");
    auto imported = driver_.call(std::string("imports_from_") + format, Json{{"config", {{"connectionId", id_},
                                                                                         {"tableName", "vals_twin"},
                                                                                         {"filePath", files[format].string()},
                                                                                         {"format", format},
                                                                                         {"options", Json::object()}}}});
    ASSERT_TRUE(imported.ok) << imported.value.dump();
    EXPECT_EQ(imported.value["rowsImported"], 5) << imported.value.dump();
    // Checked beside the row count, so that a row-level error reported next to a successful answer
    // also fails the test.
    EXPECT_EQ(imported.value["errors"], Json::array()) << imported.value.dump();
    auto source = python(cells, {db_.string(), "vals", columns}, home_.path());
    ASSERT_EQ(source.status, 0) << source.err;
    // Makes sure that the infinity of row 4 is in the reference output and stored as a real before
    // that output is used for the comparison.
    EXPECT_NE(source.out.find("4 real:"), std::string::npos) << source.out;
    // Only the JSON pass selects the true v and t. In the CSV pass row 3 reads null:NULL for both,
    // so this text could not be found.
    if (std::string(format) == "json") {
      EXPECT_NE(source.out.find("3 real:1.0e-300 integer:-9223372036854775808 blob:X'00FF'"), std::string::npos)
          << source.out;
    }
    EXPECT_EQ(python(cells, {db_.string(), "vals_twin", columns}, home_.path()).out, source.out);
  }
}

// The first half exports rows 1 to 12, which fit into cells, and the second exports the whole
// table, where row 13 has 40,000 characters. The format is called "excel" for the driver but
// "xlsx" for compare().
TEST_F(SqliteExport, ExcelCellsAndTheLongTextRefusal) {
  const auto file = out("short.xlsx");
  auto answer = driver_.call("exports_query", Json{{"connectionId", id_},
                                                   {"query", "SELECT id, t, f FROM awkward WHERE id < 13 ORDER BY id"},
                                                   {"databaseName", "main"},
                                                   {"format", "excel"},
                                                   {"options", {{"filePath", file.string()}}}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(compare("xlsx", file, "SELECT id, t, f FROM awkward WHERE id < 13 ORDER BY id"), "OK");

  // Over 32,767 characters in one cell: the writer's refusal, and no file.
  const auto long_file = out("long.xlsx");
  auto refused = driver_.call("exports_table", Json{{"connectionId", id_},
                                                    {"databaseName", "main"},
                                                    {"table", "awkward"},
                                                    {"format", "excel"},
                                                    {"options", {{"filePath", long_file.string()}}}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["code"], "EXPORT_001");
  EXPECT_EQ(refused.value["message"], "String exceeds Excel's limit of 32,767 characters.");
  EXPECT_FALSE(std::filesystem::exists(long_file));
  // Counting the entries also catches a partial file left under another name, which the check on
  // long_file alone would miss. The one entry is short.xlsx.
  EXPECT_EQ(entries_in(long_file.parent_path()), 1u) << "only the first workbook is there";
}

// A query result has no table name, so its events and its INSERT statements use query_result. The
// first part follows a multi-chunk SQL export by its progress events, the second exports a result
// without rows in each format.
TEST_F(SqliteExport, QueryExportProgressDefaultsAndEmptyResults) {
  // 2500 rows are enough for more than one chunk, which the checks on the number of events and
  // statements depend on.
  sql(db_, "CREATE TABLE big(n INTEGER); WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 2500)"
           " INSERT INTO big SELECT i FROM c;");
  const auto file = out("big.sql");
  // The upper-case "SQL" is intended: format names are accepted in either case.
  auto answer = driver_.call("exports_query", Json{{"connectionId", id_},
                                                   {"query", "SELECT n FROM big ORDER BY n"},
                                                   {"databaseName", "main"},
                                                   {"format", "SQL"},
                                                   {"options", {{"filePath", file.string()}}}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  // One event before the read, then one per chunk as the provider cuts them
  // with no total (a query's rows are known only at its end), then the whole
  // result as the total.
  std::vector<std::pair<int, int>> seen;
  for (const auto& e : driver_.events("export://progress")) {
    EXPECT_EQ(e["tableName"], "query_result");
    // A null total becomes -1, a value no real count takes, so that the events can be compared as
    // plain pairs of int.
    seen.emplace_back(e["rowsExported"].get<int>(), e["totalRows"].is_null() ? -1 : e["totalRows"].get<int>());
  }
  // Four events are the least that shows chunking: the opening one, two chunks and the closing
  // one.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front(), (std::pair<int, int>{0, -1}));
  EXPECT_EQ(seen.back(), (std::pair<int, int>{2500, 2500}));
  // The first and last events are left out, since they are checked above. The last may repeat the
  // row count of the final chunk, so a strict increase is asked only of the events between.
  for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
    EXPECT_GT(seen[i].first, seen[i - 1].first);
    EXPECT_EQ(seen[i].second, -1) << "no total before the read ends";
  }
  // Integers stay integer literals.
  const auto text = slurp(file);
  EXPECT_EQ(text.rfind("INSERT INTO \"query_result\" (\"n\") VALUES\n(1),\n(2),", 0), 0u) << text.substr(0, 80);
  std::size_t statements = 0;
  for (auto at = text.find("INSERT INTO"); at != std::string::npos; at = text.find("INSERT INTO", at + 1)) ++statements;
  // The two events taken off are the opening and the closing one. If the 2500 rows were cut into
  // three chunks, there would be five events and three INSERT statements.
  EXPECT_EQ(statements, seen.size() - 2) << "one statement group per chunk";

  struct Case {
    const char* format;
    std::string expected;
  };
  // Without rows each format still has a fixed form. CSV keeps its header line, with the default
  // CRLF, JSON is an empty array that still parses, and SQL is an empty file, because an INSERT
  // without values would not be valid.
  const Case empties[] = {{"csv", "n\r\n"}, {"json", "[\n]"}, {"sql", ""}};
  for (const auto& c : empties) {
    const auto f = out(std::string("none.") + c.format);
    auto r = driver_.call("exports_query", Json{{"connectionId", id_},
                                                {"query", "SELECT n FROM big WHERE n < 0"},
                                                {"databaseName", "main"},
                                                {"format", c.format},
                                                {"options", {{"filePath", f.string()}}}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(slurp(f), c.expected) << c.format;
  }
  const auto sheet = out("none.xlsx");
  auto r = driver_.call("exports_query", Json{{"connectionId", id_},
                                              {"query", "SELECT n FROM big WHERE n < 0"},
                                              {"databaseName", "main"},
                                              {"format", "excel"},
                                              {"options", {{"filePath", sheet.string()}}}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  auto read = python("import openpyxl,sys; ws=openpyxl.load_workbook(sys.argv[1]).active; print(ws.max_row)",
                     {sheet.string()}, home_.path());
  // Status 0 shows that openpyxl can open the workbook of an empty result; the printed row count
  // is not compared.
  EXPECT_EQ(read.status, 0) << read.err;
}

// Puts a file at the target first, so that a failed export can be seen to neither replace nor
// truncate it. The two queries fail at different stages, which covers both the path where nothing
// was written and the path where output had begun.
TEST_F(SqliteExport, FailuresLeaveTheTargetAsItWasAndNoTemporary) {
  const auto file = out("keep.csv");
  std::filesystem::create_directories(file.parent_path());
  write_file(file, "previous contents");
  // A statement that fails before its first row, and one that fails after
  // several chunks were written.
  const char* failing[] = {
      "SELECT * FROM no_such_table",
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 5000) "
      "SELECT CASE WHEN i = 4000 THEN abs(-9223372036854775807 - 1) ELSE i END FROM c",
  };
  // In the second query row 4000 takes abs of the smallest 64-bit integer, which has no positive
  // counterpart, so SQLite raises an integer overflow there. The literal is built as
  // -9223372036854775807 - 1.
  for (const char* query : failing) {
    auto r = driver_.call("exports_query", Json{{"connectionId", id_},
                                                {"query", query},
                                                {"databaseName", "main"},
                                                {"format", "csv"},
                                                {"options", {{"filePath", file.string()}}}});
    ASSERT_FALSE(r.ok) << query;
    // Only the presence of a code is checked, because the loop runs over two different kinds of
    // failure.
    EXPECT_TRUE(r.value.contains("code")) << r.value.dump();
    EXPECT_EQ(slurp(file), "previous contents");
    // One entry means that keep.csv is alone: a temporary file beside it would make two.
    EXPECT_EQ(entries_in(file.parent_path()), 1u);
  }

  // A directory at the target is refused before anything is read.
  auto dir = driver_.call("exports_query", Json{{"connectionId", id_},
                                                {"query", "SELECT 1"},
                                                {"databaseName", "main"},
                                                {"format", "csv"},
                                                {"options", {{"filePath", file.parent_path().string()}}}});
  // The directory already exists and holds keep.csv. The query itself is valid, so the target
  // alone can be the reason for the refusal.
  ASSERT_FALSE(dir.ok);
  EXPECT_EQ(dir.value["code"], "EXPORT_001");
  // An unknown connection, and an unknown format that touches nothing.
  auto unknown = driver_.call("exports_table", Json{{"connectionId", "nope"},
                                                    {"databaseName", "main"},
                                                    {"table", "awkward"},
                                                    {"format", "csv"},
                                                    {"options", {{"filePath", file.string()}}}});
  ASSERT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value["code"], "CONN_002") << unknown.value.dump();
  EXPECT_EQ(slurp(file), "previous contents");
  // The parent directory does not exist and must still not exist afterwards. That shows the format
  // is checked before the export prepares its target, not merely before it writes rows.
  const auto never = out("never") / "x.xls";
  auto format = driver_.call("exports_table", Json{{"connectionId", id_},
                                                   {"databaseName", "main"},
                                                   {"table", "awkward"},
                                                   {"format", "xls"},
                                                   {"options", {{"filePath", never.string()}}}});
  ASSERT_FALSE(format.ok);
  EXPECT_EQ(format.value["code"], "VALID_008");
  EXPECT_EQ(format.value["message"], "Unsupported export format");
  EXPECT_FALSE(std::filesystem::exists(never.parent_path()));
}

// Opens a second, read-only connection to the same file while the writable one stays connected,
// and sends it one writing and one reading query.
TEST_F(SqliteExport, ReadOnlyConnectionsExportReadsButNotWrites) {
  const auto guarded = create("guarded", db_, true);
  // RETURNING makes the DELETE produce rows like a SELECT, so a check that looked only for a
  // result set would let it through as an export.
  auto write = driver_.call("exports_query", Json{{"connectionId", guarded},
                                                  {"query", "DELETE FROM awkward RETURNING id"},
                                                  {"databaseName", "main"},
                                                  {"format", "csv"},
                                                  {"options", {{"filePath", out("w.csv").string()}}}});
  ASSERT_FALSE(write.ok);
  EXPECT_EQ(write.value["code"], "QUERY_010") << write.value.dump();
  auto count = python("import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute('select count(*) from awkward')"
                      ".fetchone()[0])",
                      {db_.string()}, home_.path());
  // The count is read by Python straight from the file, not through the driver whose refusal is
  // being tested. All 13 rows must still be there.
  EXPECT_EQ(count.out, "13\n");
  auto read = driver_.call("exports_query", Json{{"connectionId", guarded},
                                                 {"query", "SELECT id FROM awkward"},
                                                 {"databaseName", "main"},
                                                 {"format", "csv"},
                                                 {"options", {{"filePath", out("r.csv").string()}}}});
  EXPECT_TRUE(read.ok) << read.value.dump();
}

// Covers the two ways in which exports end early: a list of tables with a missing one in the
// middle, and a running query that is cancelled.
TEST_F(SqliteExport, TablesStopAtTheFailingOneAndCancelsLeaveNoFile) {
  const auto a = out("a.csv"), b = out("b.csv"), c = out("c.csv");
  // Each table brings its own filePath, and the one in options must not be used. The missing table
  // stands second, so that there is one good table before it and one after it.
  auto answer = driver_.call("exports_tables",
                             Json{{"connectionId", id_},
                                  {"databaseName", "main"},
                                  {"tables", Json::array({Json{{"table", "awkward"}, {"filePath", a.string()}},
                                                          Json{{"table", "missing"}, {"filePath", b.string()}},
                                                          Json{{"table", "awkward"}, {"filePath", c.string()}}})},
                                  {"format", "csv"},
                                  {"options", {{"filePath", "ignored.csv"}}}});
  ASSERT_FALSE(answer.ok);
  // The file finished before the failure stays and is complete. c.csv does not appear although its
  // table exists, which shows that the export stops at the failing table and does not skip it.
  EXPECT_EQ(compare("csv", a), "OK");
  EXPECT_FALSE(std::filesystem::exists(b));
  EXPECT_FALSE(std::filesystem::exists(c));
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "ignored.csv"));

  // A cancel while nothing runs answers null and does not stop the next export.
  auto idle = driver_.call("exports_cancel");
  ASSERT_TRUE(idle.ok);
  EXPECT_EQ(idle.value, nullptr);
  auto after = driver_.call("exports_table", Json{{"connectionId", id_},
                                                  {"databaseName", "main"},
                                                  {"table", "awkward"},
                                                  {"format", "json"},
                                                  {"options", {{"filePath", out("after.json").string()}}}});
  EXPECT_TRUE(after.ok) << after.value.dump();

  // A long read cancelled mid-way: QUERY_002 and no file.
  const auto slow = out("slow.json");
  // send does not wait for the answer, so the test can act while the export runs; wait_answer
  // collects it later by this number. The 300,000,000 rows keep the query busy long enough for the
  // cancel to arrive in mid-read.
  const int call = driver_.send(
      "exports_query",
      Json{{"connectionId", id_},
           {"query", "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 300000000) "
                     "SELECT i, 'row ' || i FROM c"},
           {"databaseName", "main"},
           {"format", "json"},
           {"options", {{"filePath", slow.string()}}}});
  // The target is relative to the events so far, because earlier exports in this test have already
  // reported some. A query sends one event before the read and then one per chunk, so three more
  // mean that at least two chunks were handled and the cancel hits an export that is really
  // writing.
  driver_.wait_events("export://progress", driver_.events("export://progress").size() + 3);
  auto cancel = driver_.call("exports_cancel");
  ASSERT_TRUE(cancel.ok) << cancel.value.dump();
  // An object here, against the null of the idle call above, tells that the cancel found a running
  // export.
  ASSERT_TRUE(cancel.value.is_object()) << cancel.value.dump();
  auto ended = driver_.wait_answer(call);
  ASSERT_FALSE(ended.ok);
  EXPECT_EQ(ended.value["code"], "QUERY_002") << ended.value.dump();
  EXPECT_FALSE(std::filesystem::exists(slow));
  // Two entries rule out a leftover temporary file of the cancelled export as well as slow.json
  // itself.
  EXPECT_EQ(entries_in(slow.parent_path()), 2u) << "a.csv and after.json only";
}

TEST_F(SqliteExport, TheExcelRowLimit) {
  // A worksheet holds the header and 1,048,575 rows; one more fails and leaves no file.
  const std::string rows = "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < {}) SELECT i FROM c";
  const auto full = out("full.xlsx");
  // fmt::runtime is needed because the query pattern is not a compile-time constant. 1048575 rows
  // and the header fill the sheet exactly to row 1048576. The call gets a 600-second limit of its
  // own because of the amount of data.
  auto fits = driver_.call("exports_query", Json{{"connectionId", id_},
                                                 {"query", fmt::format(fmt::runtime(rows), 1048575)},
                                                 {"databaseName", "main"},
                                                 {"format", "excel"},
                                                 {"options", {{"filePath", full.string()}}}},
                           std::chrono::seconds(600));
  ASSERT_TRUE(fits.ok) << fits.value.dump();
  // Reads the sheet's declared range from the start of its XML, which avoids loading a million
  // rows through openpyxl. A sheet file is a zip archive, so zipfile is enough.
  auto dimension = python("import re,sys,zipfile; x=zipfile.ZipFile(sys.argv[1]).read('xl/worksheets/sheet1.xml')[:600];"
                          "print(re.search(rb'<dimension ref=\"([^\"]+)\"', x).group(1).decode())",
                          {full.string()}, home_.path());
  EXPECT_EQ(dimension.out, "A1:A1048576\n") << dimension.err;
  const auto over = out("over.xlsx");
  // One row more: with the header this would need row 1048577.
  auto refused = driver_.call("exports_query", Json{{"connectionId", id_},
                                                    {"query", fmt::format(fmt::runtime(rows), 1048576)},
                                                    {"databaseName", "main"},
                                                    {"format", "excel"},
                                                    {"options", {{"filePath", over.string()}}}},
                              std::chrono::seconds(600));
  ASSERT_FALSE(refused.ok);
  // The three escaped bytes are the UTF-8 form of a dash, written out so that the comparison does
  // not depend on the source file's encoding.
  EXPECT_EQ(refused.value["message"],
            "Excel sheet limit (1,048,576 rows) exceeded \xE2\x80\x94 use CSV/JSON for larger exports");
  EXPECT_FALSE(std::filesystem::exists(over));
}

TEST_F(SqliteExport, DatabaseDumpReplaysAndKeepsNamesInsideComments) {
  // The table name contains a real line break, the hard case for a dump that puts names into line
  // comments. The view is there to see that it is recreated too.
  sql(db_, "CREATE TABLE \"two\nlines\" (v TEXT); INSERT INTO \"two\nlines\" VALUES ('x');"
           "CREATE VIEW short AS SELECT id FROM awkward WHERE id < 3;");
  const auto file = out("dump.sql");
  std::filesystem::create_directories(file.parent_path());
  auto answer = driver_.call("exports_database",
                             Json{{"connectionId", id_},
                                  {"databaseName", "main"},
                                  {"options", {{"filePath", file.string()}, {"excludeTables", {"AWKWARD"}}}}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  const auto text = slurp(file);
  EXPECT_EQ(text.rfind("-- Database dump for: main\n-- Generated at: ", 0), 0u);
  // The name's line break must appear as a backslash and an n. Written raw, it would end the --
  // comment, and "lines" would be run as SQL. The double backslash in the C++ literal stands for
  // that single one.
  EXPECT_NE(text.find("-- Table: two\\nlines\n-- Schema for table: two\\nlines\n"), std::string::npos) << text;
  // The view gets the same kind of heading as a table.
  EXPECT_NE(text.find("-- Table: short\n"), std::string::npos);
  EXPECT_NE(text.find("-- Table: awkward\n"), std::string::npos) << "exclusion is case-sensitive";

  // The dump recreates the tables (their indexes too) and the view in an
  // empty database, replayed by the sqlite3 shell.
  const auto replay = home_.path() / "replay.db";
  // The script goes in on standard input. With -bail the shell stops at the first error and ends
  // with a non-zero status; otherwise a broken statement in the middle could go unnoticed.
  auto shell = tool({"/usr/bin/sqlite3", "-bail", replay.string()}, home_.path(), slurp(file));
  ASSERT_EQ(shell.status, 0) << shell.err << text.substr(0, 3000);
  // kAwkward's row 4 has CR and CRLF in its text, so this also shows that the dump writes them in
  // a form that survives the shell's reading by lines.
  EXPECT_EQ(compare("sqlite", replay), "OK");
  auto lines = python("import sqlite3,sys; c = sqlite3.connect(sys.argv[1]); print(c.execute('select v from \"two\\nlines\"')"
                      ".fetchall(), c.execute('select * from short').fetchall())",
                      {replay.string()}, home_.path());
  EXPECT_EQ(lines.out, "[('x',)] [(1,), (2,)]\n") << lines.err;
  const auto only = out("only.sql");
  // An empty includeTables list means no tables, as opposed to a missing list, which means no
  // restriction. The file then holds the header alone, with three line ends.
  auto none = driver_.call("exports_database",
                           Json{{"connectionId", id_},
                                {"databaseName", "main"},
                                {"options", {{"filePath", only.string()}, {"includeTables", Json::array()}}}});
  ASSERT_TRUE(none.ok);
  const auto header = slurp(only);
  EXPECT_EQ(std::count(header.begin(), header.end(), '\n'), 3) << header;

  // Here the parent directory is left out on purpose. A dump does not create it and passes on the
  // system's message.
  auto missing_dir = driver_.call("exports_database",
                                  Json{{"connectionId", id_},
                                       {"databaseName", "main"},
                                       {"options", {{"filePath", (home_.path() / "no" / "d.sql").string()}}}});
  ASSERT_FALSE(missing_dir.ok);
  EXPECT_EQ(missing_dir.value["message"], "Failed to create file: No such file or directory");
}

// The whole database back from its dump through the sqlite3 shell, which reads
// the script by lines: a NUL or a CR inside a text, the storage class of every
// cell, blobs, an index, a trigger and a view come back as they were, and the
// answer's progress counts the rows written.
TEST_F(SqliteExport, DatabaseDumpRecreatesTheDatabaseThroughTheShell) {
  // The trigger exists before the rows go in, so it writes seven rows to log, and the DELETE
  // empties that table again. A replay that leaves log empty therefore has to create the trigger
  // after inserting the rows. The texts in t are all different, as the unique index demands.
  sql(db_, "CREATE TABLE mixed (k INTEGER PRIMARY KEY, v, b BLOB, t TEXT);"
           "CREATE UNIQUE INDEX mixed_t ON mixed (t);"
           "CREATE TABLE log (k INTEGER, at TEXT);"
           "CREATE TRIGGER mixed_log AFTER INSERT ON mixed BEGIN INSERT INTO log VALUES (new.k, 'x'); END;"
           "INSERT INTO mixed VALUES (1, 42, x'00ff', 'nul' || char(0) || 'inside'),"
           " (2, 9223372036854775807, x'', 'cr' || char(13, 10) || 'lf'), (3, 2.5, NULL, char(13)),"
           " (4, '12', x'0d0a', ''), (5, NULL, 7, 'it''s'), (6, 9e999, -9e999, '-0'), (7, -0.0, 1e-320, 'z');"
           "DELETE FROM log;"
           "CREATE VIEW big AS SELECT k FROM mixed WHERE typeof(v) = 'integer';");
  const auto file = out("whole.sql");
  std::filesystem::create_directories(file.parent_path());
  auto answer = driver_.call("exports_database", Json{{"connectionId", id_},
                                                      {"databaseName", "main"},
                                                      {"options", {{"filePath", file.string()}}}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  auto events = driver_.events("export://progress");
  ASSERT_FALSE(events.empty());
  // 13 rows from awkward, 7 from mixed and none from the emptied log. The view selects the two
  // integer rows of mixed, so counting it as well would give 22.
  EXPECT_EQ(events.back()["rowsExported"], 13 + 7) << "every table's rows, the view's not again";

  const auto replay = home_.path() / "whole-replay.db";
  auto shell = tool({"/usr/bin/sqlite3", "-bail", replay.string()}, home_.path(), slurp(file));
  ASSERT_EQ(shell.status, 0) << shell.err << slurp(file).substr(0, 3000);
  // t is printed as hex and by its length in bytes, because length() on text stops at the first
  // NUL. The second and third prints list the index, the trigger and the view by name and read the
  // view's rows.
  const char* cells =
      "import sqlite3,sys; c = sqlite3.connect(sys.argv[1]); "
      "print(c.execute(\"SELECT group_concat(k || ' ' || typeof(v) || ':' || quote(v) || ' ' || typeof(b) || ':' || "
      "quote(b) || ' ' || hex(t) || ' ' || length(CAST(t AS BLOB)), char(10)) FROM (SELECT * FROM mixed ORDER BY k)\")"
      ".fetchone()[0]); "
      "print(c.execute(\"SELECT type, name FROM sqlite_master WHERE name IN ('mixed_t', 'mixed_log', 'big') "
      "ORDER BY name\").fetchall()); print(c.execute('SELECT * FROM big').fetchall())";
  auto source = python(cells, {db_.string()}, home_.path());
  auto replayed = python(cells, {replay.string()}, home_.path());
  ASSERT_EQ(source.status, 0) << source.err;
  // Row 1's text is 3 + 1 + 6 = 10 bytes, with 00 between "nul" and "inside". Finding it in the
  // source output proves that the reference really contains the NUL.
  EXPECT_NE(source.out.find("1 integer:42 blob:X'00FF' 6E756C00696E73696465 10"), std::string::npos) << source.out;
  EXPECT_EQ(replayed.out, source.out) << replayed.err;
  // log is read separately because the comparison above does not cover it. Were the trigger
  // created before the rows, the seven inserts into mixed would leave seven rows here.
  EXPECT_EQ(tool({"/usr/bin/sqlite3", replay.string(), "SELECT count(*) FROM log"}, home_.path()).out, "0\n")
      << "the trigger is made after the rows";
}

}  // namespace
}  // namespace quorvelin::testing

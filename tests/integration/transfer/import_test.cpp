// Imports through the headless driver into real engines: SQLite files, and the
// PostgreSQL 15 and MariaDB servers the tests start. Round trips export a
// table and import the file into an empty copy; the engines' own clients and
// Python's sqlite3 module compare the rows.
#include <sqlite3.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "integration/transfer/transfer_support.h"
#include "support/driver_connections.h"
#include "support/headless_client.h"
#include "support/mariadb_server.h"
#include "support/mongo_fixture.h"
#include "support/postgres_server.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

using namespace std::chrono_literals;

// Runs a script on a connection of its own, opened and closed here, so whatever it committed is in
// the file before the driver's next call. ASSERT in a helper returns from the helper alone: on a
// failure the calling test is marked failed but still goes on with its next line.
void sqlite_exec(const std::filesystem::path& file, const std::string& text) {
  sqlite3* db = nullptr;
  // sqlite3_open creates a file that does not exist yet, so the first call from SetUp is what
  // brings the database into being. The handle is closed below before any check of the script's
  // result.
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  // sqlite3_exec runs the statements one after another and stops at the first that fails. Without
  // a BEGIN in the text each statement commits by itself, so those before a failing one stay in
  // the file. The null callback drops any result rows.
  const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error);
  // The message is copied into a string because SQLite's buffer is freed on the next line. The
  // connection is closed before the final ASSERT for the same kind of reason: the ASSERT returns
  // on failure, and an open handle could go on holding a lock on the file the driver uses.
  std::string message = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

// Gives the whole result as Python prints it, a list with one tuple per row, and not one bare
// value. A count of 4 comes back as "[(4,)]", a NULL as None, a text in quotes and a real with its
// decimal point, which is why the expected strings in the tests are spelled that way. The query
// runs in another process on its own connection, so it sees committed rows of the file and none of
// a session's open transaction or TEMP tables.
std::string sqlite_scalar(const std::filesystem::path& file, const std::string& query,
                          const std::filesystem::path& scratch) {
  auto r = python("import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute(sys.argv[2]).fetchall())",
                  {file.string(), query}, scratch);
  EXPECT_EQ(r.status, 0) << r.err;
  // Cuts the newline that print adds. For "[(0,)]\n" the last other character is at index 5, so
  // six characters are kept. For empty output find_last_not_of gives npos, npos + 1 wraps to 0,
  // and the result is an empty string.
  return r.out.substr(0, r.out.find_last_not_of('\n') + 1);
}

// The file's change counter (header bytes 24-27), which SQLite raises once per
// committed write transaction in rollback-journal mode.
std::uint32_t change_counter(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // The array is zeroed, so a file that is missing or shorter than 28 bytes yields zeros for what
  // could not be read and not indeterminate values. Its length of 28 is just enough to reach byte
  // 27, the last one of the counter.
  unsigned char bytes[28] = {};
  in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  // The counter is stored big-endian: bytes 0, 0, 1, 2 give 1 * 256 + 2 = 258. Each byte is
  // widened to 32 unsigned bits before the shift, because a plain unsigned char would be promoted
  // to int and a high first byte would be shifted into the sign bit.
  return (std::uint32_t{bytes[24]} << 24) | (std::uint32_t{bytes[25]} << 16) | (std::uint32_t{bytes[26]} << 8) |
         std::uint32_t{bytes[27]};
}

// Builds the object that the CSV, JSON and Excel import calls take under the key "config". It sets
// neither a database nor a column mapping; tests that need one add "database" or "columnMapping"
// to the returned value. SQL script imports take their fields at the top level and do not use it.
Json config(const std::string& connection, const std::string& table, const std::filesystem::path& file,
            const std::string& format, Json options = Json::object()) {
  return Json{{"connectionId", connection}, {"tableName", table}, {"filePath", file.string()},
              {"format", format},           {"options", options}};
}

// GoogleTest builds a new fixture object for each test, so every test has its own directory,
// database file and driver process state to start from. Setup and most checks go around the
// driver, through the SQLite library or Python, so that a row counts as stored when another
// connection can read it.
class SqliteImport : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = home_.path() / "shop.db";
    // The rows of src are picked for what a text format can lose: codes with leading zeros,
    // quotes, commas and backslashes, a CR and an LF inside a text, a tab, characters outside
    // ASCII, an empty text beside a NULL, and reals at both ends of the exponent range. dst has
    // the same column definitions so that the two can be compared with EXCEPT. strict_dst has a
    // NOT NULL and a CHECK for the tests that need a refused row.
    sqlite_exec(db_, R"SQL(
      CREATE TABLE src (id INTEGER PRIMARY KEY, code TEXT, t TEXT, d NUMERIC, f REAL);
      INSERT INTO src VALUES
        (1, '007', 'he said "hi", then left', '12345678901234567890.5', 0.1),
        (2, '0042', 'it''s C:\temp\new and a\''b', '1', 1e-300),
        (3, '', 'cr' || char(13) || 'lf' || char(10) || 'end', NULL, 1e300),
        (4, NULL, 'Grüße 😀 ' || char(9), '2', -2.5);
      CREATE TABLE dst (id INTEGER PRIMARY KEY, code TEXT, t TEXT, d NUMERIC, f REAL);
      CREATE TABLE strict_dst (id INTEGER PRIMARY KEY, name TEXT NOT NULL, n INTEGER CHECK (n < 100));
    )SQL");
    // The connection is saved first and opened afterwards by its id. The file must already exist
    // with its tables, which is why sqlite_exec runs before this, and the id kept in id_ is what
    // the later calls of each test name.
    auto created = driver_.call(
        "connections_create",
        Json{{"data", {{"name", "shop"}, {"type", "sqlite"}, {"config", {{"type", "sqlite"}, {"filePath", db_.string()}}}}}});
    ASSERT_TRUE(created.ok) << created.value.dump();
    id_ = created.value["id"].get<std::string>();
    ASSERT_TRUE(driver_.call("connections_connect", Json{{"id", id_}}).ok);
  }

  // Counts the rows of src missing from dst, the rows of dst missing from src, and the rows of
  // dst; a full match of four rows is "[(0,), (0,), (4,)]". The last count is needed because
  // EXCEPT works on sets and would be content with two empty tables. UNION ALL keeps both zeros,
  // which a plain UNION would merge. EXCEPT treats NULLs as equal and 1 as equal to 1.0, so
  // storage classes are checked apart with typeof.
  std::string same_rows() {
    return sqlite_scalar(db_,
                         "SELECT count(*) FROM (SELECT * FROM src EXCEPT SELECT * FROM dst) UNION ALL "
                         "SELECT count(*) FROM (SELECT * FROM dst EXCEPT SELECT * FROM src) UNION ALL "
                         "SELECT count(*) FROM dst",
                         home_.path());
  }

  // Declared before driver_ because members are initialised in this order and the driver is built
  // from this path. Destruction runs the other way round, so the driver is gone before the
  // directory it works in.
  TempDir home_;
  HeadlessClient driver_{home_.path()};
  std::filesystem::path db_;
  std::string id_;
};

TEST_F(SqliteImport, CsvAndJsonRoundTripsKeepEveryValue) {
  for (const char* format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    // Both formats write the same primary keys 1 to 4 into dst, so the rows of the first pass have
    // to go before the second one or its import would be refused for repeated keys.
    sqlite_exec(db_, "DELETE FROM dst");
    const auto file = home_.path() / (std::string("src.") + format);
    auto exported = driver_.call("exports_table", Json{{"connectionId", id_},
                                                       {"databaseName", "main"},
                                                       {"table", "src"},
                                                       {"format", format},
                                                       {"options", {{"filePath", file.string()}}}});
    ASSERT_TRUE(exported.ok) << exported.value.dump();
    // The CSV quotes an empty text and leaves NULL bare: both come back as they were.
    auto imported = driver_.call(std::string("imports_from_") + format,
                                 Json{{"config", config(id_, "dst", file, format)}});
    ASSERT_TRUE(imported.ok) << imported.value.dump();
    EXPECT_EQ(imported.value["success"], true) << imported.value.dump();
    EXPECT_EQ(imported.value["rowsImported"], 4);
    EXPECT_EQ(imported.value["errors"], Json::array());
    // Looks at the code column by itself, so that a failure here shows at once whether the leading
    // zeros went, or whether the empty text and the NULL were mixed up. The general comparison
    // that follows gives counts and not the values.
    EXPECT_EQ(sqlite_scalar(db_, "SELECT code FROM dst ORDER BY id", home_.path()),
              "[('007',), ('0042',), ('',), (None,)]");
    EXPECT_EQ(same_rows(), "[(0,), (0,), (4,)]");
    // A '007' that passed through a number on its way would arrive as 7 and be stored as the text
    // '7' by the column's affinity. The class is therefore read together with the exact spelling
    // checked above.
    EXPECT_EQ(sqlite_scalar(db_, "SELECT typeof(code) FROM dst WHERE id = 1", home_.path()), "[('text',)]");
  }
}

// A table of every storage class exported to JSON and imported into an empty
// twin keeps each cell's class: integers, reals, texts of digits and blobs
// (marked in the file) come back as they were.
TEST_F(SqliteImport, JsonRoundTripKeepsStorageClasses) {
  // The column v has no declared type, so SQLite applies no affinity and keeps the class each
  // value arrives with; a converter that guesses wrongly shows up here where a typed column would
  // hide it. The rows pair values that are easily confused: the integer 42 and the text '12', an
  // empty blob and NULL, bytes and a text in a BLOB column, the infinities that 9e999 overflows to
  // and the text '1e999'.
  sqlite_exec(db_, "CREATE TABLE kinds (k INTEGER PRIMARY KEY, v, b BLOB);"
                   "INSERT INTO kinds VALUES (1, 42, x'00ff'), (2, 9223372036854775807, x''), (3, 2.5, NULL),"
                   " (4, '12', x'0d0a'), (5, NULL, 'text in a blob column'), (6, 9e999, NULL), (7, -9e999, NULL),"
                   " (8, '1e999', NULL);"
                   "CREATE TABLE kinds_twin (k INTEGER PRIMARY KEY, v, b BLOB);");
  const auto file = home_.path() / "kinds.json";
  auto exported = driver_.call("exports_table", Json{{"connectionId", id_}, {"databaseName", "main"},
                                                     {"table", "kinds"}, {"format", "json"},
                                                     {"options", {{"filePath", file.string()}}}});
  ASSERT_TRUE(exported.ok) << exported.value.dump();
  // Bytes 00 ff are sixteen bits, split into 000000, 001111 and 1111 padded with two zeros: 0, 15
  // and 60, which Base64 spells A, P and 8, then one "=" for the missing third byte. The find also
  // fixes the shape of the mark, an object with the single key $base64.
  EXPECT_NE(slurp(file).find(R"("b": {"$base64": "AP8="})"), std::string::npos) << slurp(file);
  auto imported = driver_.call("imports_from_json", Json{{"config", config(id_, "kinds_twin", file, "json")}});
  ASSERT_TRUE(imported.ok) << imported.value.dump();
  EXPECT_EQ(imported.value["rowsImported"], 8) << imported.value.dump();
  // Spells out each cell as class and SQL literal, so row 1 begins "1 integer:42 blob:X'00FF'".
  // quote() turns NULL into the word NULL; a real NULL would make the whole || expression NULL,
  // and group_concat would leave that row out. The {} stands for the table name, and fmt::runtime
  // is needed because the format is not a compile-time constant.
  const std::string cells = "SELECT group_concat(k || ' ' || typeof(v) || ':' || quote(v) || ' ' || typeof(b) || ':' || "
                            "quote(b), ' | ') FROM (SELECT * FROM {} ORDER BY k)";
  // Compares the twin with the source as SQLite prints both, so no literal has to be kept in step
  // with the rows above. The count of 8 checked before this rules out that two empty results
  // match.
  EXPECT_EQ(sqlite_scalar(db_, fmt::format(fmt::runtime(cells), "kinds_twin"), home_.path()),
            sqlite_scalar(db_, fmt::format(fmt::runtime(cells), "kinds"), home_.path()));
}

TEST_F(SqliteImport, SqlRoundTripAndAtomicRollback) {
  const auto file = home_.path() / "src.sql";
  // Exports a query and not a table, so the writer has no table name of its own to use;
  // sqlTableName makes the INSERTs name dst, and the script can then be run as it is against the
  // empty copy.
  auto exported = driver_.call("exports_query", Json{{"connectionId", id_},
                                                     {"query", "SELECT * FROM src"},
                                                     {"databaseName", "main"},
                                                     {"format", "sql"},
                                                     {"options", {{"filePath", file.string()}, {"sqlTableName", "dst"}}}});
  ASSERT_TRUE(exported.ok) << exported.value.dump();
  auto imported = driver_.call("imports_from_sql", Json{{"connectionId", id_}, {"filePath", file.string()},
                                                        {"database", nullptr}, {"options", nullptr}});
  ASSERT_TRUE(imported.ok) << imported.value.dump();
  EXPECT_EQ(imported.value["rowsImported"], 4) << imported.value.dump();
  EXPECT_EQ(same_rows(), "[(0,), (0,), (4,)]");
  auto events = driver_.events("import://progress");
  ASSERT_FALSE(events.empty());
  // The last progress event of a script import. All four rows came in one INSERT, so rowsImported
  // is 4 while statementsExecuted and totalRows are both 1: for a script the total is in step with
  // the statements and not with the rows.
  EXPECT_EQ(events.back(), Json::parse(R"({"rowsImported":4,"rowsFailed":0,"totalRows":1,"statementsExecuted":1})"));

  const auto failing = home_.path() / "fail.sql";
  // Statement 2 puts NULL into the NOT NULL name. Statement 1 has already succeeded by then, so an
  // empty table afterwards shows that it was taken back, and statement 3 would be valid, so the
  // emptiness also shows that the run did not go on.
  write_file(failing, "INSERT INTO strict_dst VALUES (1, 'a', 1);\nINSERT INTO strict_dst VALUES (2, NULL, 2);\n"
                      "INSERT INTO strict_dst VALUES (3, 'c', 3);\n");
  auto rolled = driver_.call("imports_from_sql", Json{{"connectionId", id_}, {"filePath", failing.string()},
                                                      {"database", nullptr}, {"options", Json::array()}});
  // A script that fails while running is still an answered call: ok is true and "success" carries
  // the outcome. The refusals further down, made for what the script or its options are, come back
  // with ok false.
  ASSERT_TRUE(rolled.ok) << rolled.value.dump();
  EXPECT_EQ(rolled.value["success"], false);
  EXPECT_EQ(rolled.value["rowsImported"], 0);
  EXPECT_EQ(rolled.value["rowsSkipped"], 1);
  ASSERT_EQ(rolled.value["errors"].size(), 1u);
  // For a script the "row" of an error is the position of the statement, counted from 1, so the
  // second INSERT gives 2, the same number the message names.
  EXPECT_EQ(rolled.value["errors"][0]["row"], 2);
  const auto message = rolled.value["errors"][0]["error"].get<std::string>();
  // rfind with a start position of 0 can match only at the beginning, so a result of 0 means that
  // the message starts with this text. The checks with rfind elsewhere in these tests work the
  // same way. The text stops at the opening bracket and leaves the engine's own part of the
  // message open.
  EXPECT_EQ(message.rfind("Atomic import failed at statement 2 - nothing imported (rolled back): [", 0), 0u) << message;
  EXPECT_EQ(sqlite_scalar(db_, "SELECT count(*) FROM strict_dst", home_.path()), "[(0,)]");

  struct Refused {
    std::string script;
    Json options;
    std::string message;
  };
  // A script with its own BEGIN and COMMIT would end the transaction that makes the import atomic.
  // Skipping errors contradicts all or nothing. An empty file has no statement to run. In each
  // case the call itself fails with a message that names the reason.
  const Refused refused[] = {
      {"BEGIN;\nINSERT INTO strict_dst VALUES (9, 'x', 1);\nCOMMIT;", nullptr, "transaction-control statement"},
      {"SELECT 1;", Json{{"skipErrors", true}}, "Skip-errors is not supported for SQL Dump import - it runs atomically"},
      {"", nullptr, "No valid SQL statements found in file"},
  };
  for (const auto& r : refused) {
    write_file(failing, r.script);
    auto answer = driver_.call("imports_from_sql", Json{{"connectionId", id_}, {"filePath", failing.string()},
                                                        {"database", nullptr}, {"options", r.options}});
    ASSERT_FALSE(answer.ok) << r.script << " " << answer.value.dump();
    EXPECT_NE(answer.value.value("message", "").find(r.message), std::string::npos) << answer.value.dump();
  }
  // The first refused script holds a valid INSERT of row 9. The table is still empty, so the
  // refusal came before that statement could take effect.
  EXPECT_EQ(sqlite_scalar(db_, "SELECT count(*) FROM strict_dst", home_.path()), "[(0,)]");
}

TEST_F(SqliteImport, RowErrorsBatchErrorsMappingAndSkipErrors) {
  const auto file = home_.path() / "people.csv";
  write_file(file, "Id;Name;Tmp;N\n1;ann;x;5\n2;bob;y\n3;;z;7\n4;dan;w;500\n5;eve;v;6\n");
  Json mapping{{"Id", "id"}, {"Name", "name"}, {"Tmp", "__skip__"}, {"N", "n"}};
  // With one row to a batch, a refused row takes no neighbour with it, so the counts below can be
  // read off the file line by line.
  Json options{{"delimiter", ";"}, {"batchSize", 1}, {"nullString", ""}};
  auto stop = driver_.call("imports_from_csv",
                           Json{{"config", [&] {
                                   auto c = config(id_, "strict_dst", file, "csv", options);
                                   c["columnMapping"] = mapping;
                                   return c;
                                 }()}});
  ASSERT_TRUE(stop.ok) << stop.value.dump();
  EXPECT_EQ(stop.value["rowsImported"], 1);
  EXPECT_EQ(stop.value["rowsSkipped"], 1);
  ASSERT_EQ(stop.value["errors"].size(), 1u);
  EXPECT_EQ(stop.value["errors"][0]["row"], 2);
  EXPECT_EQ(stop.value["errors"][0]["error"].get<std::string>().rfind("Parse error: ", 0), 0u);

  // Row 1 may be in the table from the import above. It has to go, or the second run of the same
  // file would meet its key 1 again and report an error that has nothing to do with the file.
  sqlite_exec(db_, "DELETE FROM strict_dst");
  options["skipErrors"] = true;
  auto go_on = driver_.call("imports_from_csv",
                            Json{{"config", [&] {
                                    auto c = config(id_, "strict_dst", file, "csv", options);
                                    c["columnMapping"] = mapping;
                                    return c;
                                  }()}});
  ASSERT_TRUE(go_on.ok) << go_on.value.dump();
  // Rows 1 and 5 go in; 2, 3 and 4 are skipped with one error each, in file order. So errors[0] is
  // the parse error, errors[1] the NULL name of row 3 and errors[2] the CHECK of row 4, which is
  // what the indices below rely on.
  EXPECT_EQ(go_on.value["rowsImported"], 2) << go_on.value.dump();
  EXPECT_EQ(go_on.value["rowsSkipped"], 3);
  ASSERT_EQ(go_on.value["errors"].size(), 3u);
  EXPECT_EQ(go_on.value["errors"][1]["error"].get<std::string>().rfind("Batch of 1 rows starting at row 3: [", 0), 0u)
      << go_on.value["errors"][1].dump();
  EXPECT_NE(go_on.value["errors"][1]["error"].get<std::string>().find("NOT NULL"), std::string::npos);
  EXPECT_NE(go_on.value["errors"][2]["error"].get<std::string>().find("CHECK"), std::string::npos);
  EXPECT_EQ(sqlite_scalar(db_, "SELECT id, name, n FROM strict_dst ORDER BY id", home_.path()),
            "[(1, 'ann', 5), (5, 'eve', 6)]");

  // JSON rows that are not objects, or have nothing to import.
  const auto json = home_.path() / "rows.json";
  // Row 1 is a number where an object is expected. Row 3 is an object, but its one member is not
  // in the mapping, so nothing is left to import. Rows 2 and 4 are valid, and the expected errors
  // show that positions are counted from 1 over all elements, the bad ones included.
  write_file(json, R"([1, {"id": 10, "name": "x", "n": 1}, {"other": 1}, {"id": 11, "name": "y", "n": 12}])");
  auto j = driver_.call("imports_from_json",
                        Json{{"config", [&] {
                                auto c = config(id_, "strict_dst", json, "json", Json{{"skipErrors", true}});
                                c["columnMapping"] = Json{{"id", "id"}, {"name", "name"}, {"n", "n"}};
                                return c;
                              }()}});
  ASSERT_TRUE(j.ok) << j.value.dump();
  EXPECT_EQ(j.value["rowsImported"], 2) << j.value.dump();
  EXPECT_EQ(j.value["errors"], Json::parse(R"([{"row":1,"error":"Expected object"},{"row":3,"error":"Empty object"}])"));

  struct Bad {
    std::string bytes;
    const char* format;
    std::string code;
  };
  // Two hundred arrays inside one another, each of them closed, so the brackets balance. The text
  // gets the same code as malformed JSON in the list below.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  // The first five are refused for what the file holds: a bare number, an object that repeats a
  // key, the deep nesting, text after the end of the document, and a quote that is never closed.
  // The last file is readable, and its code differs because the table does not exist.
  const Bad bad[] = {
      {"5", "json", "IMPORT_003"},          {R"([{"id":1,"id":2}])", "json", "IMPORT_003"},
      {deep, "json", "IMPORT_003"},         {"[] trailing", "json", "IMPORT_003"},
      {"\"a\n1\n", "csv", "IMPORT_003"},   {"a\n1\n", "csv", "IMPORT_004"},
  };
  for (const auto& b : bad) {
    write_file(json, b.bytes);
    // Only the IMPORT_004 case names a table that does not exist. The others name a real one, so
    // that their code can come from the file alone.
    const std::string table = b.code == "IMPORT_004" ? "no_such_table" : "strict_dst";
    auto answer = driver_.call(std::string("imports_from_") + b.format, Json{{"config", config(id_, table, json, b.format)}});
    ASSERT_FALSE(answer.ok) << b.bytes.substr(0, 40);
    EXPECT_EQ(answer.value["code"], b.code) << answer.value.dump();
  }
  // The gate was released every time.
  write_file(json, R"({"id": 20, "name": "z", "n": 3})");
  // The import goes by the format in the config and not by the name of the call, so the Excel call
  // reads JSON here. The file is a single object outside any array, and it counts as one row. With
  // the format "excel" the same file is refused.
  auto last = driver_.call("imports_from_excel", Json{{"config", config(id_, "strict_dst", json, "json")}});
  ASSERT_TRUE(last.ok) << last.value.dump();
  EXPECT_EQ(last.value["rowsImported"], 1);
  auto excel = driver_.call("imports_from_excel", Json{{"config", config(id_, "strict_dst", json, "excel")}});
  ASSERT_FALSE(excel.ok);
  EXPECT_EQ(excel.value["code"], "RES_003");
  EXPECT_EQ(excel.value["message"], "Excel import requires additional dependencies. Please convert to CSV or JSON format.");
}

TEST_F(SqliteImport, BatchesOfDifferentColumnsAndAFailedLaterBatch) {
  // Each batch of two rows has its own set of columns; a column a batch lacks
  // is NULL, and each value keeps the type its column asks for.
  const auto json = home_.path() / "mixed.json";
  write_file(json, R"([{"id": 1, "code": "a"}, {"id": 2, "t": "only t", "f": 1.5},
                       {"id": 3, "code": null, "d": "7.25"}, {"id": 4},
                       {"t": "x", "id": 5, "code": "007"}])");
  // Batches of two split the file into rows 1 and 2, rows 3 and 4, and row 5. The first has id,
  // code, t and f among its members, the second id, code and d, the third t, id and code in
  // another order, so a statement fitted to one batch does not fit the next.
  auto mixed = driver_.call("imports_from_json", Json{{"config", config(id_, "dst", json, "json", {{"batchSize", 2}})}});
  ASSERT_TRUE(mixed.ok) << mixed.value.dump();
  EXPECT_EQ(mixed.value["rowsImported"], 5) << mixed.value.dump();
  // Reads value and class together: the text "7.25" in the NUMERIC column has become the real
  // 7.25, while "007" in the TEXT column is still a text. Row 4, which has only an id, holds NULL
  // in all other columns.
  EXPECT_EQ(sqlite_scalar(db_, "SELECT id, code, t, d, f, typeof(code), typeof(d) FROM dst ORDER BY id", home_.path()),
            "[(1, 'a', None, None, None, 'text', 'null'), (2, None, 'only t', None, 1.5, 'null', 'null'), "
            "(3, None, None, 7.25, None, 'null', 'real'), (4, None, None, None, None, 'null', 'null'), "
            "(5, '007', 'x', None, None, 'text', 'null')]");

  // The second batch breaks a constraint: nothing of the file stays, the error
  // names the batch and its refused row, and reading stops there.
  const auto csv = home_.path() / "strict.csv";
  // Row 4 has n = 400, which the CHECK refuses, and with batches of two it is the second row of
  // the second batch. Row 3 beside it is valid, so the error has to tell the batch's start (3)
  // from the row at fault (4).
  write_file(csv, "id,name,n\n1,a,1\n2,b,2\n3,c,3\n4,d,400\n5,e,5\n");
  auto failed = driver_.call("imports_from_csv",
                             Json{{"config", config(id_, "strict_dst", csv, "csv", {{"batchSize", 2}})}});
  ASSERT_TRUE(failed.ok) << failed.value.dump();
  EXPECT_EQ(failed.value["rowsImported"], 0);
  // Four and not two: rows 1 and 2 were accepted at first and then lost with the rollback, and
  // rows 3 and 4 are the refused batch. Row 5 is not counted because reading had stopped before
  // it.
  EXPECT_EQ(failed.value["rowsSkipped"], 4);
  ASSERT_EQ(failed.value["errors"].size(), 1u) << failed.value.dump();
  EXPECT_EQ(failed.value["errors"][0]["row"], 4);
  EXPECT_EQ(failed.value["errors"][0]["error"].get<std::string>().rfind(
                "Batch of 2 rows starting at row 3: row 4 was refused: ", 0),
            0u)
      << failed.value.dump();
  EXPECT_EQ(sqlite_scalar(db_, "SELECT count(*) FROM strict_dst", home_.path()), "[(0,)]");
}

// A refused row in a later batch of a CSV or JSON file leaves the table exactly
// as it was: the file is read again batch by batch on a connection of the
// import's own, in one transaction that the refusal rolls back, and the error
// names the row. Inside a tab's open transaction the batches go into it instead,
// each all or none: the refused one is taken back, the ones before it stay in the
// transaction for the user to commit or roll back, which the import leaves open.
TEST_F(SqliteImport, ARefusedRowInALaterBatchLeavesTheTableAsItWas) {
  // Rows that must survive each refused import. Id 50 is also the key that the JSON case repeats,
  // and the NULL in row 51 is allowed because a CHECK fails only on a false result, not on an
  // unknown one.
  sqlite_exec(db_, "INSERT INTO strict_dst VALUES (50, 'there before', 1), (51, 'no n', NULL)");
  const std::string all_rows = "SELECT id, name, n, typeof(n) FROM strict_dst ORDER BY id";
  const auto before = sqlite_scalar(db_, all_rows, home_.path());
  ASSERT_EQ(before, "[(50, 'there before', 1, 'integer'), (51, 'no n', None, 'null')]");
  struct Case {
    const char* name;
    const char* format;
    std::string text;
    int refused_row;
    const char* engine_text;
  };
  // In both files the bad row is number 8. With batches of three the groups are 1 to 3, 4 to 6 and
  // 7 to 9, so two whole batches have been accepted before the third fails, and its message must
  // name row 7 as the start and 8 as the refused one.
  const Case cases[] = {
      {"a CHECK in the third batch of a CSV", "csv", "id,name,n\n1,a,1\n2,b,2\n3,c,3\n4,d,4\n5,e,5\n6,f,6\n7,g,7\n8,h,800\n9,i,9\n",
       8, "CHECK constraint failed"},
      // Batches of other members change the statement: the first reading cannot
      // take them, the second one can, and still keeps nothing.
      {"a repeated key in the third batch of a JSON file", "json",
       R"([{"id": 1, "name": "a"}, {"id": 2, "name": "b"}, {"id": 3, "name": "c", "n": 3},
           {"id": 4, "name": "d"}, {"id": 5, "name": "e"}, {"id": 6, "name": "f"},
           {"id": 7, "name": "g", "n": 7}, {"id": 50, "name": "again"}, {"id": 9, "name": "i"}])",
       8, "UNIQUE constraint failed: strict_dst.id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = home_.path() / (std::string("refused.") + c.format);
    write_file(file, c.text);
    // Taken before the import and compared after it. Equal rows alone would also be found if the
    // import had committed some batches and deleted them again; an unchanged counter excludes
    // that.
    const auto counter = change_counter(db_);
    auto refused = driver_.call(std::string("imports_from_") + c.format,
                                Json{{"config", config(id_, "strict_dst", file, c.format, {{"batchSize", 3}})}});
    ASSERT_TRUE(refused.ok) << refused.value.dump();
    // The import ran and was refused by the engine, so the call is ok and "success" is false. The
    // one error stands for the whole file, since without skipErrors the import ends at the first
    // refusal.
    EXPECT_EQ(refused.value["success"], false) << refused.value.dump();
    EXPECT_EQ(refused.value["rowsImported"], 0) << refused.value.dump();
    ASSERT_EQ(refused.value["errors"].size(), 1u) << refused.value.dump();
    EXPECT_EQ(refused.value["errors"][0]["row"], c.refused_row) << refused.value.dump();
    const auto error = refused.value["errors"][0]["error"].get<std::string>();
    EXPECT_EQ(error.rfind(fmt::format("Batch of 3 rows starting at row 7: row {} was refused: [QUERY_004] ",
                                      c.refused_row),
                          0),
              0u)
        << error;
    EXPECT_NE(error.find(c.engine_text), std::string::npos) << error;
    EXPECT_TRUE(error.ends_with(" (nothing imported)")) << error;
    // The reported text must hold the engine's message with its code, and no attached detail under
    // the name "context".
    EXPECT_EQ(error.find("context"), std::string::npos) << error;
    EXPECT_EQ(sqlite_scalar(db_, all_rows, home_.path()), before);
    EXPECT_EQ(change_counter(db_), counter) << "no transaction committed";
  }

  // The file mended goes in whole, in one commit, across batches of other members.
  const auto json = home_.path() / "mended.json";
  // Batches of two: rows 1 and 2 lack n altogether, rows 3 and 4 have it in one of them, and row 5
  // has it. The statement changes between batches, and still the counter may rise by one only.
  write_file(json, R"([{"id": 1, "name": "a"}, {"id": 2, "name": "b"}, {"id": 3, "name": "c", "n": 3},
                       {"id": 4, "name": "d"}, {"id": 5, "name": "e", "n": 5}])");
  const auto counter = change_counter(db_);
  auto mended = driver_.call("imports_from_json",
                             Json{{"config", config(id_, "strict_dst", json, "json", {{"batchSize", 2}})}});
  ASSERT_TRUE(mended.ok) << mended.value.dump();
  EXPECT_EQ(mended.value["rowsImported"], 5) << mended.value.dump();
  EXPECT_EQ(mended.value["errors"], Json::array()) << mended.value.dump();
  EXPECT_EQ(change_counter(db_), counter + 1);
  // ifnull writes "-" for a missing n. Without it the || chain would be NULL for rows 1, 2 and 4,
  // and group_concat would silently pass over them. The condition id < 50 leaves out the two rows
  // that were there before.
  EXPECT_EQ(sqlite_scalar(db_, "SELECT group_concat(id || ':' || name || ':' || ifnull(n, '-')) FROM strict_dst "
                               "WHERE id < 50",
                          home_.path()),
            "[('1:a:-,2:b:-,3:c:3,4:d:-,5:e:5',)]");
  // Removes the imported rows so that the table equals `before` again, which the comparison at the
  // end of the test depends on.
  sqlite_exec(db_, "DELETE FROM strict_dst WHERE id < 50");

  // Runs a statement through the app on the connection the import is given. BEGIN and ROLLBACK
  // have to go this way: sqlite_exec opens a connection of its own and closes it, so a transaction
  // begun there would be over at once. It uses EXPECT because ASSERT cannot be used in a function
  // that returns a value.
  auto run = [&](const std::string& sql) {
    auto answer = driver_.call("db_queries_execute", Json{{"connectionId", id_}, {"query", sql}});
    EXPECT_TRUE(answer.ok) << sql << " " << answer.value.dump();
    return answer.value;
  };
  const auto csv = home_.path() / "refused.csv";
  write_file(csv, cases[0].text);
  run("BEGIN");
  // An uncommitted row of the user's own. It must still be there after the refused batch is taken
  // back, which shows that the import undid its batch and not the whole transaction.
  run("INSERT INTO strict_dst VALUES (60, 'mine', 2)");
  auto inside = driver_.call("imports_from_csv",
                             Json{{"config", config(id_, "strict_dst", csv, "csv", {{"batchSize", 3}})}});
  ASSERT_TRUE(inside.ok) << inside.value.dump();
  // Rows 1 to 6 are the two batches before the refused one. Here they count as imported, where the
  // same file outside a transaction gave 0, because they now wait in the user's transaction.
  EXPECT_EQ(inside.value["rowsImported"], 6) << inside.value.dump();
  ASSERT_EQ(inside.value["errors"].size(), 1u) << inside.value.dump();
  EXPECT_EQ(inside.value["errors"][0]["error"].get<std::string>().rfind("Batch of 3 rows starting at row 7: ", 0), 0u)
      << inside.value.dump();
  // The session itself has to be asked, since no other connection can see its uncommitted rows.
  // The list has the six imported rows, the two from the start and the user's row 60, and none of
  // 7, 8 and 9.
  EXPECT_EQ(run("SELECT group_concat(id) FROM (SELECT id FROM strict_dst ORDER BY id)")["rows"][0][0],
            "1,2,3,4,5,6,50,51,60");
  // SQLite answers ROLLBACK with an error when no transaction is open, and run() expects success,
  // so this line also shows that the import neither committed nor ended the user's transaction.
  // Afterwards the file holds what it held at the start.
  run("ROLLBACK");
  EXPECT_EQ(sqlite_scalar(db_, all_rows, home_.path()), before);
}

TEST_F(SqliteImport, EncodingsFromIconvAndPreviews) {
  struct Case {
    const char* encoding;
    const char* iconv_name;
    std::string text;
  };
  // The expected texts are given as UTF-8 bytes. The UTF-16 case ends in a four-byte UTF-8
  // sequence; such a character lies past U+FFFF and takes a surrogate pair in UTF-16, so a decoder
  // that reads single 16-bit units would fail on it.
  const Case cases[] = {{"windows-1252", "WINDOWS-1252", "caf\xC3\xA9 \xE2\x82\xAC"},
                        {"shift_jis", "SHIFT_JIS", "\xE6\x97\xA5\xE6\x9C\xAC"},
                        {"utf-16", "UTF-16", "caf\xC3\xA9 \xF0\x9F\x98\x80"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    const std::string source = "id,code,t\n1,a," + c.text + "\n";
    const auto& expected = c.text;
    const auto utf8 = home_.path() / "utf8.csv";
    write_file(utf8, source);
    // The encoded file is made by the system's iconv, so an error shared by an encoder and a
    // decoder of the app cannot cancel itself out.
    auto converted = tool({"/usr/bin/iconv", "-f", "UTF-8", "-t", c.iconv_name, utf8.string()}, home_.path());
    ASSERT_EQ(converted.status, 0) << converted.err;
    const auto file = home_.path() / "encoded.csv";
    write_file(file, converted.out);
    // Preview and import are given the same file and encoding and must both arrive at the same
    // text. The preview's rows are objects keyed by the header, so the cell is found by its column
    // name.
    auto preview = driver_.call("imports_preview", Json{{"filePath", file.string()},
                                                        {"format", "csv"},
                                                        {"limit", 5},
                                                        {"encoding", c.encoding}});
    ASSERT_TRUE(preview.ok) << preview.value.dump();
    EXPECT_EQ(preview.value["rows"][0]["t"], expected);
    sqlite_exec(db_, "DELETE FROM dst");
    auto imported = driver_.call("imports_from_csv",
                                 Json{{"config", config(id_, "dst", file, "csv", Json{{"encoding", c.encoding}})}});
    ASSERT_TRUE(imported.ok) << imported.value.dump();
    EXPECT_EQ(imported.value["rowsImported"], 1) << imported.value.dump();
    // Prints the bare value and not a list of tuples, so the text is compared as it is and not in
    // Python's quoted form. print adds the newline that is appended to the expected text.
    auto stored = python("import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute('select t from dst').fetchone()[0])",
                         {db_.string()}, home_.path());
    EXPECT_EQ(stored.out, expected + "\n");
  }
  // Uses the file that the last pass of the loop left behind. The name of the encoding is the only
  // thing wrong, and the call fails outright and does not fall back to some other encoding.
  auto unknown = driver_.call("imports_from_csv",
                              Json{{"config", config(id_, "dst", home_.path() / "encoded.csv", "csv",
                                                     Json{{"encoding", "klingon"}})}});
  ASSERT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value["message"], "Unsupported encoding: klingon");

  const auto sql = home_.path() / "p.sql";
  write_file(sql, "SELECT 1;\nSELECT 2;\n");
  // The file has 20 bytes, two statements of nine characters with a newline each. A limit of 12
  // cuts inside the second SELECT, and the preview goes back to the last whole statement: content
  // "SELECT 1;", one statement, truncated, while totalBytes still gives the full size.
  auto p = driver_.call("imports_preview_sql", Json{{"filePath", sql.string()}, {"maxBytes", 12}});
  ASSERT_TRUE(p.ok) << p.value.dump();
  EXPECT_EQ(p.value, Json::parse(R"({"content":"SELECT 1;","truncated":true,"totalBytes":20,"statementCount":1})"));
}

// The preview reads a JSON file as the import does: numbers past a double, as
// our exports write an infinity or in all their digits, are shown as the text
// a text column stores, and a malformed file is refused by both in one message.
TEST_F(SqliteImport, JsonPreviewShowsEachRowAsTheImportStoresIt) {
  // Four columns are TEXT so that a number keeps the spelling it has in the file. Only f is REAL,
  // where the same spelling has to become an infinity.
  sqlite_exec(db_, "CREATE TABLE big (id INTEGER PRIMARY KEY, a TEXT, b TEXT, c TEXT, n TEXT, f REAL)");
  // A 1 with 309 zeros is 1e309 written out, more than the largest double, which is about 1.8e308.
  // It overflows just as 1e999 does, but without an exponent to give it away.
  const std::string digits = "1" + std::string(309, '0');
  const auto file = home_.path() / "big.json";
  // Row 1 has numbers past a double as exponents, in full digits and inside an array. Row 2 has
  // them negative and with a fraction. Row 3 has the text "1e999", which must read like the number
  // of row 1 once both are in a text column. Members missing from a row test that the columns are
  // gathered over all rows.
  write_file(file, "[{\"id\": 1, \"a\": 1e999, \"b\": -1e999, \"c\": " + digits + ", \"n\": [1e999, 2], \"f\": 1e999},\n"
                   " {\"id\": 2, \"a\": -" + digits + ".5, \"b\": 1.5, \"c\": \"text\", \"f\": -" + digits + "},\n"
                   " {\"id\": 3, \"a\": \"1e999\", \"b\": 7, \"c\": null, \"f\": 2.5}]");
  auto preview = driver_.call("imports_preview", Json{{"filePath", file.string()}, {"format", "json"}, {"limit", 10}});
  ASSERT_TRUE(preview.ok) << preview.value.dump();
  EXPECT_EQ(preview.value["totalRows"], 3);
  EXPECT_EQ(preview.value["columns"], Json::parse(R"(["id", "a", "b", "c", "n", "f"])"));
  const auto& shown = preview.value["rows"];
  ASSERT_EQ(shown.size(), 3u) << preview.value.dump();
  // Inside an array, too, the number that does not fit is shown as text, while the 2 beside it
  // stays a number.
  EXPECT_EQ(shown[0]["n"], Json::parse(R"(["1e999", 2])"));
  EXPECT_EQ(shown[1]["f"], "-" + digits);

  auto imported = driver_.call("imports_from_json", Json{{"config", config(id_, "big", file, "json")}});
  ASSERT_TRUE(imported.ok) << imported.value.dump();
  EXPECT_EQ(imported.value["rowsImported"], 3) << imported.value.dump();
  // Returns the rows as JSON objects keyed by column. f is left out of the query because Python
  // writes an infinity as a bare Infinity, which is not JSON and would make the parse below fail;
  // that column is checked with SQL further down.
  auto stored = python(
      "import sqlite3,sys,json; c=sqlite3.connect(sys.argv[1]); c.row_factory=sqlite3.Row;"
      " print(json.dumps([dict(r) for r in c.execute('SELECT id, a, b, c FROM big ORDER BY id')]))",
      {db_.string()}, home_.path());
  ASSERT_EQ(stored.status, 0) << stored.err;
  const auto rows = Json::parse(stored.out);
  ASSERT_EQ(rows.size(), 3u) << stored.out;
  // A text column stores a number as written, so each cell reads the same.
  auto as_text = [](const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); };
  // Goes through the stored columns and looks each one up in the preview's row, so every stored
  // cell of the four selected columns is compared. SCOPED_TRACE adds row and column to a failure
  // message.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (const auto& [column, cell] : rows[i].items()) {
      SCOPED_TRACE(fmt::format("row {} column {}", i + 1, column));
      EXPECT_EQ(as_text(shown[i][column]), as_text(cell));
    }
  }
  EXPECT_EQ(rows[0]["a"], "1e999");
  EXPECT_EQ(rows[1]["a"], "-" + digits + ".5");
  // The float column reads the infinity from the text the preview shows.
  EXPECT_EQ(sqlite_scalar(db_, "SELECT group_concat(typeof(f) || (f = 9e999) || (f = -9e999), ' ') FROM big",
                          home_.path()),
            "[('real10 real01 real00',)]");

  // A number the import takes before the fault is no reason to refuse: both
  // name the fault itself.
  write_file(file, "[{\"id\": 1, \"a\": 1e999},\n {\"id\": 2, \"a\": tru}]");
  auto refused_preview =
      driver_.call("imports_preview", Json{{"filePath", file.string()}, {"format", "json"}, {"limit", 10}});
  auto refused_import = driver_.call("imports_from_json", Json{{"config", config(id_, "big", file, "json")}});
  ASSERT_FALSE(refused_preview.ok) << refused_preview.value.dump();
  ASSERT_FALSE(refused_import.ok) << refused_import.value.dump();
  EXPECT_EQ(refused_preview.value["code"], "IMPORT_003");
  EXPECT_EQ(refused_preview.value["message"], refused_import.value["message"]);
  const auto message = refused_preview.value["message"].get<std::string>();
  EXPECT_TRUE(message.starts_with("Failed to parse JSON: ")) << message;
  EXPECT_NE(message.find("line 2"), std::string::npos) << message;
  // The three rows are those of the good import above. The first object of the broken file was
  // readable but left no trace.
  EXPECT_EQ(sqlite_scalar(db_, "SELECT count(*) FROM big", home_.path()), "[(3,)]");
}

// A cancel ends the import where it is, and the answer counts what the table
// holds: a CSV or JSON file goes in as one transaction, of which nothing stays.
// A SQLite file keeps each value's class: the fields of every affinity, and a
// column without one, store the same values and classes straight as through
// JSON values (the driver started with QUORVELIN_TEST_CSV_THROUGH_JSON=1),
// read back with the sqlite3 client.
TEST_F(SqliteImport, CsvFieldsGoStraightToTheValuesTheirJsonValuesStored) {
  const auto file = home_.path() / "tricky.csv";
  write_file(file,
             "id,t,n,i,r,b,d,x,bl\n"
             "1,007,007,007,1e3,true,2024-02-29,007,\"{\"\"$base64\"\":\"\"AAEC\"\"}\"\n"
             "2,\"he said \"\"hi\"\"\",1.50,-0,-0,0,2024-01-02 03:04:05,-0,x\n"
             "3,,\\N,,,,,,\n"
             "4,\"\",12345678901234567890123,9223372036854775807,1e999,yes,\"\",1e3,\"\"\n"
             "5,Grüße 😀,-1.5e-3,  7 ,NaN,FALSE,x,\"line\nbreak\",\\xff\n"
             "6,\"{\"\"$base64\"\":\"\"@@\"\"}\",9223372036854775808,-9223372036854775808,1E-3,t,2024-13-45,+5,0042\n");
  // The second driver works in the same home directory, so it finds the connection the first one
  // saved and can use its id without creating it again. It is a process of its own and has to open
  // the connection itself.
  HeadlessClient through_json(home_.path(), {"QUORVELIN_TEST_CSV_THROUGH_JSON=1"});
  ASSERT_TRUE(through_json.call("connections_connect", Json{{"id", id_}}).ok);
  std::map<std::string, std::string> stored;
  // The same file goes through both drivers, each into a table of its own with the same columns.
  // The pointer comparison picks the table name, and the results are kept under that name for the
  // comparison after the loop.
  for (auto* driver : {&driver_, &through_json}) {
    const std::string table = driver == &through_json ? "tricky_json" : "tricky_straight";
    sqlite_exec(db_, "CREATE TABLE " + table +
                         " (id INTEGER PRIMARY KEY, t TEXT, n NUMERIC, i INTEGER, r REAL, b BOOLEAN, d DATE, x, bl BLOB)");
    auto imported = driver->call(
        "imports_from_csv", Json{{"config", config(id_, table, file, "csv", {{"hasHeader", true}, {"nullString", "\\N"}})}});
    ASSERT_TRUE(imported.ok) << imported.value.dump();
    EXPECT_EQ(imported.value["rowsImported"], 6) << imported.value.dump();
    // typeof and quote come in pairs for every column but the id, so a value stored with the right
    // digits but in another class still shows as a difference.
    auto read = tool({"/usr/bin/sqlite3", db_.string(),
                      "SELECT id, typeof(t), quote(t), typeof(n), quote(n), typeof(i), quote(i), typeof(r), quote(r), "
                      "typeof(b), quote(b), typeof(d), quote(d), typeof(x), quote(x), typeof(bl), quote(bl) FROM " +
                          table + " ORDER BY id"},
                     home_.path());
    ASSERT_EQ(read.status, 0) << read.err;
    stored[table] = read.out;
  }
  // Equality of the two paths is checked first. The literal after it then fixes what both store,
  // since two paths could also agree on a wrong value.
  EXPECT_EQ(stored["tricky_straight"], stored["tricky_json"]);
  // Leading zeros stay in a text column and go as numbers where the affinity or
  // no type takes them; the Base64 mark is bytes, a bad one a text.
  EXPECT_EQ(stored["tricky_straight"],
              "1|text|'007'|integer|7|integer|7|real|1000.0|text|'true'|text|'2024-02-29'|integer|7|blob|X'000102'\n"
              "2|text|'he said \"hi\"'|real|1.5|integer|0|real|0.0|integer|0|text|'2024-01-02 03:04:05'|integer|0|text|'x'\n"
              "3|null|NULL|null|NULL|null|NULL|null|NULL|null|NULL|null|NULL|null|NULL|null|NULL\n"
              "4|text|''|real|1.23456789012345677413e+22|integer|9223372036854775807|real|Inf|text|'yes'|text|''|real|1000.0|null|NULL\n"
              "5|text|'Grüße 😀'|real|-0.0015|integer|7|text|'NaN'|text|'FALSE'|text|'x'|text|'line\nbreak'|text|'\\xff'\n"
              "6|text|'{\"$base64\":\"@@\"}'|real|9.2233720368547758078e+18|integer|-9223372036854775808|real|0.001|text|'t'|text|'2024-13-45'|integer|5|integer|42\n");
}

TEST_F(SqliteImport, CancelMidImportKeepsWhatCommittedAndCountsIt) {
  struct Case {
    const char* format;
    int rows;
    bool nothing_stays;
  };
  // The files are large and the batches below tiny, 10 rows each, so that the import is still
  // running when the cancel arrives. A file that finished first would fail the checks on
  // wasCancelled.
  const Case cases[] = {{"csv", 500000, true}, {"json", 200000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    sqlite_exec(db_, "DELETE FROM dst");
    std::string text = std::string(c.format) == "csv" ? "id,code\n" : "[";
    for (int i = 1; i <= c.rows; ++i) {
      // The JSON text is built by hand, with a comma before every object except the first and the
      // closing bracket added after the loop.
      text += std::string(c.format) == "csv" ? fmt::format("{},c{}\n", i, i)
                                             : fmt::format("{}{{\"id\":{},\"code\":\"c{}\"}}", i > 1 ? "," : "", i, i);
    }
    if (std::string(c.format) == "json") text += "]";
    const auto file = home_.path() / (std::string("many.") + c.format);
    write_file(file, text);
    // The driver's list of events also holds those of the pass before. The count taken here lets
    // the wait below ask for three new ones and not be satisfied by old ones.
    const auto seen = driver_.events("import://progress").size();
    // send returns without waiting for the answer, which is collected later with wait_answer under
    // this number. With call, the test would be blocked until the import had ended and could not
    // cancel it.
    const int call = driver_.send(std::string("imports_from_") + c.format,
                                  Json{{"config", config(id_, "dst", file, c.format, Json{{"batchSize", 10}})}});
    driver_.wait_events("import://progress", seen + 3);
    // A second import while the first is running must be turned away with its own code. It is sent
    // before the cancel, when the progress events have shown the first one at work.
    auto second = driver_.call("imports_from_csv", Json{{"config", config(id_, "dst", file, "csv")}});
    ASSERT_FALSE(second.ok);
    EXPECT_EQ(second.value["code"], "IMPORT_006");
    auto cancel = driver_.call("imports_cancel");
    ASSERT_TRUE(cancel.ok) << cancel.value.dump();
    auto ended = driver_.wait_answer(call, 120s);
    // A cancelled import is a regular answer, not a failed call: ok is true, and wasCancelled and
    // success tell what happened.
    ASSERT_TRUE(ended.ok) << ended.value.dump();
    EXPECT_EQ(ended.value["wasCancelled"], true);
    EXPECT_EQ(ended.value["success"], false);
    const auto imported = ended.value["rowsImported"].get<std::uint64_t>();
    EXPECT_LT(imported, static_cast<std::uint64_t>(c.rows));
    if (c.nothing_stays) {
      EXPECT_EQ(imported, 0u);
    }
    // Whatever number the answer reports, another connection must count the same in the table. For
    // both cases here that number is 0, although progress had already been reported.
    EXPECT_EQ(sqlite_scalar(db_, "SELECT count(*) FROM dst", home_.path()), fmt::format("[({},)]", imported));
  }
  // Idle cancel: null, and the next import is not stopped by it.
  auto idle = driver_.call("imports_cancel");
  EXPECT_EQ(idle.value, nullptr);
  sqlite_exec(db_, "DELETE FROM dst");
  const auto file = home_.path() / "one.csv";
  write_file(file, "id,code\n1,a\n");
  auto next = driver_.call("imports_from_csv", Json{{"config", config(id_, "dst", file, "csv")}});
  ASSERT_TRUE(next.ok);
  EXPECT_EQ(next.value["rowsImported"], 1);
  EXPECT_EQ(next.value["wasCancelled"], false);
}


// A CSV or JSON file of many batches is one transaction, committed once at its
// end. Where that transaction cannot be used, the batches go as before: inside a
// tab's open transaction (a rollback takes them back) and into a TEMP table,
// which only the connection's own session sees.
TEST_F(SqliteImport, CsvAndJsonAreOneTransactionUnlessTheSessionHoldsOne) {
  std::string csv = "id,code,f\n";
  std::string json = "[";
  // Each row has a code with a leading zero and a fraction in f, so a wrong guess of the type
  // would show in the totals checked below. The same 3000 rows are written as CSV and as JSON.
  for (int i = 1; i <= 3000; ++i) {
    csv += fmt::format("{},\"0{}\",{}.5\n", i, i, i);
    json += fmt::format("{}{{\"id\": {}, \"code\": \"0{}\", \"f\": {}.5}}", i > 1 ? "," : "", i, i, i);
  }
  json += "]";
  const auto file = home_.path() / "many.csv";
  write_file(file, csv);
  const auto json_file = home_.path() / "many.json";
  write_file(json_file, json);
  for (const auto& [format, path] : {std::pair{"csv", file}, std::pair{"json", json_file}}) {
    SCOPED_TRACE(format);
    sqlite_exec(db_, "DELETE FROM dst");
    // Read after the DELETE, which commits and raises the counter itself; read earlier, the
    // difference would be one too many.
    const auto before = change_counter(db_);
    const auto seen = driver_.events("import://progress").size();
    auto imported = driver_.call(std::string("imports_from_") + format,
                                 Json{{"config", config(id_, "dst", path, format, {{"batchSize", 100}})}});
    ASSERT_TRUE(imported.ok) << imported.value.dump();
    EXPECT_EQ(imported.value["rowsImported"], 3000) << imported.value.dump();
    // The CSV file is counted beside the import: a total is absent until known, never a wrong one.
    const auto events = driver_.events("import://progress");
    ASSERT_GT(events.size(), seen);
    // Starts at the first event of this import, since the list holds the events of earlier ones as
    // well.
    for (auto e = events.begin() + static_cast<std::ptrdiff_t>(seen); e != events.end(); ++e) {
      EXPECT_TRUE((*e)["totalRows"].is_null() || (*e)["totalRows"] == 3000) << e->dump();
    }
    EXPECT_EQ(change_counter(db_), before + 1) << "one commit for 30 batches";
    // The sum of 1 to 3000 is 4501500, and 3000 halves add 1500, which gives 4503000.0. The
    // smallest code in text order is '01', still with its zero, and the class of f is real.
    EXPECT_EQ(sqlite_scalar(db_, "SELECT count(*), min(code), typeof(min(code)), sum(f), typeof(max(f)) FROM dst",
                            home_.path()),
              "[(3000, '01', 'text', 4503000.0, 'real')]");
  }
  // A row the table refuses ends the one transaction with nothing kept; the
  // batches go again one by one in one transaction of their own, and the
  // refusal keeps nothing of them either.
  sqlite_exec(db_, "DELETE FROM dst");
  // Rows 3 and 4 are the second batch, and row 3 repeats the key of row 2 from the first. The
  // first batch is good by itself, so an empty table shows that it was taken back along with the
  // second.
  write_file(json_file, R"([{"id": 1, "code": "a"}, {"id": 2, "code": "b"}, {"id": 2, "code": "dup"}, {"id": 3}])");
  auto refused =
      driver_.call("imports_from_json", Json{{"config", config(id_, "dst", json_file, "json", {{"batchSize", 2}})}});
  ASSERT_TRUE(refused.ok) << refused.value.dump();
  EXPECT_EQ(refused.value["rowsImported"], 0) << refused.value.dump();
  ASSERT_EQ(refused.value["errors"].size(), 1u) << refused.value.dump();
  EXPECT_NE(refused.value["errors"][0]["error"].get<std::string>().find(
                "Batch of 2 rows starting at row 3: row 3 was refused"),
            std::string::npos)
      << refused.value.dump();
  EXPECT_EQ(sqlite_scalar(db_, "SELECT count(*) FROM dst", home_.path()), "[(0,)]");

  auto run = [&](const std::string& sql) {
    auto answer = driver_.call("db_queries_execute", Json{{"connectionId", id_}, {"query", sql}});
    EXPECT_TRUE(answer.ok) << sql << " " << answer.value.dump();
    return answer.value;
  };
  sqlite_exec(db_, "DELETE FROM dst");
  // The import reports 3000 rows although nothing is committed. The ROLLBACK has to succeed and
  // leave the table empty, which can only be if the rows went into this session's transaction and
  // not into one of the import's own.
  run("BEGIN");
  auto inside = driver_.call("imports_from_csv", Json{{"config", config(id_, "dst", file, "csv", {{"batchSize", 100}})}});
  ASSERT_TRUE(inside.ok) << inside.value.dump();
  EXPECT_EQ(inside.value["rowsImported"], 3000) << inside.value.dump();
  run("ROLLBACK");
  EXPECT_EQ(sqlite_scalar(db_, "SELECT count(*) FROM dst", home_.path()), "[(0,)]");

  // A TEMP table belongs to one connection, so an import that opened another would not find it.
  // The count is also taken through run(), because Python's connection cannot see the table, and
  // it comes back as the text "3000".
  run("CREATE TEMP TABLE scratch (id INTEGER PRIMARY KEY, code TEXT, f REAL)");
  auto temp = driver_.call("imports_from_csv", Json{{"config", config(id_, "scratch", file, "csv")}});
  ASSERT_TRUE(temp.ok) << temp.value.dump();
  EXPECT_EQ(temp.value["rowsImported"], 3000) << temp.value.dump();
  EXPECT_EQ(run("SELECT count(*) FROM scratch")["rows"][0][0], "3000");

  // A TEMP table of the same name is the one the session's INSERT reaches.
  run("CREATE TEMP TABLE dst (id INTEGER PRIMARY KEY, code TEXT, f REAL)");
  // SQLite looks an unqualified name up among the TEMP tables before the main ones. The 3000 rows
  // therefore belong in temp.dst, and the main dst, which is what Python's connection sees under
  // that name, has to stay empty.
  auto shadowed = driver_.call("imports_from_csv", Json{{"config", config(id_, "dst", file, "csv")}});
  ASSERT_TRUE(shadowed.ok) << shadowed.value.dump();
  EXPECT_EQ(shadowed.value["rowsImported"], 3000) << shadowed.value.dump();
  EXPECT_EQ(run("SELECT count(*) FROM temp.dst")["rows"][0][0], "3000");
  EXPECT_EQ(sqlite_scalar(db_, "SELECT count(*) FROM dst", home_.path()), "[(0,)]");
}

// Adds to the PostgreSQL fixture a source table, an empty copy and a driver connected to the
// test's database. exec and rows work on the fixture's connection and not on the driver's, so what
// they read from the tables has been committed.
class PgImport : public PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function only. Without this
    // line the setup would go on and use a server that is not there.
    if (IsSkipped() || HasFatalFailure()) return;
    exec("CREATE TABLE src (id int PRIMARY KEY, code text, d numeric, f float8, b boolean, j jsonb)");
    // The last five rows hold jsonb scalars in pairs that are easily confused: the string "5" and
    // the number 5, a string that spells an object and, in row 4, a real object. The first rows
    // have a numeric with more digits than a double keeps, backslashes, a NULL document and
    // characters outside ASCII.
    exec(R"SQL(INSERT INTO src VALUES
      (1, '007', 12345678901234567890.123, 0.1, true, '{"a": [1, 2]}'),
      (2, E'it''s C:\\temp\\new', -0.5, 1e-300, false, NULL),
      (3, NULL, NULL, 1e300, NULL, '[]'),
      (4, 'Grüße 😀', 7, -2.5, true, '{"s": "t"}'),
      (5, 'string scalar', 1, 1, true, '"abc"'),
      (6, 'digits as a string', 1, 1, true, '"5"'),
      (7, 'a number', 1, 1, true, '5'),
      (8, 'an object as a string', 1, 1, true, '"{\"a\": 1}"'),
      (9, 'a flag', 1, 1, true, 'true'))SQL");
    // LIKE with INCLUDING ALL copies the column types and the primary key. Equal types in the same
    // order are what the EXCEPT comparison needs, and the key would refuse a row imported twice.
    exec("CREATE TABLE dst (LIKE src INCLUDING ALL)");
    // Made here and not as a plain member, so a test that is skipped above starts no driver.
    driver_ = std::make_unique<HeadlessClient>(home_.path());
    id_ = save_and_connect(*driver_,
                           {{"name", "pg"}, {"type", "postgresql"}, {"config", postgres_config(server(), database())}});
  }

  // Gives three counts in one text: rows only in src, rows only in dst, and rows in dst. "0/0/9"
  // is a full match of nine rows. The third number is needed because EXCEPT ignores duplicates and
  // finds no difference between two empty tables.
  std::string differences() {
    return rows("SELECT (SELECT count(*) FROM (SELECT * FROM src EXCEPT SELECT * FROM dst) a) || '/' || "
                "(SELECT count(*) FROM (SELECT * FROM dst EXCEPT SELECT * FROM src) b) || '/' || "
                "(SELECT count(*) FROM dst)")[0][0]
        .value_or("?");
  }

  // The imported rows that differ from their source, as the server prints them.
  std::string changed_rows() {
    // Serves as the failure message beside differences(), which gives counts only. It lists one
    // side, the rows of dst without an equal in src; a row that is missing altogether shows in the
    // counts and not here.
    std::string out;
    for (const auto& row : rows("SELECT format('%s', d.*) FROM (SELECT * FROM dst EXCEPT SELECT * FROM src) d")) {
      out += row[0].value_or("NULL") + "\n";
    }
    return out;
  }

  TempDir home_;
  std::unique_ptr<HeadlessClient> driver_;
  std::string id_;
};

// Each format exported from the table and imported into its empty copy; the
// server compares the rows (numerics past double precision, jsonb, quotes,
// backslashes and astral characters included).
TEST_F(PgImport, CsvJsonAndSqlRoundTrips) {
  for (const char* format : {"csv", "json", "sql"}) {
    SCOPED_TRACE(format);
    exec("TRUNCATE dst");
    const auto file = home_.path() / (std::string("src.") + format);
    Json options{{"filePath", file.string()}};
    // The exported query has no table name that the SQL writer could put into its INSERTs, so the
    // script is told to fill dst.
    if (std::string(format) == "sql") options["sqlTableName"] = "dst";
    auto exported = driver_->call("exports_query", Json{{"connectionId", id_},
                                                        {"query", "SELECT * FROM src"},
                                                        {"databaseName", database()},
                                                        {"format", format},
                                                        {"options", options}});
    ASSERT_TRUE(exported.ok) << exported.value.dump();
    DriverAnswer imported;
    // A script import takes its fields at the top level and knows its tables from the statements.
    // CSV and JSON take them inside "config" together with the target table.
    if (std::string(format) == "sql") {
      imported = driver_->call("imports_from_sql", Json{{"connectionId", id_}, {"filePath", file.string()},
                                                        {"database", database()}, {"options", nullptr}});
    } else {
      imported = driver_->call(std::string("imports_from_") + format,
                               Json{{"config", config(id_, "dst", file, format)}});
    }
    ASSERT_TRUE(imported.ok) << imported.value.dump();
    EXPECT_EQ(imported.value["rowsImported"], 9) << imported.value.dump();
    EXPECT_EQ(imported.value["errors"], Json::array()) << imported.value.dump();
    EXPECT_EQ(differences(), "0/0/9") << changed_rows();
  }
  // The grid shows each jsonb value as its JSON text (numbers and flags too), so
  // a string and the number or object it spells stay apart.
  auto page = driver_->call("rows_list", Json{{"connectionId", id_},
                                              {"databaseName", database()},
                                              {"table", "public.src"},
                                              {"pageSize", 10},
                                              {"sorts", Json::parse(R"([{"column":"id","direction":"ASC"}])")}});
  ASSERT_TRUE(page.ok) << page.value.dump();
  std::vector<std::string> shown;
  // Rows 4 to 8 of the page are the ids 5 to 9, and column 5 is j. dump() adds one level of JSON
  // quoting to the text the grid holds, so the string "abc" appears as "\"abc\"" and the number 5
  // as "5". Sorting by id makes these positions reliable.
  for (std::size_t i = 4; i < 9; ++i) shown.push_back(page.value["rows"][i][5].dump());
  EXPECT_EQ(shown, (std::vector<std::string>{R"("\"abc\"")", R"("\"5\"")", R"("5")", R"("\"{\\\"a\\\": 1}\"")", R"("true")"}))
      << page.value["rows"].dump();
}

// A json column keeps its text exactly (key order, spacing, repeated keys,
// numbers past a double) through our own CSV and JSON files; jsonb keeps its value.
// The document null stays apart from NULL and from the string "null", and a
// document shaped like the JSON file's mark for it comes back as itself.
TEST_F(PgImport, JsonTextComesBackAsWritten) {
  exec("CREATE TABLE docs (id int PRIMARY KEY, j json, jb jsonb)");
  exec(R"SQL(INSERT INTO docs VALUES
    (1, '{"b": 1,  "a": 12345678901234567890123, "b": 2}', '{"z": 1, "a": 0.10}'),
    (2, '[ 1, {"y":null} ,"xé" ]', '[]'),
    (3, '"just a string"', '"s"'),
    (4, NULL, '{}'),
    (5, 'null', 'null'),
    (6, ' null ', NULL),
    (7, '"null"', '"null"'),
    (8, '{"$json": "null"}', '{"$json": "null"}'),
    (9, '{"$json": 1}', '{"$json": "{}", "k": 2}'))SQL");
  // The json type has no equality operator, so documents are compared as text, which also catches
  // changed spacing or key order. A NULL is written as N and the document null as null, so the two
  // cannot pass for each other.
  const std::string cells = "SELECT string_agg(format('%s|%s|%s', id, coalesce(j::text, 'N'), coalesce(jb::text, 'N')), "
                            "';' ORDER BY id) FROM {}";
  for (const char* format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    exec("DROP TABLE IF EXISTS docs_twin");
    exec("CREATE TABLE docs_twin (LIKE docs INCLUDING ALL)");
    const auto file = home_.path() / (std::string("docs.") + format);
    auto exported = driver_->call("exports_table", Json{{"connectionId", id_}, {"databaseName", database()},
                                                        {"table", "docs"}, {"format", format},
                                                        {"options", {{"filePath", file.string()}}}});
    ASSERT_TRUE(exported.ok) << exported.value.dump();
    auto imported = driver_->call(std::string("imports_from_") + format,
                                  Json{{"config", config(id_, "docs_twin", file, format)}});
    ASSERT_TRUE(imported.ok) << imported.value.dump();
    EXPECT_EQ(imported.value["rowsImported"], 9) << imported.value.dump() << slurp(file);
    // psql is called without a startup file (-X), unaligned (-A), without headers (-t) and quietly
    // (-q), so its output is the one value and a newline. The source is read through the fixture's
    // connection and gets the newline added.
    auto psql = tool({(server().bin_dir() / "psql").string(), "-XAtq", "-h", server().socket_dir().string(), "-p",
                      std::to_string(server().port()), "-U", server().user(), "-d", database(), "-c",
                      fmt::format(fmt::runtime(cells), "docs_twin")},
                     home_.path());
    ASSERT_EQ(psql.status, 0) << psql.err;
    EXPECT_EQ(psql.out, rows(fmt::format(fmt::runtime(cells), "docs"))[0][0].value_or("?") + "\n") << slurp(file);
  }
}

// Fields a CSV file can hold that each column type reads its own way: quoted,
// embedded quotes and line breaks, empty against the NULL text, leading zeros,
// the largest integers, -0, exponents, infinities, flags, dates, bytea hex,
// uuids, JSON scalars, arrays and multibyte text. Row 6 breaks a CHECK.
constexpr const char* kTrickyCsv =
    "id,t,v,i,big,f,r,num,flag,day,at,u,by,j,arr\n"
    "1,\"he said \"\"hi\"\"\",007,-0,9223372036854775807,-0,1e-3,123456789012345678901234567890.5,t,2024-02-29,"
    "2024-01-02 03:04:05.123456,a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11,\\x00ff10,\"{\"\"a\"\": [1, 2]}\",\"{1,2}\"\n"
    "2,\"line\nbreak\r\nend\",\"\",+12,-9223372036854775808,1E300,-1.5,-0,true,0001-01-01,1999-12-31 23:59:59,"
    "{A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11},\\x,\"\"\"s\"\"\",\"[3,null]\"\n"
    "3,,\\N,,,,,,,,,,,,\n"
    "4,Grüße 😀 日本,\"a,b\",42,0042,NaN,1e999,1E-3,no,2024-12-31,2024-01-02T03:04:05,"
    "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11,\\xDEADBEEF,null,{}\n"
    "5,\"  spaced  \",\"\\N\",  7 ,1,0.1,3.4028235e38,-0.0,FALSE,1970-01-01,1970-01-01 00:00:00,"
    "00000000-0000-0000-0000-000000000000,\\x00,\"[]\",\"{-1,0}\"\n"
    "6,refused,x,13,1,1,1,1,t,2024-01-01,2024-01-01 00:00:00,a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11,\\x00,1,{}\n";

// Each field goes straight to its parameter; the driver started with
// QUORVELIN_TEST_CSV_THROUGH_JSON=1 takes them through JSON values as before.
// Through the COPY load and, after the server refuses a row, through INSERTs
// batch by batch, both ways store the same values, read back with psql.
TEST_F(PgImport, CsvFieldsGoStraightToTheValuesTheirJsonValuesStored) {
  // The CHECK on i refuses 13, the value that the last line of the CSV has there. All its other
  // fields are valid, so that line is refused by the server for this one reason.
  const std::string columns =
      "(id int PRIMARY KEY, t text, v varchar(40), i int CHECK (i <> 13), big bigint, f float8, r real, num numeric, "
      "flag boolean, day date, at timestamp, u uuid, by bytea, j jsonb, arr int[])";
  HeadlessClient through_json(home_.path(), {"QUORVELIN_TEST_CSV_THROUGH_JSON=1"});
  ASSERT_TRUE(through_json.call("connections_connect", Json{{"id", id_}}).ok);
  const auto clean = home_.path() / "clean.csv";
  const std::string all = kTrickyCsv;
  // Cuts the text before the line that begins with 6,refused. The clean file holds the first five
  // rows, which the server accepts; the other file is the whole text.
  write_file(clean, all.substr(0, all.find("6,refused")));
  const auto with_refusal = home_.path() / "refused.csv";
  write_file(with_refusal, all);
  auto psql = [&](const std::string& query) {
    auto r = tool({(server().bin_dir() / "psql").string(), "-XAtq", "-h", server().socket_dir().string(), "-p",
                   std::to_string(server().port()), "-U", server().user(), "-d", database(), "-c", query},
                  home_.path());
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  struct Pass {
    std::filesystem::path file;
    Json options;
    int imported;
  };
  // The clean file goes in through the bulk load. The second has the refused row, so the rows are
  // sent again as INSERTs; with batches of one row and skipErrors, only row 6 is lost and five
  // rows remain in both passes.
  const std::vector<Pass> passes = {
      {clean, {{"nullString", "\\N"}}, 5},
      {with_refusal, {{"nullString", "\\N"}, {"skipErrors", true}, {"batchSize", 1}}, 5},
  };
  for (const auto& pass : passes) {
    SCOPED_TRACE(pass.file.filename().string());
    std::map<std::string, std::string> stored;
    // Both drivers import into newly made tables, so the second pass does not meet the keys of the
    // first. The config is written out here because it also needs the database, which config()
    // does not set.
    for (auto* driver : {driver_.get(), &through_json}) {
      const std::string table = driver == &through_json ? "tricky_json" : "tricky_straight";
      exec("DROP TABLE IF EXISTS " + table);
      exec("CREATE TABLE " + table + " " + columns);
      Json options = pass.options;
      options["hasHeader"] = true;
      auto imported = driver->call(
          "imports_from_csv", Json{{"config", {{"connectionId", id_}, {"tableName", table}, {"filePath", pass.file.string()},
                                               {"format", "csv"}, {"database", database()}, {"options", options}}}});
      ASSERT_TRUE(imported.ok) << imported.value.dump();
      EXPECT_EQ(imported.value["rowsImported"], pass.imported) << imported.value.dump();
      // Each cell as the server prints it, with its NULLs and its column's type.
      stored[table] = psql(fmt::format(
          "SELECT id, quote_nullable(t), quote_nullable(v), i, big, f, r, num, flag, day, at, u, by, j, arr, "
          "pg_typeof(j) FROM {} ORDER BY id",
          table));
    }
    EXPECT_EQ(stored["tricky_straight"], stored["tricky_json"]);
    // The server's own spelling shows what each type does with a field: -0 stays -0 as float8 but
    // becomes 0 as int and numeric; 1e999 is Infinity in a real; the JSON list [3,null] becomes
    // the array {3,NULL}. A quoted empty field is an empty text in v, while "\N" is NULL even in
    // quotes.
    EXPECT_EQ(stored["tricky_straight"],
              "1|'he said \"hi\"'|'007'|0|9223372036854775807|-0|0.001|123456789012345678901234567890.5|t|2024-02-29|"
              "2024-01-02 03:04:05.123456|a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11|\\x00ff10|{\"a\": [1, 2]}|{1,2}|jsonb\n"
              "2|'line\nbreak\r\nend'|''|12|-9223372036854775808|1e+300|-1.5|0|t|0001-01-01|1999-12-31 23:59:59|"
              "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11|\\x|\"s\"|{3,NULL}|jsonb\n"
              "3|NULL|NULL|||||||||||||jsonb\n"
              "4|'Grüße 😀 日本'|'a,b'|42|42|NaN|Infinity|0.001|f|2024-12-31|2024-01-02 03:04:05|"
              "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11|\\xdeadbeef|null|{}|jsonb\n"
              "5|'  spaced  '|NULL|7|1|0.1|3.4028235e+38|0.0|f|1970-01-01|1970-01-01 00:00:00|"
              "00000000-0000-0000-0000-000000000000|\\x00|[]|{-1,0}|jsonb\n");
  }
}

// Array columns exported to CSV (in the engine's array literal, as COPY writes
// them) import back into an empty twin, NULL, empty and quoted elements included.
TEST_F(PgImport, CsvArraysImportBack) {
  exec("CREATE TABLE arrs (id int PRIMARY KEY, nums int[], words text[])");
  // The text array has an element with a comma, one with quotes, a NULL and an empty string, all
  // of which need quoting or a special form inside the array literal. That literal is then quoted
  // again as a CSV field. An empty array and a NULL array stand side by side in row 2.
  exec(R"SQL(INSERT INTO arrs VALUES (1, '{1,2}', '{"a,b","say \"hi\"",NULL,""}'), (2, '{}', NULL),
                                      (3, NULL, '{x}'))SQL");
  exec("CREATE TABLE arrs_twin (LIKE arrs INCLUDING ALL)");
  const auto file = home_.path() / "arrs.csv";
  auto exported = driver_->call("exports_table", Json{{"connectionId", id_}, {"databaseName", database()},
                                                      {"table", "arrs"}, {"format", "csv"},
                                                      {"options", {{"filePath", file.string()}}}});
  ASSERT_TRUE(exported.ok) << exported.value.dump();
  auto imported = driver_->call("imports_from_csv", Json{{"config", config(id_, "arrs_twin", file, "csv")}});
  ASSERT_TRUE(imported.ok) << imported.value.dump();
  EXPECT_EQ(imported.value["rowsImported"], 3) << imported.value.dump() << slurp(file);
  const std::string cells = "SELECT string_agg(t::text, ' ' ORDER BY id) FROM {} t";
  // The two fallbacks differ on purpose of the comparison: string_agg over no rows is NULL, so
  // with the same fallback two empty results would count as equal.
  EXPECT_EQ(rows(fmt::format(fmt::runtime(cells), "arrs_twin"))[0][0].value_or("?"),
            rows(fmt::format(fmt::runtime(cells), "arrs"))[0][0].value_or("-"))
      << slurp(file);
}

// A CSV holds only text: dates, times and uuids still go into their typed columns,
// through a header mapping, and a value that is no date is a row error, not a crash.
TEST_F(PgImport, CsvTextGoesIntoDateTimeAndUuidColumns) {
  exec("CREATE TABLE people (id serial PRIMARY KEY, name text NOT NULL, born date, seen timestamptz, at time, "
       "key uuid)");
  const auto file = home_.path() / "people.csv";
  write_file(file,
             "Full Name,Born,Seen,At,Key\n"
             "Ada,1815-12-10,2024-05-01T10:00:00Z,09:30,0b8f4c1e-3a52-4d8e-9a43-6f1f0f9d2c11\n"
             "Grace,,,,\n");
  // The id is not in the file or the mapping, so the server's serial default fills it. Grace's row
  // has four empty fields, which must become NULL, since an empty text is not a valid date, time
  // or uuid.
  Json mapping{{"Full Name", "name"}, {"Born", "born"}, {"Seen", "seen"}, {"At", "at"}, {"Key", "key"}};
  Json c = config(id_, "people", file, "csv");
  c["columnMapping"] = mapping;
  auto imported = driver_->call("imports_from_csv", Json{{"config", c}});
  ASSERT_TRUE(imported.ok) << imported.value.dump();
  EXPECT_EQ(imported.value["rowsImported"], 2) << imported.value.dump();
  // seen is converted to UTC before printing, so the expected text does not depend on the time
  // zone of the session. format prints a NULL as nothing, hence the row of bars after Grace.
  EXPECT_EQ(rows("SELECT string_agg(format('%s|%s|%s|%s|%s', name, born, seen AT TIME ZONE 'UTC', at, key), ';' "
                 "ORDER BY id) FROM people")[0][0],
            "Ada|1815-12-10|2024-05-01 10:00:00|09:30:00|0b8f4c1e-3a52-4d8e-9a43-6f1f0f9d2c11;Grace||||");

  // The second file has two columns, and the mapping is replaced to suit it. With skipErrors the
  // bad date must become a reported error, and the count of 2 shows that the earlier rows are
  // untouched.
  write_file(file, "Full Name,Born\nBad,not a date\n");
  c["columnMapping"] = Json{{"Full Name", "name"}, {"Born", "born"}};
  c["options"] = Json{{"skipErrors", true}};
  auto refused = driver_->call("imports_from_csv", Json{{"config", c}});
  ASSERT_TRUE(refused.ok) << refused.value.dump();
  EXPECT_EQ(refused.value["rowsImported"], 0) << refused.value.dump();
  ASSERT_FALSE(refused.value["errors"].empty()) << refused.value.dump();
  EXPECT_EQ(rows("SELECT count(*) FROM people")[0][0], "2");
}

// Rows go in by COPY; a batch the copy refuses runs again as the INSERT, so the
// counts and the error are the INSERT's, and the batches before and after stay.
TEST_F(PgImport, CsvBatchesGoInByCopyAndARefusedOneReportsTheInsertsError) {
  exec("CREATE TABLE people (id int PRIMARY KEY, name text, n int CHECK (n < 100), born date)");
  // The server's log is the only place that shows whether COPY or INSERT was used. The setting
  // takes effect with the reload on the next line. Each goes in a call of its own because ALTER
  // SYSTEM cannot run inside a transaction block.
  exec("ALTER SYSTEM SET log_statement = 'all'");
  exec("SELECT pg_reload_conf()");
  const auto file = home_.path() / "people.csv";
  // Batches of two: rows 1 and 2, rows 3 and 4, row 5. Row 4 has n = 400 against a limit of 100,
  // so the middle batch is lost and three rows stay. The quotes, the tab and the line break inside
  // fields are characters that a COPY stream has to escape.
  write_file(file, "id,name,n,born\n1,\"a, \"\"quoted\"\"\",1,2024-01-31\n2,tab\there,,\n3,c,3,\n4,d,400,\n5,\"multi\nline\",5,\n");
  Json c = config(id_, "people", file, "csv", Json{{"batchSize", 2}, {"skipErrors", true}});
  auto imported = driver_->call("imports_from_csv", Json{{"config", c}});
  // The setting is undone before the first ASSERT. An ASSERT that failed earlier would leave the
  // function and the server would go on logging every statement.
  exec("ALTER SYSTEM RESET log_statement");
  exec("SELECT pg_reload_conf()");
  ASSERT_TRUE(imported.ok) << imported.value.dump();
  EXPECT_EQ(imported.value["rowsImported"], 3) << imported.value.dump();
  EXPECT_EQ(imported.value["rowsSkipped"], 2);
  ASSERT_EQ(imported.value["errors"].size(), 1u) << imported.value.dump();
  // The row reported is the first of the refused batch, 3, and not row 4, which broke the CHECK:
  // the server's message speaks for the whole INSERT.
  EXPECT_EQ(imported.value["errors"][0]["row"], 3);
  const auto error = imported.value["errors"][0]["error"].get<std::string>();
  EXPECT_EQ(error.rfind("Batch of 2 rows starting at row 3: [QUERY_004] Update execution failed: new row for relation "
                        "\"people\" violates check constraint \"people_n_check\"",
                        0),
            0u)
      << error;
  EXPECT_EQ(error.find("COPY"), std::string::npos) << "the error is the INSERT's: " << error;
  EXPECT_EQ(rows("SELECT string_agg(format('%s|%s|%s|%s', id, name, n, born), ';' ORDER BY id) FROM people")[0][0],
            "1|a, \"quoted\"|1|2024-01-31;2|tab\there||;5|multi\nline|5|");
  std::ifstream in(server().directory() / "postgres.log");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The COPY in the log shows that the bulk path was tried, and the INSERT that a batch was sent
  // again. Both are looked for with their quoted names, as the import writes them.
  EXPECT_NE(log.find("COPY \"public\".\"people\" (\"id\", \"name\", \"n\", \"born\") FROM STDIN"), std::string::npos);
  EXPECT_NE(log.find("INSERT INTO \"public\".\"people\""), std::string::npos) << "the refused batch ran again";
}

// A CSV of many batches goes in as one COPY, committed at its end: the server
// logs one copy and no INSERT, and every row is there.
TEST_F(PgImport, CsvOfManyBatchesIsOneCopy) {
  exec("CREATE TABLE many (id int PRIMARY KEY, v text, n numeric)");
  std::string csv = "id,v,n\n";
  // The text has a comma inside quotes, so a reader that splits at every comma would find four
  // fields. The fractions make the sum 4503000.0, from 4501500 for the whole parts and 1500 for
  // the halves.
  for (int i = 1; i <= 3000; ++i) csv += fmt::format("{},\"v,{}\",{}.5\n", i, i, i);
  const auto file = home_.path() / "many.csv";
  write_file(file, csv);
  exec("ALTER SYSTEM SET log_statement = 'all'");
  exec("SELECT pg_reload_conf()");
  auto imported = driver_->call("imports_from_csv", Json{{"config", config(id_, "many", file, "csv",
                                                                              Json{{"batchSize", 500}})}});
  exec("ALTER SYSTEM RESET log_statement");
  exec("SELECT pg_reload_conf()");
  ASSERT_TRUE(imported.ok) << imported.value.dump();
  EXPECT_EQ(imported.value["rowsImported"], 3000) << imported.value.dump();
  EXPECT_EQ(imported.value["errors"], Json::array());
  EXPECT_EQ(rows("SELECT count(*), sum(n), min(v), max(id) FROM many")[0],
            (std::vector<std::optional<std::string>>{"3000", "4503000.0", "v,1", "3000"}));
  std::ifstream in(server().directory() / "postgres.log");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t copies = 0;
  // Counts the matches by starting each search one character after the last hit. Six batches of
  // 500 rows must give one COPY; a copy per batch would give six. The search names the table, so
  // statements on other tables do not count.
  for (auto at = log.find("COPY \"public\".\"many\""); at != std::string::npos;
       at = log.find("COPY \"public\".\"many\"", at + 1)) {
    ++copies;
  }
  EXPECT_EQ(copies, 1u);
  EXPECT_EQ(log.find("INSERT INTO \"public\".\"many\""), std::string::npos);
}

// A cancel that stops a COPY in flight ends the import there: the stopped batch
// is not run again as the INSERT, and the count is what the table holds.
TEST_F(PgImport, CancelDuringACopyRunsNothingMore) {
  exec("CREATE TABLE slow (id int PRIMARY KEY)");
  // The trigger holds up each row for 0.1 seconds, so 400 rows need about 40 seconds and the
  // cancel arrives long before the end.
  exec("CREATE FUNCTION slow_row() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(0.1); RETURN NEW; "
       "END $$");
  exec("CREATE TRIGGER slow_row BEFORE INSERT ON slow FOR EACH ROW EXECUTE FUNCTION slow_row()");
  std::string csv = "id\n";
  for (int i = 1; i <= 400; ++i) csv += std::to_string(i) + "\n";
  const auto file = home_.path() / "slow.csv";
  write_file(file, csv);
  exec("ALTER SYSTEM SET log_statement = 'all'");
  exec("SELECT pg_reload_conf()");
  const int call = driver_->send("imports_from_csv", Json{{"config", config(id_, "slow", file, "csv",
                                                                              Json{{"batchSize", 20}})}});
  bool copying = false;
  // Polls the server's list of sessions until the COPY is active, for 20 seconds at most. The
  // cancel must hit a running copy, which a fixed pause could not promise. The pattern begins with
  // COPY, so the polling SELECT does not find itself. The loop ends in either case, and the ASSERT
  // after it tells which.
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !copying && std::chrono::steady_clock::now() < end;) {
    copying = rows("SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'COPY%slow%' AND state = 'active'")[0][0] !=
              "0";
    if (!copying) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(copying);
  ASSERT_TRUE(driver_->call("imports_cancel").ok);
  auto ended = driver_->wait_answer(call, 60s);
  exec("ALTER SYSTEM RESET log_statement");
  exec("SELECT pg_reload_conf()");
  ASSERT_TRUE(ended.ok) << ended.value.dump();
  EXPECT_EQ(ended.value["wasCancelled"], true);
  EXPECT_EQ(ended.value["errors"], Json::array()) << ended.value.dump();
  const auto imported = ended.value["rowsImported"].get<std::uint64_t>();
  EXPECT_LT(imported, 400u);
  // The answer's count must match what the table holds, whatever the moment of the cancel was. An
  // empty list of errors goes with it: being stopped on request is not reported as a refused
  // batch.
  EXPECT_EQ(rows("SELECT count(*) FROM slow")[0][0], std::to_string(imported));
  std::ifstream in(server().directory() / "postgres.log");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("COPY \"public\".\"slow\""), std::string::npos);
  EXPECT_EQ(log.find("INSERT INTO \"public\".\"slow\""), std::string::npos) << "the stopped batch ran again";
}

// A file of many batches whose last row the table refuses keeps nothing, in CSV
// (whose COPY the server refuses, so the rows go again batch by batch) and in
// JSON alike; the same file mended stores every row. The table is read on the
// fixture's own connection.
TEST_F(PgImport, AFileWhoseLastRowIsRefusedKeepsNothing) {
  exec("CREATE TABLE people (id int PRIMARY KEY, name text, n int CHECK (n < 100))");
  exec("INSERT INTO people VALUES (100, 'there before', 1)");
  // The {} is the value of n in the last row. Filled with 400 it breaks the CHECK, filled with 5
  // the file is good, so the two files differ in nothing else. In the JSON text all other braces
  // are doubled because fmt would take them for placeholders.
  const std::string csv = "id,name,n\n1,a,1\n2,b,2\n3,c,3\n4,d,4\n5,e,{}\n";
  const std::string json = R"([{{"id": 1, "name": "a", "n": 1}}, {{"id": 2, "name": "b", "n": 2}},
    {{"id": 3, "name": "c", "n": 3}}, {{"id": 4, "name": "d", "n": 4}}, {{"id": 5, "name": "e", "n": {}}}])";
  const std::string table = "SELECT string_agg(id || ':' || name, ',' ORDER BY id) FROM people";
  for (const auto& [format, text] : {std::pair{"csv", csv}, std::pair{"json", json}}) {
    SCOPED_TRACE(format);
    const auto file = home_.path() / (std::string("people.") + format);
    write_file(file, fmt::format(fmt::runtime(text), 400));
    auto refused = driver_->call(std::string("imports_from_") + format,
                                 Json{{"config", config(id_, "people", file, format, Json{{"batchSize", 2}})}});
    ASSERT_TRUE(refused.ok) << refused.value.dump();
    EXPECT_EQ(refused.value["success"], false) << refused.value.dump();
    EXPECT_EQ(refused.value["rowsImported"], 0) << refused.value.dump();
    ASSERT_EQ(refused.value["errors"].size(), 1u) << refused.value.dump();
    const auto error = refused.value["errors"][0]["error"].get<std::string>();
    // Five rows in batches of two leave a last batch with row 5 alone. The four rows before it had
    // been accepted, so their absence from the table is what the test is about.
    EXPECT_EQ(error.rfind("Batch of 1 rows starting at row 5: ", 0), 0u) << error;
    EXPECT_NE(error.find("people_n_check"), std::string::npos) << error;
    EXPECT_EQ(rows(table)[0][0], "100:there before");

    write_file(file, fmt::format(fmt::runtime(text), 5));
    auto good = driver_->call(std::string("imports_from_") + format,
                              Json{{"config", config(id_, "people", file, format, Json{{"batchSize", 2}})}});
    ASSERT_TRUE(good.ok) << good.value.dump();
    EXPECT_EQ(good.value["rowsImported"], 5) << good.value.dump();
    EXPECT_EQ(good.value["errors"], Json::array()) << good.value.dump();
    EXPECT_EQ(rows(table)[0][0], "1:a,2:b,3:c,4:d,5:e,100:there before");
    // The good import left rows 1 to 5. They are removed for the next format, and row 100, which
    // must survive throughout, stays.
    exec("DELETE FROM people WHERE id < 100");
  }
}

// A value our own checks refuse (a text for an integer column, refused before
// the rows are sent; a text that is no date, refused when the copy's text is
// made) ends the bulk load wherever its batch lies: nothing of the load stays,
// the rows go again batch by batch, and the refused batch alone is reported and,
// with skipErrors, skipped; without it, nothing stays.
TEST_F(PgImport, AValueOurChecksRefuseInAnyBatchIsReportedAndSkipped) {
  exec("CREATE TABLE people (id int PRIMARY KEY, n int, born date)");
  struct Case {
    const char* name;
    int bad_row;           // 1-based among the 5 rows
    const char* column;    // the column given the bad value
    const char* refusal;   // in the reported error
  };
  const std::vector<Case> cases = {
      {"integer check, first batch", 1, "n", "cannot convert"},
      {"integer check, middle batch", 3, "n", "cannot convert"},
      {"integer check, last batch", 5, "n", "cannot convert"},
      {"date check, first batch", 2, "born", "date"},
      {"date check, middle batch", 4, "born", "date"},
      {"date check, last batch", 5, "born", "date"},
  };
  const auto file = home_.path() / "people.csv";
  const std::string table = "SELECT coalesce(string_agg(id || ':' || n || ':' || born, ',' ORDER BY id), '') FROM people";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string csv = "id,n,born\n";
    std::string kept;
    // Integer division finds the first row of the batch that holds the bad one: for row 4, (4 - 1)
    // / 2 * 2 + 1 = 3, and for row 5 it is 5. The factor 2 has to match the batchSize used in the
    // imports below.
    const int batch_start = (c.bad_row - 1) / 2 * 2 + 1;
    // With five rows and batches of two, the batch that starts at 5 has one row only.
    const int batch_length = batch_start == 5 ? 1 : 2;
    for (int i = 1; i <= 5; ++i) {
      const bool bad = i == c.bad_row;
      const std::string n = bad && std::string(c.column) == "n" ? "many" : std::to_string(i * 10);
      const std::string born = bad && std::string(c.column) == "born" ? "not a date" : fmt::format("2024-01-0{}", i);
      csv += fmt::format("{},{},{}\n", i, n, born);
      // Collects what must remain when the refused batch is skipped, in the form the query prints.
      // With the bad value in row 3, rows 3 and 4 go and the text is
      // "1:10:2024-01-01,2:20:2024-01-02,5:50:2024-01-05".
      if (i < batch_start || i >= batch_start + batch_length) {
        kept += fmt::format("{}{}:{}:{}", kept.empty() ? "" : ",", i, i * 10, born);
      }
    }
    write_file(file, csv);
    auto skipped = driver_->call(
        "imports_from_csv", Json{{"config", config(id_, "people", file, "csv", Json{{"batchSize", 2}, {"skipErrors", true}})}});
    ASSERT_TRUE(skipped.ok) << skipped.value.dump();
    EXPECT_EQ(skipped.value["rowsImported"], 5 - batch_length) << skipped.value.dump();
    EXPECT_EQ(skipped.value["rowsSkipped"], batch_length) << skipped.value.dump();
    ASSERT_EQ(skipped.value["errors"].size(), 1u) << skipped.value.dump();
    // The error is placed at the start of the batch, so a bad value in row 4 is reported with row
    // 3. The same holds for the run without skipErrors further down.
    EXPECT_EQ(skipped.value["errors"][0]["row"], batch_start) << skipped.value.dump();
    const auto error = skipped.value["errors"][0]["error"].get<std::string>();
    EXPECT_EQ(error.rfind(fmt::format("Batch of {} rows starting at row {}: ", batch_length, batch_start), 0), 0u)
        << error;
    EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
    EXPECT_EQ(rows(table)[0][0], kept);
    // Clears the rows that were kept, so that the same file can be imported again without
    // skipErrors and an empty table then means that nothing at all was stored.
    exec("DELETE FROM people");

    auto stopped = driver_->call("imports_from_csv",
                                 Json{{"config", config(id_, "people", file, "csv", Json{{"batchSize", 2}})}});
    ASSERT_TRUE(stopped.ok) << stopped.value.dump();
    EXPECT_EQ(stopped.value["success"], false) << stopped.value.dump();
    EXPECT_EQ(stopped.value["rowsImported"], 0) << stopped.value.dump();
    ASSERT_EQ(stopped.value["errors"].size(), 1u) << stopped.value.dump();
    EXPECT_EQ(stopped.value["errors"][0]["row"], batch_start) << stopped.value.dump();
    EXPECT_EQ(rows(table)[0][0], "");
  }
}

// A wide batch the server refuses is sent again as INSERTs: more parameters than
// one statement's description can carry must not break the session.
TEST_F(PgImport, AWideRefusedBatchRunsAgainAsInsertsAndSkipsOnlyItself) {
  exec("CREATE TABLE wide (id int PRIMARY KEY, c1 int, c2 int, c3 int, c4 int, c5 int, c6 int, c7 int, c8 int, "
       "c9 int CHECK (c9 < 1000000))");
  std::string csv = "id,c1,c2,c3,c4,c5,c6,c7,c8,c9\n";
  for (int i = 1; i <= 2000; ++i) {
    csv += std::to_string(i);
    // The value is ten times the row number plus the column number, so each cell is different and
    // the largest regular one is 20009. Only c9 of row 1500 gets 1000000, the smallest value that
    // the CHECK refuses.
    for (int c = 1; c <= 9; ++c) csv += "," + std::to_string(c == 9 && i == 1500 ? 1000000 : i * 10 + c);
    csv += '\n';
  }
  const auto file = home_.path() / "wide.csv";
  write_file(file, csv);
  // A batch of 1000 rows with 10 columns has 10000 values to send when it goes as an INSERT. Rows
  // 1 to 1000 are the first batch and stay; row 1500 is in the second, which is skipped as a
  // whole.
  auto imported = driver_->call(
      "imports_from_csv", Json{{"config", config(id_, "wide", file, "csv", Json{{"batchSize", 1000}, {"skipErrors", true}})}});
  ASSERT_TRUE(imported.ok) << imported.value.dump();
  EXPECT_EQ(imported.value["rowsImported"], 1000) << imported.value.dump();
  EXPECT_EQ(imported.value["rowsSkipped"], 1000) << imported.value.dump();
  ASSERT_EQ(imported.value["errors"].size(), 1u) << imported.value.dump();
  const auto error = imported.value["errors"][0]["error"].get<std::string>();
  EXPECT_NE(error.find("violates check constraint \"wide_c9_check\""), std::string::npos) << error;
  // The kept rows are 1 to 1000, and their c9 is 10 * i + 9. The sum of i is 500500, so the total
  // is 5005000 + 9000 = 5014000. The query runs after the refusal and shows which batch survived.
  EXPECT_EQ(rows("SELECT count(*), min(id), max(id), sum(c9) FROM wide")[0],
            (std::vector<std::optional<std::string>>{"1000", "1", "1000", std::to_string(500500LL * 10 + 9 * 1000)}));
}

// Infinities and NaN in float and numeric columns come back from our own CSV and
// JSON exports into an empty twin, as the server prints them.
TEST_F(PgImport, InfinitiesAndNanComeBackFromOurOwnFiles) {
  exec("CREATE TABLE odd (id int PRIMARY KEY, d float8, r real, n numeric)");
  exec("INSERT INTO odd VALUES (1, 'Infinity', '-Infinity', 'NaN'), (2, '-Infinity', 'NaN', 'Infinity'), "
       "(3, 'NaN', 'Infinity', '-Infinity'), (4, 1.5, NULL, 2.25)");
  const std::string cells = "SELECT string_agg(format('%s|%s|%s|%s', id, d, r, n), ';' ORDER BY id) FROM {}";
  const auto want = rows(fmt::format(fmt::runtime(cells), "odd"))[0][0];
  // Fixes the source's text first, so that a later match means the right values and not two
  // equally wrong ones. The empty place in row 4 is the NULL in r, which format prints as nothing.
  ASSERT_EQ(want, "1|Infinity|-Infinity|NaN;2|-Infinity|NaN|Infinity;3|NaN|Infinity|-Infinity;4|1.5||2.25");
  for (const char* format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    exec("DROP TABLE IF EXISTS odd_twin");
    exec("CREATE TABLE odd_twin (LIKE odd INCLUDING ALL)");
    const auto file = home_.path() / (std::string("odd.") + format);
    auto exported = driver_->call("exports_table", Json{{"connectionId", id_}, {"databaseName", database()},
                                                        {"table", "odd"}, {"format", format},
                                                        {"options", {{"filePath", file.string()}}}});
    ASSERT_TRUE(exported.ok) << exported.value.dump();
    auto imported = driver_->call(std::string("imports_from_") + format,
                                  Json{{"config", config(id_, "odd_twin", file, format)}});
    ASSERT_TRUE(imported.ok) << imported.value.dump();
    EXPECT_EQ(imported.value["rowsImported"], 4) << imported.value.dump() << slurp(file);
    EXPECT_EQ(imported.value["errors"], Json::array()) << imported.value.dump();
    EXPECT_EQ(rows(fmt::format(fmt::runtime(cells), "odd_twin"))[0][0], want) << slurp(file);
  }
}

// A number past a double inside a JSON cell goes into a float array as the
// infinity and into json, jsonb and numeric arrays as written.
TEST_F(PgImport, NumbersPastADoubleInsideJsonCells) {
  exec("CREATE TABLE deep (id int PRIMARY KEY, a float8[], j json, jb jsonb, n numeric[], r real)");
  const auto file = home_.path() / "deep.json";
  const std::string big = "1" + std::string(309, '0');
  // The largest double written out in all its digits. It has to stay finite, where the 1 with 309
  // zeros next to it becomes an infinity, so a limit drawn by the number of digits alone would
  // have to be exactly right.
  const std::string largest = fmt::format("{:.0f}", std::numeric_limits<double>::max());
  // The same kind of number is placed in each column type: in a float array at one and at two
  // levels, inside an object and an array of json and jsonb, in a numeric array and as a plain
  // real. Only the float types may turn it into an infinity.
  write_file(file, R"([{"id": 1, "a": [1.5, 1e999, -2e400], "j": {"k": [1e999]}, "jb": [1, -2e400],)"
                   R"( "n": [1e999, 2], "r": -1e999},)"
                   "\n"
                   R"( {"id": 2, "a": [[1e999], [0]], "j": [1e-999, 1e999], "jb": {"x": 1e999}, "n": [], "r": 1},)"
                   // The same numbers in all their digits: past a double only beyond its range.
                   "\n {\"id\": 3, \"a\": [" + big + ", " + largest + "], \"j\": [" + big + "], \"jb\": [-" + big +
                   "], \"n\": [" + big + "], \"r\": -" + big + "}]");
  auto imported = driver_->call("imports_from_json", Json{{"config", config(id_, "deep", file, "json")}});
  ASSERT_TRUE(imported.ok) << imported.value.dump();
  EXPECT_EQ(imported.value["rowsImported"], 3) << imported.value.dump();
  EXPECT_EQ(imported.value["errors"], Json::array()) << imported.value.dump();
  // jsonb and numeric values are compared inside the server, because it prints them in full digits
  // and not as 1e999. The json column can be compared as printed, since it keeps its text.
  EXPECT_EQ(rows("SELECT string_agg(format('%s|%s|%s|%s|%s|%s', id, a, j, "
                 "jb = CASE id WHEN 1 THEN '[1, -2e400]'::jsonb ELSE '{\"x\": 1e999}' END, "
                 "n = CASE id WHEN 1 THEN '{1e999,2}'::numeric[] ELSE '{}' END, r), ';' ORDER BY id) "
                 "FROM deep WHERE id < 3")[0][0],
            "1|{1.5,Infinity,-Infinity}|{\"k\": [1e999]}|t|t|-Infinity;2|{{Infinity},{0}}|[1e-999, 1e999]|t|t|1");
  // Row 3 has the numbers in full digits. repeat builds the 309 zeros for the json text, and the
  // second array element is the largest double, still finite.
  EXPECT_EQ(rows("SELECT format('%s|%s|%s|%s|%s', a, j::text = '[1' || repeat('0', 309) || ']', "
                 "jb = '[-1e309]'::jsonb, n = '{1e309}'::numeric[], r) FROM deep WHERE id = 3")[0][0],
            "{Infinity,1.7976931348623157e+308}|t|t|t|-Infinity");
}

TEST_F(PgImport, ScriptsRollBackAndLongStatementsAreCancelled) {
  const auto file = home_.path() / "s.sql";
  // The third statement repeats the key of the first. In PostgreSQL a CREATE TABLE takes part in
  // the transaction, so not only the row but also the table made in between has to be gone
  // afterwards.
  write_file(file, "INSERT INTO dst (id) VALUES (1);\nCREATE TABLE made_here (x int);\nINSERT INTO dst (id) VALUES (1);\n");
  auto failed = driver_->call("imports_from_sql", Json{{"connectionId", id_}, {"filePath", file.string()},
                                                       {"database", database()}, {"options", nullptr}});
  ASSERT_TRUE(failed.ok) << failed.value.dump();
  EXPECT_EQ(failed.value["errors"][0]["row"], 3);
  EXPECT_EQ(rows("SELECT count(*) FROM dst")[0][0], "0");
  EXPECT_EQ(rows("SELECT count(*) FROM pg_tables WHERE tablename = 'made_here'")[0][0], "0");

  write_file(file, "INSERT INTO dst (id) VALUES (1);\nSELECT pg_sleep(60);\n");
  const int call = driver_->send("imports_from_sql", Json{{"connectionId", id_}, {"filePath", file.string()},
                                                          {"database", nullptr}, {"options", nullptr}});
  bool running = false;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !running && std::chrono::steady_clock::now() < end;) {
    // The polling query contains the text it searches for and would find itself, so its own
    // backend is excluded.
    running = rows("SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(60)%' AND state = 'active' AND "
                   "pid <> pg_backend_pid()")
                  [0][0] != "0";
    if (!running) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(running);
  auto cancel = driver_->call("imports_cancel");
  ASSERT_TRUE(cancel.ok) << cancel.value.dump();
  // A cancel that met a running import returns an object.
  EXPECT_TRUE(cancel.value.is_object()) << cancel.value.dump();
  // The script would sleep for 60 seconds. An answer within 30 means that the statement on the
  // server was interrupted and not merely waited for.
  auto ended = driver_->wait_answer(call, 30s);
  ASSERT_TRUE(ended.ok) << ended.value.dump();
  EXPECT_EQ(ended.value["wasCancelled"], true);
  EXPECT_EQ(ended.value["rowsImported"], 0);
  EXPECT_EQ(ended.value["rowsSkipped"], 1);
  EXPECT_EQ(ended.value["errors"], Json::array());
  // The INSERT before the sleep had succeeded, so the empty table shows that the cancelled script
  // was rolled back as a whole.
  EXPECT_EQ(rows("SELECT count(*) FROM dst")[0][0], "0");
}

// The MariaDB counterpart: one empty table and a driver connected to the test's database. exec and
// rows work on the fixture's own connection, so the rows they read from ordinary tables are
// committed ones.
class MariadbImport : public MariadbTest {
 protected:
  void SetUp() override {
    MariadbTest::SetUp();
    // As with PostgreSQL, a skip or failure in the base SetUp does not end this function, and the
    // lines below need a running server.
    if (IsSkipped() || HasFatalFailure()) return;
    exec("CREATE TABLE dst (id INT PRIMARY KEY, t TEXT) CHARACTER SET utf8mb4");
    Json cfg{{"type", "mariadb"},
             {"host", "127.0.0.1"},
             {"port", server().port()},
             {"database", database()},
             {"auth", {{"type", "password"}, {"username", server().user()}, {"password", server().password()}}}};
    auto created = driver_.call("connections_create",
                                Json{{"data", {{"name", "maria"}, {"type", "mariadb"}, {"config", cfg}}}});
    ASSERT_TRUE(created.ok) << created.value.dump();
    id_ = created.value["id"].get<std::string>();
    ASSERT_TRUE(driver_.call("connections_connect", Json{{"id", id_}}).ok);
  }

  // Adds the test's database to an import config, which config() leaves out. It takes its argument
  // by value and returns the changed copy, so it can wrap a call to config().
  Json in_database(Json c) {
    c["database"] = database();
    return c;
  }

  /// Our own export of `table` into `file`.
  void export_table(const std::string& table, const std::string& format, const std::filesystem::path& file) {
    auto exported = driver_.call("exports_table", Json{{"connectionId", id_},
                                                       {"databaseName", database()},
                                                       {"table", table},
                                                       {"format", format},
                                                       {"options", {{"filePath", file.string()}}}});
    // A failed ASSERT leaves this helper only, not the test that called it. The callers therefore
    // check HasFatalFailure() after the call, or they would go on to import a file that was not
    // written.
    ASSERT_TRUE(exported.ok) << exported.value.dump();
  }

  TempDir home_;
  HeadlessClient driver_{home_.path()};
  std::string id_;
};

TEST_F(MariadbImport, UseWithBackticksAndTheImplicitCommitText) {
  // The import is given the bare name with its single backtick. In SQL the name stands between
  // backticks, and the one inside has to be doubled, as the statements around it do by hand; the
  // import has to do the same to reach this database.
  const std::string other = "we`ird";
  exec(fmt::format("CREATE DATABASE `{}`", "we``ird"));
  exec("CREATE TABLE `we``ird`.dst (id INT PRIMARY KEY, t TEXT) CHARACTER SET utf8mb4");
  const auto file = home_.path() / "s.sql";
  // Two levels of escaping are at work. Four backslashes in C++ are two in the script, which
  // MariaDB reads as one, and the doubled quote is a single one. A script splitter that misreads
  // the backslash before the quotes would end the text too early.
  write_file(file, "INSERT INTO dst VALUES (1, 'C:\\\\temp\\\\new a\\\\''b \xF0\x9F\x98\x80');\n");
  auto ok = driver_.call("imports_from_sql", Json{{"connectionId", id_}, {"filePath", file.string()},
                                                  {"database", other}, {"options", nullptr}});
  ASSERT_TRUE(ok.ok) << ok.value.dump();
  EXPECT_EQ(ok.value["rowsImported"], 1) << ok.value.dump();
  EXPECT_EQ(rows("SELECT t FROM `we``ird`.dst")[0][0], "C:\\temp\\new a\\'b \xF0\x9F\x98\x80");

  // The third statement repeats the key 5. MariaDB commits implicitly at a CREATE TABLE, so the
  // rollback cannot remove the table, and the message has to say so where SQLite's says that
  // nothing was imported.
  write_file(file, "CREATE TABLE kept (x INT);\nINSERT INTO dst VALUES (5, 'a');\nINSERT INTO dst VALUES (5, 'dup');\n");
  auto failed = driver_.call("imports_from_sql", Json{{"connectionId", id_}, {"filePath", file.string()},
                                                      {"database", database()}, {"options", nullptr}});
  ASSERT_TRUE(failed.ok) << failed.value.dump();
  const auto message = failed.value["errors"][0]["error"].get<std::string>();
  EXPECT_EQ(message.rfind("Atomic import failed at statement 3 - the transaction rolled back, but the engine may have "
                          "committed earlier DDL / LOCK TABLES implicitly - review the target: [",
                          0),
            0u)
      << message;
  // CREATE TABLE committed implicitly, and with it the first insert was not rolled back.
  EXPECT_EQ(rows(fmt::format("SELECT count(*) FROM information_schema.tables WHERE table_schema = '{}' AND "
                             "table_name = 'kept'",
                             database()))[0][0],
            "1");
  exec("DROP DATABASE `we``ird`");
}

TEST_F(MariadbImport, LongStatementCancelledAndCsvRoundTrip) {
  const auto file = home_.path() / "s.sql";
  write_file(file, "INSERT INTO dst VALUES (1, 'x');\nSELECT SLEEP(60);\n");
  const int call = driver_.send("imports_from_sql", Json{{"connectionId", id_}, {"filePath", file.string()},
                                                         {"database", nullptr}, {"options", nullptr}});
  bool running = false;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !running && std::chrono::steady_clock::now() < end;) {
    // Looks for the running statement in the server's process list, leaving out the connection
    // that asks, because its own query contains the same text. The cancel is sent only when the
    // sleep has been seen.
    running = rows("SELECT count(*) FROM information_schema.processlist WHERE info LIKE '%SLEEP(60)%' AND "
                   "id <> CONNECTION_ID()")[0][0] != "0";
    if (!running) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(running);
  ASSERT_TRUE(driver_.call("imports_cancel").ok);
  auto ended = driver_.wait_answer(call, 30s);
  ASSERT_TRUE(ended.ok) << ended.value.dump();
  EXPECT_EQ(ended.value["wasCancelled"], true);
  // The INSERT before the sleep had gone through, so the count of 0 shows that the cancel rolled
  // it back.
  EXPECT_EQ(rows("SELECT count(*) FROM dst")[0][0], "0");

  // The first text has a comma, quotes and a line break, which the CSV has to quote; the second is
  // NULL; the third has backslashes before a quote; the fourth has leading zeros.
  exec("INSERT INTO dst VALUES (1, 'a,\"b\"\nc'), (2, NULL), (3, 'C:\\\\x \\\\''y'), (4, '007')");
  const auto csv = home_.path() / "dst.csv";
  export_table("dst", "csv", csv);
  if (HasFatalFailure()) return;
  exec("CREATE TABLE copy LIKE dst");
  auto imported = driver_.call("imports_from_csv", Json{{"config", [&] {
                                                          auto c = config(id_, "copy", csv, "csv");
                                                          c["database"] = database();
                                                          return c;
                                                        }()}});
  ASSERT_TRUE(imported.ok) << imported.value.dump();
  EXPECT_EQ(imported.value["rowsImported"], 4) << imported.value.dump();
  // One direction is enough here: four rows were imported, id is the primary key, and no row of
  // dst may be without an equal in the copy. EXCEPT takes two NULLs as equal.
  EXPECT_EQ(rows("SELECT count(*) FROM (SELECT * FROM dst EXCEPT SELECT * FROM copy) x")[0][0], "0");
}

// A column of any type that is mostly NULL imports back from our own CSV and
// JSON exports: NULLs bind as the protocol's NULL type, which the server casts
// to geometry, uuid or inet6 where an int would be refused; a JSON document
// keeps its text as written.
TEST_F(MariadbImport, NullsGoIntoEveryColumnTypeFromOurOwnExports) {
  const std::string columns =
      "(id INT PRIMARY KEY, g GEOMETRY, u UUID, i6 INET6, j JSON, b BLOB, bits BIT(8), n INT, d DATETIME(6)) "
      "CHARACTER SET utf8mb4";
  exec("CREATE TABLE sparse " + columns);
  exec("INSERT INTO sparse VALUES (1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
       "(2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
       "(3, NULL, 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '2001:db8::ff00:42:8329', '{\"b\": [1],  \"a\": 12345678901234567890123}', x'00ff00', b'10100101', "
       "7, '2026-12-29 05:53:07.968056')");
  // What each row holds, in a form every column type has: the server's own texts.
  const std::string cells =
      "SELECT GROUP_CONCAT(CONCAT_WS('|', id, IFNULL(ST_AsText(g), 'N'), IFNULL(CAST(u AS CHAR), 'N'), "
      "IFNULL(CAST(i6 AS CHAR), 'N'), IFNULL(j, 'N'), IFNULL(HEX(b), 'N'), IFNULL(BIN(bits), 'N'), IFNULL(n, 'N'), IFNULL(d, 'N')) "
      "ORDER BY id SEPARATOR ';') FROM {}";
  const auto source = rows(fmt::format(fmt::runtime(cells), "sparse"))[0][0];
  // GROUP_CONCAT over no rows is NULL, and so is the source then. Without this check two empty
  // tables would pass as equal.
  ASSERT_TRUE(source.has_value());
  for (const char* format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    exec("DROP TABLE IF EXISTS twin");
    exec("CREATE TABLE twin " + columns);
    // Rows 1 and 2 are a batch of NULLs only; row 3 a batch of values (and a NULL geometry).
    const auto file = home_.path() / (std::string("sparse.") + format);
    export_table("sparse", format, file);
    if (HasFatalFailure()) return;
    Json c = config(id_, "twin", file, format, Json{{"batchSize", 2}});
    c["database"] = database();
    auto imported = driver_.call(std::string("imports_from_") + format, Json{{"config", c}});
    ASSERT_TRUE(imported.ok) << imported.value.dump();
    EXPECT_EQ(imported.value["errors"], Json::array()) << imported.value.dump() << slurp(file);
    EXPECT_EQ(imported.value["rowsImported"], 3) << imported.value.dump();
    EXPECT_EQ(rows(fmt::format(fmt::runtime(cells), "twin"))[0][0], source) << slurp(file);
  }
}

// MariaDB's JSON column is LONGTEXT with a json_valid check: its documents come
// back from our own CSV and JSON exports as the documents they were, a bare JSON
// string (which the JSON file writes as a string) included, as MariaDB reads them.
TEST_F(MariadbImport, JsonColumnsComeBackAsTheDocumentsTheyHeld) {
  const std::string columns = "(id INT PRIMARY KEY, j JSON, t LONGTEXT) CHARACTER SET utf8mb4";
  exec("CREATE TABLE docs " + columns);
  exec(R"SQL(INSERT INTO docs VALUES (1, '"s"', '"s"'), (2, '12345678901234567890123', '5'),
    (3, '{"b": [1],  "a": "x"}', NULL), (4, '[1, "two", null]', '[1]'), (5, 'null', 'null'), (6, NULL, ''),
    (7, '"5"', 'plain'), (8, 'true', '{"k": 1}'))SQL");
  // JSON_TYPE tells the document null, for which it returns the word NULL, from a column without a
  // value, which is written as SQL NULL here. It also separates the string "5" from a number.
  const std::string cells =
      "SELECT GROUP_CONCAT(CONCAT_WS('|', id, IFNULL(JSON_TYPE(j), 'SQL NULL'), IFNULL(j, 'N'), IFNULL(t, 'N')) "
      "ORDER BY id SEPARATOR ';') FROM {}";
  const auto source = rows(fmt::format(fmt::runtime(cells), "docs"))[0][0];
  ASSERT_EQ(source.value_or("?"),
            "1|STRING|\"s\"|\"s\";2|INTEGER|12345678901234567890123|5;3|OBJECT|{\"b\": [1],  \"a\": \"x\"}|N;"
            "4|ARRAY|[1, \"two\", null]|[1];5|NULL|null|null;6|SQL NULL|N|;7|STRING|\"5\"|plain;8|BOOLEAN|true|{\"k\": 1}");
  for (const char* format : {"json", "csv"}) {
    SCOPED_TRACE(format);
    exec("DROP TABLE IF EXISTS twin");
    exec("CREATE TABLE twin " + columns);
    const auto file = home_.path() / (std::string("docs.") + format);
    export_table("docs", format, file);
    if (HasFatalFailure()) return;
    if (std::string(format) == "json") {
      // The case the column's type must decide: the document "s" is the JSON string
      // "s", and the text column's "s" is the string of its three characters.
      const auto written = Json::parse(slurp(file));
      ASSERT_EQ(written.size(), 8u) << slurp(file);
      // Row 1 has the same three characters in both columns. In the JSON column they are a
      // document, written to the file as the string s; in the text column they are the text
      // itself, written with its quotes. The import sees two strings and has to go by the column's
      // type to restore them.
      EXPECT_EQ(written[0]["j"], "s") << slurp(file);
      EXPECT_EQ(written[0]["t"], "\"s\"") << slurp(file);
    }
    auto imported = driver_.call(std::string("imports_from_") + format,
                                 Json{{"config", in_database(config(id_, "twin", file, format, Json{{"batchSize", 3}}))}});
    ASSERT_TRUE(imported.ok) << imported.value.dump();
    EXPECT_EQ(imported.value["errors"], Json::array()) << imported.value.dump() << slurp(file);
    EXPECT_EQ(imported.value["rowsImported"], 8) << imported.value.dump();
    EXPECT_EQ(rows(fmt::format(fmt::runtime(cells), "twin"))[0][0], source) << slurp(file);
  }
  // Only the column the check names is a JSON column: a text column with a check of
  // another column's validity, or of another condition, stays text.
  exec("CREATE TABLE checked (id INT PRIMARY KEY, j LONGTEXT CHECK (json_valid(j)), k LONGTEXT, "
       "u LONGTEXT, CONSTRAINT u_set CHECK (json_valid(j) AND u <> '')) CHARACTER SET utf8mb4");
  const auto file = home_.path() / "checked.json";
  // The plain string s has to be stored in j as the document "s" with its quotes, because
  // json_valid would refuse the bare letter. k has no check and u only shares one with j, so both
  // must hold the letter alone.
  write_file(file, R"([{"id": 1, "j": "s", "k": "s", "u": "s"}, {"id": 2, "j": {"a": 1}, "k": "t", "u": "v"}])");
  auto imported = driver_.call("imports_from_json", Json{{"config", in_database(config(id_, "checked", file, "json"))}});
  ASSERT_TRUE(imported.ok) << imported.value.dump();
  EXPECT_EQ(imported.value["errors"], Json::array()) << imported.value.dump();
  EXPECT_EQ(rows("SELECT GROUP_CONCAT(CONCAT_WS('|', id, JSON_TYPE(j), j, k, u) ORDER BY id SEPARATOR ';') FROM checked")[0][0],
            "1|STRING|\"s\"|s|s;2|OBJECT|{\"a\": 1}|t|v");
}

// A batch's statement text does not change with where its NULLs are, so the
// connection's prepared-statement cache prepares it once for every full batch.
TEST_F(MariadbImport, NullsAnywhereInABatchReuseOnePreparedStatement) {
  exec("CREATE TABLE wide (id INT PRIMARY KEY, a TEXT, b TEXT, c TEXT, d TEXT) CHARACTER SET utf8mb4");
  // Reads the server's count of prepared statements. The value is in the second column of SHOW
  // STATUS. It is global and not per session, so it includes what the driver's own sessions
  // prepare, which is what has to be counted.
  auto prepares = [&] { return std::stoi(rows("SHOW GLOBAL STATUS LIKE 'Com_stmt_prepare'")[0][1].value_or("0")); };
  const auto file = home_.path() / "nulls.csv";
  auto import_batches = [&](int batches) {
    exec("DELETE FROM wide");
    // Batch k holds its NULLs where the bits of k say: no two batches alike.
    std::string csv = "id,a,b,c,d\n";
    int nulls = 0;
    for (int k = 1; k <= batches; ++k) {
      for (int r = 0; r < 2; ++r) {
        csv += std::to_string(2 * k + r);
        for (int i = 0; i < 4; ++i) {
          // Four columns in two rows make eight bits, and bit 4 * r + i of k decides about column
          // i of row r. For k = 5, binary 101, a and c of the first row are NULL and the second
          // row has none. Each k below 256 gives another pattern.
          const bool null = (k >> (4 * r + i)) & 1;
          nulls += null;
          // An empty field without quotes is read as NULL, any other field holds the letter v. The
          // NULLs are counted while the file is written, to be compared with the table afterwards.
          csv += null ? "," : ",v";
        }
        csv += "\n";
      }
    }
    write_file(file, csv);
    Json c = config(id_, "wide", file, "csv", Json{{"batchSize", 2}});
    c["database"] = database();
    // The count is taken directly before and after the import, so that the statements that clear
    // and check the table are not part of the difference.
    const int before = prepares();
    auto imported = driver_.call("imports_from_csv", Json{{"config", c}});
    const int prepared = prepares() - before;
    EXPECT_TRUE(imported.ok) << imported.value.dump();
    EXPECT_EQ(imported.value["rowsImported"], 2 * batches) << imported.value.dump();
    EXPECT_EQ(rows("SELECT (a IS NULL) + (b IS NULL) + (c IS NULL) + (d IS NULL) FROM wide ORDER BY id").size(),
              static_cast<std::size_t>(2 * batches));
    // Adds up the NULLs over the whole table and compares them with the number written. Reusing
    // one statement is worth nothing if a NULL ended up as an empty text.
    EXPECT_EQ(rows("SELECT SUM((a IS NULL) + (b IS NULL) + (c IS NULL) + (d IS NULL)) FROM wide")[0][0],
              std::to_string(nulls));
    return prepared;
  };
  // Its result is not used: the first import prepares more than later ones do, and it would blur
  // the limit below.
  import_batches(1);  // the catalogue reads of a first import
  // A pooled session is reset when each batch gives it back, which drops the
  // server's statements: a batch prepares its INSERT (and the write's tracking
  // statement) again, but never one statement per row or per NULL pattern.
  EXPECT_LE(import_batches(20), 2 * 20 + 3) << "at most two prepares per batch, not one per row";
}

}  // namespace
}  // namespace quorvelin::testing

namespace quorvelin::testing {
namespace {

// A JSON import into MongoDB goes in as documents (the wire fixture logs the
// insert it received), never as SQL text; a second file appends to the
// collection and the documents read back through the app.
// A file whose last row the table refuses keeps nothing of the file, in CSV and
// JSON: its batches go in one transaction on a session of the import's own. The
// same file mended stores every row. Read on the fixture's own connection.
TEST_F(MariadbImport, AFileWhoseLastRowIsRefusedKeepsNothing) {
  exec("INSERT INTO dst VALUES (100, 'there before')");
  // The {} is the key of the last row. With 100 it collides with the row that is already there,
  // with 5 the file is good. In the JSON text the other braces are doubled for fmt.
  const std::string csv = "id,t\n1,a\n2,b\n3,c\n4,d\n{},e\n";
  const std::string json = R"([{{"id": 1, "t": "a"}}, {{"id": 2, "t": "b"}}, {{"id": 3, "t": "c"}},
    {{"id": 4, "t": "d"}}, {{"id": {}, "t": "e"}}])";
  const std::string table = "SELECT group_concat(id, ':', t ORDER BY id) FROM dst";
  for (const auto& [format, text] : {std::pair{"csv", csv}, std::pair{"json", json}}) {
    SCOPED_TRACE(format);
    const auto file = home_.path() / (std::string("dst.") + format);
    write_file(file, fmt::format(fmt::runtime(text), 100));
    auto refused = driver_.call(std::string("imports_from_") + format,
                                Json{{"config", in_database(config(id_, "dst", file, format, Json{{"batchSize", 2}}))}});
    ASSERT_TRUE(refused.ok) << refused.value.dump();
    EXPECT_EQ(refused.value["rowsImported"], 0) << refused.value.dump();
    ASSERT_EQ(refused.value["errors"].size(), 1u) << refused.value.dump();
    const auto error = refused.value["errors"][0]["error"].get<std::string>();
    EXPECT_EQ(error.rfind("Batch of 1 rows starting at row 5: ", 0), 0u) << error;
    EXPECT_NE(error.find("Duplicate entry '100'"), std::string::npos) << error;
    EXPECT_NE(error.find("nothing imported"), std::string::npos) << error;
    // Rows 1 to 4 had been accepted in two full batches before the fifth failed. Only the earlier
    // row is left, so they were rolled back together.
    EXPECT_EQ(rows(table)[0][0], "100:there before");

    write_file(file, fmt::format(fmt::runtime(text), 5));
    auto good = driver_.call(std::string("imports_from_") + format,
                             Json{{"config", in_database(config(id_, "dst", file, format, Json{{"batchSize", 2}}))}});
    ASSERT_TRUE(good.ok) << good.value.dump();
    EXPECT_EQ(good.value["rowsImported"], 5) << good.value.dump();
    EXPECT_EQ(good.value["errors"], Json::array()) << good.value.dump();
    EXPECT_EQ(rows(table)[0][0], "1:a,2:b,3:c,4:d,5:e,100:there before");
    // Leaves row 100 in place for the next format, whose refused import needs it for the
    // collision.
    exec("DELETE FROM dst WHERE id < 100");
  }
}

// A cancel once batches have gone in ends the import's one transaction with
// nothing of the file kept.
TEST_F(MariadbImport, CancelAfterSomeBatchesKeepsNothing) {
  exec("CREATE TABLE slow (id INT PRIMARY KEY)");
  // SLEEP returns 0, and multiplied by 0 it adds nothing, so the id stays as it is and only the
  // time passes. At 0.02 seconds a row the 1000 rows take about 20 seconds, enough for the cancel
  // to arrive in the middle.
  exec("CREATE TRIGGER slow_row BEFORE INSERT ON slow FOR EACH ROW SET NEW.id = NEW.id + 0 * SLEEP(0.02)");
  std::string csv = "id\n";
  for (int i = 1; i <= 1000; ++i) csv += std::to_string(i) + "\n";
  const auto file = home_.path() / "slow.csv";
  write_file(file, csv);
  const int call = driver_.send(
      "imports_from_csv", Json{{"config", in_database(config(id_, "slow", file, "csv", Json{{"batchSize", 20}}))}});
  // The first progress event comes once 100 rows went in.
  const auto events = driver_.wait_events("import://progress", 1, 60s);
  ASSERT_FALSE(events.empty());
  // At least five batches of 20 rows have gone in by now. This makes sure that the cancel has
  // something to take back; an import stopped before its first batch would pass the checks below
  // without testing the rollback.
  EXPECT_GE(events.front()["rowsImported"].get<std::uint64_t>(), 100u) << events.front().dump();
  ASSERT_TRUE(driver_.call("imports_cancel").ok);
  auto ended = driver_.wait_answer(call, 60s);
  ASSERT_TRUE(ended.ok) << ended.value.dump();
  EXPECT_EQ(ended.value["wasCancelled"], true) << ended.value.dump();
  // The final count is 0 although progress had reported 100 rows or more: progress counts what was
  // sent, the answer what the table holds.
  EXPECT_EQ(ended.value["rowsImported"], 0) << ended.value.dump();
  EXPECT_EQ(rows("SELECT count(*) FROM slow")[0][0], "0");
}

// MariaDB stores no infinity or NaN: one in our own files (SQLite's 1e999,
// PostgreSQL's Infinity and NaN) is refused naming its column, and nothing of the
// file stays.
TEST_F(MariadbImport, InfinitiesAndNanAreRefusedByName) {
  exec("CREATE TABLE floats (id INT PRIMARY KEY, f DOUBLE, d DECIMAL(10,2))");
  struct Case {
    const char* format;
    const char* text;
    const char* value;
    const char* column;
  };
  // In each file row 1 is good and row 2 has the value that is refused, once in the DOUBLE and
  // once in the DECIMAL column. The column and the quoted value beside each text are what the
  // message has to name.
  const Case cases[] = {
      {"csv", "id,f,d\n1,1.5,1\n2,1e999,2\n", "\"1e999\"", "f"},
      {"csv", "id,f,d\n1,1.5,1\n2,-Infinity,2\n", "\"-Infinity\"", "f"},
      {"csv", "id,f,d\n1,1.5,1\n2,2.5,NaN\n", "\"NaN\"", "d"},
      // The number JSON cannot hold reaches the column as the text it was written as.
      {"json", R"([{"id": 1, "f": 1.5}, {"id": 2, "f": 1e999}])", "\"1e999\"", "f"},
      {"json", R"([{"id": 1, "f": 1.5}, {"id": 2, "f": "NaN"}])", "\"NaN\"", "f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + ": " + c.text);
    const auto file = home_.path() / (std::string("floats.") + c.format);
    write_file(file, c.text);
    auto refused = driver_.call(std::string("imports_from_") + c.format,
                                Json{{"config", in_database(config(id_, "floats", file, c.format))}});
    ASSERT_TRUE(refused.ok) << refused.value.dump();
    EXPECT_EQ(refused.value["rowsImported"], 0) << refused.value.dump();
    ASSERT_EQ(refused.value["errors"].size(), 1u) << refused.value.dump();
    EXPECT_NE(refused.value["errors"][0]["error"].get<std::string>().find(
                  fmt::format("row 2, column '{}': cannot convert {} to a finite number (this engine stores no "
                              "infinity or NaN)",
                              c.column, c.value)),
              std::string::npos)
        << refused.value.dump();
    // The good first row must be gone as well. This also leaves the table empty for the next case,
    // which uses the same keys.
    EXPECT_EQ(rows("SELECT count(*) FROM floats")[0][0], "0");
  }
}

TEST(MongoImport, JsonRowsInsertDocuments) {
  // Without what the MongoDB fixture needs, the test is skipped on a developer's machine but fails
  // in CI, where a silent skip would hide that it no longer runs.
  if (auto missing = mongo_fixture_missing()) {
    if (running_in_ci()) FAIL() << *missing;
    GTEST_SKIP() << *missing;
  }
  MongoFixture fixture;
  TempDir home;
  HeadlessClient driver(home.path());
  auto created = driver.call(
      "connections_create",
      Json{{"data",
            {{"name", "mongo"},
             {"type", "mongodb"},
             {"config", {{"type", "mongodb"}, {"host", "127.0.0.1"}, {"port", fixture.port()}, {"database", "shop"}}}}}});
  ASSERT_TRUE(created.ok) << created.value.dump();
  const auto id = created.value["id"].get<std::string>();
  ASSERT_TRUE(driver.call("connections_connect", Json{{"id", id}}).ok);

  const auto file = home.path() / "people.json";
  // The first row has a quote, an array and a nested object with a null in it; the second lacks
  // two of its members. SQL text would need escaping for the first and a NULL for the second,
  // documents need neither.
  write_file(file, R"([{"name": "it's", "n": 1, "tags": ["x", "y"], "nested": {"k": true, "z": null}},
                       {"name": "b", "n": 12345678901234}])");
  // Forgets the commands the fixture has logged so far, so that the list read after the import
  // holds what the import sent.
  fixture.clear_log();
  // This local object hides the helper function of the same name for the rest of the test, so all
  // the keys, the database included, are written out.
  Json config{{"connectionId", id}, {"tableName", "people"}, {"filePath", file.string()},
              {"format", "json"},   {"database", "shop"},    {"options", Json::object()}};
  auto imported = driver.call("imports_from_json", Json{{"config", config}});
  ASSERT_TRUE(imported.ok) << imported.value.dump();
  EXPECT_EQ(imported.value["rowsImported"], 2) << imported.value.dump();
  EXPECT_EQ(imported.value["errors"], Json::array()) << imported.value.dump();
  auto inserts = fixture.commands("insert");
  // Both rows travel in one insert command. The checks that follow look at what arrived at the
  // server and not at what the app reports.
  ASSERT_EQ(inserts.size(), 1u);
  const auto& sent = inserts[0]["cmd"];
  EXPECT_EQ(sent["insert"], "people");
  ASSERT_EQ(sent["documents"].size(), 2u) << sent.dump();
  EXPECT_EQ(sent["documents"][0]["name"], "it's");
  EXPECT_EQ(sent["documents"][0]["tags"][1], "y");
  EXPECT_EQ(sent["documents"][0]["nested"]["k"], true);
  // A null that is written in the file is sent as a null, while a member that is missing from a
  // row is left out of its document. The two must not be mixed up, since a table's columns would
  // make them the same.
  EXPECT_TRUE(sent["documents"][0]["nested"]["z"].is_null());
  EXPECT_FALSE(sent["documents"][1].contains("tags")) << "a row's missing fields stay missing";

  // Reads one document back through the app's own query call, which shows that the collection can
  // be queried after the import and that the filter finds just the one row.
  auto page = driver.call("db_queries_execute",
                          Json{{"connectionId", id}, {"query", "db.people.find({name: \"b\"})"}});
  ASSERT_TRUE(page.ok) << page.value.dump();
  EXPECT_EQ(page.value["rows"].size(), 1u) << page.value.dump();
}

}  // namespace
}  // namespace quorvelin::testing

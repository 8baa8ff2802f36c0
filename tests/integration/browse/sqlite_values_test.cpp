// SQLite cells through the headless driver as the page reads and writes them: each
// cell keeps its storage class, a value read and written back leaves the file as
// `sqlite3 .dump` saw it, and a key matches exactly the row it was read from.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>

#include "support/child_process.h"
#include "support/headless_client.h"
#include "support/sqlite_file.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

// `k` has no type, so it holds the integer 1, the text '1' and a BLOB as three keys.
constexpr const char* kSchema = R"sql(
CREATE TABLE cells(k PRIMARY KEY, b BLOB, t TEXT, r REAL, i INTEGER, n NUMERIC, u);
INSERT INTO cells VALUES (1, X'00FF10', X'41', 9e999, 9223372036854775807, 2.5, CAST(X'6361FF' AS TEXT));
INSERT INTO cells VALUES ('1', 'plain', 'héllo', -9e999, -5, 'abc', 1.5);
INSERT INTO cells VALUES (X'01', NULL, '', 0.1, 0, 7, 9e999);
INSERT INTO cells VALUES (2, X'', 'NULL', -0.0, 42, 1e999, 'x');
)sql";


// Each test gets its own temporary home, database file, driver process and open connection. SQL
// run by `exec_sql` reaches the file directly, while everything under test goes through `driver_`.
class SqliteValues : public ::testing::Test {
 protected:
  // The table is created before the driver is told of the file, so the connection opens a filled
  // database. A failed ASSERT here is fatal to the set-up, and gtest then skips the test body.
  void SetUp() override {
    exec_sql(file_, kSchema);
    auto created = driver_.call("connections_create",
                                Json{{"data",
                                      {{"name", "cells"},
                                       {"type", "sqlite"},
                                       {"config", {{"type", "sqlite"}, {"filePath", file_.string()}}}}}});
    ASSERT_TRUE(created.ok) << created.value.dump();
    // Later calls pass this id as `connectionId`.
    id_ = created.value["id"].get<std::string>();
    auto connected = driver_.call("connections_connect", Json{{"id", id_}});
    ASSERT_TRUE(connected.ok) << connected.value.dump();
  }

  // The file as SQLite's own client writes it out.
  std::string dump() {
    // The dump comes from a separate `sqlite3` process, so it judges the file without relying on
    // the driver's own reading of it.
    ChildOptions options;
    options.argv = {find_program("sqlite3"), file_.string(), ".dump"};
    auto result = run_child(options, home_.path());
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and so
    // cannot stand in a function that returns one.
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  }

  Json rows() {
    auto page = driver_.call("rows_list", Json{{"connectionId", id_}, {"databaseName", "main"}, {"table", "cells"}});
    EXPECT_TRUE(page.ok) << page.value.dump();
    return page.value["rows"];
  }

  // `key` maps the key column to a value in the page's form, and `data` maps columns to new
  // values. On success the answer's value is the number of rows changed, which the tests compare
  // with 1.
  DriverAnswer update(Json key, Json data) {
    return driver_.call("rows_update", Json{{"connectionId", id_}, {"databaseName", "main"}, {"table", "cells"},
                                            {"primaryKey", std::move(key)}, {"data", std::move(data)}});
  }

  // Declaration order matters: `file_` and `driver_` are initialised from `home_`, so it must come
  // first. Destruction runs in reverse, so the driver goes before the directory it works in.
  TempDir home_;
  std::filesystem::path file_ = home_.path() / "cells.db";
  HeadlessClient driver_{home_.path()};
  std::string id_;
};

// The forms the page gets, row by row in the order k, b, t, r, i, n, u.
const char* const kExpected[] = {
    R"([1,"AP8Q",{"$blob":"QQ=="},"1e999","9223372036854775807",2.5,{"$text":"ca\ufffd","$bytes":"Y2H/"}])",
    R"(["1",{"$text":"plain"},"héllo","-1e999","-5","abc",1.5])",
    R"([{"$blob":"AQ=="},null,"",0.1,"0","7",{"$real":"1e999"}])",
    R"([2,"","NULL",-0.0,"42","1e999","x"])",
};

// Browsing and a hand-written query must give the same forms. A tag appears where the bare value
// would be ambiguous: in column `b` a plain string means base64, so X'00FF10' is "AP8Q" and the
// text 'plain' needs `$text`.
TEST_F(SqliteValues, EveryCellKeepsItsStorageClassInBrowseAndQuery) {
  const Json listed = rows();
  ASSERT_EQ(listed.size(), std::size(kExpected)) << listed.dump();
  // The columns are named in the order of `kExpected`, and ordering by rowid gives the order of
  // insertion, so row r of the answer matches entry r.
  auto queried = driver_.call("db_queries_execute",
                              Json{{"connectionId", id_}, {"query", "SELECT k, b, t, r, i, n, u FROM cells ORDER BY rowid"}});
  ASSERT_TRUE(queried.ok) << queried.value.dump();
  for (std::size_t r = 0; r < std::size(kExpected); ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(listed[r], Json::parse(kExpected[r]));
    EXPECT_EQ(queried.value["rows"][r], Json::parse(kExpected[r]));
  }
}

TEST_F(SqliteValues, EveryCellWrittenBackUnchangedLeavesTheFileAsItWas) {
  const std::string before = dump();
  // Without this check two dumps that both lack the rows would compare equal and the test would
  // prove nothing.
  ASSERT_NE(before.find("INSERT INTO cells"), std::string::npos) << before;
  const Json listed = rows();
  const char* const columns[] = {"k", "b", "t", "r", "i", "n", "u"};
  for (const auto& row : listed) {
    for (std::size_t c = 0; c < std::size(columns); ++c) {
      SCOPED_TRACE(row.dump() + " " + columns[c]);
      // One column is written at a time, 4 rows by 7 columns, so 28 updates. The key is the value
      // just read, so integer, text and BLOB keys are all used. Column `k` is written too and must
      // keep its value, or the row's next updates would find nothing.
      auto written = update(Json{{"k", row[0]}}, Json{{columns[c], row[c]}});
      ASSERT_TRUE(written.ok) << written.value.dump();
      EXPECT_EQ(written.value, 1);
    }
  }
  // The dump shows that the stored values are unchanged, and the second listing that the page
  // still gets the same forms.
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(rows(), listed);
}

TEST_F(SqliteValues, AKeyFindsOnlyTheRowOfItsOwnStorageClass) {
  // Three keys that a loose comparison could confuse, each with the one row it may reach.
  struct Case {
    const char* name;
    Json key;
    const char* stored;  // the row's k as quote() gives it
  };
  const Case cases[] = {
      {"the integer", Json(1), "1"},
      {"the text", Json("1"), "'1'"},
      {"the blob", Json::parse(R"({"$blob":"AQ=="})"), "X'01'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The label differs for each case, so the query below finds the row changed by this update and
    // not one changed earlier.
    const std::string label = std::string("by ") + c.name;
    auto written = update(Json{{"k", c.key}}, Json{{"t", label}});
    ASSERT_TRUE(written.ok) << written.value.dump();
    EXPECT_EQ(written.value, 1);
    auto read = driver_.call("db_queries_execute",
                             Json{{"connectionId", id_}, {"query", "SELECT quote(k) FROM cells WHERE t = '" + label + "'"}});
    ASSERT_TRUE(read.ok) << read.value.dump();
    // `quote()` keeps the storage class visible: the integer gives 1, the text gives '1' with its
    // quotes. Comparing the whole array also fails if a second row took the label.
    EXPECT_EQ(read.value["rows"], Json::array({Json::array({c.stored})}));
  }
}

// The integer 1 and the text '1' are two rows with two keys, as are composite
// keys whose parts hold the separator.
TEST_F(SqliteValues, EveryRowHasARowKeyOfItsOwn) {
  // Joined by a bare colon, ('a:b', 'c') and ('a', 'b:c') would both become a:b:c.
  exec_sql(file_, "CREATE TABLE pairs(a TEXT, b TEXT, PRIMARY KEY (a, b));"
                  "INSERT INTO pairs VALUES ('a:b', 'c'), ('a', 'b:c'), ('1', '2'), ('1:2', '');");
  for (const char* table : {"cells", "pairs"}) {
    SCOPED_TRACE(table);
    auto page = driver_.call("rows_list", Json{{"connectionId", id_}, {"databaseName", "main"}, {"table", table}});
    ASSERT_TRUE(page.ok) << page.value.dump();
    const Json& keys = page.value["rowKeys"];
    // `rowKeys` runs parallel to `rows`, one key for each row.
    ASSERT_EQ(keys.size(), page.value["rows"].size());
    ASSERT_EQ(keys.size(), 4u) << page.value.dump();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // Starting j after i compares each pair once, 6 pairs for 4 keys.
      for (std::size_t j = i + 1; j < keys.size(); ++j) EXPECT_NE(keys[i], keys[j]) << keys.dump();
    }
  }
}

// A generated column takes no written value: the grid is told it is read-only.
TEST_F(SqliteValues, GeneratedColumnsAreReadOnly) {
  // One generated column is VIRTUAL and one STORED, since both kinds must be marked.
  exec_sql(file_, "CREATE TABLE gen(id INTEGER PRIMARY KEY, a INT, v INT GENERATED ALWAYS AS (a * 2) VIRTUAL, "
                  "s INT GENERATED ALWAYS AS (a * 3) STORED); INSERT INTO gen(id, a) VALUES (1, 5);");
  auto page = driver_.call("rows_list", Json{{"connectionId", id_}, {"databaseName", "main"}, {"table", "gen"}});
  ASSERT_TRUE(page.ok) << page.value.dump();
  Json marks = Json::object();
  // Marks are collected by column name, so the comparison does not depend on the order of the
  // columns.
  for (const auto& c : page.value["columns"]) marks[c["name"].get<std::string>()] = c["editability"];
  EXPECT_EQ(marks, Json::parse(R"({"id":"native","a":"native","v":"readonly","s":"readonly"})"));
}

TEST_F(SqliteValues, ABlobColumnTakesBase64AsBytesAndRefusesOtherText) {
  auto written = update(Json{{"k", 2}}, Json{{"b", "AP8Q"}});
  ASSERT_TRUE(written.ok) << written.value.dump();
  auto read = driver_.call("db_queries_execute",
                           Json{{"connectionId", id_}, {"query", "SELECT quote(b), typeof(b) FROM cells WHERE k = 2"}});
  ASSERT_TRUE(read.ok) << read.value.dump();
  // The type is checked as well, because a BLOB column converts nothing: the string stored as it
  // came would be the text 'AP8Q'.
  EXPECT_EQ(read.value["rows"][0], Json::array({"X'00FF10'", "blob"}));

  // Taken after the successful write above, so the final comparison covers the refused updates
  // alone.
  const std::string before = dump();
  // Plain text that is not base64, a `$blob` tag with broken base64, and a `$real` tag that holds
  // no number.
  for (const Json& bad : {Json("not base64!"), Json::parse(R"({"$blob":"A"})"), Json::parse(R"({"$real":"many"})")}) {
    SCOPED_TRACE(bad.dump());
    // The `$real` value goes to column `r` and the other two to the BLOB column `b`.
    auto refused = update(Json{{"k", 2}}, Json{{bad.is_object() && bad.contains("$real") ? "r" : "b", bad}});
    EXPECT_FALSE(refused.ok) << refused.value.dump();
    EXPECT_NE(refused.value.dump().find("VALID_001"), std::string::npos) << refused.value.dump();
  }
  EXPECT_EQ(dump(), before);
}

}  // namespace
}  // namespace quorvelin::testing

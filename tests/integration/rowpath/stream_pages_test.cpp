// A large SQLite table streamed through the headless driver: every page text the
// page would receive is parsed back and compared, cell by cell, with the rows read
// straight from the file with SQLite's own API.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/crypto/base64.h"
#include "support/headless_client.h"
#include "support/sqlite_file.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

constexpr int kRows = 30000;

// Every storage class, with the values that are easy to get wrong: integer
// limits, reals that are not finite, control characters, quotes, multi-byte text,
// empty and long texts, blobs with every byte value, nulls.
const std::string kSchema = R"sql(
CREATE TABLE t(id INTEGER PRIMARY KEY, i INTEGER, r REAL, s TEXT, b BLOB, n);
WITH RECURSIVE k(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM k WHERE x < )sql" +
                            std::to_string(kRows) + R"sql()
INSERT INTO t SELECT x,
  CASE x % 5 WHEN 0 THEN 9223372036854775807 WHEN 1 THEN -9223372036854775807 - 1 ELSE x * 7919 - 100000 END,
  CASE x % 7 WHEN 0 THEN 1e999 WHEN 1 THEN -1e999 WHEN 2 THEN NULL WHEN 3 THEN 0.1 * x ELSE x / 3.0 END,
  CASE x % 6
    WHEN 0 THEN ''
    WHEN 1 THEN 'tab' || char(9) || 'nl' || char(10) || 'quote"back\' || char(1) || char(31)
    WHEN 2 THEN 'é€😀 ' || x
    WHEN 3 THEN printf('%.*c', 3000 + x % 1000, 'w')
    ELSE 'row ' || x END,
  CASE x % 4 WHEN 0 THEN x'00ff7f80' WHEN 1 THEN zeroblob(x % 9) WHEN 2 THEN NULL ELSE randomblob(x % 33) END,
  CASE WHEN x % 2 = 0 THEN NULL ELSE x END
FROM k;
)sql";


// The rows as the page must see them, built from SQLite's values by the
// documented rules, with no code of the row path.
std::vector<Json> engine_rows(const std::filesystem::path& file) {
  std::vector<Json> rows;
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT * FROM t ORDER BY id", -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    Json row = Json::array();
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      switch (sqlite3_column_type(stmt, c)) {
        // A column without a type keeps an integer a number; the others give its digits.
        case SQLITE_INTEGER:
          if (sqlite3_column_decltype(stmt, c) == nullptr) {
            row.push_back(sqlite3_column_int64(stmt, c));
          } else {
            row.push_back(std::to_string(sqlite3_column_int64(stmt, c)));
          }
          break;
        // An infinity in the REAL column is the text SQLite reads back.
        case SQLITE_FLOAT: {
          const double d = sqlite3_column_double(stmt, c);
          row.push_back(std::isfinite(d) ? Json(d) : Json(d > 0 ? "1e999" : "-1e999"));
          break;
        }
        case SQLITE_TEXT:
          row.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                                    static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
          break;
        case SQLITE_BLOB: {
          const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, c));
          row.push_back(lib::base64::encode({data, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))}));
          break;
        }
        default: row.push_back(nullptr);
      }
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

TEST(StreamPages, EveryPageParsesBackToTheEngineRows) {
  TempDir home;
  const auto file = home.path() / "big.db";
  exec_sql(file, kSchema);
  const auto want = engine_rows(file);
  ASSERT_EQ(want.size(), static_cast<std::size_t>(kRows));

  HeadlessClient driver(home.path());
  auto created = driver.call("connections_create",
                             Json{{"data",
                                   {{"name", "big"},
                                    {"type", "sqlite"},
                                    {"config", {{"type", "sqlite"}, {"filePath", file.string()}}}}}});
  ASSERT_TRUE(created.ok) << created.value.dump();
  const std::string id = created.value["id"];
  ASSERT_TRUE(driver.call("connections_connect", Json{{"id", id}}).ok);

  auto answer = driver.call("db_queries_execute_stream",
                            Json{{"connectionId", id},
                                 {"query", "SELECT * FROM t ORDER BY id LIMIT " + std::to_string(kRows)},
                                 {"options", {{"queryId", "big"}, {"tableContext", {{"database", "main"}, {"table", "t"}}}}},
                                 {"onEvent", "__CHANNEL__:big"}},
                            std::chrono::minutes(5));
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  const auto messages = driver.channel("big");
  ASSERT_GE(messages.size(), 3u);
  ASSERT_EQ(messages.front()["type"], "meta");
  ASSERT_EQ(messages.back()["type"], "done") << messages.back().dump();
  EXPECT_EQ(messages.back()["data"]["totalStreamed"], kRows);

  std::size_t next = 0;
  for (const auto& m : messages) {
    if (m["type"] != "rows") continue;
    const auto& data = m["data"];
    ASSERT_EQ(data["rows"].size(), data["rowKeys"].size());
    for (std::size_t i = 0; i < data["rows"].size(); ++i, ++next) {
      ASSERT_LT(next, want.size());
      ASSERT_EQ(data["rows"][i], want[next]) << "row " << next;
      // The table's primary key keys the rows.
      ASSERT_EQ(data["rowKeys"][i], want[next][0].dump()) << "row " << next;
    }
  }
  EXPECT_EQ(next, want.size());
}

}  // namespace
}  // namespace quorvelin::testing

// Grid edits of every common column type, driven through the headless driver with
// the values the page sends: typed text (or null) for the edited cells, and the
// row's cells as the grid received them for the key. A separate libpq connection
// reads what the server stored.
#include <fmt/format.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/driver_connections.h"
#include "support/headless_client.h"
#include "support/postgres_server.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

// Creates a wide table of PostgreSQL types with one row that has only its id set, sends cell
// values through the row commands and compares what the server then holds. kCases pairs each sent
// value with the expected server text: the update test applies the cases one after another to row
// 1, and the insert test packs them into a single new row 2. stored casts to text on the server,
// so the comparison does not depend on how the driver renders values. The last test sends refused
// values beside a valid one and checks that the row stays as it was.
class PgGridTypes : public PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The enum must exist before the table, whose column m is declared with it.
    exec("CREATE TYPE mood AS ENUM ('happy', 'sad')");
    exec("CREATE TABLE typed (id int PRIMARY KEY, i2 smallint, i8 bigint, n numeric(30,3), f float8, b boolean, "
         "d date, tm time, ts timestamp, tz timestamptz, iv interval, u uuid, j json, jb jsonb, by bytea, "
         "ai int[], at text[], m mood, tx text, r int4range)");
    exec("INSERT INTO typed (id) VALUES (1)");
    driver_ = std::make_unique<HeadlessClient>(home_.path());
    id_ = save_and_connect(*driver_,
                           {{"name", "pg"}, {"type", "postgresql"}, {"config", postgres_config(server(), database())}});
  }

  // The default table serves the typed cases; the test with its own keyed table passes that name
  // instead.
  DriverAnswer call(const std::string& cmd, Json args, const std::string& table = "public.typed") {
    args["connectionId"] = id_;
    args["databaseName"] = database();
    args["table"] = table;
    return driver_->call(cmd, args);
  }

  // A missing row gives "<no row>" and a stored NULL gives nullopt, so the cases that expect NULL
  // cannot pass merely because the row is gone. where is placed in the SQL as it stands.
  std::optional<std::string> stored(const std::string& column, const std::string& where = "id = 1") {
    auto got = rows(fmt::format("SELECT {}::text FROM typed WHERE {}", column, where));
    if (got.empty()) return "<no row>";
    return got[0][0];
  }

  TempDir home_;
  std::unique_ptr<HeadlessClient> driver_;
  std::string id_;
};

struct TypedCase {
  const char* column;
  Json typed;  // what the page sends
  std::optional<std::string> stored;  // the server's text of the stored value
};

// Text as typed into the grid, and the forms the grid itself shows.
const TypedCase kCases[] = {
    {"i2", "-5", "-5"},
    {"i8", "9007199254740993", "9007199254740993"},
    {"n", "12345678901234567890.125", "12345678901234567890.125"},
    {"f", "2.5", "2.5"},
    {"b", "true", "true"},
    {"b", "f", "false"},
    {"d", "2024-02-29", "2024-02-29"},
    {"tm", "10:30:00", "10:30:00"},
    {"ts", "2024-05-01 10:15:00", "2024-05-01 10:15:00"},
    {"iv", "1 day 02:00:00", "1 day 02:00:00"},
    {"u", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
    {"j", R"({"a": [1, true]})", R"({"a": [1, true]})"},
    {"jb", R"(["x", 2])", R"(["x", 2])"},
    {"jb", 7, "7"},
    {"by", "AAEC/w==", "\\x000102ff"},
    {"by", "\\x0a0b", "\\x0a0b"},
    {"ai", "[1, null, 3]", "{1,NULL,3}"},
    {"ai", "{4,5}", "{4,5}"},
    {"at", R"(["a b", "q\"uote", null])", R"({"a b","q\"uote",NULL})"},
    {"m", "sad", "sad"},
    {"r", "[1,5)", "[1,5)"},
    {"tx", "", ""},
    {"tx", 42, "42"},
    {"i8", nullptr, std::nullopt},
    {"m", nullptr, std::nullopt},
    {"tx", nullptr, std::nullopt},
};

TEST_F(PgGridTypes, UpdatesOfEachTypeStoreTheTypedValue) {
  // Order matters because each case overwrites the same row: b goes to true and then to false, and
  // the null cases for i8, m and tx come after real values, so storing NULL is a visible change.
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("{} <- {}", c.column, c.typed.dump()));
    auto updated = call("rows_update", Json{{"primaryKey", {{"id", 1}}}, {"data", {{c.column, c.typed}}}});
    ASSERT_TRUE(updated.ok) << updated.value.dump();
    EXPECT_EQ(updated.value, 1);
    // The i8 case is 2^53 + 1, which a double would round to 9007199254740992, so equality here
    // shows that the digits survive exactly.
    EXPECT_EQ(stored(c.column), c.stored);
  }
}

TEST_F(PgGridTypes, InsertOfEveryTypeAndDeleteByTheGridsOwnKey) {
  // The id is sent as text although the column is int, in the same way as a typed cell.
  Json data = {{"id", "2"}};
  for (const auto& c : kCases) {
    // Without this check the null cases at the end of the list would replace the values already
    // set for i8, m and tx.
    if (!c.typed.is_null()) data[c.column] = c.typed;
  }
  auto inserted = call("rows_insert", Json{{"data", data}});
  ASSERT_TRUE(inserted.ok) << inserted.value.dump();
  EXPECT_EQ(inserted.value["rowsAffected"], 1);
  // The last case per column wins in the object.
  for (const auto& c : kCases) {
    // Cases whose value was replaced are skipped: for b, "true" is passed over and only "f" is
    // compared, expecting "false".
    if (c.typed.is_null() || data[c.column] != c.typed) continue;
    SCOPED_TRACE(c.column);
    EXPECT_EQ(stored(c.column, "id = 2"), c.stored);
  }

  // A table keyed by uuid, date and bytea, deleted by the cells the grid listed.
  exec("CREATE TABLE keyed (u uuid, d date, k bytea, note text, PRIMARY KEY (u, d, k))");
  // Both rows share u and k and differ only in d, so a delete that ignored the date would remove
  // both.
  exec("INSERT INTO keyed VALUES ('a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '2024-01-02', '\\x00ff', 'gone'), "
       "('a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '2024-01-03', '\\x00ff', 'kept')");
  // Ascending dates put the 'gone' row first, which is the one taken as the key below.
  auto page = call("rows_list", Json{{"page", 1}, {"pageSize", 10}, {"sorts", Json::parse(R"([{"column":"d","direction":"ASC"}])")}},
                   "public.keyed");
  ASSERT_TRUE(page.ok) << page.value.dump();
  const Json& first = page.value["rows"][0];
  // The cells are handed back unconverted, so the form in which the grid lists a uuid, a date or a
  // bytea must also be accepted as a key.
  auto deleted = call("rows_delete", Json{{"primaryKey", {{"u", first[0]}, {"d", first[1]}, {"k", first[2]}}}},
                      "public.keyed");
  ASSERT_TRUE(deleted.ok) << deleted.value.dump();
  EXPECT_EQ(deleted.value, 1);
  // If nothing had been deleted the aggregate would hold both notes, and with both rows deleted it
  // would be NULL.
  EXPECT_EQ(rows("SELECT string_agg(note, ',') FROM keyed")[0][0], "kept");
}

TEST_F(PgGridTypes, TextTheTypeRefusesIsAClearErrorAndChangesNothing) {
  // Known starting values make an unwanted write to i2 or u visible; n stays NULL from SetUp.
  exec("UPDATE typed SET i2 = 3, u = 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'");
  struct Bad {
    const char* column;
    Json typed;
    const char* says;
  } bad[] = {
      {"i2", "", "invalid input syntax for type smallint"},
      {"i2", "70000", "out of range for type smallint"},
      {"u", "not-a-uuid", "invalid input syntax for type uuid"},
      {"m", "angry", "Invalid value 'angry' for enum 'mood'"},
      {"by", "!!", "expected base64"},
      {"jb", "{oops", "invalid input syntax for type json"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.column);
    // n gets a valid value in the same update as the refused one, so each case also checks that a
    // row edit is stored whole or not at all.
    auto answer = call("rows_update", Json{{"primaryKey", {{"id", 1}}}, {"data", {{"n", "1.5"}, {c.column, c.typed}}}});
    ASSERT_FALSE(answer.ok);
    // The text is looked for in the dumped JSON. The expected messages contain no double quotes or
    // backslashes, so JSON escaping cannot hide them.
    EXPECT_NE(answer.value.dump().find(c.says), std::string::npos) << answer.value.dump();
  }
  // Had any of the updates stored its valid half, this would read "1.500", the numeric(30,3) form
  // of 1.5.
  EXPECT_EQ(stored("n"), std::nullopt);
  EXPECT_EQ(stored("i2"), "3");
  EXPECT_EQ(stored("u"), "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11");
}

}  // namespace
}  // namespace quorvelin::testing

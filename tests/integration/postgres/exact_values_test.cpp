// Every cell is the stored value: read through rows_list and db_queries_execute
// (binary results, and text results when a column without a binary decoder is
// present), compared with the server's own text, written back unchanged with
// rows_update without changing pg_dump's output, and keys that differ only in a
// fraction of a second edit their own row. The app's sessions run in a zone
// other than UTC, so a shown instant cannot pass by the zones agreeing.
#include <fmt/format.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/driver_connections.h"
#include "support/headless_client.h"
#include "support/postgres_server.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

class PgExactValues : public PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec(fmt::format("ALTER DATABASE \"{}\" SET timezone TO 'Asia/Kolkata'", database()));
    exec("SET timezone TO 'UTC'");
    driver_ = std::make_unique<HeadlessClient>(home_.path());
    id_ = save_and_connect(*driver_,
                           {{"name", "pg"}, {"type", "postgresql"}, {"config", postgres_config(server(), database())}});
  }

  DriverAnswer call(const std::string& cmd, Json args, const std::string& table) {
    args["connectionId"] = id_;
    args["databaseName"] = database();
    args["table"] = table;
    return driver_->call(cmd, args);
  }

  DriverAnswer query(const std::string& sql) {
    return driver_->call("db_queries_execute", Json{{"connectionId", id_}, {"query", sql}});
  }

  std::string dump() {
    ChildOptions options;
    options.argv = {(server().bin_dir() / "pg_dump").string(), "--data-only", "-h", server().host(), "-p",
                    std::to_string(server().port()), "-U", server().user(), "-d", database()};
    options.env["PGPASSWORD"] = server().password();
    auto result = run_child(options, scratch_.path());
    EXPECT_EQ(result.status, 0) << result.err;
    // Every run of pg_dump fences its output with a new random key.
    std::string out;
    std::size_t from = 0;
    while (from < result.out.size()) {
      std::size_t end = result.out.find('\n', from);
      if (end == std::string::npos) end = result.out.size();
      const std::string_view line(result.out.data() + from, end - from);
      if (!line.starts_with("\\restrict ") && !line.starts_with("\\unrestrict ")) out.append(line).push_back('\n');
      from = end + 1;
    }
    return out;
  }

  TempDir home_;
  TempDir scratch_;
  std::unique_ptr<HeadlessClient> driver_;
  std::string id_;
};

struct ValueCase {
  const char* type;
  const char* literal;
  Json cell;          // what the grid receives
  bool server_text;   // the cell is also the server's own text (session zone UTC)
};

const ValueCase kValues[] = {
    {"timestamp(6)", "2024-01-01 12:00:00.5", "2024-01-01 12:00:00.5", true},
    {"timestamp", "2024-01-01 12:00:00", "2024-01-01 12:00:00", true},
    {"timestamp", "2024-01-01 12:00:00.000001", "2024-01-01 12:00:00.000001", true},
    {"timestamp", "0044-03-15 12:00:00.25 BC", "0044-03-15 12:00:00.25 BC", true},
    {"timestamp", "infinity", "infinity", true},
    {"timestamp", "-infinity", "-infinity", true},
    {"timestamptz", "2024-01-01 10:00:00.123456+02", "2024-01-01 08:00:00.123456+00", true},
    {"timestamptz", "0044-03-15 12:00:00+00 BC", "0044-03-15 12:00:00+00 BC", true},
    {"date", "0044-03-15 BC", "0044-03-15 BC", true},
    {"date", "12345-06-07", "12345-06-07", true},
    {"date", "infinity", "infinity", true},
    {"time", "12:34:56.789", "12:34:56.789", true},
    {"time", "24:00:00", "24:00:00", true},
    {"timetz", "12:34:56.5+05:30", "12:34:56.5+05:30", true},
    {"timetz", "01:00:00-08", "01:00:00-08", true},
    {"float8", "NaN", "NaN", true},
    {"float8", "Infinity", "Infinity", true},
    {"float8", "-Infinity", "-Infinity", true},
    {"float8", "-0", "-0", true},
    {"float8", "0.1", 0.1, false},
    {"float4", "-Infinity", "-Infinity", true},
    {"float4", "-0", "-0", true},
    {"numeric", "NaN", "NaN", true},
    {"numeric", "-Infinity", "-Infinity", true},
    {"numeric", "12.50", "12.50", true},
    {"json", R"({"b": 1,  "a": [1, 2], "a": 12345678901234567890123})",
     R"({"b": 1,  "a": [1, 2], "a": 12345678901234567890123})", true},
    {"json", R"("x")", R"("x")", true},
    // Numbers past a double's range are the server's to keep.
    {"json", R"({"e": 1e400})", R"({"e": 1e400})", true},
    // Years of six and seven digits, up to each type's last day.
    {"timestamp", "294276-12-31 23:59:59.999999", "294276-12-31 23:59:59.999999", true},
    {"timestamptz", "294276-12-31 23:59:59.999999+00", "294276-12-31 23:59:59.999999+00", true},
    {"date", "5874897-12-31", "5874897-12-31", true},
    // A domain over an array is shown and written as its base type.
    {"small_ints", "{1,NULL,3}", Json::parse("[1,null,3]"), false},
    {"jsonb", R"({"b": 1,  "a": 12345678901234567890123.5})", R"({"a": 12345678901234567890123.5, "b": 1})", true},
    {"int4[]", "{{1,2},{3,4}}", Json::parse("[[1,2],[3,4]]"), false},
    {"int4[]", "[0:2]={1,2,3}", "[0:2]={1,2,3}", true},
    {"text[]", R"([2:3]={"a b",NULL})", R"([2:3]={"a b",NULL})", true},
    {"timestamptz[]", R"({"2024-01-01 10:00:00.5+02",NULL})", Json::parse(R"(["2024-01-01 08:00:00.5+00",null])"),
     false},
    {"numeric[]", "{1.50,NaN}", Json::parse(R"(["1.50","NaN"])"), false},
    {"float8[]", "{1.5,NaN,-Infinity}", Json::parse(R"([1.5,"NaN","-Infinity"])"), false},
    {"json[]", R"({"{\"a\":  1}"})", Json::parse(R"(["{\"a\":  1}"])"), false},
    {"interval[]", R"({"1 day 02:00:00"})", R"({"1 day 02:00:00"})", true},
    // Base64 elements go back as the bytes they stand for, not as their text's bytes.
    {"bytea[]", R"({"\\x00ff10",NULL,"\\x"})", Json::parse(R"(["AP8Q",null,""])"), false},
    {"bytea", "\\x00ff10", "AP8Q", false},
};

// Each value in a table of its own, keyed by id; a second column without a
// binary decoder makes the text-result read of the same cells.
TEST_F(PgExactValues, EveryCellIsTheStoredValueAndWritesBackUnchanged) {
  const std::size_t n = std::size(kValues);
  exec("CREATE DOMAIN small_ints AS int[]");
  for (std::size_t i = 0; i < n; ++i) {
    exec(fmt::format("CREATE TABLE v{} (id int PRIMARY KEY, v {}, iv interval DEFAULT '1 day')", i, kValues[i].type));
    exec(fmt::format("INSERT INTO v{} (id, v) VALUES (1, $q${}$q$)", i, kValues[i].literal));
  }
  const std::string before = dump();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& c = kValues[i];
    const std::string table = fmt::format("v{}", i);
    SCOPED_TRACE(fmt::format("{} {}", c.type, c.literal));
    if (c.server_text) {
      EXPECT_EQ(rows(fmt::format("SELECT v::text FROM {}", table))[0][0], c.cell.get<std::string>());
    }
    auto listed = call("rows_list", Json{{"page", 1}, {"pageSize", 10}}, "public." + table);
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    const Json cell = listed.value["rows"][0][1];
    EXPECT_EQ(cell, c.cell) << cell.dump();
    auto binary = query(fmt::format("SELECT v FROM {}", table));
    ASSERT_TRUE(binary.ok) << binary.value.dump();
    EXPECT_EQ(binary.value["rows"][0][0], c.cell);
    auto text = query(fmt::format("SELECT v, iv FROM {}", table));
    ASSERT_TRUE(text.ok) << text.value.dump();
    EXPECT_EQ(text.value["rows"][0][0], c.cell) << "text results";

    auto written = call("rows_update", Json{{"primaryKey", {{"id", 1}}}, {"data", {{"v", cell}}}}, "public." + table);
    ASSERT_TRUE(written.ok) << written.value.dump();
    EXPECT_EQ(written.value, 1);
  }
  EXPECT_EQ(dump(), before);
  // The kind says which cells hold bytes.
  auto bytes = query(fmt::format("SELECT v FROM v{}", n - 1));
  EXPECT_EQ(bytes.value["columns"][0]["kind"]["kind"], "bytes") << bytes.value["columns"].dump();
}

struct KeyCase {
  const char* type;
  const char* named;  // the row edited
  const char* other;  // differs only in a fraction of a second
};

const KeyCase kKeys[] = {
    {"timestamp(6)", "2024-01-01 12:00:00.5", "2024-01-01 12:00:00"},
    {"timestamptz", "2024-01-01 12:00:00.000001+00", "2024-01-01 12:00:00+00"},
    {"time(6)", "12:00:00.25", "12:00:00.2"},
    {"timetz", "12:00:00.5+01", "12:00:00+01"},
    {"timestamp(6)", "294276-12-31 23:59:59.999999", "294276-12-31 23:59:59.99999"},
    {"timestamptz", "294276-12-31 23:59:59.999999+00", "294276-12-31 23:59:59+00"},
};

TEST_F(PgExactValues, KeysThatDifferOnlyInAFractionEditTheirOwnRow) {
  // A table of its own per case: the app keeps each table's column types.
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    const auto& k = kKeys[i];
    const std::string table = fmt::format("keyed{}", i);
    SCOPED_TRACE(k.type);
    exec(fmt::format("CREATE TABLE {} (k {} PRIMARY KEY, note text)", table, k.type));
    exec(fmt::format("INSERT INTO {} VALUES ('{}', 'named'), ('{}', 'other')", table, k.named, k.other));
    auto listed = call("rows_list", Json{{"page", 1}, {"pageSize", 10}}, "public." + table);
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    const Json& rows_json = listed.value["rows"];
    ASSERT_EQ(rows_json.size(), 2u);
    EXPECT_NE(listed.value["rowKeys"][0], listed.value["rowKeys"][1]) << listed.value["rowKeys"].dump();
    const Json named = rows_json[0][1] == "named" ? rows_json[0][0] : rows_json[1][0];
    const Json other = rows_json[0][1] == "named" ? rows_json[1][0] : rows_json[0][0];

    auto edited = call("rows_update", Json{{"primaryKey", {{"k", named}}}, {"data", {{"note", "edited"}}}},
                       "public." + table);
    ASSERT_TRUE(edited.ok) << edited.value.dump();
    EXPECT_EQ(edited.value, 1);
    EXPECT_EQ(rows("SELECT string_agg(note, ',' ORDER BY note) FROM " + table)[0][0], "edited,other");
    auto deleted = call("rows_delete", Json{{"primaryKey", {{"k", other}}}}, "public." + table);
    ASSERT_TRUE(deleted.ok) << deleted.value.dump();
    EXPECT_EQ(deleted.value, 1);
    EXPECT_EQ(rows("SELECT string_agg(note, ',') FROM " + table)[0][0], "edited");
  }
}

// Keys that cannot be compared exactly stop the edit before anything runs:
// numeric compared with a double would match both rows, json has no equality.
TEST_F(PgExactValues, AKeyThatCannotNameItsRowExactlyIsRefused) {
  exec("CREATE TABLE amounts (n numeric PRIMARY KEY, note text)");
  exec("INSERT INTO amounts VALUES (0.1, 'a'), (0.1000000000000000001, 'b')");
  exec("CREATE TABLE docs (j json, note text)");
  exec(R"(INSERT INTO docs VALUES ('{"a": 1}', 'a'))");
  struct Refused {
    const char* command;
    const char* table;
    Json key;
  } refused[] = {
      {"rows_delete", "public.amounts", {{"n", 0.1}}},
      {"rows_update", "public.amounts", {{"n", 0.1}}},
      {"rows_delete", "public.docs", {{"j", R"({"a": 1})"}}},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(fmt::format("{} {}", r.command, r.key.dump()));
    Json args{{"primaryKey", r.key}};
    if (std::string(r.command) == "rows_update") args["data"] = Json{{"note", "x"}};
    auto answer = call(r.command, args, r.table);
    ASSERT_FALSE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value["code"], "VALID_001");
    EXPECT_NE(answer.value["message"].get<std::string>().find("cannot name its row exactly"), std::string::npos)
        << answer.value.dump();
  }
  EXPECT_EQ(rows("SELECT string_agg(note, ',' ORDER BY note) FROM amounts")[0][0], "a,b");
  EXPECT_EQ(rows("SELECT count(*) FROM docs")[0][0], "1");
  // The decimal's text, as the list gives it, names exactly one row.
  auto exact = call("rows_delete", Json{{"primaryKey", {{"n", "0.1"}}}}, "public.amounts");
  ASSERT_TRUE(exact.ok) << exact.value.dump();
  EXPECT_EQ(exact.value, 1);
  EXPECT_EQ(rows("SELECT note FROM amounts")[0][0], "b");
}

// The one-cell edit names its row by the column "id" under the same key rule:
// compared in the column's own type, refused where the value cannot name it.
TEST_F(PgExactValues, ACellEditByIdReachesTheNamedRowOnly) {
  auto cell = [&](const std::string& table, const Json& id, const Json& value) {
    return driver_->call("rows_update_cell", Json{{"connectionId", id_},
                                                  {"table", table},
                                                  {"rowId", id},
                                                  {"column", "note"},
                                                  {"newValue", value},
                                                  {"databaseType", "postgresql"}});
  };
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    const auto& k = kKeys[i];
    const std::string table = fmt::format("cells{}", i);
    SCOPED_TRACE(k.type);
    exec(fmt::format("CREATE TABLE {} (id {} PRIMARY KEY, note text)", table, k.type));
    exec(fmt::format("INSERT INTO {} VALUES ('{}', 'named'), ('{}', 'other')", table, k.named, k.other));
    auto listed = call("rows_list", Json{{"page", 1}, {"pageSize", 10}}, "public." + table);
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    const Json& got = listed.value["rows"];
    ASSERT_EQ(got.size(), 2u);
    const Json named = got[0][1] == "named" ? got[0][0] : got[1][0];
    auto edited = cell("public." + table, named, "edited");
    ASSERT_TRUE(edited.ok) << edited.value.dump();
    EXPECT_EQ(edited.value, 1);
    EXPECT_EQ(rows("SELECT string_agg(note, ',' ORDER BY note) FROM " + table)[0][0], "edited,other");
  }

  exec("CREATE TABLE amounts (id numeric PRIMARY KEY, note text)");
  exec("INSERT INTO amounts VALUES (0.1, 'a'), (0.1000000000000000001, 'b')");
  auto refused = cell("amounts", 0.1, "x");
  ASSERT_FALSE(refused.ok) << refused.value.dump();
  EXPECT_EQ(refused.value["code"], "VALID_001");
  EXPECT_NE(refused.value["message"].get<std::string>().find("cannot name its row exactly"), std::string::npos)
      << refused.value.dump();
  EXPECT_EQ(rows("SELECT string_agg(note, ',' ORDER BY note) FROM amounts")[0][0], "a,b");
  auto exact = cell("amounts", "0.1", "x");
  ASSERT_TRUE(exact.ok) << exact.value.dump();
  EXPECT_EQ(exact.value, 1);
  EXPECT_EQ(rows("SELECT string_agg(note, ',' ORDER BY note) FROM amounts")[0][0], "b,x");
  // The new value is bound in its own column's type, whatever the table's other names.
  exec("CREATE TABLE named_value (id int PRIMARY KEY, value int, note timestamp(6))");
  exec("INSERT INTO named_value VALUES (1, 5, '2024-01-01 00:00:00')");
  auto typed = cell("named_value", 1, "2024-01-01 12:00:00.5");
  ASSERT_TRUE(typed.ok) << typed.value.dump();
  EXPECT_EQ(rows("SELECT note::text || ' ' || value FROM named_value")[0][0], "2024-01-01 12:00:00.5 5");
}

// Only a column that takes no written value is read-only to the grid: the server
// computes it. Types outside the conversion table write back as their text.
TEST_F(PgExactValues, OnlyColumnsTheServerFillsAreReadOnly) {
  exec("CREATE TABLE marks (id int PRIMARY KEY, iv interval, j json, arr int[], tz timetz, blobs bytea[], "
       "g int GENERATED ALWAYS AS (id * 2) STORED, ia int GENERATED ALWAYS AS IDENTITY, "
       "ib int GENERATED BY DEFAULT AS IDENTITY)");
  exec("INSERT INTO marks (id, iv, j, arr, tz) VALUES (1, '1 day', '{}', '{1}', '01:00+01')");
  const std::map<std::string, std::string> want{{"id", "native"}, {"iv", "native"}, {"j", "native"},
                                                {"arr", "native"}, {"tz", "native"},   {"g", "readonly"},
                                                {"ia", "readonly"}, {"ib", "native"},
                                                {"blobs", "native"}};
  auto marks_of = [](const Json& columns) {
    std::map<std::string, std::string> out;
    for (const auto& c : columns) out[c["name"].get<std::string>()] = c["editability"].get<std::string>();
    return out;
  };
  auto listed = call("rows_list", Json{{"page", 1}, {"pageSize", 10}}, "public.marks");
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  EXPECT_EQ(marks_of(listed.value["columns"]), want);
  // The grid opens a table by streaming it: its columns carry the same marks.
  auto streamed = driver_->call("db_queries_execute_stream",
                                Json{{"connectionId", id_},
                                     {"query", "SELECT * FROM public.marks"},
                                     {"options", {{"queryId", "marks"},
                                                  {"tableContext", {{"database", database()}, {"table", "public.marks"}}}}},
                                     {"onEvent", "__CHANNEL__:marks"}});
  ASSERT_TRUE(streamed.ok) << streamed.value.dump();
  const auto messages = driver_->channel("marks");
  ASSERT_FALSE(messages.empty());
  ASSERT_EQ(messages.front()["type"], "meta") << messages.front().dump();
  EXPECT_EQ(marks_of(messages.front()["data"]["columns"]), want);
}

}  // namespace
}  // namespace quorvelin::testing

namespace quorvelin::testing {
namespace {

// The texts written for binary dates, times, numerics and uuids are the server's
// own over wide ranges: years BC and past 9999, fractions of every length,
// offsets with seconds, numerics of every weight and scale. Each row carries the
// value and the server's text of it, read in one answer.
struct SweepCase {
  const char* type;
  const char* value;     // of i, 1..500
  const char* expected;  // the server's text of `v`
};

const SweepCase kSweeps[] = {
    {"numeric", "round(((i * 7919) % 2000003 - 1000000)::numeric * power(10::numeric, i % 41 - 20), i % 30)",
     "v::text"},
    {"numeric", "power(i::numeric, i % 9) * (CASE WHEN i % 2 = 0 THEN -1 ELSE 1 END) / 7", "v::text"},
    {"numeric", "round(-1::numeric / i, i % 3)", "v::text"},
    {"date", "date '2000-01-01' + ((i::bigint * 104729) % 4400000 - 2400000)::int", "v::text"},
    {"date", "date '2000-01-01' + i * 4000000", "v::text"},
    {"timestamp",
     "(date '2000-01-01' + ((i::bigint * 104729) % 4400000 - 2400000)::int) + "
     "((i::bigint * 7919 * 104729 * power(10, i % 7)::bigint) % 86400000000) * interval '1 microsecond'",
     "v::text"},
    {"timestamp", "(date '2000-01-01' + i * 200000) + (i::bigint * 86399999) * interval '1 microsecond'", "v::text"},
    {"timestamptz",
     "((date '2000-01-01' + ((i::bigint * 104729) % 4400000 - 2400000)::int) + "
     "((i::bigint * 7919 * 104729) % 86400000000) * interval '1 microsecond') AT TIME ZONE 'UTC'",
     "regexp_replace((v AT TIME ZONE 'UTC')::text, '( BC)?$', '+00\\1')"},
    {"time", "time '00:00' + ((i::bigint * 7919 * 104729 * power(10, i % 7)::bigint) % 86400000000) * interval '1 microsecond'",
     "v::text"},
    {"timetz",
     "(time '00:00' + ((i::bigint * 7919 * 104729) % 86400000000) * interval '1 microsecond')::text || "
     "CASE WHEN i % 2 = 0 THEN '-' ELSE '+' END || lpad(((i * 937) % 57600 / 3600)::text, 2, '0') || ':' || "
     "lpad((CASE WHEN i % 3 = 0 THEN 0 ELSE (i * 937) % 57600 / 60 % 60 END)::text, 2, '0') || ':' || "
     "lpad((CASE WHEN i % 5 = 4 THEN (i * 937) % 60 ELSE 0 END)::text, 2, '0')",
     "v::text"},
    {"uuid", "md5(i::text)::uuid", "v::text"},
};

TEST_F(PgExactValues, DecodedTextsAreTheServersOwnOverWideRanges) {
  constexpr int kRows = 500;  // one page of the answer
  for (const auto& c : kSweeps) {
    SCOPED_TRACE(fmt::format("{}: {}", c.type, c.value));
    auto answer = query(fmt::format("SELECT v, {} FROM (SELECT ({})::{} AS v FROM generate_series(1, {}) i) s",
                                    c.expected, c.value, c.type, kRows));
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    const Json& rows = answer.value["rows"];
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRows));
    int differing = 0;
    for (const auto& row : rows) {
      if (row[0] != row[1] && ++differing <= 5) ADD_FAILURE() << row[0].dump() << " is not the server's " << row[1].dump();
    }
    EXPECT_EQ(differing, 0);
  }
}

}  // namespace
}  // namespace quorvelin::testing

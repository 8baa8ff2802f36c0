// Exports from the real PostgreSQL 15 and MariaDB servers the tests start,
// checked by the engines' own clients: PostgreSQL's COPY writes the same CSV
// byte for byte, and psql and mariadb replay the SQL exports into empty tables.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "integration/transfer/transfer_support.h"
#include "support/driver_connections.h"
#include "support/headless_client.h"
#include "support/mariadb_server.h"
#include "support/postgres_server.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

// The tests drive the app through a headless client, export tables or queries from a live server,
// and let an outside tool (psql, mariadb or Python) judge the files against what the source server
// itself prints. A fixture's SetUp fills the table awkward, saves a connection and opens it; the
// tests then share driver_ and id_, and write their files under home_. Replays into a copy go to a
// freshly created database, so the source stays as the reference. Many checks compare two printed
// texts, so the queries fix the row order and some first pin a known line of the source. The last
// test starts a server of its own because it stops it halfway.
class PgExport : public PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    // A skip or a fatal assertion in the base SetUp returns only from that function, so its
    // outcome has to be asked for here; otherwise the statements below would run on a fixture that
    // was never set up.
    if (IsSkipped() || HasFatalFailure()) return;
    exec("CREATE TABLE awkward (id int PRIMARY KEY, t text, n numeric, f float8, b boolean, big bigint)");
    // The rows aim at what a file format can lose: quotes and commas, a numeric with more digits
    // than a double holds, the largest bigint, a lone CR, a lone LF and a CRLF, a backslash right
    // before a quote, digits that are text ('007' must not turn into 7), a row of NULLs, control
    // characters and a cell of 40000 characters.
    exec(R"SQL(INSERT INTO awkward VALUES
      (1, 'he said "hi", then left', 12345678901234567890.123, 0.1, true, 9223372036854775807),
      (2, 'it''s', -0.5, 1e-300, false, -1),
      (3, E'cr\rlf\ncrlf\r\nend', 0, 1e300, NULL, 0),
      (4, E'tab\tx and C:\\temp\\new and a\\''b', NULL, -2.5, true, NULL),
      (5, 'Grüße 日本 😀', 7, 3.25, false, 42),
      (6, '007', 1, 1.5, true, 7),
      (7, NULL, NULL, NULL, NULL, NULL),
      (8, E'ctl\x01\x1fx', 2, 4.5, false, 8),
      (9, repeat('x', 40000), 3, 5.5, true, 9))SQL");
    driver_ = std::make_unique<HeadlessClient>(home_.path());
    id_ = save_and_connect(*driver_,
                           {{"name", "pg"}, {"type", "postgresql"}, {"config", postgres_config(server(), database())}});
  }

  // The -X option keeps a personal psqlrc out of the run. ON_ERROR_STOP=1 is what gives the status
  // checks their meaning: without it psql goes on after a failing statement of a -f script and
  // still exits with 0. The input text reaches the client's standard input, which COPY FROM STDIN
  // reads.
  ChildResult psql(const std::string& db, std::vector<std::string> extra, const std::string& input = {}) {
    std::vector<std::string> argv{(server().bin_dir() / "psql").string(), "-X", "-q", "-v", "ON_ERROR_STOP=1",
                                  "-h", server().socket_dir().string(), "-p", std::to_string(server().port()),
                                  "-U", server().user(), "-d", db};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return tool(argv, home_.path(), input);
  }

  // A failed export is recorded by EXPECT and does not stop the caller, which goes on to read a
  // file that may not be there; the answer's text in the message is then the place to look first.
  Json export_query(const std::string& query, const std::string& format, Json options) {
    auto r = driver_->call("exports_query", Json{{"connectionId", id_},
                                                 {"query", query},
                                                 {"databaseName", database()},
                                                 {"format", format},
                                                 {"options", options}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value;
  }

  // Members are destroyed in reverse order, so the client, which was given this directory's path,
  // goes before the directory does. Keep home_ ahead of driver_.
  TempDir home_;
  std::unique_ptr<HeadlessClient> driver_;
  std::string id_;
};

// The same query text goes to the app and to COPY, and its ORDER BY makes the two outputs
// comparable as bytes. Column b is left out for the t/f spelling, and row 10 is added because
// awkward holds no empty text.
TEST_F(PgExport, CsvMatchesCopyByteForByte) {
  // COPY writes booleans as t/f; every other cell is compared as written, an
  // empty text (quoted) beside NULL (bare) included.
  const std::string query = "SELECT id, t, n, f, big FROM awkward UNION ALL SELECT 10, '', NULL, 2.5, NULL ORDER BY id";
  const auto file = home_.path() / "q.csv";
  // The options bring the export to COPY's defaults: no header line and LF line ends. The line
  // break is passed as the two characters backslash and n, not as a newline. Left to its defaults
  // the app writes a header and CRLF, as the last test of the file expects.
  export_query(query, "csv",
               Json{{"filePath", file.string()}, {"csvOptions", {{"lineBreak", "\\n"}, {"includeHeaders", false}}}});
  auto copy = psql(database(), {"-c", "COPY (" + query + ") TO STDOUT (FORMAT csv)"});
  ASSERT_EQ(copy.status, 0) << copy.err;
  EXPECT_EQ(slurp(file), copy.out);

  // Imported back into an empty twin, the empty text and the NULL stay apart.
  exec("CREATE TABLE twin (id int PRIMARY KEY, t text, n numeric, f float8, big bigint)");
  const auto headed = home_.path() / "h.csv";
  // This second file keeps the default options, so it has the header line that the first one was
  // told to leave out.
  export_query(query, "csv", Json{{"filePath", headed.string()}});
  auto imported = driver_->call("imports_from_csv", Json{{"config", {{"connectionId", id_},
                                                                      {"tableName", "twin"},
                                                                      {"filePath", headed.string()},
                                                                      {"format", "csv"},
                                                                      {"options", Json::object()}}}});
  ASSERT_TRUE(imported.ok) << imported.value.dump();
  // Nine rows of awkward and the one added by the UNION make ten.
  EXPECT_EQ(imported.value["rowsImported"], 10) << imported.value.dump();
  // format's %s prints NULL as nothing, just like an empty text, so t IS NULL is printed as a cell
  // of its own: row 10 reads 10|f|||2.5| while row 7 reads 7|t||||. The braces take either the
  // exported query or a select from twin, and fmt::runtime is needed because the pattern is not a
  // compile-time constant.
  const std::string cells = "SELECT format('%s|%s|%s|%s|%s|%s', id, t IS NULL, t, n, f, big) FROM ({}) q ORDER BY id";
  auto source = psql(database(), {"-At", "-c", fmt::format(fmt::runtime(cells), query)});
  auto twin = psql(database(), {"-At", "-c", fmt::format(fmt::runtime(cells), "SELECT id, t, n, f, big FROM twin")});
  ASSERT_EQ(source.status, 0) << source.err;
  // This pins the source's output to a known line before the comparison. Two empty or equally
  // wrong outputs would otherwise pass as equal.
  EXPECT_NE(source.out.find("10|f|||2.5|\n"), std::string::npos) << source.out.substr(0, 300);
  EXPECT_EQ(twin.out, source.out);
}

// A table export shows the engine's estimate of its rows, said as such, while it
// reads, and the count written at its end; a query export shows no total until
// its read ends, never a bar that is full from the start.
TEST_F(PgExport, ProgressShowsTheEstimateOrNoTotalUntilTheEnd) {
  // ANALYZE stores the row estimate that the table export reports. At the default statistics
  // target it samples up to 30000 pages, far more than this table has, so it reads the whole table
  // and the estimate comes out as exactly 60000, the number checked below.
  exec("CREATE TABLE big AS SELECT g AS n, repeat('x', 40) AS pad FROM generate_series(1, 60000) g; ANALYZE big");
  struct Case {
    const char* command;
    bool estimate;
  };
  for (const Case c : {Case{"exports_table", true}, Case{"exports_query", false}}) {
    SCOPED_TRACE(c.command);
    // The client keeps the events of earlier calls, so the count before this export marks where
    // its own events begin; the older ones are cut off before the checks. Without that the second
    // case would also judge the events of the first.
    const auto before = driver_->events("export://progress").size();
    const auto file = home_.path() / (std::string(c.command) + ".csv");
    Json request{{"connectionId", id_}, {"databaseName", database()}, {"format", "csv"},
                 {"options", {{"filePath", file.string()}}}};
    if (c.estimate) request["table"] = "big";
    else request["query"] = "SELECT * FROM big";
    auto answer = driver_->call(c.command, request);
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    auto events = driver_->events("export://progress");
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
    // Three is the least that shows a course: the start at 0, a step part of the way, and the end.
    // It also makes events[1] below a real step and not the closing event.
    ASSERT_GE(events.size(), 3u);
    // The comparison covers the whole object, so the closing event must not carry totalIsEstimate
    // any more: by then the total is the count written. An export without a table name reports
    // itself as query_result.
    const Json last{{"rowsExported", 60000}, {"totalRows", 60000}, {"tableName", c.estimate ? "big" : "query_result"}};
    EXPECT_EQ(events.back(), last);
    // The bound i + 1 < size leaves out the closing event, the one that carries a real count as
    // its total.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
      const auto& e = events[i];
      if (c.estimate) {
        EXPECT_EQ(e["totalRows"], 60000) << e.dump();
        EXPECT_EQ(e["totalIsEstimate"], true) << e.dump();
      } else {
        EXPECT_TRUE(e["totalRows"].is_null()) << e.dump();
      }
    }
    EXPECT_EQ(events.front()["rowsExported"], 0);
    EXPECT_LT(events[1]["rowsExported"].get<int>(), 60000) << "the rows arrive in chunks: " << events[1].dump();
  }
}

// The SQL export here is asked for without its schema, so the file holds rows only and the target
// needs the table first. The JSON part then reads a query's result back with Python's own parser.
TEST_F(PgExport, SqlReplaysWithPsqlAndJsonReadsBack) {
  const auto file = home_.path() / "awkward.sql";
  auto r = driver_->call("exports_table", Json{{"connectionId", id_},
                                               {"databaseName", database()},
                                               {"table", "awkward"},
                                               {"format", "sql"},
                                               {"options", {{"filePath", file.string()}}}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  const auto target = server().create_database();
  auto made = psql(target, {"-c", "CREATE TABLE awkward (id int PRIMARY KEY, t text, n numeric, f float8, b boolean, "
                                  "big bigint)"});
  ASSERT_EQ(made.status, 0) << made.err;
  auto replay = psql(target, {"-f", file.string()});
  ASSERT_EQ(replay.status, 0) << replay.err;
  // Every column compared as text by the server itself.
  const std::string digest = "SELECT md5(string_agg(format('%s|%s|%s|%s|%s|%s', id, t, n, f, b, big), E'\\n' ORDER BY id)) "
                             "FROM awkward";
  // The digest puts the rows in id order into one hash, so a cell of 40000 characters or one with
  // line breaks still compares as a single short line. Both sides are printed by the server, which
  // leaves the app's own reading out of the judgement.
  auto source = psql(database(), {"-At", "-c", digest});
  auto copied = psql(target, {"-At", "-c", digest});
  ASSERT_EQ(source.status, 0) << source.err;
  EXPECT_EQ(copied.out, source.out);

  const auto json = home_.path() / "awkward.json";
  export_query("SELECT id, t, b FROM awkward ORDER BY id", "json", Json{{"filePath", json.string()}});
  // Python counts from 0, so rows[3] is id 4 with the tab and the backslashes, rows[6] is id 7
  // with its NULL, and rows[8] is the long cell of id 9. The explicit utf-8 keeps the machine's
  // locale from changing how the file is read.
  auto check = python(R"PY(
import json, sys
rows = json.load(open(sys.argv[1], encoding='utf-8'))
print(len(rows), rows[0]['b'], rows[6]['t'], json.dumps(rows[3]['t']), len(rows[8]['t']))
)PY",
                      {json.string()}, home_.path());
  // json.dumps escapes the text once more and the C++ literal does so again: the four backslashes
  // before 'b here are two in Python's output and one in the cell itself.
  EXPECT_EQ(check.out, "9 True None \"tab\\tx and C:\\\\temp\\\\new and a\\\\'b\" 40000\n") << check.err;
}

// The dump recreates the database: psql replays it into an empty one, where
// the tables of every schema (a referring table listed before the one it
// refers to), their enum and domain types, sequences, identities, an index
// and a view come back, and the server compares every cell.
TEST_F(PgExport, DatabaseDumpRecreatesTheDatabaseInAnEmptyOne) {
  exec("CREATE TYPE mood AS ENUM ('sad', 'ok', 'it''s fine')");
  exec("CREATE DOMAIN posint AS integer CHECK (VALUE > 0)");
  exec("CREATE SCHEMA sales");
  exec("CREATE TABLE z_parent (id serial PRIMARY KEY, m mood, p posint, note text DEFAULT 'n/a')");
  exec("CREATE TABLE sales.a_child (id bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, "
       "parent int REFERENCES z_parent (id), note text)");
  exec("CREATE INDEX a_child_note ON sales.a_child (note)");
  exec("CREATE VIEW happy AS SELECT id, m FROM z_parent WHERE m = 'ok'");
  // The ids are left to the sequences: z_parent gets 1 to 3 and a_child gets 1 and 2. The second
  // child refers to parent 3, so the parents must be in first, and the inserts at the end of the
  // test count on from these numbers.
  exec(R"SQL(INSERT INTO z_parent (m, p) VALUES ('ok', 5), ('it''s fine', NULL), ('ok', 1))SQL");
  exec(R"SQL(INSERT INTO sales.a_child (parent, note) VALUES (1, E'a\\b ''c'''), (3, NULL))SQL");
  const auto file = home_.path() / "dump.sql";
  auto d = driver_->call("exports_database", Json{{"connectionId", id_},
                                                  {"databaseName", database()},
                                                  {"options", {{"filePath", file.string()}}}});
  ASSERT_TRUE(d.ok) << d.value.dump();
  const auto text = slurp(file);
  EXPECT_NE(text.find("-- Schema for table: z_parent\n"), std::string::npos) << "the comment stays";
  auto events = driver_->events("export://progress");
  ASSERT_FALSE(events.empty());
  // Nine rows of awkward, three of z_parent and two of a_child. The view happy shows two rows as
  // well, but they belong to z_parent and are not counted again.
  EXPECT_EQ(events.back()["rowsExported"], 9 + 3 + 2) << "the answer counts the rows written";

  const auto target = server().create_database();
  auto replay = psql(target, {"-f", file.string()});
  ASSERT_EQ(replay.status, 0) << replay.err << text.substr(0, 4000);
  // Each branch starts its lines with a label, so a difference tells which object went wrong.
  // Casting a whole row to text compares its columns at once, awkward is hashed for its size, and
  // pg_typeof proves that m and p are still the enum and the domain and did not become plain text
  // and integer.
  const std::string cells =
      "SELECT 'awkward', md5(string_agg(t::text, ',')) FROM (SELECT * FROM awkward ORDER BY id) t UNION ALL "
      "SELECT 'parent', t::text FROM (SELECT * FROM z_parent ORDER BY id) t UNION ALL "
      "SELECT 'child', t::text FROM (SELECT * FROM sales.a_child ORDER BY id) t UNION ALL "
      "SELECT 'happy', t::text FROM (SELECT * FROM happy ORDER BY id) t UNION ALL "
      "SELECT 'types', pg_typeof(m)::text || ' ' || pg_typeof(p)::text FROM z_parent WHERE id = 1 UNION ALL "
      "SELECT 'index', indexdef FROM pg_indexes WHERE indexname = 'a_child_note'";
  auto source = psql(database(), {"-At", "-c", cells});
  auto copied = psql(target, {"-At", "-c", cells});
  ASSERT_EQ(source.status, 0) << source.err;
  ASSERT_EQ(copied.status, 0) << copied.err;
  EXPECT_EQ(copied.out, source.out);
  EXPECT_NE(source.out.find("types|mood posint\n"), std::string::npos) << source.out;
  // The view's rows are those with mood ok, ids 1 and 3, so this line shows that the source query
  // really reached the view before its output is used as the yardstick.
  EXPECT_NE(source.out.find("happy|(3,ok)\n"), std::string::npos) << source.out;
  // The copy's sequences go on where the source's stood.
  const std::string next = "INSERT INTO z_parent (m) VALUES ('sad') RETURNING id; "
                           "INSERT INTO sales.a_child (note) VALUES ('new') RETURNING id";
  // psql 15 prints the result of each statement in one -c string, and -q from the helper leaves
  // out the INSERT tags, so the output is just the two new ids: 4 after three parents, 3 after two
  // children. A sequence left at its start would hand out 1 and break on the primary key.
  EXPECT_EQ(psql(target, {"-At", "-c", next}).out, "4\n3\n");
  auto refused = psql(target, {"-At", "-c", "INSERT INTO z_parent (p) VALUES (0)"});
  EXPECT_NE(refused.status, 0) << "the domain's check came along";
}

// A table's SQL export with its CREATE statement carries the enum type and the
// sequences it needs: it replays into an empty database, and again over itself.
TEST_F(PgExport, TableExportWithItsSchemaReplaysIntoAnEmptyDatabase) {
  exec("CREATE TYPE mood AS ENUM ('sad', 'ok')");
  // This sequence is called by a column's default but not owned by the table, unlike the one
  // behind the serial id. The two rows take 100 and 105, so the next value is 110.
  exec("CREATE SEQUENCE codes START 100 INCREMENT 5");
  exec("CREATE TABLE products (id serial PRIMARY KEY, m mood, name text, code int DEFAULT nextval('codes'))");
  exec("INSERT INTO products (m, name) VALUES ('ok', 'a'), (NULL, 'b')");
  const auto file = home_.path() / "products.sql";
  auto r = driver_->call("exports_table", Json{{"connectionId", id_},
                                               {"databaseName", database()},
                                               {"table", "products"},
                                               {"format", "sql"},
                                               {"options", {{"filePath", file.string()}, {"includeSchema", true}}}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  const auto target = server().create_database();
  const std::string cells = "SELECT t::text FROM products t ORDER BY id";
  // The second round replays the file into a database that already holds the table, the type and
  // the sequences. It must end with the same two rows; a file that only added its rows would fail
  // there on the primary key.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto replay = psql(target, {"-f", file.string()});
    ASSERT_EQ(replay.status, 0) << replay.err << slurp(file);
    EXPECT_EQ(psql(target, {"-At", "-c", cells}).out, psql(database(), {"-At", "-c", cells}).out);
  }
  // Both sequences go on where the source's stood: the one the table owns and
  // the one its default calls.
  EXPECT_EQ(psql(target, {"-At", "-c", "SELECT nextval('products_id_seq'), nextval('codes')"}).out, "3|110\n");

  // Without its CREATE statement the file says it is data only.
  auto data = driver_->call("exports_table", Json{{"connectionId", id_},
                                                  {"databaseName", database()},
                                                  {"table", "products"},
                                                  {"format", "sql"},
                                                  {"options", {{"filePath", file.string()}}}});
  ASSERT_TRUE(data.ok) << data.value.dump();
  // rfind with position 0 can match only at the very start, so this is a starts-with test. The
  // export went to the same path as the one with the schema, so it also shows that the older
  // content was replaced and not added to.
  EXPECT_EQ(slurp(file).rfind("-- Data only: the table must exist before this file is replayed.\n\nINSERT INTO", 0), 0u)
      << slurp(file);
}

// Every value class a PostgreSQL table holds keeps its value whatever zone the
// replaying session is in: the SQL file replayed by psql and the CSV loaded by
// COPY, both in Tokyo; the server compares every cell as its own text in UTC.
TEST_F(PgExport, EveryValueClassReplaysInAnotherZone) {
  // The column list is one string shared by the source and the tables made for the replays and
  // imports, so the types cannot drift apart between them.
  const std::string columns =
      "(id int PRIMARY KEY, at timestamptz, local timestamp, day date, clock time, tz timetz, f float8, r real, "
      "n numeric, grid int[], bounded int[], ats timestamptz[], nums numeric[], docs json[], bits bit(64), "
      "vbits varbit, raw bytea, span interval, rng int4range, pt point)";
  exec("CREATE TABLE clock " + columns);
  // Row 1 has awkward but valid values: the time 24:00:00, an array starting at index 0, a json
  // text with a doubled key and double spaces (the json type keeps its text as written), and a
  // JSON null beside an SQL NULL. Row 2 has years BC, empty arrays, empty bits and bytes and an
  // empty range. Row 3 has the infinities and floats near the ends of their ranges, and row 4 is
  // NULL but for its id.
  exec(R"SQL(INSERT INTO clock VALUES
    (1, '2026-12-29 05:53:07.968056+00', '2026-12-29 05:53:07.968056', '2026-12-29', '24:00:00', '05:53:07.5+09:30',
     'NaN', 'Infinity', 'NaN', '{{1,2},{3,NULL}}', '[0:1]={5,6}', '{"2000-01-01 00:00:00-05",NULL}',
     '{1.50,NaN,-0.000001}', ARRAY['{"a": 1,  "a": 2}'::json, 'null'::json, NULL],
     B'1111111111111111111111111111111111111111111111111111111111111111', B'0101', '\x00ff00', '-1 days 00:00:00.5',
     '[1,5)', '(1.5,-2)'),
    (2, '0044-03-15 12:00:00+00 BC', '0044-03-15 12:00:00 BC', '4713-01-01 BC', '00:00:00.000001', '00:00:00-15:59',
     '-Infinity', '-Infinity', 'Infinity', '{}', '[-2:-1][3:3]={{7},{8}}', '{}', '{}', '{}',
     B'0000000000000000000000000000000000000000000000000000000000000001', B'', ''::bytea, '0', 'empty',
     '(0,0)'),
    (3, 'infinity', '-infinity', 'infinity', NULL, NULL, 1e-308, 3.4e38, '-Infinity', NULL, NULL, NULL, NULL, NULL,
     NULL, NULL, NULL, NULL, NULL, NULL),
    (4, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
     NULL))SQL");
  // bounded and grid as text: int[] compares equal across lower bounds.
  const std::string cells = "SET TIME ZONE 'UTC'; SELECT id, at, local, day, clock, tz, f, r, n, grid::text, "
                            "bounded::text, ats, nums, docs::text, bits, vbits, raw, span, rng, pt::text "
                            "FROM {} ORDER BY id";
  // The pattern sets the zone in the same psql call as its SELECT, because the setting lasts for
  // one session. Printed in UTC, equal instants give equal texts whatever zone they were loaded
  // in.
  const auto source = psql(database(), {"-At", "-c", fmt::format(fmt::runtime(cells), "clock")});
  ASSERT_EQ(source.status, 0) << source.err;
  // Four line ends for four rows: no row is missing and no cell breaks its line, so the texts can
  // be compared line by line.
  ASSERT_EQ(std::count(source.out.begin(), source.out.end(), '\n'), 4) << source.out;
  std::map<std::string, std::filesystem::path> files;
  // The files are written once and used by both loops below: sql and csv go through psql, and then
  // the three formats go through the app's own import.
  for (const char* format : {"sql", "csv", "json"}) {
    files[format] = home_.path() / (std::string("clock.") + format);
    auto r = driver_->call("exports_table", Json{{"connectionId", id_},
                                                 {"databaseName", database()},
                                                 {"table", "clock"},
                                                 {"format", format},
                                                 {"options", {{"filePath", files[format].string()}}}});
    ASSERT_TRUE(r.ok) << r.value.dump();
  }
  const std::string tokyo = "SET TIME ZONE 'Asia/Tokyo'";
  for (const bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "COPY FROM STDIN" : "psql -f");
    const auto target = server().create_database();
    ASSERT_EQ(psql(target, {"-c", "CREATE TABLE clock " + columns}).status, 0);
    const auto& file = copy ? files["csv"] : files["sql"];
    // psql runs its -c and -f options in the order given and within one session, so the zone set
    // first is in force when the rows are read. For COPY the CSV text comes in on standard input,
    // and HEADER skips its first line.
    auto load = copy ? psql(target, {"-c", tokyo, "-c", "COPY clock FROM STDIN (FORMAT csv, HEADER)"}, slurp(file))
                     : psql(target, {"-c", tokyo, "-f", file.string()});
    ASSERT_EQ(load.status, 0) << load.err << slurp(file);
    EXPECT_EQ(psql(target, {"-At", "-c", fmt::format(fmt::runtime(cells), "clock")}).out, source.out)
        << slurp(file);
  }
  // Each file imported back through the app into an empty twin in a database
  // whose sessions run in another zone.
  for (const char* format : {"sql", "csv", "json"}) {
    SCOPED_TRACE(std::string("imported from ") + format);
    const auto target = server().create_database();
    ASSERT_EQ(psql(target, {"-c", "CREATE TABLE clock " + columns}).status, 0);
    // A setting made with ALTER DATABASE reaches only sessions that start afterwards, so this has
    // to come before the connection below is opened. The name is put in without quotes, which
    // relies on create_database returning a plain lowercase identifier.
    ASSERT_EQ(psql(target, {"-c", "ALTER DATABASE " + target + " SET timezone TO 'Asia/Tokyo'"}).status, 0);
    // A PostgreSQL session belongs to one database, so importing into another takes a connection
    // of its own. Using the database's name as the connection's name keeps the saved entries of
    // the three rounds apart.
    const auto twin = save_and_connect(
        *driver_, {{"name", target}, {"type", "postgresql"}, {"config", postgres_config(server(), target)}});
    const auto& file = files[format];
    // The SQL import takes the path directly, since the file names its table itself. The CSV and
    // JSON imports share one config shape that says which table to fill, and the command's name
    // ends in the format.
    auto imported =
        std::string(format) == "sql"
            ? driver_->call("imports_from_sql", Json{{"connectionId", twin}, {"filePath", file.string()},
                                                     {"database", nullptr}, {"options", nullptr}})
            : driver_->call(std::string("imports_from_") + format,
                            Json{{"config", {{"connectionId", twin}, {"tableName", "clock"},
                                             {"filePath", file.string()}, {"format", format},
                                             {"options", Json::object()}}}});
    ASSERT_TRUE(imported.ok) << imported.value.dump();
    // An import can answer ok and still list rows the server refused, so ok alone proves little;
    // the list of errors has to be empty too.
    EXPECT_EQ(imported.value["errors"], Json::array()) << imported.value.dump() << slurp(file);
    EXPECT_EQ(psql(target, {"-At", "-c", fmt::format(fmt::runtime(cells), "clock")}).out, source.out)
        << slurp(file);
  }
  // A spreadsheet holds the instants as texts with their offset, as the server prints them.
  const auto xlsx = home_.path() / "clock.xlsx";
  auto r = driver_->call("exports_table", Json{{"connectionId", id_},
                                               {"databaseName", database()},
                                               {"table", "clock"},
                                               {"format", "excel"},
                                               {"options", {{"filePath", xlsx.string()}}}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  // The slice drops the header row, and row[1] is the column at. An empty cell prints as an empty
  // line, which is how psql prints a NULL. join accepts only strings, so an instant stored as a
  // date cell would make the script fail instead of slipping through in another spelling.
  auto sheet = python(R"PY(
import openpyxl, sys
rows = list(openpyxl.load_workbook(sys.argv[1]).active.iter_rows(values_only=True))[1:]
print('\n'.join('' if row[1] is None else row[1] for row in rows))
)PY",
                      {xlsx.string()}, home_.path());
  ASSERT_EQ(sheet.status, 0) << sheet.err;
  // The sheet's texts are expected in UTC, so the server is asked in UTC too; in another zone the
  // same instants would print with other hours and another offset.
  const auto instants = psql(database(), {"-At", "-c", "SET TIME ZONE 'UTC'; SELECT at FROM clock ORDER BY id"});
  EXPECT_EQ(sheet.out, instants.out);
}

// A table of the common types (arrays, bytea, json, time, uuid, network, a serial
// key) exported as SQL and replayed into an empty copy: every cell compares equal
// as text, and the copy's sequence goes on where the source's stood.
TEST_F(PgExport, EveryCommonTypeReplaysAndTheSequenceFollows) {
  const std::string table =
      "CREATE TABLE typed (id serial PRIMARY KEY, tags text[], nums int[], raw bytea, doc jsonb, "
      "j json, at timestamptz, day date, clock time, span interval, u uuid, addr inet, cash numeric(12,4), "
      "flag boolean, r real, note varchar(20))";
  exec(table);
  // The text array holds elements that must be quoted or escaped inside an array literal: a comma,
  // quotes, a backslash, an empty text, a brace, and the word NULL beside a real NULL.
  // decode('5c78', 'hex') gives the two bytes that spell \x, the prefix of bytea's own hex form,
  // and -99999999.9999 fills the twelve digits of numeric(12,4).
  exec(R"SQL(INSERT INTO typed (tags, nums, raw, doc, j, at, day, clock, span, u, addr, cash, flag, r, note) VALUES
    (ARRAY['a', 'b,c', 'say "hi"', 'back\slash', NULL, '', 'NULL', '{x}'], ARRAY[1, NULL, -3],
     '\x0001ff'::bytea, '{"k": [1, "two"], "n": null}', '[1,2]', '2024-02-29 13:45:00+00', '2024-02-29',
     '23:59:59', '1 year 2 mons 3 days 04:05:06', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '192.168.0.1/24',
     1.2346, true, 1.5, 'it''s'),
    (NULL, '{}', ''::bytea, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
    (ARRAY['ü日本😀'], ARRAY[2147483647], decode('5c78', 'hex'), '[]', '{}', '1999-12-31 23:00:00-05', '0001-01-01',
     '00:00', '-1 days', '00000000-0000-0000-0000-000000000000', '::1', -99999999.9999, false, -0.25, ''))SQL");
  // The highest id in the table is 3, so the sequence stands well past it. An export that worked
  // out the position from the rows would make the copy go on at 4; taking it from the sequence
  // gives 42.
  exec("SELECT setval('typed_id_seq', 41)");
  const auto file = home_.path() / "typed.sql";
  auto r = driver_->call("exports_table", Json{{"connectionId", id_},
                                               {"databaseName", database()},
                                               {"table", "typed"},
                                               {"format", "sql"},
                                               {"options", {{"filePath", file.string()}}}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  const auto target = server().create_database();
  auto made = psql(target, {"-c", table});
  ASSERT_EQ(made.status, 0) << made.err;
  auto replay = psql(target, {"-f", file.string()});
  ASSERT_EQ(replay.status, 0) << replay.err << slurp(file).substr(0, 3000);
  const std::string cells = "SELECT t::text FROM typed t ORDER BY id";
  auto source = psql(database(), {"-At", "-c", cells});
  auto copied = psql(target, {"-At", "-c", cells});
  ASSERT_EQ(source.status, 0) << source.err;
  EXPECT_EQ(copied.out, source.out);
  EXPECT_EQ(std::count(source.out.begin(), source.out.end(), '\n'), 3);
  const std::string next = "SELECT nextval('typed_id_seq')";
  EXPECT_EQ(psql(target, {"-At", "-c", next}).out, "42\n");
  // The source is asked as well, in a database with its own sequence: it too answers 42, which
  // shows that the export used up no value while reading the position.
  EXPECT_EQ(psql(database(), {"-At", "-c", next}).out, "42\n");
}

TEST_F(PgExport, ExcelTypesReadByOpenpyxl) {
  const auto file = home_.path() / "q.xlsx";
  export_query("SELECT id, t, n, f, b FROM awkward WHERE id IN (1, 2, 7) ORDER BY id", "excel",
               Json{{"filePath", file.string()}});
  // The script prints the Python type before the value, since a number and a text holding the same
  // digits would look alike when printed alone.
  auto check = python(R"PY(
import openpyxl, sys
ws = openpyxl.load_workbook(sys.argv[1]).active
for row in ws.iter_rows(values_only=True):
    print([type(v).__name__ + ':' + str(v) for v in row])
)PY",
                      {file.string()}, home_.path());
  ASSERT_EQ(check.status, 0) << check.err;
  // The numeric column comes back as text even for -0.5, while int, float8 and boolean keep cell
  // types of their own. For id 7 the cells are truly empty, not texts that say NULL.
  EXPECT_EQ(check.out,
            "['str:id', 'str:t', 'str:n', 'str:f', 'str:b']\n"
            "['int:1', 'str:he said \"hi\", then left', 'str:12345678901234567890.123', 'float:0.1', 'bool:True']\n"
            "['int:2', \"str:it's\", 'str:-0.5', 'float:1e-300', 'bool:False']\n"
            "['int:7', 'NoneType:None', 'NoneType:None', 'NoneType:None', 'NoneType:None']\n");
}

// Numbers a spreadsheet would change go into Excel as text (it holds 15
// significant digits and nothing beyond 1e308); the others stay numbers.
TEST_F(PgExport, ExcelNumbersThatWouldChangeGoInAsText) {
  const auto xlsx = home_.path() / "n.xlsx";
  // The literals sit on both sides of the limit: a needs 17 digits and b has 19, so they must
  // arrive as texts, while f has exactly 15, the longest integer that may stay a number. The casts
  // fix each column's type, which a bare literal would leave to the server.
  export_query("SELECT 0.30000000000000004::float8 AS a, 9223372036854775807::bigint AS b, "
               "1.7976931348623157e308::float8 AS c, 0.1::float8 AS d, 42::bigint AS e, 123456789012345::bigint AS f",
               "excel", Json{{"filePath", xlsx.string()}});
  auto cells = python(R"PY(
import openpyxl, sys
ws = openpyxl.load_workbook(sys.argv[1]).active
print([type(v).__name__ + ':' + str(v) for v in list(ws.iter_rows(values_only=True))[1]])
)PY",
                      {xlsx.string()}, home_.path());
  ASSERT_EQ(cells.status, 0) << cells.err;
  EXPECT_EQ(cells.out, "['str:0.30000000000000004', 'str:9223372036854775807', 'str:1.7976931348623157e+308', "
                       "'float:0.1', 'int:42', 'int:123456789012345']\n");
}

// The MariaDB counterpart of PgExport, with its own awkward table. The server's own mariadb client
// does the replays, and the connection is made by the plain create and connect commands instead of
// the shared helper.
class MariadbExport : public MariadbTest {
 protected:
  void SetUp() override {
    MariadbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // No CRLF inside a text here: the mariadb client that replays the file reads
    // it by lines and drops a CR before LF (psql keeps it; see PgExport).
    exec("CREATE TABLE awkward (id INT PRIMARY KEY, t LONGTEXT, d DECIMAL(30,3), f DOUBLE, b BOOLEAN) "
         "CHARACTER SET utf8mb4");
    exec(R"SQL(INSERT INTO awkward VALUES
      (1, 'he said "hi", then left', 12345678901234567890.123, 0.1, 1),
      (2, 'it''s', -0.5, 1e-300, 0),
      (3, 'cr\rx lf\nend', 0, 1e300, NULL),
      (4, 'tab\tx and C:\\temp\\new and a\\''b', NULL, -2.5, 1),
      (5, 'Grüße 日本 😀', 7, 3, 0),
      (6, '007', 1, 1.5, 1),
      (7, NULL, NULL, NULL, NULL),
      (8, '', 2, 4, 0),
      (9, REPEAT('x', 40000), 3, 5, 1))SQL");
    Json config{{"type", "mariadb"},
                {"host", "127.0.0.1"},
                {"port", server().port()},
                {"database", database()},
                {"auth", {{"type", "password"}, {"username", server().user()}, {"password", server().password()}}}};
    // Creating a connection only saves it, and the id in the answer is what the connect call and
    // later commands refer to. The assertion comes before the id is read, since a failed answer
    // need not have one.
    auto created = driver_.call("connections_create",
                                Json{{"data", {{"name", "maria"}, {"type", "mariadb"}, {"config", config}}}});
    ASSERT_TRUE(created.ok) << created.value.dump();
    id_ = created.value["id"].get<std::string>();
    ASSERT_TRUE(driver_.call("connections_connect", Json{{"id", id_}}).ok);
  }

  // The client accepts --no-defaults only as its first option; it keeps option files from changing
  // the run. The password must follow -p without a space, or the client would ask for it and take
  // the next word as something else. utf8mb4 is needed for the emoji, which takes four bytes.
  ChildResult client(const std::string& db, std::vector<std::string> extra, const std::string& input = {}) {
    std::vector<std::string> argv{"/usr/bin/mariadb", "--no-defaults", "--protocol=socket",
                                  "--socket=" + server().socket_path().string(), "-u", server().user(),
                                  "-p" + server().password(), "--default-character-set=utf8mb4", db};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return tool(argv, home_.path(), input);
  }

  // driver_ is initialised from home_.path(), and members are initialised in the order they are
  // declared, so home_ must stay first.
  TempDir home_;
  HeadlessClient driver_{home_.path()};
  std::string id_;
};

TEST_F(MariadbExport, SqlTableAndDatabaseExportsReplayWithTheMariadbClient) {
  const auto file = home_.path() / "awkward.sql";
  auto r = driver_.call("exports_table", Json{{"connectionId", id_},
                                              {"databaseName", database()},
                                              {"table", "awkward"},
                                              {"format", "sql"},
                                              {"options", {{"filePath", file.string()}}}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  // CONCAT_WS leaves out NULL arguments together with their separator, so a NULL would let the
  // later cells move up and two different rows could read the same. IFNULL puts an N in its place
  // and keeps the columns where they are.
  const std::string digest = "SELECT MD5(GROUP_CONCAT(CONCAT_WS('|', id, IFNULL(t, 'N'), IFNULL(d, 'N'), "
                             "IFNULL(f, 'N'), IFNULL(b, 'N')) ORDER BY id SEPARATOR '\\n')) FROM awkward";
  // GROUP_CONCAT cuts its result at group_concat_max_len. The limit is raised well past the 40000
  // characters of row 9, so the hash covers the rows to their end; the copy is read with the same
  // setting. The -N option leaves the column name out.
  auto source = client(database(), {"-N", "-e", "SET SESSION group_concat_max_len = 1000000; " + digest});
  ASSERT_EQ(source.status, 0) << source.err;
  const char* create = "CREATE TABLE awkward (id INT PRIMARY KEY, t LONGTEXT, d DECIMAL(30,3), f DOUBLE, b BOOLEAN) "
                       "CHARACTER SET utf8mb4";
  // Both rounds end in the same digest check. They differ in who makes the table: the test does it
  // for the table export, and the file itself for the database export.
  for (const bool dump : {false, true}) {
    SCOPED_TRACE(dump ? "database export" : "table export");
    auto path = file;
    const auto target = server().create_database();
    if (dump) {
      // The dump makes its own tables and names no database: it replays into
      // the one the client is in.
      path = home_.path() / "dump.sql";
      auto d = driver_.call("exports_database", Json{{"connectionId", id_},
                                                     {"databaseName", database()},
                                                     {"options", {{"filePath", path.string()}}}});
      ASSERT_TRUE(d.ok) << d.value.dump();
      EXPECT_NE(slurp(path).find("INSERT INTO `awkward` (`id`, `t`, `d`, `f`, `b`) VALUES\n"), std::string::npos);
      EXPECT_EQ(slurp(path).find("`" + database() + "`"), std::string::npos);
    } else {
      ASSERT_EQ(client(target, {"-e", create}).status, 0);
    }
    // The file goes in on standard input with the target as the client's current database, which
    // is where statements without a database name take effect.
    auto replay = client(target, {}, slurp(path));
    ASSERT_EQ(replay.status, 0) << replay.err;
    auto copied = client(target, {"-N", "-e", "SET SESSION group_concat_max_len = 1000000; " + digest});
    EXPECT_EQ(copied.out, source.out);
  }
}

// Binary, BIT and texts holding a NUL or a CR LF, in a table listed before the
// one it refers to: the dump replays through the mariadb client into another
// database, cell for cell by their hex, and leaves the source alone.
TEST_F(MariadbExport, DatabaseDumpKeepsBytesBitsAndControlCharacters) {
  exec("CREATE TABLE z_parent (id INT AUTO_INCREMENT PRIMARY KEY, raw VARBINARY(8), blobby BLOB, flags BIT(64), "
       "small BIT(3), t TEXT) CHARACTER SET utf8mb4");
  exec("CREATE TABLE a_child (id INT PRIMARY KEY, parent INT, FOREIGN KEY (parent) REFERENCES z_parent (id))");
  exec("INSERT INTO z_parent (raw, blobby, flags, small, t) VALUES "
       "(0x00ff00, 0x0d0a5c27, b'1111111111111111111111111111111111111111111111111111111111111111', b'101', "
       "CONCAT('nul', CHAR(0), 'x')), "
       "(NULL, '', b'0', b'0', CONCAT('cr', CHAR(13), CHAR(10), 'lf', CHAR(13))), "
       "('', NULL, NULL, NULL, 'back\\\\slash ''q''')");
  exec("INSERT INTO a_child VALUES (1, 1), (2, 3)");
  exec("CREATE VIEW b_children AS SELECT c.id, p.t FROM a_child c JOIN z_parent p ON p.id = c.parent");
  const auto path = home_.path() / "bytes.sql";
  // The tables are named with the child first and the view before the table it reads, so the order
  // asked for cannot simply be the order written: the replay below fails if something is created
  // before what it needs.
  auto d = driver_.call("exports_database", Json{{"connectionId", id_},
                                                 {"databaseName", database()},
                                                 {"options", {{"filePath", path.string()},
                                                              {"includeTables", {"a_child", "b_children", "z_parent"}}}}});
  ASSERT_TRUE(d.ok) << d.value.dump();
  EXPECT_EQ(slurp(path).find("`" + database() + "`"), std::string::npos) << slurp(path);
  auto events = driver_.events("export://progress");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["rowsExported"], 3 + 2) << "the tables' rows, the view's not again";
  // HEX turns NUL, CR and LF into plain digits, so the client's way of printing control characters
  // plays no part in the comparison. The view is read as well, which proves that it came back and
  // still joins the two tables.
  const std::string digest =
      "SELECT GROUP_CONCAT(CONCAT_WS('|', id, IFNULL(HEX(raw), 'N'), IFNULL(HEX(blobby), 'N'), IFNULL(HEX(flags), 'N'), "
      "IFNULL(HEX(small), 'N'), IFNULL(HEX(t), 'N')) ORDER BY id SEPARATOR ' ') FROM z_parent "
      "UNION ALL SELECT GROUP_CONCAT(CONCAT(id, ':', parent) ORDER BY id) FROM a_child "
      "UNION ALL SELECT GROUP_CONCAT(CONCAT(id, ':', HEX(t)) ORDER BY id) FROM b_children";
  auto source = client(database(), {"-N", "-e", digest});
  ASSERT_EQ(source.status, 0) << source.err;
  // This pins the first row as stored: sixty-four one bits are sixteen Fs, b'101' is 5, and the
  // text n, u, l, NUL, x is 6E756C0078. A text cut at its NUL would end after 6C.
  EXPECT_NE(source.out.find("1|00FF00|0D0A5C27|FFFFFFFFFFFFFFFF|5|6E756C0078"), std::string::npos) << source.out;
  const auto target = server().create_database();
  auto replay = client(target, {}, slurp(path));
  ASSERT_EQ(replay.status, 0) << replay.err << slurp(path);
  EXPECT_EQ(client(target, {"-N", "-e", digest}).out, source.out) << slurp(path);
  // Source and target are on the same server, so a dump that named its database could have written
  // into the source during the replay; reading the digest again rules that out.
  EXPECT_EQ(client(database(), {"-N", "-e", digest}).out, source.out) << "the source is untouched";
}

// Every value class a MariaDB table holds comes back when the file is replayed
// by a client in another zone (the file says the zone its TIMESTAMPs were read
// in); the server compares every cell, binary ones by their hex.
TEST_F(MariadbExport, EveryValueClassReplaysInAnotherZone) {
  const std::string columns =
      "(id INT PRIMARY KEY, at TIMESTAMP(6) NULL, local DATETIME(6), day DATE, span TIME(1), yr YEAR, "
      "d DECIMAL(65,30), f DOUBLE, big BIGINT UNSIGNED, bits BIT(64), small BIT(3), raw VARBINARY(8), blobby BLOB, "
      "doc JSON, pt POINT, u UUID, a6 INET6, e ENUM('x','it''s'), st SET('a','b'), t TEXT) CHARACTER SET utf8mb4";
  // An empty sql_mode turns strict checking off, so the zero dates of row 2 are stored as written.
  // This and the zone set below belong to the session, so both must run before the INSERT and on
  // the same connection.
  exec("SET SESSION sql_mode = ''");
  exec("CREATE TABLE stamps " + columns);
  // A TIMESTAMP literal is read in the session's zone. Fixed to UTC, row 1 is the instant
  // 1798523587.968056 wherever the test runs, and row 2 is second 1, the first a TIMESTAMP can
  // hold; in a zone east of UTC that literal would fall before the range.
  exec("SET time_zone = '+00:00'");
  // Row 1 goes to the upper ends: the longest TIME, the last YEAR, the largest double and unsigned
  // bigint, and a decimal that uses the full 65 digits (35 before the point, 30 after). Row 2 has
  // the first YEAR, the smallest step of the decimal, zero dates and empty values, and row 3 is
  // NULL but for its id.
  exec(R"SQL(INSERT INTO stamps VALUES
    (1, '2026-12-29 05:53:07.968056', '2026-12-29 05:53:07.968056', '2026-12-29', '838:59:59', 2155,
     '12345678901234567890123456789012345.123456789012345678901234567890', 1.7976931348623157e308,
     18446744073709551615, b'1111111111111111111111111111111111111111111111111111111111111111', b'101', 0x00ff00,
     0x0d0a5c2700, '{"b": 1, "a": 12345678901234567890123}', ST_GeomFromText('POINT(1.5 -2)'),
     'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '::ffff:1.2.3.4', 'it''s', 'a,b', CONCAT('nul', CHAR(0), 'cr', CHAR(13), CHAR(10))),
    (2, '1970-01-01 00:00:01', '0000-00-00 00:00:00', '0000-00-00', '-12:00:00.5', 1901, -0.000000000000000000000000000001,
     -0.30000000000000004, 0, b'0', b'0', '', '', '"s"', NULL, NULL, NULL, 'x', '', ''),
    (3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
     NULL))SQL");
  // UNIX_TIMESTAMP gives the instant as a number, so the reading session's zone does not matter,
  // while local is compared as the plain text it is.
  const std::string cells =
      "SELECT GROUP_CONCAT(CONCAT_WS('|', id, IFNULL(UNIX_TIMESTAMP(at), 'N'), IFNULL(local, 'N'), IFNULL(day, 'N'), "
      "IFNULL(span, 'N'), IFNULL(yr, 'N'), IFNULL(d, 'N'), IFNULL(f, 'N'), IFNULL(big, 'N'), IFNULL(HEX(bits), 'N'), "
      "IFNULL(HEX(small), 'N'), IFNULL(HEX(raw), 'N'), IFNULL(HEX(blobby), 'N'), IFNULL(doc, 'N'), "
      "IFNULL(ST_AsText(pt), 'N'), IFNULL(u, 'N'), IFNULL(a6, 'N'), IFNULL(e, 'N'), IFNULL(st, 'N'), IFNULL(HEX(t), 'N')) "
      "ORDER BY id SEPARATOR '\n') FROM stamps";
  auto source = client(database(), {"-N", "-e", cells});
  ASSERT_EQ(source.status, 0) << source.err;
  EXPECT_NE(source.out.find("|1798523587.968056|"), std::string::npos) << source.out;
  const auto path = home_.path() / "stamps.sql";
  auto r = driver_.call("exports_table", Json{{"connectionId", id_},
                                              {"databaseName", database()},
                                              {"table", "stamps"},
                                              {"format", "sql"},
                                              {"options", {{"filePath", path.string()}}}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  const auto target = server().create_database();
  ASSERT_EQ(client(target, {"-e", "SET SESSION sql_mode = ''; CREATE TABLE stamps " + columns}).status, 0);
  // The init command runs when the client connects, before the file is read, so the session starts
  // five hours behind UTC. If the file did not set its own zone, the TIMESTAMPs would come out
  // 18000 seconds too late.
  auto replay = client(target, {"--init-command=SET time_zone = '-05:00'"}, slurp(path));
  ASSERT_EQ(replay.status, 0) << replay.err << slurp(path);
  EXPECT_EQ(client(target, {"-N", "-e", cells}).out, source.out) << slurp(path);
  // Each format imported back through the app into an empty twin in another
  // database. The catalogue names a JSON column LONGTEXT, so a JSON file's bare
  // string document ("s") cannot be told from a text: the JSON file is written
  // from a copy whose string document is inside an array.
  exec("CREATE TABLE stamps_json " + columns);
  // The copy is made inside the server, from the same rows, so it differs from stamps only by the
  // document changed next.
  exec("INSERT INTO stamps_json SELECT * FROM stamps");
  exec("UPDATE stamps_json SET doc = '[\"s\"]' WHERE id = 2");
  for (const char* format : {"sql", "csv", "json"}) {
    SCOPED_TRACE(std::string("imported from ") + format);
    const bool json = std::string(format) == "json";
    const auto file = home_.path() / (std::string("stamps_out.") + format);
    // The query in cells ends with the table name stamps, so adding _json makes it read
    // stamps_json. The JSON round is measured against that changed copy, the other two against the
    // original table.
    const auto want = json ? client(database(), {"-N", "-e", cells + "_json"}).out : source.out;
    auto exported = driver_.call("exports_table", Json{{"connectionId", id_},
                                                       {"databaseName", database()},
                                                       {"table", json ? "stamps_json" : "stamps"},
                                                       {"format", format},
                                                       {"options", {{"filePath", file.string()}}}});
    ASSERT_TRUE(exported.ok) << exported.value.dump();
    const auto twin = server().create_database();
    ASSERT_EQ(client(twin, {"-e", "SET SESSION sql_mode = ''; CREATE TABLE stamps " + columns}).status, 0);
    // The same connection serves the three rounds, and the database field sends the rows to the
    // twin. PostgreSQL needed a new connection for this; a MariaDB session can write to another
    // database of its server.
    auto imported =
        std::string(format) == "sql"
            ? driver_.call("imports_from_sql", Json{{"connectionId", id_}, {"filePath", file.string()},
                                                    {"database", twin}, {"options", nullptr}})
            : driver_.call(std::string("imports_from_") + format,
                           Json{{"config", {{"connectionId", id_}, {"database", twin}, {"tableName", "stamps"},
                                            {"filePath", file.string()}, {"format", format},
                                            {"options", Json::object()}}}});
    ASSERT_TRUE(imported.ok) << imported.value.dump();
    EXPECT_EQ(imported.value["errors"], Json::array()) << imported.value.dump() << slurp(file);
    EXPECT_EQ(client(twin, {"-N", "-e", cells}).out, want) << slurp(file);
  }
}

// A MariaDB table's CSV and JSON exports imported back through the app into an
// empty twin: the server compares every cell, binary ones by their hex.
TEST_F(MariadbExport, CsvAndJsonExportsImportBackIntoATwin) {
  const std::string columns =
      "(id INT PRIMARY KEY, at TIMESTAMP(6) NULL, local DATETIME(6), d DECIMAL(65,30), f DOUBLE, "
      "bits BIT(64), raw VARBINARY(8), doc JSON, u UUID, t TEXT, big BIGINT UNSIGNED, wide DECIMAL(38,4)) "
      "CHARACTER SET utf8mb4";
  exec("CREATE TABLE vals " + columns);
  // The numbers sit at the edges: 18446744073709551615 is the top of the unsigned range,
  // 9223372036854775808 is one above the signed one, wide fills its 38 digits, and f needs 17
  // digits to come back the same. Row 1 has an empty text where row 2 has NULL.
  exec(R"SQL(INSERT INTO vals VALUES
    (1, '2026-12-29 05:53:07.968056', '2026-12-29 05:53:07.968056',
     '12345678901234567890123456789012345.123456789012345678901234567890', 0.30000000000000004,
     b'1111111111111111111111111111111111111111111111111111111111111111', 0x00ff00,
     '{"b": 1, "a": 12345678901234567890123}', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '',
     18446744073709551615, 1234567890123456789012345678901234.5678),
    (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
    (3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 9223372036854775808, -0.0001))SQL");
  // The query stops after FROM, so the same cells can be read from vals and from twin by adding
  // the name.
  const std::string cells =
      "SELECT GROUP_CONCAT(CONCAT_WS('|', id, IFNULL(UNIX_TIMESTAMP(at), 'N'), IFNULL(local, 'N'), IFNULL(d, 'N'), "
      "IFNULL(f, 'N'), IFNULL(HEX(bits), 'N'), IFNULL(HEX(raw), 'N'), IFNULL(doc, 'N'), "
      "IFNULL(u, 'N'), IFNULL(HEX(t), 'N'), IFNULL(big, 'N'), IFNULL(wide, 'N')) ORDER BY id SEPARATOR '\n') FROM ";
  auto source = client(database(), {"-N", "-e", cells + "vals"});
  ASSERT_EQ(source.status, 0) << source.err;
  for (const char* format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    // The twin is made anew for each format. Rows left by the CSV round would clash with the JSON
    // round's on the primary key, or hide that it wrote nothing.
    exec("DROP TABLE IF EXISTS twin");
    exec("CREATE TABLE twin " + columns);
    const auto file = home_.path() / (std::string("vals.") + format);
    auto r = driver_.call("exports_table", Json{{"connectionId", id_},
                                                {"databaseName", database()},
                                                {"table", "vals"},
                                                {"format", format},
                                                {"options", {{"filePath", file.string()}}}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    auto imported = driver_.call(std::string("imports_from_") + format,
                                 Json{{"config", {{"connectionId", id_},
                                                  {"database", database()},
                                                  {"tableName", "twin"},
                                                  {"filePath", file.string()},
                                                  {"format", format},
                                                  {"options", Json::object()}}}});
    ASSERT_TRUE(imported.ok) << imported.value.dump();
    EXPECT_EQ(imported.value["rowsImported"], 3) << imported.value.dump() << slurp(file);
    EXPECT_EQ(client(database(), {"-N", "-e", cells + "twin"}).out, source.out) << slurp(file);
  }
  // One past the unsigned range is the server's refusal, not a wrapped or clamped value.
  exec("DELETE FROM twin");
  // The twin was emptied just before, so the count of 0 at the end can only mean that this row was
  // not stored. The header names two columns, and the others are left out of the file.
  const auto over = home_.path() / "over.csv";
  // The stream is a temporary that closes at the end of this statement, so the content is on disk
  // before the import opens the file. The value is 2 to the power of 64, one more than BIGINT
  // UNSIGNED holds.
  std::ofstream(over) << "id,big\n1,18446744073709551616\n";
  auto refused = driver_.call("imports_from_csv", Json{{"config", {{"connectionId", id_},
                                                                   {"database", database()},
                                                                   {"tableName", "twin"},
                                                                   {"filePath", over.string()},
                                                                   {"format", "csv"},
                                                                   {"options", Json::object()}}}});
  // The call itself succeeds: a row the server refuses is reported in the errors list, with
  // rowsImported left at 0, and is not a failure of the command.
  ASSERT_TRUE(refused.ok) << refused.value.dump();
  EXPECT_EQ(refused.value["rowsImported"], 0) << refused.value.dump();
  ASSERT_EQ(refused.value["errors"].size(), 1u) << refused.value.dump();
  EXPECT_NE(refused.value["errors"][0]["error"].get<std::string>().find("Out of range"), std::string::npos)
      << refused.value.dump();
  EXPECT_EQ(client(database(), {"-N", "-e", "SELECT COUNT(*) FROM twin"}).out, "0\n");
}

}  // namespace
}  // namespace quorvelin::testing

namespace quorvelin::testing {
namespace {

// A server that stops while an export streams: the read fails, no file is
// left, and once the server is back the next export works.
TEST(ServerStoppedMidExport, ReadErrorNoFileAndTheNextRunWorks) {
  std::unique_ptr<PostgresServer> server;
  try {
    // If no server can be started here, the exception becomes a skip with its reason and not a
    // failure. The server is the test's own, so stopping it cannot disturb tests that use another.
    server = PostgresServer::start_new();
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  const auto db = server->create_database();
  TempDir home;
  HeadlessClient driver(home.path());
  Json config = {{"type", "postgresql"},
                 {"host", server->host()},
                 {"port", server->port()},
                 {"database", db},
                 {"auth", {{"type", "password"}, {"username", server->user()}, {"password", server->password()}}},
                 {"ssl", {{"mode", "disable"}}}};
  auto created = driver.call("connections_create",
                             Json{{"data", {{"name", "pg"}, {"type", "postgresql"}, {"config", config}}}});
  ASSERT_TRUE(created.ok) << created.value.dump();
  const auto id = created.value["id"].get<std::string>();
  ASSERT_TRUE(driver.call("connections_connect", Json{{"id", id}}).ok);

  const auto file = home.path() / "slow.csv";
  // send returns a call number without waiting for the answer, which leaves the test free to act
  // while the export runs. A million rows with a sleep of a millisecond each take at least 1000
  // seconds, so the export cannot finish within the 120 seconds waited below.
  const int call = driver.send("exports_query", Json{{"connectionId", id},
                                                     {"query", "SELECT g, pg_sleep(0.001) FROM generate_series(1, 1000000) g"},
                                                     {"databaseName", db},
                                                     {"format", "csv"},
                                                     {"options", {{"filePath", file.string()}}}});
  // A query export starts with an event at 0 rows, so by the third event rows have been read and
  // the stop hits a running stream, not the connection's opening.
  driver.wait_events("export://progress", 3, std::chrono::seconds(120));
  server->stop();
  auto ended = driver.wait_answer(call, std::chrono::seconds(120));
  ASSERT_FALSE(ended.ok);
  EXPECT_TRUE(ended.value.contains("code")) << ended.value.dump();
  EXPECT_FALSE(std::filesystem::exists(file));
  // The loop looks at whatever lies in the directory, not just the target name, so a partial file
  // under some other name would be found too. Folders are allowed, since this is also the
  // directory the client was given.
  for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
    EXPECT_TRUE(entry.is_directory()) << entry.path() << " was left behind";
  }

  server->restart();
  // The stop broke the old session, so the saved connection is opened again under the same id. Its
  // answer is not looked at here; a reconnect that failed would show in the export that follows.
  driver.call("connections_reconnect", Json{{"id", id}});
  auto next = driver.call("exports_query", Json{{"connectionId", id},
                                                {"query", "SELECT 1 AS one"},
                                                {"databaseName", db},
                                                {"format", "csv"},
                                                {"options", {{"filePath", file.string()}}}});
  ASSERT_TRUE(next.ok) << next.value.dump();
  // The same path is written this time, with the default header and CRLF line ends, so the failed
  // run has left nothing that blocks or mixes into the new file.
  EXPECT_EQ(slurp(file), "one\r\n1\r\n");
  EXPECT_EQ(driver.call("exports_cancel").value, nullptr) << "nothing is left in the slot";
}

}  // namespace
}  // namespace quorvelin::testing

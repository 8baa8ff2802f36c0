// Exports from the real PostgreSQL 15 and MariaDB servers the tests start,
// checked by the engines' own clients: PostgreSQL's COPY writes the same CSV
// byte for byte, and psql and mariadb replay the SQL exports into empty tables.
#include <algorithm>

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

class PgExport : public PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("CREATE TABLE awkward (id int PRIMARY KEY, t text, n numeric, f float8, b boolean, big bigint)");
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

  ChildResult psql(const std::string& db, std::vector<std::string> extra, const std::string& input = {}) {
    std::vector<std::string> argv{(server().bin_dir() / "psql").string(), "-X", "-q", "-v", "ON_ERROR_STOP=1",
                                  "-h", server().socket_dir().string(), "-p", std::to_string(server().port()),
                                  "-U", server().user(), "-d", db};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return tool(argv, home_.path(), input);
  }

  Json export_query(const std::string& query, const std::string& format, Json options) {
    auto r = driver_->call("exports_query", Json{{"connectionId", id_},
                                                 {"query", query},
                                                 {"databaseName", database()},
                                                 {"format", format},
                                                 {"options", options}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value;
  }

  TempDir home_;
  std::unique_ptr<HeadlessClient> driver_;
  std::string id_;
};

TEST_F(PgExport, CsvMatchesCopyByteForByte) {
  // COPY writes booleans as t/f and quotes empty strings; every other cell is
  // compared as written.
  const std::string query = "SELECT id, t, n, f, big FROM awkward ORDER BY id";
  const auto file = home_.path() / "q.csv";
  export_query(query, "csv",
               Json{{"filePath", file.string()}, {"csvOptions", {{"lineBreak", "\\n"}, {"includeHeaders", false}}}});
  auto copy = psql(database(), {"-c", "COPY (" + query + ") TO STDOUT (FORMAT csv)"});
  ASSERT_EQ(copy.status, 0) << copy.err;
  EXPECT_EQ(slurp(file), copy.out);
}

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
  auto source = psql(database(), {"-At", "-c", digest});
  auto copied = psql(target, {"-At", "-c", digest});
  ASSERT_EQ(source.status, 0) << source.err;
  EXPECT_EQ(copied.out, source.out);

  const auto json = home_.path() / "awkward.json";
  export_query("SELECT id, t, b FROM awkward ORDER BY id", "json", Json{{"filePath", json.string()}});
  auto check = python(R"PY(
import json, sys
rows = json.load(open(sys.argv[1], encoding='utf-8'))
print(len(rows), rows[0]['b'], rows[6]['t'], json.dumps(rows[3]['t']), len(rows[8]['t']))
)PY",
                      {json.string()}, home_.path());
  EXPECT_EQ(check.out, "9 True None \"tab\\tx and C:\\\\temp\\\\new and a\\\\'b\" 40000\n") << check.err;
}

// The dump holds the rows of every table, those outside the search path too;
// psql replays it into empty copies of the tables and the server compares.
TEST_F(PgExport, DatabaseDumpReplaysWithPsql) {
  exec("CREATE SCHEMA sales");
  exec("CREATE TABLE sales.orders (id int PRIMARY KEY, note text, total numeric)");
  exec(R"SQL(INSERT INTO sales.orders VALUES (1, 'first', 10.5), (2, E'a\\b ''c''', NULL), (3, NULL, -1))SQL");
  const auto file = home_.path() / "dump.sql";
  auto d = driver_->call("exports_database", Json{{"connectionId", id_},
                                                  {"databaseName", database()},
                                                  {"options", {{"filePath", file.string()}}}});
  ASSERT_TRUE(d.ok) << d.value.dump();
  const auto target = server().create_database();
  auto made = psql(target, {"-c", "CREATE TABLE awkward (id int PRIMARY KEY, t text, n numeric, f float8, b boolean, "
                                  "big bigint); CREATE SCHEMA sales; "
                                  "CREATE TABLE sales.orders (id int PRIMARY KEY, note text, total numeric)"});
  ASSERT_EQ(made.status, 0) << made.err;
  auto replay = psql(target, {"-f", file.string()});
  ASSERT_EQ(replay.status, 0) << replay.err << slurp(file).substr(0, 2000);
  const std::string digest =
      "SELECT md5(string_agg(format('%s|%s|%s|%s|%s|%s', id, t, n, f, b, big), E'\\n' ORDER BY id)) FROM awkward "
      "UNION ALL SELECT md5(string_agg(format('%s|%s|%s', id, note, total), E'\\n' ORDER BY id)) FROM sales.orders";
  auto source = psql(database(), {"-At", "-c", digest});
  auto copied = psql(target, {"-At", "-c", digest});
  ASSERT_EQ(source.status, 0) << source.err;
  ASSERT_EQ(copied.status, 0) << copied.err;
  EXPECT_EQ(copied.out, source.out);
  EXPECT_EQ(std::count(source.out.begin(), source.out.end(), '\n'), 2);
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
  exec(R"SQL(INSERT INTO typed (tags, nums, raw, doc, j, at, day, clock, span, u, addr, cash, flag, r, note) VALUES
    (ARRAY['a', 'b,c', 'say "hi"', 'back\slash', NULL, '', 'NULL', '{x}'], ARRAY[1, NULL, -3],
     '\x0001ff'::bytea, '{"k": [1, "two"], "n": null}', '[1,2]', '2024-02-29 13:45:00+00', '2024-02-29',
     '23:59:59', '1 year 2 mons 3 days 04:05:06', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '192.168.0.1/24',
     1.2346, true, 1.5, 'it''s'),
    (NULL, '{}', ''::bytea, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
    (ARRAY['ü日本😀'], ARRAY[2147483647], decode('5c78', 'hex'), '[]', '{}', '1999-12-31 23:00:00-05', '0001-01-01',
     '00:00', '-1 days', '00000000-0000-0000-0000-000000000000', '::1', -99999999.9999, false, -0.25, ''))SQL");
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
  EXPECT_EQ(psql(database(), {"-At", "-c", next}).out, "42\n");
}

TEST_F(PgExport, ExcelTypesReadByOpenpyxl) {
  const auto file = home_.path() / "q.xlsx";
  export_query("SELECT id, t, n, f, b FROM awkward WHERE id IN (1, 2, 7) ORDER BY id", "excel",
               Json{{"filePath", file.string()}});
  auto check = python(R"PY(
import openpyxl, sys
ws = openpyxl.load_workbook(sys.argv[1]).active
for row in ws.iter_rows(values_only=True):
    print([type(v).__name__ + ':' + str(v) for v in row])
)PY",
                      {file.string()}, home_.path());
  ASSERT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out,
            "['str:id', 'str:t', 'str:n', 'str:f', 'str:b']\n"
            "['int:1', 'str:he said \"hi\", then left', 'str:12345678901234567890.123', 'float:0.1', 'bool:True']\n"
            "['int:2', \"str:it's\", 'str:-0.5', 'float:1e-300', 'bool:False']\n"
            "['int:7', 'NoneType:None', 'NoneType:None', 'NoneType:None', 'NoneType:None']\n");
}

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
    auto created = driver_.call("connections_create",
                                Json{{"data", {{"name", "maria"}, {"type", "mariadb"}, {"config", config}}}});
    ASSERT_TRUE(created.ok) << created.value.dump();
    id_ = created.value["id"].get<std::string>();
    ASSERT_TRUE(driver_.call("connections_connect", Json{{"id", id_}}).ok);
  }

  ChildResult client(const std::string& db, std::vector<std::string> extra, const std::string& input = {}) {
    std::vector<std::string> argv{"/usr/bin/mariadb", "--no-defaults", "--protocol=socket",
                                  "--socket=" + server().socket_path().string(), "-u", server().user(),
                                  "-p" + server().password(), "--default-character-set=utf8mb4", db};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return tool(argv, home_.path(), input);
  }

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
  const std::string digest = "SELECT MD5(GROUP_CONCAT(CONCAT_WS('|', id, IFNULL(t, 'N'), IFNULL(d, 'N'), "
                             "IFNULL(f, 'N'), IFNULL(b, 'N')) ORDER BY id SEPARATOR '\\n')) FROM awkward";
  auto source = client(database(), {"-N", "-e", "SET SESSION group_concat_max_len = 1000000; " + digest});
  ASSERT_EQ(source.status, 0) << source.err;
  const char* create = "CREATE TABLE awkward (id INT PRIMARY KEY, t LONGTEXT, d DECIMAL(30,3), f DOUBLE, b BOOLEAN) "
                       "CHARACTER SET utf8mb4";
  for (const bool dump : {false, true}) {
    SCOPED_TRACE(dump ? "database export" : "table export");
    auto path = file;
    if (dump) {
      path = home_.path() / "dump.sql";
      auto d = driver_.call("exports_database", Json{{"connectionId", id_},
                                                     {"databaseName", database()},
                                                     {"options", {{"filePath", path.string()}}}});
      ASSERT_TRUE(d.ok) << d.value.dump();
      EXPECT_NE(slurp(path).find(fmt::format("INSERT INTO `{}`.`awkward` (`id`, `t`, `d`, `f`, `b`) VALUES\n", database())),
                std::string::npos);
    }
    const auto target = server().create_database();
    ASSERT_EQ(client(target, {"-e", create}).status, 0);
    std::string script = slurp(path);
    if (dump) {
      // The dump names its own database; point it at the empty one.
      std::string from = "`" + database() + "`.", to = "`" + target + "`.";
      for (auto at = script.find(from); at != std::string::npos; at = script.find(from, at + to.size())) {
        script.replace(at, from.size(), to);
      }
    }
    auto replay = client(target, {}, script);
    ASSERT_EQ(replay.status, 0) << replay.err;
    auto copied = client(target, {"-N", "-e", "SET SESSION group_concat_max_len = 1000000; " + digest});
    EXPECT_EQ(copied.out, source.out);
  }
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
  const int call = driver.send("exports_query", Json{{"connectionId", id},
                                                     {"query", "SELECT g, pg_sleep(0.001) FROM generate_series(1, 1000000) g"},
                                                     {"databaseName", db},
                                                     {"format", "csv"},
                                                     {"options", {{"filePath", file.string()}}}});
  driver.wait_events("export://progress", 3, std::chrono::seconds(120));
  server->stop();
  auto ended = driver.wait_answer(call, std::chrono::seconds(120));
  ASSERT_FALSE(ended.ok);
  EXPECT_TRUE(ended.value.contains("code")) << ended.value.dump();
  EXPECT_FALSE(std::filesystem::exists(file));
  for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
    EXPECT_TRUE(entry.is_directory()) << entry.path() << " was left behind";
  }

  server->restart();
  driver.call("connections_reconnect", Json{{"id", id}});
  auto next = driver.call("exports_query", Json{{"connectionId", id},
                                                {"query", "SELECT 1 AS one"},
                                                {"databaseName", db},
                                                {"format", "csv"},
                                                {"options", {{"filePath", file.string()}}}});
  ASSERT_TRUE(next.ok) << next.value.dump();
  EXPECT_EQ(slurp(file), "one\r\n1\r\n");
  EXPECT_EQ(driver.call("exports_cancel").value, nullptr) << "nothing is left in the slot";
}

}  // namespace
}  // namespace quorvelin::testing

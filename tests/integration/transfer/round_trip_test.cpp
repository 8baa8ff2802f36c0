// Every value a table holds survives our own files: a table with a column of
// each type the engine has, edge values included, is exported in each format
// we write and imported by our own import into an empty twin, and the twin
// equals the source by the engine's own dump. The SQL and database exports
// replayed by the engine's client into an empty database equal it too.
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

// The dump's own lines, less the per-run key psql's restrict mode prints.
std::string without_restrict_keys(const std::string& dump) {
  // The key differs from run to run, so two dumps of equal data would otherwise never match. Each
  // kept line is written back with a newline, so "a\nb" becomes "a\nb\n" and an unterminated last
  // line reads the same as a terminated one.
  std::string out;
  std::size_t from = 0;
  while (from < dump.size()) {
    auto end = dump.find('\n', from);
    // The last line may lack its newline. Then end is the size, from becomes size + 1 and the loop
    // stops.
    if (end == std::string::npos) end = dump.size();
    const auto line = std::string_view(dump).substr(from, end - from);
    if (!line.starts_with("\\restrict") && !line.starts_with("\\unrestrict")) {
      out.append(line);
      out.push_back('\n');
    }
    from = end + 1;
  }
  return out;
}

// The cells where two dumps differ ("" when they are the same), each as
// line:field got / want, so that a failure names the values it changed.
std::string differences(const std::string& got, const std::string& want) {
  // The parts are views into the caller's text and must not outlive it. Empty parts are kept, so
  // "a\t\tb" gives three fields and the numbering stays true; an empty text gives one empty part.
  auto split = [](std::string_view text, char by) {
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(by, from)) != std::string_view::npos; from = at + 1) {
      parts.push_back(text.substr(from, at - from));
    }
    parts.push_back(text.substr(from));
    return parts;
  };
  const auto a = split(got, '\n');
  const auto b = split(want, '\n');
  std::string out;
  for (std::size_t line = 0; line < std::max(a.size(), b.size()); ++line) {
    const auto x = line < a.size() ? a[line] : std::string_view("<none>");
    const auto y = line < b.size() ? b[line] : std::string_view("<none>");
    if (x == y) continue;
    const auto xs = split(x, '\t');
    const auto ys = split(y, '\t');
    for (std::size_t f = 0; f < std::max(xs.size(), ys.size()); ++f) {
      const auto p = f < xs.size() ? xs[f] : std::string_view("<none>");
      const auto q = f < ys.size() ? ys[f] : std::string_view("<none>");
      if (p != q) out += fmt::format("{}:{} got [{}] want [{}]\n", line + 1, f + 1, p, q);
    }
  }
  return out;
}

// Hides the two request shapes: SQL takes its fields at the top level and needs no table, the
// other formats take a config object under a call named after the format. Only the answer's value
// is returned, without the ok flag, so callers judge the import by its errors, its row count and
// the twin's contents.
Json import_call(HeadlessClient& driver, const std::string& connection, const std::optional<std::string>& database,
                 const std::string& table, const std::string& format, const std::filesystem::path& file) {
  if (format == "sql") {
    return driver.call("imports_from_sql", Json{{"connectionId", connection}, {"filePath", file.string()},
                                               {"database", database ? Json(*database) : Json(nullptr)},
                                               {"options", nullptr}})
        .value;
  }
  Json config{{"connectionId", connection}, {"tableName", table}, {"filePath", file.string()},
              {"format", format}, {"options", Json::object()}};
  // Without a database the key is left out here, while the SQL request sends null. The PostgreSQL
  // tests pass none because their connection is already to the twin; the MariaDB test names the
  // twin over one shared connection.
  if (database) config["database"] = *database;
  return driver.call("imports_from_" + format, Json{{"config", config}}).value;
}

// ---- PostgreSQL ----

// Types the table needs, in the order they depend on one another.
constexpr const char* kPgTypes =
    "CREATE TYPE mood AS ENUM ('sad', 'ok', 'it''s 😀');"
    "CREATE TYPE pair AS (a int, b text, m mood);"
    "CREATE DOMAIN small_ints AS int[];"
    "CREATE DOMAIN posint AS integer CHECK (VALUE > 0);";

// The rows below are inserted without a column list, so values match columns by position alone.
// PostgreSQL accepts a row with too few values and fills the rest with defaults: a column added at
// the end without a value in each row would be tested as NULL only, with no error.
constexpr const char* kPgTable =
    "CREATE TABLE every (id int PRIMARY KEY, b boolean, i2 smallint, i4 integer, i8 bigint, f4 real, f8 float8, "
    "n numeric, cash money, t text, vc varchar(10), ch char(3), raw bytea, day date, clock time, tz timetz, "
    "local timestamp, at timestamptz, span interval, u uuid, j json, jb jsonb, x xml, addr inet, net cidr, "
    "mac macaddr, mac8 macaddr8, pt point, ln line, seg lseg, bx box, pth path, poly polygon, circ circle, "
    "bits bit(4), vbits varbit, tv tsvector, tq tsquery, r4 int4range, r8 int8range, nr numrange, "
    "tsr tsrange, tstz tstzrange, dr daterange, mr int4multirange, ints int[], texts text[], m mood, p pair, "
    "si small_ints, pi posint, lsn pg_lsn)";

// Row 1 holds the edge values, row 2 their other side, row 3 is all NULL.
constexpr const char* kPgRows = R"SQL(INSERT INTO every VALUES
  (1, true, -32768, 2147483647, -9223372036854775808, '-0', '-0', 'NaN', '-92233720368547758.08',
   E'tab\tcr\rlf\n"q" \\ ''s'' 😀', 'ü日本', 'a  ', '\x00ff5c0d0a', '5874897-12-31', '24:00:00',
   '23:59:59.999999-15:59', '294276-12-31 23:59:59.999999', '294276-12-31 23:59:59.999999+00',
   '-178000000 years -1 mons -2 days -00:00:00.000001', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11',
   '{"e": 1e400, "a": 1,  "a": 2}', '{"k": [1, "two", null], "n": 12345678901234567890.5}',
   '<?xml version="1.0" standalone="yes"?><r a="1">x &amp; y</r>', '::ffff:1.2.3.4/120', '10.0.0.0/8', '08:00:2b:01:02:03',
   '08:00:2b:01:02:03:04:05', '(1.5,-2)', '{1,-1,0}', '[(0,0),(1,1)]', '(1,1),(0,0)', '[(0,0),(1,1),(2,0)]',
   '((0,0),(1,1),(2,0))', '<(0,0),1.5>', B'1010', B'', 'a:1A fat:2B cat', 'fat & !(rat | cat)', '[1,5)',
   '(,100]', '[-1.5,2.25)', '[2020-01-01,infinity)', '["2020-01-01 00:00:00+00",)', '[2000-01-01,2000-02-01)',
   '{[1,3),[5,9)}', '{{1,NULL},{3,4}}', ARRAY['a,b', 'say "hi"', 'back\slash', NULL, '', 'NULL', '{x}'], 'it''s 😀',
   ROW(1, 'a,(b)"', 'ok'), '{1,NULL,3}', 1, '0/16B3748'),
  (2, false, 32767, -2147483648, 9223372036854775807, 'Infinity', '-Infinity', '-0.000000000000000000001',
   '0', '', '', '   ', '', '4713-01-01 BC', '00:00:00', '00:00:00+15:59', '4713-01-01 00:00:00 BC',
   '-infinity', '0', '00000000-0000-0000-0000-000000000000', '"s"', 'null', '<?xml version="1.0"?><r/>', '0.0.0.0', '::/0',
   'ff:ff:ff:ff:ff:ff', '00:00:00:00:00:00:00:00', '(0,0)', '{0,1,0}', '[(0,0),(0,0)]', '(0,0),(0,0)',
   '((0,0))', '((0,0))', '<(0,0),0>', B'0000', B'1', '', 'a', 'empty', 'empty', 'empty', 'empty', 'empty',
   'empty', '{}', '{}', '{}', 'sad', ROW(NULL, NULL, NULL), '{}', 2147483647, 'FFFFFFFF/FFFFFFFF'),
  (3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
   NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
   NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL))SQL";

class PgRoundTrip : public PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the server is used. driver_ then stays null, which does no harm because
    // gtest does not run the test body.
    if (IsSkipped() || HasFatalFailure()) return;
    driver_ = std::make_unique<HeadlessClient>(home_.path());
    id_ = save_and_connect(*driver_,
                           {{"name", "pg"}, {"type", "postgresql"}, {"config", postgres_config(server(), database())}});
  }

  // Runs one of the engine's own programs from the server's bin directory. The socket directory is
  // passed as -h, which libpq takes as a Unix socket when it is a path.
  ChildResult client(const std::string& program, const std::string& db, std::vector<std::string> extra) {
    std::vector<std::string> argv{(server().bin_dir() / program).string(), "-h", server().socket_dir().string(),
                                  "-p", std::to_string(server().port()), "-U", server().user(), "-d", db};
    // These go right after the program name and only to psql, as pg_dump does not know them. -X
    // ignores a personal psqlrc. ON_ERROR_STOP makes a script run with -f exit non-zero at its
    // first failing statement; without it psql carries on and exits 0, and the status checks on
    // replays would prove nothing.
    if (program == "psql") argv.insert(argv.begin() + 1, {"-X", "-q", "-v", "ON_ERROR_STOP=1"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    return tool(argv, home_.path());
  }

  // The table's rows as pg_dump writes them, and the xml column's stored text.
  std::string dump(const std::string& db) {
    // pg_dump does not sort rows, so equal dumps also need the twin to have received them in the
    // source's order.
    auto d = client("pg_dump", db, {"--data-only", "--table=public.every"});
    EXPECT_EQ(d.status, 0) << d.err;
    // The second read is needed because row 2's xml, <?xml version="1.0"?><r/>, comes out of
    // pg_dump as <r/>: a lost declaration would leave the first dump unchanged. The cast to text
    // shows what is stored.
    auto x = client("psql", db, {"-At", "-c", "SELECT id, x::text FROM every ORDER BY id"});
    EXPECT_EQ(x.status, 0) << x.err;
    return without_restrict_keys(d.out) + x.out;
  }

  // An empty database with the table's types and the table.
  std::string empty_twin() {
    const auto db = server().create_database();
    // The types come first because the table uses them, and kPgTypes ends in a semicolon so that
    // the two texts join into one command. The import needs this table, since a CSV or JSON file
    // does not carry PostgreSQL's column types.
    auto made = client("psql", db, {"-c", std::string(kPgTypes) + kPgTable});
    EXPECT_EQ(made.status, 0) << made.err;
    return db;
  }

  // home_ is declared before driver_, so the client is destroyed before the directory it works in.
  TempDir home_;
  std::unique_ptr<HeadlessClient> driver_;
  std::string id_;
};

TEST_F(PgRoundTrip, EveryTypeSurvivesEachFormatOfOursAndTheEnginesReplay) {
  exec(std::string(kPgTypes) + kPgTable);
  exec(kPgRows);
  const auto source = dump(database());
  // This check and the next prove that the source still holds the hard values; otherwise two
  // equally damaged dumps would compare equal.
  ASSERT_NE(source.find("<?xml version=\"1.0\" standalone=\"yes\"?><r a=\"1\">x &amp; y</r>"), std::string::npos)
      << source;
  // 1e400 is beyond the range of a double, and the same json value repeats the key "a". The json
  // type keeps its input text, so a path that parses and rewrites it shows up as a difference.
  ASSERT_NE(source.find("1e400"), std::string::npos) << source;

  for (const std::string format : {"csv", "json", "sql"}) {
    SCOPED_TRACE(format);
    const auto file = home_.path() / ("every." + format);
    auto exported = driver_->call("exports_table", Json{{"connectionId", id_}, {"databaseName", database()},
                                                       {"table", "every"}, {"format", format},
                                                       {"options", {{"filePath", file.string()}}}});
    ASSERT_TRUE(exported.ok) << exported.value.dump();

    const auto twin = empty_twin();
    // A PostgreSQL connection belongs to one database, so each twin gets a saved connection of its
    // own.
    const auto twin_id = save_and_connect(
        *driver_, {{"name", twin}, {"type", "postgresql"}, {"config", postgres_config(server(), twin)}});
    auto imported = import_call(*driver_, twin_id, std::nullopt, "every", format, file);
    // A missing errors key counts as none. The array is compared whole, so a failure prints the
    // messages themselves.
    EXPECT_EQ(imported.value("errors", Json::array()), Json::array()) << imported.dump();
    if (format != "sql") {
      EXPECT_EQ(imported["rowsImported"], 3) << imported.dump();
    }
    EXPECT_EQ(differences(dump(twin), source), "") << "imported by us";

    if (format == "sql") {
      // The first twin already holds ids 1 to 3 under its primary key, so the replay needs a fresh
      // one.
      const auto replayed = empty_twin();
      auto replay = client("psql", replayed, {"-f", file.string()});
      ASSERT_EQ(replay.status, 0) << replay.err << slurp(file);
      EXPECT_EQ(differences(dump(replayed), source), "") << "replayed by psql";
    }
  }

  // The database export makes the types itself, in the order they need.
  const auto whole = home_.path() / "db.sql";
  auto d = driver_->call("exports_database", Json{{"connectionId", id_}, {"databaseName", database()},
                                                 {"options", {{"filePath", whole.string()}}}});
  ASSERT_TRUE(d.ok) << d.value.dump();
  // Created bare, without empty_twin, so the replay works only if the file itself makes the types
  // and the table before it uses them.
  const auto empty = server().create_database();
  auto replay = client("psql", empty, {"-f", whole.string()});
  ASSERT_EQ(replay.status, 0) << replay.err << slurp(whole);
  EXPECT_EQ(differences(dump(empty), source), "") << "the database export replayed";
}

// An xml value is its stored text wherever we read a table's rows: the grid, the
// row an edit answers, every export format and the database export. (The
// server's own output of xml drops a declaration that names only the version,
// and a newline after it.)
TEST_F(PgRoundTrip, XmlKeepsItsDeclarationInTheGridItsEditsAndEveryExport) {
  // Kept in a variable because each twin below is created from the same definition.
  const std::string table = "CREATE TABLE doc (id int PRIMARY KEY, x xml, note text)";
  exec(table);
  exec(R"SQL(INSERT INTO doc VALUES (1, '<?xml version="1.0"?><r>x</r>', 'a'),
    (2, E'<?xml version="1.0"?>\n<r a="1"/>', 'b'), (3, '<r/>', 'c'), (4, NULL, 'd'))SQL");
  // In id order, with the newline after row 2's declaration and a JSON null for row 4. The grid,
  // the spreadsheet and the chosen-column export are all compared with this one list.
  const Json expected = Json::array({R"(<?xml version="1.0"?><r>x</r>)", "<?xml version=\"1.0\"?>\n<r a=\"1\"/>",
                                     "<r/>", nullptr});
  auto stored = [&](const std::string& db) {
    // Hex keeps the newline inside row 2 from splitting its output line and shows each stored
    // byte. NULL is spelled out as a word that cannot be hex, so it stays distinct from an empty
    // text.
    auto read = client("psql", db, {"-At", "-c", "SELECT coalesce(encode(convert_to(x::text, 'UTF8'), 'hex'), 'NULL') "
                                                 "FROM doc ORDER BY id"});
    EXPECT_EQ(read.status, 0) << read.err;
    return read.out;
  };
  const auto source = stored(database());
  // 3c3f786d6c is "<?xml" in hex: row 1 still has its declaration in the table, so the comparisons
  // that follow have something to lose.
  ASSERT_EQ(source.substr(0, 10), "3c3f786d6c") << source;

  // The grid: the stored text, under the column's own name and type.
  auto listed = driver_->call("rows_list", Json{{"connectionId", id_}, {"databaseName", database()}, {"table", "doc"},
                                                {"page", 1}, {"pageSize", 10},
                                                {"sorts", Json::parse(R"([{"column":"id","direction":"ASC"}])")}});
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  const auto& columns = listed.value["columns"];
  ASSERT_EQ(columns.size(), 3u) << columns.dump();
  EXPECT_EQ(columns[1]["name"], "x");
  // Reading through a cast could make the column look like text to the client, so the reported
  // type is checked as well as the value.
  EXPECT_EQ(columns[1]["type"], "XML") << columns[1].dump();
  EXPECT_EQ(columns[1]["nativeTypeName"], "xml") << columns[1].dump();
  EXPECT_EQ(columns[2]["name"], "note");
  Json shown = Json::array();
  // Cell 1 is x, as the columns were just checked. The sort by id lines the rows up with expected.
  for (const auto& row : listed.value["rows"]) shown.push_back(row[1]);
  EXPECT_EQ(shown, expected);

  // Each grid value written back, alone or beside another column's change,
  // leaves the stored text as it was; the row the edit answers shows it too.
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The key is taken from the grid's own cell, as a user's edit would send it.
    const Json key{{"id", listed.value["rows"][i][0]}};
    auto bare = driver_->call("rows_update", Json{{"connectionId", id_}, {"databaseName", database()},
                                                  {"table", "doc"}, {"primaryKey", key},
                                                  {"data", {{"x", shown[i]}}}});
    ASSERT_TRUE(bare.ok) << bare.value.dump();
    // The second update goes through the same column beside a real change and asks for the row
    // back, so the answer's reading of x is tested as well as the write.
    auto answered = driver_->call("rows_update", Json{{"connectionId", id_}, {"databaseName", database()},
                                                      {"table", "doc"}, {"primaryKey", key},
                                                      {"data", {{"x", shown[i]}, {"note", "edited"}}},
                                                      {"returnRow", true}});
    ASSERT_TRUE(answered.ok) << answered.value.dump();
    EXPECT_EQ(answered.value["row"]["x"], expected[i]) << answered.value.dump();
  }
  EXPECT_EQ(stored(database()), source);
  // Undoes the note edits: chr(97) is "a" for id 1, up to chr(100), "d", for id 4.
  exec("UPDATE doc SET note = chr(96 + id)");

  // Every format carries the declaration: our own import of each file into an
  // empty twin, psql's replay of the SQL files, and the spreadsheet's cells.
  for (const std::string format : {"csv", "json", "sql", "excel"}) {
    SCOPED_TRACE(format);
    // The format is called excel but the file must end in xlsx, as openpyxl refuses extensions it
    // does not know.
    const auto file = home_.path() / ("doc." + std::string(format == "excel" ? "xlsx" : format));
    auto exported = driver_->call("exports_table", Json{{"connectionId", id_}, {"databaseName", database()},
                                                       {"table", "doc"}, {"format", format},
                                                       {"options", {{"filePath", file.string()}}}});
    ASSERT_TRUE(exported.ok) << exported.value.dump();
    if (format == "excel") {
      // Drops the header, sorts by id and prints the second column. int() accepts the id whether
      // the cell holds a number or text, and an empty cell prints as null, which is what row 4
      // expects.
      auto cells = python(R"PY(
import json, openpyxl, sys
rows = list(openpyxl.load_workbook(sys.argv[1]).active.iter_rows(values_only=True))
print(json.dumps([row[1] for row in sorted(rows[1:], key=lambda row: int(row[0]))]))
)PY",
                          {file.string()}, home_.path());
      ASSERT_EQ(cells.status, 0) << cells.err;
      EXPECT_EQ(Json::parse(cells.out), expected);
      // The spreadsheet is judged by its cells alone; the import and replay below are for the
      // other three formats.
      continue;
    }
    const auto twin = server().create_database();
    ASSERT_EQ(client("psql", twin, {"-c", table}).status, 0);
    const auto twin_id = save_and_connect(
        *driver_, {{"name", twin}, {"type", "postgresql"}, {"config", postgres_config(server(), twin)}});
    auto imported = import_call(*driver_, twin_id, std::nullopt, "doc", format, file);
    EXPECT_EQ(imported.value("errors", Json::array()), Json::array()) << imported.dump();
    EXPECT_EQ(stored(twin), source) << "imported by us\n" << slurp(file);
    if (format == "sql") {
      const auto replayed = server().create_database();
      ASSERT_EQ(client("psql", replayed, {"-c", table}).status, 0);
      auto replay = client("psql", replayed, {"-f", file.string()});
      ASSERT_EQ(replay.status, 0) << replay.err;
      EXPECT_EQ(stored(replayed), source) << "replayed by psql";
    }
  }

  // A chosen column read through the same cast.
  const auto chosen = home_.path() / "chosen.json";
  // The columns are asked for in the reverse of the table's order, with the key last, so the cast
  // has to follow the column's name and not its position.
  auto picked = driver_->call("exports_table", Json{{"connectionId", id_}, {"databaseName", database()},
                                                   {"table", "doc"}, {"format", "json"},
                                                   {"options", {{"filePath", chosen.string()},
                                                                {"selectedColumns", {"x", "id"}}}}});
  ASSERT_TRUE(picked.ok) << picked.value.dump();
  std::map<int, Json> by_id;
  // The map puts the rows in id order, so the check does not depend on the order in the file.
  for (const auto& row : Json::parse(slurp(chosen))) by_id[row["id"].get<int>()] = row["x"];
  Json picked_values = Json::array();
  for (const auto& [id, x] : by_id) picked_values.push_back(x);
  EXPECT_EQ(picked_values, expected) << slurp(chosen);

  const auto whole = home_.path() / "db.sql";
  auto d = driver_->call("exports_database", Json{{"connectionId", id_}, {"databaseName", database()},
                                                 {"options", {{"filePath", whole.string()}}}});
  ASSERT_TRUE(d.ok) << d.value.dump();
  // No table is created first: the database export has to bring its own.
  const auto empty = server().create_database();
  auto replay = client("psql", empty, {"-f", whole.string()});
  ASSERT_EQ(replay.status, 0) << replay.err;
  EXPECT_EQ(stored(empty), source) << "the database export replayed";
}

// ---- MariaDB ----

constexpr const char* kMariaTable =
    "CREATE TABLE every (id INT PRIMARY KEY, ti TINYINT, si SMALLINT UNSIGNED, mi MEDIUMINT, i INT, "
    "bi BIGINT, bu BIGINT UNSIGNED, d DECIMAL(65,30), fl FLOAT, db DOUBLE, flag BOOLEAN, b1 BIT(1), b64 BIT(64), "
    "ch CHAR(3), vc VARCHAR(20), t TEXT, bn BINARY(3), vb VARBINARY(8), bl BLOB, day DATE, local DATETIME(6), "
    "at TIMESTAMP(6) NULL, span TIME(6), yr YEAR, e ENUM('a','it''s','😀'), st SET('x','y','😀'), doc JSON, "
    "u UUID, a4 INET4, a6 INET6, pt POINT) CHARACTER SET utf8mb4";

// Values match columns by position; MariaDB refuses a row whose count differs. The b64 bits and
// the bu value are both 2^64 - 1, above any signed 64-bit integer, and -0.30000000000000004 needs
// all 17 digits to come back as the same double. MariaDB keeps JSON as text, so the key order b, a
// and the 23-digit number must survive as written.
constexpr const char* kMariaRows = R"SQL(INSERT INTO every VALUES
  (1, -128, 65535, -8388608, 2147483647, -9223372036854775808, 18446744073709551615,
   '12345678901234567890123456789012345.123456789012345678901234567890', -3.40282e38, -0.30000000000000004,
   TRUE, b'1', b'1111111111111111111111111111111111111111111111111111111111111111', 'a', 'ü日本😀',
   CONCAT('tab', CHAR(9), 'nul', CHAR(0), 'q"''\\'), 0x00ff00, 0x0d0a5c27, 0x00ff, '9999-12-31',
   '9999-12-31 23:59:59.999999', '2038-01-19 03:14:07.999999', '838:59:59.000000', 2155, '😀', 'x,😀',
   '{"b": 1, "a": 12345678901234567890123}', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '255.255.255.255',
   '::ffff:1.2.3.4', ST_GeomFromText('POINT(1.5 -2)')),
  (2, 127, 0, 8388607, -2147483648, 9223372036854775807, 0, -0.000000000000000000000000000001, 1.17549e-38,
   1.7976931348623157e308, FALSE, b'0', b'0', '', '', '', 0x000000, '', '', '1000-01-01',
   '1000-01-01 00:00:00.000000', '1970-01-01 00:00:01.000000', '-838:59:59.000000', 1901, 'it''s', '',
   '[]', '00000000-0000-0000-0000-000000000000', '0.0.0.0', '::', ST_GeomFromText('POINT(0 0)')),
  (3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
   NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL))SQL";

class MariadbRoundTrip : public MariadbTest {
 protected:
  void SetUp() override {
    MariadbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    id_ = save_and_connect(driver_,
                           {{"name", "maria"}, {"type", "mariadb"}, {"config", mariadb_config(server(), database())}});
  }

  ChildResult client(const std::string& program, const std::string& db, std::vector<std::string> extra,
                     const std::string& input = {}) {
    // --no-defaults is only accepted as the first option. The password is joined to -p because a
    // separate word would be taken for the database name. utf8mb4 is needed for the four-byte
    // emoji in the rows.
    std::vector<std::string> argv{"/usr/bin/" + program, "--no-defaults", "--protocol=socket",
                                  "--socket=" + server().socket_path().string(), "-u", server().user(),
                                  "-p" + server().password(), "--default-character-set=utf8mb4"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The database is positional and comes after the options; for mariadb-dump the word after it
    // is the table, so the order of these two pushes matters.
    argv.push_back(db);
    if (program == "mariadb-dump") argv.push_back("every");
    return tool(argv, home_.path(), input);
  }

  // The rows as mariadb-dump writes them: binary columns in hex, instants in UTC.
  std::string dump(const std::string& db) {
    // Skipping comments removes the dump's own date and database name, which would differ between
    // source and twin. One INSERT per row lets differences name the row by its line, and ordering
    // by the primary key makes the result independent of insertion order.
    auto d = client("mariadb-dump", db, {"--no-create-info", "--skip-comments", "--skip-extended-insert",
                                         "--hex-blob", "--tz-utc", "--order-by-primary"});
    EXPECT_EQ(d.status, 0) << d.err;
    return d.out;
  }

  std::string empty_twin() {
    const auto db = server().create_database();
    auto made = client("mariadb", db, {"-e", kMariaTable});
    EXPECT_EQ(made.status, 0) << made.err;
    return db;
  }

  // driver_ is built from home_.path() in its initializer, and members are built in declaration
  // order, so home_ must stay above it.
  TempDir home_;
  HeadlessClient driver_{home_.path()};
  std::string id_;
};

TEST_F(MariadbRoundTrip, EveryTypeSurvivesEachFormatOfOursAndTheEnginesReplay) {
  exec(kMariaTable);
  exec(kMariaRows);
  const auto source = dump(database());
  // Row 3 on an INSERT of its own shows that the rows went in and that the dump holds one
  // statement per row.
  ASSERT_NE(source.find("INSERT INTO `every` VALUES (3,NULL"), std::string::npos) << source;

  for (const std::string format : {"csv", "json", "sql"}) {
    SCOPED_TRACE(format);
    const auto file = home_.path() / ("every." + format);
    auto exported = driver_.call("exports_table", Json{{"connectionId", id_}, {"databaseName", database()},
                                                      {"table", "every"}, {"format", format},
                                                      {"options", {{"filePath", file.string()}}}});
    ASSERT_TRUE(exported.ok) << exported.value.dump();

    const auto twin = empty_twin();
    // One connection serves each twin here, because the request names the target database.
    auto imported = import_call(driver_, id_, twin, "every", format, file);
    EXPECT_EQ(imported.value("errors", Json::array()), Json::array()) << imported.dump();
    if (format != "sql") {
      EXPECT_EQ(imported["rowsImported"], 3) << imported.dump();
    }
    EXPECT_EQ(differences(dump(twin), source), "") << "imported by us";

    if (format == "sql") {
      const auto replayed = empty_twin();
      // The file goes in through the client's standard input. In batch mode the client stops at
      // the first failing statement with a non-zero status, so the assertion below covers the
      // whole script.
      auto replay = client("mariadb", replayed, {}, slurp(file));
      ASSERT_EQ(replay.status, 0) << replay.err << slurp(file);
      EXPECT_EQ(differences(dump(replayed), source), "") << "replayed by mariadb";
    }
  }

  const auto whole = home_.path() / "db.sql";
  auto d = driver_.call("exports_database", Json{{"connectionId", id_}, {"databaseName", database()},
                                                {"options", {{"filePath", whole.string()}}}});
  ASSERT_TRUE(d.ok) << d.value.dump();
  const auto empty = server().create_database();
  // This database has no table, so the replay also tests the CREATE TABLE in the export.
  auto replay = client("mariadb", empty, {}, slurp(whole));
  ASSERT_EQ(replay.status, 0) << replay.err << slurp(whole);
  EXPECT_EQ(differences(dump(empty), source), "") << "the database export replayed";
}

// A table without rows still writes its header in CSV.
TEST_F(PgRoundTrip, EmptyTableCsvNamesItsColumns) {
  exec("CREATE TABLE bare (id int, \"two words\" text)");
  const auto file = home_.path() / "bare.csv";
  auto r = driver_->call("exports_table", Json{{"connectionId", id_}, {"databaseName", database()},
                                              {"table", "bare"}, {"format", "csv"},
                                              {"options", {{"filePath", file.string()}}}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  // The comparison is exact: header, CRLF and nothing after it. The quotes around "two words"
  // belong to SQL and are not part of the name, and a space alone needs no quoting in CSV.
  EXPECT_EQ(slurp(file), "id,two words\r\n");
}

TEST_F(MariadbRoundTrip, EmptyTableCsvNamesItsColumns) {
  // MariaDB quotes the name with backticks, and these must not reach the header either: the file
  // is the same as PostgreSQL's.
  exec("CREATE TABLE bare (id INT, `two words` TEXT)");
  const auto file = home_.path() / "bare.csv";
  auto r = driver_.call("exports_table", Json{{"connectionId", id_}, {"databaseName", database()},
                                             {"table", "bare"}, {"format", "csv"},
                                             {"options", {{"filePath", file.string()}}}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(slurp(file), "id,two words\r\n");
}

}  // namespace
}  // namespace quorvelin::testing

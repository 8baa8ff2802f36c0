/*
 * Checks the export writers byte for byte: a test builds columns and rows in memory, writes a file
 * into a temporary directory and compares its content with an exact string. Streamed exports take
 * the path open, append per chunk, finish, and the target is read after finish since that call
 * moves the file into place. Whole-result exports are single calls, steered by a progress callback
 * and a cancellation flag. Other tests need no file: they give CSV records, SQL literals, table
 * names, schema ordering and request parsing their input directly and compare the result or the
 * error code and message.
 */
#include "services/export/writers.h"

#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/error/app_error.h"
#include "services/export/export_service.h"
#include "services/export/schema_script.h"
#include "support/child_process.h"
#include "support/test_env.h"

namespace quorvelin::services::exports {
namespace {

using domain::JsonValue;
using domain::QueryResult;
using domain::ResultColumn;
using domain::RowPage;
using testing::TempDir;

// Reads in binary mode so that "\r\n", NUL and bytes that are not UTF-8 reach the comparison
// unchanged. A file that can't be opened also gives an empty string, so a test that expects an
// empty file has to check its existence separately.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets the name and nothing else; the other column fields keep their defaults, so no test here
// goes through handling chosen by a column's type.
std::vector<ResultColumn> cols(std::initializer_list<const char*> names) {
  std::vector<ResultColumn> out;
  for (auto* n : names) {
    ResultColumn c;
    c.name = n;
    out.push_back(std::move(c));
  }
  return out;
}

// Each inner list is one row, its values in the order of the columns passed beside it.
RowPage page(const std::vector<std::vector<JsonValue>>& rows) {
  RowPage p;
  for (const auto& r : rows) p.append_json_row(r);
  return p;
}

// One-column rows holding 1 to n. Each value equals its row's position, so a test can tell from
// the text where a statement or a cancelled file ends.
RowPage numbered(std::size_t n) {
  RowPage p;
  for (std::size_t i = 1; i <= n; ++i) {
    p.append_int64(static_cast<std::int64_t>(i));
    p.end_row();
  }
  return p;
}

// Counts matches that don't overlap. `needle` must not be empty: the search would then stay at the
// same position and never end.
std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// One flag for every export that must run to its end; being const, it can't be set by one test and
// stop the writer of another.
const std::atomic<bool> kNoCancel{false};

TEST(CsvDialect, OptionsGiveSeparatorQuoteAndTerminator) {
  struct Case {
    CsvExportOptions options;
    char delimiter;
    char quote;
    std::string terminator;
    bool headers;
  };
  // Only the first character of a delimiter or quote option counts, so ";;" gives ';', and an
  // empty delimiter falls back to the comma. The two characters backslash and t stand for a tab,
  // as does a real tab. Line breaks are known only in their spelled form: "\\n" gives a line feed,
  // while a real line feed is not recognised and leaves "\r\n".
  const Case cases[] = {
      {{}, ',', '"', "\r\n", true},
      {{.delimiter = ";;"}, ';', '"', "\r\n", true},
      {{.delimiter = "\\t"}, '\t', '"', "\r\n", true},
      {{.delimiter = "\t"}, '\t', '"', "\r\n", true},
      {{.delimiter = ""}, ',', '"', "\r\n", true},
      {{.quote_char = "'x"}, ',', '\'', "\r\n", true},
      {{.line_break = "\\n"}, ',', '"', "\n", true},
      {{.line_break = "\\r"}, ',', '"', "\r", true},
      {{.line_break = "\\r\\n"}, ',', '"', "\r\n", true},
      {{.line_break = "\n"}, ',', '"', "\r\n", true},
      {{.include_headers = false}, ',', '"', "\r\n", false},
  };
  for (const auto& c : cases) {
    // The "-" keeps an absent option apart from one that is present but empty.
    SCOPED_TRACE(c.options.delimiter.value_or("-") + "|" + c.options.line_break.value_or("-"));
    auto d = csv_dialect_of(c.options);
    EXPECT_EQ(d.delimiter, c.delimiter);
    EXPECT_EQ(d.quote, c.quote);
    EXPECT_EQ(d.terminator, c.terminator);
    EXPECT_EQ(d.headers, c.headers);
  }
}

TEST(CsvDialect, OptionsOfTheWrongShapeAreNoOptions) {
  // A known key of the wrong type discards the whole object, not just that key; an unknown key
  // such as "other" is ignored.
  EXPECT_FALSE(parse_csv_export_options(JsonValue("x")));
  EXPECT_FALSE(parse_csv_export_options(JsonValue::parse(R"({"delimiter": 5})")));
  EXPECT_FALSE(parse_csv_export_options(JsonValue::parse(R"({"includeHeaders": "no"})")));
  auto ok = parse_csv_export_options(JsonValue::parse(R"({"delimiter": ";", "other": 1})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->delimiter, ";");
}

TEST(CsvRecords, QuotedOnlyWhenNeededAndEmptyRecordsStayVisible) {
  struct Case {
    std::vector<std::string_view> fields;
    std::string expected;
  };
  // Separator, quote, CR and LF call for quotes; a tab or a backslash doesn't. A record of one
  // empty field, or of none, is written as "" because a bare one would be a blank line that
  // readers may skip. Two empty fields need no quotes, since the comma already shows the record.
  const Case cases[] = {
      {{"a", "b"}, "a,b\r\n"},
      {{"a,b", "c"}, "\"a,b\",c\r\n"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\"\r\n"},
      {{"two\nlines", "cr\rx"}, "\"two\nlines\",\"cr\rx\"\r\n"},
      {{"tab\there", "back\\slash"}, "tab\there,back\\slash\r\n"},
      {{""}, "\"\"\r\n"},
      {{}, "\"\"\r\n"},
      {{"", ""}, ",\r\n"},
  };
  for (const auto& c : cases) {
    // A new writer for each case: a writer fixes its width at the first record, and the cases
    // differ in their number of fields.
    CsvRecordWriter writer{CsvDialect{}};
    std::string out;
    writer.write(out, c.fields);
    EXPECT_EQ(out, c.expected);
  }
}

// Fields are scanned several bytes at a time: a byte that needs quotes is found
// at every offset of long fields, under the default dialect and another one, and
// bytes that only resemble it (other separators, high bytes) are left bare.
TEST(CsvRecords, ASpecialByteAtAnyOffsetQuotesTheField) {
  // Swaps both special characters, so a scan tied to comma and double quote fails here. CR and LF
  // stay special although this dialect ends its records with "\n" alone.
  const CsvDialect semicolon{';', '\'', "\n", false};
  for (const CsvDialect& dialect : {CsvDialect{}, semicolon}) {
    const std::string specials = std::string{dialect.delimiter, dialect.quote} + "\r\n";
    // Lengths up to 19 give short fields as well as ones with a remainder after whole blocks: with
    // blocks of eight bytes, for example, 19 is two blocks and three bytes over.
    for (std::size_t length = 1; length <= 19; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        for (char special : specials) {
          std::string field(length, 'x');
          field[at] = special;
          CsvRecordWriter writer{dialect};
          std::string out;
          writer.write(out, {field});
          ASSERT_EQ(out.front(), dialect.quote) << length << " " << at << " " << int(special);
        }
        std::string bare(length, 'y');
        // The separator of the other dialect is ordinary text here. The high byte is put directly
        // after it, so a block comparison that lets one byte's result spill into its neighbour
        // would add quotes and fail.
        bare[at] = dialect.delimiter == ',' ? ';' : ',';
        if (at + 1 < length) bare[at + 1] = '\xAC';  // 0x2C with the high bit set
        CsvRecordWriter writer{dialect};
        std::string out;
        writer.write(out, {bare});
        EXPECT_EQ(out, bare + dialect.terminator);
      }
    }
  }
}

TEST(CsvRecords, ARecordOfAnotherWidthFails) {
  CsvRecordWriter writer{CsvDialect{}};
  std::string out;
  // This first record sets the width to 2; the one-field record after it is refused with both
  // counts in the message.
  writer.write(out, {"a", "b"});
  try {
    writer.write(out, {"a"});
    FAIL() << "a narrower record was written";
  } catch (const lib::AppError& e) {
    EXPECT_EQ(e.code(), "EXPORT_001");
    EXPECT_EQ(e.message(), "found record with 1 fields, but the previous record has 2 fields");
  }
}

TEST(SqlLiterals, QuotingFollowsTheEngine) {
  const auto mysql = sql_style_of_engine_name("MariaDB");
  const auto pg = sql_style_of_engine_name("PostgreSQL");
  const auto sqlite = sql_style_of_engine_name("SQLite");
  const auto clickhouse = sql_style_of_engine_name("clickhouse");
  const auto unknown = sql_style_of_engine_name(std::nullopt);
  struct Case {
    JsonValue value;
    SqlStyle style;
    std::string expected;
  };
  // Where backslashes are escapes, both characters must be doubled: a\'b with only its quote
  // doubled would become 'a\''b', where \' is an escaped quote and the next quote ends the string
  // early. SQLite has no such escapes, so CR and NUL leave the literal as char(13) and char(0)
  // joined by ||, in parentheses to stay one value. Empty pieces are left out: a lone CR gives
  // (char(13)), without '' beside it. PostgreSQL keeps a CR as it is.
  const Case cases[] = {
      {nullptr, sqlite, "NULL"},
      {"it's", sqlite, "'it''s'"},
      {"O'Brien", pg, "'O''Brien'"},
      {"C:\\temp\\new", sqlite, "'C:\\temp\\new'"},
      {"C:\\temp\\new", mysql, "'C:\\\\temp\\\\new'"},
      {"a\\'b", mysql, "'a\\\\''b'"},
      {"C:\\temp\\new", clickhouse, "'C:\\\\temp\\\\new'"},
      {"a\\'b", clickhouse, "'a\\\\''b'"},
      {true, sqlite, "1"},
      {false, mysql, "0"},
      {true, pg, "TRUE"},
      {false, pg, "FALSE"},
      {42, unknown, "42"},
      {-7, unknown, "-7"},
      {2.5, unknown, "2.5"},
      {1e300, unknown, "1e+300"},
      {JsonValue::parse(R"({"k": "it's", "n": [1, 2]})"), sqlite, "'{\"k\":\"it''s\",\"n\":[1,2]}'"},
      // A NUL or a CR survives a client that reads the script by lines.
      {std::string("a\0b", 3), mysql, "'a\\0b'"},
      {"cr\r\nlf", mysql, "'cr\\r\nlf'"},
      {"cr\r\nlf", clickhouse, "'cr\\r\nlf'"},
      {std::string("it's\0", 5), sqlite, "('it''s' || char(0))"},
      {"\r\nx\r", sqlite, "(char(13) || '\nx' || char(13))"},
      {"\r", sqlite, "(char(13))"},
      {"cr\r\nlf", pg, "'cr\r\nlf'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(sql_literal(c.value, c.style), c.expected);
  }
}

TEST(CsvRecords, AnEmptyValueIsQuotedAndNoValueIsBare) {
  CsvRecordWriter writer{CsvDialect{}};
  std::string out;
  // The middle field is marked as holding no value and stays bare; the first is just as empty but
  // marked as a value, so it's written as "".
  const std::vector<bool> values{true, false, true};
  writer.write(out, {"", "", "x"}, &values);
  EXPECT_EQ(out, "\"\",,x\r\n");
}

TEST(SchemaScript, ReferencedTablesComeFirstAndCyclesKeepTheirOrder) {
  struct Case {
    std::size_t count;
    std::vector<std::pair<std::size_t, std::size_t>> edges;
    std::vector<std::size_t> expected;
  };
  // An edge {a, b} puts b before a: {0, 2} among three tables gives 2, 0, 1, with the unrelated
  // table 1 after them. In the cycle both edges can't hold; the result 1, 0 satisfies {0, 1} and
  // gives up {1, 0}. A table that refers to itself and an edge from index 5 when there are only
  // two tables change nothing.
  const Case cases[] = {
      {3, {}, {0, 1, 2}},
      {3, {{0, 2}}, {2, 0, 1}},
      {3, {{0, 1}, {1, 2}}, {2, 1, 0}},
      {2, {{0, 1}, {1, 0}}, {1, 0}},
      {2, {{0, 0}, {5, 1}}, {0, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(schema_script::referenced_first(c.count, c.edges), c.expected);
  }
  // Trailing semicolons and white space are removed together, across lines, before a single
  // semicolon is put back.
  EXPECT_EQ(schema_script::closed_statement("CREATE TABLE t (a int);\n ;\n"), "CREATE TABLE t (a int);");
  // The statement already contains $qv$, which would end a body quoted with that tag, so the next
  // tag $qv1$ is used. Catching duplicate_object lets the script run again where the type exists.
  EXPECT_EQ(schema_script::pg_once("CREATE TYPE a AS ENUM ('$qv$');"),
            "DO $qv1$ BEGIN CREATE TYPE a AS ENUM ('$qv$'); EXCEPTION WHEN duplicate_object THEN NULL; END $qv1$;");
}

TEST(SqlLiterals, EngineNamesPickTheIdentifierQuoting) {
  // The closing quote character of the engine is doubled within a name. A dot splits schema from
  // table for Redshift and MSSQL, but is part of the name for SQLite and Oracle; PostgreSQL
  // without a schema gets "public".
  EXPECT_EQ(sql_table_reference(sql_style_of_engine_name("MySQL"), std::nullopt, "we`ird"), "`we``ird`");
  EXPECT_EQ(sql_table_reference(sql_style_of_engine_name("PostgreSQL"), std::nullopt, "query_result"),
            "\"public\".\"query_result\"");
  EXPECT_EQ(sql_table_reference(sql_style_of_engine_name("Redshift"), std::nullopt, "s.t\"x"), "\"s\".\"t\"\"x\"");
  EXPECT_EQ(sql_table_reference(sql_style_of_engine_name("SQLite"), std::nullopt, "a.b"), "\"a.b\"");
  EXPECT_EQ(sql_table_reference(sql_style_of_engine_name("MSSQL"), std::nullopt, "dbo.t]x"), "[dbo].[t]]x]");
  EXPECT_EQ(sql_table_reference(sql_style_of_engine_name("Oracle"), std::nullopt, "a.b"), "\"a.b\"");
}

// googletest builds a new fixture object for each test, so each has a directory of its own. The
// check for leftover temporary files counts directory entries and relies on that.
class WriterFiles : public ::testing::Test {
 protected:
  std::string path(const char* name) { return (dir_.path() / name).string(); }
  TempDir dir_;
};

TEST_F(WriterFiles, CsvMapsEachChunkOntoTheFirstHeader) {
  WriterSpec spec{ExportFormat::Csv, path("a.csv"), CsvExportOptions{.line_break = "\\n"}, "t", {}, std::nullopt};
  // These names fix the header and the field order for the whole file. Later chunks are matched by
  // column name: the row x, 3 under extra, id loses x and becomes "3,", its missing name left bare
  // like a NULL.
  auto writer = ExportWriter::open(spec, {"id", "name"});
  writer->append(cols({"id", "name"}), page({{1, "a,b"}, {nullptr, ""}}), kNoCancel);
  // A later chunk without "name" and with a column the header never had.
  writer->append(cols({"extra", "id"}), page({{"x", 3}}), kNoCancel);
  writer->finish();
  // NULL is a bare empty field, an empty text a quoted one.
  EXPECT_EQ(slurp(spec.path), "id,name\n1,\"a,b\"\n,\"\"\n3,\n");
}

TEST_F(WriterFiles, JsonRowsArePrettyObjectsAndDuplicateNamesKeepTheLastValue) {
  WriterSpec spec{ExportFormat::Json, path("a.json"), std::nullopt, "t", {}, std::nullopt};
  // Opened without columns on purpose: the keys of JSON rows come from the columns given to each
  // append.
  auto writer = ExportWriter::open(spec, {});
  RowPage rows;
  // Cells go in by column order, and id occurs twice with 1 and then 2. The object keeps the key's
  // first position but the last value, so it starts with "id": 2.
  rows.append_int64(1);
  rows.append_text("tab\there \"q\" \x01");
  rows.append_raw_json(R"({"a":[1,{}],"b":{}})");
  rows.append_int64(2);
  rows.end_row();
  writer->append(cols({"id", "text", "doc", "id"}), rows, kNoCancel);
  // A row without columns still counts as a row and is written as {}.
  writer->append(cols({}), numbered(1), kNoCancel);
  writer->finish();
  EXPECT_EQ(slurp(spec.path),
            "[\n{\n  \"id\": 2,\n  \"text\": \"tab\\there \\\"q\\\" \\u0001\",\n  \"doc\": {\n    \"a\": [\n      1,\n"
            "      {}\n    ],\n    \"b\": {}\n  }\n},\n{}\n]");
}

// Numbers inside an array or object cell (a ClickHouse Array(Decimal(38, 4)), a
// Map of UInt256) keep every digit; they are never read as doubles.
TEST_F(WriterFiles, JsonNestedCellsKeepTheirNumbersAsWritten) {
  WriterSpec spec{ExportFormat::Json, path("n.json"), std::nullopt, "t", {}, std::nullopt};
  auto writer = ExportWriter::open(spec, {});
  RowPage rows;
  // Twenty significant digits are more than a double can hold, so a detour through one would
  // change the text. Only the spacing may differ from the input.
  rows.append_raw_json("[1234567890123456.7891, -0.00000000000000000001]");
  // The string holds a comma, an escaped quote and a bracket; indenting must not take them for
  // structure.
  rows.append_raw_json(R"({"k" : 115792089237316195423570985008687907853269984665640564039457584007913129639935, "s":"a,\"]"})");
  rows.append_raw_json("12345678901234567890123.5");
  rows.end_row();
  writer->append(cols({"a", "m", "n"}), rows, kNoCancel);
  writer->finish();
  EXPECT_EQ(slurp(spec.path),
            "[\n{\n  \"a\": [\n    1234567890123456.7891,\n    -0.00000000000000000001\n  ],\n  \"m\": {\n    \"k\": "
            "115792089237316195423570985008687907853269984665640564039457584007913129639935,\n    \"s\": \"a,\\\"]\"\n  },\n"
            "  \"n\": 12345678901234567890123.5\n}\n]");
}

TEST_F(WriterFiles, WholeResultJsonCancelledEndsRightAfterTheLastObject) {
  QueryResult result;
  result.columns = cols({"n"});
  result.rows = numbered(250);
  std::atomic<bool> cancel{false};
  // The first report comes at row 100 and sets the flag, so row 101 is not written. The assignment
  // would clear it again at any other count, but the writer stops before such a report.
  export_json(path("c.json"), result, "t", [&](const ExportProgress& p) { cancel = p.rows_exported == 100; }, cancel);
  const auto text = slurp(path("c.json"));
  ASSERT_GE(text.size(), 2u);
  // A cancelled file closes directly after the last object, without the line break a complete one
  // has before its bracket, and still parses.
  EXPECT_EQ(text.substr(text.size() - 2), "}]");
  auto parsed = JsonValue::parse(text);
  ASSERT_EQ(parsed.size(), 100u);
  EXPECT_EQ(parsed.back()["n"], 100);
  std::atomic<bool> set{true};
  // With the flag set beforehand no row is written and the file is "[]"; an empty result that ran
  // to its end gives "[\n]".
  export_json(path("d.json"), result, "t", {}, set);
  EXPECT_EQ(slurp(path("d.json")), "[]");
}

TEST_F(WriterFiles, WholeResultProgressEveryHundredRowsAndAtTheEnd) {
  QueryResult result;
  result.columns = cols({"n"});
  result.rows = numbered(250);
  std::vector<std::uint64_t> csv;
  export_csv(path("p.csv"), std::nullopt, result, "t", [&](const ExportProgress& p) { csv.push_back(p.rows_exported); },
             kNoCancel);
  // 250 is no multiple of 100 and is reported because it's the last row.
  EXPECT_EQ(csv, (std::vector<std::uint64_t>{100, 200, 250}));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sql;
  write_sql(path("p.sql"), "t", sql_style_of_engine_name("SQLite"), std::nullopt, result,
            [&](const ExportProgress& p) { sql.emplace_back(p.rows_exported, p.total_rows.value_or(0)); }, kNoCancel);
  EXPECT_EQ(sql, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{250, 250}}));
}

TEST_F(WriterFiles, SqlGroupsThousandRowsAndEachChunkStartsItsOwnStatements) {
  QueryResult result;
  result.columns = cols({"n"});
  result.rows = numbered(2500);
  // Only the semicolons at the very end of the DDL are dropped, here two, and one is added back.
  // The line break before them stops the removal, so the semicolon of the statement itself stays
  // and a line with a lone ";" follows it.
  write_sql(path("w.sql"), "t", sql_style_of_engine_name("SQLite"), std::string("CREATE TABLE t(n);\n;;"), result, {},
            kNoCancel);
  const auto whole = slurp(path("w.sql"));
  EXPECT_EQ(whole.rfind("DROP TABLE IF EXISTS \"t\";\nCREATE TABLE t(n);\n;\n\nINSERT INTO \"t\" (\"n\") VALUES\n(1),\n(2),",
                        0),
            0u)
      << whole.substr(0, 120);
  // 2500 rows make groups of 1000, 1000 and 500.
  EXPECT_EQ(count_of(whole, "INSERT INTO"), 3u);
  EXPECT_NE(whole.find("(1000);\nINSERT INTO \"t\" (\"n\") VALUES\n(1001),"), std::string::npos);
  EXPECT_NE(whole.find("(2500);\n"), std::string::npos);

  WriterSpec spec{ExportFormat::Sql, path("s.sql"), std::nullopt, "t", sql_style_of_engine_name("MySQL"), std::nullopt};
  auto writer = ExportWriter::open(spec, {"n"});
  // 900 rows would fit into one group, yet each append closes its own statement, which gives
  // three.
  for (int chunk = 0; chunk < 3; ++chunk) writer->append(cols({"n"}), numbered(300), kNoCancel);
  // A chunk without rows must not leave an INSERT head with no values behind it.
  writer->append(cols({"n"}), RowPage{}, kNoCancel);
  writer->finish();
  const auto streamed = slurp(spec.path);
  EXPECT_EQ(count_of(streamed, "INSERT INTO `t` (`n`) VALUES\n"), 3u);
  EXPECT_EQ(count_of(streamed, ";\n"), 3u);
}

TEST_F(WriterFiles, EmptyResultsStillMakeValidFiles) {
  const QueryResult empty;
  export_csv(path("e.csv"), std::nullopt, empty, "t", {}, kNoCancel);
  // A result without columns still gets a header record, written as "" like any record without
  // fields.
  EXPECT_EQ(slurp(path("e.csv")), "\"\"\r\n");
  export_csv(path("h.csv"), CsvExportOptions{.include_headers = false}, empty, "t", {}, kNoCancel);
  EXPECT_EQ(slurp(path("h.csv")), "");
  export_json(path("e.json"), empty, "t", {}, kNoCancel);
  EXPECT_EQ(slurp(path("e.json")), "[\n]");
  write_sql(path("e.sql"), "t", {}, std::nullopt, empty, {}, kNoCancel);
  // Needed beside the next check, as a missing file would also read as empty.
  EXPECT_TRUE(std::filesystem::exists(path("e.sql")));
  EXPECT_EQ(slurp(path("e.sql")), "");
}

TEST_F(WriterFiles, TextThatIsNotUtf8) {
  RowPage rows;
  // The literal is split because B is a hex digit and would otherwise be read as part of the \x
  // escape.
  rows.append_text("A\xFF" "B");
  rows.end_row();
  struct Case {
    ExportFormat format;
    std::string expected;
  };
  // CSV and SQL pass the byte through. JSON gives a readable text together with the exact bytes in
  // Base64: 41 FF 42 becomes Qf9C.
  const Case cases[] = {
      {ExportFormat::Csv, "v\r\nA\xFF" "B\r\n"},
      {ExportFormat::Sql, "INSERT INTO \"t\" (\"v\") VALUES\n('A\xFF" "B');\n"},
      // JSON strings hold only UTF-8: the text goes marked with its bytes.
      {ExportFormat::Json, "[\n{\n  \"v\": {\"$text\": \"A\xEF\xBF\xBD" "B\", \"$bytes\": \"Qf9C\"}\n}\n]"},
  };
  for (const auto& c : cases) {
    const auto target = path("raw.out");
    WriterSpec spec{c.format, target, std::nullopt, "t", sql_style_of_engine_name("SQLite"), std::nullopt};
    auto writer = ExportWriter::open(spec, {"v"});
    writer->append(cols({"v"}), rows, kNoCancel);
    writer->finish();
    EXPECT_EQ(slurp(target), c.expected);
  }
  // Excel readers refuse a workbook with such bytes: the cell gets U+FFFD.
  WriterSpec spec{ExportFormat::Excel, path("raw.xlsx"), std::nullopt, "t", {}, std::nullopt};
  auto writer = ExportWriter::open(spec, {"v"});
  writer->append(cols({"v"}), rows, kNoCancel);
  writer->finish();
  // The note counts texts, not replaced bytes.
  EXPECT_EQ(writer->notes(), std::vector<std::string>{
                                 "A spreadsheet cell holds only UTF-8: 1 text written with U+FFFD in place of its "
                                 "other bytes"});
  testing::ChildOptions options;
  // The workbook is read back by another library rather than compared as bytes. The value is in
  // A2, below the header row, and ascii() prints U+FFFD as an escape whatever the child's output
  // encoding.
  options.argv = {"/usr/bin/python3", "-c",
                  "import openpyxl,sys; print(ascii(openpyxl.load_workbook(sys.argv[1]).active['A2'].value))",
                  spec.path};
  auto read = testing::run_child(options, dir_.path());
  EXPECT_EQ(read.out, "'A\\ufffdB'\n") << read.err;
}

TEST_F(WriterFiles, AnUnfinishedWriterLeavesTheOldFileAndNoTemporary) {
  for (auto format : {ExportFormat::Csv, ExportFormat::Json, ExportFormat::Sql, ExportFormat::Excel}) {
    const auto target = path("keep.out");
    { std::ofstream(target) << "previous"; }
    {
      // The inner block destroys the writer without finish; until that call the rows must not
      // touch the target.
      WriterSpec spec{format, target, std::nullopt, "t", {}, std::nullopt};
      auto writer = ExportWriter::open(spec, {"n"});
      writer->append(cols({"n"}), numbered(10), kNoCancel);
    }
    EXPECT_EQ(slurp(target), "previous");
    std::size_t entries = 0;
    // The target is the one entry allowed. All formats share it, so a temporary left by an earlier
    // format would be counted too.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++entries;
    EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
  }
}

TEST_F(WriterFiles, AFullDeviceFailsWithTheSystemTextAndStays) {
  struct stat before {};
  // /dev/full is a Linux device on which every write fails for lack of space; elsewhere the test
  // is skipped.
  if (::stat("/dev/full", &before) != 0) GTEST_SKIP() << "no /dev/full";
  WriterSpec spec{ExportFormat::Csv, "/dev/full", std::nullopt, "t", {}, std::nullopt};
  try {
    // All three calls are inside the try, since buffering decides whether the failure shows in
    // append or only in finish.
    auto writer = ExportWriter::open(spec, {"n"});
    writer->append(cols({"n"}), numbered(5000), kNoCancel);
    writer->finish();
    FAIL() << "writing to /dev/full succeeded";
  } catch (const lib::AppError& e) {
    EXPECT_EQ(e.code(), "EXPORT_001");
    EXPECT_EQ(e.message(), "No space left on device");
  }
  struct stat after {};
  // Moving a temporary file onto the target would replace the device by a regular file, so its
  // type and device number must be the same as before.
  ASSERT_EQ(::stat("/dev/full", &after), 0);
  EXPECT_TRUE(S_ISCHR(after.st_mode));
  EXPECT_EQ(after.st_rdev, before.st_rdev);
}

TEST_F(WriterFiles, OutputPathPreparation) {
  EXPECT_THROW(ExportService::prepare_output_path(dir_.path().string()), lib::AppError);
  const auto nested = dir_.path() / "a" / "b" / "out.csv";
  // Creates the missing parent directories; a path that is itself a directory is refused.
  ExportService::prepare_output_path(nested.string());
  EXPECT_TRUE(std::filesystem::is_directory(nested.parent_path()));
  { std::ofstream(dir_.path() / "plain") << "x"; }
  try {
    ExportService::prepare_output_path((dir_.path() / "plain" / "sub" / "out.csv").string());
    FAIL() << "a parent under a file was created";
  } catch (const lib::AppError& e) {
    EXPECT_EQ(e.code(), "EXPORT_001");
    // Compares only the start of the message, because the system's reason follows the colon.
    EXPECT_EQ(e.message().rfind("Cannot create output directory " + (dir_.path() / "plain" / "sub").string() + ": ", 0),
              0u)
        << e.message();
  }
}

// Filters are read and refused as rows_list reads them: dropping one would
// write rows the user filtered out.
TEST(ExportRequests, FiltersAreRefusedAsTheBrowseRefusesThem) {
  struct Case {
    const char* filters;
    const char* message_part;
  };
  // Operators are matched exactly, so lower-case "like" is refused, and a null value counts as a
  // missing one. The shape of the whole list is checked before the values: with the entry 3 in it
  // the error is "Invalid filters", although the first filter also lacks a value.
  const Case cases[] = {
      {R"([{"column": "a", "operator": "like", "value": "x"}])", "Unknown filter operator \"like\""},
      {R"([{"column": "a", "operator": "= 1 OR 1=1 --", "value": 1}])", "Unknown filter operator \"= 1 OR 1=1 --\""},
      {R"([{"column": "a", "operator": "=", "value": null}])", "needs a value"},
      {R"([{"column": "a", "operator": "="}])", "needs a value"},
      {R"([{"column": "a", "operator": "="}, 3])", "Invalid filters: "},
      {R"("a = 1")", "Invalid filters: "},
  };
  for (const auto& c : cases) {
    try {
      build_table_export_request("c", "db", "items", "csv", JsonValue::parse(std::string(R"({"filters": )") + c.filters + "}"));
      ADD_FAILURE() << c.filters;
    } catch (const lib::AppError& e) {
      EXPECT_EQ(e.code(), "VALID_001") << c.filters;
      EXPECT_NE(e.message().find(c.message_part), std::string::npos) << c.filters << ": " << e.message();
    }
  }
  // The list under "values" comes out under "value", and IS NULL is accepted without one.
  auto r = build_table_export_request(
      "c", "db", "items", "csv",
      JsonValue::parse(R"({"filters": [{"column": "a", "operator": "IN", "values": ["x", "y"]},
                                        {"column": "b", "operator": "IS NULL"}]})"));
  ASSERT_TRUE(r.filters);
  EXPECT_EQ(r.filters->dump(),
            R"([{"column":"a","operator":"IN","value":["x","y"]},{"column":"b","operator":"IS NULL"}])");
}

TEST(ExportRequests, OptionsOfTheWrongShapeCountAsAbsent) {
  // The format name may be in upper case. A path that is not a string gives the default name
  // items.csv, and an empty column selection counts as none.
  auto r = build_table_export_request("c", "db", "items", "CSV",
                                      JsonValue::parse(R"({"filePath": 5,
                                                           "selectedColumns": [], "includeSchema": "yes",
                                                           "csvOptions": "x"})"));
  EXPECT_EQ(r.format, ExportFormat::Csv);
  EXPECT_EQ(r.file_path, "items.csv");
  EXPECT_FALSE(r.selected_columns);
  EXPECT_FALSE(r.include_schema);
  EXPECT_FALSE(r.csv_options);
  try {
    build_query_export_request("c", "SELECT 1", "db", "xls", std::nullopt);
    FAIL();
  } catch (const lib::AppError& e) {
    EXPECT_EQ(e.code(), "VALID_008");
    EXPECT_EQ(e.message(), "Unsupported export format");
  }
  auto q = build_query_export_request("c", "SELECT 1", "db", "excel", std::nullopt);
  EXPECT_EQ(q.file_path, "query_export.xlsx");
  // Entries that aren't strings are dropped from the table list while the rest is kept. The number
  // 0 is not a boolean, so includeData keeps its default of true.
  auto d = build_database_export_request("c", "shop", JsonValue::parse(R"({"includeTables": [1, "a"],
                                                                          "includeData": 0})"));
  EXPECT_EQ(d.file_path, "shop_dump.sql");
  EXPECT_EQ(d.include_tables, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(d.include_data);
  // Line breaks become visible escapes, which keeps the text on one comment line; a real one would
  // put DROP TABLE on a line of its own, where it would run as a statement.
  EXPECT_EQ(comment_safe("a\r\nDROP TABLE x; --"), "a\\r\\nDROP TABLE x; --");
}

}  // namespace
}  // namespace quorvelin::services::exports

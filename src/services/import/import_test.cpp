/*
 * Checks how import files are decoded, split into records, turned into bind parameters, previewed
 * and read on a second thread. Most tests run a table of inputs through one helper, which turns
 * exceptions or reader statuses into plain values that can be compared. Several tests compare two
 * routes to one answer: whole text against text cut into pieces, the counting pass against the
 * reader, and a field's direct parameter against the one made through JSON. Preview tests write
 * their inputs into a temporary directory first, and the thread tests use atomics for the counters
 * that both threads touch.
 */
#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/error/app_error.h"
#include "providers/database/utils/sql/import_param_value.h"
#include "services/import/csv_reader.h"
#include "services/import/decode.h"
#include "services/import/import_service.h"
#include "services/import/read_ahead.h"
#include "support/test_env.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace quorvelin::services::imports {
namespace {

using testing::TempDir;

// The pieces a ReadAhead hands over, in order, and the failure after them.
struct Taken {
  std::vector<int> pieces;
  // Stays empty when the pieces simply ran out, so an empty string here means a normal end.
  std::string failure;
};

// Calls `next()` until it gives an empty optional or throws. Pieces taken before a throw stay in
// the result, which lets a test check both the order and the point of failure.
Taken take_all(ReadAhead<int>& ahead) {
  Taken out;
  try {
    while (auto piece = ahead.next()) out.pieces.push_back(*piece);
  } catch (const std::exception& e) {
    out.failure = e.what();
  }
  return out;
}

// Joins code and message with a space so one string comparison checks both. Only `AppError` is
// caught; another exception type escapes and fails the calling test. A call that does not throw
// gives "no error", which matches none of the expected messages.
std::string code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const lib::AppError& e) {
    return e.code() + " " + e.message();
  }
  return "no error";
}

TEST(Decoding, LabelsBomsAndMalformedInput) {
  struct Case {
    std::string bytes;
    std::optional<std::string> label;
    bool strict;
    std::string expected;
  };
  // A byte-order mark wins over the label: FF FE under "latin1" still decodes as UTF-16LE. Without
  // one, "latin1" and "ascii" both read byte 80 as the euro sign, as windows-1252 does. Labels
  // ignore case and surrounding spaces. Inputs with zero bytes are built with an explicit length,
  // because a plain literal would end at the first zero.
  const Case cases[] = {
      {"plain", std::nullopt, false, "plain"},
      {"\xEF\xBB\xBFid,name", std::string("utf-8"), false, "id,name"},
      {"\xEF\xBB\xBFid", std::string("UTF8"), false, "id"},
      {"caf\xE9 \x80", std::string("latin1"), false, "caf\xC3\xA9 \xE2\x82\xAC"},
      {"\x80", std::string("ascii"), false, "\xE2\x82\xAC"},
      {"caf\xE9", std::string(" Windows-1252 "), false, "caf\xC3\xA9"},
      {std::string("\xFF\xFEh\0i\0", 6), std::string("latin1"), false, "hi"},
      {std::string("\xFE\xFF\0h\0i", 6), std::string("utf-16le"), false, "hi"},
      {"\xEF\xBB\xBF\xC3\xA9", std::string("windows-1252"), false, "\xC3\xA9"},
      {"\x82\xA0", std::string("shift_jis"), false, "\xE3\x81\x82"},
      {"\x82", std::string("shift_jis"), false, "\xEF\xBF\xBD"},
      {"abc", std::string("replacement"), false, "\xEF\xBF\xBD"},
      {"", std::string("replacement"), true, ""},
      {"a\x80", std::string("x-user-defined"), false, "a\xEF\x9E\x80"},
      {std::string("\x3D\xD8\x00\xDE", 4), std::string("utf-16le"), false, "\xF0\x9F\x98\x80"},
      {"\xE3\x81\x82\xE3\x81\x84", std::string("utf-8"), false, "\xE3\x81\x82\xE3\x81\x84"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label.value_or("(none)") + " " + c.bytes);
    EXPECT_EQ(decode_bytes(c.bytes, c.label, c.strict), c.expected);
    // A file read piece by piece may cut a byte-order mark, a character or a
    // surrogate pair anywhere: the text is the same.
    for (std::size_t piece : {1, 2, 3}) {
      // A decoder carries state from one piece to the next, so each piece size gets a new one.
      TextDecoder decoder(c.label, c.strict);
      std::string out;
      // `substr` shortens the last piece by itself. In pieces of 1, the surrogate pair 3D D8 00 DE
      // arrives over four calls and must still come out as one character.
      for (std::size_t at = 0; at < c.bytes.size(); at += piece) decoder.decode(c.bytes.substr(at, piece), false, out);
      // The final call flushes what is still held back. A lone shift_jis lead byte 82 can only be
      // judged incomplete here, where it becomes the replacement character. For empty input this
      // is the only call made.
      decoder.decode({}, true, out);
      EXPECT_EQ(out, c.expected) << "pieces of " << piece;
    }
  }
  // An unknown label is refused even when `strict` is false.
  EXPECT_EQ(code_of([] { decode_bytes("x", std::string("klingon"), false); }),
            "IMPORT_002 Unsupported encoding: klingon");
  EXPECT_EQ(code_of([] { decode_bytes("\x82", std::string("shift_jis"), true); }),
            "IMPORT_002 Failed to decode file as shift_jis: invalid byte sequence");
  // The bytes are plain ASCII, yet strict decoding fails: this label selects a decoder that
  // rejects non-empty input whatever it holds. The message repeats the label the caller gave.
  EXPECT_EQ(code_of([] { decode_bytes("abc", std::string("iso-2022-kr"), true); }),
            "IMPORT_002 Failed to decode file as iso-2022-kr: invalid byte sequence");
}

TEST(Decoding, FilesThatCannotBeRead) {
  TempDir dir;
  // The text after the colon is the operating system's wording for the error, so these two
  // expectations depend on the platform.
  EXPECT_EQ(code_of([&] { read_and_decode((dir.path() / "none.csv").string(), std::nullopt, false); }),
            "IMPORT_002 Failed to read file: No such file or directory");
  EXPECT_EQ(code_of([&] { read_and_decode(dir.path().string(), std::nullopt, false); }),
            "IMPORT_002 Failed to read file: Is a directory");
  { std::ofstream(dir.path() / "bad.sql", std::ios::binary) << "SELECT '\xC3';"; }
  // C3 opens a two-byte sequence, but a quote follows it. With no label the bad byte has to be
  // caught by the UTF-8 check that comes after decoding.
  EXPECT_EQ(code_of([&] { read_sql_file((dir.path() / "bad.sql").string(), std::nullopt); }),
            "IMPORT_002 SQL file is not valid UTF-8 after decoding: invalid UTF-8 sequence");
}

struct Read {
  CsvReader::Status status;
  // For a `Bad` status this holds one element, the error text, so that a single comparison covers
  // both kinds of result.
  std::vector<std::string> fields;
};

// Whole, or handed over `piece` bytes at a time.
std::vector<Read> read_all(std::string_view text, char delimiter = ',', char quote = '"', std::size_t piece = 0) {
  // Counts the bytes handed over so far. The reader's callback refers to it, so it has to outlive
  // the reader.
  std::size_t given = 0;
  CsvReader reader = piece == 0 ? CsvReader(text, delimiter, quote)
                                : CsvReader(
                                      [&](std::string& out) {
                                        // False tells the reader that the text is used up. The
                                        // test must come before `substr`, which throws when the
                                        // start lies past the end; `given` can overshoot, as with
                                        // 5 bytes in pieces of 2, where it ends at 6.
                                        if (given >= text.size()) return false;
                                        out.append(text.substr(given, piece));
                                        given += piece;
                                        return true;
                                      },
                                      delimiter, quote);
  std::vector<Read> out;
  std::vector<std::string> fields;
  std::string error;
  while (true) {
    auto status = reader.next(fields, error);
    if (status == CsvReader::Status::End) break;
    // A bad record does not end the loop, since the reader can go on with the next one. `fields`
    // is reused between calls, so its content is copied out here.
    out.push_back({status, status == CsvReader::Status::Bad ? std::vector<std::string>{error} : fields});
  }
  return out;
}

TEST(CsvReading, RecordsQuotesAndLineEnds) {
  using S = CsvReader::Status;
  struct Case {
    std::string text;
    std::vector<Read> expected;
  };
  // CRLF, LF and a lone CR each end a record, and blank lines give none. A record of the wrong
  // width is reported but does not change the expected width: after "a", the record "1,2" is bad
  // and "3" is still accepted. An unterminated quote swallows the rest of the text. Characters
  // after a closing quote are appended to the field, so `"a"b` reads as `ab`.
  const Case cases[] = {
      {"a,b\r\n1,2\n3,4\r5,6", {{S::Record, {"a", "b"}}, {S::Record, {"1", "2"}}, {S::Record, {"3", "4"}},
                                {S::Record, {"5", "6"}}}},
      {"a,b\n\n\n1,2\n\n", {{S::Record, {"a", "b"}}, {S::Record, {"1", "2"}}}},
      {"\"x,\"\"y\"\"\nz\",\" \"\n", {{S::Record, {"x,\"y\"\nz", " "}}}},
      {"a\n1,2\n3\n", {{S::Record, {"a"}},
                       {S::Bad, {"record 2 (line 2): found record with 2 fields, but the previous record has 1 fields"}},
                       {S::Record, {"3"}}}},
      {"a,b\n\"open,1\n", {{S::Record, {"a", "b"}}, {S::Bad, {"record 2 (line 2): unterminated quoted field"}}}},
      {"a\n\xC3\x28\nok\n", {{S::Record, {"a"}}, {S::Bad, {"record 2 (line 2): invalid UTF-8"}}, {S::Record, {"ok"}}}},
      {std::string("a\nx\0y\n", 6), {{S::Record, {"a"}}, {S::Record, {std::string("x\0y", 3)}}}},
      {"a,\n,\n", {{S::Record, {"a", ""}}, {S::Record, {"", ""}}}},
      // Each record's fields are its own, however wide or quoted the one before.
      {"\"long, quoted\",x,\"z\"\n,y,\n", {{S::Record, {"long, quoted", "x", "z"}}, {S::Record, {"", "y", ""}}}},
      {"\"a\"b,c\n\"\",\"\"\"\"\n", {{S::Record, {"ab", "c"}}, {S::Record, {"", "\""}}}},
      // Line ends inside quotes count for the lines of the records after them.
      {"\"a\nb\n\"\"c\"\n1,2\n", {{S::Record, {"a\nb\n\"c"}},
                                 {S::Bad, {"record 2 (line 4): found record with 2 fields, but the previous record has 1 fields"}}}},
  };
  for (const auto& c : cases) {
    // Text handed over in pieces reads as the whole text does, wherever a piece
    // ends: inside a quote pair, between CR and LF, in a character.
    for (std::size_t piece : {0, 1, 2, 3, 5}) {
      SCOPED_TRACE(c.text + " in pieces of " + std::to_string(piece));
      auto got = read_all(c.text, ',', '"', piece);
      // The sizes must agree before the loop below indexes both lists, hence an assertion that
      // stops the test.
      ASSERT_EQ(got.size(), c.expected.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].status, c.expected[i].status) << i;
        EXPECT_EQ(got[i].fields, c.expected[i].fields) << i;
      }
    }
  }
  // A record far longer than a piece.
  const std::string wide = "\"" + std::string(100000, 'q') + "\"\"\",z\r\nnext,1\r\n";
  // The text is 100016 bytes, so pieces of 7 make 14288 calls, nearly all of them inside one
  // quoted field. The three quotes after the run of q are an escaped quote followed by the closing
  // one.
  auto long_record = read_all(wide, ',', '"', 7);
  ASSERT_EQ(long_record.size(), 2u);
  EXPECT_EQ(long_record[0].fields, (std::vector<std::string>{std::string(100000, 'q') + "\"", "z"}));
  EXPECT_EQ(long_record[1].fields, (std::vector<std::string>{"next", "1"}));
  // The delimiter option is the two characters backslash and t, which stand for a tab. The
  // semicolon is then ordinary text.
  auto tabs = read_all("a\tb;c\n", csv_delimiter_of(std::string("\\t")), csv_quote_of(std::nullopt));
  EXPECT_EQ(tabs[0].fields, (std::vector<std::string>{"a", "b;c"}));
  // Of a longer delimiter option only the first character counts. The text has no quotes, so this
  // checks the delimiter alone.
  auto semis = read_all("a;b\n", csv_delimiter_of(std::string(";;")), csv_quote_of(std::string("")));
  EXPECT_EQ(semis[0].fields, (std::vector<std::string>{"a", "b"}));
}

// The counting pass counts without building fields; it must count what the
// reader reads, bad records included, and the first record's width, wherever
// the pieces of the text end.
TEST(CsvReading, CountingAgreesWithTheReader) {
  struct Case {
    std::string text;
    char delimiter = ',';
    char quote = '"';
  };
  // Covers text with no records at all, quotes in the middle of a field, a first record that is
  // itself bad, and other delimiters and quotes.
  const Case cases[] = {
      {""},
      {"\n\r\n\r"},
      {"a"},
      {"a,b\r\n1,2\n3,4\r5,6"},
      {"a,b\n\n\n1,2\n\n"},
      {"\"x,\"\"y\"\"\nz\",\" \"\n1,2\n"},
      {"a,b\n\"unterminated,\n3,4\n"},
      {"a,\"b\n"},
      {"a,b\"c,d\n\"e\"f\"g,h\ni,\"\"\n"},
      {"\"\"\"\",\"\"\n,\n,,\n"},
      {"a\n1,2\n3\n\xff,\xc3\x28\n"},
      {"x\ty\n\"1\t2\"\t3\r\n", '\t'},
      {"'a;b';'c''d'\n'e\nf';g", ';', '\''},
      {"a,b,c\n1,2,3"},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {1, 2, 3, 5, 1000}) {
      SCOPED_TRACE(::testing::Message() << ::testing::PrintToString(c.text) << " in pieces of " << piece);
      // `given` lives inside the lambda, so a copy taken before any call starts at the beginning
      // of the text. The reader and the counting pass both need such a copy; with a shared
      // position the second pass would find nothing left.
      auto source = [&, given = std::size_t{0}](std::string& out) mutable {
        if (given >= c.text.size()) return false;
        out.append(c.text.substr(given, piece));
        given += piece;
        return true;
      };
      CsvReader reader(source, c.delimiter, c.quote);
      std::vector<std::string> fields;
      std::string error;
      std::uint64_t records = 0;
      std::size_t first_width = 0;
      while (reader.next(fields, error) != CsvReader::Status::End) {
        // Bad records are counted too. When the first record is bad, as in `a,"b`, the width is
        // the number of fields the reader left behind, and the counting pass has to report the
        // same number.
        if (records++ == 0) first_width = fields.size();
      }
      const auto counted = count_csv_records(source, c.delimiter, c.quote);
      EXPECT_EQ(counted.records, records);
      EXPECT_EQ(counted.first_width, first_width);
    }
  }
}

TEST(CsvValues, NumbersForNumericColumnsDocumentsForJsonColumns) {
  using nlohmann::ordered_json;
  const std::optional<std::string> none;
  struct Case {
    std::string field;
    std::optional<std::string> type;
    ordered_json expected;
  };
  // The column type decides what a field becomes: "007" is 7 for an integer column but stays text
  // for a text or unknown one. Text that is no number stays as it is, so "12abc" is left for a
  // later step to judge. The long numeric(30,2) value stays a string because a double would lose
  // its last digits.
  const Case cases[] = {
      {"", std::string("text"), nullptr},
      {"007", std::string("integer"), 7},
      {"007", std::string("text"), "007"},
      {"007", none, "007"},
      {"1e3", std::string("double precision"), 1000.0},
      {"12abc", std::string("bigint"), "12abc"},
      {"NaN", std::string("real"), "NaN"},
      {"inf", std::string("float8"), "inf"},
      {"12345678901234567890.12", std::string("numeric(30,2)"), "12345678901234567890.12"},
      // A document column's cell is the document's JSON text, kept as written.
      {"-42", std::string("jsonb"), providers::sql_helpers::json_text_cell("-42")},
      {R"({"b": [1, 2],  "a": 12345678901234567890123, "b": 0})", std::string("json"),
       providers::sql_helpers::json_text_cell(R"({"b": [1, 2],  "a": 12345678901234567890123, "b": 0})")},
      {"[]", std::string("json"), providers::sql_helpers::json_text_cell("[]")},
      {R"("007")", std::string("jsonb"), providers::sql_helpers::json_text_cell(R"("007")")},
      {"not json", std::string("jsonb"), "not json"},
      {"99999999999999999999", std::string("varchar(30)"), "99999999999999999999"},
      {"+5", std::string("int4"), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + " as " + c.type.value_or("(unknown)"));
    EXPECT_EQ(csv_value(c.field, std::nullopt, c.type), c.expected);
  }
  // A float column's "-0" is the negative zero, which the integer 0 would lose.
  for (const char* type : {"Float64", "double precision", "real"}) {
    const auto zero = csv_value("-0", std::nullopt, std::string(type));
    // JSON equality treats the integer 0 and the double -0.0 as equal, so the table above could
    // not tell them apart. The kind and the sign bit are checked instead.
    EXPECT_TRUE(zero.is_number_float() && std::signbit(zero.get<double>())) << type << " " << zero.dump();
  }
  EXPECT_TRUE(csv_value("-0", std::nullopt, std::string("Int64")).is_number_integer());
  // The null string is matched exactly, case included: "NULL" becomes null and "null" stays text.
  EXPECT_EQ(csv_value("NULL", std::string("NULL"), std::string("text")), nullptr);
  EXPECT_EQ(csv_value("null", std::string("NULL"), std::string("text")), "null");
}

// A field's parameter (absent: NULL) or the message it was refused with.
struct Outcome {
  std::optional<domain::ParamValue> value;
  // Empty unless the field was refused. With `value` absent as well, the outcome is a NULL
  // parameter.
  std::string refusal;
  bool operator==(const Outcome& other) const {
    // A negative zero is not the zero, and a NaN is the NaN: doubles compared
    // by sign and class too.
    const auto* a = value ? std::get_if<double>(&value->value) : nullptr;
    const auto* b = other.value ? std::get_if<double>(&other.value->value) : nullptr;
    // Applies only when both sides hold doubles. A double against an integer falls through to the
    // plain comparison, where the differing kinds make them unequal.
    if (a && b) {
      return refusal == other.refusal && std::signbit(*a) == std::signbit(*b) &&
             (std::isnan(*a) ? std::isnan(*b) : *a == *b);
    }
    return value == other.value && refusal == other.refusal;
  }
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `Outcome`. The refusal is tested first, because a refused outcome has no value either and would
// otherwise print as NULL. The kind's index is printed since an integer 5 and a double 5 look the
// same as text.
void PrintTo(const Outcome& o, std::ostream* os) {
  if (!o.refusal.empty()) {
    *os << "refused: " << o.refusal;
  } else if (!o.value) {
    *os << "NULL";
  } else {
    *os << "kind " << o.value->value.index();
    // Dumping the text as JSON puts quotes around it and escapes line breaks and tabs, so
    // differences in whitespace show up in a failure message.
    if (const auto* text = std::get_if<std::string>(&o.value->value)) *os << " " << nlohmann::json(*text).dump();
    if (const auto* i = std::get_if<std::int64_t>(&o.value->value)) *os << " " << *i;
    if (const auto* d = std::get_if<double>(&o.value->value)) *os << " " << *d;
    if (const auto* n = std::get_if<domain::DecimalValue>(&o.value->value)) *os << " " << n->text;
  }
}

// Turns a refusal into a value, so two routes can be compared on their error text as well as on
// their results. Exceptions other than `AppError` pass through and fail the test.
template <class F>
Outcome outcome(F&& f) {
  try {
    return {f(), {}};
  } catch (const lib::AppError& e) {
    return {std::nullopt, e.to_string()};
  }
}

// What the old path made of a field: its JSON value, then that value's parameter.
Outcome through_json(const CsvField& field, const std::optional<std::string>& null_string, CsvCellKind kind,
                     const providers::sql_helpers::ImportColumnType& type, bool sqlite) {
  return outcome([&] {
    // The last argument turns parse exceptions off: text that is not JSON gives a discarded value,
    // which is tested before the mark is used.
    auto mark = Json::parse(field.text, nullptr, false);
    bool bytes = false;
    if (sqlite && field.text.starts_with("{\"$base64\"")) {
      try {
        // If the mark's base64 is invalid, the call throws before the assignment, so `bytes` stays
        // false and the field is treated as ordinary text. The "@@" field takes this way for
        // SQLite.
        bytes = !mark.is_discarded() && providers::sql_helpers::marked_base64(mark).has_value();
      } catch (const lib::AppError&) {
      }
    }
    // A valid mark goes on as the parsed object; everything else gets the normal CSV treatment,
    // where being quoted can matter.
    Json value = bytes ? mark : csv_value(std::string_view(field.text), null_string, kind, field.quoted);
    return providers::sql_helpers::import_param_value(std::move(value), type);
  });
}

// Takes the field by value because it is moved from below. The caller's copy stays intact for the
// comparison with `through_json`.
Outcome straight(CsvField field, const std::optional<std::string>& null_string, CsvCellKind kind,
                 const providers::sql_helpers::ImportColumnType& type, bool sqlite) {
  return outcome([&] { return csv_param_value(std::move(field), null_string, kind, type, sqlite); });
}

TEST(CsvParams, AFieldGoesStraightToTheParameterItsJsonValueGave) {
  // Fields as a CSV file gives them (text, written in quotes), against the
  // column types of each engine the fields go to straight.
  const std::vector<CsvField> fields = {
      {"", false},        {"", true},          {"\\N", false},       {"NULL", false},       {"007", false},
      {"0042", true},     {"-0", false},       {"0", false},          {"+12", false},        {" 12 ", false},
      {"9223372036854775807", false},          {"9223372036854775808", false},             {"-9223372036854775809", false},
      {"123456789012345678901234567890", false},                      {"1e3", false},        {"1E-3", false},
      {"-1.5e+300", false}, {"1e999", false},  {"NaN", false},        {"inf", false},        {"Infinity", false},
      {"0.1", false},     {"12.50", false},    {"true", false},       {"FALSE", false},      {"t", false},
      {"yes", false},     {"1", false},        {"2", false},          {"2024-02-29", false}, {"2024-02-30", false},
      {"2024-01-02 03:04:05.123456", false},   {"2024-01-02T03:04:05+02:00", false},       {"12:34:56", false},
      {"\\x00ff10", false}, {"\\xzz", false}, {"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", false},
      {"{A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11}", false},            {"not-a-uuid", false}, {"he said \"hi\"", true},
      {"line\nbreak\r\nend", true}, {"a,b", true}, {"Grüße 😀 日本", false},  {"\t tab", false},
      {"{\"a\": [1, 2]}", true}, {"[1,[2,null]]", true}, {"{1,2}", false}, {"{\"$base64\":\"AAEC\"}", true},
      {"{\"$base64\":\"@@\"}", true}, {"POINT(1 2)", false}, {"x", false}};
  struct Engine {
    // Must be set in each row, since the trace message below dereferences it.
    std::optional<domain::SqlDialect> dialect;
    // An absent entry stands for a column whose type is not known, which differs from a type
    // declared as an empty string.
    std::vector<std::optional<std::string>> types;
  };
  const std::vector<Engine> engines = {
      {domain::SqlDialect::Postgres,
       {std::nullopt, "text", "character varying(40)", "integer", "bigint", "smallint", "double precision", "real",
        "numeric(12,2)", "numeric", "boolean", "date", "timestamp without time zone", "timestamp with time zone",
        "time without time zone", "uuid", "bytea", "jsonb", "json", "integer[]", "text[]", "inet", "interval"}},
      {domain::SqlDialect::Sqlite,
       {std::nullopt, "", "TEXT", "INTEGER", "INT", "REAL", "NUMERIC(12,2)", "BOOLEAN", "DATE", "BLOB", "VARCHAR(40)"}},
      {domain::SqlDialect::MySql,
       {"varchar(40)", "text", "int", "bigint", "bigint unsigned", "tinyint(1)", "bit(1)", "double", "float",
        "decimal(12,2)", "date", "datetime(6)", "json", "blob", "point", "year", "char(36)"}},
  };
  for (const auto& engine : engines) {
    const bool sqlite = engine.dialect == domain::SqlDialect::Sqlite;
    for (const auto& declared : engine.types) {
      std::map<std::string, domain::ColumnInfo> columns;
      // For an absent type the map stays empty, so the lookup of "c" finds no column.
      if (declared) columns["c"] = domain::ColumnInfo{.name = "c", .data_type = *declared};
      const auto kind = csv_column_kind(columns, "c", sqlite);
      const auto type = import_column_type(
          engine.dialect, declared ? std::optional<std::string_view>(*declared) : std::nullopt);
      // Runs without a null string and with `\N`, which is also one of the fields, so that both
      // its meanings are compared.
      for (const std::optional<std::string>& null_string : {std::optional<std::string>(), std::optional<std::string>("\\N")}) {
        for (const auto& field : fields) {
          SCOPED_TRACE(fmt::format("{} {} field {:?} quoted {} null {}", static_cast<int>(*engine.dialect),
                                   declared.value_or("(none)"), field.text, field.quoted, null_string.value_or("-")));
          // Checks agreement only: if both routes went wrong in the same way this would pass. The
          // fixed expectations after the loops pin some results down.
          EXPECT_EQ(straight(field, null_string, kind, type, sqlite), through_json(field, null_string, kind, type, sqlite));
        }
      }
    }
  }
  // The table above reaches every path: a NULL, a text, an integer, a double, a
  // decimal, a flag, a uuid and a refusal.
  const auto pg = import_column_type(domain::SqlDialect::Postgres, "integer");
  // An unquoted empty field is NULL, which is an `Outcome` with neither value nor refusal.
  EXPECT_EQ(straight({"", false}, std::nullopt, CsvCellKind::Number, pg, false), Outcome{});
  // The outer parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(straight({"-12", false}, std::nullopt, CsvCellKind::Number, pg, false),
            (Outcome{domain::ParamValue(std::int64_t{-12}), {}}));
  EXPECT_FALSE(straight({"1.5", false}, std::nullopt, CsvCellKind::Number, pg, false).refusal.empty());
  // The same empty text written in quotes is an empty string, not NULL.
  EXPECT_EQ(straight({"", true}, std::nullopt, CsvCellKind::Text,
                     import_column_type(domain::SqlDialect::Postgres, "text"), false),
            (Outcome{domain::ParamValue(std::string()), {}}));
  // Relies on `Outcome` comparing sign bits; a result of plain 0.0 would fail here.
  EXPECT_EQ(straight({"-0", false}, std::nullopt, CsvCellKind::Float,
                     import_column_type(domain::SqlDialect::Postgres, "double precision"), false),
            (Outcome{domain::ParamValue(-0.0), {}}));
}

TEST(BindBudgets, RowsPerStatementFollowTheDialect) {
  using domain::SqlDialect;
  // The result is the budget divided by the column count, rounded down: for Postgres 7499 / 10
  // gives 749.
  EXPECT_EQ(rows_per_statement(1, bind_budget(SqlDialect::SqlServer)), 1890u);
  EXPECT_EQ(rows_per_statement(3, bind_budget(SqlDialect::Sqlite)), 9829u);
  // Zero columns count as one, which avoids a division by zero and gives the whole budget.
  EXPECT_EQ(rows_per_statement(0, bind_budget(SqlDialect::Postgres)), 7499u);
  EXPECT_EQ(rows_per_statement(10, bind_budget(SqlDialect::Postgres)), 749u);
  EXPECT_EQ(rows_per_statement(0, bind_budget(SqlDialect::MySql)), 58981u);
  EXPECT_EQ(rows_per_statement(58981, bind_budget(SqlDialect::MySql)), 1u);
  // Without a budget there is no limit, shown as the largest `size_t`.
  EXPECT_EQ(rows_per_statement(7, std::nullopt), std::numeric_limits<std::size_t>::max());
  // A row wider than the budget cannot be split over statements, so it is refused instead of
  // giving zero rows per statement.
  EXPECT_EQ(code_of([] { rows_per_statement(1891, bind_budget(SqlDialect::SqlServer)); }),
            "IMPORT_005 A row has 1891 columns, more than the 1890 bind parameters this engine allows per statement");
}

TEST(SqlPreview, LimitsLinesAndCutCharacters) {
  TempDir dir;
  auto file = [&](const std::string& name, const std::string& bytes) {
    auto p = dir.path() / name;
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before its path is used. Binary mode keeps the line ends as written.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  };
  std::string big;
  while (big.size() < 100000) big += "INSERT INTO t VALUES (1);\n";
  // A line is 26 bytes, so the loop overshoots to 100022; the resize brings the size to exactly
  // 100000.
  big.resize(100000);
  auto r = ImportService::preview_sql(file("big.sql", big), std::nullopt);
  EXPECT_TRUE(r["truncated"].get<bool>());
  EXPECT_EQ(r["totalBytes"], 100000);
  const auto content = r["content"].get<std::string>();
  EXPECT_LE(content.size(), 65536u);
  // The preview is cut back to the last line end within the first 65536 bytes, and that line end
  // is dropped. With 26-byte lines it sits at index 65519, after 2520 full statements.
  EXPECT_EQ(content, big.substr(0, big.rfind('\n', 65535)));
  EXPECT_EQ(r["statementCount"], std::count(content.begin(), content.end(), ';'));

  auto whole = ImportService::preview_sql(file("small.sql", "SELECT ';';\nSELECT 2;"), std::nullopt);
  EXPECT_EQ(whole["content"], "SELECT ';';\nSELECT 2;");
  EXPECT_FALSE(whole["truncated"].get<bool>());
  // The count is one of semicolons, not of parsed statements: the one inside the quotes makes it 3
  // for two statements.
  EXPECT_EQ(whole["statementCount"], 3);

  // A limit of 0 is taken literally and does not mean "use the default".
  auto zero = ImportService::preview_sql(file("z.sql", "SELECT 1;"), 0);
  EXPECT_EQ(zero["content"], "");
  EXPECT_TRUE(zero["truncated"].get<bool>());

  // The limit falls inside the three bytes of "日": the partial character goes.
  auto cut = ImportService::preview_sql(file("cut.sql", "-- \xE6\x97\xA5\xE6\x97\xA5"), 7);
  EXPECT_EQ(cut["content"], "-- \xE6\x97\xA5");
  EXPECT_EQ(code_of([&] { ImportService::preview_sql(file("bad.sql", "a\xFF b"), std::nullopt); }),
            "IMPORT_002 Failed to read SQL file: stream did not contain valid UTF-8");
}

TEST(Previews, CsvAndJsonFirstRowsAndCounts) {
  TempDir dir;
  // These previews only read a file, so the service works here with null collaborators.
  ImportService service(nullptr, nullptr, nullptr);
  auto file = [&](const std::string& name, const std::string& bytes) {
    auto p = dir.path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  };
  std::string csv = "a,b\n";
  for (int i = 1; i <= 50; ++i) csv += i == 3 ? "3,x,extra\n" : std::to_string(i) + ",v" + std::to_string(i) + "\n";
  auto p = service.preview(file("p.csv", csv), ImportFormat::Csv, {}, 10);
  EXPECT_EQ(p["columns"], Json::parse(R"(["a","b"])"));
  // Row 3 has an extra field and is left out of the preview, but it uses up one of the 10 places,
  // leaving 9. The total still counts it, hence 50.
  EXPECT_EQ(p["rows"].size(), 9u);
  EXPECT_EQ(p["rows"][0], Json::parse(R"({"a":"1","b":"v1"})"));
  EXPECT_EQ(p["totalRows"], 50);
  EXPECT_EQ(p["format"], "csv");

  auto header_only = service.preview(file("h.csv", "x,x\n"), ImportFormat::Csv, {}, 5);
  // The header is not counted as a row.
  EXPECT_EQ(header_only["totalRows"], 0);
  auto dup = service.preview(file("d.csv", "x,x\n1,2\n"), ImportFormat::Csv, {}, 5);
  // With a repeated column name the later field replaces the earlier one.
  EXPECT_EQ(dup["rows"][0], Json::parse(R"({"x":"2"})"));

  auto json = service.preview(file("j.json", R"([1, {"b": 2, "a": [1]}, {"c": 3}])"), ImportFormat::Json, {}, 2);
  // The first element is the number 1, which has no keys to take columns from.
  EXPECT_EQ(json["columns"], Json::array());
  // The limit of 2 covers the first two elements, and the one that is not an object is then
  // dropped. The total still counts all three.
  EXPECT_EQ(json["rows"], Json::parse(R"([{"b": 2, "a": [1]}])"));
  EXPECT_EQ(json["totalRows"], 3);
  auto one = service.preview(file("o.json", R"({"k": "v"})"), ImportFormat::Json, {}, 5);
  EXPECT_EQ(one["totalRows"], 1);
  EXPECT_EQ(one["columns"], Json::parse(R"(["k"])"));

  struct Bad {
    std::string name, bytes;
    ImportFormat format;
    // Only the start of the message, since a parse failure goes on with details that are not fixed
    // here.
    std::string expected;
  };
  // Balanced brackets nested 129 deep: the JSON is well formed, so it is the depth that gets it
  // refused.
  std::string deep(129, '[');
  deep += std::string(129, ']');
  const Bad bad[] = {
      {"n.json", "5", ImportFormat::Json, "IMPORT_003 JSON must be an array of objects or a single object"},
      {"dup.json", R"({"a":1,"a":2})", ImportFormat::Json, "IMPORT_003 Failed to parse JSON: "},
      {"deep.json", deep, ImportFormat::Json, "IMPORT_003 Failed to parse JSON: "},
      {"trail.json", "[] x", ImportFormat::Json, "IMPORT_003 Failed to parse JSON: "},
      {"u.json", "[\"\xFF\"]", ImportFormat::Json, "IMPORT_002 Failed to read JSON file: stream did not contain valid UTF-8"},
      {"s.sql", "x", ImportFormat::Sql, "RES_003 SQL file preview not supported"},
      {"e.xlsx", "x", ImportFormat::Excel, "RES_003 Excel file preview not supported"},
      {"q.csv", "\"open\n", ImportFormat::Csv, "IMPORT_003 Failed to read CSV headers: record 1 (line 1): unterminated quoted field"},
  };
  for (const auto& b : bad) {
    const auto got = code_of([&] { service.preview(file(b.name, b.bytes), b.format, {}, 5); });
    // If nothing was thrown, `got` is "no error" and the comparison fails, showing the file's
    // name.
    EXPECT_EQ(got.substr(0, b.expected.size()), b.expected) << b.name << ": " << got;
  }
}

// Pieces come in the order they were made, the last one included, and a
// failure while making one is thrown after the pieces before it: read in line
// (depth 0) and read ahead alike.
TEST(ReadAhead, PiecesInOrderThenTheFailure) {
  struct Row {
    int pieces;
    bool fails;
  };
  for (const std::size_t depth : {0, 1, 2}) {
    // There is no row with 0 pieces and no failure, because a call that returns normally always
    // delivers a piece, even when it returns false.
    for (const Row row : {Row{1, false}, Row{5, false}, Row{200, false}, Row{0, true}, Row{3, true}, Row{200, true}}) {
      SCOPED_TRACE(::testing::Message() << "depth " << depth << ", " << row.pieces << " pieces, fails " << row.fails);
      // Only the producer below touches this, so a plain int is enough even when it runs on
      // another thread.
      int made = 0;
      ReadAhead<int> ahead(depth, [&](int& piece) {
        // Thrown on the call after the last good piece: with 3 pieces, calls one to three deliver
        // and the fourth throws.
        if (row.fails && made == row.pieces) throw std::runtime_error("unreadable");
        piece = ++made;
        // False means that this piece is the last one, and it is still delivered. A failing row
        // keeps returning true so that the producer is called again and reaches the throw.
        return row.fails || made < row.pieces;
      });
      const auto taken = take_all(ahead);
      std::vector<int> expected(static_cast<std::size_t>(row.pieces));
      for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<int>(i) + 1;
      EXPECT_EQ(taken.pieces, expected);
      EXPECT_EQ(taken.failure, row.fails ? "unreadable" : "");
      // Holds after a failure too: the exception is thrown once, and later calls give an empty
      // optional.
      EXPECT_FALSE(ahead.next().has_value()) << "nothing after the end";
    }
  }
}

// The reader makes at most `depth` pieces beyond what was taken, plus the one
// it holds while the queue is full; stopped there, or in the middle of a slow
// piece, it makes nothing more and is joined.
TEST(ReadAhead, BoundedAheadAndStoppedWhereverItIs) {
  // Depth 0 is left out because it reads in line, with nothing made ahead.
  for (const std::size_t depth : {1, 2}) {
    SCOPED_TRACE(depth);
    std::atomic<int> made{0};
    {
      ReadAhead<int> ahead(depth, [&](int& piece) {
        piece = ++made;
        return true;
      });
      ASSERT_EQ(ahead.next(), 1);
      // Waits for one piece taken, `depth` queued and one held, so 3 for depth 1. The limit of 20
      // seconds turns a stuck reader into a failed check instead of a hang.
      for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
           made.load() < static_cast<int>(depth) + 2 && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // Leaves time for a piece too many to appear; without this pause, an overrun could go
      // unseen.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(made.load(), static_cast<int>(depth) + 2) << "blocked on the full queue";
      ASSERT_EQ(ahead.next(), 2);
      ahead.stop();
      const int at_stop = made.load();
      // Taking the second piece frees one place, so the reader may make one more before the stop
      // reaches it. Whether it does depends on timing, hence an upper bound.
      EXPECT_LE(at_stop, static_cast<int>(depth) + 3);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(made.load(), at_stop) << "made a piece after the stop";
    }
    // Declared outside the block below because the reader's thread writes to both atomics until it
    // has been joined.
    std::atomic<bool> inside{false};
    std::atomic<int> slow{0};
    const auto started = std::chrono::steady_clock::now();
    {
      ReadAhead<int> ahead(depth, [&](int& piece) {
        inside = true;
        // Long enough for the block to end while the first piece is still being made, so the
        // destructor has to stop the reader in mid-piece.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        piece = ++slow;
        return true;
      });
      while (!inside.load()) std::this_thread::yield();
    }
    EXPECT_EQ(slow.load(), 1) << "the piece being made is finished, and no other";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
}

}  // namespace
}  // namespace quorvelin::services::imports

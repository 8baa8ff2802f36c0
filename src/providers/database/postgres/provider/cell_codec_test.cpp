#include "providers/database/postgres/provider/cell_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <random>

#include <nlohmann/json.hpp>

#include "providers/database/postgres/provider/pg_types.h"

namespace quorvelin::providers::postgres {
namespace {

namespace t = pg_types;

// Records cells as a compact text, so a table can state what each decode gives.
class TraceOut final : public CellOut {
 public:
  std::string trace;
  void null() override { add("null"); }
  void boolean(bool v) override { add(v ? "true" : "false"); }
  void int64(std::int64_t v) override { add("i:" + std::to_string(v)); }
  void float64(double v) override { add("f:" + std::to_string(v)); }
  void text(std::string_view v) override { add("t:" + std::string(v)); }
  void json(std::string_view v) override { add("j:" + std::string(v)); }
  void begin_array() override {
    add("[");
    fresh_ = true;
  }
  void end_array() override {
    trace += "]";
    fresh_ = false;
  }

 private:
  void add(const std::string& s) {
    if (!trace.empty() && !fresh_) trace += ",";
    trace += s;
    fresh_ = false;
  }
  bool fresh_ = false;
};

std::string decode(Oid oid, std::string_view bytes, bool binary = true) {
  std::string name = t::builtin_name(oid).value_or("X");
  CellDecoder decoder = CellDecoder::make(oid, name, binary);
  TraceOut out;
  decoder.decode(bytes.data(), bytes.size(), out);
  return out.trace;
}

std::string be32(std::int32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((static_cast<std::uint32_t>(v) >> (24 - 8 * i)) & 0xFF);
  return s;
}
std::string be16(std::int16_t v) {
  return std::string{static_cast<char>((static_cast<std::uint16_t>(v) >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}

std::string be64(std::int64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((static_cast<std::uint64_t>(v) >> (56 - 8 * i)) & 0xFF);
  return s;
}

std::string array_header(std::int32_t ndim, std::int32_t flags, Oid elem) {
  return be32(ndim) + be32(flags) + be32(static_cast<std::int32_t>(elem));
}

TEST(PgCellCodec, MalformedBinaryValuesGiveNull) {
  struct Case {
    const char* name;
    Oid oid;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"int4 truncated", t::kInt4, std::string("\0\0\1", 3), "null"},
      {"int8 too long", t::kInt8, std::string(9, '\1'), "null"},
      {"bool empty", t::kBool, "", "null"},
      {"float8 short", t::kFloat8, "abc", "null"},
      {"numeric digits past the length", t::kNumeric, be16(3) + be16(0) + be16(0) + be16(0) + be16(1), "null"},
      {"numeric digit over 9999", t::kNumeric, be16(1) + be16(0) + be16(0) + be16(0) + be16(10000), "null"},
      {"numeric negative digit count", t::kNumeric, be16(-1) + be16(0) + be16(0) + be16(0), "null"},
      {"jsonb version 2", t::kJsonb, "\x02{}", "null"},
      {"json not UTF-8", t::kJson, "\"a\xff\"", "null"},
      {"text invalid utf-8", t::kText, "a\xff", "null"},
      {"text overlong encoding", t::kText, "\xc0\xaf", "null"},
      {"text surrogate", t::kText, "\xed\xa0\x80", "null"},
      {"time past a day", t::kTime, std::string("\0\0\0\x15\x1d\x3f\x80\x01", 8), "null"},
      {"uuid short", t::kUuid, std::string(15, 'a'), "null"},
      {"array two dimensions", t::kInt4Array, array_header(2, 0, t::kInt4) + be32(1) + be32(1) + be32(1) + be32(1), "null"},
      {"array element type differs", t::kInt4Array, array_header(1, 0, t::kInt8) + be32(1) + be32(1) + be32(8) + std::string(8, '\0'), "null"},
      {"array element past the end", t::kInt4Array, array_header(1, 0, t::kInt4) + be32(2) + be32(1) + be32(4) + be32(5) + be32(400), "null"},
      {"array negative count", t::kInt4Array, array_header(1, 0, t::kInt4) + be32(-1) + be32(1), "null"},
      {"array trailing bytes", t::kInt4Array, array_header(1, 0, t::kInt4) + be32(1) + be32(1) + be32(4) + be32(5) + "x", "null"},
      {"array header truncated", t::kInt4Array, std::string("\0\0", 2), "null"},
      {"array bad element inside", t::kInt4Array, array_header(1, 0, t::kInt4) + be32(1) + be32(1) + be32(2) + be16(5), "[null]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.oid, c.bytes), c.want);
  }
}

TEST(PgCellCodec, WellFormedBinaryValues) {
  struct Case {
    const char* name;
    Oid oid;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"numeric 12.50", t::kNumeric, be16(2) + be16(0) + be16(0) + be16(2) + be16(12) + be16(5000), "t:12.50"},
      {"numeric -0.000012345", t::kNumeric, be16(2) + be16(-2) + std::string("\x40\0", 2) + be16(9) + be16(1234) + be16(5000),
       "t:-0.000012345"},
      {"numeric 10000", t::kNumeric, be16(1) + be16(1) + be16(0) + be16(0) + be16(1), "t:10000"},
      {"numeric zero with scale", t::kNumeric, be16(0) + be16(0) + be16(0) + be16(2), "t:0.00"},
      {"date epoch", t::kDate, be32(0), "t:2000-01-01"},
      {"date before epoch", t::kDate, be32(-1), "t:1999-12-31"},
      {"array of text", t::kTextArray, array_header(1, 1, t::kText) + be32(2) + be32(1) + be32(1) + "a" + be32(-1), "[t:a,null]"},
      {"empty array", t::kInt4Array, array_header(0, 0, t::kInt4), "[]"},
      {"empty array of uuid", t::kUuidArray, array_header(0, 0, t::kUuid), "[]"},
      {"numeric NaN", t::kNumeric, be16(0) + be16(0) + std::string("\xC0\0", 2) + be16(0), "t:NaN"},
      {"numeric -Infinity", t::kNumeric, be16(0) + be16(0) + std::string("\xF0\0", 2) + be16(0), "t:-Infinity"},
      {"float8 NaN", t::kFloat8, std::string("\x7f\xf8\0\0\0\0\0\0", 8), "t:NaN"},
      {"float8 -Infinity", t::kFloat8, std::string("\xff\xf0\0\0\0\0\0\0", 8), "t:-Infinity"},
      {"float8 -0", t::kFloat8, std::string("\x80\0\0\0\0\0\0\0", 8), "t:-0"},
      {"float4 -0", t::kFloat4, std::string("\x80\0\0\0", 4), "t:-0"},
      {"date 44 BC", t::kDate, be32(-746117), "t:0044-03-15 BC"},
      {"date past 9999", t::kDate, be32(2921940), "t:10000-01-01"},
      {"timestamp with a fraction", t::kTimestamp, be64(500000), "t:2000-01-01 00:00:00.5"},
      {"timestamp a microsecond before", t::kTimestamp, be64(-1), "t:1999-12-31 23:59:59.999999"},
      {"timestamptz in UTC", t::kTimestamptz, be64(1), "t:2000-01-01 00:00:00.000001+00"},
      {"timestamptz 1 BC", t::kTimestamptz, be64(-730485LL * 86400000000LL), "t:0001-01-01 00:00:00+00 BC"},
      {"time with a fraction", t::kTime, be64(45296789000), "t:12:34:56.789"},
      {"time end of day", t::kTime, be64(86400000000), "t:24:00:00"},
      {"timetz east", t::kTimetz, be64(45296500000) + be32(-19800), "t:12:34:56.5+05:30"},
      {"timetz west", t::kTimetz, be64(3600000000) + be32(28800), "t:01:00:00-08"},
      {"json as stored", t::kJson, R"({"b": 1,  "b": 12345678901234567890123})",
       R"(t:{"b": 1,  "b": 12345678901234567890123})"},
      {"jsonb as printed", t::kJsonb, "\x01{\"a\": 1}", R"(t:{"a": 1})"},
      // The server has read the document: a number past a double's range is its text.
      {"json number past a double", t::kJson, R"({"e": 1e400})", R"(t:{"e": 1e400})"},
      {"array two dimensions", t::kInt4Array,
       array_header(2, 0, t::kInt4) + be32(2) + be32(1) + be32(1) + be32(1) + be32(4) + be32(5) + be32(4) + be32(6),
       "[[i:5],[i:6]]"},
      {"array lower bound 0", t::kInt4Array, array_header(1, 0, t::kInt4) + be32(1) + be32(0) + be32(4) + be32(5),
       "t:[0:0]={5}"},
      {"array bounds with quoted text", t::kTextArray,
       array_header(1, 1, t::kText) + be32(3) + be32(2) + be32(3) + "a b" + be32(-1) + be32(4) + "null",
       R"(t:[2:4]={"a b",NULL,"null"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.oid, c.bytes), c.want);
  }
}

TEST(PgCellCodec, TextFormValues) {
  struct Case {
    Oid oid;
    const char* text;
    std::string want;
  } cases[] = {
      {t::kBool, "t", "true"},
      {t::kInt8, "9007199254740992", "t:9007199254740992"},
      {t::kFloat8, "Infinity", "t:Infinity"},
      {t::kFloat8, "-0", "t:-0"},
      {t::kNumeric, "NaN", "t:NaN"},
      {t::kTime, "12:34:56.789", "t:12:34:56.789"},
      {t::kTimetz, "12:34:56+05", "t:12:34:56+05"},
      {t::kTimestamp, "2024-01-01 10:00:00.5", "t:2024-01-01 10:00:00.5"},
      {t::kTimestamptz, "2024-01-01 00:30:00.25-01:30", "t:2024-01-01 02:00:00.25+00"},
      {t::kTimestamptz, "2024-01-01 01:00:00+02", "t:2023-12-31 23:00:00+00"},
      {t::kTimestamptz, "0044-03-15 12:00:00+05:30 BC", "t:0044-03-15 06:30:00+00 BC"},
      {t::kJson, R"({"a":  1, "a": 2})", R"(t:{"a":  1, "a": 2})"},
      {t::kBytea, "\\x00ff", "t:AP8="},
      {t::kBytea, "\\x0", "null"},
      {t::kInt4Array, "{1,NULL,3}", "[i:1,null,i:3]"},
      {t::kTextArray, R"({"a,b","NULL",NULL,"q\"x"})", R"([t:a,b,t:NULL,null,t:q"x])"},
      {t::kInt4Array, "[0:1]={1,2}", "t:[0:1]={1,2}"},
      {t::kInt4Array, "{{1},{2}}", "[[i:1],[i:2]]"},
      {Oid{1185}, R"({"2024-01-01 01:00:00+02"})", "[t:2023-12-31 23:00:00+00]"},
      {t::kTextArray, "{}", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode(c.oid, c.text, false), c.want);
  }
}

TEST(PgCellCodec, RandomBytesNeverReadPastTheValue) {
  // Under ASan an over-read of these exact-size heap copies would stop the run.
  std::mt19937 rng(12345);
  const Oid types[] = {t::kBool,    t::kInt2,      t::kInt4,     t::kInt8,      t::kFloat4,   t::kFloat8,
                       t::kNumeric, t::kJson,      t::kJsonb,    t::kDate,      t::kTime,     t::kTimetz,
                       t::kTimestamp, t::kTimestamptz, t::kUuid, t::kBytea,     t::kText,     t::kInt4Array,
                       t::kTextArray, t::kFloat8Array, t::kInt8Array, t::kBoolArray};
  for (int round = 0; round < 20000; ++round) {
    const Oid oid = types[rng() % std::size(types)];
    std::size_t length = rng() % 48;
    auto bytes = std::make_unique<char[]>(length + 1);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(rng());
    // Some arrays with a plausible header, so the element loop is reached.
    if (round % 3 == 0 && length >= 20 && (oid == t::kInt4Array || oid == t::kTextArray)) {
      std::string header = array_header(1, 0, oid == t::kInt4Array ? t::kInt4 : t::kText) + be32(static_cast<std::int32_t>(rng() % 4)) + be32(1);
      std::memcpy(bytes.get(), header.data(), header.size());
    }
    CellDecoder decoder = CellDecoder::make(oid, t::builtin_name(oid).value_or("X"), round % 2 == 0);
    TraceOut out;
    decoder.decode(bytes.get(), length, out);
    EXPECT_FALSE(out.trace.empty());
  }
}

// Texts handed over as plain are written into JSON unescaped: whatever bytes
// arrive, a plain text holds no quote, backslash, control or non-ASCII byte.
class PlainCheckOut final : public CellOut {
 public:
  int plain = 0;
  std::vector<std::string> broken;
  void null() override {}
  void boolean(bool) override {}
  void int64(std::int64_t) override {}
  void float64(double) override {}
  void text(std::string_view) override {}
  void plain_text(std::string_view v) override {
    ++plain;
    for (char c : v) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b >= 0x80 || c == '"' || c == '\\') {
        broken.emplace_back(v);
        return;
      }
    }
  }
  void json(std::string_view) override {}
  void begin_array() override {}
  void end_array() override {}
};

TEST(PgCellCodec, PlainTextsNeedNoEscape) {
  std::mt19937 rng(777);
  const Oid types[] = {t::kNumeric, t::kDate, t::kTime, t::kTimetz, t::kTimestamp, t::kTimestamptz,
                       t::kUuid,    t::kText, t::kTextArray, t::kUuidArray};
  PlainCheckOut out;
  for (int round = 0; round < 20000; ++round) {
    const Oid oid = types[rng() % std::size(types)];
    std::string bytes(oid == t::kUuid ? 16 : oid == t::kDate ? 4 : oid == t::kTimetz ? 12 : oid == t::kText ? rng() % 12 : 8,
                      '\0');
    for (auto& b : bytes) b = static_cast<char>(rng() % 4 == 0 ? "\"\\\x01\xc3"[rng() % 4] : rng());
    if (oid == t::kNumeric) bytes = be16(2) + be16(static_cast<std::int16_t>(rng() % 7) - 3) + be16(rng() % 2 ? 0x4000 : 0) +
                                    be16(static_cast<std::int16_t>(rng() % 12)) + be16(static_cast<std::int16_t>(rng() % 10000)) +
                                    be16(static_cast<std::int16_t>(rng() % 10000));
    if (oid == t::kTextArray || oid == t::kUuidArray) {
      const Oid element = oid == t::kTextArray ? t::kText : t::kUuid;
      const std::string item = bytes.substr(0, element == t::kUuid ? 8 : 5) + (element == t::kUuid ? bytes.substr(0, 8) : "");
      bytes = array_header(1, 0, element) + be32(1) + be32(1) + be32(static_cast<std::int32_t>(item.size())) + item;
    }
    CellDecoder::make(oid, t::builtin_name(oid).value_or("X"), true).decode(bytes.data(), bytes.size(), out);
  }
  EXPECT_GT(out.plain, 5000);
  EXPECT_TRUE(out.broken.empty()) << ::testing::PrintToString(out.broken);
}

TEST(PgCellCodec, DatesAndBase64) {
  EXPECT_EQ(codec::timestamp_text(-1), "1999-12-31 23:59:59");
  EXPECT_EQ(codec::date_text(-730485 - 1), "-0001-12-31");
  EXPECT_EQ(codec::base64(""), "");
  EXPECT_EQ(codec::base64("f"), "Zg==");
  EXPECT_EQ(codec::base64("fo"), "Zm8=");
  EXPECT_EQ(codec::base64("foo"), "Zm9v");
}

}  // namespace
}  // namespace quorvelin::providers::postgres

namespace quorvelin::providers::postgres {
namespace {

// Texts of unknown types are kept only when they are UTF-8; the check skips ASCII a
// word at a time, so broken sequences are placed at every offset behind ASCII runs and
// judged against the JSON library's own UTF-8 check.
TEST(PgCellCodec, Utf8CheckAgreesWithTheJsonLibraryAtEveryOffset) {
  const std::string pieces[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xff", "\xc3", "\xc0\xaf",
                                "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80", "\xe2\x82", "\xf0\x9f\x98"};
  auto library_accepts = [](const std::string& text) {
    try {
      (void)nlohmann::json(text).dump();
      return true;
    } catch (const nlohmann::json::type_error&) {
      return false;
    }
  };
  std::mt19937 rng(5);
  for (std::size_t run = 0; run < 24; ++run) {
    for (const auto& piece : pieces) {
      std::string text(run, 'a');
      text += piece;
      if (rng() % 2) text.append(rng() % 10, 'b');
      if (rng() % 3 == 0) text += pieces[rng() % std::size(pieces)];
      EXPECT_EQ(codec::valid_utf8(text), library_accepts(text)) << ::testing::PrintToString(text);
    }
  }
}

}  // namespace
}  // namespace quorvelin::providers::postgres

// Decoding responses: type information and values of every column type, the token
// stream's rules, and malformed input. Each table case is fed whole and split into
// packets at every payload size, so values crossing packets decode the same.
#include <gtest/gtest.h>

#include "detail/codepage.h"
#include "tds/client.h"
#include "detail/token_stream.h"
#include "test_util.h"

namespace quorvelin::tds {
namespace {

using namespace testing;
using RK = ReceivedToken::Kind;

// COLMETADATA with one column of `type_info`, then one ROW holding `value`, then DONE.
std::vector<std::uint8_t> one_value(const std::string& type_info, const std::string& value) {
  // The fixed start of the metadata: token 81, a column count of 1, a 4-byte user type of zero,
  // and flags 01 00 for a nullable column. The type information under test follows directly.
  auto p = hex("81 01 00 00 00 00 00 01 00");
  auto ti = hex(type_info);
  p.insert(p.end(), ti.begin(), ti.end());
  // The name length counts UTF-16 units, not bytes, so a length of 1 is followed by the two bytes
  // 63 00.
  p.push_back(1);  // column name "c"
  p.push_back('c');
  p.push_back(0);
  // A ROW token carries no length and no null bitmap. The value has to bring its own length prefix
  // or null marker in whatever layout its type demands.
  p.push_back(0xD1);
  auto v = hex(value);
  p.insert(p.end(), v.begin(), v.end());
  // This DONE has an 8-byte row count, 13 bytes in all, unlike the 9-byte form of TDS 7.1. Status
  // 0x10 says that the count, here 1, is valid.
  auto done = hex("FD 10 00 C1 00 01 00 00 00 00 00 00 00");
  p.insert(p.end(), done.begin(), done.end());
  return p;
}

// The debug form of the row's value, or the error text, read through whole tokens
// (`rows_apart` false) or through the row path the result streams take.
std::string decode_row_by(bool rows_apart, const std::vector<std::uint8_t>& payload, std::size_t max_payload,
                          std::size_t chunk) {
  // Two independent cuts are applied: `max_payload` limits what each packet carries, and `chunk`
  // limits how much the transport hands over at a time.
  auto conn = offline(response(payload, max_payload), chunk);
  detail::TokenStream stream(*conn);
  try {
    std::string out;
    if (rows_apart) {
      std::optional<ReceivedToken> token;
      std::vector<ColumnData> row{ColumnData::i32(99)};  // a previous row's value must not survive
      // On this path a row does not come back as a token: `token` stays empty and the values are
      // in `row`. That is why the body looks at `row` only when there is no token.
      while (stream.next_token_or_row(token, row)) {
        if (!token) out = row.at(0).debug();
      }
    } else {
      while (auto t = stream.next_token()) {
        if (t->kind == RK::Row) out = t->row.at(0).debug();
      }
    }
    return out;
  } catch (const TdsException& e) {
    // Returning the error text in place of a value lets one table column hold either outcome. An
    // error after the row also replaces the value already read, so a value is returned only if the
    // whole response was readable.
    return e.error().text();
  }
}

// Both paths must give the same value or the same error.
std::string decode_row(const std::vector<std::uint8_t>& payload, std::size_t max_payload, std::size_t chunk = SIZE_MAX) {
  // The token path's result serves as the reference. A differing row path is reported here, while
  // the caller compares the returned text with its table, so a mistake common to both paths is
  // still noticed there.
  std::string tokens = decode_row_by(false, payload, max_payload, chunk);
  EXPECT_EQ(decode_row_by(true, payload, max_payload, chunk), tokens) << "row path, packets of " << max_payload;
  return tokens;
}

// Both inputs are hex exactly as they appear on the wire, length prefixes included. `expected` is
// the debug form of the value or the full error text.
struct ValueCase {
  std::string type_info, value, expected;
};

// Runs each case unsplit, then with every packet payload size from 1 up to one byte less than the
// whole, and finally with a transport that delivers single bytes. The ASSERT in the inner loop
// returns from this helper at the first bad split, so later cases are not run; this also requires
// the function to return void.
void check_values(const std::vector<ValueCase>& cases) {
  for (const auto& c : cases) {
    const auto payload = one_value(c.type_info, c.value);
    EXPECT_EQ(decode_row(payload, 4088), c.expected) << c.type_info << " | " << c.value;
    for (std::size_t size = 1; size < payload.size(); ++size) {
      ASSERT_EQ(decode_row(payload, size), c.expected) << c.type_info << " | " << c.value << " split at " << size;
    }
    EXPECT_EQ(decode_row(payload, 4088, 1), c.expected) << "one transport byte at a time";
  }
}

// For the nullable types the length byte in front of the value picks the kind, not the declared
// size: type 6D 04 with an 8-byte value gives an F64. With a null there is only the declared size
// to go by, so 6D 04 gives F32(None), and a declared integer size of 3 falls to I64(None). Type 1F
// has no value bytes at all.
TEST(Values, FixedAndNullableNumbers) {
  check_values({
      {"30", "FF", "U8(Some(255))"},
      {"32", "02", "Bit(Some(true))"},
      {"34", "00 80", "I16(Some(-32768))"},
      {"38", "07 00 00 00", "I32(Some(7))"},
      {"7F", "FF FF FF FF FF FF FF 7F", "I64(Some(9223372036854775807))"},
      {"3B", "00 00 C0 3F", "F32(Some(1.5))"},
      {"3E", "00 00 00 00 00 00 F8 3F", "F64(Some(1.5))"},
      {"1F", "", "I32(None)"},
      {"26 08", "00", "I64(None)"},
      {"26 03", "00", "I64(None)"},
      {"26 01", "00", "U8(None)"},
      {"26 04", "04 F9 FF FF FF", "I32(Some(-7))"},
      {"26 04", "03 01 02 03", "Protocol error: intn: length of 3 is invalid"},
      {"68 01", "00", "Bit(None)"},
      {"68 01", "02 00 00", "Protocol error: bitn: length of 2 is invalid"},
      {"6D 04", "08 00 00 00 00 00 00 F8 3F", "F64(Some(1.5))"},
      {"6D 04", "00", "F32(None)"},
      {"6D 08", "02 00 00", "Protocol error: floatn: length of 2 is invalid"},
  });
}

// Eight-byte money is sent as two little-endian halves, the high one first. FF FF FF 7F, FF FF FF
// FF is therefore 0x7FFFFFFFFFFFFFFF, which at scale 4 reads 922337203685477.5807. The four-byte
// form is a plain integer: 10 27 00 00 is 10000, or 1.0000.
TEST(Values, MoneyIsExactAtScaleFour) {
  check_values({
      {"3C", "FF FF FF FF FF FF FF FF", "Numeric(Some(-0.0001))"},
      {"3C", "FF FF FF 7F FF FF FF FF", "Numeric(Some(922337203685477.5807))"},
      {"7A", "10 27 00 00", "Numeric(Some(1.0000))"},
      {"6E 08", "00", "Numeric(None)"},
      {"6E 04", "04 FF FF FF 7F", "Numeric(Some(214748.3647))"},
      {"6E 08", "05 00 00 00 00 00", "Protocol error: money: length of 5 is invalid"},
  });
}

// The type bytes are maximum length, precision and scale. A value is a length, a sign byte (1
// positive, 0 negative) and a little-endian magnitude: 05 01 E2 04 00 00 is +1250, and scale 2
// makes it 12.50. A 16-byte magnitude may reach 2^127 - 1; 2^127 is refused. The bad precision and
// scale cases have no value bytes, because the type information alone must be rejected.
TEST(Values, Decimals) {
  check_values({
      {"6A 05 09 02", "05 01 E2 04 00 00", "Numeric(Some(12.50))"},
      {"6C 05 09 02", "05 00 05 00 00 00", "Numeric(Some(-0.05))"},
      {"6C 05 01 00", "05 01 05 00 00 00", "Numeric(Some(5.0))"},
      {"6C 11 26 05", "11 01 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 7F",
       "Numeric(Some(1701411834604692317316873037158841.05727))"},
      {"6C 11 26 05", "11 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 80",
       "Protocol error: decimal/numeric: magnitude exceeds the representable range"},
      {"6C 0D 1C 00", "0D 01 01 00 00 00 00 00 00 00 02 00 00 00", "Numeric(Some(36893488147419103233.0))"},
      {"6C 05 09 02", "00", "Numeric(None)"},
      {"6C 05 09 02", "05 02 00 00 00 00", "Protocol error: decimal: invalid sign"},
      {"6C 05 09 02", "01 01", "Protocol error: decimal/numeric: invalid length of 1 received"},
      {"6C 11 27 05", "", "Protocol error: decimal/numeric: invalid precision 39 / scale 5"},
      {"6C 05 04 05", "", "Protocol error: decimal/numeric: invalid precision 4 / scale 5"},
  });
}

// The text of a decimal at every precision, both signs and three scales, against the
// digits it was built from; and the values around the 64-bit and 10^19 boundaries.
TEST(Values, DecimalTextAtEveryPrecision) {
  // Nines give the largest number of each precision, and a one followed by zeros shows whether
  // inner and trailing zeros survive.
  for (int precision = 1; precision <= 38; ++precision) {
    for (const std::string& digits : {std::string(precision, '9'), "1" + std::string(precision - 1, '0')}) {
      // The largest magnitude built here, 38 nines, is below 2^127 (about 1.7 * 10^38), so the
      // later cast to the signed type and the negation cannot overflow.
      unsigned __int128 magnitude = 0;
      for (char c : digits) magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
      for (int scale : {0, precision / 2, precision}) {
        for (bool negative : {false, true}) {
          const auto n = static_cast<std::size_t>(precision), k = static_cast<std::size_t>(scale);
          std::string expected = negative ? "-" : "";
          // The expected text comes from cutting the digit string, without arithmetic on the
          // number. For "999", scale 1 gives "99.9", scale 3 gives "0.999" with a zero supplied,
          // and scale 0 gives "999.0", since a fraction digit is always printed.
          expected += n > k ? digits.substr(0, n - k) : "0";
          expected += "." + (k == 0 ? "0" : digits.substr(n - k));
          const Int128 v = static_cast<Int128>(magnitude);
          EXPECT_EQ(Numeric(negative ? -v : v, static_cast<std::uint8_t>(scale)).to_string(), expected)
              << digits << " scale " << scale;
        }
      }
    }
  }
  const Int128 two64 = static_cast<Int128>(1) << 64;
  // 10^19 is the largest power of ten that fits in 64 unsigned bits. Its square, 10^38, still fits
  // in Int128.
  const Int128 ten19 = static_cast<Int128>(10000000000000000000ULL);
  struct Case {
    Int128 value;
    std::uint8_t scale;
    const char* text;
  };
  // These pairs straddle the boundaries: 2^64 - 1 and 2^64, 10^19 - 1 and 10^19. The last entry
  // assembles the smallest 64-bit integer from two parts, as its digits cannot be written as one
  // signed 64-bit literal.
  const Case cases[] = {
      {0, 0, "0.0"},
      {0, 38, "0.00000000000000000000000000000000000000"},
      {-1, 38, "-0.00000000000000000000000000000000000001"},
      {two64 - 1, 0, "18446744073709551615.0"},
      {two64, 0, "18446744073709551616.0"},
      {-two64, 20, "-0.18446744073709551616"},
      {ten19 - 1, 19, "0.9999999999999999999"},
      {ten19, 19, "1.0000000000000000000"},
      {ten19 * ten19, 1, "10000000000000000000000000000000000000.0"},
      {static_cast<Int128>((static_cast<unsigned __int128>(1) << 127) - 1), 0,
       "170141183460469231731687303715884105727.0"},
      {-922337203685477580 * static_cast<Int128>(10) - 8, 4, "-922337203685477.5808"},
  };
  for (const auto& c : cases) {
    char buf[Numeric::kMaxText];
    const Numeric n(c.value, c.scale);
    // `to_chars` returns the number of characters written, which bounds the string, so the check
    // does not depend on a terminating zero in `buf`.
    EXPECT_EQ(std::string(buf, n.to_chars(buf)), c.text);
    EXPECT_EQ(n.to_string(), c.text);
  }
}

// The first three GUID groups are little-endian: 33 22 11 00 prints as 00112233. Dates are 3-byte
// day counts, so 80 46 0B is 0x0B4680 = 738944. The scale fixes the width of a time: 3 bytes at
// scale 0, 4 at scale 3, 5 at scale 7. A datetime2 adds 3 date bytes, and a datetimeoffset 2 more
// for the minutes, 4A 01 being 330. Six bytes at scale 7 leave only 3 for the time, hence the
// error that names timen.
TEST(Values, GuidsDatesAndTimes) {
  check_values({
      {"24 10", "10 33 22 11 00 55 44 77 66 88 99 AA BB CC DD EE FF", "Guid(Some(00112233-4455-6677-8899-aabbccddeeff))"},
      {"24 10", "00", "Guid(None)"},
      {"24 10", "04 00 00 00 00", "Protocol error: guid: length of 4 is invalid"},
      {"28", "03 80 46 0B", "Date(Some(Date(738944)))"},
      {"28", "02 00 00", "Protocol error: daten: length of 2 is invalid"},
      {"29 07", "05 FF FF FF FF FF", "Time(Some(Time { increments: 1099511627775, scale: 7 }))"},
      {"29 03", "04 01 00 00 00", "Time(Some(Time { increments: 1, scale: 3 }))"},
      {"29 00", "03 01 00 01", "Time(Some(Time { increments: 65537, scale: 0 }))"},
      {"29 07", "04 00 00 00 00", "Protocol error: timen: invalid length 7"},
      {"29 07", "06 00 00 00 00 00 00", "Protocol error: timen: invalid value length 6"},
      {"2A 07", "02 00 00", "Protocol error: datetime2: invalid value length 2"},
      {"2A 07", "06 00 00 00 00 00 00", "Protocol error: timen: invalid length 7"},
      {"2A 03", "07 01 00 00 00 80 46 0B", "DateTime2(Some(DateTime2 { date: Date(738944), time: Time { increments: 1, scale: 3 } }))"},
      {"2B 00", "08 00 00 00 80 46 0B 4A 01",
       "DateTimeOffset(Some(DateTimeOffset { datetime2: DateTime2 { date: Date(738944), time: Time { increments: 0, scale: 0 } }, offset: 330 }))"},
      {"2B 07", "04 00 00 00 00", "Protocol error: datetimeoffset: invalid value length 4"},
      {"3D", "01 00 00 00 2C 01 00 00", "DateTime(Some(DateTime { days: 1, seconds_fragments: 300 }))"},
      {"3A", "01 00 3C 00", "SmallDateTime(Some(SmallDateTime { days: 1, seconds_fragments: 60 }))"},
      {"6F 08", "04 01 00 3C 00", "SmallDateTime(Some(SmallDateTime { days: 1, seconds_fragments: 60 }))"},
      {"6F 04", "00", "SmallDateTime(None)"},
      {"6F 06", "00", "Protocol error: datetimen: length of 6 is invalid"},
  });
}

// In the short form, length FFFF is null and 0000 is an empty string. A maximum length of FFFF
// switches to PLP: an 8-byte total, then chunks with 4-byte lengths up to a zero chunk. The total
// FE FF.. means unknown, and the chunks decide the content even when the total disagrees: a total
// of 2 with a 4-byte chunk still yields "AB". Eight-bit text is decoded by the column's collation,
// so 82 A0 becomes one Japanese character under LCID 0x0411.
TEST(Values, TextAndBinary) {
  check_values({
      {"E7 14 00 09 04 D0 00 34", "06 00 5A 00 6F 00 EB 00", "String(Some(\"Zo\xC3\xAB\"))"},
      {"E7 14 00 09 04 D0 00 34", "FF FF", "String(None)"},
      {"E7 14 00 09 04 D0 00 34", "03 00 41 00 42", "Protocol error: nvarchar: invalid plp length"},
      {"E7 14 00 09 04 D0 00 34", "02 00 00 D8", "Protocol error: nvarchar: invalid UTF-16 sequence"},
      // ASCII, then a surrogate pair and a two-byte character after it.
      {"E7 14 00 09 04 D0 00 34", "0A 00 41 00 3D D8 00 DE 42 00 E9 00", "String(Some(\"A\xF0\x9F\x98\x80" "B\xC3\xA9\"))"},
      {"E7 14 00 09 04 D0 00 34", "02 00 41 01", "String(Some(\"\xC5\x81\"))"},
      {"E7 14 00 09 04 D0 00 34", "00 00", "String(Some(\"\"))"},
      {"E7 14 00 09 04 D0 00 34", "04 00 41 00 00 DC", "Protocol error: nvarchar: invalid UTF-16 sequence"},
      {"E7 14 00 09 04 D0 00 34", "04 00 41 00 3D D8", "Protocol error: nvarchar: invalid UTF-16 sequence"},
      {"A7 0A 00 09 04 D0 00 34", "00 00", "String(Some(\"\"))"},
      {"E7 FF FF 09 04 D0 00 34", "FE FF FF FF FF FF FF FF 02 00 00 00 41 00 04 00 00 00 42 00 43 00 00 00 00 00",
       "String(Some(\"ABC\"))"},
      {"E7 FF FF 09 04 D0 00 34", "02 00 00 00 00 00 00 00 04 00 00 00 41 00 42 00 00 00 00 00", "String(Some(\"AB\"))"},
      {"E7 FF FF 09 04 D0 00 34", "00 00 00 00 00 00 00 00 00 00 00 00", "String(Some(\"\"))"},
      {"E7 FF FF 09 04 D0 00 34", "FF FF FF FF FF FF FF FF", "String(None)"},
      {"E7 FF FF 09 04 D0 00 34", "00 00 00 00 00 00 00 40 00 00 00 80",
       "Protocol error: PLP value exceeds the maximum supported size of 2147483647 bytes"},
      {"A7 0A 00 09 04 D0 00 34", "06 00 63 61 66 E9 20 80", "String(Some(\"caf\xC3\xA9 \xE2\x82\xAC\"))"},
      {"A7 0A 00 09 04 D0 00 34", "01 00 81", "Encoding error: invalid sequence"},
      {"A7 0A 00 00 00 00 00 1E", "01 00 41", "Encoding error: encoding: unspported encoding (LCID: 0x00, sort ID: 30)"},
      {"A7 0A 00 11 04 00 00 00", "02 00 82 A0", "String(Some(\"\xE3\x81\x82\"))"},
      {"A5 08 00", "02 00 01 02", "Binary(Some([1, 2]))"},
      {"A5 08 00", "FF FF", "Binary(None)"},
      {"AD 02 00", "02 00 DE AD", "Binary(Some([222, 173]))"},
      {"23 10 00 00 00 09 04 D0 00 34 01 00 00", "10 " + std::string(32, '0') + " 00 00 00 00 00 00 00 00 02 00 00 00 48 69",
       "String(Some(\"Hi\"))"},
      {"63 10 00 00 00 09 04 D0 00 34 00", "10 " + std::string(32, '0') + " 00 00 00 00 00 00 00 00 03 00 00 00 41 00 42",
       "Protocol error: ntext: odd byte length 3 is invalid"},
      {"22 10 00 00 00 00", "00", "Binary(None)"},
      {"F1 00", "FE FF FF FF FF FF FF FF 04 00 00 00 3C 00 61 00 00 00 00 00",
       "Xml(Some(XmlData { data: \"<a\", schema: None }))"},
      {"25", "", "Protocol error: invalid or unsupported column type: 37"},
  });
}

// The layout is a 4-byte total, base type, property length, properties, value. The value's length
// is whatever remains: 09 00 00 00 6C 02 05 02 leaves 9 - 2 - 2 = 5 bytes, a sign and 0x3039 =
// 12345, giving 123.45 at scale 2. A total of 0 is null and, having no base type, comes out as
// String(None). The oversized case has 0x1F4A - 2 - 7 = 8001 value bytes and is refused from its
// lengths alone.
TEST(Values, SqlVariantTakesItsBaseTypesKind) {
  check_values({
      {"62 10 1F 00 00", "06 00 00 00 38 00 07 00 00 00", "I32(Some(7))"},
      {"62 10 1F 00 00", "00 00 00 00", "String(None)"},
      {"62 10 1F 00 00", "01 00 00 00", "Protocol error: sql_variant: invalid total length 1"},
      {"62 10 1F 00 00", "02 00 00 00 38 00", "Protocol error: sql_variant: expected value length 4, got 0"},
      {"62 10 1F 00 00", "03 00 00 00 38 01 00", "Protocol error: sql_variant: fixed base type Int4 must not carry property bytes"},
      {"62 10 1F 00 00", "02 00 00 00 01 00", "Protocol error: sql_variant: unknown base type 0x01"},
      {"62 10 1F 00 00", "02 00 00 00 F1 00", "Protocol error: sql_variant: unsupported base type Xml"},
      {"62 10 1F 00 00", "11 00 00 00 24 00 33 22 11 00 55 44 77 66 88 99 AA BB CC DD EE",
       "Protocol error: sql_variant: expected value length 16, got 15"},
      {"62 10 1F 00 00", "0D 00 00 00 E7 07 09 04 D0 00 34 08 00 48 00 69 00", "String(Some(\"Hi\"))"},
      {"62 10 1F 00 00", "0C 00 00 00 E7 07 09 04 D0 00 34 08 00 48 00 69", "Protocol error: sql_variant: invalid nchar length"},
      {"62 10 1F 00 00", "09 00 00 00 6C 02 05 02 01 39 30 00 00", "Numeric(Some(123.45))"},
      {"62 10 1F 00 00", "05 00 00 00 6C 02 05 02 01", "Protocol error: sql_variant: invalid numeric magnitude length 0"},
      {"62 10 1F 00 00", "4A 1F 00 00 E7 07 09 04 D0 00 34 40 1F", "Protocol error: sql_variant: value length 8001 exceeds the maximum"},
      {"62 10 1F 00 00", "09 00 00 00 2A 01 00 01 00 00 00 00 00", "DateTime2(Some(DateTime2 { date: Date(0), time: Time { increments: 1, scale: 0 } }))"},
  });
}

// Tokens after a LOGINACK for the given version, then the payload.
std::vector<ReceivedToken> tokens_of(const std::string& payload_hex, std::string* error = nullptr,
                                     detail::TdsConnection** keep = nullptr) {
  // The connection is static so that a pointer handed out through `keep` outlives the call. The
  // next call destroys it, so a test must finish looking at one connection before asking for
  // another.
  static std::unique_ptr<detail::TdsConnection> last;
  last = offline(response(hex(payload_hex)));
  detail::TokenStream stream(*last);
  std::vector<ReceivedToken> out;
  try {
    while (auto t = stream.next_token()) out.push_back(std::move(*t));
  } catch (const TdsException& e) {
    // A caller that passes no `error` expects a clean response, and an exception then fails the
    // test. Tokens read before the exception are still returned. Without an exception `*error` is
    // left as it was.
    if (error) *error = e.error().text();
    else ADD_FAILURE() << e.error().text();
  }
  if (keep) *keep = last.get();
  return out;
}

TEST(TokenStream, AResponseWithAnErrorEndsWithTheFirstServerError) {
  std::string error;
  // The length 0x10 = 16 covers the code (4 bytes), state, class, a counted message, two empty
  // names and the line number (4 bytes). The empty server and procedure names explain the double
  // spaces in the expected text.
  const std::string err1 = "AA 10 00 D0 00 00 00 01 10 01 00 78 00 00 00 01 00 00 00 ";  // 208, msg "x", line 1
  const std::string err2 = "AA 10 00 D1 00 00 00 01 10 01 00 79 00 00 00 01 00 00 00 ";
  auto toks = tokens_of(err1 + err2 + "FD 02 00 C1 00 00 00 00 00 00 00 00 00", &error);
  // Both errors and the DONE are handed out as tokens first. The exception comes from the call
  // after the DONE, and it carries code 208, not the later 209.
  ASSERT_EQ(toks.size(), 3u);
  EXPECT_EQ(toks[0].kind, RK::Error);
  EXPECT_EQ(toks[1].message.code, 209u) << "a second error is yielded";
  EXPECT_EQ(error, "Token error: 'x' on server  executing  on line 1 (code: 208, state: 1, class: 16)");
}

TEST(TokenStream, FatalErrorsAreRememberedOnce) {
  detail::TdsConnection* conn = nullptr;
  std::string error;
  tokens_of("AA 10 00 01 00 00 00 01 13 01 00 78 00 00 00 01 00 00 00 FD 00 00 00 00 00 00 00 00 00 00 00 00", &error, &conn);
  EXPECT_FALSE(conn->fatal_server_error.has_value()) << "class 19 is not fatal";
  // Two fatal errors in one response, code 1 with class 0x14 = 20 and code 2 with class 21. The
  // pair that is kept, code then class, must be the first one.
  tokens_of("AA 10 00 01 00 00 00 01 14 01 00 78 00 00 00 01 00 00 00 AA 10 00 02 00 00 00 01 15 01 00 78 00 00 00 01 00 00 00",
            &error, &conn);
  ASSERT_TRUE(conn->fatal_server_error.has_value());
  EXPECT_EQ(conn->fatal_server_error->first, 1u);
  EXPECT_EQ(conn->fatal_server_error->second, 20);
}

// Tokens that declare their own length fail with "failed to fill whole buffer" when their fields
// need more than that length. COLMETADATA and ROW have no length, so they run into the end of the
// input and report missing packets. The last two cases announce 65534 columns and a PLP total of
// 0x3FFFFFFFFFFFFFFE with nothing behind them; the reader must end at the missing data.
TEST(TokenStream, RefusesMalformedTokens) {
  struct Case {
    std::string payload, error;
  } cases[] = {
      {"01", "Protocol error: invalid token type 1"},
      {"CA", "Protocol error: invalid token type ca"},
      {"D1 00", "Protocol error: ROW token arrived before any COLMETADATA"},
      {"D2 00", "Protocol error: NBCROW token arrived before any COLMETADATA"},
      {"D3 07 00", "Protocol error: ALTROW for unknown compute id 7"},
      {"AA 05 00 00 00 00 00 00", "An error occurred during the attempt of performing I/O: failed to fill whole buffer"},
      {"AC 00 00 00 00 00 00 00 00 00 38 07 00 00 00", "Protocol error: ReturnValue: invalid status"},
      {"E3 03 00 0E 00 00", "Protocol error: invalid envchange type e"},
      {"E3 0B 00 04 03 35 00 31 00 31 00 01 30 00", "Protocol error: server requested an invalid packet size of 511"},
      {"E3 0F 00 04 05 33 00 32 00 37 00 36 00 38 00 01 30 00", "Protocol error: server requested an invalid packet size of 32768"},
      {"E3 0B 00 04 03 61 00 62 00 63 00 01 30 00", "Error parsing an integer: invalid digit found in string"},
      {"E3 06 00 08 04 00 00 00 00", "Protocol error: ENVCHANGE transaction descriptor length 4, expected 8"},
      {"E3 07 00 14 00 00 00 99 05 00", "An error occurred during the attempt of performing I/O: failed to fill whole buffer"},
      {"E3 07 00 07 05 09 04 D0 00 34", "An error occurred during the attempt of performing I/O: failed to fill whole buffer"},
      {"AD 04 00 00 00 00 00", "Protocol error: Login ACK: token length shorter than fixed header"},
      {"AD 0A 00 01 04 00 00 74", "Protocol error: Login ACK: Invalid TDS version"},
      {"AE 02 10 00 00 00", "Protocol error: invalid Feature_Ext_Ack token: invalid data length 16"},
      {"AE 05", "Protocol error: unsupported feature 5"},
      {"E4 01 00 00 01", "Protocol error: SESSIONSTATE token length 16777217 exceeds the maximum"},
      {"E4 08 00 00 00 01 00 00 00 00 01 0A 41", "Protocol error: SESSIONSTATE entry length 10 exceeds the 1 bytes remaining in the token"},
      {"A9 03 00 01 00 00", "Protocol error: ORDER token length 3 is not a multiple of 2"},
      {"A5 02 00 01 01", "Protocol error: COLINFO entry header extends past the token length"},
      {"A5 03 00 01 01 20", "Protocol error: COLINFO ColName length byte extends past the token length"},
      {"A4 03 00 01 02 00", "Protocol error: TABNAME token truncated while reading part name"},
      {"A4 02 00 01 02", "Protocol error: TABNAME token truncated while reading part length"},
      {"EE 08 00 00 00 01 00 00 00 01 00 00 00", "Protocol error: FEDAUTHINFO token truncated while reading a DWORD"},
      {"EE 04 00 00 00 01 00 00 00", "Protocol error: FEDAUTHINFO token truncated while reading an option id"},
      {"81 FE FF", "An error occurred during the attempt of performing I/O: No more packets in the wire"},
      {"81 01 00 00 00 00 00 00 00 E7 FF FF 09 04 D0 00 34 00 D1 FE FF FF FF FF FF FF 3F",
       "An error occurred during the attempt of performing I/O: No more packets in the wire"},
  };
  for (const auto& c : cases) {
    // A fresh string for each case matters: if a payload were accepted, `error` would stay empty
    // and the comparison would fail, instead of passing on the text of the case before.
    std::string error;
    tokens_of(c.payload, &error);
    EXPECT_EQ(error, c.error) << c.payload;
  }
}

TEST(TokenStream, EnvironmentChangesUpdateTheConnection) {
  detail::TdsConnection* conn = nullptr;
  // Order counts in this payload. The LOGINACK sets the protocol version, and only then can the
  // closing DONE be read with a 4-byte row count; read as a 13-byte token it would run past the
  // end. The packet size travels as UTF-16 digits ("8192"), not as a binary number.
  auto toks = tokens_of(
      "E3 0D 00 04 04 38 00 31 00 39 00 32 00 01 30 00 "
      "E3 0B 00 08 08 01 02 03 04 05 06 07 08 00 "
      "E3 08 00 07 05 09 04 D0 00 34 00 "
      "AD 16 00 01 71 00 00 01 06 53 00 63 00 72 00 69 00 70 00 74 00 10 00 0F A0 "
      "FD 10 00 C1 00 03 00 00 00",
      nullptr, &conn);
  EXPECT_EQ(conn->packet_size, 8192u);
  // The descriptor's eight bytes are kept in wire order, 01 to 08, so the last one is 8.
  EXPECT_EQ(conn->transaction_descriptor[7], 8);
  EXPECT_EQ(conn->tds_version, 0x71000001u);
  ASSERT_EQ(toks.size(), 5u);
  // The third change carries a 5-byte new collation and a zero length for the old one, which must
  // read as absent and not as a collation of zeros.
  EXPECT_EQ(toks[2].env_change.new_collation->sort_id, 0x34);
  EXPECT_FALSE(toks[2].env_change.old_collation.has_value());
  EXPECT_EQ(toks[3].login_ack.prog_name, "Script");
  EXPECT_EQ(toks[4].done.done_rows, 3u) << "TDS 7.1 rows count in 4 bytes";
}

TEST(TokenStream, NbcRowBitmapMarksNullColumns) {
  // Nine nullable int columns: a two-byte bitmap; column 0 and 8 null.
  std::string meta = "81 09 00";
  for (int i = 0; i < 9; ++i) meta += " 00 00 00 00 01 00 26 04 00";
  // Bits count from the lowest of each byte: 01 01 sets bit 0 of the first byte for column 0 and
  // bit 0 of the second for column 8.
  std::string row = " D2 01 01";
  // Null columns send nothing, not even a length byte, so only columns 1 to 7 appear here. Each
  // holds its own index, which exposes a shift by one column. The "0" prefix forms a valid hex
  // byte because `i` stays below 10.
  for (int i = 1; i < 8; ++i) row += " 04 0" + std::to_string(i) + " 00 00 00";
  auto toks = tokens_of(meta + row + " FD 00 00 00 00 00 00 00 00 00 00 00 00");
  ASSERT_EQ(toks.size(), 3u);
  const auto& r = toks[1].row;
  ASSERT_EQ(r.size(), 9u);
  EXPECT_EQ(r[0].debug(), "I32(None)");
  EXPECT_EQ(r[1].debug(), "I32(Some(1))");
  EXPECT_EQ(r[7].debug(), "I32(Some(7))");
  EXPECT_EQ(r[8].debug(), "I32(None)");
}

TEST(TokenStream, ColMetadataWithoutColumnsAndAuxiliaryTokens) {
  // A column count of FFFF means no metadata, so the D1 after it has no bytes of its own and the
  // next token follows at once. In COLINFO, status 0x20 announces a column name. In SESSIONSTATE,
  // a length byte of FF is replaced by the 4-byte length after it, here 1 for the single byte 5A.
  auto toks = tokens_of(
      "81 FF FF D1 "
      "A4 0D 00 02 03 00 64 00 62 00 6F 00 01 00 74 00 "
      "A5 08 00 01 01 20 02 41 00 42 00 "
      "A9 04 00 01 00 02 00 "
      "E4 0C 00 00 00 07 00 00 00 01 01 FF 01 00 00 00 5A "
      "79 05 00 00 00 "
      "FF 11 00 C1 00 03 00 00 00 00 00 00 00 "
      "FE 00 00 E0 00 00 00 00 00 00 00 00 00");
  ASSERT_EQ(toks.size(), 9u);
  EXPECT_TRUE(toks[0].metadata->columns.empty());
  EXPECT_TRUE(toks[1].row.empty()) << "a ROW after empty metadata has no values";
  EXPECT_EQ(toks[2].tab_names, (std::vector<std::vector<std::string>>{{"dbo", "t"}}));
  EXPECT_EQ(toks[3].col_info.columns.at(0).col_name.value_or(""), "AB");
  EXPECT_EQ(toks[4].order, (std::vector<std::uint16_t>{1, 2}));
  ASSERT_EQ(toks[5].session_state.states.size(), 1u);
  EXPECT_EQ(toks[5].session_state.states[0].value, (Bytes{0x5A}));
  EXPECT_EQ(toks[6].return_status, 5u);
  // Status 0x11 combines "more results follow" (0x01) with a valid row count (0x10), which is why
  // the stream continues to the DONEPROC token.
  EXPECT_EQ(toks[7].done.status, 0x11);
}

// A nonzero sort ID decides alone: 0x0409 with sort ID 30 is an error although the same LCID with
// sort ID 0 gives windows-1252. Bits above the LCID do not affect the choice, so 0x00D00409
// behaves like 0x0409.
TEST(CodePages, CollationsMapToTheirCodePages) {
  struct Case {
    std::uint32_t info;
    std::uint8_t sort_id;
    std::string label;
  } cases[] = {
      {0x0409, 52, "windows-1252"}, {0x0409, 0, "windows-1252"}, {0x00D00409, 0, "windows-1252"},
      {0x0411, 0, "Shift_JIS"}, {0x0439, 0, "UTF-16LE"}, {0x0406, 0, "windows-1252"}, {0x0405, 0, "windows-1250"},
      {0, 0, "Encoding error: encoding: unspported encoding (LCID: 0x00, sort ID: 0)"},
      {0x0409, 30, "Encoding error: encoding: unspported encoding (LCID: 0x409, sort ID: 30)"},
      {0x007F, 0, "Encoding error: encoding: unspported encoding (LCID: 0x7f, sort ID: 0)"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = code_page_label(collation_encoding(Collation{c.info, c.sort_id}));
    } catch (const TdsException& e) {
      got = e.error().text();
    }
    // The sort ID is cast to int because a `uint8_t` would be streamed as a character.
    EXPECT_EQ(got, c.label) << std::hex << c.info << " " << int(c.sort_id);
  }
}

TEST(CodePages, ConversionIsStrictBothWays) {
  // Bytes Windows-1252 leaves undefined, and the Windows (not ISO) forms of the CJK pages.
  EXPECT_THROW(decode_code_page(CodePage::Windows1252, hex("81").data(), 1), TdsException);
  // The temporary vector from `hex` lives until the end of the full expression, which keeps the
  // pointer valid during the call; it must not be stored beyond that.
  EXPECT_EQ(decode_code_page(CodePage::Windows1252, hex("80").data(), 1), "\xE2\x82\xAC");
  EXPECT_EQ(decode_code_page(CodePage::ShiftJis, hex("87 40").data(), 2), "\xE2\x91\xA0") << "cp932 extension";
  EXPECT_EQ(decode_code_page(CodePage::EucKr, hex("81 41").data(), 2), "\xEA\xB0\x82") << "cp949 extension";
  EXPECT_EQ(encode_code_page(CodePage::Windows1252, "caf\xC3\xA9"), hex("63 61 66 E9"));
  // U+2603 has no place in Windows-1252. Encoding must throw, not substitute a question mark or a
  // similar character.
  auto e = error_of([] { encode_code_page(CodePage::Windows1252, "\xE2\x98\x83"); });
  EXPECT_EQ(e.text(), "Encoding error: unrepresentable character");
  // For this page the expected output is the UTF-8 input unchanged, not the UTF-16 bytes 03 26.
  EXPECT_EQ(encode_code_page(CodePage::Utf16Le, "\xE2\x98\x83"), hex("E2 98 83"));
}

TEST(Rows, GettersCheckIndexAndKind) {
  auto cols = std::make_shared<std::vector<Column>>(std::vector<Column>{{"a", ColumnType::Int4}, {"b", ColumnType::Int2}});
  TdsRow row(cols, {ColumnData::null(ColumnData::Kind::I32), ColumnData::null(ColumnData::Kind::I16)}, 0);
  // A null of kind I32 is accepted by the 64-bit getter and gives no value, but a null of kind I16
  // is refused. The kind is therefore checked for nulls too, so a wrong getter fails even when the
  // row happens to hold no data.
  EXPECT_FALSE(row.get_bigint(0).has_value());
  EXPECT_EQ(error_of([&] { row.get_bigint(1); }).text(), "Conversion error: cannot interpret I16(None) as an i64 value");
  EXPECT_EQ(error_of([&] { row.cell(2); }).text(), "Conversion error: Could not find column with index 2");
  // Two columns but one value: index 1 is a known column, so the error concerns missing data and
  // differs from the one for index 2 above, which names no column at all.
  TdsRow short_row(cols, {ColumnData::i32(7)}, 0);
  EXPECT_EQ(error_of([&] { short_row.cell(1); }).text(), "Protocol error: row has no data for column index 1");
  EXPECT_EQ(error_of([&] { short_row.get_text(0); }).text(), "Conversion error: cannot interpret I32(Some(7)) as a String value");
  // The declared length selects the column type for integers and floats, but not for money:
  // four-byte money is still reported as Money.
  EXPECT_EQ(column_type_of(TypeInfo::var_len(VarLenType::Intn, 4)), ColumnType::Int4);
  EXPECT_EQ(column_type_of(TypeInfo::var_len(VarLenType::Money, 4)), ColumnType::Money);
  EXPECT_EQ(column_type_of(TypeInfo::var_len(VarLenType::Floatn, 8)), ColumnType::Float8);
}

}  // namespace
}  // namespace quorvelin::tds

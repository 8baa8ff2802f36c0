// Request encoding: wire primitives, parameter and column values, RPC and TVP payloads.
#include <gtest/gtest.h>

#include "detail/encode.h"
#include "test_util.h"

namespace quorvelin::tds {
namespace {

using namespace testing;
using detail::Buffer;
using K = ColumnData::Kind;

// A null target makes the encoder describe the value itself, with type byte and sizes ahead of the
// data. A refusal comes back as its text, so one expected string can stand for either outcome.
std::string param(const ColumnData& v) {
  Buffer b;
  try {
    detail::encode_value(b, v, nullptr);
  } catch (const TdsException& e) {
    return e.error().text();
  }
  return to_hex(b);
}

// Given a target type, the encoder writes only the cell: the bytes start with the length or PLP
// marker and carry no type byte.
std::string column(const ColumnData& v, const TypeInfo& t) {
  Buffer b;
  try {
    detail::encode_value(b, v, &t);
  } catch (const TdsException& e) {
    return e.error().text();
  }
  return to_hex(b);
}

TEST(Encode, ParameterModeKnownAnswers) {
  const auto guid = *Guid::parse("00112233-4455-6677-8899-AABBCCDDEEFF");
  // The i32 row reads type 26, maximum size 04, actual length 04, then 7 in little-endian order;
  // its null keeps type and size but has length 00. 123.45 is precision 5, scale 2, length 5, sign
  // 01 for positive, then 12345 (39 30 00 00). 2024-02-29 is day 738944 counted from 0001-01-01
  // (80 46 0B).
  struct Case {
    ColumnData value;
    std::string bytes;
  } cases[] = {
      {ColumnData::i32(7), "26 04 04 07 00 00 00"},
      {ColumnData::null(K::I32), "26 04 00"},
      {ColumnData::i64(-2), "26 08 08 FE FF FF FF FF FF FF FF"},
      {ColumnData::f64(1.5), "6D 08 08 00 00 00 00 00 00 F8 3F"},
      {ColumnData::bit(true), "68 01 01 01"},
      {ColumnData::guid(guid), "24 10 10 33 22 11 00 55 44 77 66 88 99 AA BB CC DD EE FF"},
      {ColumnData::date(Date::from_ymd(2024, 2, 29)), "28 03 80 46 0B"},
      {ColumnData::numeric(*Numeric::parse("123.45")), "6C 05 05 02 05 01 39 30 00 00"},
      {ColumnData::numeric(*Numeric::parse("-7")), "6C 05 01 00 05 00 07 00 00 00"},
      {ColumnData::null(K::String), "1F"},
      {ColumnData::string("Hi"), "E7 40 1F 00 00 00 00 00 04 00 48 00 69 00"},
      {ColumnData::binary({1, 2}), "A5 40 1F 02 00 01 02"},
      {ColumnData::time(Time{1, 7}), "29 07 05 01 00 00 00 00"},
      {ColumnData::datetime(DateTime{1, 300}), "6F 08 08 01 00 00 00 2C 01 00 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(param(c.value), c.bytes) << c.value.debug();
}

TEST(Encode, TextAndBinarySwitchToPlpAtTheirLimits) {
  Buffer b;
  // 4000 ASCII characters make 8000 UTF-16 bytes, the largest size the short form declares (40
  // 1F).
  detail::encode_value(b, ColumnData::string(std::string(4000, 'a')), nullptr);
  EXPECT_EQ(to_hex({b.begin(), b.begin() + 10}), "E7 40 1F 00 00 00 00 00 40 1F");
  b.clear();
  detail::encode_value(b, ColumnData::string(std::string(4001, 'a')), nullptr);
  // One more character switches to PLP: maximum size FF FF, collation, the eight-byte
  // unknown-length marker, then a chunk of 8002 bytes (42 1F 00 00).
  EXPECT_EQ(to_hex({b.begin(), b.begin() + 20}), "E7 FF FF 00 00 00 00 00 FE FF FF FF FF FF FF FF 42 1F 00 00");
  // A zero chunk length ends a PLP value; without it a reader would take whatever follows for
  // another chunk.
  EXPECT_EQ(to_hex({b.end() - 4, b.end()}), "00 00 00 00");
  b.clear();
  std::string emoji;
  // Each character takes four bytes in UTF-8 and in UTF-16, unlike ASCII, so this input shows that
  // the choice does not go by the UTF-16 size.
  for (int i = 0; i < 2000; ++i) emoji += "\xF0\x9F\x98\x80";
  detail::encode_value(b, ColumnData::string(emoji), nullptr);
  EXPECT_EQ(b[1], 0xFF) << "8000 UTF-8 bytes take the PLP form though they fit 8000 UTF-16 bytes";
  b.clear();
  detail::encode_value(b, ColumnData::binary(Bytes(8001, 1)), nullptr);
  EXPECT_EQ(to_hex({b.begin(), b.begin() + 3}), "A5 FF FF");
  EXPECT_EQ(TdsClient::param_type_name(ColumnData::string(std::string(4000, 'a'))), "nvarchar(4000)");
  EXPECT_EQ(TdsClient::param_type_name(ColumnData::string(std::string(4001, 'a'))), "nvarchar(max)");
  // A null has no length to go by: text declares nvarchar(4000), binary varbinary(max).
  EXPECT_EQ(TdsClient::param_type_name(ColumnData::null(K::String)), "nvarchar(4000)");
  EXPECT_EQ(TdsClient::param_type_name(ColumnData::binary(Bytes(8000))), "varbinary(8000)");
  EXPECT_EQ(TdsClient::param_type_name(ColumnData::null(K::Binary)), "varbinary(max)");
  // The zero before the point counts as a digit, while the minus sign of -7 adds none.
  EXPECT_EQ(TdsClient::param_type_name(ColumnData::numeric(*Numeric::parse("0.5"))), "numeric(2,1)");
  EXPECT_EQ(TdsClient::param_type_name(ColumnData::numeric(*Numeric::parse("-7"))), "numeric(1,0)");
  EXPECT_EQ(TdsClient::param_type_name(ColumnData::null(K::Numeric)), "numeric");
}

TEST(Encode, ColumnModeMatchesTheTargetType) {
  // The limit is in bytes: 20 holds ten UTF-16 units, so eleven need 22 and are refused rather
  // than truncated.
  const auto nvarchar10 = TypeInfo::var_len(VarLenType::NVarchar, 20, Collation{0x0409, 0});
  // Length 0xFFFF selects PLP even for short text, so an empty string is the unknown-length marker
  // followed directly by the zero terminator.
  const auto varcharmax = TypeInfo::var_len(VarLenType::BigVarChar, 0xFFFF, Collation{0x0409, 0});
  const auto intn4 = TypeInfo::var_len(VarLenType::Intn, 4);
  // At scale 2, 1.005 rounds half away from zero to 101 hundredths (65); -1.005 keeps that
  // magnitude with sign 00.
  const auto num2 = TypeInfo::with_precision(VarLenType::Numericn, 17, 38, 2);
  // At scale 38 the value 2 would need 39 digits, one more than the precision allows.
  const auto num38 = TypeInfo::with_precision(VarLenType::Numericn, 17, 38, 38);
  // Here the number is a scale, not a length: 1234567 units of 100 ns become 123 ms (7B), in four
  // time bytes plus three date bytes.
  const auto dt2_3 = TypeInfo::var_len(VarLenType::Datetime2, 3);
  // Smallmoney is a signed 32-bit count of ten-thousandths: 214748.3647 gives 2147483647 and fits,
  // 214748.3648 is one too many.
  const auto smallmoney = TypeInfo::var_len(VarLenType::Money, 4);
  struct Case {
    ColumnData value;
    TypeInfo target;
    std::string bytes;
  } cases[] = {
      {ColumnData::string(std::string(10, 'x')), nvarchar10, "14 00 78 00 78 00 78 00 78 00 78 00 78 00 78 00 78 00 78 00 78 00"},
      {ColumnData::string(std::string(11, 'x')), nvarchar10, "BULK UPLOAD input failure: Encoded string length 22 exceed column limit 20"},
      {ColumnData::string(""), varcharmax, "FE FF FF FF FF FF FF FF 00 00 00 00"},
      {ColumnData::i64(5), intn4, "08 05 00 00 00 00 00 00 00"},
      {ColumnData::null(K::I32), TypeInfo::fixed_len(FixedLenType::Int4),
       "BULK UPLOAD input failure: invalid data type, expecting FixedLen(Int4) but found I32(None)"},
      {ColumnData::numeric(*Numeric::parse("1.005")), num2, "05 01 65 00 00 00"},
      {ColumnData::numeric(*Numeric::parse("-1.005")), num2, "05 00 65 00 00 00"},
      {ColumnData::numeric(*Numeric::parse("2")), num38, "Protocol error: numeric rescale overflow"},
      {ColumnData::datetime2(DateTime2{Date{0}, Time{1234567, 7}}), dt2_3, "07 7B 00 00 00 00 00 00"},
      {ColumnData::f64(1.2345), smallmoney, "04 39 30 00 00"},
      {ColumnData::f64(214748.3648), smallmoney,
       "BULK UPLOAD input failure: money: value 214748.3648 is out of range for smallmoney (-214_748.3648 ..= 214_748.3647)"},
      {ColumnData::numeric(*Numeric::parse("214748.3647")), smallmoney, "04 FF FF FF 7F"},
      {ColumnData::datetime2(DateTime2{Date{693594}, Time{0, 7}}), TypeInfo::var_len(VarLenType::Datetimen, 8),
       "Conversion error: invalid datetime, expecting a date not earlier than 1900-01-01 but got 693594 days after year 1"},
      {ColumnData::datetime2(DateTime2{Date{693595}, Time{432000000000ULL, 7}}), TypeInfo::var_len(VarLenType::Datetimen, 8),
       "08 00 00 00 00 00 C1 C5 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(column(c.value, c.target), c.bytes) << c.value.debug() << " into " << c.target.debug();
}

TEST(Encode, WritersAndPrimitivesAtTheirLimits) {
  Buffer b;
  // Eight-byte money sends its high 32 bits first, each half little-endian, so 10000 (an amount of
  // 1.0000) follows four zero bytes.
  detail::write_money(b, 8, 10000, "1", true);
  EXPECT_EQ(to_hex(b), "08 00 00 00 00 10 27 00 00");
  // The check concerns the field width: 2^24 is the first count that three bytes cannot hold.
  EXPECT_EQ(error_of([] { Buffer x; detail::encode_time(x, Time{1u << 24, 2}); }).text(),
            "Protocol error: time increments 16777216 do not fit the 3-byte field for scale 2");
  b.clear();
  detail::encode_time(b, Time{(1u << 24) - 1, 2});
  EXPECT_EQ(to_hex(b), "FF FF FF");
  EXPECT_EQ(error_of([] { detail::time_byte_length(8); }).text(), "Protocol error: timen: invalid scale 8");
  EXPECT_EQ(error_of([] { Buffer x; detail::encode_date(x, Date{16777216}); }).text(),
            "Protocol error: date day count 16777216 is out of the 3-byte range");
  b.clear();
  detail::write_all_headers(b, {});
  // Total length 22, then one header of 18 bytes: type 2, an eight-byte transaction descriptor and
  // a request count of 1.
  EXPECT_EQ(to_hex(b), "16 00 00 00 12 00 00 00 02 00 00 00 00 00 00 00 00 00 01 00 00 00");
  b.clear();
  detail::write_b_varchar(b, std::string(255, 'a'));
  // One count byte plus 255 two-byte units; the single count byte sets the maximum.
  EXPECT_EQ(b.size(), 511u);
  EXPECT_EQ(error_of([] { Buffer x; detail::write_b_varchar(x, std::string(256, 'a')); }).text(),
            "Protocol error: string is too long for a B_VARCHAR (256 UTF-16 code units, max 255)");
  b.clear();
  detail::write_b_varchar(b, "\xF0\x9F\x98\x80");
  EXPECT_EQ(b.size(), 5u);
  // Day 693595 is 1900-01-01, day 0 of datetime. Noon is 43200 seconds, and at 300 fragments a
  // second that gives 12960000.
  auto dt = detail::datetime_from_datetime2(DateTime2{Date{693595}, Time{432000000000ULL, 7}});
  EXPECT_EQ(dt.days, 0);
  EXPECT_EQ(dt.seconds_fragments, 12960000u);
}

TEST(Encode, RpcByNumberAndTableValuedParameters) {
  RpcRequest req;
  req.procedure = std::uint16_t{10};
  TableValuedParam tvp;
  tvp.schema_name = "dbo";
  tvp.type_name = "T";
  tvp.columns = std::vector<TvpColumn>{{0, TypeInfo::var_len(VarLenType::Intn, 4), {}}};
  tvp.rows = {{ColumnData::i32(1)}, {ColumnData::null(K::I32)}};
  req.params.push_back(RpcParam{"@t", 0, tvp});
  Buffer b;
  detail::encode_rpc(b, req, {});
  // The first 22 bytes are the headers block. FF FF announces a procedure number in place of a
  // name. After the column metadata a 00 closes it, each row opens with 01, the null cell is just
  // length 00, and the last 00 ends the rows.
  EXPECT_EQ(to_hex({b.begin() + 22, b.end()}),
            "FF FF 0A 00 00 00 02 40 00 74 00 00 F3 00 03 64 00 62 00 6F 00 01 54 00 01 00 00 00 00 00 00 00 26 04 00 00 "
            "01 04 01 00 00 00 01 00 00");
  tvp.columns.reset();
  tvp.rows.clear();
  req.params[0].value = tvp;
  b.clear();
  detail::encode_rpc(b, req, {});
  EXPECT_EQ(to_hex({b.end() - 4, b.end()}), "FF FF 00 00") << "a TVP without columns sends 0xFFFF";
  tvp.columns = std::vector<TvpColumn>{{0, TypeInfo::var_len(VarLenType::Intn, 4), {}}};
  tvp.rows = {{ColumnData::i32(1), ColumnData::i32(2)}};
  req.params[0].value = tvp;
  EXPECT_THROW(detail::encode_rpc(b, req, {}), TdsException) << "a row with more values than columns";
}

TEST(Encode, SqlVariantCells) {
  Buffer b;
  detail::encode_variant(b, ColumnData::numeric(Numeric(12345, 2)));
  // Length 9 covers the type, the count of property bytes, precision and scale, and five bytes of
  // sign and value.
  EXPECT_EQ(to_hex(b), "09 00 00 00 6C 02 05 02 01 39 30 00 00");
  b.clear();
  // A null is only a zero length, so its kind does not matter: a null Xml passes although an xml
  // value is refused below.
  detail::encode_variant(b, ColumnData::null(K::Xml));
  EXPECT_EQ(to_hex(b), "00 00 00 00");
  EXPECT_THROW(detail::encode_variant(b, ColumnData::string(std::string(4001, 'a'))), TdsException);
  EXPECT_THROW(detail::encode_variant(b, ColumnData::xml(XmlData{"<a/>", {}})), TdsException);
}

}  // namespace
}  // namespace quorvelin::tds

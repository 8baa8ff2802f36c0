/*
 * Checks the conversions and paging helpers on values built in memory, so no SQL Server is needed
 * and the SQL texts are compared but not run. Cell cases travel from a hand-made row through
 * rows_to_query_result to JSON, and the dumped text of the single cell is compared. Parameter
 * cases go the other way, from domain values through to_tds_params to the client's column data,
 * including the errors for refused input. Paging cases feed one SQL text to two functions each, so
 * a shape and its paged text, or a limit and its verdict, are pinned together.
 */
#include "providers/database/mssql/provider/query.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <span>

#include "base/error/app_error.h"

namespace quorvelin::providers::mssql::query {
namespace {

using tds::ColumnData;
using tds::ColumnType;

// The column list is held by a shared pointer to const because the row is constructed from one.
// The arguments are taken by value and moved on, so a caller can pass braced lists. Give as many
// cells as columns, in the same order.
tds::TdsRow row_of(std::vector<tds::Column> columns, std::vector<ColumnData> cells) {
  auto list = std::make_shared<const std::vector<tds::Column>>(std::move(columns));
  return tds::TdsRow(list, std::move(cells), 0);
}

// Builds a one-row, one-column page and dumps the cell at row 0, column 0. The result is JSON
// text, so a string cell keeps its quotes ("-5" with quotes for a 64-bit integer) while a number,
// a boolean or null has none.
std::string cell_json(ColumnType type, ColumnData value) {
  auto result = rows_to_query_result({row_of({{"c", type}}, {std::move(value)})});
  return result.to_json()["rows"][0][0].dump();
}

tds::Guid guid_from_wire_order() {
  // Wire bytes 33 22 11 00 55 44 77 66 88 99 AA BB CC DD EE FF, decoded to RFC order.
  tds::Guid g;
  // Already in printing order: the first three groups have been turned round from the wire, the
  // last eight bytes have not. The guid case expects 00112233-4455-6677-..., so code that swapped
  // the groups a second time would show up as 33221100-5544-7766-....
  g.bytes = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  return g;
}

// One table row: the declared column type and the cell's own value are separate, which lets a case
// pair kinds that do not belong together, such as Int4 with a string.
struct CellCase {
  const char* name;
  ColumnType type;
  ColumnData value;
  // Expected dump, quotes included, so it tells the string "255" from the number 255.
  std::string json;
};

void check_cells(std::span<const CellCase> cases) {
  for (const auto& c : cases) {
    // All cases fail at the same EXPECT_EQ below, so the trace is what names the broken one in the
    // output.
    SCOPED_TRACE(c.name);
    // The cases are const, so the value is copied into cell_json, which then moves from its own
    // copy; the table stays intact.
    EXPECT_EQ(cell_json(c.type, c.value), c.json);
  }
}

TEST(MssqlResultValues, CellsByColumnType) {
  const tds::Date leap = tds::Date::from_ymd(2024, 2, 29);
  // For integers the value's kind decides the form, not the column type: Intn with an i64 gives a
  // string, Intn with an i32 a number. Strings keep 2^53 + 1 = 9007199254740993 exact, which a
  // double cannot hold. Offset times are stored in UTC and shown in local time: 36000000000 at
  // scale 7 is 3600 s, 01:00 UTC, and -330 minutes moves it to 19:30 on the day before. An offset
  // of 841 is one minute past the 14-hour bound and gives null.
  const CellCase cases[] = {
      {"bigint beyond 2^53", ColumnType::Int8, ColumnData::i64(9007199254740993LL), "\"9007199254740993\""},
      {"negative bigint", ColumnType::Intn, ColumnData::i64(-5), "\"-5\""},
      {"intn 32-bit", ColumnType::Intn, ColumnData::i32(-7), "-7"},
      {"tinyint", ColumnType::Intn, ColumnData::u8(255), "255"},
      {"bit", ColumnType::Bitn, ColumnData::bit(true), "true"},
      {"real", ColumnType::Float4, ColumnData::f32(1.5f), "1.5"},
      {"float NaN", ColumnType::Floatn, ColumnData::f64(std::nan("")), "null"},
      {"money 0.1", ColumnType::Money, ColumnData::numeric(tds::Numeric(1000, 4)), "\"0.1000\""},
      // 922337203685477.5807, the largest money: a double would print ...477.5808.
      {"money max", ColumnType::Money, ColumnData::numeric(tds::Numeric(9223372036854775807LL, 4)),
       "\"922337203685477.5807\""},
      {"smallmoney null", ColumnType::Money4, ColumnData::null(ColumnData::Kind::Numeric), "null"},
      {"decimal", ColumnType::Decimaln, ColumnData::numeric(tds::Numeric(-1250, 2)), "\"-12.50\""},
      {"datetime 1/300 s", ColumnType::Datetimen, ColumnData::datetime({0, 1}), "\"1900-01-01 00:00:00.003333333\""},
      {"datetime noon", ColumnType::Datetime, ColumnData::datetime({45350, 300 * 43200}), "\"2024-03-01 12:00:00\""},
      {"smalldatetime", ColumnType::Datetime4, ColumnData::small_datetime({1, 61}), "\"1900-01-02 01:01:00\""},
      {"smalldatetime minute 1440", ColumnType::Datetime4, ColumnData::small_datetime({1, 1440}), "null"},
      {"datetime2 noon", ColumnType::Datetime2, ColumnData::datetime2({leap, {432000000000ULL, 7}}),
       "\"2024-02-29 12:00:00\""},
      {"datetime2 ms", ColumnType::Datetime2, ColumnData::datetime2({leap, {1234, 3}}), "\"2024-02-29 00:00:01.234\""},
      {"date", ColumnType::Daten, ColumnData::date(leap), "\"2024-02-29\""},
      {"date 0001", ColumnType::Daten, ColumnData::date({0}), "\"0001-01-01\""},
      {"time micro", ColumnType::Timen, ColumnData::time({36000000001ULL, 6}), "\"10:00:00.000001\""},
      {"datetimeoffset +02:00", ColumnType::DatetimeOffsetn,
       ColumnData::datetime_offset({{tds::Date::from_ymd(2024, 1, 1), {360000000000ULL, 7}}, 120}),
       "\"2024-01-01T12:00:00+02:00\""},
      {"datetimeoffset west across midnight", ColumnType::DatetimeOffsetn,
       ColumnData::datetime_offset({{tds::Date::from_ymd(2024, 1, 1), {36000000000ULL, 7}}, -330}),
       "\"2023-12-31T19:30:00-05:30\""},
      {"datetimeoffset bad offset", ColumnType::DatetimeOffsetn,
       ColumnData::datetime_offset({{tds::Date::from_ymd(2024, 1, 1), {0, 7}}, 841}), "null"},
      {"guid", ColumnType::Guid, ColumnData::guid(guid_from_wire_order()), "\"00112233-4455-6677-8899-aabbccddeeff\""},
      {"varbinary", ColumnType::BigVarBin, ColumnData::binary({0, 1, 2}), "\"AAEC\""},
      {"nvarchar", ColumnType::NVarchar, ColumnData::string("Zo\xC3\xAB"), "\"Zo\xC3\xAB\""},
      {"xml", ColumnType::Xml, ColumnData::xml({"<a/>", nullptr}), "\"<a/>\""},
      {"sql_variant null", ColumnType::SSVariant, ColumnData::null(ColumnData::Kind::I32), "\"(sql_variant)\""},
      {"udt", ColumnType::Udt, ColumnData::binary({1}), "\"(udt)\""},
      {"kind mismatch", ColumnType::Int4, ColumnData::string("x"), "null"},
  };
  check_cells(cases);
}

// The last instant of the calendar at every time scale, the first one, and the values
// just outside what the page can show (which become null).
TEST(MssqlResultValues, DatesAndTimesAtEveryScaleAndTheExtremes) {
  const tds::Date last = tds::Date::from_ymd(9999, 12, 31);
  // Indexed by scale. Fractions are padded with zeros to three, six or nine digits: scale 1 prints
  // .900, scale 4 prints .999900 and scale 7 prints .999999900.
  const char* fractions[] = {"", ".900", ".990", ".999", ".999900", ".999990", ".999999", ".999999900"};
  std::uint64_t per_second = 1;
  // per_second is 10 to the power of scale and must advance together with it, since both the last
  // increment of the day and the whole-day bound are derived from it.
  for (std::uint8_t scale = 0; scale <= 7; ++scale, per_second *= 10) {
    SCOPED_TRACE(static_cast<int>(scale));
    // At scale 3 this is 86400 * 1000 - 1 = 86399999 increments, which is 23:59:59.999. One
    // increment more is a full day, refused further down.
    const tds::Time end_of_day{86400 * per_second - 1, scale};
    const std::string time = std::string("23:59:59") + fractions[scale];
    EXPECT_EQ(cell_json(ColumnType::Datetime2, ColumnData::datetime2({last, end_of_day})), "\"9999-12-31 " + time + "\"");
    EXPECT_EQ(cell_json(ColumnType::Timen, ColumnData::time(end_of_day)), "\"" + time + "\"");
    // The offset of -840 minutes takes 14 hours from 23:59:59, leaving 09:59:59 on the same date.
    // Only the hour changes, so substr(3) reuses the minutes, seconds and fraction of the expected
    // time.
    EXPECT_EQ(cell_json(ColumnType::DatetimeOffsetn, ColumnData::datetime_offset({{last, end_of_day}, -840})),
              "\"9999-12-31T09:" + time.substr(3) + "-14:00\"");
    EXPECT_EQ(cell_json(ColumnType::Timen, ColumnData::time({86400 * per_second, scale})), "null") << "a whole day";
    EXPECT_EQ(cell_json(ColumnType::Datetime2, ColumnData::datetime2({{0}, {0, scale}})), "\"0001-01-01 00:00:00\"");
  }
  // The calendar limits apply to the local time after the offset is added. Midnight UTC on the
  // first day is fine at +14:00 but null at -1 minute, and 863990000000 at scale 7 (23:59:59 on
  // the last day) is null at +1 minute. For datetime, a day has 86400 * 300 = 25920000 ticks, so
  // 25919999 is the last valid one; its fraction 299/300 is cut, not rounded, to .996666666.
  const CellCase cases[] = {
      {"date max", ColumnType::Daten, ColumnData::date(last), "\"9999-12-31\""},
      {"date past 9999", ColumnType::Daten, ColumnData::date({last.days + 1}), "null"},
      {"datetime2 past 9999", ColumnType::Datetime2, ColumnData::datetime2({{last.days + 1}, {0, 7}}), "null"},
      {"time scale 8", ColumnType::Timen, ColumnData::time({1, 8}), "null"},
      {"datetimeoffset +14:00 on the first day", ColumnType::DatetimeOffsetn,
       ColumnData::datetime_offset({{{0}, {0, 7}}, 840}), "\"0001-01-01T14:00:00+14:00\""},
      {"datetimeoffset before year 1", ColumnType::DatetimeOffsetn, ColumnData::datetime_offset({{{0}, {0, 7}}, -1}),
       "null"},
      {"datetimeoffset after 9999", ColumnType::DatetimeOffsetn,
       ColumnData::datetime_offset({{last, {863990000000ULL, 7}}, 1}), "null"},
      {"datetimeoffset -00:01", ColumnType::DatetimeOffsetn,
       ColumnData::datetime_offset({{tds::Date::from_ymd(2000, 3, 1), {0, 0}}, -1}), "\"2000-02-29T23:59:00-00:01\""},
      {"datetime first", ColumnType::Datetime, ColumnData::datetime({-53690, 0}), "\"1753-01-01 00:00:00\""},
      {"datetime last", ColumnType::Datetime, ColumnData::datetime({2958463, 25919999}),
       "\"9999-12-31 23:59:59.996666666\""},
      {"datetime a whole day", ColumnType::Datetime, ColumnData::datetime({0, 25920000}), "null"},
      {"smalldatetime last", ColumnType::Datetime4, ColumnData::small_datetime({65535, 1439}), "\"2079-06-06 23:59:00\""},
      {"bigint min", ColumnType::Int8, ColumnData::i64(INT64_MIN), "\"-9223372036854775808\""},
      {"money min", ColumnType::Money, ColumnData::numeric(tds::Numeric(INT64_MIN, 4)), "\"-922337203685477.5808\""},
      {"smallmoney min", ColumnType::Money4, ColumnData::numeric(tds::Numeric(INT32_MIN, 4)), "\"-214748.3648\""},
      {"decimal 38 digits", ColumnType::Decimaln,
       ColumnData::numeric(*tds::Numeric::parse("-9999999999999999999999999999.9999999999")),
       "\"-9999999999999999999999999999.9999999999\""},
      {"numeric zero scale 0", ColumnType::Numericn, ColumnData::numeric(tds::Numeric(0, 0)), "\"0.0\""},
      {"float infinity", ColumnType::Floatn, ColumnData::f64(HUGE_VAL), "null"},
      {"nvarchar surrogate pair", ColumnType::NVarchar, ColumnData::string("\xF0\x9F\x98\x80"),
       "\"\xF0\x9F\x98\x80\""},
  };
  check_cells(cases);
}

// Names like Order_ID and id look like keys, yet a result set alone does not prove uniqueness, so
// no column may be marked as primary key on the strength of its name.
TEST(MssqlResultValues, ColumnsAreNeverKeyedByTheirNames) {
  auto result = rows_to_query_result({row_of(
      {{"Order_ID", ColumnType::Intn}, {"idx", ColumnType::Intn}, {"valid", ColumnType::Bitn},
       {"x", ColumnType::SSVariant}, {"id", ColumnType::Int4}},
      {ColumnData::i32(1), ColumnData::i32(2), ColumnData::bit(false), ColumnData::i32(0), ColumnData::i32(9)})});
  // Fatal on purpose of the indexing below: columns[3] must exist before it is read.
  ASSERT_EQ(result.columns.size(), 5u);
  for (const auto& c : result.columns) EXPECT_FALSE(c.primary_key) << c.name;
  EXPECT_EQ(result.columns[0].editability, domain::Editability::Native);
  EXPECT_EQ(result.columns[3].type, "sql_variant");
  EXPECT_EQ(result.columns[3].editability, domain::Editability::Degraded);
  // Without a key each row is keyed by its place.
  EXPECT_EQ(result.row_keys, std::vector<std::string>{"0"});
  EXPECT_EQ(result.total_rows, 1u);

  // The column list comes from the rows themselves, so with no rows there is nothing to take it
  // from; columns, rows and row keys all have to come back empty without a failure.
  auto empty = rows_to_query_result({});
  EXPECT_TRUE(empty.columns.empty());
  EXPECT_EQ(empty.rows.size(), 0u);
  EXPECT_TRUE(empty.row_keys.empty());
}

TEST(MssqlParams, DecimalTexts) {
  struct Case {
    const char* text;
    // Unscaled integer and scale, so "-12.50" is -1250 with scale 2 and the trailing zero
    // survives. An empty optional means the text must be refused, and only then is reason read.
    std::optional<std::pair<tds::Int128, int>> value;
    const char* reason;
  };
  // Surrounding spaces, a plus sign and a missing digit run on one side of the point are accepted;
  // an exponent is not. The two long texts fail for different reasons: the first has 38 digits
  // after the point, one above the scale limit of 37, the second exceeds the 128-bit integer.
  const Case cases[] = {
      {"  -12.50 ", std::pair<tds::Int128, int>{-1250, 2}, nullptr},
      {".5", std::pair<tds::Int128, int>{5, 1}, nullptr},
      {"5.", std::pair<tds::Int128, int>{5, 0}, nullptr},
      {"+7", std::pair<tds::Int128, int>{7, 0}, nullptr},
      {"", std::nullopt, "not a base-10 decimal"},
      {"-", std::nullopt, "not a base-10 decimal"},
      {"1e3", std::nullopt, "not a base-10 decimal"},
      {"1.2.3", std::nullopt, "not a base-10 decimal"},
      {"0.12345678901234567890123456789012345678", std::nullopt, "scale exceeds 37"},
      {"999999999999999999999999999999999999999999", std::nullopt, "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    domain::ParamList params{domain::ParamValue(domain::DecimalValue{c.text})};
    if (c.value) {
      auto out = to_tds_params(params);
      ASSERT_EQ(out.size(), 1u);
      const auto& n = out[0].get<tds::Numeric>();
      EXPECT_TRUE(n.value() == c.value->first);
      EXPECT_EQ(n.scale(), c.value->second);
    } else {
      // A try block instead of EXPECT_THROW lets the code and the whole message be checked. The
      // message holds the byte length and the reason but not the text itself: "1e3" is reported
      // with length 3.
      try {
        to_tds_params(params);
        ADD_FAILURE() << "accepted";
      } catch (const lib::AppError& e) {
        EXPECT_EQ(e.code(), "VALID_001");
        EXPECT_EQ(e.message(), "Invalid decimal value (byte length: " + std::to_string(std::string(c.text).size()) +
                                   "): " + c.reason);
      }
    }
  }
}

TEST(MssqlParams, KindsAndRefusals) {
  domain::UuidValue uuid;
  // A marker in the first byte detects a change of byte order: reversing the first four-byte group
  // would move it to index 3.
  uuid.bytes[0] = 0xAB;
  domain::ParamList params{domain::ParamValue(), domain::ParamValue(true), domain::ParamValue(std::int64_t{-3}),
                           domain::ParamValue(std::string("x")),
                           domain::ParamValue(domain::CalendarDate{2024, 2, 29}),
                           domain::ParamValue(domain::TimeOfDay{1, 2, 3, 400}), domain::ParamValue(uuid),
                           domain::ParamValue(domain::JsonParam{nlohmann::json{{"a", 1}}})};
  auto out = to_tds_params(params);
  ASSERT_EQ(out.size(), params.size());
  // A null parameter carries no type of its own, and it is sent as a null of the string kind.
  EXPECT_TRUE(out[0].is_null());
  EXPECT_EQ(out[0].kind(), ColumnData::Kind::String);
  EXPECT_EQ(out[1].get<bool>(), true);
  EXPECT_EQ(out[2].get<std::int64_t>(), -3);
  EXPECT_EQ(out[4].get<tds::Date>(), tds::Date::from_ymd(2024, 2, 29));
  // 01:02:03 is 3723 s. Adding 400 ns and dividing by 100 gives 37230000004 increments of 100 ns,
  // so the last digit proves that the nanoseconds are not dropped.
  EXPECT_EQ(out[5].get<tds::Time>().increments, (3723ULL * 1000000000ULL + 400) / 100);
  EXPECT_EQ(out[6].get<tds::Guid>().bytes[0], 0xAB);
  EXPECT_EQ(out[7].get<std::string>(), "{\"a\":1}");

  for (auto bad : {domain::ParamValue(domain::IntervalValue{}), domain::ParamValue(domain::InetValue{"::1"}),
                   domain::ParamValue(domain::ParamArray{})}) {
    // The refused value comes second, after a valid one, so the test also shows that one bad entry
    // makes the call throw for the whole list.
    domain::ParamList list{domain::ParamValue(1), bad};
    try {
      to_tds_params(list);
      ADD_FAILURE() << "accepted";
    } catch (const lib::AppError& e) {
      EXPECT_EQ(e.code(), "RES_002");
      EXPECT_NE(e.message().find("MSSQL does not support param kind"), std::string::npos);
    }
  }
}

TEST(MssqlPaging, ShapesAndPagedTexts) {
  struct Case {
    const char* sql;
    PagingShape shape;
    std::string paged;  // limit 50, offset 100
  };
  const std::string tail = "OFFSET 100 ROWS FETCH NEXT 50 ROWS ONLY";
  // T-SQL allows OFFSET only after ORDER BY, so a query without one gets ORDER BY (SELECT NULL),
  // which imposes no order. DISTINCT and UNION do not accept that expression directly, and TOP
  // cannot share a query level with OFFSET, so these are wrapped. A WITH clause cannot stand
  // inside a subquery, which leaves a CTE with TOP unchanged, and OPTION has to come last, so
  // nothing may follow it. The word option inside a string or brackets does not count as a hint.
  const Case cases[] = {
      {"SELECT a FROM t;", PagingShape::AppendOrderedFetch, "SELECT a FROM t\nORDER BY (SELECT NULL) " + tail},
      {"SELECT COUNT(*) FROM t", PagingShape::AppendOrderedFetch,
       "SELECT COUNT(*) FROM t\nORDER BY (SELECT NULL) " + tail},
      {"SELECT a.id, b.id FROM a JOIN b ON a.id = b.id", PagingShape::AppendOrderedFetch,
       "SELECT a.id, b.id FROM a JOIN b ON a.id = b.id\nORDER BY (SELECT NULL) " + tail},
      {"SELECT DISTINCT a FROM t", PagingShape::WrapInSubquery,
       "SELECT * FROM (\nSELECT DISTINCT a FROM t\n) AS __qv_page ORDER BY (SELECT NULL) " + tail},
      {"SELECT a FROM t UNION SELECT a FROM u", PagingShape::WrapInSubquery,
       "SELECT * FROM (\nSELECT a FROM t UNION SELECT a FROM u\n) AS __qv_page ORDER BY (SELECT NULL) " + tail},
      {"SELECT a FROM t ORDER BY a", PagingShape::AppendFetch, "SELECT a FROM t ORDER BY a\n" + tail},
      {"WITH c AS (SELECT 1 AS x) SELECT x FROM c", PagingShape::AppendOrderedFetch,
       "WITH c AS (SELECT 1 AS x) SELECT x FROM c\nORDER BY (SELECT NULL) " + tail},
      {"SELECT TOP 5 a FROM t ORDER BY a", PagingShape::WrapInSubquery,
       "SELECT * FROM (\nSELECT TOP 5 a FROM t ORDER BY a\n) AS __qv_page ORDER BY (SELECT NULL) " + tail},
      {"WITH c AS (SELECT 1 AS x) SELECT TOP 5 x FROM c ORDER BY x", PagingShape::LeaveUnchanged,
       "WITH c AS (SELECT 1 AS x) SELECT TOP 5 x FROM c ORDER BY x"},
      {"SELECT a FROM t OPTION (RECOMPILE)", PagingShape::LeaveUnchanged, "SELECT a FROM t OPTION (RECOMPILE)"},
      {"SELECT a FROM t OPTION (RECOMPILE) -- why\n", PagingShape::LeaveUnchanged,
       "SELECT a FROM t OPTION (RECOMPILE) -- why"},
      {"SELECT a FROM t OPTION (MAXDOP 1) /* note */", PagingShape::LeaveUnchanged,
       "SELECT a FROM t OPTION (MAXDOP 1) /* note */"},
      {"SELECT 'OPTION (x)' AS s FROM t", PagingShape::AppendOrderedFetch,
       "SELECT 'OPTION (x)' AS s FROM t\nORDER BY (SELECT NULL) " + tail},
      {"SELECT [option] FROM t ORDER BY [option]", PagingShape::AppendFetch,
       "SELECT [option] FROM t ORDER BY [option]\n" + tail},
      {"SELECT 1; SELECT 2", PagingShape::WrapInSubquery,
       "SELECT * FROM (\nSELECT 1; SELECT 2\n) AS __qv_page ORDER BY (SELECT NULL) " + tail},
      // The terminator goes; the comment after it stays, ended by the line break.
      {"SELECT ';' AS s FROM t ;  -- end", PagingShape::AppendOrderedFetch,
       "SELECT ';' AS s FROM t   -- end\nORDER BY (SELECT NULL) " + tail},
      {"UPDATE t SET a = 1", PagingShape::WrapInSubquery,
       "SELECT * FROM (\nUPDATE t SET a = 1\n) AS __qv_page ORDER BY (SELECT NULL) " + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(paging_shape(c.sql), c.shape);
    // The limit comes before the offset in the call, the reverse of their order in the SQL: 50,
    // 100 becomes OFFSET 100 ROWS FETCH NEXT 50 ROWS ONLY. The added text starts on a new line,
    // otherwise a closing -- comment would swallow it. Even an unchanged query loses its trailing
    // line break.
    EXPECT_EQ(paginate_sql(c.sql, 50, 100), c.paged);
  }
}

TEST(MssqlPaging, RowLimitAnswers) {
  struct Case {
    const char* sql;
    bool has_limit;
    std::uint8_t verdict;
  };
  // The two answers are independent. TOP 10 counts as a limit but keeps verdict 0, while FETCH
  // gives verdict 2 and a CTE with TOP gives 1, matching its unchanged shape in the paging table.
  // OFFSET without FETCH skips rows but does not bound them, so it is no limit.
  const Case cases[] = {
      {"SELECT a FROM t", false, 0},
      {"SELECT TOP 10 a FROM t", true, 0},
      {"SELECT a FROM t ORDER BY a OFFSET 5 ROWS FETCH NEXT 5 ROWS ONLY", true, 2},
      {"SELECT a FROM t ORDER BY a OFFSET 5 ROWS", false, 0},
      {"SELECT a FROM t OPTION (RECOMPILE)", false, 1},
      {"WITH c AS (SELECT 1 AS x) SELECT TOP 1 x FROM c", true, 1},
      {"DELETE FROM t", false, 1},
      {"SELECT 1; SELECT 2", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(has_row_limit(c.sql), c.has_limit);
    EXPECT_EQ(auto_limit_verdict(c.sql), c.verdict);
  }
}

}  // namespace
}  // namespace quorvelin::providers::mssql::query

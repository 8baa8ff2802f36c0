/*
 * Carries values both ways between the provider's types and TDS, and rewrites SELECT texts to
 * return one page. Coming in, result_columns describes the columns and append_row writes each row
 * through append_cell, where column type and payload together choose the cell; going out,
 * to_tds_params turns bound parameters into typed TDS values. Dates in both directions pass
 * through a day count based on 1970-01-01. For paging, paging_shape picks a treatment and
 * paginate_sql builds the text from it, while auto_limit_verdict consults the same shape. Nothing
 * here keeps state between calls.
 */
#include "providers/database/mssql/provider/query.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include <sqlparse/parser.h>

#include "base/error/app_error.h"
#include "providers/database/utils/sql/auto_limit_wrap.h"
#include "providers/database/utils/sql/sql_classifier.h"
#include "providers/database/utils/sql/sql_text.h"

namespace quorvelin::providers::mssql::query {

using domain::Editability;
using domain::ParamKind;
using tds::ColumnData;
using tds::ColumnType;

namespace {

struct TypeRow {
  const char* text;
  ParamKind kind;
  Editability editability;
};

// The wire type alone decides, so nullable types of variable width get one fixed row: Intn is
// shown as int but has kind Int64, because its values can be 64 bits wide. The switch has no
// default, which lets a compiler warn about an enumerator without a case; a value outside the enum
// ends as read-only null.
TypeRow type_row(ColumnType t) {
  using E = Editability;
  using K = ParamKind;
  switch (t) {
    case ColumnType::Null: return {"null", K::String, E::ReadOnly};
    case ColumnType::Bit: case ColumnType::Bitn: return {"bit", K::Bool, E::Native};
    case ColumnType::Int1: return {"tinyint", K::Int32, E::Native};
    case ColumnType::Int2: return {"smallint", K::Int32, E::Native};
    case ColumnType::Int4: return {"int", K::Int32, E::Native};
    case ColumnType::Int8: return {"bigint", K::Int64, E::Native};
    case ColumnType::Intn: return {"int", K::Int64, E::Native};
    case ColumnType::Datetime4: case ColumnType::Datetime: case ColumnType::Datetimen:
      return {"datetime", K::Datetime, E::Native};
    case ColumnType::Float4: return {"real", K::Float32, E::Native};
    case ColumnType::Float8: case ColumnType::Floatn: return {"float", K::Float64, E::Native};
    case ColumnType::Money: case ColumnType::Money4: return {"money", K::Decimal, E::Native};
    case ColumnType::Guid: return {"uniqueidentifier", K::Uuid, E::Native};
    case ColumnType::Decimaln: return {"decimal", K::Decimal, E::Native};
    case ColumnType::Numericn: return {"numeric", K::Decimal, E::Native};
    case ColumnType::Daten: return {"date", K::Date, E::Native};
    case ColumnType::Timen: return {"time", K::Time, E::Native};
    case ColumnType::Datetime2: return {"datetime2", K::Datetime, E::Native};
    case ColumnType::DatetimeOffsetn: return {"datetimeoffset", K::Datetime, E::Native};
    case ColumnType::BigVarBin: case ColumnType::BigBinary: case ColumnType::Image:
      return {"varbinary", K::Bytes, E::Native};
    case ColumnType::BigVarChar: case ColumnType::BigChar: return {"varchar", K::String, E::Native};
    case ColumnType::NVarchar: case ColumnType::NChar: return {"nvarchar", K::String, E::Native};
    case ColumnType::Xml: return {"xml", K::String, E::Degraded};
    case ColumnType::Udt: return {"udt", K::String, E::Degraded};
    case ColumnType::Text: case ColumnType::NText: return {"text", K::String, E::Native};
    case ColumnType::SSVariant: return {"sql_variant", K::String, E::Degraded};
  }
  return {"null", K::String, E::ReadOnly};
}

// Days since 1970-01-01 to a civil date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += (m <= 2);
}

constexpr std::int64_t kDaysTo0001 = -719162;  // 0001-01-01 from 1970-01-01
constexpr std::int64_t kDaysTo1900 = -25567;   // 1900-01-01 from 1970-01-01
constexpr std::int64_t kNsPerDay = 86400LL * 1000000000LL;

// Dates and times are written digit by digit into a stack buffer: they run once per
// value of a streamed result, where a formatting library call per field dominated.
// Room for the longest date or time text (2024-02-29T12:34:56.123456789+14:00), a
// uniqueidentifier and a bigint.
constexpr std::size_t kCellText = 48;
static_assert(kCellText >= tds::Guid::kTextSize);

// Fills exactly `width` characters from the right, with leading zeros, so 7 in width 2 gives "07".
// Digits beyond the width are lost and no terminator is written; callers go on from the returned
// pointer.
char* put_digits(char* p, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

// "YYYY-MM-DD"; nothing outside years 1 to 9999.
char* put_date(char* p, std::int64_t days_since_1970) {
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days_since_1970, y, m, d);
  if (y < 1 || y > 9999) return nullptr;
  p = put_digits(p, static_cast<std::uint64_t>(y), 4);
  *p++ = '-';
  p = put_digits(p, m, 2);
  *p++ = '-';
  return put_digits(p, d, 2);
}

// "HH:MM:SS" and the fraction in the fewest of 3, 6 or 9 digits (none when zero);
// `ns_of_day` is below one day.
char* put_time(char* p, std::int64_t ns_of_day) {
  // For 45296120000000 ns, secs is 45296, which is 12:34:56, and ns is 120000000, so the text ends
  // in ".120".
  const std::int64_t secs = ns_of_day / 1000000000;
  const auto ns = static_cast<std::uint32_t>(ns_of_day % 1000000000);
  p = put_digits(p, static_cast<std::uint64_t>(secs / 3600), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<std::uint64_t>(secs / 60 % 60), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<std::uint64_t>(secs % 60), 2);
  if (ns == 0) return p;
  *p++ = '.';
  if (ns % 1000000 == 0) return put_digits(p, ns / 1000000, 3);
  if (ns % 1000 == 0) return put_digits(p, ns / 1000, 6);
  return put_digits(p, ns, 9);
}

char* put_datetime(char* p, std::int64_t days_since_1970, std::int64_t ns_of_day, char separator = ' ') {
  p = put_date(p, days_since_1970);
  if (!p) return nullptr;
  *p++ = separator;
  return put_time(p, ns_of_day);
}

// An increment is 10^-scale seconds, so the factor is 10^(9 - scale): 100 at scale 7, and 1500
// increments at scale 3 make 1.5 seconds. A scale above 7 gives -1, which callers must test for
// before they format.
std::int64_t time_ns(const tds::Time& t) {
  if (t.scale > 7) return -1;
  std::int64_t factor = 1;
  for (int i = t.scale; i < 9; ++i) factor *= 10;
  return static_cast<std::int64_t>(t.increments) * factor;
}

char* put_datetime2(char* p, const tds::DateTime2& v) {
  std::int64_t ns = time_ns(v.time);
  if (ns < 0 || ns >= kNsPerDay) return nullptr;
  return put_datetime(p, kDaysTo0001 + v.date.days, ns);
}

// The local date and time, then the offset: "2024-01-01T12:00:00+02:00".
char* put_datetimeoffset(char* p, const tds::DateTimeOffset& v) {
  // Offsets are in minutes, and 840 is the 14 hours that SQL Server allows either way.
  if (v.offset < -840 || v.offset > 840) return nullptr;
  std::int64_t ns = time_ns(v.datetime2.time);
  if (ns < 0 || ns >= kNsPerDay) return nullptr;
  // Days and the time of day apart: in nanoseconds since 1970 a date after 2262 overflows.
  // An offset is under a day, so the local time moves by one day at most.
  std::int64_t days = kDaysTo0001 + v.datetime2.date.days;
  // The stored time is UTC and the offset is added to get local time. 23:30 with an offset of 60
  // gives 24:30, which becomes 00:30 on the next day.
  std::int64_t rest = ns + v.offset * 60LL * 1000000000LL;
  if (rest < 0) {
    rest += kNsPerDay;
    --days;
  } else if (rest >= kNsPerDay) {
    rest -= kNsPerDay;
    ++days;
  }
  p = put_datetime(p, days, rest, 'T');
  if (!p) return nullptr;
  // The sign is written separately because the hour part can be zero: an offset of -30 gives
  // "-00:30", and -90 gives "-01:30".
  const int off = std::abs(v.offset);
  *p++ = v.offset < 0 ? '-' : '+';
  p = put_digits(p, static_cast<std::uint64_t>(off / 60), 2);
  *p++ = ':';
  return put_digits(p, static_cast<std::uint64_t>(off % 60), 2);
}

// The JSON cell of one value under its column's type.
void append_cell(domain::RowPage& page, ColumnType type, const ColumnData& v) {
  if (type == ColumnType::Udt) return page.append_text("(udt)");
  if (type == ColumnType::SSVariant) return page.append_text("(sql_variant)");
  if (v.is_null() || type == ColumnType::Null) return page.append_null();
  const auto& p = v.payload();
  char buf[kCellText];
  // A date the page cannot show (outside years 1 to 9999) is null.
  auto text = [&](const char* end) { end ? page.append_text(std::string_view(buf, end - buf)) : page.append_null(); };
  switch (type) {
    case ColumnType::Bit: case ColumnType::Bitn:
      if (auto* b = std::get_if<bool>(&p)) return page.append_bool(*b);
      break;
    case ColumnType::Int1: case ColumnType::Int2: case ColumnType::Int4: case ColumnType::Int8:
    case ColumnType::Intn:
      // The payload decides the width here, since an Intn column may deliver any of these integer
      // types.
      if (auto* a = std::get_if<std::uint8_t>(&p)) return page.append_int64(*a);
      if (auto* b = std::get_if<std::int16_t>(&p)) return page.append_int64(*b);
      if (auto* c = std::get_if<std::int32_t>(&p)) return page.append_int64(*c);
      // 64-bit integers travel as text: a double cannot hold them all.
      if (auto* d = std::get_if<std::int64_t>(&p)) {
        auto r = std::to_chars(buf, buf + sizeof buf, *d);
        return page.append_text(std::string_view(buf, r.ptr - buf));
      }
      break;
    case ColumnType::Float4: case ColumnType::Float8: case ColumnType::Floatn:
      if (auto* f = std::get_if<float>(&p)) return page.append_double(static_cast<double>(*f));
      if (auto* d = std::get_if<double>(&p)) return page.append_double(*d);
      break;
    case ColumnType::Money: case ColumnType::Money4: case ColumnType::Decimaln: case ColumnType::Numericn:
      if (auto* n = std::get_if<tds::Numeric>(&p)) {
        // Numeric text gets a buffer of its own size, as kCellText is only checked against the
        // date, Guid and bigint texts.
        char digits[tds::Numeric::kMaxText];
        return page.append_text(std::string_view(digits, n->to_chars(digits) - digits));
      }
      if (auto* d = std::get_if<double>(&p)) return page.append_text(fmt::format("{:.4f}", *d));
      break;
    case ColumnType::Datetime4: case ColumnType::Datetime: case ColumnType::Datetimen: case ColumnType::Datetime2:
      if (auto* dt = std::get_if<tds::DateTime>(&p)) {
        // seconds_fragments counts 1/300 seconds, so 450 of them are 1500000000 ns. Widening to 64
        // bits first keeps the product from overflowing.
        std::int64_t ns = static_cast<std::int64_t>(dt->seconds_fragments) * 1000000000LL / 300;
        if (ns >= kNsPerDay) break;
        return text(put_datetime(buf, kDaysTo1900 + dt->days, ns));
      }
      if (auto* sd = std::get_if<tds::SmallDateTime>(&p)) {
        // For SmallDateTime the same field counts minutes, and a day has 1440 of them.
        if (sd->seconds_fragments >= 1440) break;
        return text(put_datetime(buf, kDaysTo1900 + sd->days, sd->seconds_fragments * 60LL * 1000000000LL));
      }
      if (auto* d2 = std::get_if<tds::DateTime2>(&p)) return text(put_datetime2(buf, *d2));
      break;
    case ColumnType::Daten:
      if (auto* d = std::get_if<tds::Date>(&p)) return text(put_date(buf, kDaysTo0001 + d->days));
      break;
    case ColumnType::Timen:
      if (auto* t = std::get_if<tds::Time>(&p)) {
        std::int64_t ns = time_ns(*t);
        if (ns < 0 || ns >= kNsPerDay) break;
        return text(put_time(buf, ns));
      }
      break;
    case ColumnType::DatetimeOffsetn:
      if (auto* o = std::get_if<tds::DateTimeOffset>(&p)) return text(put_datetimeoffset(buf, *o));
      break;
    case ColumnType::Guid:
      if (auto* g = std::get_if<tds::Guid>(&p)) return page.append_text(std::string_view(buf, g->to_chars(buf) - buf));
      break;
    case ColumnType::BigVarBin: case ColumnType::BigBinary: case ColumnType::Image:
      if (auto* b = std::get_if<tds::Bytes>(&p)) return page.append_bytes(std::span<const std::uint8_t>(*b));
      break;
    case ColumnType::BigVarChar: case ColumnType::BigChar: case ColumnType::NVarchar: case ColumnType::NChar:
    case ColumnType::Text: case ColumnType::NText:
      if (auto* s = std::get_if<std::string>(&p)) return page.append_text(*s);
      break;
    case ColumnType::Xml:
      if (auto* x = std::get_if<tds::XmlData>(&p)) return page.append_text(x->data);
      if (auto* s = std::get_if<std::string>(&p)) return page.append_text(*s);
      break;
    default: break;
  }
  page.append_null();
}

}  // namespace

std::vector<domain::ResultColumn> result_columns(const std::vector<tds::Column>& columns) {
  std::vector<domain::ResultColumn> out;
  out.reserve(columns.size());
  for (const auto& c : columns) {
    TypeRow row = type_row(c.column_type);
    domain::ResultColumn rc;
    rc.name = c.name;
    rc.type = row.text;
    rc.kind = domain::ColumnKind::of(row.kind);
    // Keys are never guessed from names: a table's rows are keyed by the primary key
    // the catalogue names (applied for a table's browse), so an edit matches one row.
    rc.editability = row.editability;
    out.push_back(std::move(rc));
  }
  return out;
}

// The column list sets the number of cells: a row with fewer values is filled up with null, and
// values beyond the last column are ignored. end_row must follow the last cell to close the row.
void append_row(domain::RowPage& page, const std::vector<tds::Column>& columns, const tds::TdsRow& row) {
  const auto& data = row.data();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i < data.size()) {
      append_cell(page, columns[i].column_type, data[i]);
    } else {
      page.append_null();
    }
  }
  page.end_row();
}

domain::QueryResult page_result(std::vector<domain::ResultColumn> columns, domain::RowPage rows) {
  domain::QueryResult result = stream_page(std::move(columns), std::move(rows));
  // Keys are built from the finished result, so rows and columns must already be in place.
  // stream_page alone leaves them unset.
  result.row_keys = domain::row_keys::build_row_keys(result.rows, result.columns, 0);
  return result;
}

domain::QueryResult stream_page(std::vector<domain::ResultColumn> columns, domain::RowPage rows) {
  domain::QueryResult result;
  result.columns = std::move(columns);
  result.rows = std::move(rows);
  result.total_rows = result.rows.size();
  result.page_size = result.rows.size();
  result.rows_in_page = 0;
  result.page = 0;
  return result;
}

domain::QueryResult rows_to_query_result(const std::vector<tds::TdsRow>& rows) {
  // The columns are known only through the rows, so an empty list gives a result with no columns.
  // The first row's columns serve for all the others.
  if (rows.empty()) return page_result({}, {});
  const auto& columns = *rows.front().columns();
  domain::RowPage page;
  page.reserve(rows.size(), columns.size());
  for (const auto& row : rows) append_row(page, columns, row);
  return page_result(result_columns(columns), std::move(page));
}

namespace {

// Joins the digits without the point and turns the point's position into the scale, so "-12.50"
// becomes -1250 with scale 2. "5." is accepted with scale 0, while a second point stays among the
// digits and fails the digit test.
ColumnData decimal_param(const std::string& given) {
  auto fail = [&](std::string_view reason) {
    // The error gets the length of the text and a reason, not the text itself.
    throw domain::invalid_value_error("decimal", given.size(), reason);
  };
  std::string_view t = sql_text::trim(given);
  bool negative = !t.empty() && t.front() == '-';
  while (!t.empty() && (t.front() == '-' || t.front() == '+')) t.remove_prefix(1);
  std::string digits;
  std::size_t scale = 0;
  if (auto dot = t.find('.'); dot != std::string_view::npos) {
    digits = std::string(t.substr(0, dot)) + std::string(t.substr(dot + 1));
    scale = t.size() - dot - 1;
  } else {
    digits = std::string(t);
  }
  if (digits.empty()) fail("not a base-10 decimal");
  for (char c : digits)
    if (c < '0' || c > '9') fail("not a base-10 decimal");
  if (scale > 37) fail("scale exceeds 37");
  using U = unsigned __int128;
  const U max = (static_cast<U>(1) << 127) - 1;
  U value = 0;
  for (char c : digits) {
    U d = static_cast<U>(c - '0');
    // Tests value * 10 + d against max before computing it, so the multiplication cannot wrap. The
    // limit is 2^127 - 1, so the value and its negative both fit a signed 128-bit integer.
    if (value > (max - d) / 10) fail("number too large to fit in target type");
    value = value * 10 + d;
  }
  auto v = static_cast<tds::Int128>(value);
  // The client's Numeric keeps at most 38 digits; a longer value cannot be declared.
  auto first = digits.find_first_not_of('0');
  // The limit above has 39 digits, so 10^38 passes it and has to be refused here. Leading zeros do
  // not count.
  if (first != std::string::npos && digits.size() - first > 38) fail("number too large to fit in target type");
  return ColumnData::numeric(tds::Numeric(negative ? -v : v, static_cast<std::uint8_t>(scale)));
}

// The inverse of civil_from_days, with the same March-based years. For 1970-01-01, y becomes 1969,
// era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0. In the month
// term, adding -3 to an unsigned value wraps round to the right result, as m is above 2 there.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

tds::Date to_date(const domain::CalendarDate& d) {
  std::int64_t days = days_from_civil(d.year, d.month, d.day) - kDaysTo0001;
  // The range test comes before the cast, since a negative day count would turn into a huge
  // unsigned one. 3652058 is 9999-12-31 counted from 0001-01-01.
  if (days < 0 || days > 3652058) throw domain::invalid_date_value(0, "date outside 0001-01-01 to 9999-12-31");
  return tds::Date{static_cast<std::uint32_t>(days)};
}

tds::Time to_time(const domain::TimeOfDay& t) {
  // Scale 7 means steps of 100 ns, and the division truncates: 123456789 ns become 1234567
  // increments. Rounding up instead could carry the last moment of a day to 24:00.
  std::uint64_t ns = (t.hour * 3600ULL + t.minute * 60ULL + t.second) * 1000000000ULL + t.nanosecond;
  return tds::Time{ns / 100, 7};
}

}  // namespace

// Produces one value for each parameter, in the same order, so positions in the SQL text stay
// valid. A decimal, a date or a kind that cannot be converted throws, and the caller then gets no
// partial list.
std::vector<ColumnData> to_tds_params(const domain::ParamList& params) {
  std::vector<ColumnData> out;
  out.reserve(params.size());
  for (const auto& param : params) {
    const auto& v = param.value;
    switch (param.kind()) {
      case ParamKind::Null: out.push_back(ColumnData::null(ColumnData::Kind::String)); break;
      case ParamKind::Bool: out.push_back(ColumnData::bit(std::get<bool>(v))); break;
      case ParamKind::Int32: out.push_back(ColumnData::i32(std::get<std::int32_t>(v))); break;
      case ParamKind::Int64: out.push_back(ColumnData::i64(std::get<std::int64_t>(v))); break;
      case ParamKind::Float32: out.push_back(ColumnData::f32(std::get<float>(v))); break;
      case ParamKind::Float64: out.push_back(ColumnData::f64(std::get<double>(v))); break;
      case ParamKind::Decimal: out.push_back(decimal_param(std::get<domain::DecimalValue>(v).text)); break;
      case ParamKind::String: out.push_back(ColumnData::string(std::get<std::string>(v))); break;
      case ParamKind::Bytes: out.push_back(ColumnData::binary(std::get<std::vector<std::uint8_t>>(v))); break;
      case ParamKind::Date: out.push_back(ColumnData::date(to_date(std::get<domain::CalendarDate>(v)))); break;
      case ParamKind::Time: out.push_back(ColumnData::time(to_time(std::get<domain::TimeOfDay>(v)))); break;
      case ParamKind::Datetime: {
        const auto& dt = std::get<domain::DateTimeValue>(v);
        // The date and time go out unshifted with offset 0, which makes them UTC for the server.
        out.push_back(ColumnData::datetime_offset(
            tds::DateTimeOffset{tds::DateTime2{to_date(dt.date), to_time(dt.time)}, 0}));
        break;
      }
      case ParamKind::Uuid: {
        tds::Guid g;
        g.bytes = std::get<domain::UuidValue>(v).bytes;
        out.push_back(ColumnData::guid(g));
        break;
      }
      case ParamKind::Json: out.push_back(ColumnData::string(std::get<domain::JsonParam>(v).value.dump())); break;
      case ParamKind::Ejson: out.push_back(ColumnData::string(std::get<domain::EjsonParam>(v).value.dump())); break;
      case ParamKind::Interval:
      case ParamKind::Inet:
      case ParamKind::Array: throw domain::param_kind::unsupported_error("MSSQL", param.kind());
    }
  }
  return out;
}

// ---- paging ----

namespace {

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Skips a quoted part, a comment, or nothing; returns the index after it.
std::size_t skip_lexical(std::string_view s, std::size_t i) {
  char c = s[i];
  if (c == '\'' || c == '"' || c == '[') {
    char close = c == '[' ? ']' : c;
    std::size_t j = i + 1;
    while (j < s.size()) {
      if (s[j] == close) {
        // A doubled closing character stands for itself and does not end the part: 'it''s' is
        // skipped as one literal of 7 characters, and ]] works the same way inside brackets.
        if (j + 1 < s.size() && s[j + 1] == close) {
          j += 2;
          continue;
        }
        return j + 1;
      }
      ++j;
    }
    return s.size();
  }
  if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
    auto nl = s.find('\n', i);
    return nl == std::string_view::npos ? s.size() : nl + 1;
  }
  if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
    auto end = s.find("*/", i + 2);
    return end == std::string_view::npos ? s.size() : end + 2;
  }
  return i;
}

std::string core_text(std::string_view sql) {
  std::string stripped = auto_limit_wrap::strip_trailing_semicolon(sql_text::trim(sql), domain::SqlDialect::SqlServer);
  // The second trim takes off space that stood before the removed semicolon.
  return std::string(sql_text::trim(stripped));
}

bool only_space_and_comments(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      ++i;
      continue;
    }
    // Only "-" and "/" can start a comment, so a quoted part is not skipped but counts as text.
    // When skip_lexical does not move, the character is plain text and the answer is no, which
    // also keeps the loop from standing still.
    std::size_t j = (c == '-' || c == '/') ? skip_lexical(s, i) : i;
    if (j == i) return false;
    i = j;
  }
  return true;
}

// Returns a pointer into `statements`, valid only while the parse result lives. An empty text,
// several statements or a statement of another kind give null.
const sqlparse::Query* single_query(const sqlparse::Statements& statements) {
  if (statements.size() != 1 || statements[0]->kind != sqlparse::StatementKind::Query) return nullptr;
  return statements[0]->as<sqlparse::QueryStatement>().query.get();
}

}  // namespace

// Finds the last OPTION outside parentheses, quotes and comments, then checks that only a
// parenthesised list and trailing space or comments follow it. In "SELECT a FROM t OPTION
// (RECOMPILE)" the word is at 16 and the list runs from 23 to 33, where the text ends, so the
// answer is true.
bool ends_with_query_hint(std::string_view s) {
  int depth = 0;
  std::optional<std::size_t> last;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t j = skip_lexical(s, i);
    if (j != i) {
      i = j;
      continue;
    }
    char c = s[i];
    if (c == '(') ++depth;
    else if (c == ')') --depth;
    else if (depth == 0 && (c == 'o' || c == 'O') && i + 6 <= s.size() &&
             sql_text::ascii_upper(s.substr(i, 6)) == "OPTION" && (i == 0 || !word_char(s[i - 1])) &&
             (i + 6 == s.size() || !word_char(s[i + 6]))) {
      last = i;
      i += 6;
      continue;
    }
    ++i;
  }
  if (!last) return false;
  std::size_t i = *last + 6;
  std::size_t spaces = i;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  if (i == spaces || i >= s.size() || s[i] != '(') return false;
  int d = 0;
  while (i < s.size()) {
    std::size_t j = skip_lexical(s, i);
    if (j != i) {
      i = j;
      continue;
    }
    // Counting depth lets a hint hold parentheses of its own; only the one that brings d back to 0
    // closes the list.
    if (s[i] == '(') ++d;
    else if (s[i] == ')' && --d == 0) return only_space_and_comments(s, i + 1);
    ++i;
  }
  return false;
}

PagingShape paging_shape(std::string_view sql) {
  // An OPTION clause must end the whole statement and cannot stand inside a derived table, so
  // nothing may be appended or wrapped around it.
  if (ends_with_query_hint(core_text(sql))) return PagingShape::LeaveUnchanged;
  auto parsed = sqlparse::parse(sql, sql_classifier::grammar_for(domain::SqlDialect::SqlServer));
  // Text the parser does not accept, or that is not one query, falls back to the wrapper, which
  // needs no knowledge of its inside.
  if (!parsed) return PagingShape::WrapInSubquery;
  const sqlparse::Query* q = single_query(parsed.value());
  if (!q || !q->body) return PagingShape::WrapInSubquery;
  bool order_by = !q->order_by.empty();
  const sqlparse::Select* select =
      q->body->kind == sqlparse::SetExprKind::Select ? &q->body->as<sqlparse::Select>() : nullptr;
  bool top = select && select->top.has_value();
  bool own_page = q->offset != nullptr || q->fetch.has_value();
  bool with = q->with != nullptr;
  // An ORDER BY can take OFFSET and FETCH directly, which keeps the query's own order. TOP rules
  // this out, because SQL Server refuses TOP and OFFSET in the same query.
  if (order_by && !top) {
    if (!own_page) return PagingShape::AppendFetch;
    // T-SQL allows no WITH inside a derived table, so such a query is left as it is when it
    // already limits itself; the same holds for TOP below.
    return with ? PagingShape::LeaveUnchanged : PagingShape::WrapInSubquery;
  }
  if (top) return with ? PagingShape::LeaveUnchanged : PagingShape::WrapInSubquery;
  if (with) return PagingShape::AppendOrderedFetch;
  // A plain SELECT is paged in place: wrapping it would fail on unnamed columns
  // (COUNT(*)) and on joins whose columns share a name. DISTINCT and set operators
  // refuse an appended ORDER BY (SELECT NULL), so those keep the wrapper.
  if (select && !select->distinct && select->distinct_on.empty() && !select->into && q->for_clauses.empty() &&
      !own_page)
    return PagingShape::AppendOrderedFetch;
  return PagingShape::WrapInSubquery;
}

// For "SELECT a FROM t;" with limit 100 and offset 200, the semicolon goes and the text gains
// "ORDER BY (SELECT NULL) OFFSET 200 ROWS FETCH NEXT 100 ROWS ONLY". T-SQL takes OFFSET only after
// an ORDER BY, and this one meets the rule without naming an order, so pages have no guaranteed
// sequence.
std::string paginate_sql(std::string_view sql, std::uint64_t limit, std::uint64_t offset) {
  std::string core = core_text(sql);
  std::string tail = fmt::format("OFFSET {} ROWS FETCH NEXT {} ROWS ONLY", offset, limit);
  switch (paging_shape(core)) {
    // The tail starts on a new line because the query may end in a "--" comment, which would
    // otherwise swallow it. The wrapper puts its closing parenthesis on a new line for the same
    // reason.
    case PagingShape::AppendFetch: return fmt::format("{}\n{}", core, tail);
    case PagingShape::AppendOrderedFetch: return fmt::format("{}\nORDER BY (SELECT NULL) {}", core, tail);
    case PagingShape::LeaveUnchanged: return core;
    case PagingShape::WrapInSubquery: break;
  }
  return fmt::format("SELECT * FROM (\n{}\n) AS __qv_page ORDER BY (SELECT NULL) {}", core, tail);
}

// Looks only at the outermost query, so a TOP inside a subquery does not count, nor does an OFFSET
// without FETCH. Text that does not parse as one query gives false.
bool has_row_limit(std::string_view sql) {
  auto parsed = sqlparse::parse(sql_text::trim(sql), sql_classifier::grammar_for(domain::SqlDialect::SqlServer));
  if (!parsed) return false;
  const sqlparse::Query* q = single_query(parsed.value());
  if (!q) return false;
  if (q->limit || q->fetch) return true;
  return q->body && q->body->kind == sqlparse::SetExprKind::Select && q->body->as<sqlparse::Select>().top.has_value();
}

// Gives 2 when the text already limits its rows, 1 when it is not a single read query or paging
// would leave it unchanged, and 0 otherwise. The row limit is tested first, so it wins over the
// other answers.
std::uint8_t auto_limit_verdict(std::string_view sql) {
  auto shape = sql_classifier::classify_select_shape(sql, domain::SqlDialect::SqlServer);
  if (shape.has_row_limit) return 2;
  if (!shape.single_read_query) return 1;
  return paging_shape(sql_text::trim(sql)) == PagingShape::LeaveUnchanged ? 1 : 0;
}

}  // namespace quorvelin::providers::mssql::query

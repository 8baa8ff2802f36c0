/*
 * Turns Oracle column metadata and fetched values into the program's own column, cell and page
 * forms. The client's native type is first reduced to a TypeCode, which doubles as the index into
 * one static table giving the name, parameter kind and editability. describe_columns produces
 * those codes beside the column descriptors, and row_cells later takes the same codes to choose
 * how a cell is read from the statement. Unreadable or out-of-range values become null there,
 * whereas column_text, on the backup path, raises an error instead. build_page then wraps finished
 * rows together with their row keys.
 */
#include "providers/database/oracle/provider/types.h"

#include <array>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "base/error/app_error.h"

namespace quorvelin::providers::oracle::oracle_types {

namespace oc = oracle_client;
using domain::ColumnKind;
using domain::Editability;
using domain::ParamKind;

namespace {

// An empty kind marks a type with no parameter kind; describe_columns turns it into
// ColumnKind::variant().
struct TypeRow {
  std::string_view name;
  std::optional<ParamKind> kind;
  Editability editability;
};

// Indexed by the numeric value of TypeCode, so the rows must stay in the enum's order and a new
// code needs its row at the same position. The name "number" appears twice on purpose: row 8 is
// Number, and row 27 is OtherNumber, whose kind is Int64 whatever the scale.
constexpr std::array<TypeRow, 28> kTypes{{
    {"varchar2", ParamKind::String, Editability::Native},
    {"nvarchar2", ParamKind::String, Editability::Native},
    {"char", ParamKind::String, Editability::Native},
    {"nchar", ParamKind::String, Editability::Native},
    {"rowid", ParamKind::String, Editability::Native},
    {"raw", ParamKind::Bytes, Editability::Native},
    {"binary_float", ParamKind::Float32, Editability::Native},
    {"binary_double", ParamKind::Float64, Editability::Native},
    {"number", ParamKind::Decimal, Editability::Native},  // int64 at scale 0
    {"float", ParamKind::Decimal, Editability::Native},
    {"date", ParamKind::Datetime, Editability::Native},
    {"timestamp", ParamKind::Datetime, Editability::Native},
    {"timestamp with time zone", ParamKind::Datetime, Editability::Native},
    {"timestamp with local time zone", ParamKind::Datetime, Editability::Native},
    {"interval day to second", ParamKind::String, Editability::ReadOnly},
    {"interval year to month", ParamKind::String, Editability::ReadOnly},
    {"clob", ParamKind::String, Editability::Native},
    {"nclob", ParamKind::String, Editability::Native},
    {"blob", ParamKind::Bytes, Editability::Native},
    {"bfile", ParamKind::Bytes, Editability::Native},
    {"ref cursor", std::nullopt, Editability::ReadOnly},
    {"boolean", ParamKind::Bool, Editability::Native},
    {"object", std::nullopt, Editability::ReadOnly},
    {"long", ParamKind::String, Editability::Native},
    {"long raw", ParamKind::Bytes, Editability::Native},
    {"json", ParamKind::Json, Editability::Native},
    {"xmltype", std::nullopt, Editability::ReadOnly},
    {"number", ParamKind::Int64, Editability::Native},
}};

// The cast to unsigned char matters: std::tolower is undefined for negative values other than EOF,
// which a plain char holding a non-ASCII byte can be.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Matches "id" or a name ending in "_id", in any letter case: "Customer_Id" and the bare "_id"
// match, "paid" does not. The length test must come first, because size() - 3 would wrap around
// for shorter names.
bool guessed_key(std::string_view name) {
  auto l = lower(name);
  return l == "id" || (l.size() >= 3 && l.compare(l.size() - 3, 3, "_id") == 0);
}

// Picks the shortest of 0, 3, 6 or 9 digits that loses nothing: 120000000 gives ".120", 1000 gives
// ".000001" and 120500 gives ".000120500". The value must be below one second, or the field would
// grow past its width.
std::string fraction(std::uint32_t nanos) {
  if (nanos == 0) return {};
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

}  // namespace

TypeCode type_code(const oc::ColumnInfo& column) {
  using N = oc::NativeType;
  switch (column.type) {
    case N::VarChar: return TypeCode::VarChar2;
    case N::NVarChar: return TypeCode::NVarChar2;
    case N::Char: return TypeCode::Char;
    case N::NChar: return TypeCode::NChar;
    case N::RowId: return TypeCode::RowId;
    case N::Raw: return TypeCode::Raw;
    case N::BinaryFloat: return TypeCode::BinaryFloat;
    case N::BinaryDouble: return TypeCode::BinaryDouble;
    case N::Number: return TypeCode::Number;
    case N::Float: return TypeCode::Float;
    case N::Date: return TypeCode::Date;
    case N::Timestamp: return TypeCode::Timestamp;
    case N::TimestampTz: return TypeCode::TimestampTz;
    case N::TimestampLtz: return TypeCode::TimestampLtz;
    case N::IntervalDs: return TypeCode::IntervalDs;
    case N::IntervalYm: return TypeCode::IntervalYm;
    case N::Clob: return TypeCode::Clob;
    case N::NClob: return TypeCode::NClob;
    case N::Blob: return TypeCode::Blob;
    case N::BFile: return TypeCode::BFile;
    case N::RefCursor: return TypeCode::RefCursor;
    case N::Boolean: return TypeCode::Boolean;
    case N::Object: return TypeCode::Object;
    case N::Long: return TypeCode::Long;
    case N::LongRaw: return TypeCode::LongRaw;
    case N::Json: return TypeCode::Json;
    case N::XmlType: return TypeCode::XmlType;
    case N::NativeInteger:
    case N::Other: return TypeCode::OtherNumber;
  }
  // Reached only when the value equals none of the enumerators above; it then counts as
  // OtherNumber.
  return TypeCode::OtherNumber;
}

// There is no bounds check, so the code must be one of the declared enumerators. The view points
// at a string literal and stays valid for the whole run.
std::string_view type_name(TypeCode code) { return kTypes[static_cast<std::size_t>(code)].name; }

// Both output vectors are filled in step, so codes[i] belongs to columns[i]; row_cells relies on
// that order.
Described describe_columns(const std::vector<oc::ColumnInfo>& columns, const std::vector<std::size_t>& json_positions) {
  Described out;
  out.columns.reserve(columns.size());
  out.codes.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& info = columns[i];
    TypeCode code = type_code(info);
    // The override comes before the table lookup, so name, kind and editability all follow the
    // JSON row. A position past the last column matches nothing.
    for (auto p : json_positions)
      if (p == i) code = TypeCode::Json;
    const auto& row = kTypes[static_cast<std::size_t>(code)];
    domain::ResultColumn c;
    c.name = info.name;
    c.type = std::string(row.name);
    c.native_type_name = std::string(row.name);
    std::optional<ParamKind> kind = row.kind;
    // Whole-number columns narrow from Decimal to Int64: precision 10 with scale 0 does, precision
    // 10 with scale 2 does not. Precision 0 keeps Decimal even when the scale is 0.
    if (code == TypeCode::Number && info.scale == 0 && info.precision != 0) kind = ParamKind::Int64;
    c.kind = kind ? ColumnKind::of(*kind) : ColumnKind::variant();
    c.nullable = info.nullable;
    // The key is inferred from the column name alone, with no look at constraints, and its
    // editability then replaces the one from the table.
    if (guessed_key(info.name)) {
      c.primary_key = true;
      c.editability = Editability::Degraded;
    } else {
      c.editability = row.editability;
    }
    out.columns.push_back(std::move(c));
    out.codes.push_back(code);
  }
  return out;
}

bool valid_date(std::int32_t year, std::uint32_t month, std::uint32_t day) {
  // The month range has to be settled before it is used as an index below; month 0 would wrap to a
  // huge unsigned index.
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr std::array<std::uint32_t, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2024 and 2000 are leap years, 1900 is not. The year itself is not
  // range-checked here.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  std::uint32_t max = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= max;
}

// Performs no validation; row_cells checks the fields before calling it.
std::string format_naive(const oc::DateTime& v) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{}", v.year, v.month, v.day, v.hour, v.minute, v.second,
                     fraction(v.nanosecond));
}

std::optional<std::string> format_zoned(const oc::DateTime& v) {
  // Hour and minute are expected to carry the same sign: -3 and -30 give -12600 seconds, printed
  // as -03:30.
  std::int64_t offset = std::int64_t{v.tz_hour} * 3600 + std::int64_t{v.tz_minute} * 60;
  // An offset of exactly 24 hours, in either direction, is already out of range.
  if (offset <= -86400 || offset >= 86400) return std::nullopt;
  if (!valid_date(v.year, v.month, v.day) || v.year < 0 || v.year > 9999) return std::nullopt;
  if (v.hour >= 24 || v.minute >= 60 || v.second >= 60) return std::nullopt;
  std::uint32_t second = v.second;
  std::uint32_t nanos = v.nanosecond;
  if (nanos >= 1'000'000'000) {
    // Only a leap second carries a second's worth of nanoseconds.
    if (second != 59 || nanos >= 2'000'000'000) return std::nullopt;
    // Second 59 with 1500000000 nanoseconds becomes second 60 with 500000000, printed as
    // ":60.500".
    second = 60;
    nanos -= 1'000'000'000;
  }
  // The sign is printed separately, so the divisions work on the magnitude; a zero offset comes
  // out as "+00:00".
  std::int64_t abs = offset < 0 ? -offset : offset;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}{:02}:{:02}", v.year, v.month, v.day, v.hour, v.minute,
                     second, fraction(nanos), offset < 0 ? '-' : '+', abs / 3600, (abs % 3600) / 60);
}

// Every code must yield exactly one cell, or the later cells of the row would shift under the
// wrong columns. Only ClientError is absorbed; other exceptions leave the row unfinished.
void row_cells(const std::vector<TypeCode>& codes, oc::Statement& st, domain::RowPage& page) {
  for (std::uint32_t i = 0; i < codes.size(); ++i) {
    try {
      bool null = false;
      try {
        null = st.is_null(i);
      } catch (const oc::ClientError&) {
        null = false;  // read the value below; its own failure decides
      }
      if (null) {
        page.append_null();
        continue;
      }
      switch (codes[i]) {
        case TypeCode::BinaryFloat:
        case TypeCode::BinaryDouble: page.append_double(st.float64(i)); break;
        case TypeCode::Raw:
        case TypeCode::Blob:
        case TypeCode::BFile:
        case TypeCode::LongRaw: {
          auto b = st.bytes(i);
          page.append_bytes(std::span<const std::uint8_t>(b.data(), b.size()));
          break;
        }
        case TypeCode::Date:
        case TypeCode::Timestamp: {
          auto v = st.date_time(i);
          // Stricter than format_zoned: a full second's worth of nanoseconds is not read as a leap
          // second here, so such a value becomes null.
          if (!valid_date(v.year, v.month, v.day) || v.hour >= 24 || v.minute >= 60 || v.second >= 60 ||
              v.nanosecond >= 1'000'000'000) {
            page.append_null();
          } else {
            page.append_text(format_naive(v));
          }
          break;
        }
        case TypeCode::TimestampTz:
        case TypeCode::TimestampLtz: {
          auto text = format_zoned(st.date_time(i));
          if (text) page.append_text(*text);
          else page.append_null();
          break;
        }
        // Cursors and objects get a fixed placeholder and their value is not read, but a null one
        // has already been handled above.
        case TypeCode::RefCursor: page.append_text("(ref cursor)"); break;
        case TypeCode::Object: page.append_text("(object)"); break;
        case TypeCode::Boolean: page.append_bool(st.boolean(i)); break;
        // Everything else goes through the client's text form, including numbers, so "12.5" stays
        // text and is not rounded through a double. LOB text, intervals and JSON also land here.
        default: page.append_text(st.text(i)); break;
      }
    } catch (const oc::ClientError&) {
      // The client reads above come before their append, so a failed read has added no cell yet
      // and this null keeps the count right.
      page.append_null();
    }
  }
  page.end_row();
}

std::uint8_t backup_value_class(TypeCode code) {
  switch (code) {
    case TypeCode::Number:
    case TypeCode::Float:
    case TypeCode::OtherNumber: return 0;
    case TypeCode::VarChar2:
    case TypeCode::Char: return 1;
    case TypeCode::NVarChar2:
    case TypeCode::NChar: return 2;
    case TypeCode::BinaryFloat:
    case TypeCode::BinaryDouble: return 3;
    case TypeCode::Date: return 4;
    case TypeCode::Timestamp: return 5;
    case TypeCode::Raw: return 6;
    // Covers, among others, row ids, LOBs, intervals, LONG RAW and timestamps with a time zone.
    default: return 255;
  }
}

}  // namespace quorvelin::providers::oracle::oracle_types

namespace quorvelin::providers::oracle::blocking_conn {

domain::QueryResult build_page(const std::vector<domain::ResultColumn>& columns, domain::RowPage rows) {
  domain::QueryResult page;
  page.columns = columns;
  page.rows = std::move(rows);
  // Must follow the move above: from then on the rows live in page.rows, and the parameter may no
  // longer be relied on. The sizes below read page.rows for the same reason.
  page.row_keys = domain::row_keys::build_row_keys(page.rows, page.columns, 0);
  page.total_rows = page.rows.size();
  page.page_size = page.rows.size();
  page.rows_in_page = 0;
  page.page = 0;
  page.contract_version = 1;
  page.kind = domain::StatementKind::Unknown;
  page.is_read_only = false;
  return page;
}

std::optional<std::string> column_text(oracle_client::Statement& st, std::uint32_t column,
                                       const oracle_client::ColumnInfo& info) {
  try {
    if (st.is_null(column)) return std::nullopt;
    return st.text(column);
  } catch (const oracle_client::ClientError& e) {
    // Unlike row_cells, a failed read is not turned into null, so a backup cannot mistake an
    // unreadable value for a real NULL. A failure of the null check itself ends here too.
    throw lib::AppError(lib::ErrorCode::BACKUP_001, fmt::format("Oracle backup: failed to read column '{}' ({}): {}",
                                                                info.name, info.type_name, e.what()));
  }
}

}  // namespace quorvelin::providers::oracle::blocking_conn

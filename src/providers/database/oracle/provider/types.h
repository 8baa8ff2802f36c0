// Oracle column types and cell values: column descriptors from the client's
// metadata, one fetched row into a result page, the per-type value classes of the
// backup path and SQL string quoting.
//
// Runs on the connection's worker thread; pure apart from the client reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/query_result.h"
#include "providers/database/oracle/client/client.h"

namespace quorvelin::providers::oracle::oracle_types {

/// Compact per-column type code: 0 VARCHAR2 ... 26 XMLTYPE, 27 the client's
/// native integers and anything not listed.
enum class TypeCode : std::uint8_t {
  VarChar2, NVarChar2, Char, NChar, RowId, Raw, BinaryFloat, BinaryDouble, Number, Float, Date, Timestamp,
  TimestampTz, TimestampLtz, IntervalDs, IntervalYm, Clob, NClob, Blob, BFile, RefCursor, Boolean, Object,
  Long, LongRaw, Json, XmlType, OtherNumber,
};

struct Described {
  std::vector<domain::ResultColumn> columns;
  std::vector<TypeCode> codes;
};

TypeCode type_code(const oracle_client::ColumnInfo& column);
std::string_view type_name(TypeCode code);

/// `json_positions`: zero-based columns that the JSON fallback re-read as CLOBs.
Described describe_columns(const std::vector<oracle_client::ColumnInfo>& columns,
                           const std::vector<std::size_t>& json_positions);

/// Appends the statement's current row to `page` (one cell per code) and ends it.
/// A value that cannot be read or converted becomes null.
void row_cells(const std::vector<TypeCode>& codes, oracle_client::Statement& statement, domain::RowPage& page);

/// 0 NUMBER/FLOAT/integers, 1 VARCHAR2/CHAR, 2 NVARCHAR2/NCHAR, 3 binary floats,
/// 4 DATE, 5 TIMESTAMP, 6 RAW, 255 unsupported.
std::uint8_t backup_value_class(TypeCode code);

/// "%Y-%m-%d %H:%M:%S" plus ".fff", ".ffffff" or ".fffffffff" as needed.
std::string format_naive(const oracle_client::DateTime& value);
/// RFC 3339 at the value's own offset; absent when the date, time or offset is
/// out of range.
std::optional<std::string> format_zoned(const oracle_client::DateTime& value);
/// Whether the calendar date exists.
bool valid_date(std::int32_t year, std::uint32_t month, std::uint32_t day);

}  // namespace quorvelin::providers::oracle::oracle_types

namespace quorvelin::providers::oracle::blocking_conn {

/// One page over rows already read: columns copied, row keys from the guessed key
/// columns, totals equal to the row count.
domain::QueryResult build_page(const std::vector<domain::ResultColumn>& columns, domain::RowPage rows);

/// The value as text for the backup path; absent for NULL. BACKUP_001 when it
/// cannot be read.
std::optional<std::string> column_text(oracle_client::Statement& statement, std::uint32_t column,
                                       const oracle_client::ColumnInfo& info);

}  // namespace quorvelin::providers::oracle::blocking_conn

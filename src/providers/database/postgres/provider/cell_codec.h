// Decoding of PostgreSQL result cells, in binary or text form, into the values a
// result page holds. Decoding never fails: bytes that do not decode (a truncated
// integer, a numeric whose digit count runs past its length, an array with bad
// dimensions, a jsonb of another version, invalid UTF-8) give a null cell, and
// nothing is read past the given length.
//
// Pure functions; safe from any thread.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvelin::providers::postgres {

/// Where decoded cells go: one call per cell, or begin/end around the elements
/// of an array cell.
class CellOut {
 public:
  virtual ~CellOut() = default;
  virtual void null() = 0;
  virtual void boolean(bool value) = 0;
  virtual void int64(std::int64_t value) = 0;
  virtual void float64(double value) = 0;
  virtual void text(std::string_view value) = 0;
  /// A text of bytes 0x20 to 0x7F other than '"' and '\\' (dates, numbers,
  /// uuids, most short texts), which needs no escape in JSON.
  virtual void plain_text(std::string_view value) { text(value); }
  /// A JSON document's text, already checked to be valid JSON.
  virtual void json(std::string_view document) = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
};

/// How one result column is decoded: its type OID, its type name and whether
/// its values come in binary.
struct CellDecoder {
  Oid oid = 0;
  std::string type_name;
  bool binary = false;
  /// For arrays: the element type, or 0 when the element type is not converted.
  Oid element = 0;
  /// Decided once per column, not per cell.
  bool array = false;
  /// How a scalar cell is read, also decided once per column.
  std::uint8_t kind = 0;

  static CellDecoder make(Oid oid, std::string type_name, bool binary);
  /// Decodes one cell; `value` null is SQL NULL.
  void decode(const char* value, std::size_t length, CellOut& out) const;
};

namespace codec {
/// The decimal text of a binary numeric, at its display scale; false for NaN,
/// the infinities and malformed bytes.
bool numeric_text(std::string_view bytes, std::string& out);
/// "%Y-%m-%d" of days since 2000-01-01.
std::string date_text(std::int32_t days);
/// "%Y-%m-%d %H:%M:%S" of microseconds since 2000-01-01 00:00:00.
std::string timestamp_text(std::int64_t micros);
/// "%H:%M:%S" of microseconds since midnight.
std::string time_text(std::int64_t micros);
/// The server's own texts (DateStyle ISO): fractions of seconds trimmed and only
/// when not zero, " BC" after years before 1, years past 9999 in full.
std::string pg_date_text(std::int32_t days);
/// `zone` goes between the clock and any " BC": "+00" for timestamptz in UTC.
std::string pg_timestamp_text(std::int64_t micros, std::string_view zone);
std::string pg_time_text(std::int64_t micros);
/// "+05", "-03:30", "+05:30:15" of an offset in seconds east of UTC.
std::string pg_offset_text(std::int32_t east);
std::string base64(std::string_view bytes);
bool valid_utf8(std::string_view text);
}  // namespace codec

}  // namespace quorvelin::providers::postgres

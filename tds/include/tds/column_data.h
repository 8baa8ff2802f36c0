// ColumnData: one value of a row, a return value or a parameter. Its kind says what
// it holds; an empty payload is SQL NULL. Money arrives as Numeric at scale 4 so
// that amounts beyond 2^53 units stay exact.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tds/types.h"

namespace quorvelin::tds {

using Int128 = __int128;

/// A decimal: all digits in `value`, `scale` of them after the point.
class Numeric {
 public:
  static constexpr std::uint8_t MAX_NUMERIC_SCALE = 38;
  /// Aborts on a scale above 38: callers check wire input before building one.
  Numeric(Int128 value, std::uint8_t scale);
  /// Parses "-123.45"; nothing when the text is not a decimal or has more than 38 digits.
  static std::optional<Numeric> parse(const std::string& text);

  Int128 value() const { return value_; }
  std::uint8_t scale() const { return scale_; }
  Int128 int_part() const;
  std::uint8_t precision() const;
  /// 12.50, -0.05, 5.0 (the point is always written).
  std::string to_string() const;
  /// Room to_chars needs: a sign, 39 digits, a leading zero, the point and one more digit.
  static constexpr std::size_t kMaxText = 48;
  /// Writes to_string's text at `out` (at least kMaxText chars); returns its end.
  char* to_chars(char* out) const;
  bool operator==(const Numeric&) const = default;

 private:
  Int128 value_;
  std::uint8_t scale_;
};

struct Guid {
  /// RFC 4122 byte order (the first three fields most significant byte first).
  std::array<std::uint8_t, 16> bytes{};
  /// "00112233-4455-6677-8899-aabbccddeeff".
  std::string to_string() const;
  static constexpr std::size_t kTextSize = 36;
  /// Writes to_string's text at `out` (kTextSize chars); returns its end.
  char* to_chars(char* out) const;
  static std::optional<Guid> parse(const std::string& text);
  bool operator==(const Guid&) const = default;
};

/// Days since 0001-01-01.
struct Date {
  std::uint32_t days = 0;
  static Date from_ymd(int year, unsigned month, unsigned day);
  /// "2024-02-29".
  std::string to_string() const;
  bool operator==(const Date&) const = default;
};
/// Units of 10^-scale seconds since midnight.
struct Time {
  std::uint64_t increments = 0;
  std::uint8_t scale = 7;
  /// "12:34:56.1234567", with `scale` fraction digits.
  std::string to_string() const;
  bool operator==(const Time&) const = default;
};
struct DateTime2 {
  Date date;
  Time time;
  bool operator==(const DateTime2&) const = default;
};
/// UTC date and time, and the zone offset in minutes.
struct DateTimeOffset {
  DateTime2 datetime2;
  std::int16_t offset = 0;
  bool operator==(const DateTimeOffset&) const = default;
};
/// Days since 1900-01-01 and 1/300 seconds of the day.
struct DateTime {
  std::int32_t days = 0;
  std::uint32_t seconds_fragments = 0;
  bool operator==(const DateTime&) const = default;
};
/// Days since 1900-01-01 and minutes of the day.
struct SmallDateTime {
  std::uint16_t days = 0;
  std::uint16_t seconds_fragments = 0;
  bool operator==(const SmallDateTime&) const = default;
};
struct XmlData {
  std::string data;
  std::shared_ptr<const XmlSchema> schema;
  bool operator==(const XmlData& o) const { return data == o.data; }
};
using Bytes = std::vector<std::uint8_t>;

class ColumnData {
 public:
  enum class Kind : std::uint8_t {
    U8, I16, I32, I64, F32, F64, Bit, String, Guid, Binary, Numeric, Xml, DateTime,
    SmallDateTime, Time, Date, DateTime2, DateTimeOffset,
  };
  using Payload = std::variant<std::monostate, std::uint8_t, std::int16_t, std::int32_t, std::int64_t,
                               float, double, bool, std::string, tds::Guid, Bytes, tds::Numeric, XmlData,
                               tds::DateTime, tds::SmallDateTime, tds::Time, tds::Date, tds::DateTime2,
                               tds::DateTimeOffset>;

  /// A NULL of the given kind.
  static ColumnData null(Kind kind) { return ColumnData(kind, std::monostate{}); }
  static ColumnData u8(std::uint8_t v) { return {Kind::U8, v}; }
  static ColumnData i16(std::int16_t v) { return {Kind::I16, v}; }
  static ColumnData i32(std::int32_t v) { return {Kind::I32, v}; }
  static ColumnData i64(std::int64_t v) { return {Kind::I64, v}; }
  static ColumnData f32(float v) { return {Kind::F32, v}; }
  static ColumnData f64(double v) { return {Kind::F64, v}; }
  static ColumnData bit(bool v) { return {Kind::Bit, v}; }
  static ColumnData string(std::string v) { return {Kind::String, std::move(v)}; }
  static ColumnData guid(tds::Guid v) { return {Kind::Guid, v}; }
  static ColumnData binary(Bytes v) { return {Kind::Binary, std::move(v)}; }
  static ColumnData numeric(tds::Numeric v) { return {Kind::Numeric, v}; }
  static ColumnData xml(XmlData v) { return {Kind::Xml, std::move(v)}; }
  static ColumnData datetime(tds::DateTime v) { return {Kind::DateTime, v}; }
  static ColumnData small_datetime(tds::SmallDateTime v) { return {Kind::SmallDateTime, v}; }
  static ColumnData time(tds::Time v) { return {Kind::Time, v}; }
  static ColumnData date(tds::Date v) { return {Kind::Date, v}; }
  static ColumnData datetime2(tds::DateTime2 v) { return {Kind::DateTime2, v}; }
  static ColumnData datetime_offset(tds::DateTimeOffset v) { return {Kind::DateTimeOffset, v}; }

  Kind kind() const { return kind_; }
  bool is_null() const { return std::holds_alternative<std::monostate>(payload_); }
  const Payload& payload() const { return payload_; }
  template <typename T>
  const T& get() const { return std::get<T>(payload_); }

  /// I32(Some(7)), String(None), Binary(Some([1, 2])), Numeric(Some(12.50)).
  std::string debug() const;
  bool operator==(const ColumnData&) const = default;

 private:
  ColumnData(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Payload payload_;
};

const char* kind_name(ColumnData::Kind kind);

namespace column_data {
/// The text of a String value (absent for NULL); any other kind fails with
/// Conversion "cannot interpret {} as a String value".
std::optional<std::string> as_text(const ColumnData& value);
}  // namespace column_data

}  // namespace quorvelin::tds

// ParamValue: one typed parameter value as the engine providers bind it, with its
// kind, the schema-object kinds the statement builders work on, and the two shared
// error builders for values an engine cannot bind or decode.
//
// Plain values; safe to share between threads once built.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error/app_error.h"

namespace quorvelin::domain {

/// Kind of a value. Its own order differs from ParamValue's variant order at
/// Decimal, String and Bytes; never convert one index into the other.
enum class ParamKind : std::uint8_t {
  Null, Bool, Int32, Int64, Float32, Float64, Decimal, String, Bytes,
  Date, Time, Datetime, Interval, Uuid, Inet, Array, Json, Ejson,
};
inline constexpr std::size_t kParamKindCount = 18;

/// "Null", "Bool", ..., "Ejson".
std::string_view param_kind_name(ParamKind kind);
/// "null", "bool", ... (the form a ResultColumn writes).
std::string_view param_kind_json_text(ParamKind kind);

struct CalendarDate {
  std::int32_t year = 1970;
  std::uint8_t month = 1;
  std::uint8_t day = 1;
  bool operator==(const CalendarDate&) const = default;
};
struct TimeOfDay {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint32_t nanosecond = 0;
  bool operator==(const TimeOfDay&) const = default;
};
struct DateTimeValue {
  CalendarDate date;
  TimeOfDay time;
  bool operator==(const DateTimeValue&) const = default;
};
struct IntervalValue {
  std::int32_t months = 0;
  std::int32_t days = 0;
  std::int64_t microseconds = 0;
  bool operator==(const IntervalValue&) const = default;
};
struct UuidValue {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const UuidValue&) const = default;
};
/// Network address as written ("10.0.0.1", "fe80::1/64").
struct InetValue {
  std::string text;
  bool operator==(const InetValue&) const = default;
};
/// Exact decimal kept as its decimal text.
struct DecimalValue {
  std::string text;
  bool operator==(const DecimalValue&) const = default;
};
struct JsonParam {
  nlohmann::json value;
  bool operator==(const JsonParam&) const = default;
};
/// MongoDB extended JSON.
struct EjsonParam {
  nlohmann::json value;
  bool operator==(const EjsonParam&) const = default;
};

struct ParamValue;
using ParamArray = std::vector<ParamValue>;

/// One parameter value. The variant index is the value's number: Null 0, Bool 1,
/// Int32 2, Int64 3, Float32 4, Float64 5, String 6, Bytes 7, Decimal 8, Date 9,
/// Time 10, Datetime 11, Interval 12, Uuid 13, Inet 14, Array 15, Json 16, Ejson 17.
struct ParamValue {
  using Variant = std::variant<std::monostate, bool, std::int32_t, std::int64_t, float, double, std::string,
                               std::vector<std::uint8_t>, DecimalValue, CalendarDate, TimeOfDay, DateTimeValue,
                               IntervalValue, UuidValue, InetValue, ParamArray, JsonParam, EjsonParam>;
  Variant value;

  ParamValue() = default;
  template <typename T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::decay_t<T>, ParamValue>)
  ParamValue(T&& v) : value(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

  ParamKind kind() const;
  bool operator==(const ParamValue&) const = default;
};

using ParamList = std::vector<ParamValue>;

namespace param_kind {
/// RES_002 "{engine} does not support param kind {kind}".
lib::AppError unsupported_error(std::string_view engine_name, ParamKind kind);
}  // namespace param_kind

/// Kind of schema object a statement builder works on.
enum class ObjectKind : std::uint8_t { Table, View, MaterializedView, Function, Procedure, Collection };
/// "table", "view", "materialized_view", "function", "procedure", "collection".
std::string_view object_kind_name(ObjectKind kind);

/// VALID_001 "Invalid {type} value (byte length: {n}): {detail}".
lib::AppError invalid_value_error(std::string_view type_name, std::size_t byte_length, std::string_view detail);
lib::AppError invalid_date_value(std::size_t byte_length, std::string_view parse_error);
lib::AppError invalid_decimal_value(std::size_t byte_length, std::string_view parse_error);

}  // namespace quorvelin::domain

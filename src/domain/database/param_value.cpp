/*
 * Names parameter and object kinds, works out the kind of a parameter from the alternative its
 * variant holds, and builds the errors for unsupported kinds and invalid values. The name lookups
 * index fixed tables by enum value, so tables and enums must change together.
 */
#include "domain/database/param_value.h"

#include <fmt/format.h>

namespace quorvelin::domain {
namespace {

constexpr std::array<std::string_view, kParamKindCount> kKindNames{
    "Null", "Bool", "Int32", "Int64", "Float32", "Float64", "Decimal", "String", "Bytes",
    "Date", "Time", "Datetime", "Interval", "Uuid", "Inet", "Array", "Json", "Ejson"};
// Same order as kKindNames; this table holds the lower-case JSON spellings, the other the names
// used in error messages.
constexpr std::array<std::string_view, kParamKindCount> kKindJson{
    "null", "bool", "int32", "int64", "float32", "float64", "decimal", "string", "bytes",
    "date", "time", "datetime", "interval", "uuid", "inet", "array", "json", "ejson"};
// table_type_of compares lower-cased input with these texts, so they must stay lower case.
constexpr std::array<std::string_view, 6> kObjectKindNames{"table",    "view",      "materialized_view",
                                                           "function", "procedure", "collection"};

}  // namespace

std::string_view param_kind_name(ParamKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }
std::string_view param_kind_json_text(ParamKind kind) { return kKindJson[static_cast<std::size_t>(kind)]; }

// The variant's positions match the enum except for three: it holds string, bytes and decimal at
// 6, 7 and 8, while the name tables place Decimal, String and Bytes there. A plain cast would
// report a string as Decimal. Reordering the alternatives means revising this mapping.
ParamKind ParamValue::kind() const {
  switch (value.index()) {
    case 6: return ParamKind::String;
    case 7: return ParamKind::Bytes;
    case 8: return ParamKind::Decimal;
    default: return static_cast<ParamKind>(value.index());
  }
}

namespace param_kind {
lib::AppError unsupported_error(std::string_view engine_name, ParamKind kind) {
  return lib::AppError(lib::ErrorCode::RES_002,
                       fmt::format("{} does not support param kind {}", engine_name, param_kind_name(kind)));
}
}  // namespace param_kind

std::string_view object_kind_name(ObjectKind kind) { return kObjectKindNames[static_cast<std::size_t>(kind)]; }

// The message carries the value's length in bytes, not the value itself; `detail` is inserted as
// given.
lib::AppError invalid_value_error(std::string_view type_name, std::size_t byte_length, std::string_view detail) {
  return lib::AppError(lib::ErrorCode::VALID_001,
                       fmt::format("Invalid {} value (byte length: {}): {}", type_name, byte_length, detail));
}
lib::AppError invalid_date_value(std::size_t byte_length, std::string_view parse_error) {
  return invalid_value_error("date", byte_length, parse_error);
}
lib::AppError invalid_decimal_value(std::size_t byte_length, std::string_view parse_error) {
  return invalid_value_error("decimal", byte_length, parse_error);
}

}  // namespace quorvelin::domain

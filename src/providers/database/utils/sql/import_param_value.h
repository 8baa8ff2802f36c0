// Conversion of one imported JSON value to the typed parameter its column's declared
// type asks for. The type tests look for words in the lower-cased type name, the way
// engines spell their types ("integer", "bigint", "numeric(10,2)", "integer[]").
//
// Pure functions, safe from any thread. import_param_value throws lib::AppError
// (IMPORT_001 for a text or number that does not fit the type, RES_003 for arrays
// and objects the import cannot carry).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/database/param_value.h"
#include "domain/database/query_result.h"

namespace quorvelin::providers::sql_helpers {

/// The typed parameter for `value`, or nullopt for SQL NULL.
std::optional<domain::ParamValue> import_param_value(const domain::JsonValue& value,
                                                     std::optional<std::string_view> declared_type);

/// The whole lower-cased name is json or jsonb.
bool is_json_type(std::string_view type_name);
/// Contains int or serial, and not interval.
bool is_integer_type(std::string_view type_name);
/// Contains real, float or double.
bool is_float_type(std::string_view type_name);
/// Contains uuid.
bool is_uuid_type(std::string_view type_name);

}  // namespace quorvelin::providers::sql_helpers

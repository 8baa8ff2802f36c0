// Binding of engine-neutral parameter values to PostgreSQL arguments: a declared
// type and the value in the type's binary form. By kind alone, or against the
// column descriptors of the target table (enum labels checked, text parsed into
// dates, times and timestamps, UUIDs and arrays fitted to the column type).
//
// Pure functions; safe from any thread. Errors are lib::AppError, thrown:
// RES_002 (kind not bindable), VALID_001 (a value that does not parse or fit),
// SYS_009 (parameter and descriptor counts differ).
#pragma once

#include <optional>
#include <vector>

#include "domain/database/param_value.h"
#include "domain/database/ports/query_port.h"
#include "domain/database/schema_types.h"
#include "providers/database/postgres/provider/pg_connection.h"

namespace quorvelin::providers::postgres::postgres_query {

using Arguments = std::vector<PgParam>;

/// One value by its kind. A NULL is sent undeclared (OID 0) so the server types
/// it from where it stands.
void bind_param(Arguments& args, const domain::ParamValue& value);
/// Every value in order by its kind; stops at the first failure.
Arguments bind_all_values(const domain::ParamList& values);
/// One value against its column's descriptor (absent: by its kind), appended.
void bind_one(Arguments& args, const domain::ParamValue& value, const std::optional<domain::ColumnDescriptor>& descriptor);
/// Every value against the descriptor at its position.
Arguments bind_all(const domain::ParamList& values, const domain::ParamHints& descriptors);
/// One value for a column of the given type OID. Text the grid typed for a type
/// without a binary form here goes out in text form, declared as the column's
/// type, so the server's own parser reads it as a cast would; `array_type` lets a
/// JSON array text stand for the array's literal.
void bind_for_column_type(Arguments& args, const domain::ParamValue& value, Oid type, bool array_type = false);

/// The OIDs declared for a prepare.
std::vector<Oid> declared_types(const Arguments& args);

/// "Encoding argument ${n} failed: {why}" for the first argument too long for
/// the protocol's 32-bit length, if any.
std::optional<std::string> encoding_failure(const Arguments& args);

/// The binary numeric of a decimal text; VALID_001 when it does not parse.
std::string encode_numeric(std::string_view text);

}  // namespace quorvelin::providers::postgres::postgres_query

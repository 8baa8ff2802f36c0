// Oracle statement texts and parameter binding: the conversion of the
// application's typed values into positional binds, paging, name quoting and the
// statement builders.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/database/param_value.h"
#include "domain/database/schema_types.h"
#include "providers/database/oracle/client/client.h"

namespace quorvelin::providers::oracle {

namespace query {

/// RES_002 "Oracle does not support param kind {}" for Inet and Array.
std::vector<oracle_client::BindValue> bind_values(const domain::ParamList& params);
/// "SELECT * FROM (\n{}\n) qv_page OFFSET {} ROWS FETCH FIRST {} ROWS ONLY".
std::string paged_sql(std::string_view sql, std::uint64_t limit, std::uint64_t offset);
/// "%H:%M:%S" plus the fewest of 3, 6 or 9 fraction digits that hold it.
std::string time_text(const domain::TimeOfDay& time);

/// A statement with its positional parameters and the column each one is for.
struct ParameterisedStatement {
  std::string sql;
  domain::ParamList params;
  std::vector<std::string> names;
};

/// One row: INSERT INTO ... VALUES (...); several: INSERT ALL ... SELECT 1 FROM DUAL.
/// Each row is an ordered object from column name to value.
ParameterisedStatement build_insert(std::string_view table, const std::vector<domain::JsonValue>& rows);
std::string build_truncate(std::string_view table);
/// VALID_001 "Oracle cannot drop object of type 'collection'".
std::string build_drop(std::string_view name, domain::ObjectKind kind);
std::string build_rename(std::string_view old_name, std::string_view new_name);
domain::BoundStatement build_update_cell(std::string_view table, std::string_view column,
                                         const domain::JsonValue& value, const domain::JsonValue& row_id);

}  // namespace query

namespace schema {
/// "owner"."name" split at the first "."; each part quoted with inner quotes
/// doubled; an empty owner gives the quoted name alone. Nothing is upper-cased.
std::string quote_qualified_name(std::string_view name);
}  // namespace schema

}  // namespace quorvelin::providers::oracle

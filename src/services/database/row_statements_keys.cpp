/*
 * Checks the key of a row edit before any statement runs, and stops the edit at the first value
 * that could match the wrong row. require_exact_key reads the connection's dialect, gives the
 * registry a metadata source, then looks up a descriptor for each key entry and passes it to
 * inexact_key_reason. That runs the check shared by kind first and then the one of the dialect.
 * The checks return a reason or nothing; the throw happens in require_exact_key alone.
 */
#include "services/database/row_statements_keys.h"

#include <fmt/format.h>

#include <cmath>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error/app_error.h"
#include "providers/database/utils/metadata_source.h"
#include "providers/database/utils/sql/sql_text.h"

namespace quorvelin::services::database {

using lib::AppError;
using lib::ErrorCode;

namespace {

// Judges only values that were parsed as floating point. Text, integers and null pass here for any
// column, so a client keeps an exact decimal by sending "0.1" in place of 0.1.
std::optional<std::string> kind_problem(const domain::ColumnDescriptor& column, const domain::JsonValue& value) {
  if (!value.is_number_float()) return std::nullopt;
  using domain::ParamKind;
  const double v = value.get<double>();
  // The limit is 2^53 - 1, because from 2^53 on neighbouring integers share one double:
  // 9007199254740993 is read as 9007199254740992. So 5.0 is whole, while 1.5 and
  // 9007199254740994.0 are not.
  const bool whole = std::isfinite(v) && std::trunc(v) == v && std::fabs(v) <= 9007199254740991.0;
  // Decimal columns refuse even a whole double such as 2.0; `whole` matters only for the integer
  // kinds below.
  if (column.param_kind == ParamKind::Decimal) {
    return std::string("a JSON number with a fraction is not the exact decimal; send the value as text");
  }
  if ((column.param_kind == ParamKind::Int32 || column.param_kind == ParamKind::Int64) && !whole) {
    return std::string("a JSON number with a fraction or past 2^53 is not the exact integer; send the value as text");
  }
  return std::nullopt;
}

// Types without an equality operator: the engine's own failure would be about
// operators, not about the key.
std::optional<std::string> postgres_problem(const domain::ColumnDescriptor& column) {
  // A domain has an oid of its own, which the list below would not match, so its base type decides
  // when it is known.
  const auto type = column.type_structure == domain::TypeStructure::Domain
                        ? column.base_type_oid.value_or(column.type_oid)
                        : column.type_oid;
  switch (type) {
    case 114: case 142: case 600: case 601: case 602: case 603: case 604: case 628: case 718:
      return fmt::format("PostgreSQL cannot compare values of type {} for equality", column.type_name);
    default:
      return std::nullopt;
  }
}

std::optional<std::string> mysql_problem(const domain::ColumnDescriptor& column) {
  static constexpr std::string_view kSpatial[] = {"geometry",   "point",           "linestring",   "polygon",
                                                  "multipoint", "multilinestring", "multipolygon", "geometrycollection"};
  // The spatial names are in lower case and compared whole, so "POINT" must be lowered first to
  // match.
  const std::string type = providers::sql_text::ascii_lower(column.type_name);
  for (auto spatial : kSpatial) {
    if (type == spatial) return fmt::format("a {} value is compared by its stored bytes, not by its text", type);
  }
  return std::nullopt;
}

}  // namespace

// An absent dialect equals neither engine below, so only the shared kind rule applies to it.
std::optional<std::string> inexact_key_reason(std::optional<domain::SqlDialect> dialect,
                                              const domain::ColumnDescriptor& column, const domain::JsonValue& value) {
  if (auto why = kind_problem(column, value)) return why;
  if (dialect == domain::SqlDialect::Postgres) return postgres_problem(column);
  if (dialect == domain::SqlDialect::MySql) return mysql_problem(column);
  return std::nullopt;
}

void require_exact_key(providers::ConnectionPool& pool, providers::ColumnRegistry* columns,
                       const std::string& connection_id, const std::string& database, const std::string& table,
                       const ColumnValues& key) {
  // An empty key passes here; build_update_rows and build_delete_rows refuse it with messages of
  // their own.
  if (key.empty() || columns == nullptr) return;
  std::optional<domain::SqlDialect> dialect;
  {
    // The guard ends with this block, so the lock is free again when the descriptor lookup takes
    // it.
    auto guard = pool.get(connection_id).lock();
    dialect = guard->sql_dialect();
  }
  // The descriptors are looked up as statement execution looks them up to bind
  // the same parameters; the lookup takes the provider's lock itself.
  columns->ensure_source(connection_id, [&] {
    // shared_from_this requires that the pool is already owned by a shared_ptr.
    return std::make_shared<providers::PoolMetadataSource>(pool.shared_from_this(), connection_id);
  });
  const providers::CacheKey cache{database, table, connection_id};
  for (const auto& [column, value] : key) {
    auto descriptor = columns->get_descriptor(cache, column);
    if (!descriptor) continue;
    if (auto why = inexact_key_reason(dialect, *descriptor, value)) {
      // The last sentence of the message holds only while callers run this check before their
      // first statement.
      throw AppError(ErrorCode::VALID_001,
                     fmt::format("The row key of column \"{}\" cannot name its row exactly: {}. Nothing was changed.",
                                 column, *why));
    }
  }
}

}  // namespace quorvelin::services::database

/*
 * Holds one row of flags per engine and turns the flags into JSON. Each row is a string of ones
 * and zeros that from_bits unpacks by position; engines without a row get all flags false.
 */
#include "domain/database/structure_capabilities.h"

#include <string_view>

namespace quorvelin::domain {
namespace {

// Thirteen flags in wire order: "11111110" has-flags then "11111" edit flags.
StructureCapabilities from_bits(std::string_view bits) {
  auto b = [&](std::size_t i) { return bits[i] == '1'; };
  // Filled by position, so the string follows the order of the struct's fields, and a field added
  // or moved there shifts every row. Indexing is unchecked: a row needs all 13 characters.
  return {b(0), b(1), b(2), b(3), b(4), b(5), b(6), b(7), b(8), b(9), b(10), b(11), b(12)};
}

}  // namespace

StructureCapabilities capabilities_for(DatabaseType type) {
  switch (type) {
    case DatabaseType::Postgresql:
    case DatabaseType::Mysql:
    case DatabaseType::Mariadb:
    case DatabaseType::Mssql:
    case DatabaseType::Oracle: return from_bits("1111111011111");
    // Position 4 (has_triggers) and position 11 (can_edit_triggers) are 0; the rest equals the
    // PostgreSQL row.
    case DatabaseType::Cockroachdb: return from_bits("1111011011101");
    case DatabaseType::Redshift: return from_bits("1101001010000");
    // Foreign keys and checks are shown (positions 3 and 5) but not editable (10 and 12).
    case DatabaseType::Sqlite: return from_bits("1111110011010");
    case DatabaseType::Redis: return from_bits("1000000000000");
    case DatabaseType::Mongodb: return from_bits("1010000101000");
    case DatabaseType::Clickhouse: return from_bits("1100001000000");
    case DatabaseType::Cassandra:
    case DatabaseType::Elasticsearch:
    case DatabaseType::Neo4j:
    case DatabaseType::Dynamodb:
    case DatabaseType::Influxdb: break;
  }
  return {};
}

JsonValue to_json(const StructureCapabilities& c) {
  JsonValue out = JsonValue::object();
  out["hasStructure"] = c.has_structure;
  out["hasColumns"] = c.has_columns;
  out["hasIndexes"] = c.has_indexes;
  out["hasForeignKeys"] = c.has_foreign_keys;
  out["hasTriggers"] = c.has_triggers;
  out["hasCheckConstraints"] = c.has_check_constraints;
  out["hasTableProperties"] = c.has_table_properties;
  out["hasInferredFields"] = c.has_inferred_fields;
  out["canEditColumns"] = c.can_edit_columns;
  out["canEditIndexes"] = c.can_edit_indexes;
  out["canEditForeignKeys"] = c.can_edit_foreign_keys;
  out["canEditTriggers"] = c.can_edit_triggers;
  out["canEditChecks"] = c.can_edit_checks;
  return out;
}

}  // namespace quorvelin::domain

// StructureCapabilities: which tabs of the structure view an engine fills and
// which of them the structure editor may change. Fixed per DatabaseType.
//
// Thread safety: plain values. Never throws.
#pragma once

#include "domain/connections/database_type.h"
#include "domain/database/query_result.h"

namespace quorvelin::domain {

struct StructureCapabilities {
  bool has_structure = false;
  bool has_columns = false;
  bool has_indexes = false;
  bool has_foreign_keys = false;
  bool has_triggers = false;
  bool has_check_constraints = false;
  bool has_table_properties = false;
  bool has_inferred_fields = false;
  bool can_edit_columns = false;
  bool can_edit_indexes = false;
  bool can_edit_foreign_keys = false;
  bool can_edit_triggers = false;
  bool can_edit_checks = false;
  bool operator==(const StructureCapabilities&) const = default;
};

StructureCapabilities capabilities_for(DatabaseType type);
/// The thirteen flags as camelCase keys in their fixed order.
JsonValue to_json(const StructureCapabilities& caps);

}  // namespace quorvelin::domain

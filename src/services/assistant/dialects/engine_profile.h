// EngineProfile: the few facts about an engine that several subsystems share
// (its name in prose, the SQL dialect its statements are checked in, the tool
// family serving it, the caveat for outside agents, and the two client-settings
// flags). This table is the only place these facts are written down.
//
// Pure and constant: safe from any thread, never throws, never allocates.
#pragma once

#include <optional>
#include <string_view>

#include "domain/connections/database_type.h"
#include "domain/database/sql_dialect.h"
#include "services/assistant/dialects/tool_family.h"

namespace quorvelin::services::assistant::dialects {

struct EngineProfile {
  /// Present only when an outside agent cannot read the engine's data safely.
  std::optional<std::string_view> caveat;
  std::string_view display_name;
  /// Absent for engines whose statements are not checked as SQL.
  std::optional<domain::SqlDialect> dialect;
  ToolFamily tool_family = ToolFamily::None;
  bool is_key_value_store = false;
  bool is_postgres_family = false;
};

/// The profile of every database type; total over the enumeration.
EngineProfile engine_profile(domain::DatabaseType type);

}  // namespace quorvelin::services::assistant::dialects

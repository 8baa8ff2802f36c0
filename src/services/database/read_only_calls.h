// The judgement of what the engine resolved a statement to: every function it
// can run, through whatever object, must be a built-in known to be free of side
// effects, or one the engine picked itself for its own operators, casts and
// types. The names come from the engine's catalogue, never from the text.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "domain/database/ports/query_port.h"
#include "domain/database/sql_dialect.h"

namespace quorvelin::services::database::read_only {

/// The sentence for the first call that is not allowed (naming the object it
/// comes through and the function), or for a statement the engine could not
/// resolve; nothing when every call is allowed.
std::optional<std::string> refused_call(const domain::CallResolution& resolution, domain::SqlDialect dialect);

}  // namespace quorvelin::services::database::read_only

// The built-in functions an outside agent's statement may call, per dialect,
// and the schema qualifiers they may carry. Everything else (a user's function,
// an extension's, one qualified by a user's schema) is refused before it runs.
//
// Pure functions over fixed tables; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "domain/database/sql_dialect.h"

namespace quorvelin::services::mcp::sql_functions {

/// One part of a called name as the statement writes it.
struct NamePart {
  std::string text;  ///< without its quotes
  char quote = 0;    ///< 0, '"', '`' or '['
  bool quoted() const { return quote != 0; }
};

/// Nothing when the name is an allowed built-in; otherwise the name as written
/// (parts joined by dots, quotes kept) for the refusal.
std::optional<std::string> is_allowed_function(domain::SqlDialect dialect, std::span<const NamePart> parts);

/// The name's parts joined by dots, each in its quotes.
std::string written_name(std::span<const NamePart> parts);

/// Full Unicode lower-casing (root locale).
std::string full_lower(std::string_view text);
/// In the common list or the dialect's own; `lower_name` already lower-cased.
bool is_builtin(domain::SqlDialect dialect, std::string_view lower_name);
/// The length of the dialect's own list; the common list's without a dialect.
std::size_t list_size(std::optional<domain::SqlDialect> dialect);

}  // namespace quorvelin::services::mcp::sql_functions

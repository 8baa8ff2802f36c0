// The metadata store's schema migrations and their runner.
//
// The list is compiled in; versions strictly increase and are compared by order only.
// Each migration runs as one batch in autocommit mode (no surrounding transaction), so
// a migration that fails part-way keeps its earlier statements and is retried whole at
// the next start-up; the guards written into the statements make that harmless where
// it can be. Called on the start-up thread before any command is served.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string_view>

#include "base/store/store_connection.h"

namespace quorvelin::lib {

struct Migration {
  std::uint32_t version;
  std::string_view name;
  std::string_view sql;
  /// Runs after the statements, in autocommit mode, for a step SQL alone cannot
  /// express safely; throws AppError with the reason.
  void (*after)(sqlite3* db) = nullptr;
};

/// The built-in list, in application order.
std::span<const Migration> migration_list();

/// Brings the store up to date with the built-in list, holding the store lock
/// throughout, and writes its progress lines to `out`. Throws AppError SYS_003
/// ("Failed to create migrations table: {}", "Failed to run migration {}: {}",
/// "Failed to record migration {}: {}").
void run_migrations(StoreConnection& connection, std::ostream& out);
/// The same, stopping after `last_version` (a store left at an older release's level).
void run_migrations(StoreConnection& connection, std::ostream& out, std::uint32_t last_version);
/// The same, writing to standard error.
void run_migrations(StoreConnection& connection);

}  // namespace quorvelin::lib

// structure_ops: the structure area of the database service. Applying the
// statements the structure editor generated for one table (as one transaction
// where the engine's DDL is transactional), reading a table's CREATE text and a
// routine's definition, reading a table's structure (on a forked session when no
// transaction is open), and the fixed structure capabilities of a stored
// connection's engine.
//
// Thread safety: stateless; every function may run on any task at once. Locks
// are taken in the pool's order: operation lock, then provider lock.
// Errors: lib::AppError, thrown. Pool errors (CONN_002 ...) pass unchanged and
// are not logged; engine failures are logged, then put through the service's
// connection-loss check.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/apply_changes_result.h"
#include "domain/database/schema_types.h"
#include "domain/database/structure_capabilities.h"
#include "base/store/storage.h"
#include "runtime/cancellation_token.h"
#include "services/database/database_service.h"

namespace quorvelin::services::database::structure_ops {

inline constexpr std::string_view kNothingToApply = "No runnable statements to apply";
inline constexpr std::string_view kTransactionOpen =
    "A transaction is already open on this connection; commit or roll it back before applying structure changes";

/// False for a statement made only of blank lines and lines starting with "--".
bool is_runnable(std::string_view statement);

/// A statement that fails ends the run and is reported in the result (rolled
/// back where a transaction was begun). Throws for what surrounds the run: the
/// pool's error, QUERY_010 on a connection in read-only mode (nothing sent),
/// TX_006 during an agent read, and a failing begin or commit. An empty list is
/// answered without touching the connection.
domain::ApplyChangesResult apply_changes(DatabaseService& service, const std::string& connection_id,
                                         const std::string& database, const std::vector<std::string>& statements);

std::string get_table_ddl(DatabaseService& service, const std::string& connection_id, const std::string& database,
                          const std::string& table);
std::string get_routine_ddl(DatabaseService& service, const std::string& connection_id,
                            const std::string& database, const std::string& routine_name,
                            const std::string& routine_type, const std::optional<std::string>& signature);

/// `dropped`, when given and cancelled by the time the read ends, stands for a
/// caller that stopped waiting: such a read leaves no log entry.
domain::TableStructure get_table_structure(DatabaseService& service, const std::string& connection_id,
                                           const std::string& database, const std::string& table,
                                           std::optional<runtime::CancellationToken> dropped = std::nullopt);

/// From the stored connection row alone; nothing is connected. CONN_002 when no
/// row has the id; SYS_004 for a store failure or an unknown stored type name.
domain::StructureCapabilities get_capabilities(const lib::Storage& storage, const std::string& connection_id);

}  // namespace quorvelin::services::database::structure_ops

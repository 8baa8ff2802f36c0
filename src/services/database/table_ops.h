// table_ops: emptying, dropping and renaming a table. The provider builds the
// statements for its engine; they run one after the other through statement
// execution (read-only mode, execution log, connection-loss check) on ONE pinned
// session: the provider stays locked from building the list to its last
// statement, so no other caller's statement lands in between and a session
// setting one statement makes (such as foreign-key checks switched off) is
// undone on the same session by a later one.
//
// Thread safety: callable from any task. Errors: lib::AppError, thrown; the
// first failing statement ends the run and is the failure (what ran before it
// stays done).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/database/catalogue_records.h"
#include "services/database/database_service.h"

namespace quorvelin::services::database::table_ops {

/// The kind of a drop request: "table" when absent, else the text lower-cased;
/// VALID_001 "Unsupported drop object type '{}'" (the text as sent) otherwise.
domain::TableType drop_kind_of(const std::optional<std::string>& table_type);

/// Runs `statements` in order on the provider `held` keeps locked. When the
/// list ends with "SET FOREIGN_KEY_CHECKS=1" and "SET FOREIGN_KEY_CHECKS=0"
/// succeeded before a failure, the restore still runs (its own failure
/// ignored) before the first failure is rethrown.
void run_pinned(DatabaseService& service, const std::string& connection_id, providers::ProviderHandle::Guard& held,
                const std::vector<std::string>& statements);

void truncate_table(DatabaseService& service, const std::string& connection_id, const std::string& database,
                    const std::string& table, const domain::TruncateOptions& options);
void drop_table(DatabaseService& service, const std::string& connection_id, const std::string& database,
                const std::string& name, domain::TableType kind, const std::optional<std::string>& signature);
void rename_table(DatabaseService& service, const std::string& connection_id, const std::string& database,
                  const std::string& old_name, const std::string& new_name);

}  // namespace quorvelin::services::database::table_ops

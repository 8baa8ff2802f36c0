#include "services/database/table_ops.h"

#include <fmt/format.h>

#include "support/log/span.h"

namespace quorvelin::services::database::table_ops {

using lib::AppError;
using lib::ErrorCode;

namespace {

constexpr std::string_view kChecksOff = "SET FOREIGN_KEY_CHECKS=0";
constexpr std::string_view kChecksOn = "SET FOREIGN_KEY_CHECKS=1";

/// Builds the statements with the provider locked and runs them before the
/// lock is given up.
template <class Build>
void build_and_run(DatabaseService& service, const std::string& connection_id, Build build) {
  auto span = service.db_op_span(connection_id);
  auto handle = service.pool()->get(connection_id);
  service.require_writable(connection_id, domain::StatementKind::Ddl);
  service.wait_out_foreign_transaction(connection_id, nullptr);
  auto guard = handle.lock();
  const std::vector<std::string> statements = build(*guard);
  run_pinned(service, connection_id, guard, statements);
}

}  // namespace

domain::TableType drop_kind_of(const std::optional<std::string>& table_type) {
  if (!table_type) return domain::TableType::Table;
  if (auto kind = domain::table_type_of(*table_type)) return *kind;
  throw AppError(ErrorCode::VALID_001, fmt::format("Unsupported drop object type '{}'", *table_type));
}

void run_pinned(DatabaseService& service, const std::string& connection_id, providers::ProviderHandle::Guard& held,
                const std::vector<std::string>& statements) {
  auto run = [&](const std::string& statement) {
    service.execute_query_pinned(StatementRequest{connection_id, statement, {}, false, std::nullopt}, held);
  };
  // A pooled provider would give each statement its own connection, and a
  // setting made by one (the foreign-key checks) would miss the next.
  std::shared_ptr<void> session;
  if (statements.size() > 1) session = held->pin_session();
  bool checks_off = false;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    try {
      run(statements[i]);
      checks_off = checks_off || statements[i] == kChecksOff;
    } catch (const AppError&) {
      const bool restore_pending = checks_off && i + 1 < statements.size() && statements.back() == kChecksOn;
      if (restore_pending) {
        try {
          run(statements.back());
        } catch (const AppError&) {
          // The first failure is the one the caller needs to see.
        }
      }
      throw;
    }
  }
}

void truncate_table(DatabaseService& service, const std::string& connection_id, const std::string& database,
                    const std::string& table, const domain::TruncateOptions& options) {
  build_and_run(service, connection_id, [&](domain::DatabaseProvider& p) {
    return p.build_truncate_statement(domain::TableRef{database, table}, options);
  });
}

void drop_table(DatabaseService& service, const std::string& connection_id, const std::string& database,
                const std::string& name, domain::TableType kind, const std::optional<std::string>& signature) {
  build_and_run(service, connection_id, [&](domain::DatabaseProvider& p) {
    return p.build_drop_statement(domain::DropRequest{kind, database, std::nullopt, name, signature});
  });
}

void rename_table(DatabaseService& service, const std::string& connection_id, const std::string& database,
                  const std::string& old_name, const std::string& new_name) {
  build_and_run(service, connection_id, [&](domain::DatabaseProvider& p) {
    return std::vector<std::string>{p.build_rename_table_statement(database, old_name, new_name)};
  });
}

}  // namespace quorvelin::services::database::table_ops

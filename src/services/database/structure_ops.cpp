/*
 * Applies lists of structure statements to a connection and reads table DDL, routine DDL, table
 * structure and engine capabilities. A change set passes the read-only gate, then takes the
 * connection's operation lock and the provider's lock in that order, and runs in a transaction
 * where the engine supports one for DDL. A statement that fails is reported in the returned
 * result, while a failure around the statements, such as in begin or commit, is thrown. Reads log
 * first and then throw, so the log keeps the engine's error even if the connection-loss check
 * replaces it. Capabilities come from the stored connection row without asking a provider.
 */
#include "services/database/structure_ops.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "domain/connections/database_type.h"
#include "providers/database/utils/pool_store.h"
#include "services/database/execution_log.h"
#include "services/sessions/session_service.h"
#include "support/log/span.h"

namespace quorvelin::services::database::structure_ops {

using domain::ApplyChangesResult;
using lib::AppError;
using lib::ErrorCode;
using Clock = std::chrono::steady_clock;

namespace {

std::string_view trim(std::string_view s) {
  // The cast is needed because isspace is undefined for negative values, which bytes above 127
  // become where char is signed.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// An AppError keeps its code and context, which the connection-loss check may need. Any other
// exception becomes a QUERY_001 with its what() text.
AppError as_app_error(const std::exception& e) {
  if (const auto* app = dynamic_cast<const AppError*>(&e)) return *app;
  return AppError(ErrorCode::QUERY_001, e.what());
}

/// One execution-log entry for an operation of this area (never a history row).
void log_entry(const DatabaseService& service, const std::string& connection_id, const std::string& statement,
               const std::string& database, Clock::duration elapsed, std::optional<std::uint64_t> rows_affected,
               const std::optional<AppError>& failure) {
  execution_log::emit_operation(service.events().get(), connection_id, statement, database, elapsed, failure,
                                 {std::nullopt, rows_affected});
}

/// Runs one text read under the provider's lock, logs it under `label`, and
/// puts a failure through the connection-loss check.
template <class Read>
std::string logged_text_read(DatabaseService& service, const std::string& connection_id, const std::string& database,
                             const std::string& label, Read&& read) {
  auto span = service.db_op_span(connection_id);
  // Started before the pool is asked and the lock taken, so the logged time includes any waiting
  // for them.
  const auto started = Clock::now();
  // Outside the try block: if the connection cannot be had, the error goes straight to the caller
  // and no entry is written.
  auto handle = service.pool()->get(connection_id, database);
  std::string text;
  std::optional<AppError> failure;
  try {
    // Lives until the end of the try block, so logging and the connection-loss check run without
    // the provider's lock.
    auto guard = handle.lock();
    text = read(*guard);
  } catch (const std::exception& e) {
    failure = as_app_error(e);
  }
  log_entry(service, connection_id, label, database, Clock::now() - started, std::nullopt, failure);
  if (failure) throw service.check_connection_loss(std::move(*failure), connection_id);
  return text;
}

/// The read-only gate, named after the first statement that is not a read. A
/// change set is refused on a read-only connection even when every statement
/// reads as a read, since the command exists to change the table.
void refuse_on_read_only(DatabaseService& service, const providers::ProviderHandle& handle,
                         const std::string& connection_id, const std::vector<std::string>& statements) {
  std::optional<domain::ReadOnlyVerdict> first_change;
  {
    auto guard = handle.lock();
    for (const auto& statement : statements) {
      // Comment-only entries are not sent later either, so they must not decide the verdict.
      if (!is_runnable(statement)) continue;
      auto verdict = guard->is_read_only_query(statement);
      if (!verdict.read_only) {
        first_change = verdict;
        break;
      }
    }
  }
  // If all statements are reads, or none is runnable, the gate is still asked, with Ddl as the
  // kind. The provider's lock has been released by now.
  service.require_writable(connection_id, first_change ? first_change->kind : domain::StatementKind::Ddl);
}

// total is the length of the list as given, including entries that are skipped as not runnable.
ApplyChangesResult outcome(bool success, std::uint64_t executed, std::size_t total,
                           std::optional<std::uint64_t> failed_index, std::optional<std::string> error) {
  return ApplyChangesResult{success, executed, static_cast<std::uint64_t>(total), failed_index, std::move(error)};
}

/// Steps under the operation lock and the provider's lock; a throw here is a
/// failure of the command.
ApplyChangesResult run_changes(DatabaseService& service, providers::ProviderHandle::Guard& provider,
                               const std::string& connection_id, const std::string& database,
                               const std::vector<std::string>& statements) {
  const bool transactional = provider->supports_transactional_ddl();
  // Refused before anything is sent. Going on would put these statements into a transaction
  // someone else opened, and the commit or rollback at the end would decide over their work as
  // well.
  if (provider->is_in_transaction()) {
    return outcome(false, 0, statements.size(), std::nullopt, std::string(kTransactionOpen));
  }
  if (transactional) {
    // Started even when no statement turns out to be runnable; that case is rolled back after the
    // loop.
    service.with_tx_tracking(*provider, connection_id, [](domain::DatabaseProvider& p) { p.begin_transaction(); });
  }
  // Without transactional DDL there is nothing to undo, and statements that already ran stay in
  // effect.
  auto roll_back = [&] {
    if (!transactional) return;
    try {
      service.end_transaction_tracked(*provider, false, connection_id);
    } catch (const std::exception&) {
      // The statement failure is what the user needs to see.
    }
  };
  bool sent = false;
  // Whatever the outcome, cached column metadata cannot be trusted once a
  // structure statement reached the engine.
  struct ForgetColumns {
    const DatabaseService& service;
    const std::string& connection_id;
    const bool& sent;
    ~ForgetColumns() {
      if (sent && service.columns()) service.columns()->invalidate_connection(connection_id);
    }
  } forget{service, connection_id, sent};

  std::uint64_t executed = 0;
  // The index refers to the list as given. For "-- note", a good ALTER and a failing ALTER, the
  // result is executed 1, total 3 and failed_index 2, and executed stays 1 even though a
  // transactional engine has rolled the first ALTER back.
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const auto& statement = statements[i];
    if (!is_runnable(statement)) continue;
    // Set before the call, because a statement that throws may still have reached the engine.
    sent = true;
    const auto started = Clock::now();
    try {
      const auto affected = service.with_tx_tracking(
          *provider, connection_id, [&](domain::DatabaseProvider& p) { return p.execute_write(statement, {}); });
      log_entry(service, connection_id, statement, database, Clock::now() - started, affected, std::nullopt);
      ++executed;
    } catch (const std::exception& e) {
      const auto failure = as_app_error(e);
      log_entry(service, connection_id, statement, database, Clock::now() - started, std::nullopt, failure);
      roll_back();
      // A returned result, not a throw, so the caller learns which statement failed. The
      // connection-loss check is skipped on this path.
      return outcome(false, executed, statements.size(), i, failure.to_string());
    }
  }
  // The list was not empty but held just blanks and comments. The rollback closes the empty
  // transaction begun above.
  if (!sent) {
    roll_back();
    return outcome(false, 0, statements.size(), std::nullopt, std::string(kNothingToApply));
  }
  if (transactional) {
    try {
      service.end_transaction_tracked(*provider, true, connection_id);
    } catch (const std::exception&) {
      // A transaction the commit left open would hold the engine's locks and
      // refuse every later change on this connection.
      if (provider->is_in_transaction()) roll_back();
      // Passes on the commit error: an exception swallowed inside roll_back has already ended
      // there. apply_changes then puts it through the connection-loss check.
      throw;
    }
  }
  return outcome(true, executed, statements.size(), std::nullopt, std::nullopt);
}

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

bool is_runnable(std::string_view statement) {
  while (true) {
    // On the last line this is npos, and substr then takes all that is left.
    const auto end = statement.find('\n');
    const auto line = trim(statement.substr(0, end));
    if (!line.empty() && line.substr(0, 2) != "--") return true;
    if (end == std::string_view::npos) return false;
    statement.remove_prefix(end + 1);
  }
}

ApplyChangesResult apply_changes(DatabaseService& service, const std::string& connection_id,
                                 const std::string& database, const std::vector<std::string>& statements) {
  // Answered before the pool is touched, so an empty list gives this result even for an unknown
  // connection.
  if (statements.empty()) return outcome(false, 0, 0, std::nullopt, std::string(kNothingToApply));
  auto span = service.db_op_span(connection_id);
  auto& pool = *service.pool();
  auto handle = pool.get(connection_id, database);
  // Comes before the operation lock, so a refused change set does not wait for other work on the
  // connection.
  refuse_on_read_only(service, handle, connection_id, statements);

  // Carries the error out of the block below, so that both locks are released before the
  // connection-loss check runs.
  std::optional<AppError> failure;
  {
    // Declared before its guard, so it is still there when the guard unlocks. The operation lock
    // is taken before the provider's lock and released after it.
    auto op_lock = pool.connection_op_lock(connection_id);
    auto op_guard = op_lock->lock();
    // Outside the try block, so a refusal here reaches the caller as it is.
    sessions::ensure_no_agent_read(pool, connection_id);
    auto provider = handle.lock();
    try {
      return run_changes(service, provider, connection_id, database, statements);
    } catch (const std::exception& e) {
      failure = as_app_error(e);
    }
  }
  throw service.check_connection_loss(std::move(*failure), connection_id);
}

std::string get_table_ddl(DatabaseService& service, const std::string& connection_id, const std::string& database,
                          const std::string& table) {
  // Text for the log alone. The provider receives the two names separately and builds its own
  // query, whatever the engine's quoting style.
  const auto label = fmt::format("SHOW CREATE TABLE `{}`.`{}`", database, table);
  return logged_text_read(service, connection_id, database, label,
                          [&](domain::DatabaseProvider& p) { return p.get_table_ddl(database, table); });
}

std::string get_routine_ddl(DatabaseService& service, const std::string& connection_id,
                            const std::string& database, const std::string& routine_name,
                            const std::string& routine_type, const std::optional<std::string>& signature) {
  const auto label = fmt::format("-- Get DDL for {} `{}`.`{}`", upper(routine_type), database, routine_name);
  // Keeps the routine type as the caller wrote it; the upper-case form is used in the label alone.
  const domain::RoutineRef routine{database, routine_name, routine_type, signature};
  return logged_text_read(service, connection_id, database, label,
                          [&](domain::DatabaseProvider& p) { return p.get_routine_ddl(routine); });
}

domain::TableStructure get_table_structure(DatabaseService& service, const std::string& connection_id,
                                           const std::string& database, const std::string& table,
                                           std::optional<runtime::CancellationToken> dropped) {
  auto span = service.db_op_span(connection_id);
  const auto started = Clock::now();
  auto handle = service.pool()->get(connection_id, database);
  std::string label;
  domain::TableStructure structure;
  std::optional<AppError> failure;
  try {
    // Declared outside the locked block so that it outlives the guard. The structure is then read
    // on the fork while the pooled provider is free for other calls.
    std::unique_ptr<domain::DatabaseProvider> fork;
    {
      auto guard = handle.lock();
      // Fetched before the read, so a failing read is still logged under its label. If the lock or
      // this call throws, the entry has an empty statement.
      label = guard->metadata_statement_labels(database, table).structure;
      if (!guard->is_in_transaction()) fork = guard->fork_session();
    }
    // Null when a transaction is open or the engine offers no fork. Both cases read on the
    // provider itself, under a lock taken anew.
    if (fork) {
      structure = fork->get_table_structure(database, table);
    } else {
      // An open transaction is read through its own session.
      auto guard = handle.lock();
      structure = guard->get_table_structure(database, table);
    }
  } catch (const std::exception& e) {
    failure = as_app_error(e);
  }
  // A caller that has given up leaves no log entry. The rest is unchanged: a failure is still
  // thrown and a finished structure is still returned.
  if (!(dropped && dropped->is_cancelled())) {
    log_entry(service, connection_id, label, database, Clock::now() - started, std::nullopt, failure);
  }
  if (failure) throw service.check_connection_loss(std::move(*failure), connection_id);
  return structure;
}

domain::StructureCapabilities get_capabilities(const lib::Storage& storage, const std::string& connection_id) {
  std::optional<providers::pool_store::ConnectionRow> row;
  try {
    row = providers::pool_store::load_connection_row(storage, connection_id);
  } catch (const AppError& e) {
    // Turns the store's missing-row error into the unknown-connection error; others pass through
    // unchanged.
    if (e.is(ErrorCode::RES_001)) throw AppError::from_code(ErrorCode::CONN_002);
    throw;
  }
  const auto type = domain::parse_alias(row->database_type);
  // A stored type that matches no known alias is an error here, not a set of default capabilities.
  if (!type) throw AppError(ErrorCode::SYS_004, "Unknown database type: " + row->database_type);
  return domain::capabilities_for(*type);
}

}  // namespace quorvelin::services::database::structure_ops

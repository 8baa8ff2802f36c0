// The explicit transaction: one client kept out of the pool in the transaction slot.
#include <fmt/format.h>

#include "providers/database/mssql/provider/mssql_provider.h"
#include "support/log/span.h"

namespace quorvelin::providers::mssql {

using lib::AppError;
using lib::ErrorCode;

// The slot guard is held for the whole call, retry included. Two clients at most are tried: a
// connection lost on the first attempt leads to a fresh checkout, on the second to CONN_011.
// Repeating is harmless because no work precedes BEGIN.
void MssqlProvider::begin_transaction() {
  support::log::Span span("begin_transaction", "quorvelin::providers::mssql", {{"provider", "mssql"}});
  TransactionSlot::Guard guard(*transaction_);
  if (guard.client()) throw AppError(ErrorCode::TX_002, "A transaction is already active");
  auto pool = current_pool();
  if (!pool) throw AppError(ErrorCode::CONN_008, "Not connected to database");
  for (int attempt = 0;; ++attempt) {
    pool::ClientLease lease = pool::checkout(pool);
    try {
      pool::run_batch(*lease, "BEGIN TRANSACTION");
      // The lease enters the slot only after BEGIN succeeded, so a failure leaves the slot empty.
      guard.client() = std::move(lease);
      return;
    } catch (const tds::TdsException& e) {
      bool lost = pool::is_connection_lost(*lease, e.error());
      if (lost && attempt == 0) continue;  // the lease's release discards the lost client
      if (lost) throw AppError(ErrorCode::CONN_011, "Connection lost - the database server is unreachable");
      throw AppError(ErrorCode::TX_002, fmt::format("BEGIN TRANSACTION: {}", e.error().text()));
    }
  }
}

namespace {

// Commit and rollback differ only in the SQL and the error code.
void end_transaction(TransactionSlot& slot, const char* sql, ErrorCode code) {
  TransactionSlot::Guard guard(slot);
  if (!guard.client()) throw AppError(ErrorCode::TX_005, "No active transaction");
  // Taken out of the slot before the batch runs, so the transaction is over for the provider even
  // if the batch fails: a failed COMMIT cannot be repeated, and the lease is released on return
  // either way. This relies on a moved-from lease testing false.
  pool::ClientLease lease = std::move(guard.client());
  try {
    pool::run_batch(*lease, sql);
  } catch (const tds::TdsException& e) {
    // A session whose transaction state is unknown never serves another statement.
    pool::mark_in_doubt(*lease, 0);
    throw AppError(code, fmt::format("{}: {}", sql, e.error().text()));
  }
}

}  // namespace

void MssqlProvider::commit_transaction() {
  support::log::Span span("commit_transaction", "quorvelin::providers::mssql", {{"provider", "mssql"}});
  end_transaction(*transaction_, "COMMIT", ErrorCode::TX_003);
}

void MssqlProvider::rollback_transaction() {
  support::log::Span span("rollback_transaction", "quorvelin::providers::mssql", {{"provider", "mssql"}});
  end_transaction(*transaction_, "ROLLBACK", ErrorCode::TX_004);
}

bool MssqlProvider::is_in_transaction() {
  TransactionSlot::Guard guard(*transaction_);
  return static_cast<bool>(guard.client());
}

}  // namespace quorvelin::providers::mssql

// TransactionPort of PostgresProvider: one dedicated connection outside the pool,
// opened from the stored connection string and closed when the transaction ends.
#include <fmt/format.h>

#include "providers/database/postgres/provider/connect_options.h"
#include "providers/database/postgres/provider/provider_run.h"
#include "support/log/span.h"

namespace quorvelin::providers::postgres {

using lib::AppError;
using lib::ErrorCode;

namespace {
constexpr std::string_view kTarget = "quorvelin::providers::postgres";
}  // namespace

// Opens the dedicated connection and sends BEGIN while holding the slot's mutex, so a second
// caller waits for the outcome. If the first succeeded, the second then fails with TX_002 instead
// of opening another connection.
void PostgresProvider::begin_transaction() {
  support::log::Span span("begin_transaction", kTarget, {{"provider", "postgres"}});
  std::optional<std::string> url = connection_string();
  blocking([&] {
    std::scoped_lock slot(transaction_->mutex);
    if (transaction_->connection) throw AppError(ErrorCode::TX_002, "A transaction is already active");
    if (!url) throw AppError(ErrorCode::CONN_008, "Not connected to database");
    PreparedConnect prepared = session_connect(*url);
    std::unique_ptr<PgConnection> conn;
    try {
      conn = PgConnection::open(prepared.options);
    } catch (const PgError& e) {
      throw AppError(ErrorCode::CONN_001, fmt::format("Failed to create transaction connection: {}", e.what()));
    }
    try {
      conn->exec_simple("BEGIN");
    } catch (const PgError& e) {
      throw AppError(ErrorCode::TX_002, fmt::format("Failed to begin transaction: {}", e.what()));
    }
    // The slot is filled only after BEGIN has succeeded. If an earlier step throws, the local
    // pointer closes the connection and the slot stays empty, so a new attempt can start.
    transaction_->connection = std::move(conn);
    return true;
  });
}

// Shared end of commit and rollback: code selects the error to report and also marks a commit, as
// only TX_003 triggers the check of the command status.
void PostgresProvider::end_transaction(const char* statement, ErrorCode code, std::string_view message) {
  blocking([&] {
    std::scoped_lock slot(transaction_->mutex);
    // Moving the connection out empties the slot before the statement runs. Whether it succeeds or
    // throws, the connection is destroyed on the way out, and a second commit or rollback gets
    // TX_005.
    std::unique_ptr<PgConnection> conn = std::move(transaction_->connection);
    if (!conn) throw AppError::from_code(ErrorCode::TX_005);
    ResultHandle result;
    try {
      result = conn->exec_simple(statement);
    } catch (const PgError& e) {
      throw AppError(code, fmt::format("{}: {}", message, e.what()));
    }
    // COMMIT of a failed transaction succeeds as a command but rolls back.
    if (code == ErrorCode::TX_003 && std::string_view(PQcmdStatus(result.get())) == "ROLLBACK") {
      throw AppError(code, fmt::format("{}: the transaction had failed and was rolled back", message));
    }
    return true;
  });
}

void PostgresProvider::commit_transaction() {
  support::log::Span span("commit_transaction", kTarget, {{"provider", "postgres"}});
  end_transaction("COMMIT", ErrorCode::TX_003, "Failed to commit transaction");
}

void PostgresProvider::rollback_transaction() {
  support::log::Span span("rollback_transaction", kTarget, {{"provider", "postgres"}});
  end_transaction("ROLLBACK", ErrorCode::TX_004, "Failed to rollback transaction");
}

// Tells whether the slot holds a connection, not what state the server is in: a transaction that
// has failed on the server still counts until it is ended.
bool PostgresProvider::is_in_transaction() {
  std::scoped_lock slot(transaction_->mutex);
  return transaction_->connection != nullptr;
}

}  // namespace quorvelin::providers::postgres

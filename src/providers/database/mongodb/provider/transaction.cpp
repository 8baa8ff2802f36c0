/*
 * Keeps at most one MongoDB transaction open for a provider, as a driver session held in a shared
 * slot. Beginning fills the slot only after the driver has accepted the start. Commit and rollback
 * empty it before they call the driver, so a failed call also ends the transaction here and a new
 * one can begin. Each operation holds the slot's mutex to its end, so a state query waits for a
 * commit in progress.
 */
#include "providers/database/mongodb/provider/mongodb_provider.h"
#include "support/log/span.h"

namespace quorvelin::providers::mongodb {

using lib::AppError;
using lib::ErrorCode;

namespace {
constexpr std::string_view kTarget = "quorvelin::providers::database::mongodb::provider::transaction";
}

void MongodbProvider::begin_transaction() {
  support::log::Span span("begin_transaction", kTarget, {{"provider", "mongodb"}});
  if (!supports_transactions_)
    throw AppError(ErrorCode::RES_003,
                   "Transactions require a MongoDB replica set or sharded cluster. Standalone instances do not "
                   "support transactions.");
  std::unique_lock lock(transaction_->mutex);
  if (transaction_->session) throw AppError(ErrorCode::TX_002, "A transaction is already active");
  if (!pool_) throw AppError(ErrorCode::CONN_008, "Not connected to database");
  bson_error_t error{};
  auto session = Session::start(pool_, error);
  if (!session) throw AppError(ErrorCode::TX_002, std::string("Failed to start session: ") + error.message);
  if (!mongoc_client_session_start_transaction(session->get(), nullptr, &error))
    throw AppError(ErrorCode::TX_002, std::string("Failed to start transaction: ") + error.message);
  // Stored last: a throw above destroys the local session and leaves the slot empty.
  transaction_->session = std::move(session);
}

void MongodbProvider::commit_transaction() {
  support::log::Span span("commit_transaction", kTarget, {{"provider", "mongodb"}});
  std::unique_lock lock(transaction_->mutex);
  std::unique_ptr<Session> session = std::move(transaction_->session);
  if (!session) throw AppError::from_code(ErrorCode::TX_005);
  bson_error_t error{};
  bson_t reply;
  const bool ok = mongoc_client_session_commit_transaction(session->get(), &reply, &error);
  // The driver initialises the reply on failure as well, so it is destroyed on both paths.
  bson_destroy(&reply);
  // Released before the throw; the message stays valid because error is a local struct.
  session.reset();
  if (!ok) throw AppError(ErrorCode::TX_003, std::string("Failed to commit transaction: ") + error.message);
}

void MongodbProvider::rollback_transaction() {
  support::log::Span span("rollback_transaction", kTarget, {{"provider", "mongodb"}});
  std::unique_lock lock(transaction_->mutex);
  std::unique_ptr<Session> session = std::move(transaction_->session);
  if (!session) throw AppError::from_code(ErrorCode::TX_005);
  bson_error_t error{};
  const bool ok = mongoc_client_session_abort_transaction(session->get(), &error);
  session.reset();
  if (!ok) throw AppError(ErrorCode::TX_004, std::string("Failed to rollback transaction: ") + error.message);
}

bool MongodbProvider::is_in_transaction() {
  std::unique_lock lock(transaction_->mutex);
  return transaction_->session != nullptr;
}

}  // namespace quorvelin::providers::mongodb

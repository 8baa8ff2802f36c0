// The explicit transaction of MySqlProvider, on one connection detached from the
// pool for its whole life.
#include "base/error/app_error.h"
#include "providers/database/mysql/provider/mysql_provider.h"
#include "providers/database/mysql/provider/provider_blocking.h"

namespace quorvelin::providers::mysql {

using lib::AppError;
using lib::ErrorCode;

void MySqlProvider::send_transaction_statement(MysqlClient& client, std::string_view sql) {
  if (fault_injector_) {
    if (std::optional<MysqlError> fault = fault_injector_(sql)) throw_error(std::move(*fault));
  }
  client.execute_text(sql);
}

void MySqlProvider::begin_transaction() {
  blocking([&] {
    std::scoped_lock lock(transaction_->mutex);
    if (transaction_->connection) throw AppError(ErrorCode::TX_002, "A transaction is already active");
    std::shared_ptr<ClientSource> source = require_source();
    Lease lease;
    try {
      lease = source->acquire();
    } catch (const MysqlException& e) {
      throw with_text(ErrorCode::CONN_001, "Failed to acquire connection for transaction: ", e.error());
    }
    // From here a failure closes the connection: it may have autocommit off, and
    // writes on such a pooled connection would report success and then vanish.
    lease.close_on_release();
    try {
      send_transaction_statement(lease.client(), "SET autocommit = 0");
    } catch (const MysqlException& e) {
      throw with_text(ErrorCode::TX_002, "Failed to disable autocommit: ", e.error());
    }
    try {
      send_transaction_statement(lease.client(), "START TRANSACTION");
    } catch (const MysqlException& e) {
      throw with_text(ErrorCode::TX_002, "Failed to start transaction: ", e.error());
    }
    transaction_->connection = lease.detach();
  });
}

void MySqlProvider::end_transaction(const char* sql, ErrorCode code, std::string_view prefix) {
  blocking([&] {
    std::scoped_lock lock(transaction_->mutex);
    // The slot is empty from here on, whatever happens; the connection is closed
    // when this scope ends.
    std::unique_ptr<MysqlClient> connection = std::move(transaction_->connection);
    if (!connection) throw AppError::from_code(ErrorCode::TX_005);
    try {
      send_transaction_statement(*connection, sql);
    } catch (const MysqlException& e) {
      throw with_text(code, prefix, e.error());
    }
    try {
      send_transaction_statement(*connection, "SET autocommit = 1");
    } catch (const MysqlException&) {
      // The connection is closed next; nothing depends on its session any more.
    }
  });
}

void MySqlProvider::commit_transaction() {
  end_transaction("COMMIT", ErrorCode::TX_003, "Failed to commit transaction: ");
}

void MySqlProvider::rollback_transaction() {
  end_transaction("ROLLBACK", ErrorCode::TX_004, "Failed to rollback transaction: ");
}

namespace {

// Closes the pinned connection when dropped: its statements may have changed
// session settings, so it never goes back to the pool.
struct SessionPin {
  explicit SessionPin(std::shared_ptr<TransactionSlot> s) : slot(std::move(s)) {}
  SessionPin(const SessionPin&) = delete;
  SessionPin& operator=(const SessionPin&) = delete;
  std::shared_ptr<TransactionSlot> slot;
  ~SessionPin() {
    std::unique_ptr<MysqlClient> connection;
    {
      std::scoped_lock lock(slot->mutex);
      connection = std::move(slot->pinned);
    }
  }
};

}  // namespace

std::shared_ptr<void> MySqlProvider::pin_session() {
  return blocking([&]() -> std::shared_ptr<void> {
    std::scoped_lock lock(transaction_->mutex);
    // A transaction's connection is one session already.
    if (transaction_->connection || transaction_->pinned) return nullptr;
    std::shared_ptr<ClientSource> source = require_source();
    Lease lease;
    try {
      lease = source->acquire();
    } catch (const MysqlException& e) {
      throw with_text(ErrorCode::CONN_001, "Failed to acquire connection: ", e.error());
    }
    transaction_->pinned = lease.detach();
    return std::make_shared<SessionPin>(transaction_);
  });
}

bool MySqlProvider::is_in_transaction() {
  std::scoped_lock lock(transaction_->mutex);
  return transaction_->connection != nullptr;
}

}  // namespace quorvelin::providers::mysql

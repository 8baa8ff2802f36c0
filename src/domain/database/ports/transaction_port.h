// TransactionPort: the explicit transaction of a provider's connection. Blocking,
// under the provider's lock; begin/commit/rollback throw lib::AppError.
#pragma once

namespace quorvelin::domain {

class TransactionPort {
 public:
  virtual ~TransactionPort() = default;
  virtual void begin_transaction() = 0;
  virtual void commit_transaction() = 0;
  virtual void rollback_transaction() = 0;
  /// True while an explicit transaction is open; turns false after a successful
  /// commit or rollback.
  virtual bool is_in_transaction() = 0;
};

}  // namespace quorvelin::domain

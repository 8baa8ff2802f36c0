// The libmongoc clients of the MongoDB provider: the shared client pool, clients
// leased from it, and sessions bound to their client.
//
// Thread safety: a libmongoc client is not thread-safe, so every operation leases
// its own from the pool; a session keeps the client it was started on until it
// ends. The pool outlives every lease (shared ownership).
#pragma once

#include <mongoc/mongoc.h>

#include <memory>
#include <mutex>

namespace quorvelin::providers::mongodb {

/// One libmongoc client pool with the URI it was made from; destroyed with the
/// last provider, fork or detached task holding it.
class ClientPool {
 public:
  ClientPool(mongoc_uri_t* uri, mongoc_client_pool_t* pool) : uri_(uri), pool_(pool) {}
  ~ClientPool();
  ClientPool(const ClientPool&) = delete;
  ClientPool& operator=(const ClientPool&) = delete;
  mongoc_client_t* pop() { return mongoc_client_pool_pop(pool_); }
  void push(mongoc_client_t* c) { mongoc_client_pool_push(pool_, c); }
  const mongoc_uri_t* uri() const { return uri_; }
  /// True when the URI's read preference is unset or primary.
  bool reads_from_primary() const;

 private:
  mongoc_uri_t* uri_;
  mongoc_client_pool_t* pool_;
};

/// A client popped from the pool for one operation, pushed back on destruction.
class ClientLease {
 public:
  explicit ClientLease(std::shared_ptr<ClientPool> pool) : pool_(std::move(pool)), client_(pool_->pop()) {}
  ~ClientLease() {
    if (client_) pool_->push(client_);
  }
  ClientLease(const ClientLease&) = delete;
  ClientLease& operator=(const ClientLease&) = delete;
  mongoc_client_t* get() const { return client_; }

 private:
  std::shared_ptr<ClientPool> pool_;
  mongoc_client_t* client_;
};

/// A client session with the client it is bound to; ended, then the client pushed
/// back, on destruction.
class Session {
 public:
  /// Starts a session with default options; QUERY_001-style text in `error` on failure.
  static std::unique_ptr<Session> start(std::shared_ptr<ClientPool> pool, bson_error_t& error);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  mongoc_client_t* client() const { return lease_.get(); }
  mongoc_client_session_t* get() const { return session_; }

 private:
  Session(std::shared_ptr<ClientPool> pool) : lease_(std::move(pool)) {}
  ClientLease lease_;
  mongoc_client_session_t* session_ = nullptr;
};

/// The open transaction's session, or none; commands in the transaction hold the
/// mutex across their driver call.
struct TransactionSlot {
  std::mutex mutex;
  std::unique_ptr<Session> session;
};

}  // namespace quorvelin::providers::mongodb

// The read-only guard of outside agents' runs: a lease counted per connection
// for as long as a read runs, refused while the provider holds an open
// transaction, and a per-connection read-write lock that approved writes hold
// shared while they check and run.
//
// Thread safety: every member may be called from any thread; the tables take
// their own short locks, never across a wait.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "providers/database/utils/provider_handle.h"
#include "runtime/mutex.h"

namespace quorvelin::services::database {
class DatabaseService;
}

namespace quorvelin::services::database::read_only {

/// The lease table and the lock map of one database service.
class Guards {
 public:
  void add(const std::string& id);
  void remove(const std::string& id);
  std::size_t leases(const std::string& id) const;
  std::shared_ptr<runtime::RwLock> lock_for(const std::string& id);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::size_t> leases_;
  std::map<std::string, std::shared_ptr<runtime::RwLock>> locks_;
};

/// Holds the provider and one count in the lease table until destroyed.
class Lease {
 public:
  Lease(std::shared_ptr<Guards> guards, std::string id, providers::ProviderHandle provider);
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease();

  const providers::ProviderHandle& provider() const { return provider_; }

 private:
  std::shared_ptr<Guards> guards_;
  std::string id_;
  providers::ProviderHandle provider_;
};

/// Under the connection's operation lock: TX_001 when the provider has a
/// transaction open, else one more lease on the connection. The pool's error
/// (CONN_002 ...) passes unchanged.
Lease acquire_lease(DatabaseService& service, const std::string& connection_id);
/// The connection's read-write lock, created on first use.
std::shared_ptr<runtime::RwLock> connection_lock(DatabaseService& service, const std::string& connection_id);
std::size_t lease_count(DatabaseService& service, const std::string& connection_id);

}  // namespace quorvelin::services::database::read_only

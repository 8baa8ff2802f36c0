#include "providers/database/redis/provider/blocked_runs.h"

namespace quorvelin::providers::redis {

std::uint64_t BlockedRuns::add(const std::string& query_id, std::shared_ptr<resp::Connection> connection) {
  std::scoped_lock lock(mu_);
  const std::uint64_t ticket = ++next_;
  runs_.emplace(ticket, Run{query_id, std::move(connection)});
  return ticket;
}

void BlockedRuns::forget(std::uint64_t ticket) {
  std::shared_ptr<resp::Connection> last;
  std::scoped_lock lock(mu_);
  auto it = runs_.find(ticket);
  if (it == runs_.end()) return;
  last = std::move(it->second.connection);
  runs_.erase(it);
}

bool BlockedRuns::cancel(const std::string& query_id) {
  std::scoped_lock lock(mu_);
  bool found = false;
  for (auto& [ticket, run] : runs_) {
    if (run.query_id != query_id) continue;
    run.connection->shutdown();
    found = true;
  }
  return found;
}

void BlockedRuns::shut_all() {
  std::scoped_lock lock(mu_);
  for (auto& [ticket, run] : runs_) run.connection->shutdown();
}

domain::CancelOutcome BlockedCanceller::cancel(const domain::QueryId& query_id) {
  // Anything else on Redis answers at once: only a waiting command has to be cut.
  runs_->cancel(query_id);
  return domain::CancelOutcome::requested();
}

}  // namespace quorvelin::providers::redis

/*
 * Lets one thread end a Redis wait that another thread is sitting in, by shutting down the
 * connection under it. A run is registered with add, which hands out the ticket that forget needs
 * afterwards; cancel finds runs by query id, and shut_all takes them all. The process-wide list
 * holds weak pointers, so tracking a provider's runs does not keep them alive.
 */
#include "providers/database/redis/provider/blocked_runs.h"

#include <algorithm>
#include <vector>

namespace quorvelin::providers::redis {

namespace {

std::mutex& tracked_mutex() {
  static std::mutex mu;
  return mu;
}

std::vector<std::weak_ptr<BlockedRuns>>& tracked() {
  static std::vector<std::weak_ptr<BlockedRuns>> all;
  return all;
}

}  // namespace

void BlockedRuns::track(const std::shared_ptr<BlockedRuns>& runs) {
  std::scoped_lock lock(tracked_mutex());
  auto& all = tracked();
  std::erase_if(all, [](const std::weak_ptr<BlockedRuns>& w) { return w.expired(); });
  all.push_back(runs);
}

void BlockedRuns::end_every_wait() {
  // Strong references are collected first and the shutdowns happen after the list's lock is
  // released, so the two mutexes are never held together here.
  std::vector<std::shared_ptr<BlockedRuns>> live;
  {
    std::scoped_lock lock(tracked_mutex());
    for (const auto& w : tracked()) {
      if (auto runs = w.lock()) live.push_back(std::move(runs));
    }
  }
  for (const auto& runs : live) runs->shut_all();
}

constexpr std::size_t kEarlyCancels = 64;

std::uint64_t BlockedRuns::add(const std::string& query_id, std::shared_ptr<resp::Connection> connection) {
  std::scoped_lock lock(mu_);
  if (auto it = std::find(early_.begin(), early_.end(), query_id); it != early_.end()) {
    early_.erase(it);
    connection->shutdown();
  }
  const std::uint64_t ticket = ++next_;
  // The run is registered even when an early cancel has just shut its connection, so the caller's
  // forget works the same way in both cases.
  runs_.emplace(ticket, Run{query_id, std::move(connection)});
  return ticket;
}

void BlockedRuns::forget(std::uint64_t ticket) {
  // Declared before the lock so that it is destroyed after the unlock: if this is the last
  // reference, the connection is torn down without holding mu_.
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
    // The search goes on after a match because several runs may share one query id.
    if (run.query_id != query_id) continue;
    run.connection->shutdown();
    found = true;
  }
  if (!found) {
    early_.push_back(query_id);
    // The oldest id goes first: the 65th early cancel pushes out the first, so ids whose run never
    // arrives cannot pile up.
    if (early_.size() > kEarlyCancels) early_.pop_front();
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

// The commands of one provider that wait on the server, each on a connection of
// its own, by the query id that may cancel it. Cancelling or disconnecting shuts
// the connection down from another thread, which ends the wait at once; the
// server drops the blocked client with it. Safe from any thread.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "domain/database/ports/query_port.h"
#include "resp/connection.h"

namespace quorvelin::providers::redis {

class BlockedRuns {
 public:
  /// Keeps `connection` under `query_id` until forget(ticket). A cancel that came
  /// before the run got here shuts the connection down at once.
  std::uint64_t add(const std::string& query_id, std::shared_ptr<resp::Connection> connection);
  void forget(std::uint64_t ticket);
  /// Shuts down every run under `query_id`; whether there was one.
  bool cancel(const std::string& query_id);
  /// Shuts down every run (disconnect, destruction).
  void shut_all();

  /// Makes `runs` reachable by end_every_wait() for as long as it lives.
  static void track(const std::shared_ptr<BlockedRuns>& runs);
  /// Shuts down every waiting command of the process: at the end of the
  /// driver's input nothing else would ever end a wait without a time-out.
  static void end_every_wait();

 private:
  struct Run {
    std::string query_id;
    std::shared_ptr<resp::Connection> connection;
  };
  std::mutex mu_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Run> runs_;
  // Ids cancelled while no run had them: the latest few, for a run on its way.
  std::deque<std::string> early_;
};

class BlockedCanceller final : public domain::DetachedCanceller {
 public:
  explicit BlockedCanceller(std::shared_ptr<BlockedRuns> runs) : runs_(std::move(runs)) {}
  domain::CancelOutcome cancel(const domain::QueryId& query_id) override;

 private:
  std::shared_ptr<BlockedRuns> runs_;
};

}  // namespace quorvelin::providers::redis

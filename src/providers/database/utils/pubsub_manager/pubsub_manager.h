// PubSubManager: the process-wide registry of live publish/subscribe
// subscriptions. Each subscription runs its worker on the runtime's blocking pool
// over a connection of its own and reports through the application's event sink
// (set once at start-up; a discarding sink until then). Stopping a subscription
// sets its stop flag; the worker sees it within one listening read time-out.
//
// Thread-safe: every member may be called from any thread.
// Errors: lib::AppError from subscribe (CONN_001, CONN_005, CONN_008).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "domain/events/app_event.h"
#include "runtime/runtime.h"

namespace quorvelin::providers {

/// The waits of a subscription; tests shorten them.
struct PubSubTimings {
  std::chrono::milliseconds confirm_wait{15000};
  std::chrono::milliseconds subscribe_read{10000};
  std::chrono::milliseconds listen_read{250};
  std::size_t batch_limit = 500;
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;
/// Confirms the subscription once: nothing for success, or the failure text.
using Confirm = std::function<void(std::optional<std::string>)>;

/// The one-shot job of one subscription; run exactly once.
class SubscriptionWorker {
 public:
  virtual ~SubscriptionWorker() = default;
  virtual void run(const std::string& subscription_id, const StopFlag& stop, domain::AppEventSink& sink,
                   const Confirm& confirm, const PubSubTimings& timings) = 0;
};

class PubSubManager {
 public:
  explicit PubSubManager(runtime::Runtime& rt = runtime::Runtime::global(), PubSubTimings timings = {});
  ~PubSubManager();

  /// Fills the sink slot; a slot already filled keeps its first sink.
  void set_sink(std::shared_ptr<domain::AppEventSink> sink);
  /// Registers and starts the worker, then waits for its confirmation; answers
  /// the new subscription id.
  std::string subscribe(const std::string& connection_id, std::unique_ptr<SubscriptionWorker> worker);
  /// Removes the entry and sets its stop flag; false when the id is unknown.
  bool unsubscribe(const std::string& subscription_id);
  /// True for every id a subscribe ever gave out, ended or not: a second
  /// unsubscribe is told from a made-up id.
  bool was_issued(const std::string& subscription_id) const;
  void unsubscribe_connection(const std::string& connection_id);
  void unsubscribe_all();
  /// Removes the entry without touching its flag (the worker has returned).
  void remove(const std::string& subscription_id);
  bool contains(const std::string& subscription_id) const;
  const PubSubTimings& timings() const { return timings_; }

 private:
  struct Entry {
    std::shared_ptr<const std::string> connection_id;
    StopFlag stop;
  };
  std::vector<std::string> ids_where(const std::function<bool(const Entry&)>& pick) const;
  std::shared_ptr<domain::AppEventSink> sink() const;

  // Shared with the workers, which may outlive the manager by one read.
  struct State {
    std::mutex mutex;  // guards the registry and the sink slot
    std::map<std::string, Entry> registry;
    std::set<std::string> issued;
    std::shared_ptr<domain::AppEventSink> sink;
    std::atomic<int> running{0};
  };

  runtime::Runtime& rt_;
  PubSubTimings timings_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quorvelin::providers

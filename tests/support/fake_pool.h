// A connection pool wired for tests: a factory that builds FakeProviders for one
// DatabaseType, a manual clock whose sleeps only advance it, background tasks
// that the fixture can wait for, and a sink that records every status event.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "domain/events/app_event.h"
#include "providers/database/utils/connection_pool.h"
#include "support/fake_provider.h"

namespace quorvelin::testing {

/// Wall time that moves only when told to (or when a sleep "passes").
class ManualClock {
 public:
  domain::UtcTime now() const;
  void advance(std::chrono::milliseconds d);
  /// Sleeps recorded so far, in order.
  std::vector<std::chrono::milliseconds> sleeps() const;
  void sleep(std::chrono::milliseconds d);

 private:
  mutable std::mutex mutex_;
  domain::UtcTime now_ = domain::UtcTime(std::chrono::seconds(1714558830));
  std::vector<std::chrono::milliseconds> sleeps_;
};

/// Runs spawned tasks on real threads and can wait until all have ended.
class TaskRunner {
 public:
  ~TaskRunner();
  void spawn(std::function<void()> task);
  /// Waits until no spawned task is running; false on timeout.
  bool wait_idle(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int running_ = 0;
  std::vector<std::thread> threads_;
};

class RecordingSink : public domain::AppEventSink {
 public:
  bool emit(std::string_view name, const nlohmann::ordered_json& payload) override;
  bool emit_to(std::string_view, std::string_view name, const nlohmann::ordered_json& payload) override {
    return emit(name, payload);
  }
  std::vector<nlohmann::ordered_json> events() const;
  /// "state/origin" of each status event, in order.
  std::vector<std::string> states() const;
  void clear();
  /// Waits until at least n events were recorded.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<nlohmann::ordered_json> events_;
};

struct FakePool {
  explicit FakePool(providers::PoolParameters params = {},
                    domain::DatabaseType type = domain::DatabaseType::Sqlite);
  ~FakePool() { tasks->wait_idle(); }

  std::shared_ptr<FakeScript> script = std::make_shared<FakeScript>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<TaskRunner> tasks = std::make_shared<TaskRunner>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<providers::ProviderFactory> factory = std::make_shared<providers::ProviderFactory>();
  std::shared_ptr<providers::ConnectionPool> pool;
  domain::DatabaseType type;

  /// Connects `id` with a URL and no extras.
  void connect(const std::string& id, const std::string& url = "fake://user:pw@127.0.0.1:1/db");
};

}  // namespace quorvelin::testing

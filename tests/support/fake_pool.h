// A connection pool wired for tests: a factory that builds FakeProviders for one
// DatabaseType, its own runtime, a manual clock, and a sink that records every
// status event.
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
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "support/fake_provider.h"

namespace quorvelin::testing {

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

  std::shared_ptr<FakeScript> script = std::make_shared<FakeScript>();
  runtime::ManualClock clock;
  std::unique_ptr<runtime::Runtime> rt = std::make_unique<runtime::Runtime>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<providers::ProviderFactory> factory = std::make_shared<providers::ProviderFactory>();
  std::shared_ptr<providers::ConnectionPool> pool;
  domain::DatabaseType type;

  /// Connects `id` with a URL and no extras.
  void connect(const std::string& id, const std::string& url = "fake://user:pw@127.0.0.1:1/db");
};

}  // namespace quorvelin::testing

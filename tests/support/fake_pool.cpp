/*
 * Wires a real connection pool to fake providers and records the events it emits. The script is
 * shared by the test and the providers the factory builds, so changing it steers providers that
 * already exist.
 */
#include "support/fake_pool.h"

namespace quorvelin::testing {

bool RecordingSink::emit(std::string_view, const nlohmann::ordered_json& payload) {
  std::scoped_lock lock(mutex_);
  events_.push_back(payload);
  cv_.notify_all();
  return true;
}
bool RecordingSink::wait_for(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Counts events since the last clear(), including those recorded before the call.
  return cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
}
std::vector<nlohmann::ordered_json> RecordingSink::events() const {
  std::scoped_lock lock(mutex_);
  return events_;
}
std::vector<std::string> RecordingSink::states() const {
  std::vector<std::string> out;
  // events() returns a copy and releases the mutex, so the strings are built without blocking
  // emit().
  for (const auto& e : events()) {
    out.push_back(e["state"].get<std::string>() + "/" + e["origin"].get<std::string>());
  }
  return out;
}
void RecordingSink::clear() {
  std::scoped_lock lock(mutex_);
  events_.clear();
}

FakePool::FakePool(providers::PoolParameters params, domain::DatabaseType type_) : type(type_) {
  // The lambda copies the shared_ptr instead of capturing this, so it keeps the script alive by
  // itself.
  factory->register_engine(type, [script = script](const providers::EngineBuildContext& ctx) {
    return std::make_unique<FakeProvider>(script, ctx.settings);
  });
  pool = std::make_shared<providers::ConnectionPool>(factory, providers::AppPaths{}, params, *rt, clock);
  pool->set_event_sink(std::make_shared<domain::EventHandle>(sink));
}

void FakePool::connect(const std::string& id, const std::string& url) {
  pool->connect(id, url, nlohmann::ordered_json::object(), std::nullopt, type, std::nullopt, nullptr);
}

}  // namespace quorvelin::testing

#include "support/fake_pool.h"

namespace quorvelin::testing {

domain::UtcTime ManualClock::now() const {
  std::scoped_lock lock(mutex_);
  return now_;
}
void ManualClock::advance(std::chrono::milliseconds d) {
  std::scoped_lock lock(mutex_);
  now_ += d;
}
std::vector<std::chrono::milliseconds> ManualClock::sleeps() const {
  std::scoped_lock lock(mutex_);
  return sleeps_;
}
void ManualClock::sleep(std::chrono::milliseconds d) {
  std::scoped_lock lock(mutex_);
  sleeps_.push_back(d);
  now_ += d;
}

TaskRunner::~TaskRunner() {
  wait_idle();
  std::vector<std::thread> threads;
  {
    std::scoped_lock lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void TaskRunner::spawn(std::function<void()> task) {
  std::scoped_lock lock(mutex_);
  ++running_;
  threads_.emplace_back([this, task = std::move(task)]() mutable {
    task();
    task = nullptr;  // whatever it captured dies before the runner counts it done
    std::scoped_lock inner(mutex_);
    --running_;
    cv_.notify_all();
  });
}

bool TaskRunner::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return running_ == 0; });
}

bool RecordingSink::emit(std::string_view, const nlohmann::ordered_json& payload) {
  std::scoped_lock lock(mutex_);
  events_.push_back(payload);
  cv_.notify_all();
  return true;
}
bool RecordingSink::wait_for(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
}
std::vector<nlohmann::ordered_json> RecordingSink::events() const {
  std::scoped_lock lock(mutex_);
  return events_;
}
std::vector<std::string> RecordingSink::states() const {
  std::vector<std::string> out;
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
  factory->register_engine(type, [script = script](const providers::EngineBuildContext& ctx) {
    return std::make_unique<FakeProvider>(script, ctx.settings);
  });
  providers::PoolEnvironment env;
  env.now = [clock = clock] { return clock->now(); };
  env.sleep = [clock = clock](std::chrono::milliseconds d) { clock->sleep(d); };
  env.spawn = [tasks = tasks](std::function<void()> task) { tasks->spawn(std::move(task)); };
  pool = std::make_shared<providers::ConnectionPool>(factory, providers::AppPaths{}, params, std::move(env));
  pool->set_event_sink(std::make_shared<domain::EventHandle>(sink));
}

void FakePool::connect(const std::string& id, const std::string& url) {
  pool->connect(id, url, nlohmann::json::object(), std::nullopt, type, std::nullopt, nullptr);
}

}  // namespace quorvelin::testing

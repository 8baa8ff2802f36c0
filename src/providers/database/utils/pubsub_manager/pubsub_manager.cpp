/*
 * Runs one job per subscription on the runtime and tracks it by generated id until it ends or is
 * stopped. subscribe records the entry, spawns the job and blocks on a one-shot confirmation;
 * unsubscribe takes the entry out and raises the flag the job was given. The state block is
 * co-owned by each job, so one that ends late can still clean up its entry. The state mutex and
 * the per-subscription confirmation mutex are never held together.
 */
#include "providers/database/utils/pubsub_manager/pubsub_manager.h"

#include <condition_variable>
#include <random>
#include <thread>

#include "base/error/app_error.h"

namespace quorvelin::providers {

using lib::AppError;
using lib::ErrorCode;

namespace {

class DiscardingSink final : public domain::AppEventSink {
 public:
  bool emit(std::string_view, const nlohmann::ordered_json&) override { return true; }
  bool emit_to(std::string_view, std::string_view, const nlohmann::ordered_json&) override { return true; }
};

std::string new_uuid_v4() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t hi = rng(), lo = rng();
  // Version 4 goes into bits 12 to 15 of hi and the variant into the top two bits of lo. A hi
  // ending in 0x1234ABCD prints as 1234-4bcd, and a lo starting with FFFF prints bfff.
  hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
  return buf;
}

// The one-shot confirmation channel between a worker and the waiting command.
struct Confirmation {
  std::mutex mutex;
  std::condition_variable cv;
  bool answered = false;
  // Set when the wait timed out or the job returned; a confirmation after that is ignored.
  bool closed = false;
  std::optional<std::string> failure;
};

}  // namespace

PubSubManager::PubSubManager(runtime::Runtime& rt, PubSubTimings timings) : rt_(rt), timings_(timings) {}

PubSubManager::~PubSubManager() {
  // Flags go up first so that jobs are already ending during the wait, which is bounded by eight
  // listen reads: 8 x 250 ms = 2 s by default.
  unsubscribe_all();
  // Workers hold shared state only; wait briefly so they close their connections.
  const auto deadline = std::chrono::steady_clock::now() + timings_.listen_read * 8;
  while (state_->running.load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void PubSubManager::set_sink(std::shared_ptr<domain::AppEventSink> sink) {
  std::scoped_lock lock(state_->mutex);
  if (!state_->sink) state_->sink = std::move(sink);
}

std::shared_ptr<domain::AppEventSink> PubSubManager::sink() const {
  std::scoped_lock lock(state_->mutex);
  if (state_->sink) return state_->sink;
  static const auto discarding = std::make_shared<DiscardingSink>();
  return discarding;
}

std::string PubSubManager::subscribe(const std::string& connection_id, std::unique_ptr<SubscriptionWorker> worker) {
  const std::string id = new_uuid_v4();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    // Registered before the spawn: a very quick job could otherwise erase its id before it was
    // inserted and leave a dead entry behind.
    std::scoped_lock lock(state_->mutex);
    state_->registry[id] = Entry{std::make_shared<const std::string>(connection_id), stop};
    state_->issued.insert(id);
  }
  auto confirmation = std::make_shared<Confirmation>();
  Confirm confirm = [confirmation](std::optional<std::string> failure) {
    std::scoped_lock lock(confirmation->mutex);
    if (confirmation->answered || confirmation->closed) return;
    confirmation->answered = true;
    confirmation->failure = std::move(failure);
    confirmation->cv.notify_all();
  };
  std::shared_ptr<SubscriptionWorker> job(std::move(worker));
  // Picked once per subscription, so filling the sink slot later does not redirect jobs already
  // started.
  auto out_sink = sink();
  // Counted before the spawn, so a job still queued is also waited for by the destructor.
  ++state_->running;
  rt_.spawn_blocking([state = state_, timings = timings_, job, id, stop, out_sink, confirm, confirmation] {
    try {
      job->run(id, stop, *out_sink, confirm, timings);
    } catch (...) {
      // A worker that fails unexpectedly ends like one that returned.
    }
    {
      std::scoped_lock lock(confirmation->mutex);
      confirmation->closed = true;
      confirmation->cv.notify_all();
    }
    {
      std::scoped_lock lock(state->mutex);
      state->registry.erase(id);
    }
    // Comes last, so the destructor sees zero only after the registry work is done.
    --state->running;
  });

  std::unique_lock lock(confirmation->mutex);
  const bool done = confirmation->cv.wait_for(lock, timings_.confirm_wait,
                                              [&] { return confirmation->answered || confirmation->closed; });
  if (!done) {
    confirmation->closed = true;  // a later confirmation is dropped
    lock.unlock();
    unsubscribe(id);
    // Whole seconds, cut off: 15000 ms reads "15s", 900 ms reads "0s".
    throw AppError(ErrorCode::CONN_005, "Subscription was not confirmed within " +
                                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                               timings_.confirm_wait)
                                                               .count()) +
                                            "s");
  }
  // Closed without an answer: the job returned or threw before confirming.
  if (!confirmation->answered) {
    lock.unlock();
    unsubscribe(id);
    throw AppError(ErrorCode::CONN_001, "Subscription ended before it was confirmed");
  }
  if (confirmation->failure) {
    const std::string text = *confirmation->failure;
    lock.unlock();
    unsubscribe(id);
    throw AppError(ErrorCode::CONN_001, text);
  }
  lock.unlock();
  // An unsubscribe during the wait removes the entry even if the job confirmed; a job that
  // confirmed and has already returned is missing here too.
  if (!contains(id)) throw AppError(ErrorCode::CONN_008, "Subscription was cancelled before it was confirmed");
  return id;
}

bool PubSubManager::unsubscribe(const std::string& subscription_id) {
  StopFlag stop;
  {
    std::scoped_lock lock(state_->mutex);
    auto it = state_->registry.find(subscription_id);
    if (it == state_->registry.end()) return false;
    // Copied out because erasing the entry drops the registry's own reference to the flag.
    stop = it->second.stop;
    state_->registry.erase(it);
  }
  stop->store(true, std::memory_order_relaxed);
  return true;
}

bool PubSubManager::was_issued(const std::string& subscription_id) const {
  std::scoped_lock lock(state_->mutex);
  return state_->issued.contains(subscription_id);
}

// pick runs under the state mutex, which is not recursive, so it must not call back into the
// manager. The ids are copied so that callers can lock again for each unsubscribe.
std::vector<std::string> PubSubManager::ids_where(const std::function<bool(const Entry&)>& pick) const {
  std::scoped_lock lock(state_->mutex);
  std::vector<std::string> ids;
  for (const auto& [id, entry] : state_->registry)
    if (pick(entry)) ids.push_back(id);
  return ids;
}

void PubSubManager::unsubscribe_connection(const std::string& connection_id) {
  for (const std::string& id : ids_where([&](const Entry& e) { return *e.connection_id == connection_id; }))
    unsubscribe(id);
}

void PubSubManager::unsubscribe_all() {
  for (const std::string& id : ids_where([](const Entry&) { return true; })) unsubscribe(id);
}

void PubSubManager::remove(const std::string& subscription_id) {
  std::scoped_lock lock(state_->mutex);
  state_->registry.erase(subscription_id);
}

bool PubSubManager::contains(const std::string& subscription_id) const {
  std::scoped_lock lock(state_->mutex);
  return state_->registry.contains(subscription_id);
}

}  // namespace quorvelin::providers

/*
 * Runs commands in process through a real dispatcher and records what they send back. send() hands
 * the dispatcher a PendingCall, and wait() on it blocks until resolve or reject has stored an
 * answer through set(). Channel messages and events go into lists guarded by a mutex, and tests
 * get copies, so reading is possible while command threads still write.
 */
#include "support/command_harness.h"

namespace quorvelin::testing {

using Json = nlohmann::ordered_json;

CommandAnswer PendingCall::wait() {
  std::unique_lock lock(mu_);
  // The predicate covers an answer that came before wait(); done_ is not reset, so a second wait()
  // returns the same answer at once.
  cv_.wait(lock, [&] { return done_; });
  return answer_;
}

void PendingCall::set(CommandAnswer a) {
  std::scoped_lock lock(mu_);
  answer_ = std::move(a);
  done_ = true;
  cv_.notify_all();
}

class RecordingChannel : public lib::Channel {
 public:
  RecordingChannel(std::string id, RecordingChannels& owner) : id_(std::move(id)), owner_(owner) {}
  const std::string& id() const override { return id_; }
  bool send(const Json& message) override {
    std::scoped_lock lock(owner_.mu_);
    owner_.messages_[id_].push_back(message);
    owner_.cv_.notify_all();
    return true;
  }

 private:
  std::string id_;
  // A plain reference: the RecordingChannels has to outlive the channels it opened.
  RecordingChannels& owner_;
};

std::shared_ptr<lib::Channel> RecordingChannels::open(const std::string& id) {
  return std::make_shared<RecordingChannel>(id, *this);
}

std::vector<Json> RecordingChannels::messages(const std::string& id) {
  std::scoped_lock lock(mu_);
  // For an id without messages, operator[] adds an empty list and returns that, hence no const.
  return messages_[id];
}

bool RecordingChannels::wait_for_type(const std::string& id, const std::string& type,
                                      std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Messages recorded before the call count too, so a test cannot miss one by asking late.
  return cv_.wait_for(lock, limit, [&] {
    for (const auto& m : messages_[id]) {
      if (m["type"] == type) return true;
    }
    return false;
  });
}

namespace {
class NullEvents : public lib::EventEmitter {
 public:
  void emit(std::string_view, const Json&) override {}
};
}  // namespace

void RecordingEvents::emit(std::string_view event, const Json& payload) {
  std::scoped_lock lock(mu_);
  events_.emplace_back(std::string(event), payload);
}

std::vector<Json> RecordingEvents::payloads(const std::string& event) {
  std::scoped_lock lock(mu_);
  std::vector<Json> out;
  for (const auto& [name, payload] : events_) {
    if (name == event) out.push_back(payload);
  }
  return out;
}

CommandHarness::CommandHarness(std::shared_ptr<lib::Services> services, std::vector<Registrar> registrars,
                               HarnessState extra) {
  lib::ManagedState state;
  state.services = std::move(services);
  state.lifecycle = std::move(extra.lifecycle);
  state.channels = channels_;
  state.events = extra.events ? std::move(extra.events) : std::make_shared<NullEvents>();
  lib::CommandTable table;
  for (auto r : registrars) r(table);
  // A detached thread per task: nothing here joins it, so a test that needs the outcome waits on
  // the PendingCall.
  dispatcher_ = std::make_unique<lib::Dispatcher>(std::move(table), std::move(state), [](std::function<void()> t) {
    std::thread(std::move(t)).detach();
  });
}

std::shared_ptr<PendingCall> CommandHarness::send(const std::string& cmd, Json args, const std::string& window) {
  auto pending = std::make_shared<PendingCall>();
  dispatcher_->invoke(cmd, std::move(args), pending, window);
  return pending;
}

}  // namespace quorvelin::testing

// Calls commands through the dispatcher exactly as the page does, in process:
// answers are waited for, channel messages recorded per channel id.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/dispatcher/dispatcher.h"
#include "state/services.h"

namespace quorvelin::testing {

struct CommandAnswer {
  enum Kind { Ok, Err, Text } kind = Ok;
  nlohmann::ordered_json body;  ///< the result, or the AppError object
  std::string text;
};

class PendingCall : public lib::CallResponder {
 public:
  void resolve(const std::string& r) override { set({CommandAnswer::Ok, nlohmann::ordered_json::parse(r), r}); }
  void reject(const std::string& e) override { set({CommandAnswer::Err, nlohmann::ordered_json::parse(e), e}); }
  void reject_text(const std::string& t) override { set({CommandAnswer::Text, nullptr, t}); }
  CommandAnswer wait();

 private:
  void set(CommandAnswer a);
  std::mutex mu_;
  std::condition_variable cv_;
  CommandAnswer answer_;
  bool done_ = false;
};

class RecordingChannels : public lib::ChannelFactory {
 public:
  std::shared_ptr<lib::Channel> open(const std::string& id) override;
  std::vector<nlohmann::ordered_json> messages(const std::string& id);
  /// Waits until a message of this type arrived on the channel.
  bool wait_for_type(const std::string& id, const std::string& type,
                     std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  friend class RecordingChannel;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<nlohmann::ordered_json>> messages_;
};

/// Events the commands sent, in order.
class RecordingEvents : public lib::EventEmitter {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  /// Payloads of the events with this name so far.
  std::vector<nlohmann::ordered_json> payloads(const std::string& event);

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

/// Managed state beyond `services` that some commands need.
struct HarnessState {
  std::shared_ptr<services::mcp::McpLifecycle> lifecycle;
  /// Where events go; absent: dropped.
  std::shared_ptr<lib::EventEmitter> events;
};

class CommandHarness {
 public:
  using Registrar = void (*)(lib::CommandTable&);
  CommandHarness(std::shared_ptr<lib::Services> services, std::vector<Registrar> registrars, HarnessState extra = {});

  /// `window` is the label of the window the call stands for.
  std::shared_ptr<PendingCall> send(const std::string& cmd, nlohmann::ordered_json args,
                                    const std::string& window = "main");
  CommandAnswer call(const std::string& cmd, nlohmann::ordered_json args, const std::string& window = "main") {
    return send(cmd, std::move(args), window)->wait();
  }
  RecordingChannels& channels() { return *channels_; }

 private:
  std::shared_ptr<RecordingChannels> channels_ = std::make_shared<RecordingChannels>();
  std::unique_ptr<lib::Dispatcher> dispatcher_;
};

}  // namespace quorvelin::testing

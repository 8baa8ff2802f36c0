// A broadcast of changed connection ids: every receiver gets each id sent after it
// subscribed; a receiver that falls more than the capacity behind learns how many it
// missed and continues with the oldest id still held. Sending never blocks or fails.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace quorvelin::services::connections {

class ChangeBroadcast;

/// What a receive yields: a changed id, or the number of ids missed by lagging.
struct Lagged {
  std::uint64_t missed = 0;
};
using ChangeEvent = std::variant<std::string, Lagged>;

class ChangeReceiver {
 public:
  /// The next event, or nullopt when none arrives within the timeout.
  std::optional<ChangeEvent> recv_for(std::chrono::milliseconds timeout);
  std::optional<ChangeEvent> try_recv() { return recv_for(std::chrono::milliseconds(0)); }

 private:
  friend class ChangeBroadcast;
  ChangeReceiver(std::shared_ptr<ChangeBroadcast> channel, std::uint64_t next) : channel_(std::move(channel)), next_(next) {}
  std::shared_ptr<ChangeBroadcast> channel_;
  std::uint64_t next_;
};

class ChangeBroadcast : public std::enable_shared_from_this<ChangeBroadcast> {
 public:
  explicit ChangeBroadcast(std::size_t capacity = 256) : capacity_(capacity) {}
  void send(std::string id);
  ChangeReceiver subscribe();

 private:
  friend class ChangeReceiver;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::string> held_;
  std::uint64_t first_seq_ = 0;  // sequence number of held_.front()
  std::size_t capacity_;
};

}  // namespace quorvelin::services::connections

#include "services/connections/change_broadcast.h"

namespace quorvelin::services::connections {

void ChangeBroadcast::send(std::string id) {
  {
    std::scoped_lock lock(mutex_);
    held_.push_back(std::move(id));
    if (held_.size() > capacity_) {
      held_.pop_front();
      ++first_seq_;
    }
  }
  arrived_.notify_all();
}

ChangeReceiver ChangeBroadcast::subscribe() {
  std::scoped_lock lock(mutex_);
  return ChangeReceiver(shared_from_this(), first_seq_ + held_.size());
}

std::optional<ChangeEvent> ChangeReceiver::recv_for(std::chrono::milliseconds timeout) {
  ChangeBroadcast& ch = *channel_;
  std::unique_lock lock(ch.mutex_);
  const auto end_seq = [&] { return ch.first_seq_ + ch.held_.size(); };
  if (!ch.arrived_.wait_for(lock, timeout, [&] { return next_ < end_seq(); })) return std::nullopt;
  if (next_ < ch.first_seq_) {
    const std::uint64_t missed = ch.first_seq_ - next_;
    next_ = ch.first_seq_;
    return Lagged{missed};
  }
  std::string id = ch.held_[next_ - ch.first_seq_];
  ++next_;
  return id;
}

}  // namespace quorvelin::services::connections

/*
 * Builds tokens and registrations on Event: cancelling sets the shared event, which runs the
 * stored callbacks. A child is a separate token whose event is set by a callback registered with
 * the parent. Registrations and parent callbacks hold weak pointers, so neither side keeps the
 * other's event alive.
 */
#include "runtime/cancellation_token.h"

#include <utility>

namespace quorvelin::runtime {

// The event is held by its own shared_ptr so that registrations and first_of can
// point at it without keeping a whole token (and its parent link) alive.
struct CancellationToken::State {
  std::shared_ptr<detail::Event> event = std::make_shared<detail::Event>();
  // Lives as long as the child's state, so the parent drops its callback when the last copy of the
  // child goes.
  CancelRegistration parent_link;
};

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : event_(std::move(other.event_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    event_ = std::move(other.event_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void CancelRegistration::reset() noexcept {
  // Id 0 means nothing is registered: default-built, moved from, already reset, or run at once by
  // on_cancel. If the event is gone, its callbacks went with it.
  if (id_ == 0) return;
  if (auto event = event_.lock()) event->remove_callback(id_);
  id_ = 0;
  event_.reset();
}

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { state_->event->set(); }

bool CancellationToken::is_cancelled() const noexcept { return state_->event->is_set(); }

CancellationToken CancellationToken::child_token() const {
  CancellationToken child;
  std::weak_ptr<detail::Event> weak_child = child.state_->event;
  // On a cancelled parent the callback runs inside on_cancel, so the child is returned already
  // cancelled.
  child.state_->parent_link = on_cancel([weak_child] {
    if (auto event = weak_child.lock()) event->set();
  });
  return child;
}

CancelRegistration CancellationToken::on_cancel(std::function<void()> callback) const {
  auto id = state_->event->add_callback(std::move(callback));
  return CancelRegistration(state_->event, id);
}

void CancellationToken::wait() const { state_->event->wait(); }

bool CancellationToken::wait_for(std::chrono::nanoseconds timeout) const {
  return wait_until(std::chrono::steady_clock::now() + timeout);
}

bool CancellationToken::wait_until(std::chrono::steady_clock::time_point deadline) const {
  return state_->event->wait_until(deadline);
}

const std::shared_ptr<detail::Event>& CancellationToken::event() const noexcept {
  return state_->event;
}

}  // namespace quorvelin::runtime

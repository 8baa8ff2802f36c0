/*
 * Waits on several events and the earliest of the time limits at once. A first pass returns
 * straight away for an event already set or a time already due. Otherwise a callback on each event
 * records its index and cancels a private token that ends the caller's sleep.
 */
#include "runtime/first_of.h"

#include <atomic>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quorvelin::runtime {

Waitable Waitable::timeout(std::chrono::nanoseconds timeout) {
  Waitable w;
  w.timeout_ = timeout;
  return w;
}

Waitable Waitable::deadline(SteadyTime deadline) {
  Waitable w;
  w.deadline_ = deadline;
  return w;
}

std::size_t first_of(std::initializer_list<Waitable> outcomes, Clock& clock) {
  if (outcomes.size() == 0) throw std::invalid_argument("first_of needs at least one outcome");
  constexpr auto kNone = std::numeric_limits<std::size_t>::max();
  const auto start = clock.steady_now();

  std::optional<SteadyTime> earliest;
  std::size_t earliest_index = kNone;
  std::size_t index = 0;
  for (const auto& w : outcomes) {
    if (w.event_ && w.event_->is_set()) return index;
    std::optional<SteadyTime> due;
    if (w.timeout_) due = deadline_after(start, *w.timeout_);
    if (w.deadline_) due = w.deadline_;
    // The strict comparison lets the earlier list position win between equal deadlines.
    if (due && (!earliest || *due < *earliest)) {
      earliest = due;
      earliest_index = index;
    }
    ++index;
  }
  if (earliest && *earliest <= start) return earliest_index;

  std::atomic<std::size_t> winner{kNone};
  CancellationToken woken;
  std::vector<std::pair<detail::Event*, std::uint64_t>> registrations;
  registrations.reserve(outcomes.size());
  index = 0;
  for (const auto& w : outcomes) {
    if (w.event_) {
      auto id = w.event_->add_callback([&winner, woken, i = index] {
        // compare_exchange_strong overwrites its expected value on failure, so it needs a local
        // copy. Only the first callback finds kNone; later ones leave winner alone.
        auto none = kNone;
        winner.compare_exchange_strong(none, i);
        woken.cancel();
      });
      registrations.emplace_back(w.event_.get(), id);
    }
    ++index;
  }
  if (earliest) {
    clock.sleep_until(*earliest, woken);
  } else {
    woken.wait();
  }
  // Removal waits for callbacks running elsewhere, so `winner` outlives them.
  for (auto& [event, id] : registrations) event->remove_callback(id);
  auto won = winner.load();
  // kNone is left only when the deadline ended the sleep, as callbacks set winner before
  // cancelling woken. An event that fires before its callback is removed still beats the time-out.
  return won != kNone ? won : earliest_index;
}

}  // namespace quorvelin::runtime

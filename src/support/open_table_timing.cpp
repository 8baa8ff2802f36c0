/*
 * Routes timing marks from the calling thread's current context into that context's list, and from
 * there to the sink. The free record functions read t_slot, which SlotSwap sets and later
 * restores. A disengaged marks_ means flushed, while an empty vector means nothing has been
 * recorded yet.
 */
#include "support/open_table_timing.h"

namespace quorvelin::support::open_table_timing {
namespace {
thread_local ContextPtr t_slot;
}

Context::Context(std::optional<std::chrono::steady_clock::time_point> start) : start_(start) {}

void Context::record(Mark mark) {
  // An elapsed value already set by the caller is kept.
  if (!mark.elapsed && start_) mark.elapsed = std::chrono::steady_clock::now() - *start_;
  {
    std::scoped_lock lock(mu_);
    if (marks_) {
      marks_->push_back(std::move(mark));
      return;
    }
  }
  sink(mark);
}

void Context::flush() {
  std::optional<std::vector<Mark>> taken;
  {
    std::scoped_lock lock(mu_);
    // Leaves marks_ disengaged, so a second flush finds nothing; the sink calls then run without
    // the lock.
    taken.swap(marks_);
  }
  if (!taken) return;
  for (const auto& m : *taken) sink(m);
}

std::vector<Mark> Context::marks() const {
  std::scoped_lock lock(mu_);
  return marks_ ? *marks_ : std::vector<Mark>{};
}

bool Context::flushed() const {
  std::scoped_lock lock(mu_);
  return !marks_.has_value();
}

ContextPtr current() { return t_slot; }

void record(Mark mark) {
  if (auto ctx = t_slot) ctx->record(std::move(mark));
}

void record_elapsed(const std::string& label) { record(Mark{label, {}, {}, {}, {}, {}}); }

void record_counts(const std::string& label, std::uint64_t first, std::uint64_t second) {
  record(Mark{label, {}, {}, first, second, {}});
}

void sink(const Mark&) {}

namespace detail {
SlotSwap::SlotSwap(ContextPtr context) : previous_(std::exchange(t_slot, std::move(context))) {}
SlotSwap::~SlotSwap() { t_slot = std::move(previous_); }
}  // namespace detail

}  // namespace quorvelin::support::open_table_timing

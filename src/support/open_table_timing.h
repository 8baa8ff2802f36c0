// Timing of the open-table path without passing a timer through every call.
//
// A Context lives in a thread-local slot while a wrapped operation runs; code
// below it records marks into whatever context is current and does nothing when
// there is none. An operation handed to another thread carries its context with
// it (`capture`). Marks end in the diagnostics sink, which discards them.
//
// Thread safety: a Context may be shared by the operations of one run on several
// threads; its list is guarded by its own mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvelin::support::open_table_timing {

struct Mark {
  std::string label;
  std::optional<std::chrono::nanoseconds> elapsed;
  std::optional<std::chrono::nanoseconds> duration;
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> second;
  std::optional<bool> flag;
};

class Context {
 public:
  explicit Context(std::optional<std::chrono::steady_clock::time_point> start = std::chrono::steady_clock::now());

  void record(Mark mark);
  /// Takes the list out once, handing each mark to the sink in order; later
  /// marks go straight to the sink.
  void flush();
  /// Marks kept so far (empty after the flush).
  std::vector<Mark> marks() const;
  bool flushed() const;

 private:
  std::optional<std::chrono::steady_clock::time_point> start_;
  mutable std::mutex mu_;
  std::optional<std::vector<Mark>> marks_{std::vector<Mark>{}};
};

using ContextPtr = std::shared_ptr<Context>;

/// What is installed in this thread's slot now.
ContextPtr current();

/// Runs `op` with `context` installed, restoring the slot afterwards. Without a
/// context the operation runs as it is.
template <class Op>
auto scope(ContextPtr context, Op&& op) -> decltype(op());

/// Wraps `op` so that it runs with the context current at capture time.
template <class Op>
std::function<void()> capture(Op op);

/// Records into the current context, if any.
void record(Mark mark);
void record_elapsed(const std::string& label);
void record_counts(const std::string& label, std::uint64_t first, std::uint64_t second);

/// The diagnostics sink: discards what it is given.
void sink(const Mark& mark);

namespace detail {
class SlotSwap {
 public:
  explicit SlotSwap(ContextPtr context);
  ~SlotSwap();
  SlotSwap(const SlotSwap&) = delete;
  SlotSwap& operator=(const SlotSwap&) = delete;

 private:
  ContextPtr previous_;
};
}  // namespace detail

template <class Op>
auto scope(ContextPtr context, Op&& op) -> decltype(op()) {
  if (!context) return op();
  detail::SlotSwap swap(std::move(context));
  return op();
}

template <class Op>
std::function<void()> capture(Op op) {
  return [context = current(), op = std::move(op)]() mutable { scope(context, op); };
}

}  // namespace quorvelin::support::open_table_timing

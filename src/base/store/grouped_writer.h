// GroupedWriter: one thread that commits small writes to the store together.
//
// Many callers each wanting one row written (a history row per agent call) would
// otherwise pay one transaction and its syncs each, one after the other, behind the
// store's lock. Here a caller hands its work to the writer and waits for the commit
// of the batch its work went into; whatever queued while the previous batch
// committed goes into the next one, in one IMMEDIATE transaction. Each piece of work
// runs in its own savepoint, so one that throws is rolled back alone and its caller
// gets its error; a failed BEGIN or COMMIT fails every caller of that batch (TX_002
// "Failed to begin transaction: {}", TX_003 "Failed to commit transaction: {}").
// Work runs in the order it was handed in.
//
// Once no work has come for `quiet` after a batch, the writer hands the
// connection's unused page cache back (what a burst of rows read into it) and
// the allocator's freed pages with it: the next write reads its pages again.
//
// The thread starts with the first write. `stop()` commits what is queued and ends
// the thread; writes after it commit on the caller's own thread, one transaction
// each, so nothing is refused at the end of a run.
//
// Thread safety: any thread may write. Work runs on the writer's thread with the
// store's lock held: it must not lock the store itself nor wait on another write.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/store/store_connection.h"

namespace quorvelin::lib {

class GroupedWriter {
 public:
  static constexpr std::chrono::milliseconds kQuiet{2000};
  explicit GroupedWriter(std::shared_ptr<StoreConnection> connection, std::chrono::milliseconds quiet = kQuiet);
  ~GroupedWriter();
  GroupedWriter(const GroupedWriter&) = delete;
  GroupedWriter& operator=(const GroupedWriter&) = delete;

  /// Runs `work(guard)` inside a batch and answers its result once that batch has
  /// committed; rethrows the work's own exception or the batch's TX_002/TX_003.
  template <class Work>
  auto write(Work&& work) -> std::invoke_result_t<Work&, const StoreConnection::Guard&> {
    using Result = std::invoke_result_t<Work&, const StoreConnection::Guard&>;
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    if constexpr (std::is_void_v<Result>) {
      submit({[&work](const StoreConnection::Guard& guard) { work(guard); }, done, {}});
      future.get();
    } else {
      std::optional<Result> value;
      submit({[&work, &value](const StoreConnection::Guard& guard) { value.emplace(work(guard)); }, done, {}});
      future.get();
      return std::move(*value);
    }
  }

  /// Queues `work(guard)` for the next batch and returns at once; `settled` (may be
  /// empty) runs on the writer's thread, outside the store's lock, once the batch
  /// settled: with no error when the work committed, else with the work's or the
  /// batch's. For a row the caller does not wait for (a refused agent call's).
  void write_later(std::function<void(const StoreConnection::Guard&)> work,
                   std::function<void(std::exception_ptr)> settled);

  /// Commits everything queued, then ends the thread. Idempotent.
  void stop();

  /// Batches committed so far, and work waiting for the next batch.
  std::uint64_t batches_committed() const;
  /// Times the quiet after a burst gave the cache back.
  std::uint64_t releases() const;
  std::size_t queued() const;

 private:
  struct Job {
    std::function<void(const StoreConnection::Guard&)> run;
    std::shared_ptr<std::promise<void>> done;
    std::function<void(std::exception_ptr)> settled;  // write_later's, instead of `done`
  };
  static void settle(Job& job, std::exception_ptr error);

  void submit(Job job);
  void run_thread();
  void commit_batch(std::deque<Job>& batch);

  std::shared_ptr<StoreConnection> connection_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  bool stopped_ = false;
  std::uint64_t batches_ = 0;
  std::uint64_t releases_ = 0;
  std::chrono::milliseconds quiet_;
  std::thread thread_;
};

}  // namespace quorvelin::lib

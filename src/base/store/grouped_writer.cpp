/*
 * Commits many callers' writes in shared transactions from one background thread, while keeping
 * each job's failure its own. Jobs wait in a queue guarded by the writer's mutex; the thread takes
 * them in batches, runs each inside a savepoint and reports the outcomes after the commit. The
 * store's lock is taken only once the mutex is released, so callers can queue while a batch is
 * being written. Once stopping has begun, a submitted job is committed on its caller's own thread.
 */
#include "base/store/grouped_writer.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/error/app_error.h"
#include "base/memory/allocator.h"

namespace quorvelin::lib {
namespace {

// Enough to empty a burst of agents in a few batches without one batch holding
// the store's lock for long.
constexpr std::size_t kMaxBatch = 512;

// Held as an exception_ptr because one failure may have to be handed to every job of a batch.
std::exception_ptr tx_error(ErrorCode code, std::string_view what, const std::string& detail) {
  return std::make_exception_ptr(AppError(code, std::string(what) + detail));
}

}  // namespace

GroupedWriter::GroupedWriter(std::shared_ptr<StoreConnection> connection, std::chrono::milliseconds quiet)
    : connection_(std::move(connection)), quiet_(quiet) {}

GroupedWriter::~GroupedWriter() { stop(); }

void GroupedWriter::submit(Job job) {
  {
    std::unique_lock lock(mutex_);
    if (!stopped_ && !stopping_) {
      // The thread starts with the first job, so a writer that is never used costs none.
      if (!thread_.joinable()) thread_ = std::thread([this] { run_thread(); });
      queue_.push_back(std::move(job));
      wake_.notify_one();
      return;
    }
  }
  // A batch of one, with the same transaction and reporting as on the thread. It may run while the
  // thread still drains the queue, so its order relative to queued jobs is not fixed.
  std::deque<Job> alone;
  alone.push_back(std::move(job));
  commit_batch(alone);
}

void GroupedWriter::write_later(std::function<void(const StoreConnection::Guard&)> work,
                                std::function<void(std::exception_ptr)> settled) {
  submit({std::move(work), nullptr, std::move(settled)});
}

// A null error means success. When `done` is set it alone is served and `settled` is not called.
void GroupedWriter::settle(Job& job, std::exception_ptr error) {
  if (job.done) {
    if (error) {
      job.done->set_exception(error);
    } else {
      job.done->set_value();
    }
    return;
  }
  if (!job.settled) return;
  try {
    job.settled(error);
  } catch (...) {
    // Nobody waits for this job: its report must not end the writer's thread.
  }
}

void GroupedWriter::stop() {
  std::thread thread;
  {
    std::unique_lock lock(mutex_);
    if (stopped_) return;
    stopping_ = true;
    wake_.notify_all();
    thread = std::move(thread_);
  }
  // Joined with the mutex released, because the thread needs it to drain the queue and to see
  // `stopping_`.
  if (thread.joinable()) thread.join();
  std::unique_lock lock(mutex_);
  stopped_ = true;
}

std::uint64_t GroupedWriter::batches_committed() const {
  std::unique_lock lock(mutex_);
  return batches_;
}

std::uint64_t GroupedWriter::releases() const {
  std::unique_lock lock(mutex_);
  return releases_;
}

std::size_t GroupedWriter::queued() const {
  std::unique_lock lock(mutex_);
  return queue_.size();
}

void GroupedWriter::run_thread() {
  std::unique_lock lock(mutex_);
  bool written_since_release = false;
  for (;;) {
    const auto ready = [this] { return stopping_ || !queue_.empty(); };
    // `wait_for` gives false only if the quiet time passed with nothing queued and no stop
    // requested. The flag limits this to one release per burst; after that the thread waits
    // without a timeout.
    if (written_since_release && !wake_.wait_for(lock, quiet_, ready)) {
      // Quiet after a burst. Not under the writer's own lock: callers queue meanwhile.
      written_since_release = false;
      lock.unlock();
      {
        auto guard = connection_->lock();
        // SQLite frees its cached memory first, so that the trim below has those pages to hand
        // back.
        sqlite3_db_release_memory(guard.db());
      }
      allocator::give_back();
      lock.lock();
      ++releases_;
      continue;
    }
    wake_.wait(lock, ready);
    if (queue_.empty()) return;  // stopping, and everything queued is committed
    written_since_release = true;
    std::deque<Job> batch;
    // With 513 jobs queued, the first batch takes 512 and the next round takes the last one
    // without waiting.
    while (!queue_.empty() && batch.size() < kMaxBatch) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    lock.unlock();
    commit_batch(batch);
    lock.lock();
  }
}

void GroupedWriter::commit_batch(std::deque<Job>& batch) {
  // These lists point into `batch`, which must not grow or shrink until all jobs are settled.
  std::vector<Job*> written;
  std::vector<std::pair<Job*, std::exception_ptr>> refused;
  std::exception_ptr batch_error;
  {
    auto guard = connection_->lock();
    sqlite3* db = guard.db();
    std::string error;
    // IMMEDIATE claims the write lock at once, so a competing writer is met here, before any job
    // has run.
    if (exec_batch(db, "BEGIN IMMEDIATE", error) != SQLITE_OK) {
      batch_error = tx_error(ErrorCode::TX_002, "Failed to begin transaction: ", error);
    } else {
      for (auto& job : batch) {
        if (exec_batch(db, "SAVEPOINT grouped_write", error) != SQLITE_OK) {
          refused.emplace_back(&job, tx_error(ErrorCode::TX_002, "Failed to begin transaction: ", error));
          continue;
        }
        try {
          job.run(guard);
          exec_batch(db, "RELEASE grouped_write", error);
          written.push_back(&job);
        } catch (...) {
          // If the second of three jobs throws, only its changes are undone; the first and third
          // still commit. ROLLBACK TO leaves the savepoint open, hence the RELEASE after it.
          refused.emplace_back(&job, std::current_exception());
          std::string ignored;
          exec_batch(db, "ROLLBACK TO grouped_write", ignored);
          exec_batch(db, "RELEASE grouped_write", ignored);
        }
      }
      if (exec_batch(db, "COMMIT", error) != SQLITE_OK) {
        batch_error = tx_error(ErrorCode::TX_003, "Failed to commit transaction: ", error);
        // A failed COMMIT can leave the transaction open, and the next BEGIN on this connection
        // would then fail. Autocommit 0 means it is still open.
        if (sqlite3_get_autocommit(db) == 0) {
          std::string ignored;
          exec_batch(db, "ROLLBACK", ignored);
        }
      }
    }
  }
  {
    std::unique_lock lock(mutex_);
    // Counted before any job is settled, so a caller woken by its result already finds the batch
    // in `batches_committed`.
    if (!batch_error) ++batches_;
  }
  // Settled outside the store's lock: a woken caller may go straight back to it.
  for (auto& [job, error] : refused) settle(*job, error);
  if (batch_error) {
    for (auto& job : batch) {
      // A refused job already has its own error, and settling it twice would make its promise
      // throw.
      const bool was_refused =
          std::any_of(refused.begin(), refused.end(), [&](const auto& r) { return r.first == &job; });
      if (!was_refused) settle(job, batch_error);
    }
  } else {
    for (auto* job : written) settle(*job, nullptr);
  }
}

}  // namespace quorvelin::lib

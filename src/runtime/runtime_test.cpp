/*
 * Runs small runtimes and bare thread pools through growth, queueing, idling, cancellation and
 * shutdown. Latches force the overlaps that the tests need, so that tasks are known to run, or to
 * be stuck, at the moment of a check. Results come back through JoinHandles or, where the handle
 * is dropped or abandoned, through a oneshot channel. Some loops have no limit of their own and
 * hang if the awaited state never comes.
 */
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <latch>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/oneshot.h"
#include "runtime/thread_name.h"

namespace quorvelin::runtime {
namespace {

using namespace std::chrono_literals;

// One core worker and one io thread make growth beyond the core visible. Options not set here keep
// their defaults, such as the keep-alive of ten seconds.
RuntimeOptions small(std::string name = "tst") {
  RuntimeOptions options;
  options.name = std::move(name);
  options.core_workers = 1;
  options.max_workers = 64;
  options.io_threads = 1;
  return options;
}

TEST(Runtime, SpawnReturnsValueOrRethrows) {
  Runtime rt(small());
  EXPECT_EQ(rt.spawn([] { return 41 + 1; }).get(), 42);
  auto failing = rt.spawn([]() -> int { throw std::runtime_error("task failed"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
  // get() uses up the handle even when it rethrows.
  EXPECT_FALSE(failing.valid());
  auto void_task = rt.spawn([] {});
  void_task.get();
  EXPECT_THROW(void_task.get(), lib::AppError) << "an empty handle is refused";
}

TEST(Runtime, WorkerPoolGrowsWhileTasksBlock) {
  Runtime rt(small());
  constexpr int kTasks = 12;
  std::latch all_running(kTasks);
  std::vector<JoinHandle<void>> handles;
  // Each task waits until all of them run at once: only a pool that grows past its
  // single core worker lets this finish.
  for (int i = 0; i < kTasks; ++i) {
    handles.push_back(rt.spawn([&] { all_running.arrive_and_wait(); }));
  }
  for (auto& handle : handles) handle.get();
  // The idle threads are still there, since the keep-alive is far longer than this test.
  EXPECT_GE(rt.worker_threads(), static_cast<std::size_t>(kTasks));
}

TEST(Runtime, TasksBeyondMaxWorkersQueueAndStillRun) {
  auto options = small();
  // Two workers for five tasks, so three tasks have to queue.
  options.max_workers = 2;
  Runtime rt(options);
  std::latch two_running(2);
  std::latch release(1);
  std::atomic<int> done{0};
  std::vector<JoinHandle<void>> handles;
  for (int i = 0; i < 5; ++i) {
    handles.push_back(rt.spawn([&] {
      two_running.count_down();
      release.wait();
      ++done;
    }));
  }
  two_running.wait();
  EXPECT_LE(rt.worker_threads(), 2u);
  // A task that has started is stuck at release, so none can have counted yet.
  EXPECT_EQ(done, 0);
  release.count_down();
  for (auto& handle : handles) handle.get();
  EXPECT_EQ(done, 5);
}

TEST(Runtime, ExtraWorkersEndAfterIdleTime) {
  auto options = small();
  options.keep_alive = std::chrono::milliseconds(1);
  Runtime rt(options);
  std::latch all_running(6);
  std::vector<JoinHandle<void>> handles;
  for (int i = 0; i < 6; ++i) handles.push_back(rt.spawn([&] { all_running.arrive_and_wait(); }));
  for (auto& handle : handles) handle.get();
  // Hangs (and the test times out) if idle workers above the core never end.
  while (rt.worker_threads() > 1) std::this_thread::yield();
  EXPECT_EQ(rt.spawn([] { return 1; }).get(), 1) << "the pool still runs work afterwards";
}

// Waits until every thread of the pool idles; fails after a few seconds.
::testing::AssertionResult all_idle(const detail::ThreadPool& pool) {
  // A job's effect can be seen before its thread is counted as idle, hence the polling; the limit
  // turns a stuck thread into a failure instead of a hang.
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (pool.idle_count() != pool.thread_count()) {
    if (std::chrono::steady_clock::now() > give_up) return ::testing::AssertionFailure() << "threads stayed busy";
    std::this_thread::yield();
  }
  return ::testing::AssertionSuccess();
}

// Six threads of a pool, each held until all six run, then all idle.
void start_six(detail::ThreadPool& pool) {
  std::latch six(6);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(pool.submit([&] { six.arrive_and_wait(); }));
  six.wait();
  // Also keeps the latch alive until the threads have left it, since they use it by reference.
  ASSERT_TRUE(all_idle(pool));
  ASSERT_EQ(pool.thread_count(), 6u);
}

// Returns the id of the thread that ran the job. That thread may still be finishing up then, so
// callers that need it idle call all_idle() afterwards.
std::thread::id run_one(detail::ThreadPool& pool) {
  std::promise<std::thread::id> ran;
  auto id = ran.get_future();
  EXPECT_TRUE(pool.submit([&] { ran.set_value(std::this_thread::get_id()); }));
  return id.get();
}

TEST(ThreadPool, TheThreadThatWentIdleLastTakesTheNextJob) {
  // The minute of keep-alive rules out that a thread ends during the test.
  detail::ThreadPool pool({"lifo", 1, 8, std::chrono::milliseconds(60000)});
  start_six(pool);
  std::set<std::thread::id> ran;
  for (int i = 0; i < 30; ++i) {
    // With six idle threads, handing out jobs in turn would collect six ids over the 30 jobs; the
    // set must end up with one.
    ran.insert(run_one(pool));
    ASSERT_TRUE(all_idle(pool));
  }
  EXPECT_EQ(ran.size(), 1u) << "one job after another keeps to one thread, not every idle one in turn";
  EXPECT_EQ(pool.thread_count(), 6u) << "no thread started while others idled";
}

TEST(ThreadPool, UnderATrickleOfJobsTheThreadsNotNeededEnd) {
  detail::ThreadPool pool({"trickle", 1, 8, std::chrono::milliseconds(100)});
  start_six(pool);
  // One job at a time, more often than the keep-alive: only the thread taking
  // them is needed, and the other five reach their keep-alive.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (pool.thread_count() > 1 && std::chrono::steady_clock::now() < give_up) {
    run_one(pool);
    ASSERT_TRUE(all_idle(pool));
    // A pause well below the 100 ms keep-alive, so the thread that takes the jobs does not idle
    // long enough to end.
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(pool.thread_count(), 1u);
  EXPECT_NE(run_one(pool), std::thread::id{}) << "the one left still runs jobs";
}

TEST(ThreadPool, JobsBeyondTheThreadsQueueAndShutdownWakesTheIdleOnes) {
  detail::ThreadPool pool({"stop", 1, 2, std::chrono::milliseconds(60000)});
  std::latch both(2);
  std::latch release(1);
  std::atomic<int> done{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      // Both threads are inside a job once this latch opens, so the jobs submitted next can only
      // queue.
      both.arrive_and_wait();
      release.wait();
      ++done;
    }));
  }
  both.wait();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit([&] { ++done; }));  // both threads are busy
  EXPECT_EQ(pool.thread_count(), 2u);
  release.count_down();
  while (done < 5) std::this_thread::yield();
  ASSERT_TRUE(all_idle(pool));
  // Both sleep with a minute to go: only a shutdown that wakes them ends in time.
  EXPECT_TRUE(pool.shutdown(5s));
  // The core thread ends too: the core size protects a thread from idling out, not from shutdown.
  EXPECT_EQ(pool.thread_count(), 0u);
  EXPECT_FALSE(pool.submit([] {}));
}

TEST(Runtime, ThreadsCarryPoolNames) {
  Runtime rt(small("nm"));
  // The function itself is the task, so it names the worker and not the caller. rfind with
  // position 0 returns 0 only when the name starts with the prefix.
  EXPECT_EQ(rt.spawn(current_thread_name).get().rfind("nm-w-", 0), 0u);
  EXPECT_EQ(rt.spawn_blocking(current_thread_name).get().rfind("nm-b-", 0), 0u);
  EXPECT_TRUE(rt.spawn([] { return Runtime::on_runtime_thread(); }).get());
  EXPECT_FALSE(Runtime::on_runtime_thread());
}

TEST(Runtime, CallsRunOnAPoolOfTheirOwnWhoseThreadsEndSoonAfterIdling) {
  auto options = small("cl");
  // Far apart from the calls' 20 ms, so that a calls pool using the wrong keep-alive would show.
  options.keep_alive = std::chrono::milliseconds(60000);
  options.calls_keep_alive = std::chrono::milliseconds(20);
  Runtime rt(options);
  EXPECT_EQ(rt.call_threads(), 0u) << "no thread waits for calls before the first";
  EXPECT_EQ(rt.spawn_call(current_thread_name).get().rfind("cl-c-", 0), 0u);
  constexpr int kCalls = 6;
  std::latch all_running(kCalls);
  std::vector<JoinHandle<void>> handles;
  for (int i = 0; i < kCalls; ++i) handles.push_back(rt.spawn_call([&] { all_running.arrive_and_wait(); }));
  for (auto& handle : handles) handle.get();
  // Hangs (and the test times out) if the calls' threads wait out the workers' minute.
  while (rt.call_threads() > 0) std::this_thread::yield();
  // Zero despite one core worker: the pool starts its threads only when work comes.
  EXPECT_EQ(rt.worker_threads(), 0u) << "the calls took no worker";
}

TEST(Runtime, ShutdownCancelsAndWaitsForCalls) {
  Runtime rt(small());
  std::atomic<bool> finished{false};
  std::latch started(1);
  auto handle = rt.spawn_call([&](const CancellationToken& token) {
    started.count_down();
    // Ends only when the token is cancelled, so a successful shutdown proves that it cancels
    // before it waits.
    token.wait();
    finished = true;
  });
  started.wait();
  EXPECT_TRUE(rt.shutdown(std::chrono::seconds(5)));
  EXPECT_TRUE(finished);
  EXPECT_THROW(rt.spawn_call([] {}), lib::AppError);
}

TEST(Runtime, HandleCancelReachesTaskToken) {
  Runtime rt(small());
  auto handle = rt.spawn([](const CancellationToken& token) {
    token.wait();
    return std::string("stopped");
  });
  EXPECT_FALSE(handle.is_finished());
  // The task waits for its token, which nobody has cancelled yet, so it cannot have finished.
  EXPECT_FALSE(handle.wait_for(1ms));
  handle.cancel();
  EXPECT_EQ(handle.get(), "stopped");
}

TEST(Runtime, DroppedHandleLeavesTaskRunning) {
  Runtime rt(small());
  auto [tx, rx] = oneshot<int>();
  std::latch gate(1);
  {
    auto handle = rt.spawn([&gate, tx = std::move(tx)](const CancellationToken& token) mutable {
      // The gate holds the task back until its handle is gone. The value then tells the outcomes
      // apart: 7 when dropping the handle left the token alone, -1 when it cancelled it.
      gate.wait();
      tx.send(token.is_cancelled() ? -1 : 7);
    });
  }
  gate.count_down();
  EXPECT_EQ(rx.recv(), 7);
}

TEST(Runtime, AbandonRequestsCancelAndStopsWaiting) {
  Runtime rt(small());
  auto [tx, rx] = oneshot<bool>();
  auto handle = rt.spawn([tx = std::move(tx)](const CancellationToken& token) mutable {
    token.wait();
    tx.send(true);
  });
  // The value received below can be sent only after the token was cancelled, so it proves that
  // abandon() passed the request on.
  handle.abandon();
  EXPECT_FALSE(handle.valid());
  EXPECT_EQ(rx.recv(), true);
}

TEST(Runtime, ScopedTaskAbandonsOnUnwindButNotAfterRelease) {
  Runtime rt(small());
  auto [tx, rx] = oneshot<bool>();
  try {
    ScopedTask<void> run(rt.spawn([tx = std::move(tx)](const CancellationToken& token) mutable {
      token.wait();
      tx.send(true);
    }));
    // Unwinding destroys run, which must cancel the task; without that, the task would wait on its
    // token and recv() below would block.
    throw std::runtime_error("caller fails before waiting");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(rx.recv(), true) << "the run was asked to stop and finished in the background";

  ScopedTask<int> kept(rt.spawn([](const CancellationToken& token) { return token.is_cancelled() ? 0 : 1; }));
  auto handle = kept.release();
  EXPECT_EQ(handle.get(), 1);
}

TEST(Runtime, TaskCapturesAreGoneWhenHandleSeesFinish) {
  Runtime rt(small());
  auto shared = std::make_shared<int>(5);
  auto handle = rt.spawn([copy = shared] { return *copy; });
  handle.wait();
  // While the body lives the count is 2. It is 1 here because the runtime destroys the body before
  // it marks the task as finished.
  EXPECT_EQ(shared.use_count(), 1);
  EXPECT_EQ(handle.get(), 5);
}

TEST(Runtime, BlockOnRunsOnWorkerAndIsRefusedOnRuntimeThreads) {
  Runtime rt(small());
  EXPECT_EQ(rt.block_on([] { return current_thread_name().rfind("tst-w-", 0); }), 0u);
  // The inner block_on throws on the worker; the exception ends the outer task and comes out of
  // nested.get().
  auto nested = rt.spawn([&rt] { return rt.block_on([] { return 1; }); });
  try {
    nested.get();
    FAIL() << "block_on on a worker must be refused";
  } catch (const lib::AppError& error) {
    EXPECT_EQ(error.code(), "SYS_009");
  }
}

TEST(Runtime, IoContextRunsTimersOnIoThreads) {
  Runtime rt(small("io"));
  auto [tx, rx] = oneshot<std::string>();
  // Declared after rt and so destroyed before it, as the timer refers to the runtime's io_context.
  boost::asio::steady_timer timer(rt.io_context(), 1ms);
  // Through the pointer, the handler can call the non-const send() without being mutable itself.
  auto sender = std::make_shared<OneshotSender<std::string>>(std::move(tx));
  timer.async_wait([sender](const boost::system::error_code& ec) {
    sender->send(ec ? "error" : current_thread_name());
  });
  auto name = rx.recv();
  ASSERT_TRUE(name);
  EXPECT_EQ(name->rfind("io-io-", 0), 0u);
}

TEST(Runtime, ShutdownCancelsTasksWaitsAndRefusesNewOnes) {
  Runtime rt(small());
  std::atomic<bool> finished{false};
  std::latch started(1);
  rt.spawn_detached([&](const CancellationToken& token) {
    started.count_down();
    token.wait();
    finished = true;
  });
  // Without this wait, shutdown could begin before the task has started, and the check would say
  // nothing about a running task.
  started.wait();
  EXPECT_TRUE(rt.shutdown());
  EXPECT_TRUE(finished) << "shutdown returned before the task ended";
  EXPECT_TRUE(rt.shutdown_token().is_cancelled());
  try {
    rt.spawn([] {});
    FAIL() << "spawn after shutdown must be refused";
  } catch (const lib::AppError& error) {
    EXPECT_EQ(error.code(), "SYS_010");
  }
}

TEST(Runtime, ShutdownGraceLeavesStuckTaskToFinishDetached) {
  JoinHandle<int> handle;
  // Outside the inner scope, because the task still waits on it after the Runtime is gone.
  std::latch release(1);
  {
    Runtime rt(small());
    std::latch started(1);
    handle = rt.spawn([&] {
      started.count_down();
      release.wait();  // ignores its token
      return 3;
    });
    started.wait();
    // The task is stuck, so the 5 ms pass and the answer is false. The destructor then gets this
    // stored answer at once; a fresh wait without a limit would hang, as release opens only after
    // the scope.
    EXPECT_FALSE(rt.shutdown(5ms));
  }
  release.count_down();
  // The job shares ownership of the task's state, so the result arrives although the Runtime no
  // longer exists.
  EXPECT_EQ(handle.get(), 3);
}

TEST(Runtime, MoveOnlyBodiesAndManySmallTasksFromManyThreads) {
  Runtime rt(small());
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  std::atomic<int> sum{0};
  std::vector<std::thread> spawners;
  for (int t = 0; t < kThreads; ++t) {
    spawners.emplace_back([&] {
      std::vector<JoinHandle<int>> handles;
      for (int i = 0; i < kPerThread; ++i) {
        // The unique_ptr makes the closure move-only; the runtime moves it into a shared_ptr,
        // which the pool's job can hold.
        handles.push_back(rt.spawn([value = std::make_unique<int>(1)] { return *value; }));
      }
      for (auto& handle : handles) sum += handle.get();
    });
  }
  for (auto& thread : spawners) thread.join();
  // Each task returns 1, so 4 threads with 300 tasks give 1200; a task lost or run twice would
  // change the sum or break a handle.
  EXPECT_EQ(sum, kThreads * kPerThread);
}

}  // namespace
}  // namespace quorvelin::runtime

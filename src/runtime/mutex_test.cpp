/*
 * Checks Mutex and RwLock through the guards they return: failed, timed and cancelled
 * acquisitions, exclusion between threads, shared reads and the precedence of a waiting writer.
 * Where a try call suffices, one thread both holds and tries the lock; where a caller has to
 * block, a second thread does it and a latch tells that it has started. The latch cannot tell that
 * it already waits, so the tests either hold in both orders or poll.
 */
#include "runtime/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <thread>
#include <vector>

namespace quorvelin::runtime {
namespace {

using namespace std::chrono_literals;

// Timed acquisitions of each exclusive kind of lock, against a lock held elsewhere.
TEST(Locks, TimedAcquisitionFailsWhileHeldAndSucceedsAfterRelease) {
  // hold_and_try returns true when its attempts failed as they should. Its guard is a local, so
  // the lock is free again once it has returned.
  struct Case {
    const char* name;
    std::function<bool(Mutex&, RwLock&)> hold_and_try;
  };
  Mutex mutex;
  RwLock rw;
  const Case cases[] = {
      {"mutex try_lock_for", [](Mutex& m, RwLock&) {
         auto held = m.lock();
         return !m.try_lock_for(2ms) && !m.try_lock();
       }},
      {"write blocks write", [](Mutex&, RwLock& l) {
         auto held = l.write();
         return !l.try_write_for(2ms) && !l.try_write();
       }},
      {"write blocks read", [](Mutex&, RwLock& l) {
         auto held = l.write();
         return !l.try_read_for(2ms) && !l.try_read();
       }},
      {"read blocks write", [](Mutex&, RwLock& l) {
         auto held = l.read();
         return !l.try_write_for(2ms) && !l.try_write();
       }},
      {"mutex cancelled", [](Mutex& m, RwLock&) {
         auto held = m.lock();
         CancellationToken cancel;
         // Cancelled before the call: no other thread will release the mutex, so only the token
         // can end this lock().
         cancel.cancel();
         return !m.lock(cancel);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.hold_and_try(mutex, rw));
    // The guard is a temporary that unlocks by the end of the statement, so the next case finds
    // the lock free.
    EXPECT_TRUE(mutex.try_lock_for(1ms)) << "released by the guard";
    EXPECT_TRUE(rw.try_write_for(1ms));
  }
}

TEST(Locks, GuardsUnlockEarlyAndMove) {
  Mutex mutex;
  auto guard = mutex.lock();
  auto moved = std::move(guard);
  EXPECT_FALSE(guard.owns_lock());
  EXPECT_TRUE(moved.owns_lock());
  EXPECT_FALSE(mutex.try_lock());
  moved.unlock();
  EXPECT_TRUE(mutex.try_lock());
}

TEST(Locks, CancelWakesBlockedLocker) {
  Mutex mutex;
  RwLock rw;
  auto held = mutex.lock();
  auto held_write = rw.write();
  CancellationToken cancel;
  std::latch waiting(2);
  std::thread locker([&] {
    waiting.count_down();
    EXPECT_FALSE(mutex.lock(cancel));
  });
  std::thread reader([&] {
    waiting.count_down();
    EXPECT_FALSE(rw.read(cancel));
  });
  waiting.wait();
  // The threads may be blocked by now or just about to call. The test holds both locks, so only
  // the token can end either call.
  cancel.cancel();
  locker.join();
  reader.join();
}

TEST(Locks, MutexExcludesUnderContention) {
  Mutex mutex;
  long counter = 0;  // deliberately not atomic: the lock must protect it
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // Locked anew in each round: 4 threads of 2000 rounds must give 8000, and a lost increment
        // would leave less.
        auto guard = mutex.lock();
        ++counter;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 8000);
}

TEST(RwLock, ReadersShareTheLock) {
  RwLock rw;
  constexpr int kReaders = 3;
  std::latch all_hold(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      auto guard = rw.read();
      all_hold.arrive_and_wait();  // finishes only if every reader holds it at once
    });
  }
  for (auto& thread : readers) thread.join();
  EXPECT_EQ(rw.readers(), 0u);
}

TEST(RwLock, WaitingWriterHoldsBackNewReadersUntilItGivesUp) {
  RwLock rw;
  auto reader = rw.read();
  CancellationToken give_up;
  std::latch writer_waiting(1);
  std::thread writer([&] {
    writer_waiting.count_down();
    EXPECT_FALSE(rw.write(give_up));
  });
  writer_waiting.wait();
  // The writer may not have reached its wait yet; poll until new readers are held back.
  while (auto extra = rw.try_read()) {
    extra->unlock();
    std::this_thread::yield();
  }
  give_up.cancel();
  writer.join();
  // The first reader still holds the lock, so this is a second, shared hold.
  EXPECT_TRUE(rw.try_read()) << "readers are let in again once the writer gave up";
}

TEST(RwLock, WriterGetsInAfterReadersLeave) {
  RwLock rw;
  // Optional, so that reset() can release the lock at a chosen point.
  std::optional<RwLock::ReadGuard> reader(rw.read());
  std::atomic<bool> wrote{false};
  std::latch writer_waiting(1);
  std::thread writer([&] {
    writer_waiting.count_down();
    auto guard = rw.write();
    wrote = true;
  });
  writer_waiting.wait();
  // Holds whether or not the writer has reached its wait, because the reader keeps it out.
  EXPECT_FALSE(wrote);
  reader.reset();
  writer.join();
  EXPECT_TRUE(wrote);
}

}  // namespace
}  // namespace quorvelin::runtime

/*
 * Drives ClientPool with fake connections and a manually advanced clock, so time-outs, idle limits
 * and lifetimes are reached by calling advance instead of waiting. The fixture's hooks write into
 * a shared Ledger, and the tests judge the pool by its counters and by connection ids, which count
 * up from 1 in order of opening. An id seen again therefore shows reuse, a higher one a fresh
 * connect. Calls expected to block run on another thread, and the short real-time waits show that
 * they are still blocked.
 */
#include "providers/database/utils/client_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "providers/database/utils/liveness_probe.h"

namespace quorvelin::providers {
namespace {

using namespace std::chrono_literals;

// What the fake factory opened and closed, and what the hooks were asked.
struct Ledger {
  // Hooks and connection destructors run on whichever thread uses the pool, so they take this lock
  // before touching the fields.
  std::mutex mutex;
  int opened = 0;
  std::vector<int> closed;
  int pings = 0;
  bool ping_fails = false;
  bool connect_fails = false;
  std::vector<int> cancelled;

  // Returns a copy, so a test can compare it after the lock is gone while other threads go on
  // closing.
  std::vector<int> closed_ids() {
    std::scoped_lock lock(mutex);
    return closed;
  }
};

// The destructor is what records a close, whoever owns the connection by then. It takes the
// ledger's non-recursive mutex, so a FakeConn must not be destroyed by code already holding it.
struct FakeConn {
  int id;
  std::shared_ptr<Ledger> ledger;
  ~FakeConn() {
    std::scoped_lock lock(ledger->mutex);
    ledger->closed.push_back(id);
  }
};

using Pool = ClientPool<FakeConn>;

class ClientPoolTest : public ::testing::Test {
 protected:
  std::shared_ptr<Pool> make(ClientPoolOptions options, bool probe = true) {
    ClientPoolHooks<FakeConn> hooks;
    hooks.connect = [ledger = ledger_] {
      std::scoped_lock lock(ledger->mutex);
      // Throws before the counter moves, so a failed connect uses up no id.
      if (ledger->connect_fails) throw std::runtime_error("connection refused");
      return std::make_unique<FakeConn>(++ledger->opened, ledger);
    };
    auto ping = [ledger = ledger_](FakeConn&) {
      std::scoped_lock lock(ledger->mutex);
      ++ledger->pings;
      if (ledger->ping_fails) throw std::runtime_error("server closed the connection");
    };
    // The fake reports a dead connection by throwing, not by returning false.
    hooks.ping = [ping](FakeConn& c) {
      ping(c);
      return true;
    };
    if (probe) {
      hooks.before_acquire = [ping](FakeConn& c, std::chrono::milliseconds idle) {
        return idle_probe::probe_if_idle(idle, idle_probe::kIdleThresholdMs, [&] { ping(c); });
      };
    }
    // The returned function captures the id by value, so it can run later without touching the
    // connection.
    hooks.cancel = [ledger = ledger_](FakeConn& c) {
      return std::function<void()>([ledger, id = c.id] {
        std::scoped_lock lock(ledger->mutex);
        ledger->cancelled.push_back(id);
      });
    };
    return Pool::create(options, std::move(hooks), clock_);
  }

  int pings() {
    std::scoped_lock lock(ledger_->mutex);
    return ledger_->pings;
  }

  // With the default minimum of 1, connection 1 is opened at creation and the first acquire gets
  // it.
  static ClientPoolOptions sized(std::size_t max, std::size_t min = 1) {
    ClientPoolOptions options;
    options.max_size = max;
    options.min_size = min;
    return options;
  }

  // Starts an acquire on its own thread and returns once it waits in the queue.
  std::future<Pool::Lease> queued_acquire(const std::shared_ptr<Pool>& pool, std::size_t sleepers_after) {
    auto future = std::async(std::launch::async, [pool] { return pool->acquire(); });
    // The argument is the total number of sleepers on the clock, not the number added: 1 for the
    // first waiter, 2 while another still waits.
    clock_.wait_for_sleepers(sleepers_after);
    return future;
  }

  runtime::ManualClock clock_;
  std::shared_ptr<Ledger> ledger_ = std::make_shared<Ledger>();
};

TEST_F(ClientPoolTest, OpensTheMinimumAndFailsCreationWithTheConnectError) {
  auto pool = make(sized(5, 3));
  EXPECT_EQ(pool->size(), 3u);
  EXPECT_EQ(pool->idle_count(), 3u);

  ledger_->connect_fails = true;
  // Creation is expected to fail even with a minimum of 0, so it has to try a connect although it
  // need not keep any idle.
  EXPECT_THROW(make(sized(5, 0)), std::runtime_error);
}

TEST_F(ClientPoolTest, HandsOutInArrivalOrderWhenFull) {
  auto pool = make(sized(1));
  auto held = pool->acquire();
  const int id = held->id;
  auto first = queued_acquire(pool, 1);
  auto second = queued_acquire(pool, 2);

  held.release();
  auto got_first = first.get();
  EXPECT_EQ(got_first->id, id);
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout) << "second waiter jumped the queue";

  // A newcomer arriving while the second still waits must queue behind it.
  auto third = queued_acquire(pool, 2);
  got_first.release();
  // The temporary lease dies at the end of this statement, which hands the single connection on to
  // the third waiter.
  EXPECT_EQ(second.get()->id, id);
  third.get();
  EXPECT_EQ(ledger_->opened, 1);
}

TEST_F(ClientPoolTest, AcquireTimesOutOnTheClockAndLeavesTheQueue) {
  auto options = sized(1);
  options.acquire_timeout = 10s;
  auto pool = make(options);
  auto held = pool->acquire();
  auto waiting = queued_acquire(pool, 1);

  clock_.advance(9999ms);
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  // 9999 ms plus 1 ms is exactly the 10 s limit, so the waiter must give up on reaching it, not
  // just after it.
  clock_.advance(1ms);
  try {
    waiting.get();
    FAIL() << "no time-out";
  } catch (const ClientPoolError& e) {
    EXPECT_EQ(e.kind(), ClientPoolError::Kind::Timeout);
  }
  // The timed-out waiter is gone: the returned connection goes idle, not to it.
  held.release();
  EXPECT_EQ(pool->idle_count(), 1u);
  EXPECT_EQ(pool->acquire()->id, 1);
}

TEST_F(ClientPoolTest, IdleProbePingsOnlyAfterTheThreshold) {
  auto pool = make(sized(2));
  pool->acquire().release();

  clock_.advance(59s);
  auto lease = pool->acquire();
  EXPECT_EQ(pings(), 0);
  EXPECT_EQ(lease->id, 1);
  lease.release();

  // The release above restarted the idle time, so the probe sees 61 s here, not 120 s.
  clock_.advance(61s);
  lease = pool->acquire();
  EXPECT_EQ(pings(), 1);
  EXPECT_EQ(lease->id, 1);
  lease.release();

  // A failed probe discards the connection and opens another one.
  clock_.advance(61s);
  // The caller sees no error: connection 1 fails its ping and is closed, and the same acquire
  // returns connection 2.
  ledger_->ping_fails = true;
  lease = pool->acquire();
  EXPECT_EQ(lease->id, 2);
  EXPECT_EQ(ledger_->closed_ids(), std::vector<int>{1});
}

TEST_F(ClientPoolTest, TestBeforeAcquirePingsEveryHandOut) {
  auto options = sized(2);
  options.test_before_acquire = true;
  // Without before_acquire, pings can come only from the ping hook, and the clock stands still, so
  // idle time plays no part.
  auto pool = make(options, /*probe=*/false);
  pool->acquire().release();
  pool->acquire().release();
  EXPECT_EQ(pings(), 2);
}

TEST_F(ClientPoolTest, LifetimeAndIdleLimitsCloseConnections) {
  auto options = sized(3, 1);
  options.max_lifetime = 1800s;
  options.idle_timeout = 600s;
  auto pool = make(options);
  {
    auto a = pool->acquire();
    // Connection 1 is already lent, so this acquire has to open a second one; both go back at the
    // end of the block.
    auto b = pool->acquire();
    EXPECT_EQ(b->id, 2);
  }
  EXPECT_EQ(pool->size(), 2u);

  // Idle reaping stops at the minimum.
  clock_.advance(600s);
  // Both connections have been idle for exactly 600 s, but closing both would go below the minimum
  // of 1, so one stays.
  pool->reap();
  EXPECT_EQ(pool->size(), 1u);
  EXPECT_EQ(ledger_->closed_ids().size(), 1u);

  // Past its lifetime a connection is closed, also below the minimum; lent
  // connections past it close when they come back.
  auto lent = pool->acquire();
  // 600 s plus 1200 s makes the connection exactly 1800 s old while lent; the release closes it
  // and the next acquire opens id 3.
  clock_.advance(1200s);
  lent.release();
  EXPECT_EQ(pool->size(), 0u);
  EXPECT_EQ(pool->acquire()->id, 3);
}

TEST_F(ClientPoolTest, CloseOnReleaseAndDetachFreeTheSlot) {
  auto pool = make(sized(1));
  auto lease = pool->acquire();
  auto waiting = queued_acquire(pool, 1);
  lease.mark_close_on_release();
  lease.release();
  // The waiter cannot get connection 1, which closes on release; the freed slot lets it open
  // connection 2.
  auto next = waiting.get();
  EXPECT_EQ(next->id, 2);
  EXPECT_EQ(ledger_->closed_ids(), std::vector<int>{1});

  auto after = queued_acquire(pool, 1);
  // Detaching frees the only slot although the connection lives on, so the waiter can open
  // connection 3 while this one is still held.
  std::unique_ptr<FakeConn> mine = next.detach();
  EXPECT_EQ(mine->id, 2);
  EXPECT_EQ(after.get()->id, 3);
  EXPECT_EQ(ledger_->closed_ids(), std::vector<int>{1}) << "a detached connection is the caller's";
}

TEST_F(ClientPoolTest, FailedConnectGivesItsSlotBack) {
  auto pool = make(sized(1, 0));
  // The temporary lease ends with the statement and closes its connection, leaving the pool empty
  // so that the next acquire must connect.
  pool->acquire().mark_close_on_release();
  ledger_->connect_fails = true;
  EXPECT_THROW(pool->acquire(), std::runtime_error);
  ledger_->connect_fails = false;
  // If the failed attempt had kept its slot, the pool of one would count as full and this acquire
  // would wait.
  EXPECT_EQ(pool->acquire()->id, 2);
}

TEST_F(ClientPoolTest, CloseCancelsLentConnectionsAndWaitsForThem) {
  auto pool = make(sized(2));
  auto lent = pool->acquire();
  auto other = pool->acquire();
  other.release();
  const int lent_id = lent->id;

  auto closing = std::async(std::launch::async, [pool] { pool->close(); });
  EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout) << "close did not wait for the lent connection";
  {
    std::scoped_lock lock(ledger_->mutex);
    // Only the lent connection is cancelled; the idle one is closed without it.
    EXPECT_EQ(ledger_->cancelled, std::vector<int>{lent_id});
  }
  EXPECT_TRUE(pool->is_closed());
  try {
    pool->acquire();
    FAIL() << "a closed pool lent a connection";
  } catch (const ClientPoolError& e) {
    EXPECT_EQ(e.kind(), ClientPoolError::Kind::Closed);
  }
  lent.release();
  closing.get();
  EXPECT_EQ(pool->size(), 0u);
  EXPECT_EQ(ledger_->closed_ids().size(), 2u);
}

TEST_F(ClientPoolTest, CloseWakesWaitersWithClosed) {
  auto pool = make(sized(1));
  auto lent = pool->acquire();
  // The lease stays held until the waiter has failed, so closing is the only thing that can end
  // its wait.
  auto waiting = queued_acquire(pool, 1);
  auto closing = std::async(std::launch::async, [pool] { pool->close(); });
  try {
    waiting.get();
    FAIL() << "the waiter got a connection from a closing pool";
  } catch (const ClientPoolError& e) {
    EXPECT_EQ(e.kind(), ClientPoolError::Kind::Closed);
  }
  lent.release();
  closing.get();
}

TEST_F(ClientPoolTest, ManyThreadsNeverExceedTheMaximum) {
  auto options = sized(3, 0);
  auto pool = make(options);
  std::atomic<int> in_use{0};
  std::atomic<int> peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto lease = pool->acquire();
        int now = ++in_use;
        int seen = peak.load();
        // Raises the peak to at least now: a failed exchange reloads seen, and the loop stops once
        // another thread has stored an equal or higher value.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        // Runs before the lease is destroyed, so a connection already passed to another thread is
        // not counted twice.
        --in_use;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), 3);
  EXPECT_LE(ledger_->opened, 3);
  pool->close();
}

}  // namespace
}  // namespace quorvelin::providers

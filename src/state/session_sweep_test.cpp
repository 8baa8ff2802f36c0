/*
 * Runs session_sweep_loop as a runtime task on a manual clock and checks when idle sessions
 * disappear, with a 600 s period and an 1800 s limit.
 */
#include "state/background_tasks.h"

#include <gtest/gtest.h>

#include "services/database/service_fixture.h"
#include "services/sessions/session_service.h"

namespace quorvelin::lib {
namespace {

using namespace std::chrono_literals;

class SessionSweepTest : public services::database::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    sessions = std::make_shared<services::sessions::SessionService>(pool, service, tracker, clock);
  }
  void bound(const std::string& id) {
    sessions->create(id);
    sessions->set_connection(id, "c1");
  }
  std::shared_ptr<services::sessions::SessionService> sessions;
};

TEST_F(SessionSweepTest, SweepLoopRunsAtOnceThenEveryPeriod) {
  bound("stale");
  clock.advance(1801s);
  runtime::CancellationToken stop;
  auto loop = rt->spawn([&] { session_sweep_loop(sessions, 600s, 1800, stop, clock); });
  // A sleeper on the clock means the pass is over and the loop waits for its next period, so the
  // session can be checked without a race.
  clock.wait_for_sleepers(1);
  EXPECT_FALSE(sessions->get("stale")) << "the first pass runs right after start";

  bound("fresh");
  for (int tick = 0; tick < 3; ++tick) {  // 1800 s idle is not yet beyond the threshold
    clock.advance(600s);
    clock.wait_for_sleepers(1);
  }
  EXPECT_TRUE(sessions->get("fresh"));
  // Idle time reaches 2400 s here; the get() above must not count as use.
  clock.advance(600s);
  clock.wait_for_sleepers(1);
  EXPECT_FALSE(sessions->get("fresh"));
  // Must precede get(), which waits for the loop to end.
  stop.cancel();
  loop.get();
}

}  // namespace
}  // namespace quorvelin::lib

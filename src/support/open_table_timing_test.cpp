/*
 * Checks how contexts are installed, restored, carried to another thread and flushed. Results are
 * read back through marks(), since the sink keeps nothing. The first test needs the thread's slot
 * to be empty on entry.
 */
#include "support/open_table_timing.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorvelin::support::open_table_timing {
namespace {

TEST(OpenTableTiming, NoContextRecordsNothing) {
  EXPECT_EQ(current(), nullptr);
  int result = scope(nullptr, [] {
    record_elapsed("open_table.done");
    return 7;
  });
  EXPECT_EQ(result, 7);
  EXPECT_EQ(current(), nullptr);
}

TEST(OpenTableTiming, NestedScopesRestoreTheSlotAndCaptureCrossesThreads) {
  auto outer = std::make_shared<Context>();
  auto inner = std::make_shared<Context>(std::nullopt);
  std::function<void()> moved;
  scope(outer, [&] {
    record_counts("open_table.provider_chunk", 1, 100);
    scope(inner, [&] {
      EXPECT_EQ(current(), inner);
      record_elapsed("open_table.meta_sent");
    });
    EXPECT_EQ(current(), outer);
    // The inner scope has ended, so capture takes outer and this becomes outer's second mark.
    moved = capture([] { record_elapsed("open_table.sink_chunk"); });
  });
  EXPECT_EQ(current(), nullptr);
  // The new thread's slot starts empty, so outer comes from the wrapper; join ensures the mark is
  // stored before marks() is read.
  std::thread(moved).join();

  auto marks = outer->marks();
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0].label, "open_table.provider_chunk");
  EXPECT_EQ(marks[0].second, 100u);
  EXPECT_TRUE(marks[0].elapsed);
  EXPECT_EQ(marks[1].label, "open_table.sink_chunk");
  ASSERT_EQ(inner->marks().size(), 1u);
  EXPECT_FALSE(inner->marks()[0].elapsed);  // no start time, no elapsed
}

TEST(OpenTableTiming, MarksAfterFlushDoNotGrowTheList) {
  auto ctx = std::make_shared<Context>();
  scope(ctx, [] { record_elapsed("open_table.descriptors"); });
  ctx->flush();
  EXPECT_TRUE(ctx->flushed());
  // The flush disengaged the list, so this mark goes straight to the sink.
  scope(ctx, [] { record_elapsed("open_table.done"); });
  EXPECT_TRUE(ctx->marks().empty());
}

}  // namespace
}  // namespace quorvelin::support::open_table_timing

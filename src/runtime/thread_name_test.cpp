/*
 * Sets a short and an overlong name on a separate thread and reads each back, leaving the name of
 * the thread running the tests alone.
 */
#include "runtime/thread_name.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorvelin::runtime {
namespace {

TEST(ThreadName, LongNamesAreCutToWhatTheSystemKeeps) {
  std::thread named([] {
    set_current_thread_name("oracle-conn");
    EXPECT_EQ(current_thread_name(), "oracle-conn");
    set_current_thread_name("a-name-longer-than-fifteen");
    EXPECT_EQ(current_thread_name(), "a-name-longer-t");
  });
  named.join();
}

}  // namespace
}  // namespace quorvelin::runtime

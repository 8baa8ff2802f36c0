// The whole-buffer write loop over a scripted writer: short writes go on from where
// they stopped, an interrupted write is tried again, and a write that takes nothing
// ends the loop as a full disk instead of spinning.
#include "support/write_all.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quorvelin::support {
namespace {

// One scripted write: how many bytes it takes (at most what is asked), or -1 with an
// error number.
struct Step {
  ssize_t take;
  int error = 0;
};

TEST(WriteAll, FollowsEachWritesOutcome) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int answer;
    std::string written;
  };
  const std::string text = "0123456789";
  const Case cases[] = {
      {"one write", {{10}}, 0, text},
      {"short writes", {{3}, {1}, {6}}, 0, text},
      {"interrupted, then whole", {{-1, EINTR}, {-1, EINTR}, {10}}, 0, text},
      {"nothing taken after a part", {{4}, {0}}, ENOSPC, "0123"},
      {"nothing taken at once", {{0}}, ENOSPC, ""},
      {"an error after a part", {{7}, {-1, EIO}}, EIO, "0123456"},
      {"a full disk reported", {{-1, ENOSPC}}, ENOSPC, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sink;
    std::size_t next = 0;
    std::size_t calls = 0;
    auto scripted = [&](const char* data, std::size_t size) -> ssize_t {
      ++calls;
      if (next >= c.steps.size()) {
        ADD_FAILURE() << "a write past the script";
        errno = EIO;
        return -1;
      }
      const Step step = c.steps[next++];
      if (step.take < 0) {
        errno = step.error;
        return -1;
      }
      const std::size_t n = std::min(static_cast<std::size_t>(step.take), size);
      sink.append(data, n);
      return static_cast<ssize_t>(n);
    };
    EXPECT_EQ(write_all_with(scripted, text), c.answer);
    EXPECT_EQ(sink, c.written);
    EXPECT_EQ(calls, c.steps.size()) << "every scripted write and no more";
  }
}

}  // namespace
}  // namespace quorvelin::support

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "headless/driver.h"

namespace quorvelin::testing {
namespace {

// The line every writer thread sends as its i-th: its own mark, a size that crosses
// the pipe's capacity now and then, and a tail that shows whether it arrived whole.
std::string line_of(int writer, int i) {
  std::size_t size = (i % 7 == 0) ? 200000 + static_cast<std::size_t>(i) : static_cast<std::size_t>(i * 37 % 900);
  return std::string(size, static_cast<char>('a' + writer)) + "#" + std::to_string(i);
}

TEST(LineWriter, LinesFromManyThreadsArriveWholeAndInEachWritersOrder) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* out = ::fdopen(fds[1], "w");
  ASSERT_NE(out, nullptr);
  // Something already in the stream's own buffer must come out before any line.
  std::fputs("first\n", out);
  headless::LineWriter writer(out);

  std::string received;
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(n));
  });
  constexpr int kWriters = 4;
  constexpr int kLines = 60;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kLines; ++i) {
        std::string line = line_of(w, i);
        if (i % 2 == 0) {
          writer.write_line(line);
        } else {
          // The three-piece form, split at an odd place, reads as the same line.
          std::size_t cut = line.size() / 3;
          writer.write_line(std::string_view(line).substr(0, cut), std::string_view(line).substr(cut, 5),
                            std::string_view(line).substr(std::min(line.size(), cut + 5)));
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  std::fclose(out);
  reader.join();
  ::close(fds[0]);

  std::vector<int> next(kWriters, 0);
  std::size_t at = 0;
  std::size_t count = 0;
  bool first = true;
  while (at < received.size()) {
    std::size_t nl = received.find('\n', at);
    ASSERT_NE(nl, std::string::npos) << "a line without its line feed";
    std::string line = received.substr(at, nl - at);
    at = nl + 1;
    if (first) {
      EXPECT_EQ(line, "first");
      first = false;
      continue;
    }
    ASSERT_FALSE(line.empty());
    int w = line[0] - 'a';
    ASSERT_GE(w, 0);
    ASSERT_LT(w, kWriters);
    ASSERT_EQ(line, line_of(w, next[w])) << "writer " << w << " line " << next[w] << " is torn or out of order";
    ++next[w];
    ++count;
  }
  EXPECT_EQ(count, static_cast<std::size_t>(kWriters * kLines));
}

TEST(LineWriter, AStreamWithoutADescriptorStillGetsWholeLines) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  {
    headless::LineWriter writer(out);
    writer.write_line(std::string(R"({"id":1,"ok":null})"));
    writer.write_line(R"({"channel":"c","message":)", R"({"type":"rows"})", "}");
  }
  std::fclose(out);
  EXPECT_EQ(std::string(text, size), "{\"id\":1,\"ok\":null}\n{\"channel\":\"c\",\"message\":{\"type\":\"rows\"}}\n");
  std::free(text);
}

}  // namespace
}  // namespace quorvelin::testing

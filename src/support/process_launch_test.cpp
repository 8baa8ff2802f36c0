#include "support/process_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace quorvelin::support {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return text;
    }
  }
}

LaunchRequest shell(const std::string& script) {
  LaunchRequest r;
  r.program = "/bin/sh";
  r.arguments = {"-c", script};
  r.in = ChildStream::null();
  r.out = ChildStream::pipe();
  return r;
}

// Runs a script and gives its standard output and wait status.
std::pair<std::string, int> output_of(LaunchRequest r) {
  Child child = launch(r);
  std::string out = read_all(child.out_fd());
  return {out, child.wait()};
}

// Children of this process that have not been reaped, zombies included.
std::size_t our_children() {
  std::size_t count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    pid_t pid = 0;
    while (in >> pid) ++count;
  }
  return count;
}

// Bounded generously: on a loaded machine the kernel may take seconds to reap.
bool process_gone(pid_t pid) {
  for (const auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Launching from a process whose other threads allocate all the time: a launcher
// that allocates or locks between fork and exec sooner or later finds the
// allocator's lock held by a thread that does not exist in the child, and hangs.
TEST(ProcessLaunch, ThousandsOfLaunchesBesideAllocatingThreadsNeverHang) {
  constexpr int kChildren = 2000;
  std::atomic<bool> stop{false};
  std::vector<std::thread> allocators;
  for (int t = 0; t < 8; ++t) {
    allocators.emplace_back([&stop, t] {
      std::vector<std::unique_ptr<char[]>> held(64);
      std::size_t i = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        held[i % held.size()] = std::make_unique<char[]>(16 + (i * 37 + t) % 4000);
        ++i;
      }
    });
  }
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  int launched = 0;
  int clean_exits = 0;
  std::string failure;
  std::thread launcher([&] {
    for (int i = 0; i < kChildren; ++i) {
      try {
        LaunchRequest r;
        r.program = "/bin/true";
        r.in = r.out = r.err = ChildStream::null();
        r.group = i % 2 == 0 ? ChildGroup::own_session : ChildGroup::ours;
        r.end_with_us = i % 3 == 0;
        Child child = launch(r);
        const int status = child.wait();
        std::lock_guard lock(m);
        ++launched;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++clean_exits;
      } catch (const std::exception& e) {
        std::lock_guard lock(m);
        failure = e.what();
        break;
      }
    }
    std::lock_guard lock(m);
    finished = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, 300s, [&] { return finished; })) {
      // A hung child never lets the launching thread go: report and leave
      // rather than wait for the test runner's time-out.
      std::fprintf(stderr, "FAILED: launching hung after %d of %d children\n", launched, kChildren);
      std::fflush(stderr);
      std::_Exit(1);
    }
  }
  stop = true;
  launcher.join();
  for (auto& t : allocators) t.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(launched, kChildren);
  EXPECT_EQ(clean_exits, kChildren);
  EXPECT_EQ(our_children(), 0u);
}

TEST(ProcessLaunch, StreamsArePipesFilesOrNothing) {
  // Input written through a pipe comes back on the output; errors stay apart.
  {
    auto r = shell("cat; echo oops >&2");
    r.in = ChildStream::pipe();
    r.err = ChildStream::pipe();
    Child child = launch(r);
    ASSERT_EQ(::write(child.in_fd(), "hello\n", 6), 6);
    child.close_in();
    EXPECT_EQ(read_all(child.out_fd()), "hello\n");
    EXPECT_EQ(read_all(child.err_fd()), "oops\n");
    EXPECT_EQ(child.wait(), 0);
  }
  // A file as standard input and another as standard output.
  char dir_template[] = "/tmp/qv-launch-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const fs::path dir = dir_template;
  std::ofstream(dir / "in.txt") << "from a file\n";
  const int in = ::open((dir / "in.txt").c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  {
    auto r = shell("tr a-z A-Z");
    r.in = ChildStream::from(in);
    r.out = ChildStream::from(out);
    Child child = launch(r);
    EXPECT_EQ(child.out_fd(), -1);
    EXPECT_EQ(child.wait(), 0);
  }
  ::close(in);
  ::close(out);
  std::ifstream result(dir / "out.txt");
  std::string line;
  std::getline(result, line);
  EXPECT_EQ(line, "FROM A FILE");
  // Only the three streams reach the child, even a descriptor left inheritable.
  {
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GT(stray, 2);
    const std::string probe = "/proc/self/fd/" + std::to_string(stray);
    EXPECT_EQ(output_of(shell("test -e " + probe + " && echo open || echo closed")).first, "closed\n");
    ::close(stray);
  }
  // /dev/null as input reads end of file at once, whatever our own input is.
  EXPECT_EQ(output_of(shell("cat; echo done")).first, "done\n");
  fs::remove_all(dir);
}

TEST(ProcessLaunch, EnvironmentAndWorkingFolderAreTheGivenOnes) {
  char dir_template[] = "/tmp/qv-launch-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const fs::path dir = fs::canonical(dir_template);
  {
    std::ofstream(dir / "mytool") << "#!/bin/sh\necho \"tool in $(pwd) with A=$A\"\n";
  }
  ::chmod((dir / "mytool").c_str(), 0755);

  // Only what is given: nothing of ours leaks in.
  LaunchRequest env_only;
  env_only.program = "/usr/bin/env";
  env_only.out = ChildStream::pipe();
  env_only.environment = std::vector<std::string>{"ONE=1", "TWO=a b"};
  EXPECT_EQ(output_of(env_only).first, "ONE=1\nTWO=a b\n");

  // A bare name is found on the given PATH, and runs in the given folder.
  LaunchRequest tool;
  tool.program = "mytool";
  tool.environment = std::vector<std::string>{"PATH=" + dir.string(), "A=x"};
  tool.working_folder = "/";
  tool.out = ChildStream::pipe();
  EXPECT_EQ(output_of(tool).first, "tool in / with A=x\n");

  // environment_with keeps ours and sets the extra on top.
  ::setenv("QV_LAUNCH_KEEP", "kept", 1);
  auto merged = shell("echo \"$QV_LAUNCH_KEEP $QV_LAUNCH_EXTRA\"");
  merged.environment = environment_with({{"QV_LAUNCH_EXTRA", "extra"}});
  EXPECT_EQ(output_of(merged).first, "kept extra\n");
  ::unsetenv("QV_LAUNCH_KEEP");
  fs::remove_all(dir);
}

TEST(ProcessLaunch, WhatCannotStartIsAClearErrorAndLeavesNoChild) {
  char dir_template[] = "/tmp/qv-launch-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const fs::path dir = dir_template;
  std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
  std::ofstream(dir / "bad-interpreter") << "#!/nonexistent/interpreter\n";
  ::chmod((dir / "bad-interpreter").c_str(), 0755);
  struct Case {
    std::string program;
    std::string folder;
    int error;
  };
  const Case cases[] = {
      {"/nonexistent/tool", "", ENOENT},
      {"qv-no-such-program-anywhere", "", ENOENT},
      {(dir / "not-executable").string(), "", EACCES},
      // Found, but exec itself fails in the child.
      {(dir / "bad-interpreter").string(), "", ENOENT},
      {"/bin/true", (dir / "missing-folder").string(), ENOENT},
  };
  for (const auto& c : cases) {
    LaunchRequest r;
    r.program = c.program;
    r.working_folder = c.folder;
    try {
      launch(r);
      ADD_FAILURE() << c.program << " started";
    } catch (const LaunchError& e) {
      EXPECT_EQ(e.error_number(), c.error) << c.program;
      EXPECT_EQ(std::string(e.what()), os_error_text(c.error)) << c.program;
    }
    EXPECT_EQ(our_children(), 0u) << c.program;
  }
  // A child still running when its owner goes is killed and reaped.
  { Child running = launch(shell("sleep 30")); }
  EXPECT_EQ(our_children(), 0u);
  fs::remove_all(dir);
}

TEST(ProcessLaunch, GroupsAndSessionsAreTheChildsOwnAndAKillTakesTheWholeGroup) {
  const char* probe = "read -r _ _ _ _ pgrp sid _ < /proc/$$/stat; echo \"$$ $pgrp $sid\"";
  struct Case {
    ChildGroup group;
    bool own_group;
    bool own_session;
  };
  for (const Case c : {Case{ChildGroup::ours, false, false}, Case{ChildGroup::own_group, true, false},
                       Case{ChildGroup::own_session, true, true}}) {
    auto r = shell(probe);
    r.group = c.group;
    std::istringstream words(output_of(r).first);
    pid_t pid = 0, pgrp = 0, sid = 0;
    words >> pid >> pgrp >> sid;
    ASSERT_GT(pid, 0);
    EXPECT_EQ(pgrp == pid, c.own_group);
    EXPECT_EQ(sid == pid, c.own_session);
    if (!c.own_group) {
      EXPECT_EQ(pgrp, ::getpgrp());
    }
  }

  for (const auto group : {ChildGroup::own_group, ChildGroup::own_session}) {
    auto r = shell("sleep 30 & echo $!; wait");
    r.group = group;
    Child child = launch(r);
    std::string first;
    char ch = 0;
    while (::read(child.out_fd(), &ch, 1) == 1 && ch != '\n') first += ch;
    const pid_t grandchild = std::atoi(first.c_str());
    ASSERT_GT(grandchild, 0);
    child.kill(SIGKILL);
    const int status = child.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(process_gone(grandchild));
  }
}

TEST(ProcessLaunch, AChildMeantToEndWithUsGoesWhenItsLauncherDoes) {
  for (const bool end_with_us : {true, false}) {
    pid_t pid = -1;
    std::thread([&] {
      LaunchRequest r;
      r.program = "/bin/sleep";
      r.arguments = {"30"};
      r.end_with_us = end_with_us;
      pid = launch(r).release();
    }).join();
    ASSERT_GT(pid, 0);
    if (!end_with_us) {
      // Still running; ended by hand so the test leaves nothing behind.
      std::this_thread::sleep_for(100ms);
      int status = 0;
      EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << end_with_us;
  }
}

TEST(ProcessLaunch, TheApplicationsEndKillsOnlyTheChildrenMeantToEndWithIt) {
  auto sleeper = [](bool end_with_us) {
    LaunchRequest r;
    r.program = "/bin/sh";
    // A grandchild in the same group shows the whole group goes.
    r.arguments = {"-c", "sleep 30 & echo $!; wait"};
    r.out = ChildStream::pipe();
    r.group = ChildGroup::own_group;
    r.end_with_us = end_with_us;
    return launch(r);
  };
  Child tool = sleeper(true);
  Child opener = sleeper(false);
  std::string first;
  char ch = 0;
  while (::read(tool.out_fd(), &ch, 1) == 1 && ch != '\n') first += ch;
  const pid_t grandchild = std::atoi(first.c_str());
  ASSERT_GT(grandchild, 0);
  end_children();
  const int status = tool.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(process_gone(grandchild));
  EXPECT_FALSE(opener.try_wait().has_value());
  // Reaped children are off the list: a second call signals nothing of theirs.
  end_children();
  EXPECT_FALSE(opener.try_wait().has_value());
}

TEST(ProcessLaunch, OurSignalHandlersAndMaskDoNotReachTheChild) {
  // Ignored SIGPIPE is ours (writers here want EPIPE); a tool gets the default.
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  auto old_usr1 = ::signal(SIGUSR1, [](int) {});
  sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
  LaunchRequest r;
  r.program = "/bin/grep";
  r.arguments = {"-E", "^Sig(Blk|Ign|Cgt)", "/proc/self/status"};
  r.out = ChildStream::pipe();
  const auto [out, status] = output_of(r);
  ::pthread_sigmask(SIG_UNBLOCK, &usr2, nullptr);
  ::signal(SIGPIPE, old_pipe);
  ::signal(SIGUSR1, old_usr1);
  ASSERT_EQ(status, 0);
  std::map<std::string, unsigned long long> masks;
  std::istringstream lines(out);
  std::string name;
  std::string hex;
  while (lines >> name >> hex) masks[name] = std::stoull(hex, nullptr, 16);
  ASSERT_EQ(masks.size(), 3u) << out;
  const auto bit = [](int sig) { return 1ULL << (sig - 1); };
  EXPECT_EQ(masks["SigBlk:"], 0u);
  EXPECT_EQ(masks["SigIgn:"] & bit(SIGPIPE), 0u);
  EXPECT_EQ(masks["SigCgt:"] & bit(SIGUSR1), 0u);
}

}  // namespace
}  // namespace quorvelin::support

/*
 * Runs real /bin/sh scripts through run() and checks what comes back: exit code, both output
 * texts, the line callback, and the AppError raised on failure. Scripts come from shell(), and
 * most expected failures go through error_of(), so a test can compare code and message as one
 * string. The cancel and time limit test also looks beyond the result: its scripts leave the pid
 * of a background sleep in a file, and process_gone() follows that pid in /proc, which ties these
 * tests to Linux.
 */
#include "providers/backup_restore/utils/process_runner.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/error/app_error.h"
#include "support/test_env.h"

namespace quorvelin::providers::backup_restore::process_runner {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

RunRequest shell(const std::string& script) {
  RunRequest r;
  r.program = "/bin/sh";
  r.arguments = {"-c", script};
  return r;
}

// Only AppError becomes text; any other exception leaves this helper and fails the test. A run
// that succeeds gives "(no error)", which matches none of the expected messages.
std::string error_of(const RunRequest& r) {
  try {
    run(r);
  } catch (const lib::AppError& e) {
    return e.code() + " " + e.message();
  }
  return "(no error)";
}

// Bounded generously: on a loaded machine the kernel may take seconds to reap.
bool process_gone(pid_t pid) {
  for (const auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    // A zombie waiting for its reaper is gone for our purposes.
    const auto close = line.rfind(')');
    // The command name in parentheses may itself hold ")", hence the search from the right. The
    // state letter is two characters on: in "123 (sleep) Z 1" the parenthesis is at 10 and the Z
    // at 12.
    if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(ProcessRunner, OutputsAreKeptApartAndStderrIsMaskedLineByLine) {
  std::vector<std::string> lines;
  auto r = shell("echo 'connect postgresql://u:pw@h/db failed' >&2; echo 'result postgresql://u:pw@h'; "
                 "printf '  padded  \\n' >&2; printf 'no newline' >&2; exit 3");
  // The callback's lines are masked like stderr_text but also trimmed, so "  padded  " arrives as
  // "padded", and the last line arrives although no newline ends it. Standard output keeps its
  // password, as it is the tool's data.
  r.on_stderr_line = [&lines](const std::string& l) { lines.push_back(l); };
  const auto out = run(r);
  EXPECT_EQ(out.exit_code, 3);
  EXPECT_EQ(out.stdout_text, "result postgresql://u:pw@h\n");
  EXPECT_EQ(out.stderr_text, "connect postgresql://u:***@h/db failed\n  padded  \nno newline");
  EXPECT_EQ(lines, (std::vector<std::string>{"connect postgresql://u:***@h/db failed", "padded", "no newline"}));
}

TEST(ProcessRunner, LargeInputIsWrittenWhileLargeOutputDrains) {
  // 10 MiB is far more than a pipe holds. If all input were written before any output was read,
  // cat would block on its full output pipe and both sides would wait for ever.
  std::string input(10 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < input.size(); i += 1000) input[i] = '\n';
  auto r = shell("cat; cat /dev/null");
  r.input = input;
  const auto out = run(r);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_text.size(), input.size());
  // Compared as a bool so that a mismatch does not print two 10 MiB strings.
  EXPECT_TRUE(out.stdout_text == input);
}

TEST(ProcessRunner, AFileIsReadAsStandardInputAndOnlyARegularOne) {
  testing::TempDir dir;
  const auto file = (dir / "in.sql").string();
  std::ofstream(file) << "line one\nline two\n";
  auto r = shell("cat");
  r.input_file = file;
  EXPECT_EQ(run(r).stdout_text, "line one\nline two\n");
  r.input_file = (dir / "missing").string();
  EXPECT_EQ(error_of(r), "BACKUP_008 Failed to open process input '" + *r.input_file + "': No such file or directory");
  // A named pipe without a writer would block the open for ever.
  const auto fifo = (dir / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  r.input_file = fifo;
  EXPECT_EQ(error_of(r), "BACKUP_008 Failed to open process input '" + fifo + "': not a regular file");
}

TEST(ProcessRunner, ChildHasNoTerminalNoStdinAndItsOwnSession) {
  // Without input the child reads end of file at once instead of our stdin.
  const auto out = run(shell("cat; read -r _ _ _ _ _ sid _ < /proc/$$/stat; echo \"$sid $$\""));
  std::istringstream words(out.stdout_text);
  std::string sid;
  std::string pid;
  words >> sid >> pid;
  EXPECT_EQ(sid, pid) << out.stdout_text;
  EXPECT_EQ(run(shell("test -t 0 && echo tty || echo none")).stdout_text, "none\n");
}

TEST(ProcessRunner, BadUtf8EndsTheOutputButNeverTheToolsMessages) {
  // Standard output stops at the bad line (the tool still runs to its end);
  // standard error keeps every line, the bad bytes replaced, the error after them included.
  auto r = shell("echo first; printf '\\377bad\\n'; head -c 200000 /dev/zero | tr '\\0' 'y'; "
                 "printf 'n\\377me: error: relation \\342\\202 missing\\n' >&2; echo out >&2; exit 3");
  const auto out = run(r);
  EXPECT_EQ(out.exit_code, 3);
  EXPECT_EQ(out.stdout_text, "first\n");
  EXPECT_EQ(out.stderr_text, "n\uFFFDme: error: relation \uFFFD missing\nout\n");
}

TEST(ProcessRunner, BadUtf8CanBeKeptAsReplacementCharacters) {
  auto r = shell("echo first >&2; printf 'b\\377d \\342\\202 end\\n' >&2; echo last >&2; "
                 "printf 'n\\300ame\\tports\\n'");
  // With this set, standard output is repaired too instead of ending at the bad line: \300 turns
  // into U+FFFD and the rest of the line, tab included, survives.
  r.replace_invalid_utf8 = true;
  std::vector<std::string> lines;
  r.on_stderr_line = [&lines](const std::string& l) { lines.push_back(l); };
  const auto out = run(r);
  EXPECT_EQ(out.stderr_text, "first\nb\uFFFDd \uFFFD end\nlast\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "b\uFFFDd \uFFFD end", "last"}));
  EXPECT_EQ(out.stdout_text, "n\uFFFDame\tports\n");
}

TEST(ProcessRunner, ExitCodesStartFailuresAndPathLookup) {
  // Death by a signal is reported as -1, not in the shell's 128 + 9 form.
  EXPECT_EQ(run(shell("kill -9 $$")).exit_code, -1);
  EXPECT_EQ(run(shell("exit 0")).stdout_text, "");
  RunRequest missing;
  missing.program = "/nonexistent/tool";
  // rfind with position 0 can match only at the start, so this is a prefix test; the system's
  // reason after it is left open.
  EXPECT_EQ(error_of(missing).rfind("BACKUP_008 Failed to start process '/nonexistent/tool'", 0), 0u)
      << error_of(missing);
  testing::TempDir dir;
  {
    // The temporary stream closes at the end of this statement. That has to come before the run,
    // since Linux refuses to execute a file that is still open for writing.
    std::ofstream(dir / "mytool") << "#!/bin/sh\necho \"found $1\"\n";
  }
  ::chmod((dir / "mytool").c_str(), 0755);
  RunRequest bare;
  bare.program = "mytool";
  bare.arguments = {"it"};
  // A bare program name is looked up in the PATH of the request. Once that entry is cleared below,
  // the temporary directory is no longer searched and the start fails.
  bare.environment = {{"PATH", dir.path().string()}};
  EXPECT_EQ(run(bare).stdout_text, "found it\n");
  bare.environment.clear();
  EXPECT_NE(error_of(bare).find("BACKUP_008"), std::string::npos);
}

TEST(ProcessRunner, CancelAndTimeLimitKillTheWholeGroup) {
  struct Case {
    const char* script;
    bool by_cancel;
  };
  // The second closes its standard error first, so only the timer sees the flag.
  // Each writes its pid file last: once it is there, the script is where the case needs it.
  const Case cases[] = {{"echo started >&2; sleep 30 & echo $! > \"$PIDFILE\"; wait", true},
                        {"exec 2>&-; sleep 30 & echo $! > \"$PIDFILE\"; wait", true},
                        {"sleep 30 & echo $! > \"$PIDFILE\"; wait", false}};
  for (const auto& c : cases) {
    testing::TempDir dir;
    auto r = shell(c.script);
    r.environment = {{"PIDFILE", (dir / "pid").string()}};
    r.cancel = domain::backup_restore::make_cancel_flag();
    if (!c.by_cancel) r.time_limit = 300ms;
    std::thread setter;
    if (c.by_cancel) {
      // The shell creates the pid file before echo fills it, so existence alone is not enough and
      // the size is checked too. The 20 s bound lets the cancel go out even if the file never
      // appears, so the run still ends.
      setter = std::thread([&] {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while ((!fs::exists(dir / "pid") || fs::file_size(dir / "pid") == 0) && std::chrono::steady_clock::now() < end)
          std::this_thread::sleep_for(5ms);
        r.cancel->store(true);
      });
    }
    const auto start = std::chrono::steady_clock::now();
    if (c.by_cancel) {
      // Cancelling throws, whereas the time limit below returns a result with timed_out set.
      // error_of() absorbs the AppError, so the join after it is reached; destroying a thread that
      // is still joinable would terminate the program.
      EXPECT_EQ(error_of(r), "BACKUP_005 Backup cancelled") << c.script;
      setter.join();
    } else {
      EXPECT_TRUE(run(r).timed_out);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "ended before the 30 s sleep: " << c.script;
    pid_t grandchild = 0;
    std::ifstream(dir / "pid") >> grandchild;
    // A pid that could not be read leaves 0, for which /proc has no entry; process_gone() would
    // then report success without having checked anything.
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(process_gone(grandchild)) << c.script;
  }
}

}  // namespace
// Progress is any byte the tool moves: through our pipes, or through files and
// sockets of its own (a file it copies by itself here). Only a tool that moves
// none for the whole limit is ended, its group with it.
TEST(ProcessRunner, OnlyAToolThatMovesNoByteForTheStallLimitIsEnded) {
  quorvelin::testing::TempDir dir;
  const auto source = (dir.path() / "source").string();
  std::ofstream(source) << std::string(4096, 'x');
  struct Case {
    const char* name;
    std::string script;
    bool stalls;
  };
  // The two working scripts take about 8 * 0.2 = 1.6 s, longer than the 0.7 s limit, but pause
  // only 0.2 s between bytes. They pass only if the limit counts from the last byte moved and not
  // from the start.
  const Case cases[] = {
      {"silent and idle", "sleep 30", true},
      {"idle in a child", "sleep 30 & wait", true},
      {"writing its output now and then", "for i in 1 2 3 4 5 6 7 8; do echo tick; sleep 0.2; done", false},
      {"copying a file by itself, silent",
       "for i in 1 2 3 4 5 6 7 8; do cat '" + source + "' > /dev/null; sleep 0.2; done", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = shell(c.script);
    r.stall_limit = 700ms;
    r.stall_name = "the tool";
    const auto began = std::chrono::steady_clock::now();
    try {
      const auto out = run(r);
      EXPECT_FALSE(c.stalls) << "ran to its end";
      EXPECT_EQ(out.exit_code, 0);
    } catch (const lib::AppError& e) {
      EXPECT_TRUE(c.stalls) << e.message();
      EXPECT_TRUE(is_stall(e));
      EXPECT_EQ(e.message(), "the tool made no progress for 0.7 s (nothing read or written, no output) and was ended");
      EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    }
  }
  // Other errors are not stalls.
  try {
    // The stall limit is set here as well, to show that a failed start keeps its own error and is
    // not taken for a stall.
    RunRequest missing;
    missing.program = "/nonexistent/tool";
    missing.stall_limit = 700ms;
    run(missing);
    ADD_FAILURE() << "a missing program ran";
  } catch (const lib::AppError& e) {
    EXPECT_FALSE(is_stall(e));
  }
}

}  // namespace quorvelin::providers::backup_restore::process_runner

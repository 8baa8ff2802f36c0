// The docker operations against a scripted `docker` first on the PATH: what
// `docker ps` prints is chosen per case, `cp` maps "name:/p" to a folder per
// container, `exec` logs its arguments. The real daemon is exercised in the
// integration tests; published ports can only be shown here, because a daemon
// without a bridge network publishes none.
#include "providers/backup_restore/utils/docker.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace quorvelin::providers::backup_restore::docker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each call adds one line to "calls" with a "|" after every argument, so tests can see where
// arguments begin and end. For `cp`, "mssql:/var/opt/in.bak" becomes
// "$FAKE_ROOT/containers/mssql/var/opt/in.bak", while a path without a colon stays as it is. The
// hang modes sleep for 30 s, well past the upper time bounds the tests check. An `exec` that does
// not hang exits with 3, so it always looks like a failed command.
constexpr const char* kFakeDocker = R"(#!/bin/sh
{ printf '%s|' "$@"; echo; } >> "$FAKE_ROOT/calls"
case "$1" in
  ps)
    case "$FAKE_PS_MODE" in
      hang) exec sleep 30 ;;
      fail) echo "Cannot connect to the Docker daemon" >&2; exit 1 ;;
    esac
    cat "$FAKE_ROOT/ps" ;;
  cp)
    [ "$FAKE_CP_MODE" = hang ] && exec sleep 30
    map() { case "$1" in *:*) echo "$FAKE_ROOT/containers/${1%%:*}${1#*:}" ;; *) echo "$1" ;; esac; }
    src=$(map "$2"); dst=$(map "$3")
    if [ ! -e "$src" ]; then
      printf 'Error: No such container:path: %s\n\n' "$2" >&2; exit 1
    fi
    cp "$src" "$dst" ;;
  exec)
    [ "$FAKE_EXEC_MODE" = hang ] && exec sleep 30
    exit 3 ;;
esac
)";

class DockerOps : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "containers/mssql/var/opt");
    {
      // The temporary stream closes at the end of this statement; a script still open for writing
      // could not be executed.
      std::ofstream(dir_ / "bin/docker") << kFakeDocker;
    }
    ::chmod((dir_ / "bin/docker").c_str(), 0755);
    // The fake's folder comes first so that its `docker` wins; the system folders stay because the
    // script itself needs cat, cp and sleep.
    env_ = {{"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"}, {"FAKE_ROOT", dir_.path().string()}};
  }
  // Replaces the earlier listing, so one test can change what docker reports between lookups.
  void ps_prints(const std::string& text) { std::ofstream(dir_ / "ps", std::ios::binary) << text; }
  // Empty when docker has not run yet, since the file is only created by the script's first call.
  std::vector<std::string> calls() const {
    std::ifstream in(dir_ / "calls");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Gives no name and turns detection on, so the answer rests on the listing alone.
  std::optional<std::string> detect(std::uint16_t port) {
    return find_container(std::nullopt, "localhost", port, false, true, env_);
  }

  testing::TempDir dir_;
  Environment env_;
};

TEST(ContainersPublishing, MatchesThePublishedPortOnly) {
  struct Case {
    std::string ps;
    std::uint16_t port;
    std::vector<std::string> want;
  };
  // The last rows cover line endings: a "\r" stays in the ports text without disturbing the match,
  // a final line without a newline is still read, and empty output gives no names.
  const std::vector<Case> cases = {
      {"mssql\t0.0.0.0:1433->1433/tcp, :::1433->1433/tcp\n", 1433, {"mssql"}},
      {"other\t0.0.0.0:11433->1433/tcp\n", 1433, {}},
      {"other\t0.0.0.0:11433->1433/tcp\n", 11433, {"other"}},
      // One container on two lines (several mappings) counts once.
      {"pg\t0.0.0.0:5432->5432/tcp\npg\t:::5432->5432/tcp\n", 5432, {"pg"}},
      {"pg1\t0.0.0.0:5432->5432/tcp\npg2\t127.0.0.1:5432->5432/tcp\n", 5432, {"pg1", "pg2"}},
      // No tab, nothing published, or a port only exposed inside.
      {"lonely 0.0.0.0:1433->1433/tcp\nquiet\t\ninner\t1433/tcp\n", 1433, {}},
      {"  spaced  \t0.0.0.0:26257->26257/tcp\r\n", 26257, {"spaced"}},
      {"crdb\t0.0.0.0:26257->26257/tcp", 26257, {"crdb"}},
      {"", 1433, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(containers_publishing(c.ps, c.port), c.want) << c.ps;
}

TEST_F(DockerOps, FindsTheOneContainerPublishingThePort) {
  // mssql has two lines, but only the first maps 1433. The line for copy maps 11433 to an inner
  // 1433, so it must be found under 11433 and not under 1433.
  ps_prints("web\t0.0.0.0:8080->80/tcp\nmssql\t0.0.0.0:1433->1433/tcp, :::1433->1433/tcp\n"
            "mssql\t0.0.0.0:1434->1434/tcp\ncopy\t0.0.0.0:11433->1433/tcp\n");
  EXPECT_EQ(detect(1433), "mssql");
  // Checked before the next lookup, because each one appends another line.
  EXPECT_EQ(calls(), (std::vector<std::string>{"ps|--format|{{.Names}}\t{{.Ports}}|"}));
  EXPECT_EQ(detect(11433), "copy");
  EXPECT_EQ(detect(5432), std::nullopt);
  ps_prints("pg1\t0.0.0.0:5432->5432/tcp\npg2\t0.0.0.0:5432->5432/tcp\n");
  EXPECT_EQ(detect(5432), std::nullopt) << "two candidates: the user must name one";
  // A name that is not UTF-8 is still one container, read with replacements.
  ps_prints("b\xffz\t0.0.0.0:1433->1433/tcp\n");
  EXPECT_EQ(detect(1433), "b\uFFFDz");
}

TEST_F(DockerOps, AGivenNameWinsUnlessBlankOrNotToBeUsed) {
  ps_prints("found\t0.0.0.0:1433->1433/tcp\n");
  // Returned with its spaces and without running docker, which the count of two calls below relies
  // on.
  EXPECT_EQ(find_container(" named ", "db.example", 1433, true, false, env_), " named ");
  EXPECT_EQ(find_container(" \t", "localhost", 1433, true, true, env_), "found");
  // A usable name is passed over here because the flag says not to use it.
  EXPECT_EQ(find_container("named", "localhost", 1433, false, true, env_), "found");
  EXPECT_EQ(calls().size(), 2u);
  // The listing would match port 1433, but `detect` is false; that flag, not the host, is what
  // keeps docker from running.
  EXPECT_EQ(find_container(std::nullopt, "db.example", 1433, true, false, env_), std::nullopt);
  EXPECT_EQ(find_container(" ", "db.example", 1433, true, false, env_), std::nullopt);
  EXPECT_EQ(calls().size(), 2u) << "a remote host is never looked up";
}

TEST_F(DockerOps, AFailingHangingOrMissingDockerFindsNothing) {
  ps_prints("mssql\t0.0.0.0:1433->1433/tcp\n");
  env_["FAKE_PS_MODE"] = "fail";
  EXPECT_EQ(detect(1433), std::nullopt);
  env_["FAKE_PS_MODE"] = "hang";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(detect(1433), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound sits just under the 3 s limit and shows that the lookup really waited for the
  // hung docker rather than failing at once.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 20s) << "ended on its limit, not when the hung docker did (30 s)";
  // This folder holds no `docker`, so the runner throws before starting a child and the hang mode
  // still set plays no part.
  env_["PATH"] = (dir_ / "containers").string();
  EXPECT_EQ(detect(1433), std::nullopt);
}

TEST_F(DockerOps, CopiesBothWaysAndReportsFailures) {
  std::ofstream(dir_ / "backup.bak") << "pages";
  copy((dir_ / "backup.bak").string(), "mssql:/var/opt/in.bak", lib::ErrorCode::BACKUP_001, env_);
  std::ifstream in(dir_ / "containers/mssql/var/opt/in.bak");
  std::string inside((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(inside, "pages");
  // Reads back the file the first copy placed in the container, so the two copies must stay in
  // this order.
  copy("mssql:/var/opt/in.bak", (dir_ / "out.bak").string(), lib::ErrorCode::BACKUP_001, env_);
  EXPECT_TRUE(fs::exists(dir_ / "out.bak"));

  try {
    // Uses a different code from the copies above, to show that the error carries the one the
    // caller passed.
    copy("mssql:/nope.bak", (dir_ / "x").string(), lib::ErrorCode::BACKUP_002, env_);
    ADD_FAILURE() << "copied";
  } catch (const lib::AppError& e) {
    EXPECT_TRUE(e.is(lib::ErrorCode::BACKUP_002));
    // The script ends its message with two newlines; the exact comparison shows they are trimmed.
    EXPECT_EQ(e.message(), "`docker cp` failed: Error: No such container:path: mssql:/nope.bak");
  }
  env_["PATH"] = (dir_ / "containers").string();
  try {
    copy("a", "b", lib::ErrorCode::BACKUP_004, env_);
    ADD_FAILURE() << "copied";
  } catch (const lib::AppError& e) {
    EXPECT_TRUE(e.is(lib::ErrorCode::BACKUP_004));
    // Only the system's reason is left: the runner's own prefix, with the program name, has been
    // cut off.
    EXPECT_EQ(e.message(), "Failed to run `docker cp`: No such file or directory");
  }
}

TEST_F(DockerOps, ExecAsRootPassesTheCommandAndIgnoresItsFailure) {
  EXPECT_NO_THROW(exec_as_root("mssql", {"rm", "-f", "/var/opt/in bak"}, env_));
  // The path with a space stays in one field, so it reached docker as a single argument.
  EXPECT_EQ(calls(), (std::vector<std::string>{"exec|-u|0|mssql|rm|-f|/var/opt/in bak|"}));
  env_["PATH"] = (dir_ / "containers").string();
  // Here the runner throws because no docker is found, whereas above the command ran and exited
  // with 3; neither may reach the caller.
  EXPECT_NO_THROW(exec_as_root("mssql", {"true"}, env_));
}

// Neither a copy nor an exec has a time limit of its own: a hung one must end
// on the job's cancel (or, for the tidy-up after a cancel, on a limit given).
TEST_F(DockerOps, AHungCopyOrExecEndsOnCancel) {
  std::ofstream(dir_ / "backup.bak") << "pages";
  env_["FAKE_CP_MODE"] = "hang";
  env_["FAKE_EXEC_MODE"] = "hang";
  struct Case {
    const char* what;
    std::function<void(const domain::backup_restore::CancelFlag&)> run;
    // True for copy, which rethrows BACKUP_005; false for exec, which swallows it and returns as
    // usual.
    bool throws_cancelled;
  };
  const std::vector<Case> cases = {
      {"copy", [&](const auto& flag) { copy((dir_ / "backup.bak").string(), "mssql:/in.bak", lib::ErrorCode::BACKUP_002, env_, flag); }, true},
      {"exec", [&](const auto& flag) { exec_as_root("mssql", {"rm", "-f", "/in.bak"}, env_, flag); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a fresh flag, since the one before is left set and would end the next run at
    // once.
    auto flag = domain::backup_restore::make_cancel_flag();
    std::thread canceller([flag] {
      // The delay lets the child start and hang first, so the cancel meets a running process.
      std::this_thread::sleep_for(300ms);
      flag->store(true);
    });
    const auto started = std::chrono::steady_clock::now();
    try {
      c.run(flag);
      // Reached only when nothing was thrown, which is right for exec and wrong for copy.
      EXPECT_FALSE(c.throws_cancelled) << "a cancelled copy reported success";
    } catch (const lib::AppError& e) {
      EXPECT_TRUE(c.throws_cancelled) << e.to_string();
      EXPECT_TRUE(e.is(lib::ErrorCode::BACKUP_005)) << e.to_string();
    }
    // Must come before the thread object goes out of scope: destroying a thread that is still
    // joinable ends the program.
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << "ended on the cancel, not when the hung docker did (30 s)";
  }
  const auto started = std::chrono::steady_clock::now();
  // With no cancel flag, the limit is the only thing that can end this run before the script's
  // sleep does.
  exec_as_root("mssql", {"rm", "-f", "/in.bak"}, env_, nullptr, 400ms);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 15s) << "ended on its limit, not when the hung docker did (30 s)";
}

}  // namespace
}  // namespace quorvelin::providers::backup_restore::docker

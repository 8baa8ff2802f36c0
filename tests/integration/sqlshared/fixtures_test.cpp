// The real-server fixtures leave no server behind, even when the test process dies
// without running its destructors, and a server can be stopped and started again.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/mariadb_server.h"
#include "support/postgres_server.h"

namespace quorvelin::testing {
namespace {

// A pid of -1 stands for a failed start. The child sends it through the pipe like any other pid,
// and the parent turns it into an empty optional.
struct Started {
  pid_t pid = -1;
  std::string directory;
};

// Starts a server in a forked child that then exits at once, skipping destructors.
template <typename Server>
std::optional<Started> start_in_dying_child() {
  // The server's pid and directory are known only in the child's memory, so they come back to the
  // parent through this pipe.
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // Keeps its -1 if start_new throws, so the parent still gets a well-formed message.
    Started s;
    try {
      // Leaked on purpose: the child dies without destructors.
      Server* server = Server::start_new().release();
      s = Started{server->pid(), server->directory().string()};
    } catch (const std::exception&) {
    }
    std::string msg = std::to_string(s.pid) + "\n" + s.directory + "\n";
    (void)!::write(fds[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  // Reads until end of file, which cannot come while the parent holds its own write end open; that
  // is why it is closed first.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  auto nl = text.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  // Splits "42\n/tmp/x\n" at the first newline: 42 is the pid, and with a size of 10 and the
  // newline at index 2 the directory takes 10 - 2 - 2 = 6 characters, leaving out the final
  // newline.
  Started s{std::stoi(text.substr(0, nl)), text.substr(nl + 1, text.size() - nl - 2)};
  if (s.pid <= 0) return std::nullopt;
  return s;
}

// Counts a zombie as gone, since it has ended and merely waits to be reaped. In /proc/<pid>/stat
// the state letter follows the command name in parentheses, as in "42 (name) Z 1". The name may
// itself contain a parenthesis, so the search is for the last one.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

template <typename Server>
void expect_server_ends_with_child() {
  auto started = start_in_dying_child<Server>();
  if (!started) {
    if (running_in_ci()) FAIL() << "the child could not start a server";
    GTEST_SKIP() << "the child could not start a server";
  }
  // The server ends on its own schedule after the child, so it is polled every 50 ms for at most a
  // minute.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!process_gone(started->pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(process_gone(started->pid)) << "server " << started->pid << " outlived its test process";
  // The negative number signals the whole process group with that id, so helper processes in it do
  // not stay behind after a failed check.
  if (!process_gone(started->pid)) ::kill(-started->pid, SIGKILL);
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing; the child skipped its destructors,
  // so the directory is removed here.
  std::filesystem::remove_all(started->directory, ec);
}

TEST(ServerFixtures, PostgresEndsWithItsTestProcess) { expect_server_ends_with_child<PostgresServer>(); }

TEST(ServerFixtures, MariadbEndsWithItsTestProcess) { expect_server_ends_with_child<MariadbServer>(); }

// The server must not die with the thread that happened to start it.
TEST(ServerFixtures, ServerOutlivesTheThreadThatStartedIt) {
  std::unique_ptr<PostgresServer> server;
  std::string error;
  // An exception leaving the thread function would terminate the test process, so it is turned
  // into text. The captured locals are read only after join.
  std::thread([&] {
    try {
      server = PostgresServer::start_new();
    } catch (const std::exception& e) {
      error = e.what();
    }
  }).join();
  if (!server) {
    if (running_in_ci()) FAIL() << error;
    GTEST_SKIP() << error;
  }
  std::string db = server->create_database();
  EXPECT_EQ(pg_rows(server->connect(db).get(), "SELECT 1")[0][0], "1");
}

TEST(ServerFixtures, PostgresStopsAndRestartsOnItsPort) {
  std::unique_ptr<PostgresServer> server;
  try {
    server = PostgresServer::start_new();
  } catch (const std::exception& e) {
    if (running_in_ci()) FAIL() << e.what();
    GTEST_SKIP() << e.what();
  }
  std::string db = server->create_database();
  // The table is left empty on purpose: a count of 0 after the restart shows that it survived, as
  // a lost table would make the query fail.
  pg_exec(server->connect(db).get(), "CREATE TABLE kept (a int)");
  server->stop();
  EXPECT_EQ(PQping(server->conninfo(db).c_str()), PQPING_NO_RESPONSE);
  server->restart();
  EXPECT_EQ(pg_rows(server->connect(db).get(), "SELECT count(*) FROM kept")[0][0], "0");
}

TEST(ServerFixtures, MariadbStopsAndRestartsOnItsPort) {
  std::unique_ptr<MariadbServer> server;
  try {
    server = MariadbServer::start_new();
  } catch (const std::exception& e) {
    if (running_in_ci()) FAIL() << e.what();
    GTEST_SKIP() << e.what();
  }
  std::string db = server->create_database();
  mysql_exec(server->connect(db).get(), "CREATE TABLE kept (a int)");
  server->stop();
  // A refused connection is the sign here that the stop took effect.
  EXPECT_THROW(server->connect(db), std::runtime_error);
  server->restart();
  EXPECT_EQ(mysql_rows(server->connect(db).get(), "SELECT count(*) FROM kept")[0][0], "0");
}

}  // namespace
}  // namespace quorvelin::testing

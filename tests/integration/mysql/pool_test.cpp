// The provider's connections on the shared client pool against a real MariaDB:
// the idle probe before hand-out, connections that must not be reused, and a
// server restart.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "mysql_fixture.h"
#include "providers/database/mysql/provider/statement.h"

namespace quorvelin::providers::mysql::test {
namespace {

using namespace std::chrono_literals;

std::uint64_t connection_id(MysqlClient& client) {
  BoundParams none;
  FetchedRows rows = fetch_all(client, "SELECT CONNECTION_ID()", none);
  return rows.rows.at(0).at(0).u;
}

class MysqlPoolProbe : public testing::MariadbTest {};

TEST_F(MysqlPoolProbe, IdleConnectionIsPingedOnlyAfterSixtySeconds) {
  MysqlConnectOptions options = parse_mysql_url("mysql://" + server().user() + ":" + server().password() +
                                                "@127.0.0.1:" + std::to_string(server().port()) + "/" + database());
  runtime::ManualClock clock;
  SourceOptions source_options;
  source_options.max_connections = 2;
  ClientSource source(options, source_options, clock);

  auto kill_idle = [&] {
    std::uint64_t id = 0;
    {
      Lease lease = source.acquire();
      id = connection_id(lease.client());
    }
    exec("KILL " + std::to_string(id));
    return id;
  };

  // 59 s idle: handed out unchecked, so the killed connection fails.
  std::uint64_t first = kill_idle();
  clock.advance(59s);
  {
    Lease lease = source.acquire();
    BoundParams none;
    EXPECT_THROW(execute_prepared(lease.client(), "SELECT 1", none), MysqlException);
    EXPECT_TRUE(lease.client().broken());
  }
  // The broken one was closed, not pooled: the next one is fresh.
  {
    Lease lease = source.acquire();
    EXPECT_NE(connection_id(lease.client()), first);
  }

  // 61 s idle: pinged first; the dead one is replaced before hand-out.
  std::uint64_t second = kill_idle();
  clock.advance(61s);
  Lease lease = source.acquire();
  std::uint64_t handed = connection_id(lease.client());
  EXPECT_NE(handed, second);
  lease.release();
  source.close();
}

class MysqlSilentServer : public ::testing::Test {};

// SIGSTOP is queued, not done, when kill() returns: a server thread still running
// may answer one more packet. Waits until every thread shows the stopped state.
bool stop_and_wait(pid_t pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    bool all = true;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream in(task.path() / "stat");
      std::string line;
      std::getline(in, line);
      const auto close = line.rfind(')');
      if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'T') all = false;
    }
    if (all && !ec) return true;
    std::this_thread::yield();
  }
  return false;
}

// A server that stops answering while a connection goes back to the pool: the
// reset gives up at the pool's time-out and drops that connection, instead of
// holding it (and whoever gives it back) for ever; the server answers again later.
TEST_F(MysqlSilentServer, TheResetGivesUpAtTheTimeOutAndDropsTheConnection) {
  if (testing::MariadbServer::shared() == nullptr) GTEST_SKIP() << "MariaDB unavailable";
  std::unique_ptr<testing::MariadbServer> own = testing::MariadbServer::start_new();
  MysqlConnectOptions options = parse_mysql_url("mysql://" + own->user() + ":" + own->password() + "@127.0.0.1:" +
                                                std::to_string(own->port()));
  SourceOptions source_options;
  source_options.max_connections = 2;
  source_options.acquire_timeout = 2s;
  ClientSource source(options, source_options);
  Lease lease = source.acquire();
  const std::uint64_t first = connection_id(lease.client());
  if (!stop_and_wait(own->pid())) {
    ::kill(own->pid(), SIGCONT);
    FAIL() << "the server did not stop";
  }
  const auto started = std::chrono::steady_clock::now();
  std::thread giving_back([&] { lease.release(); });
  giving_back.join();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(::kill(own->pid(), SIGCONT), 0);
  EXPECT_LT(took, 30s) << "the reset waited on the silent server";
  Lease next = source.acquire();
  EXPECT_NE(connection_id(next.client()), first);
  next.release();
  source.close();
  own->stop();
}

class MysqlRestart : public ::testing::Test {};

TEST_F(MysqlRestart, LostServerGivesConnectionLostThenRecovers) {
  if (testing::MariadbServer::shared() == nullptr) GTEST_SKIP() << "MariaDB unavailable";
  std::unique_ptr<testing::MariadbServer> own = testing::MariadbServer::start_new();
  MySqlProvider p(domain::ProviderSettings::defaults(), Flavour::MariaDb);
  p.connect("mysql://" + own->user() + ":" + own->password() + "@127.0.0.1:" + std::to_string(own->port()));
  EXPECT_EQ(p.execute_read("SELECT 1", {}).rows.size(), 1u);
  own->restart();
  std::string lost = error_of([&] { p.execute_read("SELECT 1", {}); });
  EXPECT_EQ(lost.rfind("CONN_011 ", 0), 0u) << lost;
  EXPECT_EQ(p.execute_read("SELECT 2", {}).rows.at(0).at(0), 2);
  EXPECT_TRUE(p.ping());
  own->stop();
  EXPECT_FALSE(p.ping());
  p.disconnect();
}

}  // namespace
}  // namespace quorvelin::providers::mysql::test

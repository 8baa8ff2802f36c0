// The health monitor against a real server that goes away and comes back: a
// provider speaking just enough RESP to ping a redis-server on loopback.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include "providers/database/utils/liveness_probe.h"
#include "support/fake_pool.h"
#include "support/server_process.h"
#include "support/test_env.h"

namespace quorvelin::providers {
namespace {

namespace asio = boost::asio;
using lib::AppError;
using lib::ErrorCode;

// Pings over its own TCP connection and, like an engine's client pool, opens a
// new one when the old one has died.
class RespPingProvider : public testing::FakeProvider {
 public:
  using FakeProvider::FakeProvider;

  void connect_with_config(std::string_view url, domain::ProviderSettings settings) override {
    FakeProvider::connect_with_config(url, std::move(settings));
    auto target = liveness_probe::probe_target(url);
    if (!target) throw AppError(ErrorCode::CONN_007, "no host and port");
    target_ = *target;
    open();
  }
  bool ping() override {
    try {
      if (!socket_.is_open()) open();
      asio::write(socket_, asio::buffer(std::string("PING\r\n")));
      asio::streambuf reply;
      asio::read_until(socket_, reply, "\r\n");
      std::string line(asio::buffers_begin(reply.data()), asio::buffers_end(reply.data()));
      return line.starts_with("+PONG");
    } catch (const boost::system::system_error& e) {
      socket_.close();
      throw AppError(ErrorCode::CONN_011, e.code().message());
    }
  }
  void disconnect() override {
    socket_.close();
    FakeProvider::disconnect();
  }

 private:
  void open() {
    boost::system::error_code ec;
    socket_.close(ec);
    asio::ip::tcp::resolver resolver(io_);
    asio::connect(socket_, resolver.resolve(target_.host, std::to_string(target_.port)), ec);
    if (ec) {
      boost::system::error_code ignored;
      socket_.close(ignored);  // a failed connect can leave an unconnected socket open
      throw AppError(ErrorCode::CONN_004, ec.message());
    }
  }

  asio::io_context io_;
  asio::ip::tcp::socket socket_{io_};
  liveness_probe::ProbeTarget target_;
};

class RedisServer {
 public:
  RedisServer(std::string program, const std::filesystem::path& dir, int port)
      : program_(std::move(program)), dir_(dir), port_(port) {}
  void start() {
    server_ = testing::ServerProcess({program_, "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "",
                                      "--appendonly", "no", "--dir", dir_.string()},
                                     std::nullopt, dir_ / "redis.log");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (liveness_probe::probe_address({"127.0.0.1", static_cast<std::uint16_t>(port_)},
                                         std::chrono::milliseconds(200)) != liveness_probe::Reachability::Reachable) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << testing::log_tail(dir_ / "redis.log");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  void stop() { server_.stop(SIGTERM, std::chrono::seconds(10)); }

 private:
  std::string program_;
  std::filesystem::path dir_;
  int port_;
  testing::ServerProcess server_;
};

TEST(PoolWithRealServer, HeartbeatLosesAndRegainsARedisServer) {
  const std::string program = testing::find_program("redis-server");
  if (program.empty()) {
    if (testing::running_in_ci()) FAIL() << "redis-server is required";
    GTEST_SKIP() << "redis-server not installed";
  }
  testing::TempDir dir;
  const int port = testing::free_loopback_port();
  RedisServer redis(program, dir.path(), port);
  redis.start();

  testing::FakePool fake({}, domain::DatabaseType::Redis);
  fake.factory->register_engine(domain::DatabaseType::Redis, [script = fake.script](const EngineBuildContext& ctx) {
    return std::make_unique<RespPingProvider>(script, ctx.settings);
  });
  fake.connect("r", "redis://127.0.0.1:" + std::to_string(port));
  ConnectionPool& pool = *fake.pool;
  auto beat = [&] {
    auto rec = pool.runtime_info("r");
    return pool.health_check_connection(HeartbeatItem{"r", *pool.try_get("r"), rec->state}, std::chrono::seconds(10));
  };
  EXPECT_TRUE(beat());

  redis.stop();
  fake.sink->clear();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(beat());
  ASSERT_TRUE(fake.sink->wait_for(1));
  EXPECT_EQ(fake.sink->events()[0]["state"], "error");
  EXPECT_TRUE(fake.sink->events()[0]["errorMessage"].get<std::string>().starts_with("Ping failed: [CONN_"));
  fake.clock.wait_for_sleepers(1);
  fake.clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(fake.sink->wait_for(3));  // reconnecting, then the failed rebuild
  EXPECT_EQ(pool.runtime_state("r"), ConnectionState::Error);
  EXPECT_TRUE(pool.runtime_info("r")->error_message->starts_with("Failed to create provider: [CONN_004]"));

  redis.start();
  fake.sink->clear();
  pool.health_check_pass();
  EXPECT_EQ(fake.sink->states(), (std::vector<std::string>{"connected/system"}));
  EXPECT_EQ(pool.runtime_info("r")->retry_count, 0u);
  EXPECT_TRUE(pool.is_healthy("r"));
}

}  // namespace
}  // namespace quorvelin::providers

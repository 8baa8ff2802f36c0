#include "providers/database/utils/liveness_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/fake_pool.h"
#include "support/test_env.h"

namespace quorvelin::providers {
namespace {

using lib::AppError;
using lib::ErrorCode;
using namespace liveness_probe;

// A listening socket on 127.0.0.1; with `fill_backlog` its accept queue is full,
// so further connection attempts get no answer at all.
class Listener {
 public:
  explicit Listener(bool fill_backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, fill_backlog ? 0 : 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (fill_backlog) {
      for (int i = 0; i < 2; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers_.push_back(c);
      }
    }
  }
  ~Listener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST(LivenessProbe, FindsHostAndPortOfTheAuthority) {
  struct Case {
    const char* url;
    std::optional<ProbeTarget> want;
  } cases[] = {
      {"postgres://me:p@ss@db.example:5432/app?x=1", ProbeTarget{"db.example", 5432}},
      {"mysql://[::1]:5433/db", ProbeTarget{"::1", 5433}},
      {"redis://h:+6379", ProbeTarget{"h", 6379}},
      {"h:1?x", ProbeTarget{"h", 1}},
      {"postgres://db.example/app", std::nullopt},
      {"/var/data/app.db", std::nullopt},
      {"postgres://a:b:5432/x", std::nullopt},
      {"postgres://:5432/x", std::nullopt},
      {"postgres://h:70000/x", std::nullopt},
      {"postgres://h:12ab/x", std::nullopt},
      {"mysql://[::1]5433/db", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(probe_target(c.url), c.want);
  }
}

TEST(LivenessProbe, ClosedPortIsUnreachableAndAcceptingListenerReachable) {
  const int closed = testing::free_loopback_port();
  EXPECT_EQ(probe_address({"127.0.0.1", static_cast<std::uint16_t>(closed)}, std::chrono::seconds(20)),
            Reachability::Unreachable);
  Listener silent(false);  // accepts the TCP connection and never says anything
  EXPECT_EQ(probe_address({"127.0.0.1", silent.port()}, std::chrono::seconds(20)), Reachability::Reachable);
  EXPECT_EQ(probe_address({"localhost", silent.port()}, std::chrono::seconds(20)), Reachability::Reachable);
}

TEST(LivenessProbe, ListenerThatNeverAnswersHitsTheDeadline) {
  Listener full(true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_address({"127.0.0.1", full.port()}, std::chrono::milliseconds(300)), Reachability::Unreachable);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(15)) << "ended on its deadline, long before any answer";
}

TEST(LivenessProbe, MarkedFailureBecomesConnectionLostWhenTheServerIsGone) {
  testing::FakePool fake;
  const int closed = testing::free_loopback_port();
  fake.connect("c1", "fake://u:p@127.0.0.1:" + std::to_string(closed) + "/db");
  fake.sink->clear();
  AppError marked = AppError(ErrorCode::QUERY_001, "server closed the connection").with_context("probe_liveness", "1");
  AppError out = check_failure(*fake.pool, "c1", marked);
  EXPECT_TRUE(out.is(ErrorCode::CONN_011));
  EXPECT_EQ(out.message(), "Connection lost - the database server is unreachable");
  EXPECT_EQ(fake.pool->runtime_state("c1"), ConnectionState::Error);
  EXPECT_EQ(fake.sink->states(), (std::vector<std::string>{"error/system"}));
}

TEST(LivenessProbe, MarkerIsDroppedWhenTheServerAnswersOrCannotBeProbed) {
  testing::FakePool fake;
  Listener up(false);
  fake.connect("up", "fake://127.0.0.1:" + std::to_string(up.port()) + "/db");
  fake.connect("file", "/var/data/app.db");

  AppError only_marker = AppError(ErrorCode::QUERY_001, "boom").with_context("probe_liveness", "1");
  AppError out = check_failure(*fake.pool, "up", only_marker);
  EXPECT_TRUE(out.is(ErrorCode::QUERY_001));
  EXPECT_FALSE(out.context().has_value());
  EXPECT_EQ(out.to_json_value().dump(), R"({"code":"QUERY_001","message":"boom","category":"QUERY"})");

  AppError two = AppError(ErrorCode::QUERY_001, "boom").with_context("probe_liveness", "1").with_context("sql", "x");
  out = check_failure(*fake.pool, "file", two);
  ASSERT_TRUE(out.context().has_value());
  EXPECT_EQ(out.context()->size(), 1u);
  EXPECT_EQ(out.context_value("sql"), "x");
  EXPECT_EQ(fake.pool->runtime_state("up"), ConnectionState::Connected);

  // An unmarked CONN_011 (from the driver classifier) still marks the record.
  check_failure(*fake.pool, "file", AppError(ErrorCode::CONN_011, "terminated"));
  EXPECT_EQ(fake.pool->runtime_info("file")->error_message, "terminated");
  EXPECT_FALSE(wants_probe(std::nullopt));
}

TEST(IdleProbe, PingsOnlyConnectionsIdleLongerThanTheThreshold) {
  int pings = 0;
  auto ping = [&] { ++pings; };
  EXPECT_TRUE(idle_probe::probe_if_idle(std::chrono::seconds(59), idle_probe::kIdleThresholdMs, ping));
  EXPECT_TRUE(idle_probe::probe_if_idle(std::chrono::seconds(60), idle_probe::kIdleThresholdMs, ping));
  EXPECT_EQ(pings, 0);
  EXPECT_TRUE(idle_probe::probe_if_idle(std::chrono::seconds(61), idle_probe::kIdleThresholdMs, ping));
  EXPECT_EQ(pings, 1);
  EXPECT_THROW(idle_probe::probe_if_idle(std::chrono::seconds(61), idle_probe::kIdleThresholdMs,
                                         [] { throw AppError::from_code(ErrorCode::CONN_011); }),
               AppError);
}

}  // namespace
}  // namespace quorvelin::providers

// The endpoint under many or hostile clients: every attempt ends in a bounded
// way and a real client is still served afterwards. Correctness under load, not
// speed: the figures live in bench/.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "endpoint_fixture.h"
#include "support/raw_http_client.h"

namespace quorvelin::testing {
namespace {

using namespace std::chrono_literals;

// Counts this process's entries in /proc/self/fd. The descriptor that the listing itself opens is
// counted too, in the same way each time, so two results can be compared.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A complete initialize call with its length taken from the body. Cutting bytes off the end
// therefore leaves a request whose body the server still waits for.
std::string initialize_request(std::uint16_t port, const std::string& token) {
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"load","version":"1"}}})";
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(McpEndpointFixture, AThousandSessionsAtOnceEndBoundedAndTheServerStaysUsable) {
  start();
  // Taken after start(), so the listener and whatever else the server opened for itself belong to
  // the baseline.
  const auto descriptors_before = open_descriptors();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<RawHttpClient>> clients;
  std::size_t refused_connect = 0;
  for (int i = 0; i < 1000; ++i) {
    try {
      clients.push_back(std::make_unique<RawHttpClient>(port_));
      clients.back()->send(initialize_request(port_, token_));
    } catch (const std::exception&) {
      ++refused_connect;  // a connection the server closed before the request was written
      clients.push_back(nullptr);
    }
  }
  std::size_t sessions = 0, unavailable = 0, closed = refused_connect;
  // Answers are read only after the sending loop has gone through all its clients, so many
  // requests are pending at the same time.
  for (auto& c : clients) {
    if (!c) continue;
    try {
      const auto a = c->read();
      if (a.status == 200) {
        ++sessions;
      } else {
        // An answer other than 200 has to be 503; any other status fails the test.
        EXPECT_EQ(a.status, 503u) << a.body;
        ++unavailable;
      }
    } catch (const std::exception&) {
      ++closed;
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_EQ(sessions + unavailable + closed, 1000u);
  EXPECT_GT(sessions, 0u);
  EXPECT_LE(transport_->session_count(), 256u) << "the table keeps its cap";
  // Server and clients live in one process, so the descriptor count below sees both ends of a
  // connection. The clients go first, then the server gets up to 20 s to drop its side.
  clients.clear();
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       server_->open_connections() > 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->open_connections(), 0u);
  EXPECT_LE(open_descriptors(), descriptors_before + 4) << "no descriptor outlives its connection";

  RawHttpClient health(port_);
  const auto ok = health.roundtrip("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n");
  EXPECT_EQ(ok.body, "ok");
  // A successful ping has an empty object as its result, so this shows a full client session
  // working after the burst.
  EXPECT_EQ(run_peer("sdk-session.mjs")["ping"], nlohmann::json::object());
}

TEST_F(McpEndpointFixture, ThirtyTwoClientsCallingAtOnceEachGetTheirOwnAnswers) {
  start();
  // Allows 120 s in place of the default 90 s.
  const auto seen = run_peer("load.mjs", std::chrono::seconds(120));
  EXPECT_EQ(seen["ok"], 32 * 20);
  EXPECT_EQ(seen["failed"], nlohmann::json::array());
  EXPECT_EQ(seen["ended"], 32);
  // The peer's count of 32 * 20 = 640 answers is checked against the calls the fixture recorded,
  // so a call that was lost or run twice would show.
  EXPECT_EQ(calls().size(), 32u * 20u);
  // Back at rest once every client ended its session.
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       transport_->open_streams() != 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(transport_->session_count(), 0u);
  EXPECT_EQ(transport_->open_streams(), 0u);
}

TEST_F(McpEndpointFixture, TrickledHeadsAndStalledBodiesAreCutWhileARealClientIsServed) {
  support::mcp::ServerOptions limits;
  // Short limits let the cuts happen within the test; the body limit is separate because a
  // finished head leaves the head limit behind.
  limits.head_timeout = 1500ms;
  limits.body_timeout = 1500ms;
  start({}, limits);
  std::vector<std::unique_ptr<RawHttpClient>> loris;
  for (int i = 0; i < 200; ++i) {
    // Even numbers send a head that breaks off inside "Host". Odd numbers send a valid head with
    // the token but hold back the last 10 bytes of the body, so both timeouts are exercised, 100
    // connections each.
    loris.push_back(std::make_unique<RawHttpClient>(port_));
    // Half never finish their head, half never finish their body.
    loris.back()->send(i % 2 == 0 ? std::string("POST /mcp HTTP/1.1\r\nHo")
                                  : initialize_request(port_, token_).substr(0, initialize_request(port_, token_).size() - 10));
  }
  // Served while they hold their connections.
  EXPECT_EQ(run_peer("sdk-session.mjs")["ping"], nlohmann::json::object());
  // The clients are checked one after another, but their limits run side by side. That is why 10 s
  // is enough for all 200, where 1.5 s each in turn would take 300 s.
  const auto t0 = std::chrono::steady_clock::now();
  for (auto& c : loris) EXPECT_TRUE(c->closed_by_server());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

// More slow strangers than the server has connection slots, each trickling its
// head a byte a second and coming back when cut: an agent's calls are all served.
TEST_F(McpEndpointFixture, SixHundredSlowHeadsNeverLockOutAnAgent) {
  start();
  constexpr std::size_t kLoris = 600;
  // There is no blank line at the end, so the head never completes, however many of its bytes are
  // sent.
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nX-Slow: " +
                           std::string(4000, 'z');
  std::vector<std::unique_ptr<RawHttpClient>> loris(kLoris);
  // A failed attempt leaves the slot empty, and the trickle loop takes an empty slot as a client
  // to reconnect.
  const auto open_one = [&](std::size_t i) {
    try {
      loris[i] = std::make_unique<RawHttpClient>(port_);
      loris[i]->send(head.substr(0, 1));
    } catch (const std::exception&) {
      loris[i].reset();
    }
  };
  for (std::size_t i = 0; i < kLoris; ++i) open_one(i);
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       server_->open_connections() < 384 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(50ms);
  // Asserted before the agent starts, because its success would prove little while slots were
  // still free. Of 600 attempts exactly 384 may count as open.
  ASSERT_EQ(server_->open_connections(), 384u) << "the slow clients fill the strangers' share of the slots";
  std::atomic<bool> done{false};
  std::atomic<std::size_t> most_open{0};
  std::thread trickle([&] {
    // Starts at 1 because open_one has already sent byte 0.
    for (std::size_t step = 1; !done; ++step) {
      for (std::size_t i = 0; i < kLoris && !done; ++i) {
        try {
          // Sends an empty slot down the same path as a failed send, so both end in open_one.
          if (!loris[i]) throw std::runtime_error("closed");
          loris[i]->send(head.substr(step % head.size(), 1));
        } catch (const std::exception&) {
          open_one(i);
        }
      }
      // Only this thread writes the maximum, so a separate read and store lose no update; the test
      // reads it after the join.
      most_open = std::max<std::size_t>(most_open, server_->open_connections());
      // The pause of 20 * 50 ms = 1 s is cut into slices, so the thread notices done soon and the
      // join does not drag.
      for (int t = 0; t < 20 && !done; ++t) std::this_thread::sleep_for(50ms);
    }
  });
  auto seen = run_peer("sdk-session.mjs");
  done = true;
  trickle.join();
  EXPECT_GE(most_open.load(), 380u) << "the slow clients filled the strangers' share";
  EXPECT_FALSE(seen["tools"].empty()) << seen.dump();
  // The tool's answer is text holding JSON, hence the second parse; "local" is the name in the
  // fixture's fixed connection list.
  EXPECT_EQ(nlohmann::json::parse(seen["call"]["content"][0]["text"].get<std::string>())[0]["name"], "local");
  // execute_statement echoes its arguments, so this shows that the agent's own statement reached
  // the tool and came back.
  EXPECT_EQ(nlohmann::json::parse(seen["read"]["content"][0]["text"].get<std::string>())["arguments"]["statement"],
            "SELECT 1");
  EXPECT_EQ(seen["ping"], nlohmann::json::object());
  EXPECT_EQ(seen["sessionEnded"], true);
  // The ended session's id must no longer be accepted: MCP answers 404 for a session that is gone.
  EXPECT_EQ(seen["afterDelete"], 404);
}

// More strangers than slots, each sending a whole health check once a second on
// a kept connection and coming back when cut: each passes the open route's guard,
// none presents the token. An agent beside them is answered within 2 s each time.
TEST_F(McpEndpointFixture, SixHundredHealthChecksNeverLockOutAnAgent) {
  start();
  constexpr std::size_t kFlood = 600;
  // Carries no Authorization header. HTTP/1.1 keeps the connection open by default, so one client
  // can repeat this check.
  const std::string check = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
  std::vector<std::unique_ptr<RawHttpClient>> flood(kFlood);
  std::atomic<std::size_t> answered{0}, cut{0};
  // Reuses the slot's connection, or opens one if the slot is empty. Only an "ok" body counts as
  // answered.
  const auto check_one = [&](std::size_t i) {
    try {
      if (!flood[i]) flood[i] = std::make_unique<RawHttpClient>(port_);
      if (flood[i]->roundtrip(check).body == "ok") ++answered;
    } catch (const std::exception&) {
      flood[i].reset();  // evicted: connect again next round
      ++cut;
    }
  };
  // The first round runs here, before the second thread exists, so the slots are already contested
  // when the agent arrives.
  for (std::size_t i = 0; i < kFlood; ++i) check_one(i);
  std::atomic<bool> done{false};
  std::atomic<std::size_t> most_open{server_->open_connections()};
  std::thread pound([&] {
    while (!done) {
      // Rounds start at least 1 s apart: one that took 0.2 s is followed by a wait of about 0.8 s,
      // one that took longer by the next round at once.
      const auto round = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < kFlood && !done; ++i) check_one(i);
      most_open = std::max<std::size_t>(most_open, server_->open_connections());
      while (!done && std::chrono::steady_clock::now() - round < 1s) std::this_thread::sleep_for(20ms);
    }
  });
  // The baseline for the check that health checks were still being answered while the agent ran.
  const auto answered_before = answered.load();
  TempDir scratch;
  auto result = run_child({.argv = {mcp_fixture::find_node(), "timed-session.mjs", url(), token_, "2000"},
                           .work_dir = mcp_fixture::kPeer},
                          scratch.path(), 90s);
  // Stopped and joined before the ASSERT below, which leaves the test on failure: destroying a
  // std::thread that is still joinable would end the process.
  done = true;
  pound.join();
  ASSERT_EQ(result.status, 0) << result.err;
  const auto seen = nlohmann::json::parse(result.out);
  EXPECT_FALSE(seen.contains("error")) << seen["error"];
  EXPECT_FALSE(seen["tools"].empty()) << seen.dump();
  // All five calls must come back in the order listed, each with its own statement.
  EXPECT_EQ(seen["calls"], nlohmann::json::array({"SELECT 0", "SELECT 1", "SELECT 2", "SELECT 3", "SELECT 4"}));
  EXPECT_EQ(seen["ping"], nlohmann::json::object());
  // The flood was real: it kept being answered, filled the strangers' share and
  // lost connections to make room.
  EXPECT_GT(answered.load(), answered_before);
  EXPECT_GE(most_open.load(), 384u);
  EXPECT_GT(cut.load(), 0u);
}

TEST_F(McpEndpointFixture, AClientThatNeverReadsItsAnswerIsClosedAtTheWriteTimeout) {
  support::mcp::ServerOptions limits;
  limits.write_timeout = 500ms;
  start({}, limits);
  // This connection stays open to the end, which is why the wait below looks for a count of 1 and
  // not 0.
  RawHttpClient setup(port_);
  const auto init = setup.roundtrip(initialize_request(port_, token_));
  const std::string session(init.headers["Mcp-Session-Id"]);
  // The next request needs this id, so the test stops here if the handshake gave none of the
  // expected length.
  ASSERT_EQ(session.size(), 32u);
  const std::string body = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"big"}})";
  // The client reads none of the answer.
  RawHttpClient sink(port_);
  sink.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nAuthorization: Bearer " + token_ +
            "\r\nContent-Type: application/json\r\nMcp-Session-Id: " + session + "\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
  const auto t0 = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - t0 < 30s) {
    // Sleeping before the first look gives the server time to take on `sink`; until then a count
    // of 1 could simply mean that it had not arrived yet.
    std::this_thread::sleep_for(100ms);
    closed = server_->open_connections() == 1;  // only `setup` is left
  }
  EXPECT_TRUE(closed) << "the stalled write was cut";
  // The other connection must have survived the cut and still be able to open a new session.
  EXPECT_EQ(setup.roundtrip(initialize_request(port_, token_)).status, 200u);
}

}  // namespace
}  // namespace quorvelin::testing

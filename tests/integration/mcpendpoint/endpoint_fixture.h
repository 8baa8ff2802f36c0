// The endpoint as one server run builds it (routes, guards, protocol layer,
// identity and tool listing) on a free loopback port, with a scripted tool-call
// service: it answers from a fixed connection list, echoes what it was given, and
// "hold" waits for its call to be withdrawn, "big" answers 32 MiB.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "services/mcp/endpoint_auth.h"
#include "services/mcp/endpoint_routes.h"
#include "support/child_process.h"
#include "support/mcp/http_server.h"
#include "support/test_env.h"

namespace quorvelin::testing {

namespace mcp_fixture {

namespace fs = std::filesystem;
using support::mcp::Value;

// Peer scripts run with this as their working directory, so callers name them bare, as "load.mjs",
// and node finds its packages in the node_modules beside them.
inline const fs::path kPeer = fs::path(QV_SOURCE_DIR) / "tests/peers/mcp-clients";

// Tries the PATH entries left to right and takes the first that holds an executable node: "/a:/b"
// tries /a/node, then /b/node. With PATH unset or no match it returns the bare name.
inline std::string find_node() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    // The last entry has no colon after it. Without this break, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would not end.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "node";
}

// The value travels as JSON text inside a JSON answer, so a reader has to parse content[0].text a
// second time to get at its fields.
inline Value text_content(const Value& v) {
  return Value{{"content", Value::array({Value{{"type", "text"}, {"text", v.dump()}}})}};
}

}  // namespace mcp_fixture

class McpEndpointFixture : public ::testing::Test {
 protected:
  using Value = support::mcp::Value;

  void start(support::mcp::TransportOptions transport_options = {}, support::mcp::ServerOptions server_options = {}) {
    auth_ = std::make_shared<services::mcp::McpAuthState>();
    // Port 0 lets the system choose a free port. It is read back at once, because the auth state
    // and url() both need the real number.
    auto listener = support::mcp::Listener::bind(0);
    port_ = listener.port();
    services::mcp::auth::set_port(*auth_, port_);
    services::mcp::auth::set_token(*auth_, domain::SecretString(token_));
    stop_ = runtime::CancellationToken();
    auto routes = services::mcp::http::build_router(
        {.auth = auth_,
         .call_tool = [this](services::mcp::ToolCall call, support::mcp::CallDone done) { serve(std::move(call), done); },
         .stop = stop_.child_token(),
         .transport = transport_options});
    // Kept before the server starts, because serve() asks the transport for its open streams as
    // soon as a call arrives.
    transport_ = routes.transport;
    server_ = support::mcp::Server::serve(std::move(listener), std::move(routes.router), server_options);
  }

  void TearDown() override {
    if (server_) {
      stop_.cancel();
      server_->stop();
    }
    // Joined once the server has stopped. A holder waits at most 10 s for its cancellation, and a
    // std::thread destroyed while still joinable would end the process.
    for (auto& t : holders_) t.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

  /// Runs a peer script with the endpoint's URL and token; its one JSON line.
  nlohmann::json run_peer(const std::string& script, std::chrono::seconds limit = std::chrono::seconds(90),
                          const std::vector<std::string>& extra_args = {}) {
    EXPECT_TRUE(mcp_fixture::fs::exists(mcp_fixture::kPeer / "node_modules/@modelcontextprotocol/sdk"))
        << "run scripts/install-node-peers.sh first";
    TempDir scratch;
    std::vector<std::string> argv = {mcp_fixture::find_node(), script, url(), token_};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    auto result = run_child({.argv = std::move(argv), .work_dir = mcp_fixture::kPeer}, scratch.path(), limit);
    EXPECT_EQ(result.status, 0) << result.err;
    // Throws when the output is not a single JSON document; the exit status and the peer's error
    // output have been reported by then.
    auto seen = nlohmann::json::parse(result.out);
    EXPECT_FALSE(seen.contains("error")) << seen["error"];
    return seen;
  }

  struct Seen {
    std::string tool;
    Value arguments;
    std::string client;
    std::size_t open_streams = 0;
    // Only "hold" sets this, from its wait on the call's cancellation token; for other tools it
    // stays false.
    bool cancelled = false;
  };
  // Returns a copy made under the lock, so a test can look while calls still come in. A "hold"
  // call appears when its wait ends, not when it arrives.
  std::vector<Seen> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  const std::string token_ = std::string(64, 'd');
  std::shared_ptr<services::mcp::McpAuthState> auth_;
  std::shared_ptr<support::mcp::Transport> transport_;
  std::unique_ptr<support::mcp::Server> server_;
  runtime::CancellationToken stop_;
  std::uint16_t port_ = 0;

 private:
  void serve(services::mcp::ToolCall call, support::mcp::CallDone done) {
    using namespace std::chrono_literals;
    Seen seen{call.name, call.arguments, call.client, transport_ ? transport_->open_streams() : 0, false};
    // A client opens its event stream beside its first requests; give it a moment.
    for (int i = 0; i < 100 && seen.open_streams == 0 && call.name == "list_connections"; ++i) {
      // At most 100 waits of 10 ms, so about 1 s; if no stream opens by then, the call goes on and
      // records 0.
      std::this_thread::sleep_for(10ms);
      seen.open_streams = transport_->open_streams();
    }
    if (call.name == "hold") {
      std::lock_guard lock(mu_);
      // Waits on a thread of its own so that serve() returns at once. It captures copies, since
      // the call and this frame are gone by the time the wait ends, and it waits without holding
      // the lock, so other calls are still recorded.
      holders_.emplace_back([this, seen, cancel = call.cancel, done]() mutable {
        seen.cancelled = cancel.wait_for(10s);
        {
          std::lock_guard lock(mu_);
          calls_.push_back(seen);
        }
        done(mcp_fixture::text_content(Value{{"held", true}}));
      });
      return;
    }
    {
      // Recorded before the answer is sent, so whoever has seen the answer also finds the call in
      // calls().
      std::lock_guard lock(mu_);
      calls_.push_back(seen);
    }
    if (call.name == "list_connections") {
      return done(mcp_fixture::text_content(
          Value::array({Value{{"id", "c1"}, {"name", "local"}, {"engine", "sqlite"}, {"tool_family", "sql"}}})));
    }
    if (call.name == "big") {
      // More than loopback socket buffers hold, so a client that reads none of it stalls the write.
      return done(mcp_fixture::text_content(Value(std::string(32 * 1024 * 1024, 'b'))));
    }
    if (call.name == "execute_statement") {
      return done(mcp_fixture::text_content(Value{{"arguments", call.arguments}, {"client", call.client}}));
    }
    // A name not handled above is still recorded, and ends in a JSON-RPC error through the same
    // callback, so each path through serve() calls done once.
    done(support::mcp::RpcError{-32602, "Unknown tool: " + call.name});
  }

  std::mutex mu_;
  std::vector<Seen> calls_;
  std::vector<std::thread> holders_;
};

}  // namespace quorvelin::testing

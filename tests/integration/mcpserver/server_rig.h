// What the MCP server tests share: a driver on a fresh data directory, the
// metadata store read with the sqlite3 shell as another process would, raw
// requests to the running endpoint, and a port the test itself holds.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "../mcpcalls/agent_rig.h"
#include "support/headless_client.h"
#include "support/raw_http_client.h"
#include "support/test_env.h"

namespace quorvelin::testing::mcp_rig {

/// The shell's output of one statement, cells separated by "|", without the last line feed.
inline std::string sqlite_read(const std::filesystem::path& db, const std::string& sql) {
  std::string out = sqlite_shell(db.string(), sql);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

/// A listening socket on 127.0.0.1 that keeps its port busy while it lives.
class HeldPort {
 public:
  /// 0: any free port.
  explicit HeldPort(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // A port just closed by a server may still have connections winding down.
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() { release(); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int port() const { return port_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

/// The HTTP status of an `initialize` on /mcp with `token`; 0 when the
/// connection is refused.
inline unsigned initialize_status(int port, const std::string& token) {
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
      R"("capabilities":{},"clientInfo":{"name":"raw","version":"1"}}})";
  const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAuthorization: Bearer " + token +
                              "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  try {
    RawHttpClient client(static_cast<std::uint16_t>(port));
    return client.roundtrip(request).status;
  } catch (const std::exception&) {
    return 0;
  }
}

/// GET /healthz; 0 when the connection is refused.
inline unsigned healthz_status(int port) {
  try {
    RawHttpClient client(static_cast<std::uint16_t>(port));
    return client
        .roundtrip("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n")
        .status;
  } catch (const std::exception&) {
    return 0;
  }
}

/// A driver on its own data directory, with the store's path.
struct Driver {
  TempDir home;
  std::unique_ptr<HeadlessClient> client = std::make_unique<HeadlessClient>(home.path());
  std::filesystem::path store() const { return home.path() / "io.quorvelin.app" / "quorvelin.db"; }
  std::string setting(const std::string& key) const {
    return sqlite_read(store(), "SELECT value FROM user_settings WHERE key = '" + key + "'");
  }
  DriverAnswer call(const std::string& cmd, const Json& args = Json::object()) { return client->call(cmd, args); }
  /// Moves the server to a free port and switches it on; the port.
  int serve() {
    const int port = free_loopback_port();
    EXPECT_TRUE(call("mcp_set_port", {{"port", port}}).ok);
    auto on = call("mcp_set_enabled", {{"enabled", true}});
    EXPECT_TRUE(on.ok) << on.value;
    return port;
  }
  /// The status as it stands; fails the test when it cannot be read.
  Json status() {
    auto answer = call("mcp_get_status");
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    return answer.value;
  }
  std::string token() {
    auto answer = call("mcp_get_token");
    EXPECT_TRUE(answer.ok && answer.value.is_string()) << answer.value.dump();
    return answer.value.is_string() ? answer.value.get<std::string>() : std::string();
  }
};

/// The log line of a start refused because the port is in use.
inline std::string bind_text(int port) {
  return "could not bind 127.0.0.1:" + std::to_string(port) + ": Address already in use";
}

inline std::string endpoint_of(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }

/// The log lines without their time stamps.
inline std::vector<std::string> log_messages(const Json& status) {
  std::vector<std::string> out;
  for (const auto& line : status["recentLogs"]) {
    const auto text = line.get<std::string>();
    EXPECT_GE(text.size(), 9u);
    EXPECT_EQ(text[2], ':');
    EXPECT_EQ(text[8], ' ');
    out.push_back(text.substr(9));
  }
  return out;
}

}  // namespace quorvelin::testing::mcp_rig

#include "services/mcp/endpoint_auth.h"

#include <gtest/gtest.h>

#include "services/mcp/endpoint_routes.h"
#include "support/mcp/transport.h"
#include "support/raw_http_client.h"

namespace quorvelin::services::mcp {
namespace {

using quorvelin::testing::RawHttpClient;
namespace bhttp = boost::beast::http;

const std::string kToken(64, 'a');

support::mcp::Request with_headers(std::vector<std::pair<std::string, std::string>> headers) {
  support::mcp::Request r;
  r.headers = std::move(headers);
  return r;
}

TEST(OriginTest, OnlyLoopbackWebOriginsAreLocal) {
  const std::pair<const char*, bool> cases[] = {
      {"http://localhost:3000", true},   {"https://127.0.0.5", false},  {"http://[::1]:8080", true},
      {"HTTP://LOCALHOST", true},        {"http://localhost.example", false}, {"http://0.0.0.0", false},
      {"null", false},                   {"file:///etc/passwd", false}, {"ws://localhost", false},
      {"http://128.0.0.1", false},       {"http://[::2]", false},       {"", false},
      {"http://evil.example/http://localhost", false},
  };
  for (const auto& [origin, local] : cases) EXPECT_EQ(auth::is_local_origin(origin), local) << origin;
}

// What a browser never sends for a loopback page, though a URL parser may read a
// loopback host into some of them.
TEST(OriginTest, HostileSpellingsOfLoopbackAreForeign) {
  const char* hostile[] = {
      "http://127.0.0.1.evil.example",      // read by some parsers as 127.0.0.1 and a path
      "https://127.0.0.1.attacker.test",
      "http://127.0.0.1.evil.example:5225",
      "http://localhost.",                   // trailing dots
      "http://127.0.0.1.",
      "http://localhost..",
      "http://user@127.0.0.1",               // userinfo
      "http://127.0.0.1@evil.example",
      "http://localhost:5225@evil.example",
      "http://%6c%6fcalhost",                // percent-encoding
      "http://127.0.0.%31",
      "http://[%3a%3a1]",
      "http://2130706433",                   // other spellings of 127.0.0.1
      "http://0177.0.0.1",
      "http://0x7f.0.0.1",
      "http://0x7f000001",
      "http://127.1",
      "http://127.000.000.001",
      "http://[::1%25eth0]",                 // zone ids
      "http://[::1%eth0]",
      "http://[0:0:0:0:0:0:0:1]",
      "http://[::ffff:127.0.0.1]",
      "http://LOCALHOST.EVIL.EXAMPLE",       // upper case
      "http://localhost:",                   // empty port
      "http://[::1]:",
      "http://localhost:0",
      "http://localhost:65536",
      "http://localhost:080",
      "http://localhost:3000x",
      "http://localhost:-1",
      "http://localhost/",                   // a path, query or fragment
      "http://localhost:3000/",
      "http://localhost?x",
      "http://localhost#x",
      "http://[::1]x",
      "http://[::1",
      "http://",
      "http:localhost",
      "//localhost",
      "http://localhost\\.evil.example",
      " http://localhost",
      "null",
  };
  for (const char* origin : hostile) EXPECT_FALSE(auth::is_local_origin(origin)) << origin;
  for (const char* origin : {"http://127.0.0.1", "https://127.0.0.1:65535", "http://[::1]", "https://localhost:1"}) {
    EXPECT_TRUE(auth::is_local_origin(origin)) << origin;
  }
}

TEST(HostTest, OnlyLoopbackNamesWithThisPortMatch) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost:5225", true},      {"LOCALHOST:5225", true},        {"127.0.0.1:5225", true},
      {"[::1]:5225", true},          {"localhost", false},            {"localhost:5226", false},
      {"127.0.0.2:5225", false},     {"user@localhost:5225", false},  {"attacker.example:5225", false},
      {"localhost.:5225", false},    {"[::ffff:127.0.0.1]:5225", false}, {"localhost:", false},
      {"localhost:65761", false},    {"localhost:5225\x01", false},
      // The port of this server plus 65536: a 16-bit reading would wrap it to 5225.
      {"localhost:70761", false},    {"127.0.0.1:70761", false},      {"[::1]:70761", false},
      {"localhost:99999", false},
  };
  for (const auto& [host, ok] : cases) {
    EXPECT_EQ(auth::host_matches(with_headers({{"host", host}}), 5225), ok) << host;
  }
  EXPECT_FALSE(auth::host_matches(with_headers({}), 5225));
  EXPECT_FALSE(auth::host_matches(with_headers({{"host", "localhost:5225"}, {"host", "evil:5225"}}), 5225));
}

// HTTP framing strips whitespace around a header value before any guard sees it,
// so values the wire cannot carry are checked on the guard itself.
TEST(BearerGuardTest, WhitespaceInsideTheValueIsRefused) {
  auto state = std::make_shared<McpAuthState>();
  auth::set_port(*state, 5225);
  auth::set_token(*state, domain::SecretString(kToken));
  const auto guard = auth::require_bearer(state);
  const std::pair<std::string, unsigned> cases[] = {
      {"Bearer " + kToken, 0},         {"Bearer " + kToken + " ", 401}, {"Bearer " + kToken + "\t", 401},
      {"Bearer\t" + kToken, 401},      {"Bearer " + kToken.substr(0, 10) + " " + kToken.substr(10), 401},
      {"Bearer" + kToken, 401},        {"Bearer " + kToken + "\x01", 401}, {"Bearer " + kToken + "\xc3\xa9", 401},
  };
  for (const auto& [value, status] : cases) {
    const auto refusal = guard(with_headers({{"host", "localhost:5225"}, {"authorization", value}}));
    EXPECT_EQ(refusal ? refusal->status : 0u, status) << value;
  }
}

// The real routes on a loopback port, with a fixture transport behind `/mcp`.
class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<McpAuthState>();
    support::mcp::Hooks hooks;
    hooks.identity = [](std::string_view) { return support::mcp::Value::object(); };
    transport_ = std::make_unique<support::mcp::Transport>(std::move(hooks));
    auto listener = support::mcp::Listener::bind(0);
    port_ = listener.port();
    auth::set_port(*state_, port_);
    server_ = support::mcp::Server::serve(std::move(listener), http::build_router(state_, transport_->handler()));
  }
  void TearDown() override { server_->stop(); }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  struct Answer : support::mcp::Response {
    std::string content_length;
  };
  Answer request(const std::string& method, const std::string& path, const std::string& headers) {
    RawHttpClient c(port_);
    std::string body = method == "POST" ? R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" : "";
    std::string text = method + " " + path + " HTTP/1.1\r\n" + headers;
    if (method == "POST") text += "Content-Type: application/json\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    auto a = c.roundtrip(text, method == "HEAD");
    Answer r;
    r.status = a.status;
    r.body = a.body;
    r.content_type = std::string(a.headers[bhttp::field::content_type]);
    r.content_length = std::string(a.headers[bhttp::field::content_length]);
    if (auto www = a.headers.find(bhttp::field::www_authenticate); www != a.headers.end()) {
      r.headers.emplace_back("WWW-Authenticate", std::string(www->value()));
    }
    return r;
  }

  std::shared_ptr<McpAuthState> state_;
  std::unique_ptr<support::mcp::Transport> transport_;
  std::unique_ptr<support::mcp::Server> server_;
  std::uint16_t port_ = 0;
};

TEST_F(EndpointTest, WithoutATokenMcpIsNotFoundWhateverTheHeaders) {
  for (const std::string& headers :
       {"Host: " + host() + "\r\nAuthorization: Bearer " + kToken + "\r\n",
        std::string("Host: attacker.example\r\nOrigin: null\r\n"), std::string("")}) {
    auto r = request("POST", "/mcp", headers);
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, "Not Found");
  }
  auto health = request("GET", "/healthz", "Host: " + host() + "\r\n");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, "ok");
}

TEST_F(EndpointTest, GuardsRefuseInOrderWithTheirExactAnswers) {
  auth::set_token(*state_, domain::SecretString(kToken));
  const std::string h = "Host: " + host() + "\r\n";
  const std::string good = "Authorization: Bearer " + kToken + "\r\n";
  std::string one_wrong = kToken;
  one_wrong[40] = 'b';
  struct Case {
    const char* name;
    std::string method, path, headers;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"bearer", "POST", "/mcp", h + good, 200, ""},
      {"lower-case scheme", "POST", "/mcp", h + "Authorization: bearer " + kToken + "\r\n", 200, ""},
      {"upper-case scheme", "POST", "/mcp", h + "Authorization: BEARER " + kToken + "\r\n", 200, ""},
      {"local origin", "POST", "/mcp", h + good + "Origin: http://localhost:3000\r\n", 200, ""},
      {"two spaces", "POST", "/mcp", h + "Authorization: Bearer  " + kToken + "\r\n", 401, "Unauthorized"},
      {"empty token", "POST", "/mcp", h + "Authorization: Bearer \r\n", 401, "Unauthorized"},
      {"basic", "POST", "/mcp", h + "Authorization: Basic " + kToken + "\r\n", 401, "Unauthorized"},
      {"token alone", "POST", "/mcp", h + "Authorization: " + kToken + "\r\n", 401, "Unauthorized"},
      {"one wrong digit", "POST", "/mcp", h + "Authorization: Bearer " + one_wrong + "\r\n", 401, "Unauthorized"},
      {"one short", "POST", "/mcp", h + "Authorization: Bearer " + kToken.substr(1) + "\r\n", 401, "Unauthorized"},
      {"none", "POST", "/mcp", h, 401, "Unauthorized"},
      // The HTTP parser refuses a control byte before any guard runs.
      {"control byte", "POST", "/mcp", h + "Authorization: Bearer " + kToken + "\x01\r\n", 400, "Bad Request"},
      {"two authorizations", "POST", "/mcp", h + good + good, 401, "Unauthorized"},
      {"foreign origin first", "POST", "/mcp", h + "Origin: http://localhost.example\r\n", 403, "Forbidden"},
      {"null origin", "POST", "/mcp", h + good + "Origin: null\r\n", 403, "Forbidden"},
      {"file origin", "POST", "/mcp", h + good + "Origin: file:///x\r\n", 403, "Forbidden"},
      {"loopback-looking origin", "POST", "/mcp", h + good + "Origin: http://127.0.0.1.evil.example\r\n", 403,
       "Forbidden"},
      {"loopback origin", "POST", "/mcp", h + good + "Origin: http://127.0.0.1:3000\r\n", 200, ""},
      {"rebinding host", "POST", "/mcp", "Host: attacker.example:" + std::to_string(port_) + "\r\n" + good, 403,
       "Forbidden"},
      {"host without port", "POST", "/mcp", "Host: localhost\r\n" + good, 403, "Forbidden"},
      {"host port wrapped", "POST", "/mcp", "Host: localhost:" + std::to_string(port_ + 65536) + "\r\n" + good, 403,
       "Forbidden"},
      {"healthz host port wrapped", "GET", "/healthz", "Host: 127.0.0.1:" + std::to_string(port_ + 65536) + "\r\n",
       403, "Forbidden"},
      {"no host", "POST", "/mcp", good, 403, "Forbidden"},
      {"healthz without token", "GET", "/healthz", h, 200, "ok"},
      {"healthz head", "HEAD", "/healthz", h, 200, ""},
      {"healthz foreign origin", "GET", "/healthz", h + "Origin: http://evil.example\r\n", 403, "Forbidden"},
      {"healthz wrong host", "GET", "/healthz", "Host: localhost:1\r\n", 403, "Forbidden"},
      {"healthz post", "POST", "/healthz", h, 405, "Method Not Allowed"},
      {"other path", "GET", "/other", h + good, 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request(c.method, c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200 || c.path == "/healthz") {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.status == 401) {
      ASSERT_EQ(r.headers.size(), 1u);
      EXPECT_EQ(r.headers[0].second, "Bearer");
    }
    if (std::string_view(c.name) == "healthz head") {
      EXPECT_EQ(r.content_length, "2");
    }
    if (c.status == 403 || c.status == 401 || (c.path == "/healthz" && c.method == "GET")) {
      EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    }
  }
}

TEST_F(EndpointTest, ARenewedTokenReplacesTheOldOneAtOnce) {
  auth::set_token(*state_, domain::SecretString(kToken));
  const std::string h = "Host: localhost:" + std::to_string(port_) + "\r\n";
  EXPECT_EQ(request("POST", "/mcp", h + "Authorization: Bearer " + kToken + "\r\n").status, 200u);
  const std::string renewed(64, 'c');
  auth::set_token(*state_, domain::SecretString(renewed));
  EXPECT_EQ(request("POST", "/mcp", h + "Authorization: Bearer " + kToken + "\r\n").status, 401u);
  EXPECT_EQ(request("POST", "/mcp", h + "Authorization: Bearer " + renewed + "\r\n").status, 200u);
  auth::set_token(*state_, std::nullopt);
  EXPECT_EQ(request("POST", "/mcp", h + "Authorization: Bearer " + renewed + "\r\n").status, 404u);
}

}  // namespace
}  // namespace quorvelin::services::mcp

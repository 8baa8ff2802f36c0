/*
 * Drives the MCP transport end to end: most tests start a real server on a loopback port, write
 * raw HTTP bytes to it and check status, headers and JSON of what comes back. The fixture wires a
 * transport with small hooks into a router and a server, and a tool named "hold" parks its
 * completion so that a test decides when a call ends. Calls run on the server's threads while the
 * test runs on its own, so the parked completion sits behind a mutex and other effects are awaited
 * by polling up to a deadline. Session tests begin with `initialize`, whose returned id goes into
 * the later requests; tests of the stateless revision send `_meta` and matching headers instead.
 * Limits, timeouts and clocks are passed to `start`, so each test sets them before the server
 * exists.
 */
#include "support/mcp/transport.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "runtime/clock.h"
#include "support/mcp/http_server.h"
#include "support/raw_http_client.h"

namespace quorvelin::support::mcp {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using RawClient = quorvelin::testing::RawHttpClient;

// Builds one complete POST as raw bytes, so a test can send what an HTTP library would refuse to
// write. `extra_headers` is pasted in as it is: every header in it must end with its own CRLF, or
// it runs into the Content-Length line.
std::string post(std::string_view body, std::string_view extra_headers = "",
                 std::string_view content_type = "application/json") {
  std::string r = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // An empty content type leaves the whole header out, which is how the "no content type" case is
  // made.
  if (!content_type.empty()) r += "Content-Type: " + std::string(content_type) + "\r\n";
  r += "Accept: application/json, text/event-stream\r\n";
  r += extra_headers;
  // Counts bytes, not characters, so bodies with invalid UTF-8 or two-byte characters are still
  // framed correctly. The second CRLF is the blank line that ends the head.
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  return r;
}

std::string session_header(const std::string& id) { return "Mcp-Session-Id: " + id + "\r\n"; }
// Declared ahead of its definition near the end because the session tests above that point already
// open event streams.
std::string get_stream(const std::string& headers);

// Asks for 2025-06-18, a revision that has sessions but takes no batches, so tests that need
// batches send their own `initialize`. The client name "t" comes back later in the echo tool's
// answer.
constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

// Holds the server, the transport and the one parked call of a test. Nothing runs until `start` is
// called, and a test may call it again with other limits once it has stopped and reset the server.
class TransportTest : public ::testing::Test {
 protected:
  // Installs the hooks, routes and options, then begins to serve. The hooks capture `this`, so the
  // fixture must outlive the handler threads; `TearDown` stops the server before the members go.
  void start(TransportOptions transport_options = {}, ServerOptions server_options = {}) {
    Hooks hooks;
    hooks.identity = [](std::string_view) {
      return Value{{"capabilities", Value{{"tools", Value::object()}}},
                   {"serverInfo", Value{{"name", "fixture"}, {"version", "1"}}}};
    };
    hooks.list_tools = [](const RequestContext&) {
      return Value{{"tools", Value::array({Value{{"name", "echo"}}})}};
    };
    // The tool name selects the behaviour: "hold" returns without answering, "throws" fails inside
    // the hook, "peer" gives back what the transport kept of the client, and "echo" reports its
    // arguments, the user agent and the client's name. Another name is answered with -32602.
    hooks.call_tool = [this](const RequestContext& ctx, std::string name, Value arguments, CallDone done) {
      if (name == "hold") {
        // There is one slot for a parked call. A second "hold" arriving before the first was taken
        // would overwrite its completion, so tests call `take_held` after each one they send.
        std::lock_guard lock(mu_);
        held_ = std::move(done);
        // Keeps the token of the request, since `ctx` is only a reference passed to the hook and
        // the test looks at the token long after the hook has returned.
        held_cancel_ = ctx.cancel;
        return;
      }
      // The exception text must not reach the client: the malformed-message test compares the
      // whole answer and accepts only code -32603 with "Internal error".
      if (name == "throws") throw std::runtime_error("secret detail");
      if (name == "peer") return done(*ctx.peer);
      if (name != "echo") return done(RpcError{-32602, "Unknown tool: " + name});
      const auto agent = ctx.http->header("user-agent");
      done(Value{{"arguments", arguments},
                 {"agent", agent ? std::string(*agent) : ""},
                 {"client", (*ctx.peer)["clientInfo"]["name"]}});
    };
    transport_ = std::make_unique<Transport>(std::move(hooks), transport_options);
    Router router;
    // Stands for the token's route: a connection whose request reached it is a client's.
    router.add(Route{"/mcp", {}, nullptr, transport_->handler(), true, bodies_over_budget, transport_->sweeper()});
    // Accepts GET alone, which gives the 405 test its Allow header. It leaves out the flag that
    // the `/mcp` route sets, so a connection that has only reached this route still counts as a
    // stranger's.
    router.add(Route{"/only-get", {http::verb::get}, nullptr,
                     [](Request, Reply reply) { reply(plain_status(200)); }});
    router.add(Route{"/throws", {}, nullptr, [](Request, Reply) { throw std::runtime_error("boom"); }});
    // Port 0 lets the system pick a free port, so test processes running side by side do not
    // collide; `port()` tells the clients which one it was.
    server_ = Server::serve(Listener::bind(0), std::move(router), server_options);
  }

  // The pointer is checked because a test may never have started a server or may have reset it.
  // Some tests have already called `stop()` themselves, so it has to bear a second call.
  void TearDown() override {
    if (server_) server_->stop();
  }

  // Opens a session over an existing connection and returns its id. It uses EXPECT because gtest's
  // ASSERT macros cannot be used in a function that returns a value; after a failure the caller
  // goes on with whatever id the header held.
  std::string initialize(RawClient& c) {
    auto a = c.roundtrip(post(kInitialize));
    EXPECT_EQ(a.status, 200u) << a.body;
    return std::string(a.headers["Mcp-Session-Id"]);
  }

  std::uint16_t port() const { return server_->port(); }

  /// The completion of the next call to "hold", once the server has made it.
  /// Bounded generously: a loaded machine may take seconds to get the call there.
  CallDone take_held() {
    // Polls instead of waiting on a condition. The lock is taken anew in each round and released
    // before the sleep, otherwise the hook could not store the call this loop is waiting for.
    for (const auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      {
        std::lock_guard lock(mu_);
        // A moved-from `std::function` has an unspecified state, so the slot is explicitly set to
        // null; a later `take_held` then cannot return the same call twice.
        if (held_) return std::exchange(held_, nullptr);
      }
      std::this_thread::sleep_for(5ms);
    }
    // An empty completion means that the deadline passed. Callers assert on it before use, since
    // calling an empty `std::function` throws.
    return nullptr;
  }

  // Guards `held_` and `held_cancel_`, which handler threads write and the test thread reads.
  std::mutex mu_;
  CallDone held_;
  // Stored under the same lock as `held_`, so once `take_held` has returned a call the test can
  // read its token without locking. It stays that call's token until the next "hold" arrives.
  runtime::CancellationToken held_cancel_;
  std::unique_ptr<Transport> transport_;
  // Declared last and therefore destroyed first, ahead of the transport its routes lead to and of
  // the mutex and slot the hooks use.
  std::unique_ptr<Server> server_;
};

TEST_F(TransportTest, SessionLivesFromInitializeToDelete) {
  start();
  RawClient c(port());
  auto init = c.roundtrip(post(kInitialize));
  ASSERT_EQ(init.status, 200u);
  EXPECT_EQ(init.headers[http::field::content_type], "application/json");
  const std::string id(init.headers["Mcp-Session-Id"]);
  // The id must be 32 lowercase hexadecimal digits; the next check looks for the first character
  // outside that set and expects none.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(init.json()["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(init.json()["result"]["serverInfo"]["name"], "fixture");

  // A notification has no id and so gets no JSON-RPC answer, only 202.
  EXPECT_EQ(c.roundtrip(post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", session_header(id)))
                .status,
            202u);
  // The id is a string here and must come back as a string; comparing the whole object also proves
  // that nothing was added to the result, as the stateless revision does.
  auto list = c.roundtrip(post(R"({"jsonrpc":"2.0","id":"a","method":"tools/list"})", session_header(id)));
  EXPECT_EQ(list.json(), Value::parse(R"({"jsonrpc":"2.0","id":"a","result":{"tools":[{"name":"echo"}]}})"));

  auto call = c.roundtrip(post(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"k":[1]}}})",
                               session_header(id) + "User-Agent: probe/1\r\n"));
  // The three fields come from three places: the arguments from the message, the agent from this
  // request's HTTP header, and the client "t" from the `initialize` the session remembers.
  EXPECT_EQ(call.json()["result"], Value::parse(R"({"arguments":{"k":[1]},"agent":"probe/1","client":"t"})"));

  auto del = c.roundtrip("DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + session_header(id) + "\r\n");
  EXPECT_EQ(del.status, 200u);
  // A deleted session answers like one that never existed, with 404 and -32001, which tells the
  // client to initialize again.
  auto after = c.roundtrip(post(R"({"jsonrpc":"2.0","id":3,"method":"ping"})", session_header(id)));
  EXPECT_EQ(after.status, 404u);
  EXPECT_EQ(after.json()["error"]["code"], -32001);
  EXPECT_EQ(transport_->session_count(), 0u);
}

// The 2025-03-26 revision requires servers to take JSON-RPC batches; the others
// dropped them. A batch of that revision's session is answered member by member in
// one array (notifications answer nothing; all notifications: 202), and a batch
// inside it is refused as that member.
TEST_F(TransportTest, BatchesAreTakenOnlyOnSessionsOfThe20250326Revision) {
  start();
  RawClient c(port());
  auto opened = c.roundtrip(post(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"));
  ASSERT_EQ(opened.json()["result"]["protocolVersion"], "2025-03-26");
  const std::string old_session(opened.headers["Mcp-Session-Id"]);
  // Five members that give four answers: the ping, the tool call, the unknown method and the
  // nested batch each get one, while the notification in second place gets none. That is why the
  // tool call with id 2 is found at index 1.
  const std::string batch =
      R"([{"jsonrpc":"2.0","id":"a","method":"ping"},)"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"},)"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"k":1}}},)"
      R"({"jsonrpc":"2.0","id":3,"method":"nope"},)"
      R"([{"jsonrpc":"2.0","id":4,"method":"ping"}]])";
  auto answered = c.roundtrip(post(batch, session_header(old_session)));
  ASSERT_EQ(answered.status, 200u) << answered.body;
  const auto answers = answered.json();
  ASSERT_TRUE(answers.is_array()) << answered.body;
  ASSERT_EQ(answers.size(), 4u) << answered.body;
  EXPECT_EQ(answers[0], Value::parse(R"({"jsonrpc":"2.0","id":"a","result":{}})"));
  EXPECT_EQ(answers[1]["id"], 2);
  EXPECT_EQ(answers[1]["result"]["arguments"], Value::parse(R"({"k":1})"));
  EXPECT_EQ(answers[2]["error"]["code"], -32601);
  // The nested array is refused as one member with -32600; the ping inside it is not run, and the
  // four members around it are unaffected.
  EXPECT_EQ(answers[3]["error"]["code"], -32600);
  const auto notes = c.roundtrip(post(R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])",
                                      session_header(old_session)));
  EXPECT_EQ(notes.status, 202u) << notes.body;
  // An empty batch is itself an invalid request. Its answer is a single error object, not an
  // array, which is why "error" is read directly from the top level.
  EXPECT_EQ(c.roundtrip(post("[]", session_header(old_session))).json()["error"]["code"], -32600);

  const std::string newer = initialize(c);  // 2025-06-18
  const auto refused = c.roundtrip(post(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", session_header(newer)));
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.json()["error"]["code"], -32600);
  EXPECT_EQ(c.roundtrip(post(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])")).status, 400u) << "no session";
}

// Each row sends one faulty message and pins both layers of the answer. A body that is no valid
// message gets an HTTP 400, whereas a well-formed request with bad params or an unknown method
// gets 200 with the error inside the JSON-RPC answer.
TEST_F(TransportTest, MalformedMessagesGetExactStatusAndError) {
  start();
  RawClient setup(port());
  const std::string sid = initialize(setup);
  const std::string s = session_header(sid);
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
    int code;  // 0: no JSON-RPC body expected
  };
  // The brackets balance, so this is valid JSON and only its depth of 129 can be the reason for
  // the parse error.
  std::string deep(129, '[');
  deep += std::string(129, ']');
  const Case cases[] = {
      {"invalid json", post("{\"jsonrpc\":", s), 400, -32700},
      {"empty body", post("", s), 400, -32700},
      {"duplicate keys", post(R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})", s), 400, -32700},
      {"129 levels", post(deep, s), 400, -32700},
      {"invalid utf-8", post("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\xff\"}", s), 400, -32700},
      {"not an object", post("42", s), 400, -32600},
      {"batch", post(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", s), 400, -32600},
      {"bad jsonrpc", post(R"({"jsonrpc":"1.0","id":1,"method":"ping"})", s), 400, -32600},
      {"object id", post(R"({"jsonrpc":"2.0","id":{},"method":"ping"})", s), 400, -32600},
      {"boolean id", post(R"({"jsonrpc":"2.0","id":true,"method":"ping"})", s), 400, -32600},
      {"numeric method", post(R"({"jsonrpc":"2.0","id":1,"method":7})", s), 400, -32600},
      {"array params", post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":[]})", s), 200, -32602},
      {"string arguments",
       post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":"x"}})", s),
       200, -32602},
      {"missing tool name", post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{}})", s), 200,
       -32602},
      {"wrong content type", post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", s, "text/plain"), 415, -32000},
      {"no content type", post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", s, ""), 415, -32000},
      {"accept neither", post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", s + "Accept: text/html\r\n"), 406,
       -32000},
      {"no session", post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), 400, -32000},
      {"unknown session", post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", session_header("feed")), 404,
       -32001},
      {"bad protocol version",
       post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", s + "MCP-Protocol-Version: 2099-01-01\r\n"), 400,
       -32000},
      {"unknown notification", post(R"({"jsonrpc":"2.0","method":"notifications/whatever"})", s), 202, 0},
      {"client response", post(R"({"jsonrpc":"2.0","id":9,"result":{}})", s), 202, 0},
      {"unknown method", post(R"({"jsonrpc":"2.0","id":1,"method":"prompts/get"})", s), 200, -32601},
      {"put", "PUT /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", 405, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a new connection, so bytes left over from a refused request or a connection
    // the server closed cannot disturb the next case.
    RawClient client(port());
    // "Accept neither" sends two Accept headers; the first decides, so send it first.
    std::string request = c.request;
    // Cuts out the default Accept line that `post` wrote, up to and including its CRLF (the + 2),
    // so that text/html is the only Accept header left in the request.
    if (std::string_view(c.name) == "accept neither") {
      const auto pos = request.find("Accept: application/json");
      request.erase(pos, request.find("\r\n", pos) + 2 - pos);
    }
    auto a = client.roundtrip(request);
    EXPECT_EQ(a.status, c.status) << a.body;
    // Code 0 means that no JSON-RPC error is looked for. A 202 must then have an empty body, while
    // the 405 of the PUT case is checked by its status alone.
    if (c.code != 0) {
      ASSERT_EQ(a.headers[http::field::content_type], "application/json");
      EXPECT_EQ(a.json()["error"]["code"], c.code) << a.body;
    } else if (c.status == 202) {
      EXPECT_TRUE(a.body.empty());
    }
  }
  // The session used by the refused requests must still work: errors in single messages do not end
  // it.
  RawClient after(port());
  auto ok = after.roundtrip(post(R"({"jsonrpc":"2.0","id":5,"method":"ping"})", s));
  EXPECT_EQ(ok.json(), Value::parse(R"({"jsonrpc":"2.0","id":5,"result":{}})"));
  auto failed = after.roundtrip(post(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"throws"}})", s));
  EXPECT_EQ(failed.json(), Value::parse(R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"Internal error"}})"));
  // For an unknown method the error message is the bare method name, with no text around it.
  auto unknown = after.roundtrip(post(R"({"jsonrpc":"2.0","id":6,"method":"logging/setLevel"})", s));
  EXPECT_EQ(unknown.json()["error"]["message"], "logging/setLevel");
}

TEST_F(TransportTest, NegotiationEchoesKnownRevisionsElseTheLatest) {
  start();
  // The first value is pasted into the message as raw JSON, so strings carry their own quotes and
  // 17 arrives as a number. 2026-07-28 is a served revision, yet `initialize` cannot settle on it
  // because it has no sessions, so it falls back to 2025-11-25 like an unknown one.
  const std::pair<const char*, const char*> cases[] = {
      {R"("2025-06-18")", "2025-06-18"}, {R"("2024-11-05")", "2024-11-05"},
      {R"("2025-11-25")", "2025-11-25"}, {R"("2026-07-28")", "2025-11-25"},
      {R"("2099-01-01")", "2025-11-25"}, {R"("junk")", "2025-11-25"},
      {"17", "2025-11-25"},
  };
  RawClient c(port());
  for (const auto& [requested, expected] : cases) {
    SCOPED_TRACE(requested);
    // The params hold nothing but the version, so this also shows that `initialize` works without
    // client info or capabilities.
    auto a = c.roundtrip(post(std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)") +
                              requested + "}}"));
    EXPECT_EQ(a.json()["result"]["protocolVersion"], expected);
  }
}

// With room for two sessions, follows the table through eviction, refusal and recovery. A session
// with a running call cannot be evicted, so `initialize` gets 503 only when each session in the
// table has one.
TEST_F(TransportTest, FullTableEvictsTheLeastRecentlyUsedIdleSessionElseRefuses) {
  TransportOptions two;
  two.max_sessions = 2;
  start(two);
  RawClient c(port());
  const auto first = initialize(c);
  const auto second = initialize(c);
  // Touch the first so the second becomes the oldest.
  EXPECT_EQ(c.roundtrip(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", session_header(first))).status, 200u);
  // The table holds `first` and `second`, and the ping made `first` the more recently used, so
  // this third session replaces `second`. Without the ping `first` would have gone.
  const auto third = initialize(c);
  EXPECT_EQ(transport_->session_count(), 2u);
  EXPECT_EQ(c.roundtrip(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", session_header(second))).status, 404u);
  EXPECT_EQ(c.roundtrip(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", session_header(first))).status, 200u);

  // Both remaining sessions busy: nothing can be evicted.
  RawClient busy1(port()), busy2(port());
  busy1.send(post(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"hold"}})", session_header(first)));
  // Taken before the second call is sent, because the fixture can park only one.
  CallDone first_call = take_held();
  ASSERT_TRUE(first_call);
  busy2.send(post(R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"hold"}})", session_header(third)));
  CallDone second_call = take_held();
  ASSERT_TRUE(second_call);
  auto refused = c.roundtrip(post(kInitialize));
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.json()["error"]["code"], -32000);

  // Ends one call with a result and the other with an error, to show that both outcomes reach the
  // right connection and both make the session idle again.
  first_call(Value{{"done", true}});
  EXPECT_EQ(busy1.read().json()["result"]["done"], true);
  second_call(RpcError{-32603, "failed"});
  EXPECT_EQ(busy2.read().json()["error"]["message"], "failed");
  // Both sessions are idle again, so the same `initialize` that was refused a moment ago now
  // evicts one of them and receives an id.
  EXPECT_EQ(initialize(c).size(), 32u);
}

// A call is identified by its session together with its request id. A matching cancellation fires
// the call's token and drops its answer, and the caller's connection is closed without a response.
TEST_F(TransportTest, AWithdrawnCallIsCancelledAndGetsNoAnswer) {
  start();
  RawClient c(port());
  const auto id = initialize(c);
  RawClient caller(port());
  caller.send(post(R"({"jsonrpc":"2.0","id":"c1","method":"tools/call","params":{"name":"hold"}})", session_header(id)));
  CallDone done = take_held();
  ASSERT_TRUE(done);
  // Another id, or the same id from another session, leaves the call alone.
  RawClient other(port());
  const auto other_session = initialize(other);
  // Changes one half of the key at a time: the right session with id "c2", then another session
  // with id "c1". Both get 202, since a notification is not told whether it matched.
  for (const auto& [session, request_id] : {std::pair{id, R"("c2")"}, std::pair{other_session, R"("c1")"}}) {
    EXPECT_EQ(c.roundtrip(post(std::string(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)") +
                               request_id + "}}",
                               session_header(session)))
                  .status,
              202u);
  }
  EXPECT_FALSE(held_cancel_.is_cancelled());
  EXPECT_EQ(c.roundtrip(post(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"c1"}})",
                             session_header(id)))
                .status,
            202u);
  // Checked without waiting, so the token must have fired before the cancelling request received
  // its 202.
  EXPECT_TRUE(held_cancel_.is_cancelled());
  // The hook has to complete even a cancelled call. This late value must go nowhere, and the
  // caller sees its connection close instead of a response.
  done(Value{{"late", true}});
  EXPECT_TRUE(caller.closed_by_server());
  // Only the call was withdrawn; its session goes on answering.
  EXPECT_EQ(c.roundtrip(post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", session_header(id))).status, 200u);
}

TEST_F(TransportTest, StopClosesConnectionsEvenWithACallInFlight) {
  start();
  RawClient c(port());
  const auto id = initialize(c);
  RawClient caller(port());
  caller.send(post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"hold"}})", session_header(id)));
  CallDone done = take_held();
  ASSERT_TRUE(done);
  // Must not wait for the held call, which this test completes only afterwards. The connection
  // count is read straight after it returns, so `stop` has to have closed both the busy and the
  // idle connection by then.
  server_->stop();
  EXPECT_TRUE(caller.closed_by_server());
  EXPECT_TRUE(c.closed_by_server());
  EXPECT_EQ(server_->open_connections(), 0u);
  // The call ends after the server: its answer has nowhere to go and is dropped.
  done(Value{{"late", true}});
  // Nothing listens on the port any more, so even connecting fails and the client's constructor
  // throws.
  EXPECT_THROW(RawClient{port()}, boost::system::system_error);
}

TEST_F(TransportTest, IdleSessionExpires) {
  TransportOptions brief;
  // Short enough to wait for in real time; this test uses the system clock, unlike the grace test
  // further down.
  brief.session_idle = 150ms;
  start(brief);
  RawClient c(port());
  // Read before the session exists, so the time measured from here is at least the session's age.
  // The check below can then excuse a slow run without hiding a session that ended too early.
  const auto opened = std::chrono::steady_clock::now();
  const auto id = initialize(c);
  const auto alive = c.roundtrip(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", session_header(id))).status;
  // Inside the idle time the session must still answer; a machine slow enough to
  // let the idle time pass before the ping arrived proves nothing either way.
  EXPECT_TRUE(alive == 200u || std::chrono::steady_clock::now() - opened >= brief.session_idle) << alive;
  // The ping restarted the idle time, so the pause counts from there: 300 ms is twice the 150 ms
  // allowed. The next request finds the session expired even if no sweep has run in between.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(c.roundtrip(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", session_header(id))).status, 404u);
}

/// Until the transport counts no open stream (the server has seen the client go).
bool streams_drop_to(const Transport& t, std::size_t n) {
  for (const auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    // Compares for equality, so it waits for exactly `n` streams. On a timeout it returns false
    // and the caller's ASSERT reports it.
    if (t.open_streams() == n) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Runs on a manual clock, so the 60 s grace passes only when the test advances it. The network
// part still happens in real time: the test first waits until the server has noticed the hang-up
// and only then moves the clock.
TEST_F(TransportTest, ASessionWhoseClientLeftEndsAfterTheGraceWithoutANewSession) {
  // What the client did before the grace ran out, and whether its session then lives on.
  enum class Stream { Never, KeptOpen, Gone, GoneThenReopened };
  // `kept` is the expected state exactly 60 s after the sweep first saw the stream gone; up to one
  // millisecond before that, the session lives in every case.
  struct Case {
    const char* name;
    Stream stream;
    bool call_running;        // a call still in flight when the grace has run out
    bool request_in_grace;    // a request halfway through the grace
    bool kept;
  };
  const Case cases[] = {
      {"stream gone, nothing running", Stream::Gone, false, false, false},
      {"stream gone, a call still running", Stream::Gone, true, false, true},
      {"stream gone, a request inside the grace restarts it", Stream::Gone, false, true, true},
      {"stream reopened inside the grace", Stream::GoneThenReopened, false, false, true},
      {"stream still open", Stream::KeptOpen, false, false, true},
      {"never opened a stream: only the idle time ends it", Stream::Never, false, false, true},
  };
  runtime::ManualClock clock;
  TransportOptions options;
  options.clock = &clock;
  options.stream_gone_grace = 60s;
  start(options);
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient setup(port());
    const auto sid = initialize(setup);
    const std::string open_request = get_stream("Accept: text/event-stream\r\n" + session_header(sid));
    // Lives until the end of the loop body, so in the `KeptOpen` case the stream stays connected
    // while the clock runs past the grace.
    std::optional<RawClient> stream;
    if (c.stream != Stream::Never) {
      stream.emplace(port());
      stream->send(open_request);
      // Waits for the whole response head: only then is the stream surely open on the server, and
      // a hang-up afterwards is the loss of an open stream.
      ASSERT_NE(stream->read_until("\r\n\r\n", 20s).find("HTTP/1.1 200"), std::string::npos);
    }
    if (c.stream == Stream::Gone || c.stream == Stream::GoneThenReopened) {
      stream->hang_up();
      // The server learns of the hang-up in its own time. Sweeping before that would still find
      // the stream open, and the grace would not start at clock time zero.
      ASSERT_TRUE(streams_drop_to(*transport_, 0));
    }
    RawClient caller(port());
    CallDone held;
    if (c.call_running) {
      caller.send(post(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"hold"}})",
                       session_header(sid)));
      held = take_held();
      ASSERT_TRUE(held);
    }
    transport_->expire_idle();  // the sweep sees the stream gone now
    // Half of the grace. A request sent now moves its end from 60 s to 90 s, which is why that
    // case survives the check at 60 s.
    clock.advance(30s);
    if (c.request_in_grace) {
      EXPECT_EQ(setup.roundtrip(post(ping, session_header(sid))).status, 200u);
    }
    // Declared outside the `if` so that the reopened stream is still connected when the session is
    // checked.
    std::optional<RawClient> reopened;
    if (c.stream == Stream::GoneThenReopened) {
      reopened.emplace(port());
      reopened->send(open_request);
      ASSERT_NE(reopened->read_until("\r\n\r\n", 20s).find("HTTP/1.1 200"), std::string::npos);
    }
    // 30 s and 30 s less 1 ms make 59.999 s, the last moment at which a left session must still
    // live. The single millisecond added below reaches the 60 s, and from there it must be gone.
    clock.advance(30s - 1ms);
    transport_->expire_idle();
    EXPECT_EQ(transport_->session_count(), 1u) << "inside the grace every session lives";
    clock.advance(1ms);
    transport_->expire_idle();
    EXPECT_EQ(transport_->session_count(), c.kept ? 1u : 0u);
    if (!c.kept) {
      // The client that comes back is told to start anew.
      auto again = setup.roundtrip(post(ping, session_header(sid)));
      EXPECT_EQ(again.status, 404u);
      EXPECT_EQ(again.json()["error"]["code"], -32001);
    }
    if (held) {
      held(Value{{"done", true}});
      // Reading the answer first makes sure that the call is over before the clock moves; time
      // advanced while it still ran would not count towards the grace.
      EXPECT_EQ(caller.read().json()["result"]["done"], true);
      // Its answer given, the session is idle from now: the grace runs again.
      clock.advance(60s);
      transport_->expire_idle();
      EXPECT_EQ(transport_->session_count(), 0u) << "gone once its call answered and the grace passed";
    }
    // Each case starts from an empty table.
    setup.roundtrip("DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + session_header(sid) + "\r\n");
    // The DELETE before it may meet a session that has already expired, so its status is not
    // looked at; what matters is that the table is empty.
    ASSERT_EQ(transport_->session_count(), 0u);
  }
}

TEST_F(TransportTest, TheServersSweepEndsALeftSessionOnItsOwn) {
  TransportOptions options;
  // Far shorter than the sweep's interval, so the wait below is mostly for the sweep itself and
  // ends after a second or two on a machine that keeps up.
  options.stream_gone_grace = 50ms;
  start(options);
  RawClient setup(port());
  const auto sid = initialize(setup);
  {
    RawClient stream(port());
    stream.send(get_stream("Accept: text/event-stream\r\n" + session_header(sid)));
    ASSERT_NE(stream.read_until("\r\n\r\n", 20s).find("HTTP/1.1 200"), std::string::npos);
    stream.hang_up();
  }
  // No request and no new session comes: only the once-a-second sweep can end it.
  for (const auto end = std::chrono::steady_clock::now() + 20s;
       transport_->session_count() != 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(transport_->session_count(), 0u);
}

// Oversized requests are refused by the server before the transport sees a message. The four
// blocks cover a head that is too long, an announced body that is too long, a body whose size
// shows only while reading, and one that just fits.
TEST_F(TransportTest, SizeLimitsAnswerBeforeReadingTooMuch) {
  ServerOptions limits;
  limits.body_limit = 4096;
  start({}, limits);
  {
    RawClient c(port());
    // `body_limit` plays no part here: the padding header alone takes 9000 bytes, and the server's
    // default limit for the head answers with 431.
    std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(9000, 'a') + "\r\n\r\n";
    EXPECT_EQ(c.roundtrip(head).status, 431u);
  }
  {
    // Only the head is sent: the answer must not wait for the announced body.
    RawClient c(port());
    auto a = c.roundtrip("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         "Content-Length: 5000\r\n\r\n");
    // 5000 announced bytes exceed the 4096 allowed, so the head is enough to refuse. The
    // connection must then close, since a body sent later would otherwise be read as the next
    // request.
    EXPECT_EQ(a.status, 413u);
    EXPECT_TRUE(c.closed_by_server());
  }
  {
    RawClient c(port());
    std::string chunked = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n";
    const std::string chunk(1000, ' ');
    // 3e8 is 1000 in hexadecimal, so five chunks carry 5000 bytes. No length is announced, so the
    // server has to count as it reads and finds the limit passed in the fifth chunk.
    for (int i = 0; i < 5; ++i) chunked += "3e8\r\n" + chunk + "\r\n";
    chunked += "0\r\n\r\n";
    EXPECT_EQ(c.roundtrip(chunked).status, 413u);
  }
  {
    // Just under the limit still passes through to the message rules.
    RawClient c(port());
    // The text around the padding is 66 bytes, so the body has 3966 and stays below 4096. It names
    // no protocol version, which `initialize` accepts.
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"pad":")" +
                       std::string(3900, 'x') + "\"}}";
    EXPECT_EQ(c.roundtrip(post(body)).status, 200u);
  }
}

// Bodies share one budget, held while their requests run: a body that finds no
// room waits, is read once a held request ends, or is refused at its deadline.
TEST_F(TransportTest, BodiesShareOneBudgetWhileTheirRequestsAreHeld) {
  // Both cases use the same three bodies and differ in what ends the wait: the held call
  // finishing, or the deadline of the waiting body.
  struct Case {
    const char* name;
    std::chrono::milliseconds body_timeout;
    bool release_held;
    unsigned status;
    const char* answer_has;
  };
  const Case cases[] = {
      {"read once the held call ends", 20s, true, 200u, R"("result":{})"},
      {"refused at the body deadline", 300ms, false, 503u, "the server's 0 KiB for request bodies"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions limits;
    // The held body has 514 bytes and the ping 260. Either fits into 700 alone, but together they
    // need 774, so the second must wait.
    limits.body_budget = 700;
    limits.body_timeout = c.body_timeout;
    start({}, limits);
    RawClient setup(port());
    const std::string id = initialize(setup);
    // Held by the hook, it keeps its 500 bytes counted.
    const std::string held = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"hold","arguments":{"pad":")" +
                             std::string(420, 'x') + "\"}}}";
    // The held call and the waiting ping use separate connections, so what holds the ping back is
    // the shared budget and not the order of requests on one connection.
    RawClient holder(port());
    holder.send(post(held, session_header(id)));
    auto done = take_held();
    ASSERT_TRUE(done);
    const std::string ping = R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{"pad":")" + std::string(200, 'y') + "\"}}";
    RawClient waiting(port());
    waiting.send(post(ping, session_header(id)));
    for (const auto end = std::chrono::steady_clock::now() + 20s;
         server_->waiting_bodies() == 0 && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(server_->waiting_bodies(), 1u) << "the second body waits while the first is held";
    // Only the held call counts as pending. The waiting body has not become a request yet and has
    // reached no handler.
    EXPECT_EQ(server_->pending_answers(), 1u);
    if (c.release_held) done(Value::object());
    const auto answer = waiting.read();
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // The refusal names the budget in whole KiB, and 700 bytes round down to 0, hence the odd text
    // in the second case.
    EXPECT_NE(answer.body.find(c.answer_has), std::string::npos) << answer.body;
    EXPECT_EQ(server_->waiting_bodies(), 0u);
    if (!c.release_held) {
      EXPECT_TRUE(waiting.closed_by_server()) << "the unread body is never taken for a request";
      // In the refusal case the call is still held here and must be completed, or the read of its
      // answer below would have nothing to receive.
      done(Value::object());
    }
    EXPECT_EQ(holder.read().status, 200u);
    // Nothing is left counted: a body of the whole budget goes through again.
    RawClient after(port());
    // 60 bytes of JSON and 640 of padding make exactly 700, the whole budget. One byte still
    // counted for an earlier request would keep this body waiting.
    const std::string full = R"({"jsonrpc":"2.0","id":4,"method":"ping","params":{"pad":")" + std::string(640, 'z') + "\"}}";
    EXPECT_EQ(after.roundtrip(post(full, session_header(id))).status, 200u);
    server_->stop();
    // The next round calls `start` again, which replaces the transport before it makes a new
    // server. Dropping the stopped server first keeps its routes from outliving the transport they
    // were made for.
    server_.reset();
  }
}

// A body that gives up waiting lets the bodies queued behind it in at once, when
// they fit beside what is held, instead of leaving them to wait for the next release.
TEST_F(TransportTest, ABodyThatGivesUpWaitingLetsTheNextOneIn) {
  ServerOptions limits;
  limits.body_budget = 700;
  // Long enough for the small body to join the queue before the large one gives up, and short
  // enough to sit through.
  limits.body_timeout = 1500ms;
  start({}, limits);
  RawClient setup(port());
  const std::string id = initialize(setup);
  const auto pad = [](int n, char c) { return std::string(static_cast<std::size_t>(n), c); };
  const std::string held =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"hold","arguments":{"pad":")" + pad(420, 'x') +
      "\"}}}";
  RawClient holder(port());
  holder.send(post(held, session_header(id)));
  auto done = take_held();
  ASSERT_TRUE(done);
  const auto wait_for_waiting = [&](std::size_t n) {
    for (const auto end = std::chrono::steady_clock::now() + 20s;
         server_->waiting_bodies() < n && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(5ms);
    }
    return server_->waiting_bodies();
  };
  // Too large beside the held body: it waits, then gives up at its deadline.
  RawClient large(port());
  // This body has 620 bytes, and beside the 514 already held that makes 1134 of 700, so it cannot
  // enter while the call runs.
  large.send(post(R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{"pad":")" + pad(560, 'y') + "\"}}",
                  session_header(id)));
  ASSERT_EQ(wait_for_waiting(1), 1u);
  // Small enough to fit beside the held body, but queued behind the large one.
  RawClient small(port());
  small.send(post(R"({"jsonrpc":"2.0","id":4,"method":"ping","params":{"pad":"z"}})", session_header(id)));
  // The small body has 61 bytes and would fit at once, as 514 and 61 make 575. That it waits all
  // the same shows the queue is served in order and not overtaken.
  ASSERT_EQ(wait_for_waiting(2), 2u);
  EXPECT_EQ(large.read().status, 503u);
  // The small one is answered while the first body is still held.
  const auto answer = small.read();
  EXPECT_EQ(answer.status, 200u) << answer.body;
  // Still one pending answer, the held call: the small body got in because the large one left the
  // queue, not because budget was released.
  EXPECT_EQ(server_->pending_answers(), 1u);
  done(Value::object());
  EXPECT_EQ(holder.read().status, 200u);
}

// A session lives for half an hour: what it keeps of an `initialize` near the
// body limit must be the few bounded fields used later, not the whole message.
TEST_F(TransportTest, ASessionKeepsOnlyBoundedClientFields) {
  start();
  std::string long_name = "a";
  for (int i = 0; i < 200; ++i) long_name += "\xc3\xa9";  // the 256-byte cut falls inside a character
  // Ends up with 103 entries: "roots", "huge", a hundred small ones and one with a 200-character
  // name. Far more than the 32 that may be kept, they cover a normal, a large and an overlong
  // entry.
  Value caps = Value::object();
  caps["roots"] = Value{{"listChanged", true}};
  caps["huge"] = Value::array();
  for (int i = 0; i < 20000; ++i) caps["huge"].push_back(i);
  for (int i = 0; i < 100; ++i) caps["c" + std::to_string(i)] = Value::object();
  caps[std::string(200, 'k')] = true;
  Value pad = Value::array();
  for (int i = 0; i < 30000; ++i) pad.push_back(Value{{"p", i}});
  Value info{{"name", long_name}, {"version", std::string(5000, 'v')}, {"extra", std::string(100000, 'x')}};
  const Value params{{"protocolVersion", "2025-06-18"}, {"capabilities", caps}, {"clientInfo", info}, {"pad", pad}};
  const std::string body = Value{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", params}}.dump();
  // The body comes to more than half a megabyte but must stay below one, so that it is the
  // trimming that is tested and not the server's size limit.
  ASSERT_LT(body.size(), 1024u * 1024u);

  // Shared by both ways a client can introduce itself, so a session's `initialize` and a stateless
  // request's `_meta` are held to the same bounds.
  const auto check = [&](const Value& peer) {
    EXPECT_EQ(peer.size(), 3u) << "only protocolVersion, clientInfo, capabilities";
    EXPECT_EQ(peer["clientInfo"].size(), 2u);
    // The name is 401 bytes long: "a" and 200 characters of two bytes each. A cut at 256 would
    // leave half a character at the end, so the expected result stops one byte earlier, at 255,
    // and stays valid UTF-8.
    EXPECT_EQ(peer["clientInfo"]["name"], long_name.substr(0, 255));
    EXPECT_EQ(peer["clientInfo"]["version"], std::string(256, 'v'));
    EXPECT_EQ(peer["capabilities"]["roots"], caps["roots"]);
    EXPECT_LE(peer["capabilities"].size(), 32u);
    // With 32 of 103 entries kept, it is left open whether "huge" is among them; if it is, its
    // 20000 numbers must have been replaced by an empty object.
    if (peer["capabilities"].contains("huge")) {
      EXPECT_EQ(peer["capabilities"]["huge"], Value::object());
    }
    EXPECT_FALSE(peer["capabilities"].contains(std::string(200, 'k')));
    EXPECT_LT(peer.dump().size(), 4096u);
  };
  RawClient c(port());
  auto init = c.roundtrip(post(body));
  ASSERT_EQ(init.status, 200u) << init.body;
  const std::string sid(init.headers["Mcp-Session-Id"]);
  auto seen = c.roundtrip(post(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"peer"}})",
                               session_header(sid)));
  ASSERT_EQ(seen.status, 200u) << seen.body;
  check(seen.json()["result"]);
  EXPECT_EQ(seen.json()["result"]["protocolVersion"], "2025-06-18");

  // A request of the stateless revision names its client in `_meta`; the same bounds hold.
  Value meta = Value::object();
  meta["io.modelcontextprotocol/protocolVersion"] = "2026-07-28";
  meta["io.modelcontextprotocol/clientInfo"] = info;
  meta["io.modelcontextprotocol/clientCapabilities"] = caps;
  const Value stateless{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/call"},
                        {"params", Value{{"name", "peer"}, {"_meta", meta}}}};
  auto modern_seen = c.roundtrip(post(stateless.dump(), "MCP-Protocol-Version: 2026-07-28\r\n"));
  ASSERT_EQ(modern_seen.status, 200u) << modern_seen.body;
  Value modern_peer = modern_seen.json()["result"];
  // The transport adds `resultType` to results of the stateless revision. It is not part of the
  // peer and would break the count of three fields.
  modern_peer.erase("resultType");
  check(modern_peer);
}

// Two clients stop halfway, one inside the head and one after a single byte of a 100-byte body.
// Each must be closed by its own 200 ms deadline, and the server must still take new clients.
TEST_F(TransportTest, StalledClientsAreClosedAtTheirDeadline) {
  ServerOptions limits;
  limits.head_timeout = 200ms;
  limits.body_timeout = 200ms;
  start({}, limits);
  const auto t0 = std::chrono::steady_clock::now();
  RawClient head(port());
  head.send("POST /mcp HTTP/1.1\r\nHo");
  RawClient body(port());
  body.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{");
  EXPECT_TRUE(head.closed_by_server());
  EXPECT_TRUE(body.closed_by_server());
  // Far inside the keep-alive idle time: the stall deadlines closed them.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  RawClient fresh(port());
  EXPECT_EQ(fresh.roundtrip(post(kInitialize)).status, 200u);
}

std::string get_stream(const std::string& headers);

// Only a connection with an open request keeps its slot whatever comes: when
// every slot holds one (a call, an event stream), a newcomer is closed at once.
TEST_F(TransportTest, ConnectionsOverTheCapAreClosedAtOnce) {
  ServerOptions limits;
  limits.max_connections = 2;
  start({}, limits);
  // Both slots are going to hold an open request: `a` a running call and `b` an event stream of
  // the same session.
  RawClient a(port()), b(port());
  const auto id = initialize(a);
  a.send(post(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"hold"}})", session_header(id)));
  CallDone held = take_held();
  // The call must really be running before the newcomer connects; an idle connection could be
  // closed to make room for it.
  ASSERT_TRUE(held);
  b.send(get_stream("Accept: text/event-stream\r\n" + session_header(id)));
  EXPECT_NE(b.read_until("text/event-stream", 20s).find("200"), std::string::npos);
  RawClient over(port());
  EXPECT_TRUE(over.closed_by_server());
  EXPECT_EQ(server_->open_connections(), 2u);
  held(Value{{"content", Value::array()}});
  EXPECT_EQ(a.read().status, 200u);
}

// At the cap the oldest connection still short of a whole head makes room; a
// connection whose request got through stays, and so does the newcomer.
TEST_F(TransportTest, AFullServerClosesTheLongestIdleStrangerFirstToAdmitANewcomer) {
  // The three slots fill with a client that was served and then idles, a stranger with half a
  // head, and a stranger that sends nothing. Three newcomers then push them out: first the half
  // head, then the silent one, and the client last.
  ServerOptions limits;
  limits.max_connections = 3;
  start({}, limits);
  RawClient served(port());
  EXPECT_EQ(served.roundtrip(post(kInitialize)).status, 200u);
  RawClient oldest(port());
  oldest.send("POST /mcp HTTP/1.1\r\nHo");
  RawClient silent(port());
  // A connect can succeed before the server has accepted the connection, so the test waits for the
  // server's own count before it relies on the table being full.
  for (const auto end = std::chrono::steady_clock::now() + 20s;
       server_->open_connections() < 3 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server_->open_connections(), 3u);

  // `served` idled longest, but it is a client's: the strangers go first.
  RawClient newcomer(port());
  EXPECT_TRUE(oldest.closed_by_server());
  // Its request reaches the `/mcp` route, so the newcomer now counts as a client. Being more
  // recent than `served`, it is the one that stays when `over` arrives.
  EXPECT_EQ(newcomer.roundtrip(post(kInitialize)).status, 200u);
  RawClient next(port());
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_EQ(next.roundtrip(post(kInitialize)).status, 200u);
  // Only idle clients are left: the one idle longest makes way, so nobody is locked out.
  RawClient over(port());
  EXPECT_TRUE(served.closed_by_server());
  EXPECT_EQ(over.roundtrip(post(kInitialize)).status, 200u);
  EXPECT_EQ(newcomer.roundtrip(post(kInitialize)).status, 200u);
}

// Strangers' connections hold only their share of the slots, even ones that
// keep getting answers from a route without a credential: past it a newcomer
// takes the slot of the stranger idle longest, and a client keeps its own.
TEST_F(TransportTest, StrangersHoldOnlyTheirShareOfTheSlots) {
  ServerOptions limits;
  limits.max_connections = 4;
  // Of four slots, strangers may hold two. With the client, `first` and `second` connected, one
  // slot is free, yet `third` may not use it as an extra: `first` is closed and the count stays at
  // three.
  limits.max_stranger_connections = 2;
  start({}, limits);
  RawClient client(port());
  EXPECT_EQ(client.roundtrip(post(kInitialize)).status, 200u);
  const std::string plain = "GET /only-get HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  RawClient first(port());
  EXPECT_EQ(first.roundtrip(plain).status, 200u);
  RawClient second(port());
  EXPECT_EQ(second.roundtrip(plain).status, 200u);
  RawClient third(port());
  EXPECT_EQ(third.roundtrip(plain).status, 200u);
  EXPECT_TRUE(first.closed_by_server());
  EXPECT_EQ(server_->open_connections(), 3u) << "a slot stays free for a client";
  // `second` keeps its connection because `first` had been idle longer, and the client was not
  // considered at all.
  EXPECT_EQ(second.roundtrip(plain).status, 200u);
  EXPECT_EQ(client.roundtrip(post(kInitialize)).status, 200u);
}

TEST_F(TransportTest, RouterAnswersUnknownPathsAndMethods) {
  start();
  RawClient c(port());
  auto missing = c.roundtrip("GET /elsewhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_TRUE(missing.body.empty());
  auto wrong = c.roundtrip("POST /only-get HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(wrong.status, 405u);
  EXPECT_EQ(wrong.headers[http::field::allow], "GET");
  // A handler that throws answers 500 and the server goes on.
  EXPECT_EQ(c.roundtrip("GET /throws HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status, 500u);
  EXPECT_EQ(c.roundtrip("GET /only-get HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status, 200u);
}

// Builds a GET without a body. As in `post`, each header passed in brings its own CRLF; the one
// added here is the blank line that ends the head.
std::string get_stream(const std::string& headers) {
  return "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

TEST_F(TransportTest, OneEventStreamPerSessionUntilDelete) {
  TransportOptions quick;
  // A short interval lets two keep-alive comments arrive within a fraction of a second.
  quick.stream_heartbeat = 50ms;
  start(quick);
  RawClient setup(port());
  const auto sid = initialize(setup);
  const std::string accept = "Accept: text/event-stream\r\n";
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
    int code;
  };
  // The Accept header and the session are both checked before a stream opens, and each refusal is
  // a complete JSON-RPC error instead of an event stream.
  const Case refused[] = {
      {"accept json only", get_stream("Accept: application/json\r\n" + session_header(sid)), 406, -32000},
      {"no accept", get_stream(session_header(sid)), 406, -32000},
      {"no session", get_stream(accept), 400, -32000},
      {"unknown session", get_stream(accept + session_header("feed")), 404, -32001},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    RawClient client(port());
    auto a = client.roundtrip(c.request);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.json()["error"]["code"], c.code);
  }

  RawClient stream(port());
  stream.send(get_stream(accept + session_header(sid)));
  // Idle, the stream carries comments only; two prove they repeat.
  const std::string opened = stream.read_until(": keep-alive\n\n\r\n", 20s);
  ASSERT_NE(opened.find("HTTP/1.1 200"), std::string::npos) << opened;
  EXPECT_NE(opened.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(opened.find("Transfer-Encoding: chunked"), std::string::npos);
  const auto first = opened.find(": keep-alive");
  std::string more = opened;
  // The loop asks for a byte the stream never carries, which simply collects whatever arrives
  // within 50 ms. The search starts one past the first comment, so only a second one ends the
  // loop.
  for (const auto end = std::chrono::steady_clock::now() + 20s;
       more.find(": keep-alive", first + 1) == std::string::npos && std::chrono::steady_clock::now() < end;)
    more = stream.read_until("\x01", 50ms);
  EXPECT_NE(more.find(": keep-alive", first + 1), std::string::npos);
  EXPECT_EQ(transport_->open_streams(), 1u);

  RawClient second(port());
  auto conflict = second.roundtrip(get_stream(accept + session_header(sid)));
  // While a stream is open, a second one for the same session is refused with 409 and the first is
  // left alone.
  EXPECT_EQ(conflict.status, 409u);
  // Requests of the session still pass beside its stream.
  EXPECT_EQ(setup.roundtrip(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", session_header(sid))).status, 200u);

  EXPECT_EQ(setup.roundtrip("DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + session_header(sid) + "\r\n").status, 200u);
  // A zero-length chunk ends a chunked response properly, so the client can tell an ended session
  // from a broken connection.
  const std::string ended = stream.read_until("0\r\n\r\n", 20s);
  EXPECT_NE(ended.find("\r\n0\r\n\r\n"), std::string::npos) << "the stream ends with its last chunk";
  // Waits for text that never comes, so that the client reads on until the server closes the
  // connection.
  stream.read_until("never", 20s);
  EXPECT_TRUE(stream.saw_close());
  EXPECT_EQ(transport_->open_streams(), 0u);
}

TEST_F(TransportTest, AStreamWhoseClientLeftMakesRoomForTheNext) {
  start();
  RawClient setup(port());
  const auto sid = initialize(setup);
  const std::string request = get_stream("Accept: text/event-stream\r\n" + session_header(sid));
  {
    RawClient first(port());
    first.send(request);
    ASSERT_NE(first.read_until("\r\n\r\n", 20s).find("200"), std::string::npos);
    first.hang_up();
  }
  // Waits for the server to notice the hang-up: while the old stream is still counted, the next
  // one would be refused with 409.
  for (const auto end = std::chrono::steady_clock::now() + 20s;
       transport_->open_streams() != 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(transport_->open_streams(), 0u);
  RawClient again(port());
  again.send(request);
  EXPECT_NE(again.read_until("\r\n\r\n", 20s).find("HTTP/1.1 200"), std::string::npos);
}

TEST_F(TransportTest, StopSignalEndsSessionsAndStreams) {
  runtime::CancellationToken stop;
  TransportOptions options;
  // The options hold a copy of the token, and cancelling the local one must reach it, so copies
  // share their state.
  options.stop = stop;
  start(options);
  RawClient setup(port());
  const auto sid = initialize(setup);
  RawClient stream(port());
  stream.send(get_stream("Accept: text/event-stream\r\n" + session_header(sid)));
  ASSERT_NE(stream.read_until("\r\n\r\n", 20s).find("200"), std::string::npos);
  RawClient caller(port());
  caller.send(post(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"hold"}})", session_header(sid)));
  CallDone done = take_held();
  ASSERT_TRUE(done);
  stop.cancel();
  EXPECT_NE(stream.read_until("\r\n0\r\n\r\n", 20s).find("\r\n0\r\n\r\n"), std::string::npos);
  EXPECT_EQ(transport_->session_count(), 0u);
  // The server itself is still running and answers; only the session is gone.
  EXPECT_EQ(setup.roundtrip(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", session_header(sid))).status, 404u);
  // A call admitted before the signal still gets its answer; only the server's own stop drops it.
  EXPECT_FALSE(held_cancel_.is_cancelled());
  done(Value{{"finished", true}});
  EXPECT_EQ(caller.read().json()["result"]["finished"], true);
}

TEST_F(TransportTest, EvictionClosesTheEvictedSessionsStream) {
  TransportOptions one;
  // One session fills the table. An open stream does not protect it from eviction as a running
  // call does, so the next `initialize` succeeds and the old stream must end properly.
  one.max_sessions = 1;
  start(one);
  RawClient setup(port());
  const auto sid = initialize(setup);
  RawClient stream(port());
  stream.send(get_stream("Accept: text/event-stream\r\n" + session_header(sid)));
  ASSERT_NE(stream.read_until("\r\n\r\n", 20s).find("200"), std::string::npos);
  initialize(setup);
  EXPECT_NE(stream.read_until("\r\n0\r\n\r\n", 20s).find("\r\n0\r\n\r\n"), std::string::npos);
}

TEST_F(TransportTest, AClientThatHangsUpCancelsItsCall) {
  start();
  RawClient setup(port());
  const auto sid = initialize(setup);
  {
    RawClient caller(port());
    caller.send(post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"hold"}})", session_header(sid)));
    CallDone done = take_held();
    ASSERT_TRUE(done);
    EXPECT_FALSE(held_cancel_.is_cancelled());
    caller.hang_up();
    // Waits for the token in real time, because the server has to notice the closed connection
    // while the hook still holds the call.
    EXPECT_TRUE(held_cancel_.wait_for(20s)) << "the call is told its client went away";
    done(Value{{"late", true}});
  }
  // The session is free again: the full table can evict it.
  EXPECT_EQ(setup.roundtrip(post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", session_header(sid))).status, 200u);

  // A pipelined second request is not taken for a hang-up.
  RawClient pipelined(port());
  // Both requests leave in one write, so while the first call is held, bytes of the second already
  // wait on the connection. The server watches that connection for a hang-up and must neither
  // cancel the call because of them nor lose them.
  pipelined.send(post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"hold"}})", session_header(sid)) +
                 post(R"({"jsonrpc":"2.0","id":4,"method":"ping"})", session_header(sid)));
  CallDone done = take_held();
  ASSERT_TRUE(done);
  // Leaves time for a mistaken cancellation to show; checked at once, the token could look
  // untouched merely because nothing had happened yet.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(held_cancel_.is_cancelled());
  done(Value{{"answered", true}});
  EXPECT_EQ(pipelined.read().json()["result"]["answered"], true);
  // The ping is answered after the held call, in the order the requests were sent.
  EXPECT_EQ(pipelined.read().json()["id"], 4);
}

TEST_F(TransportTest, LaterRequestsOnAKeptConnectionHaveTheHeadDeadline) {
  ServerOptions limits;
  // Set far apart on purpose: a 400 ms pause exceeds the head deadline but not the 60 s of idling,
  // so it tells which of the two applies between requests.
  limits.head_timeout = 200ms;
  limits.keep_alive_idle = 60s;
  start({}, limits);
  RawClient idle(port());
  const auto sid = initialize(idle);
  // Idling between requests is allowed past the head deadline...
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(idle.roundtrip(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", session_header(sid))).status, 200u);
  // ...but a head, once begun, must arrive within it.
  const auto t0 = std::chrono::steady_clock::now();
  idle.send("POST /mcp HTTP/1.1\r\nHo");
  EXPECT_TRUE(idle.closed_by_server());
  // Far inside the keep-alive idle time: the head deadline closed it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
}

// Requests of the stateless revision: no session, the client named in `_meta`.
std::string modern(std::string_view method, std::string_view params_rest = "", std::string_view headers = "",
                   std::string_view meta = R"("io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientInfo":{"name":"v2","version":"2"},"io.modelcontextprotocol/clientCapabilities":{})") {
  // The comma is written only when there are other params. With "name":"echo" the params become
  // {"name":"echo","_meta":{...}}, and with none they hold `_meta` alone.
  std::string body = R"({"jsonrpc":"2.0","id":"r1","method":")" + std::string(method) + R"(","params":{)" +
                     std::string(params_rest) + (params_rest.empty() ? "" : ",") + R"("_meta":{)" + std::string(meta) +
                     "}}}";
  // The headers repeat the revision and the method of the body, because a stateless request whose
  // headers disagree with its message is refused.
  return post(body, "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: " + std::string(method) + "\r\n" +
                        std::string(headers));
}

TEST_F(TransportTest, StatelessRevisionNeedsNoSessionAndMarksItsResults) {
  start();
  RawClient c(port());
  auto discover = c.roundtrip(modern("server/discover"));
  ASSERT_EQ(discover.status, 200u) << discover.body;
  // The same identity hook serves here as for `initialize`, but its parts are placed differently:
  // the server info moves into `_meta`, and the versions are listed oldest first.
  EXPECT_EQ(discover.json()["result"], Value::parse(R"({"supportedVersions":["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"],
      "capabilities":{"tools":{}},"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"fixture","version":"1"}},
      "resultType":"complete"})"));
  // The hook returned only the tools; the cache fields and the result type are added by the
  // transport for this revision.
  EXPECT_EQ(c.roundtrip(modern("tools/list")).json()["result"],
            Value::parse(R"({"tools":[{"name":"echo"}],"ttlMs":0,"cacheScope":"private","resultType":"complete"})"));
  EXPECT_EQ(c.roundtrip(modern("prompts/list")).json()["result"],
            Value::parse(R"({"prompts":[],"ttlMs":0,"cacheScope":"private","resultType":"complete"})"));
  auto call = c.roundtrip(modern("tools/call", R"("name":"echo","arguments":{"k":1})", "Mcp-Name: echo\r\nUser-Agent: v2-agent\r\n"));
  EXPECT_EQ(call.json()["result"],
            Value::parse(R"({"arguments":{"k":1},"agent":"v2-agent","client":"v2","resultType":"complete"})"));
  // `ping` and `initialize` exist only under the session rules, so here they are unknown methods
  // with -32601.
  EXPECT_EQ(c.roundtrip(modern("ping")).json()["error"], Value::parse(R"({"code":-32601,"message":"ping"})"));
  EXPECT_EQ(c.roundtrip(modern("initialize")).json()["error"]["code"], -32601);
  // A notification of the revision needs no session either.
  EXPECT_EQ(c.roundtrip(post(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"r1"}})",
                             "MCP-Protocol-Version: 2026-07-28\r\n"))
                .status,
            202u);
  // None of the requests above, not even the refused `initialize`, may have left a session behind.
  EXPECT_EQ(transport_->session_count(), 0u);
  // Without the revision's `_meta` the old rules hold: listen is unknown there.
  RawClient legacy(port());
  const auto sid = initialize(legacy);
  auto listen = legacy.roundtrip(post(R"({"jsonrpc":"2.0","id":1,"method":"subscriptions/listen","params":{}})", session_header(sid)));
  EXPECT_EQ(listen.json()["error"], Value::parse(R"({"code":-32601,"message":"subscriptions/listen"})"));
}

TEST_F(TransportTest, StatelessRequestsWithBadMetaOrHeadersAreRefused) {
  start();
  const std::string good_meta =
      R"("io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientInfo":{"name":"v2","version":"2"},"io.modelcontextprotocol/clientCapabilities":{})";
  // Two kinds of refusal: wrong `_meta` fields are an error in the params, answered with 200 and
  // -32602, while headers that contradict the body, or a version header that is absent, give 400
  // and -32020.
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
    int code;
    const char* message;  // null: not checked
  };
  const Case cases[] = {
      {"meta without client fields", modern("tools/list", "", "", R"("io.modelcontextprotocol/protocolVersion":"2026-07-28")"),
       200, -32602,
       "request _meta is missing or has malformed required fields: io.modelcontextprotocol/clientInfo, "
       "io.modelcontextprotocol/clientCapabilities"},
      {"client info without version",
       modern("tools/list", "", "",
              R"("io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientInfo":{"name":"v2"},"io.modelcontextprotocol/clientCapabilities":{})"),
       200, -32602, "request _meta is missing or has malformed required fields: io.modelcontextprotocol/clientInfo"},
      {"capabilities not an object",
       modern("tools/list", "", "",
              R"("io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientInfo":{"name":"v2","version":"2"},"io.modelcontextprotocol/clientCapabilities":[])"),
       200, -32602, "request _meta is missing or has malformed required fields: io.modelcontextprotocol/clientCapabilities"},
      {"version header disagrees",
       post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{)" + good_meta + "}}}",
            "MCP-Protocol-Version: 2025-11-25\r\n"),
       400, -32020, nullptr},
      {"no version header", post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{)" + good_meta + "}}}"),
       400, -32020, nullptr},
      {"method header disagrees",
       post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{)" + good_meta + "}}}",
            "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: tools/call\r\n"),
       400, -32020, nullptr},
      {"name header disagrees", modern("tools/call", R"("name":"echo")", "Mcp-Name: other\r\n"), 400, -32020, nullptr},
      // An older revision named in `_meta` keeps the session rules.
      {"older revision in meta",
       post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25"}}})"),
       400, -32000, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port());
    auto a = client.roundtrip(c.request);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.json()["error"]["code"], c.code) << a.body;
    // The message is compared only where it lists the faulty `_meta` fields, which must name just
    // those at fault: two in the first case, one in the next two.
    if (c.message) {
      EXPECT_EQ(a.json()["error"]["message"], c.message);
    }
  }
}

TEST_F(TransportTest, ListenAcknowledgesThenStaysOpenUntilTheServerEnds) {
  runtime::CancellationToken stop;
  TransportOptions options;
  options.stop = stop;
  start(options);
  RawClient c(port());
  c.send(modern("subscriptions/listen", R"("notifications":{"toolsListChanged":true})"));
  // The response head ends with CRLF pairs and contains no two newlines in a row, so the first
  // match is the end of the first event and the acknowledgement is complete.
  const std::string ack = c.read_until("\n\n", 20s);
  ASSERT_NE(ack.find("HTTP/1.1 200"), std::string::npos) << ack;
  EXPECT_NE(ack.find("Content-Type: text/event-stream"), std::string::npos);
  // The client asked for tool list changes, but the acknowledged set is empty: the stream opens
  // without promising any notification. The subscription id is the id of the request, "r1".
  EXPECT_NE(ack.find(R"(data: {"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":"r1"},"notifications":{}}})"),
            std::string::npos)
      << ack;
  EXPECT_EQ(transport_->open_streams(), 1u);
  stop.cancel();
  // Ending the subscription finally answers the request: a normal result with id "r1" is sent as
  // the last event, followed by the closing chunk.
  const std::string closing = c.read_until("\r\n0\r\n\r\n", 20s);
  EXPECT_NE(closing.find(R"({"jsonrpc":"2.0","id":"r1","result":{"_meta":{"io.modelcontextprotocol/subscriptionId":"r1"},"resultType":"complete"}})"),
            std::string::npos)
      << closing;
  EXPECT_NE(closing.find("\r\n0\r\n\r\n"), std::string::npos);
}

TEST(ListenerTest, BindsLoopbackOnlyAndRefusesAPortInUse) {
  auto listener = Listener::bind(0);
  const auto port = listener.port();
  EXPECT_EQ(listener.local_endpoint().address().to_string(), "127.0.0.1");
  // The first listener still holds the port, so binding it again must fail at once instead of
  // sharing it.
  EXPECT_THROW(Listener::bind(port), boost::system::system_error);
  auto server = Server::serve(std::move(listener), Router{});
  EXPECT_THROW(RawClient(port, "127.0.0.2"), boost::system::system_error);
  EXPECT_THROW(RawClient(port, "::1"), boost::system::system_error);
  EXPECT_NO_THROW(RawClient(port, "127.0.0.1"));
  server->stop();
}

TEST(ServerHandlers, AHandlerStillMakingItsAnswerHoldsUpNoOtherRequest) {
  // A handler that takes its time on its thread (as a refusal that parses a
  // statement or writes a history row does) against requests beside it.
  std::promise<void> release;
  // Both slow handlers wait on the same result, which a plain future does not allow; each can be
  // released by the one `set_value` below.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocked{0};
  Router router;
  router.add(Route{"/slow", {}, nullptr, [&, released](Request, Reply reply) {
                     ++blocked;
                     // Bounded, so that a test failing before the release does not leave the
                     // handler threads blocked for good.
                     released.wait_for(20s);
                     reply(plain_status(200));
                   }});
  router.add(Route{"/quick", {}, nullptr, [](Request, Reply reply) { reply(plain_status(202)); }});
  ServerOptions options;
  // One thread more than the two slow requests occupy, so exactly one is left to serve the quick
  // ones.
  options.handler_threads = 3;
  auto server = Server::serve(Listener::bind(0), std::move(router), options);
  const std::string slow = "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string quick = "GET /quick HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  RawClient a(server->port()), b(server->port());
  a.send(slow);
  b.send(slow);
  for (const auto end = std::chrono::steady_clock::now() + 20s; blocked < 2 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(blocked.load(), 2) << "two handlers run at once";
  // With two handlers held, others are still read, handled and answered.
  for (int i = 0; i < 3; ++i) {
    RawClient c(server->port());
    EXPECT_EQ(c.roundtrip(quick).status, 202u) << i;
  }
  // Only the two slow requests are still unanswered; the three quick ones have left nothing
  // behind.
  EXPECT_EQ(server->pending_answers(), 2u);
  release.set_value();
  EXPECT_EQ(a.read().status, 200u);
  EXPECT_EQ(b.read().status, 200u);
  server->stop();
}

}  // namespace
}  // namespace quorvelin::support::mcp

// Copilot's session tokens on an injected clock, and the GitHub device login
// through the headless driver, against the scripted peer.
#include <gtest/gtest.h>

#include <thread>

#include "base/error/app_error.h"
#include "providers/ai/copilot/copilot_oauth.h"
#include "providers/ai/copilot/copilot_provider.h"
#include "support/ai_wire_server.h"
#include "support/child_process.h"
#include "support/headless_client.h"
#include "support/test_env.h"

namespace quorvelin::providers::ai {
namespace {

using lib::AppError;
using testing::AiWireServer;
using testing::AiWireSuite;

// Checks the session-token cache of CopilotProvider in process and the device login through the
// driver, with scripted HTTP answers on the other side. A test queues its answers first, makes the
// call, then reads the request log to see what was sent. In the session tests, expiry times are
// built from this constant and the provider reads the same manual clock, so a token ages only when
// a test advances it. The device-login tests share one peer and one driver for the whole suite,
// and their waits run in real time.
constexpr std::int64_t kNow = 1'800'000'000;  // the injected wall clock, Unix seconds

class CopilotSessions : public AiWireSuite {
 protected:
  // The peer is shared between tests, so its script and request log are emptied here; otherwise
  // exchanges() would count requests of the test before. The clock has to stand at kNow because
  // token_answer() computes its expiry from that value.
  void SetUp() override {
    server_->reset();
    clock_.set_system_now(runtime::SystemTime(std::chrono::seconds(kNow)));
  }
  // Each call gives a provider with nothing cached, so its first request has to exchange the OAuth
  // token. The provider keeps a bare pointer to clock_, which works because tests hold providers
  // as locals that die before the fixture. The host in the second endpoint field comes back in the
  // text of the 403 refusal.
  std::unique_ptr<CopilotProvider> provider() {
    CopilotProvider::Options o;
    o.oauth_token = "gho_user";
    o.api_base = server_->url() + "/copilot";
    o.endpoints = {server_->url() + "/copilot_internal/v2/token", "github.example"};
    o.clock = &clock_;
    return std::make_unique<CopilotProvider>(o);
  }
  // The expiry is an absolute Unix time: 1800 gives 1800001800, and a negative argument gives a
  // token that has already expired. refresh_in stays at 1 although tests expect a token to serve
  // for almost 25 minutes, so a provider that took its renewal time from that field would fail
  // them.
  static Json token_answer(std::int64_t expires_in, const std::string& token = "s1") {
    return {{"match", "/copilot_internal"},
            {"status", 200},
            {"body", Json{{"token", token}, {"expires_at", kNow + expires_in}, {"refresh_in", 1}}.dump()}};
  }
  // Covers each reason to drop an entry: c is switched off, d has no flag, and 7 is not a string.
  // The id a appears twice on purpose, since duplicates are expected to survive. The answer
  // repeats, so one script entry serves several listings.
  static Json models_answer() {
    return {{"match", "/copilot/models"},
            {"status", 200},
            {"repeat", true},
            {"body", R"({"data":[{"id":"b","model_picker_enabled":true},{"id":"a","model_picker_enabled":true},)"
                     R"({"id":"c","model_picker_enabled":false},{"id":"d"},{"id":7,"model_picker_enabled":true},)"
                     R"({"id":"a","model_picker_enabled":true}]})"}};
  }
  // Counts the token exchanges since the last reset of the peer; each comparison adds 0 or 1.
  static int exchanges() {
    int n = 0;
    for (const auto& r : server_->requests()) n += r["path"] == "/copilot_internal/v2/token";
    return n;
  }
  // Built anew with the fixture for each test, so an advance in one test does not reach the next.
  runtime::ManualClock clock_;
};

TEST_F(CopilotSessions, ATokenServesUntilItsMarginAndModelsAreFilteredAndSorted) {
  runtime::CancellationToken none;
  auto p = provider();
  // The second token has another name, so the last request can show which of the two was used.
  server_->script(Json::array({token_answer(30 * 60), models_answer(), token_answer(30 * 60, "s2")}));
  EXPECT_EQ(p->list_models(none), (std::vector<std::string>{"a", "a", "b"}));
  // After 1499 s the 1800 s token has 301 s left, one more than the margin, and is still served
  // from the cache. Two seconds later 299 s are left and the next call must exchange again.
  clock_.advance(std::chrono::minutes(25) - std::chrono::seconds(1));
  p->list_models(none);
  EXPECT_EQ(exchanges(), 1);
  clock_.advance(std::chrono::seconds(2));  // now within 300 s of expiry
  p->list_models(none);
  EXPECT_EQ(exchanges(), 2);
  auto reqs = server_->requests();
  bool bearer_s2 = false;
  // Headers are logged as name and value pairs. The last request is the model listing, so finding
  // s2 there proves that the new token was used and not merely fetched.
  for (const auto& h : reqs.back()["headers"]) bearer_s2 |= h == Json::array({"Authorization", "Bearer s2"});
  EXPECT_TRUE(bearer_s2);

  // Exactly the margin, or already expired: used once, then exchanged again.
  for (std::int64_t life : {300, 10, -50}) {
    SCOPED_TRACE(life);
    server_->reset();
    // A new provider for each lifetime, because the earlier one still holds a cached token.
    auto q = provider();
    server_->script(Json::array({token_answer(life), models_answer(), token_answer(3600)}));
    // The first listing uses the token it has just received, however short its life; the second
    // finds it stale and exchanges again. The 300 case fixes the boundary: a token with exactly
    // 300 s left already counts as stale.
    q->list_models(none);
    q->list_models(none);
    EXPECT_EQ(exchanges(), 2);
  }
}

TEST_F(CopilotSessions, ExchangeRefusalsAndTheHeadersOfEachRequest) {
  runtime::CancellationToken none;
  struct Case {
    int status;
    std::string body;
    std::string code;
    std::string message;
  };
  // 401 and 403 have fixed texts that leave the body out, other error statuses quote status and
  // body, and a 200 whose JSON lacks a usable expires_at is a decoding error. The last two rows
  // share status 200, so their trace lines look the same and the message tells them apart.
  const Case cases[] = {
      {401, "", "AI_012", "GitHub OAuth token rejected — please sign in again"},
      {403, "", "AI_013", "GitHub Copilot subscription required — sign up at github.example/features/copilot"},
      {500, "x", "AI_003", "Copilot session-token exchange failed (500 Internal Server Error): x"},
      {200, R"({"token":"s"})", "AI_003", "error decoding response body: missing field `expires_at`"},
      {200, R"({"token":"s","expires_at":"soon"})", "AI_003",
       "error decoding response body: invalid type for `expires_at`, expected i64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server_->reset();
    server_->script(Json::array({{{"match", "/copilot_internal"}, {"status", c.status}, {"body", c.body}}}));
    std::vector<AssistantStreamEvent> events;
    try {
      provider()->stream({{"user", "hi", std::nullopt}}, "m", {}, [&](AssistantStreamEvent e) { events.push_back(e); },
                         none);
      // Not fatal, so the remaining rows still run.
      ADD_FAILURE() << "no failure";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.message(), c.message);
    }
    // The exchange comes before the chat request, so when it is refused the callback must not have
    // run at all.
    EXPECT_TRUE(events.empty());
  }

  // A rejected token in the connection test: reported, no probe sent.
  server_->reset();
  server_->script(Json::array({{{"match", "/copilot_internal"}, {"status", 401}, {"body", ""}}}));
  auto result = provider()->test_connection(none);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "GitHub OAuth token rejected — please sign in again");
  EXPECT_EQ(server_->requests().size(), 1u);

  // Header order of the exchange and of a chat request.
  server_->reset();
  server_->script(Json::array({token_answer(3600), {{"match", "/copilot/chat"}, {"status", 200}, {"body", "data: [DONE]\n"}}}));
  provider()->stream({{"user", "hi", std::nullopt}}, "m", {}, [](AssistantStreamEvent) {}, none);
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Turns the logged pairs into "Name: value" strings in the order they were sent, leaving out
  // three headers that these expectations do not cover. Names are compared with their exact case.
  auto named = [](const Json& req) {
    std::vector<std::string> out;
    for (const auto& h : req["headers"]) {
      std::string n = h[0];
      if (n != "Host" && n != "Content-Length" && n != "Accept-Encoding") out.push_back(n + ": " + h[1].get<std::string>());
    }
    return out;
  };
  // The exchange sends the OAuth token under the "token" scheme; the chat request below sends the
  // session token s1 under "Bearer". Swapping the two credentials would show up here.
  EXPECT_EQ(named(reqs[0]), (std::vector<std::string>{"Authorization: token gho_user", "Accept: application/json",
                                                       "User-Agent: GitHubCopilotChat/0.20.0",
                                                       "Editor-Version: vscode/1.95.0",
                                                       "Editor-Plugin-Version: copilot-chat/0.20.0"}));
  EXPECT_EQ(named(reqs[1]), (std::vector<std::string>{"Authorization: Bearer s1", "Content-Type: application/json",
                                                       "User-Agent: GitHubCopilotChat/0.20.0",
                                                       "Editor-Version: vscode/1.95.0",
                                                       "Editor-Plugin-Version: copilot-chat/0.20.0"}));
}

TEST_F(CopilotSessions, A401OnCompleteDropsTheTokenButOneOnAStreamDoesNot) {
  runtime::CancellationToken none;
  auto p = provider();
  // The second token answer stands after both chat answers but is needed before the second of
  // them. This works because each entry names the path it is meant for, so a token request does
  // not consume a chat answer.
  server_->script(Json::array({token_answer(3600), {{"match", "/copilot/chat"}, {"status", 401}, {"body", "stale"}},
                               {{"match", "/copilot/chat"}, {"status", 401}, {"body", "again"}}, token_answer(3600),
                               models_answer()}));
  try {
    // The 401 is reported to the caller and not retried, but it empties the cache, so the stream
    // below has to exchange first.
    p->complete({{"user", "hi", std::nullopt}}, "m", {}, none);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "AI_003");
    EXPECT_EQ(e.message(), "Request failed (401 Unauthorized): stale");
  }
  try {
    p->stream({{"user", "hi", std::nullopt}}, "m", {}, [](AssistantStreamEvent) {}, none);
    ADD_FAILURE();
  } catch (const AppError& e) {
    // The same HTTP status gives AI_005 here and AI_003 above: the code depends on the operation,
    // not on the status alone.
    EXPECT_EQ(e.code(), "AI_005");
    EXPECT_EQ(e.message(), "Stream request failed: again");
  }
  EXPECT_EQ(exchanges(), 2);  // the complete's 401 emptied the cache; the stream's did not
  // Works with the token of the second exchange, which shows that the stream's 401 left it in the
  // cache.
  p->list_models(none);
  EXPECT_EQ(exchanges(), 2);
}

TEST_F(CopilotSessions, TwoFirstCallsShareOneExchange) {
  runtime::CancellationToken none;
  auto p = provider();
  // The 53-byte body goes out in pieces of ten with pauses of 40 ms, so the exchange lasts long
  // enough for the second thread to arrive while the first still waits. With a quick answer the
  // calls could run one after the other and the test would prove nothing about sharing.
  Json slow = token_answer(3600);
  slow["split_every"] = 10;
  slow["delay_ms"] = 40;
  server_->script(Json::array({slow, models_answer()}));
  std::thread a([&] { p->list_models(none); });
  std::thread b([&] { p->list_models(none); });
  a.join();
  b.join();
  EXPECT_EQ(exchanges(), 1);
}

TEST_F(CopilotSessions, ThePollGivesUpAfterTheDeadlineOnTheInjectedClock) {
  // The answer names no path and repeats, so the login stays pending for as long as it is polled
  // and only the deadline can end it.
  server_->script(Json::array({{{"status", 200}, {"repeat", true}, {"body", R"({"error":"authorization_pending"})"}}}));
  copilot::DeviceLoginOptions options;
  options.web_base = server_->url();
  options.client_id = "Iv1.0123456789abcdef";
  options.clock = &clock_;
  // Waits in real time for three requests before moving the clock, so the deadline passes in the
  // middle of polling and not before it starts. The jump of 601 s takes no real time.
  std::thread mover([&] {
    while (server_->requests().size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    clock_.advance(std::chrono::seconds(601));
  });
  try {
    copilot::poll_for_token(options, "dc", 0, runtime::CancellationToken());
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "Device code expired before authorization completed");
  }
  // Reached both after a normal return and after the caught error. The thread uses clock_ by
  // reference, and destroying a std::thread that is still joinable would end the process.
  mover.join();
}

// Runs the login through a driver process. Starting it once for the suite saves time but means
// that scripts and request logs carry over, so a test that counts requests must reset the peer
// first, as poll() does.
class DeviceLogin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new AiWireServer();
    data_ = new testing::TempDir();
    // The peer has to exist before this line, because its URL goes into the driver's environment
    // and sends the login there instead of to GitHub.
    driver_ = new testing::HeadlessClient(data_->path(),
                                          {"QUORVELIN_GITHUB_WEB_BASE=" + server_->url(),
                                           "QUORVELIN_GITHUB_OAUTH_CLIENT_ID=Iv1.0123456789abcdef"});
  }
  // The driver goes first, since it uses both the data directory and the peer.
  static void TearDownTestSuite() {
    delete driver_;
    delete data_;
    delete server_;
  }
  // The reset leaves only this poll's requests in the log, so a test has to read them before it
  // polls again. An interval of 0 keeps pending answers from costing real time.
  static testing::DriverAnswer poll(const Json& answers, std::uint64_t interval = 0) {
    server_->reset();
    server_->script(answers);
    return driver_->call("assistant_copilot_poll_authorization", {{"deviceCode", "dc-1"}, {"intervalSecs", interval}});
  }
  static AiWireServer* server_;
  static testing::TempDir* data_;
  static testing::HeadlessClient* driver_;
};
AiWireServer* DeviceLogin::server_ = nullptr;
testing::TempDir* DeviceLogin::data_ = nullptr;
testing::HeadlessClient* DeviceLogin::driver_ = nullptr;

// Builds any reply, not only one with a token: pending answers, errors and the start of the flow
// come from here too. No path is named, so the replies are played in list order.
Json token(int status, const std::string& body) { return {{"status", status}, {"body", body}}; }

TEST_F(DeviceLogin, StartReturnsTheFiveKeysInOrder) {
  // The fields arrive out of order and with an extra one, so passing the peer's JSON straight
  // through would fail the check below.
  server_->script(Json::array({token(200, R"({"interval":5,"user_code":"AB-CD","extra":1,"device_code":"dc",)"
                                          R"("verification_uri":"https://github.example/login/device","expires_in":900})")}));
  auto answer = driver_->call("assistant_copilot_start_device_flow");
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  // Compared as text, because equality of parsed values could hide a wrong key order.
  EXPECT_EQ(answer.value.dump(),
            R"({"device_code":"dc","user_code":"AB-CD","verification_uri":"https://github.example/login/device","expires_in":900,"interval":5})");
  auto req = server_->requests().back();
  EXPECT_EQ(req["path"], "/login/device/code");
  EXPECT_EQ(req["body"], "client_id=Iv1.0123456789abcdef&scope=read%3Auser");

  // An error status, a missing field and a number out of range. A negative lifetime is refused and
  // not wrapped into a huge unsigned value.
  const std::pair<Json, const char*> bad[] = {
      {token(404, "x"), "Device flow start failed (404 Not Found): x"},
      {token(200, R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":9})"),
       "error decoding response body: missing field `interval`"},
      {token(200, R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":-1,"interval":5})"),
       "error decoding response body: invalid value for `expires_in`, expected a non-negative integer"},
  };
  for (const auto& [reply, message] : bad) {
    server_->script(Json::array({reply}));
    // The failure happens in the driver process, so it comes back as an answer with code and
    // message and not as an exception.
    auto a = driver_->call("assistant_copilot_start_device_flow");
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.value["code"], "AI_003");
    EXPECT_EQ(a.value["message"], message);
  }
}

TEST_F(DeviceLogin, PollOutcomes) {
  auto pending = token(200, R"({"error":"authorization_pending"})");
  // Two pending answers and then the token, so exactly three requests must follow.
  auto a = poll(Json::array({pending, pending, token(200, R"({"access_token":"gho_ok","token_type":"bearer"})")}));
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value, "gho_ok");
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["path"], "/login/oauth/access_token");
  // The body is form-encoded, so each colon of the grant type is sent as %3A.
  EXPECT_EQ(reqs[0]["body"],
            "client_id=Iv1.0123456789abcdef&device_code=dc-1&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");

  struct Case {
    Json answers;
    const char* code;
    const char* message;
  };
  // The first row has status 400 and still gives the expiry text, so the error field is read
  // whatever the status. A null description counts as empty, which leaves the dash with nothing
  // after it.
  const Case cases[] = {
      {Json::array({token(400, R"({"error":"expired_token"})")}), "AI_003", "Device code expired — please try again"},
      {Json::array({token(200, R"({"error":"access_denied"})")}), "AI_002", "GitHub authorization was denied"},
      {Json::array({token(200, R"({"error":"e","error_description":"d"})")}), "AI_003", "OAuth error: e — d"},
      {Json::array({token(200, R"({"error":"e","error_description":null})")}), "AI_003", "OAuth error: e — "},
      {Json::array({token(200, "{}")}), "AI_003", "OAuth response missing both access_token and error"},
      {Json::array({token(200, "[1]")}), "AI_003", "error decoding response body: invalid type, expected an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = poll(c.answers);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value["code"], c.code);
    EXPECT_EQ(r.value["message"], c.message);
  }

  // A token wins over an error in the same answer.
  auto both = poll(Json::array({token(200, R"({"access_token":"gho_b","error":"slow_down"})")}));
  EXPECT_EQ(both.value, "gho_b");

  // slow_down with an interval makes the next wait that long.
  auto started = std::chrono::steady_clock::now();
  // poll() passes interval 0, so the wait of one second can only come from the slow_down answer.
  auto slowed = poll(Json::array({token(200, R"({"error":"slow_down","interval":1})"), token(200, R"({"access_token":"gho_s"})")}));
  EXPECT_EQ(slowed.value, "gho_s");
  // The bound lies 50 ms under the second to allow for timer tolerance.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(950));

  // Arguments are checked before anything is sent.
  auto missing = driver_->call("assistant_copilot_poll_authorization", {{"deviceCode", "x"}});
  ASSERT_FALSE(missing.ok);
  // Searching the whole dump finds the argument's name wherever the error carries it.
  EXPECT_NE(missing.value.dump().find("intervalSecs"), std::string::npos);
}

// GitHub's own device-login client, against the same script, asks the same paths
// with the same fields and gets the same token.
TEST_F(DeviceLogin, TheOfficialClientAgrees) {
  const auto peer = std::filesystem::path(QV_SOURCE_DIR) / "tests/peers/ai-wire";
  // Without the node package the test fails on CI and is skipped elsewhere, so a broken CI setup
  // cannot pass unnoticed. Both macros return from the test.
  if (!std::filesystem::exists(peer / "node_modules/@octokit/auth-oauth-device")) {
    if (testing::running_in_ci()) FAIL() << "the official clients are not installed (scripts/install-node-peers.sh)";
    GTEST_SKIP() << "official clients not installed";
  }
  testing::TempDir scratch;
  testing::ChildOptions child;
  child.argv = {testing::find_program("node"), (peer / "device_check.mjs").string(), server_->url()};
  auto result = testing::run_child(child, scratch.path());
  ASSERT_EQ(result.status, 0) << result.err;
  Json theirs = Json::parse(result.out);

  // Drops the requests of the node client, so the log read at the end holds only the driver's.
  server_->reset();
  auto reply = [](const Json& body) { return Json{{"status", 200}, {"body", body.dump()}}; };
  server_->script(Json::array({reply({{"device_code", "dc"}, {"user_code", "AB-CD"},
                                      {"verification_uri", "https://github.example/login/device"},
                                      {"expires_in", 900}, {"interval", 0}}),
                               reply({{"error", "authorization_pending"}}), reply({{"error", "authorization_pending"}}),
                               reply({{"access_token", "gho_ok"}, {"token_type", "bearer"}, {"scope", "read:user"}})}));
  auto start = driver_->call("assistant_copilot_start_device_flow");
  ASSERT_TRUE(start.ok) << start.value.dump();
  EXPECT_EQ(start.value["user_code"], theirs["user_code"]);
  // Passes on the code and interval that the start returned, as a real caller would; the scripted
  // interval of 0 avoids waiting.
  auto token = driver_->call("assistant_copilot_poll_authorization",
                             {{"deviceCode", start.value["device_code"]}, {"intervalSecs", start.value["interval"]}});
  ASSERT_TRUE(token.ok) << token.value.dump();
  EXPECT_EQ(token.value, theirs["token"]);
  // Reduces each request to its path and the names of its form fields, in order. Values are left
  // out of the comparison.
  Json ours = Json::array();
  for (const auto& r : server_->requests()) {
    Json keys = Json::array();
    std::string body = r["body"];
    // For "client_id=I&scope=r" the first & is at 11, which gives client_id; the search resumes at
    // 12, finds no further & and ends after scope. An empty body gives an empty list.
    for (std::size_t at = 0; at < body.size();) {
      auto amp = body.find('&', at);
      auto pair = body.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
      keys.push_back(pair.substr(0, pair.find('=')));
      if (amp == std::string::npos) break;
      at = amp + 1;
    }
    ours.push_back({{"path", r["path"]}, {"keys", keys}});
  }
  // Compares arrays, so the number and order of the requests count as well as their contents.
  EXPECT_EQ(ours, theirs["requests"]);
}

}  // namespace
}  // namespace quorvelin::providers::ai

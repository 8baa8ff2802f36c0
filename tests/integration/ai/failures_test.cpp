// How the providers fail: each HTTP outcome gives its code and its exact text, a
// stream stops cleanly on cancel, and a bad header is never sent.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/error/app_error.h"
#include "providers/ai/anthropic/anthropic_provider.h"
#include "providers/ai/google/gemini_provider.h"
#include "providers/ai/ollama/ollama_provider.h"
#include "providers/ai/openai/openai_provider.h"
#include "support/ai_wire_server.h"
#include "support/test_env.h"

namespace quorvelin::providers::ai {
namespace {

using lib::AppError;
using lib::ErrorCode;
using testing::AiWireServer;
using testing::AiWireSuite;

// Turns a provider's AppError into a pair of code and message that can be compared with the exact
// expected text. Tests that use the fixture script one reply on the shared peer, make one call
// through failure_of and check the pair, and where it matters also the events delivered before the
// failure or the requests sent. Timeouts, truncated bodies and cancellation are provoked through
// the script's timing and length settings. The TLS test stands outside the fixture because it
// needs a server of its own and changes the process environment.
struct Outcome {
  std::string code;
  std::string message;
};

// Catches AppError only, so another exception type escapes and GoogleTest reports it. A call that
// succeeds gives "none", which then shows up as a readable mismatch against the expected code.
Outcome failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return {e.code(), e.message()};
  }
  return {"none", ""};
}

class AiFailures : public AiWireSuite {
 protected:

  // Each call builds its own HTTP client, so a test can shorten the read limit or change the key
  // without affecting the others.
  std::shared_ptr<OpenAiCompatibleProvider> openai(std::chrono::milliseconds read = kReadLimit,
                                                   std::string key = "k") const {
    OpenAiCompatibleProvider::Options o;
    o.api_key = std::move(key);
    o.base_url = server_->url() + "/v1";
    o.default_base_url = "https://api.openai.com/v1";
    o.client = build_http_client(kConnectLimit, read);
    return std::make_shared<OpenAiCompatibleProvider>(o);
  }
  // Queues a single reply; entries in extra are added or replace those set here. The reason phrase
  // is a dummy, yet the tests expect texts such as "401 Unauthorized", so providers must take the
  // phrase from the status number and not from the reply.
  static void answer(int status, const std::string& body, Json extra = Json::object()) {
    Json r = {{"status", status}, {"reason", "X"}, {"body", body}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    server_->script(Json::array({r}));
  }
};

std::vector<ChatMessage> hello() { return {{"user", "hi", std::nullopt}}; }

TEST_F(AiFailures, StatusesAndBodiesOfEachOperation) {
  auto p = openai();
  runtime::CancellationToken none;
  AnthropicProvider anthropic({"k", server_->url(), nullptr, nullptr});
  GeminiProvider gemini({"k", server_->url() + "/v1beta", nullptr, nullptr});
  OllamaProvider ollama({server_->url(), nullptr, nullptr});
  auto sink = [](AssistantStreamEvent) {};
  struct Case {
    const char* name;
    int status;
    const char* body;
    std::function<void()> call;
    const char* code;
    const char* message;
  };
  // The code depends on provider and operation: a 401 on complete is AI_002 for OpenAI and
  // Anthropic but AI_003 for Gemini, and on an OpenAI stream it is AI_005. The Ollama model
  // listing leaves the body out of its text, which the word "ignored" would expose. The callables
  // capture the providers by reference and run only in the loop below.
  const Case cases[] = {
      {"openai complete 401", 401, "bad key", [&] { p->complete(hello(), "m", {}, none); }, "AI_002",
       "Authentication failed: bad key"},
      {"openai complete 429", 429, "slow", [&] { p->complete(hello(), "m", {}, none); }, "AI_003",
       "Request failed (429 Too Many Requests): slow"},
      {"openai complete not json", 200, "<html>", [&] { p->complete(hello(), "m", {}, none); }, "AI_003",
       "error decoding response body: expected value at line 1 column 1"},
      {"openai stream 401", 401, "nope", [&] { p->stream(hello(), "m", {}, sink, none); }, "AI_005",
       "Stream request failed: nope"},
      {"openai models 500", 500, "down", [&] { p->list_models(none); }, "AI_003", "Failed to list models: down"},
      {"anthropic complete 401", 401, "k?", [&] { anthropic.complete(hello(), "m", {}, none); }, "AI_002",
       "Authentication failed: k?"},
      {"anthropic models 403", 403, "no", [&] { anthropic.list_models(none); }, "AI_003",
       "Failed to list Anthropic models: no"},
      {"gemini complete 401", 401, "x", [&] { gemini.complete(hello(), "gemini-x", {}, none); }, "AI_003",
       "Request failed (401 Unauthorized): x"},
      {"gemini models 404", 404, "y", [&] { gemini.list_models(none); }, "AI_003", "List models failed (404 Not Found): y"},
      {"ollama complete 500", 500, "z", [&] { ollama.complete(hello(), "m", {}, none); }, "AI_003", "Request failed: z"},
      {"ollama models 404", 404, "ignored", [&] { ollama.list_models(none); }, "AI_003",
       "List models failed (404 Not Found)"},
      {"ollama stream 500", 500, "w", [&] { ollama.stream(hello(), "m", {}, sink, none); }, "AI_005",
       "Stream request failed: w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.status, c.body);
    auto out = failure_of(c.call);
    EXPECT_EQ(out.code, c.code);
    EXPECT_EQ(out.message, c.message);
  }
}

TEST_F(AiFailures, SuccessfulRepliesReadTheirFields) {
  runtime::CancellationToken none;
  auto p = openai();
  // Null content reads as empty text and null usage as counts of zero, not as missing usage. The
  // reply names no model, so the requested one is reported.
  answer(200, R"({"choices":[{"message":{"content":null}}],"usage":null})");
  auto c = p->complete(hello(), "asked", 10, none);
  EXPECT_EQ(c.content, "");
  EXPECT_EQ(c.model, "asked");
  ASSERT_TRUE(c.usage);
  EXPECT_EQ(c.usage->total_tokens, 0u);
  // Compared as text, so the order of the keys counts too.
  EXPECT_EQ(server_->requests().back()["body"], R"({"model":"asked","messages":[{"role":"user","content":"hi"}],"max_tokens":10})");

  // The entry without an id is skipped and the service's order is kept, unlike the sorted list
  // that Copilot returns.
  answer(200, R"({"data":[{"id":"b"},{"object":"x"},{"id":"a"}]})");
  EXPECT_EQ(p->list_models(none), (std::vector<std::string>{"b", "a"}));

  GeminiProvider gemini({"k", server_->url() + "/v1beta", nullptr, nullptr});
  // The "models/" prefix is removed first, then only names starting with "gemini" stay. So
  // embedding-1 is dropped, "models/" leaves nothing and is dropped too, and gemini-raw passes
  // without ever having had the prefix.
  answer(200, R"({"models":[{"name":"models/gemini-pro"},{"name":"models/embedding-1"},{"name":"gemini-raw"},{"name":"models/"}]})");
  EXPECT_EQ(gemini.list_models(none), (std::vector<std::string>{"gemini-pro", "gemini-raw"}));

  OllamaProvider ollama({server_->url(), nullptr, nullptr});
  answer(200, R"({"models":[{"name":"a"},{"size":1},{"name":"b"}]})");
  EXPECT_EQ(ollama.list_models(none), (std::vector<std::string>{"a", "b"}));
}

TEST_F(AiFailures, ConnectionTests) {
  runtime::CancellationToken none;
  auto p = openai();
  answer(500, std::string(1000, 'e'));
  auto r = p->test_connection(none);
  EXPECT_FALSE(r.success);
  ASSERT_TRUE(r.error);
  // The limit covers the whole text: the prefix up to the colon and space takes 32 characters, so
  // 168 of the 1000 letters remain.
  EXPECT_EQ(r.error->size(), 200u);
  EXPECT_EQ(r.error->rfind("HTTP 500 Internal Server Error: eee", 0), 0u);

  // Success follows from the status alone; an empty body is fine.
  answer(204, "");
  r = p->test_connection(none);
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(r.error);

  // Nobody listens on a port that was free a moment ago.
  int closed = testing::free_loopback_port();
  OllamaProvider nowhere({"http://127.0.0.1:" + std::to_string(closed), nullptr, nullptr});
  r = nowhere.test_connection(none);
  EXPECT_FALSE(r.success);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->rfind("Could not connect: ", 0), 0u) << *r.error;
  // The reason for the failure is given, but without the request URL.
  EXPECT_EQ(r.error->find("127.0.0.1:" + std::to_string(closed) + "/api"), std::string::npos);
}

TEST_F(AiFailures, ReadLimitCutAndStreamReportedErrors) {
  runtime::CancellationToken none;
  std::vector<AssistantStreamEvent> events;
  auto sink = [&](AssistantStreamEvent e) { events.push_back(std::move(e)); };

  // Accepted and never answered: the read limit (short here) gives up.
  server_->script(Json::array({{{"hang", true}}}));
  // The 400 ms limit keeps the test short; with the default limit it would wait far longer for a
  // peer that never answers.
  auto out = failure_of([&] { openai(std::chrono::milliseconds(400))->stream(hello(), "m", {}, sink, none); });
  EXPECT_EQ(out.code, "AI_005");
  EXPECT_EQ(out.message.rfind("Timed out: ", 0), 0u) << out.message;

  // A body cut in the middle: the events so far stay, nothing closes the turn.
  events.clear();
  std::string body = "data: {\"choices\":[{\"delta\":{\"content\":\"partial\"}}]}\n\ndata: {\"choices\"";
  // Announces 1000 bytes but closes after the few it has. The first event is complete and gets
  // delivered; the second is cut inside its JSON and must not be.
  answer(200, body, {{"length", 1000}, {"close_after", body.size()}});
  out = failure_of([&] { openai()->stream(hello(), "m", {}, sink, none); });
  EXPECT_EQ(out.code, "AI_005");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<domain::assistant::event::Delta>(events[0]));

  // The service's own error inside the stream fails the turn, with no done.
  events.clear();
  // The HTTP status is 200, so the failure can only be seen by reading the stream. The service's
  // message becomes the error text as it stands.
  answer(200, "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n");
  AnthropicProvider anthropic({"k", server_->url(), nullptr, nullptr});
  out = failure_of([&] { anthropic.stream(hello(), "m", {}, sink, none); });
  EXPECT_EQ(out.code, "AI_005");
  EXPECT_EQ(out.message, "Overloaded");
  EXPECT_TRUE(events.empty());
}

TEST_F(AiFailures, AKeyWithALineBreakIsNeverSent) {
  runtime::CancellationToken none;
  // CR LF ends a header line, so sent as it is this key would add a second header to the request.
  auto p = openai(kReadLimit, "sk-1\r\nX-Injected: yes");
  auto out = failure_of([&] { p->complete(hello(), "m", {}, none); });
  EXPECT_EQ(out.code, "AI_003");
  // Error texts may be shown or logged, so the key must not appear in them.
  EXPECT_EQ(out.message.find("sk-1"), std::string::npos);
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(AiFailures, CancelStopsAStreamAndNoEventFollows) {
  std::string body;
  for (int i = 0; i < 50; ++i) body += "data: {\"choices\":[{\"delta\":{\"content\":\"t\"}}]}\n\n";
  // An event has 47 bytes and a piece 48, so about one event arrives every 100 ms. The full body
  // of 2350 bytes would take nearly five seconds, which is why ending within three shows that the
  // stream really stopped early.
  answer(200, body, {{"split_every", 48}, {"delay_ms", 100}, {"framing", "chunked"}});
  runtime::CancellationToken cancel;
  std::atomic<int> seen{0};
  std::atomic<bool> cancelled{false};
  std::atomic<int> after{0};
  auto started = std::chrono::steady_clock::now();
  // Waits for two events, so the cancel falls in the middle of a running stream and not before its
  // start.
  std::thread stopper([&] {
    while (seen.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel.cancel();
    // Set only once cancel() has returned. An event delivered while the cancel is still under way
    // is therefore not counted as late.
    cancelled = true;
  });
  auto out = failure_of([&] {
    openai()->stream(hello(), "m", {}, [&](AssistantStreamEvent) {
      if (cancelled) ++after;
      ++seen;
    }, cancel);
  });
  stopper.join();
  EXPECT_EQ(out.code, "AI_005");
  EXPECT_EQ(after.load(), 0);
  // Leaves room for events already on their way, yet stays far below the 50 in the body.
  EXPECT_LT(seen.load(), 10);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

// Over TLS the service's certificate is checked against OpenSSL's trust, which
// SSL_CERT_FILE replaces: without the test CA the connection is refused.
TEST(AiTls, TrustComesFromSslCertFile) {
  AiWireServer server(/*tls=*/true);
  const char* saved = std::getenv("SSL_CERT_FILE");
  // Copied because the pointer from getenv may no longer be valid once the environment changes.
  std::string restore = saved != nullptr ? saved : "";
  server.script(Json::array({{{"status", 200}, {"body", "data: {\"choices\":[{\"delta\":{\"content\":\"secure\"}}]}\n\ndata: [DONE]\n"}}}));
  OpenAiCompatibleProvider::Options o;
  o.api_key = "k";
  o.base_url = server.url() + "/v1";
  OpenAiCompatibleProvider provider(o);
  std::string text;
  provider.stream(hello(), "m", {}, [&](AssistantStreamEvent e) {
    if (auto* d = std::get_if<domain::assistant::event::Delta>(&e)) text += d->content;
  }, runtime::CancellationToken());
  EXPECT_EQ(text, "secure");

  // The provider that has just succeeded is used again, so the missing trust has to take effect on
  // its next connection and not only when a provider is built.
  unsetenv("SSL_CERT_FILE");
  auto out = failure_of([&] { provider.stream(hello(), "m", {}, [](AssistantStreamEvent) {}, runtime::CancellationToken()); });
  // Put back before the checks, so tests that run later in this process find the variable as it
  // was.
  if (!restore.empty()) setenv("SSL_CERT_FILE", restore.c_str(), 1);
  EXPECT_EQ(out.code, "AI_005");
  EXPECT_EQ(out.message.rfind("Could not connect: ", 0), 0u) << out.message;
}

}  // namespace
}  // namespace quorvelin::providers::ai

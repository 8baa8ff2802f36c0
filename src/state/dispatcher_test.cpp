/*
 * Drives a Dispatcher over a table of small commands and checks the exact answer each call
 * produces. invoke runs a command on a detached thread, or, for one added with add_sync, before it
 * returns; the answer lands in a RecordingResponder, whose wait() hands it over to the test
 * thread. The fixture's call() wraps that path for a single call, while tests that need their own
 * table or spawner build the Dispatcher themselves.
 */
#include "base/dispatcher/dispatcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "base/error/app_error.h"
#include "state/services.h"

namespace quorvelin::lib {
namespace {

// `kind` records which of the responder's three methods was called, so a test can tell a
// structured error (Err) from a plain text one (Text).
struct Answer {
  enum Kind { None, Ok, Err, Text } kind = None;
  std::string body;
};

// Written by a worker thread and read by the test thread, so both sides go through `mu_`.
class RecordingResponder : public CallResponder {
 public:
  void resolve(const std::string& r) override { set({Answer::Ok, r}); }
  void reject(const std::string& e) override { set({Answer::Err, e}); }
  void reject_text(const std::string& t) override { set({Answer::Text, t}); }

  // The predicate makes this return at once when the answer came first. There is no time-out: a
  // call that is not answered shows up as a hang.
  Answer wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return answers_ > 0; });
    return answer_;
  }
  // Does not block, so it can show whether an answer is already there at a given moment.
  int answers() {
    std::scoped_lock lock(mu_);
    return answers_;
  }

 private:
  // The answer and the count change under one lock, so a waiter that sees `answers_ > 0` also sees
  // the whole answer. A second answer would replace the first and raise the count to 2.
  void set(Answer a) {
    std::scoped_lock lock(mu_);
    answer_ = std::move(a);
    ++answers_;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  Answer answer_;
  int answers_ = 0;
};

class NullEvents : public EventEmitter {
 public:
  void emit(std::string_view, const Json&) override {}
};

// The thread is detached and nothing joins it, so whatever a command captures by reference must
// live until its answer has been waited for.
Spawner thread_spawner() {
  return [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
}

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    table_.add("echo_text", [](Invocation& call) {
      auto text = call.required<std::string>("text");
      // An absent or null `times` counts as 1. The 16-bit type sets the accepted range, 0 to
      // 65535, which the argument tests step over on both sides.
      auto times = call.optional<std::uint16_t>("times").value_or(1);
      std::string out;
      for (int i = 0; i < times; ++i) out += text;
      return Json(out);
    });
    table_.add("needs_services", [](Invocation& call) {
      // Called for its check alone, and before `x` is read: the order decides which failure is
      // reported when both are missing.
      call.services();
      return Json(call.required<std::string>("x"));
    });
    table_.add("nothing", [](Invocation&) { return Json(); });
    table_.add("fails", [](Invocation&) -> Json {
      throw AppError::from_code(ErrorCode::CONN_002).with_context("connection_id", "c1");
    });
    table_.add_sync("app_get_version", [](Invocation&) { return Json("0.14.1"); });
  }

  // `state` is taken by value because the event sink is filled in here; a test passes only the
  // part of the state it is about.
  Answer call(std::string_view name, CallArgs args, ManagedState state = {}) {
    state.events = std::make_shared<NullEvents>();
    Dispatcher d(table_, state, thread_spawner());
    auto responder = std::make_shared<RecordingResponder>();
    EXPECT_TRUE(d.invoke(name, std::move(args), responder));
    return responder->wait();
  }

  CommandTable table_;
};

TEST_F(DispatcherTest, NamesMatchByteForByte) {
  Dispatcher d(table_, {}, thread_spawner());
  // Each name misses "echo_text" in one way: letter case, a trailing or leading blank, a shortened
  // name, an extra letter, or nothing at all. Folding, trimming or prefix matching in the lookup
  // would make one of them succeed.
  for (std::string_view name : {"Echo_text", "echo_text ", " echo_text", "echo", "echo_textx", ""}) {
    SCOPED_TRACE(std::string(name));
    EXPECT_FALSE(d.invoke(name, Json::object(), std::make_shared<RecordingResponder>()));
  }
  EXPECT_EQ(Dispatcher::not_found_text("Echo_text"), "Command Echo_text not found");
}

// Bad arguments are answered through reject_text, not reject, and the text names both the argument
// and the command. An array payload gives the same text as an object without the key, while a
// bytes payload has a text of its own. 70000 and -1 are integers, so they fail as an invalid value
// for u16 rather than as an invalid type.
TEST_F(DispatcherTest, ArgumentFailuresUseTheEnvelope) {
  struct Case {
    const char* name;
    CallArgs args;
    std::string want;
  } cases[] = {
      {"missing", Json::object(), "invalid args `text` for command `echo_text`: command echo_text missing required key text"},
      {"not an object", Json::array(), "invalid args `text` for command `echo_text`: command echo_text missing required key text"},
      {"required null", Json{{"text", nullptr}},
       "invalid args `text` for command `echo_text`: invalid type: null, expected a string"},
      {"wrong type", Json{{"text", 5}}, "invalid args `text` for command `echo_text`: invalid type: integer `5`, expected a string"},
      {"out of range", Json{{"text", "a"}, {"times", 70000}},
       "invalid args `times` for command `echo_text`: invalid value: integer `70000`, expected u16"},
      {"negative", Json{{"text", "a"}, {"times", -1}},
       "invalid args `times` for command `echo_text`: invalid value: integer `-1`, expected u16"},
      {"bytes", std::vector<std::uint8_t>{1, 2},
       "invalid args `text` for command `echo_text`: command echo_text expected a value for key text but the IPC call used a bytes payload"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call("echo_text", c.args);
    EXPECT_EQ(a.kind, Answer::Text);
    EXPECT_EQ(a.body, c.want);
  }
}

TEST_F(DispatcherTest, OptionalNullIsAbsentAndExtraKeysAreIgnored) {
  // With `times` null the text is repeated once. The expected body keeps its quotes because
  // results are answered as JSON text, not as the bare string.
  auto a = call("echo_text", Json{{"text", "ab"}, {"times", nullptr}, {"unknown", 1}});
  EXPECT_EQ(a.kind, Answer::Ok);
  EXPECT_EQ(a.body, R"("ab")");
  auto b = call("echo_text", Json{{"text", "ab"}, {"times", 2}});
  EXPECT_EQ(b.body, R"("abab")");
}

// A default-built Json is answered as "null". The thrown AppError goes through reject as a JSON
// object; the command supplies just the code and the context, and the message and category come
// with the code.
TEST_F(DispatcherTest, BodyResultsAndErrors) {
  EXPECT_EQ(call("nothing", Json::object()).body, "null");
  auto err = call("fails", Json::object());
  EXPECT_EQ(err.kind, Answer::Err);
  EXPECT_EQ(err.body,
            R"({"code":"CONN_002","message":"Connection not found","context":{"connection_id":"c1"},"category":"CONNECTION"})");
}

TEST_F(DispatcherTest, MissingManagedStateIsReportedBeforeArguments) {
  // Neither the services nor `x` are given, so both reads in the body would fail; the text shows
  // that the services were asked for first.
  auto a = call("needs_services", Json::object());
  EXPECT_EQ(a.kind, Answer::Text);
  EXPECT_EQ(a.body,
            "state not managed for field `services` on command `needs_services`. You must call `.manage()` before "
            "using this command");
  ManagedState state;
  // An empty Services is enough, since the command reads no member of it.
  state.services = std::make_shared<Services>();
  EXPECT_EQ(call("needs_services", Json{{"x", "y"}}, state).body, R"("y")");
}

// The bytes payload does no harm here because the command reads no argument. answers() is checked
// before wait(), as wait() would hide an answer that came late.
TEST_F(DispatcherTest, SyncCommandAnswersBeforeInvokeReturnsEvenWithBytes) {
  ManagedState state;
  state.events = std::make_shared<NullEvents>();
  // A spawner that never runs anything proves the sync path does not use it.
  Dispatcher d(table_, state, [](std::function<void()>) { FAIL() << "sync command was spawned"; });
  auto responder = std::make_shared<RecordingResponder>();
  ASSERT_TRUE(d.invoke("app_get_version", std::vector<std::uint8_t>{9}, responder));
  EXPECT_EQ(responder->answers(), 1);
  EXPECT_EQ(responder->wait().body, R"("0.14.1")");
}

TEST_F(DispatcherTest, SlowCallsRunConcurrently) {
  // The bodies hold the latch by reference; waiting for both answers below keeps it alive until
  // neither body needs it.
  std::latch both_started(2);
  CommandTable table;
  table.add("slow", [&](Invocation&) {
    both_started.arrive_and_wait();  // deadlocks if the second call waits for the first
    return Json(true);
  });
  ManagedState state;
  state.events = std::make_shared<NullEvents>();
  Dispatcher d(std::move(table), state, thread_spawner());
  auto r1 = std::make_shared<RecordingResponder>();
  auto r2 = std::make_shared<RecordingResponder>();
  d.invoke("slow", Json::object(), r1);
  d.invoke("slow", Json::object(), r2);
  EXPECT_EQ(r1->wait().body, "true");
  EXPECT_EQ(r2->wait().body, "true");
}

TEST_F(DispatcherTest, UnserialisableResultIsAnsweredAsText) {
  CommandTable table;
  // The body returns normally. The bytes 0xff and 0xfe cannot occur in UTF-8, so the failure comes
  // only when the result is turned into JSON text, and the caller must still get an answer.
  table.add("bad_utf8", [](Invocation&) { return Json(std::string("\xff\xfe")); });
  ManagedState state;
  state.events = std::make_shared<NullEvents>();
  Dispatcher d(std::move(table), state, thread_spawner());
  auto r = std::make_shared<RecordingResponder>();
  d.invoke("bad_utf8", Json::object(), r);
  auto a = r->wait();
  EXPECT_EQ(a.kind, Answer::Text);
  EXPECT_NE(a.body.find("invalid UTF-8"), std::string::npos) << a.body;
}

}  // namespace
}  // namespace quorvelin::lib

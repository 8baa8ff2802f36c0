// The update, feedback and promotion clients against a scripted stand-in for the
// maker's service on loopback, and the three commands through the headless driver.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/error/app_error.h"
#include "services/feedback/feedback_http_client.h"
#include "services/promo/promo_client.h"
#include "services/updates/updates_http_client.h"
#include "support/child_process.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

using Json = nlohmann::ordered_json;

// Drives the update, feedback and promotion clients over real loopback HTTP against a Python child
// process, so status handling, decoding and request bodies are checked end to end. A test writes
// the answers it wants to control_ as one JSON object keyed by path, makes the client call, then
// reads back from log_ what arrived. base_ is usable only after SetUp has read the child's port,
// so each client is built inside a test body. The last two tests start the headless binary
// instead, feed it commands as JSON lines on stdin and match the replies by id.
class MakerServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control_ = dir_ / "control.json";
    log_ = dir_ / "requests.log";
    // Written before the child starts, so the path it is given already names a file. The empty
    // braces make a null Json, so no path is scripted yet.
    script({});
    auto port_file = dir_ / "port";
    ChildOptions options;
    options.argv = {find_program("python3"), std::string(QV_SOURCE_DIR) + "/tests/integration/maker/maker_stub.py",
                    port_file.string(), control_.string(), log_.string()};
    ASSERT_FALSE(options.argv[0].empty()) << "python3 is needed for the service stand-in";
    stub_ = std::make_unique<ChildProcess>(options, dir_.path());
    // Polls every 10 ms for up to 20 seconds. The loop reports nothing itself on a timeout: the
    // read below then fails, port_ stays 0, and the assertion after it prints the child's stderr.
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !std::filesystem::exists(port_file) && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream(port_file) >> port_;
    ASSERT_GT(port_, 0) << stub_->stderr_text();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    // stub_ is null when SetUp stopped at the python3 check, because gtest still runs TearDown
    // after a fatal failure in SetUp.
    if (stub_) stub_->signal(SIGKILL);
  }
  // Replaces the whole script: opening the stream truncates the file, so paths from an earlier
  // call are gone. The temporary stream closes at the end of the statement, so the text is written
  // out before the next request is made.
  void script(const Json& control) { std::ofstream(control_) << control.dump(); }
  // Scripts this one path and drops any other. For example, status 201 for /v1/feedback/app writes
  // {"/v1/feedback/app":{"status":201,"body":""}}.
  void answer(const std::string& path, int status, const std::string& body = "") {
    script({{path, {{"status", status}, {"body", body}}}});
  }
  // Rereads the log from its start, one JSON object per line, so the result covers the requests
  // logged so far and not just the latest one. A log that cannot be opened gives an empty vector.
  std::vector<Json> requests() const {
    std::ifstream in(log_);
    std::vector<Json> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(Json::parse(line));
    return out;
  }
  // Returns a copy of the error so the caller can inspect it after the throw. Other exception
  // types pass through; when nothing is thrown the test is marked failed and SYS_010 is only a
  // value to return.
  static lib::AppError failure_of(const std::function<void()>& call) {
    try {
      call();
    } catch (const lib::AppError& e) {
      return e;
    }
    ADD_FAILURE() << "no AppError";
    return lib::AppError::from_code(lib::ErrorCode::SYS_010);
  }

  // Declared first and so destroyed last: the child process object goes before the directory that
  // holds its files.
  TempDir dir_;
  std::filesystem::path control_, log_;
  std::unique_ptr<ChildProcess> stub_;
  int port_ = 0;
  std::string base_;
};

TEST_F(MakerServicesTest, UpdateCheckSendsTheFormEncodedVersionAndDecodes) {
  // The extra member "more" must not disturb decoding; the three known members come back without
  // it.
  answer("/v1/updates/behind", 200,
         R"({"latest_version":"1.5.0","latest_pub_date":"2026-12-01","versions_behind":2,"more":true})");
  services::updates::UpdatesHttpClient client(base_);
  auto behind = client.get_behind("1.4.2 beta+1");
  EXPECT_EQ(behind.to_json().dump(), R"({"latest_version":"1.5.0","latest_pub_date":"2026-12-01","versions_behind":2})");
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "GET");
  // In form encoding a space becomes "+", so a literal plus has to travel as %2B: "1.4.2 beta+1"
  // is sent as 1.4.2+beta%2B1. A bare plus would be read back as a space.
  EXPECT_EQ(sent[0]["query"], "current=1.4.2+beta%2B1");
  EXPECT_EQ(sent[0]["body"], "");
}

TEST_F(MakerServicesTest, UpdateCheckFailuresCarryStatusOrDetail) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* context_key;
    // Null where only the presence of the entry is checked, which leaves the wording of the
    // decoding detail free.
    const char* context_value;
  };
  // Anything but a 200 is reported by status, even the 202 whose body would decode. A 200 with an
  // unusable body is reported by detail: 2.0 is refused because it is a fraction in JSON, and
  // 9223372036854775808 is one more than a signed 64-bit integer holds.
  const Case cases[] = {
      {"no content", 204, "", "status", "204"},
      {"not modified", 304, "", "status", "304"},
      {"server error", 503, "{}", "status", "503"},
      {"moved", 301, "", "status", "301"},
      {"accepted", 202, R"({"latest_version":"1","latest_pub_date":"d","versions_behind":1})", "status", "202"},
      {"not json", 200, "<html>", "detail", nullptr},
      {"fraction", 200, R"({"latest_version":"1","latest_pub_date":"d","versions_behind":2.0})", "detail", nullptr},
      {"too large", 200, R"({"latest_version":"1","latest_pub_date":"d","versions_behind":9223372036854775808})",
       "detail", nullptr},
      {"text count", 200, R"({"latest_version":"1","latest_pub_date":"d","versions_behind":"2"})", "detail", nullptr},
      {"missing member", 200, R"({"latest_version":"1","versions_behind":2})", "detail", nullptr},
  };
  services::updates::UpdatesHttpClient client(base_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer("/v1/updates/behind", c.status, c.body);
    auto error = failure_of([&] { client.get_behind("0.14.1"); });
    EXPECT_EQ(error.code(), "UPD_001");
    EXPECT_EQ(error.message(), "Could not check for newer versions");
    ASSERT_TRUE(error.context());
    // The two kinds of context exclude each other: a status failure carries no detail and a
    // decoding failure carries no status.
    EXPECT_EQ(error.context()->size(), 1u);
    auto value = error.context_value(c.context_key);
    ASSERT_TRUE(value);
    if (c.context_value != nullptr) {
      EXPECT_EQ(*value, c.context_value);
    }
  }
  // The count is signed and passes through as sent, and the client does not insist that its
  // argument look like a version.
  answer("/v1/updates/behind", 200, R"({"latest_version":"1","latest_pub_date":"d","versions_behind":-4})");
  EXPECT_EQ(client.get_behind("x").versions_behind, -4);
}

TEST_F(MakerServicesTest, UnreachableServiceIsDetail) {
  services::updates::UpdatesHttpClient updates("http://127.0.0.1:" + std::to_string(free_loopback_port()));
  // No HTTP answer arrives, so there is no status to report and the failure goes under "detail".
  auto error = failure_of([&] { updates.get_behind("1"); });
  EXPECT_EQ(error.code(), "UPD_001");
  EXPECT_TRUE(error.context_value("detail"));
  services::feedback::FeedbackHttpClient feedback("http://127.0.0.1:" + std::to_string(free_loopback_port()));
  auto fb = failure_of([&] { feedback.submit({}); });
  EXPECT_EQ(fb.code(), "FBK_001");
  EXPECT_TRUE(fb.context_value("detail"));
}

TEST_F(MakerServicesTest, FeedbackPostsJsonAndAcceptsOnlyTheSuccessStatuses) {
  services::feedback::FeedbackPayload payload;
  payload.kind = services::feedback::FeedbackKind::Idea;
  payload.message = "more themes";
  services::feedback::FeedbackHttpClient client(base_);
  for (int status : {200, 201, 202, 204}) {
    SCOPED_TRACE(status);
    answer("/v1/feedback/app", status);
    EXPECT_NO_THROW(client.submit(payload));
  }
  // Read before the failing statuses are tried, so the log holds just the four accepted posts.
  auto sent = requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0]["method"], "POST");
  EXPECT_EQ(sent[0]["content_type"], "application/json");
  EXPECT_EQ(sent[0]["body"], R"({"kind":"idea","message":"more themes"})");
  // 203 is refused although it is a 2xx status: the client accepts a fixed set, not a range.
  for (int status : {203, 302, 400, 500}) {
    SCOPED_TRACE(status);
    answer("/v1/feedback/app", status);
    auto error = failure_of([&] { client.submit(payload); });
    EXPECT_EQ(error.code(), "FBK_001");
    EXPECT_EQ(error.message(), "Could not submit feedback");
    EXPECT_EQ(error.context_value("status"), std::to_string(status));
  }
}

TEST_F(MakerServicesTest, PromotionGivesNothingForEveryProblem) {
  Json good = {{"active", true}, {"endsAt", "2027-01-01T00:00:00Z"}, {"campaignId", "c1"},
               {"url", "https://quorvelin.io/x"}, {"headline", "New release"}, {"ctaLabel", "See"}};
  services::promo::PromoClient client(base_, "quorvelin.io");
  // A good answer is fetched first, so the empty results below come from the scripted problem and
  // not from the payload or the host.
  answer("/v1/promo", 200, good.dump());
  auto promo = client.fetch();
  ASSERT_TRUE(promo);
  // endsAt arrives as an RFC 3339 time and leaves as Unix seconds: 2027-01-01T00:00:00Z is
  // 1798761600. "active" is not passed on.
  EXPECT_EQ(promo->to_json().dump(),
            R"({"campaignId":"c1","headline":"New release","ctaLabel":"See","url":"https://quorvelin.io/x","endsAt":1798761600})");
  struct Case {
    const char* name;
    Json control;
  };
  // The redirect target and the 500 both carry the body that was accepted above, so only the
  // status can be what makes the result empty.
  const Case cases[] = {
      {"redirect to a valid answer", {{"/v1/promo", {{"status", 301}, {"location", "/v2"}}},
                                      {"/v2", {{"status", 200}, {"body", good.dump()}}}}},
      {"204", {{"/v1/promo", {{"status", 204}}}}},
      {"500", {{"/v1/promo", {{"status", 500}, {"body", good.dump()}}}}},
      {"bad json", {{"/v1/promo", {{"status", 200}, {"body", "{\"active\":"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.control);
    EXPECT_FALSE(client.fetch());
  }
  EXPECT_EQ(requests().back()["path"], "/v1/promo");
}

TEST_F(MakerServicesTest, StalledPromotionEndsWithinItsTimeout) {
  script({{"/v1/promo", {{"stall", true}}}});
  services::promo::PromoClient client(base_, "quorvelin.io");
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.fetch());
  // A generous ceiling for the test, not the client's own timeout. It fails a fetch that returns
  // too late; the steady clock keeps changes of the system time out of the measurement.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(MakerServicesTest, CommandsReachTheServiceThroughTheHeadlessDriver) {
  // All three paths go into one script, because another call to script() would drop the earlier
  // ones.
  script({{"/v1/updates/behind",
           {{"status", 200}, {"body", R"({"latest_version":"1.5.0","latest_pub_date":"d","versions_behind":3})"}}},
          {"/v1/feedback/app", {{"status", 201}}},
          {"/v1/promo", {{"status", 200}, {"body", R"({"active":false})"}}}});
  ChildOptions options;
  options.argv = {QV_HEADLESS_BIN};
  // The base ends in a slash on purpose: the requests must still arrive at paths such as
  // /v1/feedback/app, without a doubled slash.
  options.env = {{"XDG_DATA_HOME", (dir_ / "data").string()}, {"QUORVELIN_API_BASE", base_ + "/"},
                 {"ASAN_OPTIONS", "detect_leaks=0"}};
  options.stdin_text =
      R"({"id":1,"cmd":"updates_get_behind","args":{"current":"0.14.1"}})" "\n"
      R"({"id":2,"cmd":"feedback_submit","args":{"payload":{"kind":"bug","message":"m","diagnostics":{"appVersion":"0.14.1","os":"Linux","arch":"x86_64"}}}})" "\n"
      R"({"id":3,"cmd":"feedback_submit","args":{"payload":{"kind":"feature","message":"m"}}})" "\n"
      R"({"id":4,"cmd":"promo_get"})" "\n";
  auto result = run_child(options, dir_.path());
  ASSERT_EQ(result.status, 0) << result.err;
  // Keyed by id, so the checks do not depend on the order in which the replies are printed.
  std::map<int, Json> answers;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    auto j = Json::parse(line);
    answers[j["id"].get<int>()] = j;
  }
  EXPECT_EQ(answers[1]["ok"].dump(), R"({"latest_version":"1.5.0","latest_pub_date":"d","versions_behind":3})");
  // A success without a value is an "ok" member that is null. contains() has to come first, since
  // operator[] on a missing member would insert a null and hide its absence.
  EXPECT_TRUE(answers[2].contains("ok") && answers[2]["ok"].is_null()) << answers[2].dump();
  EXPECT_EQ(answers[3]["err"],
            "invalid args `payload` for command `feedback_submit`: unknown variant `feature`, expected one of `bug`, "
            "`idea`, `other`");
  EXPECT_TRUE(answers[4]["ok"].is_null());
  int feedback_posts = 0;
  for (const auto& r : requests()) {
    if (r["path"] == "/v1/feedback/app") {
      ++feedback_posts;
      EXPECT_EQ(r["body"], R"({"kind":"bug","message":"m","diagnostics":{"appVersion":"0.14.1","os":"Linux","arch":"x86_64"}})");
    }
  }
  EXPECT_EQ(feedback_posts, 1);  // the refused payload never left the application
}

TEST_F(MakerServicesTest, BaseAddressAndSiteHostComeFromTheSettings) {
  script({{"/v1/updates/behind",
           {{"status", 200}, {"body", R"({"latest_version":"2.0.0","latest_pub_date":"d","versions_behind":7})"}}},
          {"/v1/promo",
           {{"status", 200},
            {"body", Json{{"active", true}, {"endsAt", "2027-01-01T00:00:00Z"}, {"url", "https://promo.example/x"},
                          {"headline", "h"}, {"ctaLabel", "c"}}
                         .dump()}}}});
  // Runs the headless binary to its end and returns its replies by id. Both calls share one data
  // directory, so what the first process stores is there for the second.
  auto run = [&](const std::string& input) {
    ChildOptions options;
    options.argv = {QV_HEADLESS_BIN};
    options.env = {{"XDG_DATA_HOME", (dir_ / "data").string()}, {"QUORVELIN_API_BASE", ""},
                   {"QUORVELIN_SITE_HOST", ""}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    options.stdin_text = input;
    auto result = run_child(options, dir_.path());
    EXPECT_EQ(result.status, 0) << result.err;
    std::map<int, Json> answers;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
      // Parsing without exceptions turns a line that is not JSON into a discarded value, which
      // is_object() then filters out.
      auto j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("id")) answers[j["id"].get<int>()] = j;
    }
    return answers;
  };
  auto set = run(Json{{"id", 1}, {"cmd", "settings_set"}, {"args", {{"key", "maker.api_base"}, {"value", base_ + "/"}}}}
                     .dump() + "\n" +
                 Json{{"id", 2}, {"cmd", "settings_set"}, {"args", {{"key", "maker.site_host"}, {"value", "Promo.Example"}}}}
                     .dump() + "\n");
  ASSERT_TRUE(set[1].contains("ok")) << set[1].dump();
  ASSERT_TRUE(set[2].contains("ok")) << set[2].dump();
  auto answers = run(R"({"id":1,"cmd":"updates_get_behind","args":{"current":"1"}})" "\n"
                     R"({"id":2,"cmd":"promo_get"})" "\n");
  EXPECT_EQ(answers[1]["ok"]["versions_behind"], 7) << answers[1].dump();
  // The host was stored as "Promo.Example" while the address has it in lower case, so the
  // comparison must ignore case; otherwise the promotion would be dropped and this would be null.
  EXPECT_EQ(answers[2]["ok"]["url"], "https://promo.example/x") << answers[2].dump();
}

}  // namespace
}  // namespace quorvelin::testing

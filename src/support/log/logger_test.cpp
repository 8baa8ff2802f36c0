#include "support/log/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "base/error/app_error.h"
#include "support/log/span.h"
#include "support/test_env.h"

namespace quorvelin::support::log {
namespace {

const Logger kLog{"quorvelin::support::log_test"};

// Captures the process log for one test and restores standard error afterwards.
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    log_to_sink(std::make_shared<spdlog::sinks::ostream_sink_st>(out_));
    set_level(Level::Trace);
  }
  void TearDown() override {
    set_level(Level::Info);
    log_to_stderr();
  }
  std::vector<std::string> lines() {
    flush();
    std::vector<std::string> result;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }
  std::string text() {
    flush();
    return out_.str();
  }

  std::ostringstream out_;
};

TEST_F(LogCapture, WritesOneLineInTheFixedFormat) {
  kLog.info("started {} workers", 4);
  const auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      got[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z info quorvelin::support::log_test: started 4 workers)")))
      << got[0];
}

TEST_F(LogCapture, RedactsEveryPathToTheOutput) {
  kLog.warn("connect failed for {}", "postgres://app:hunter2@db:5432/x");
  spdlog::error("raw spdlog call with password=hunter2");
  {
    Span span("connect", "quorvelin::support::log_test", {{"url", "redis://hunter2@cache"}});
    kLog.info("inside");
  }
  const std::string all = text();
  EXPECT_EQ(all.find("hunter2"), std::string::npos) << all;
  EXPECT_NE(all.find("postgres://app:***@db:5432/x"), std::string::npos) << all;
  EXPECT_NE(all.find("password=***"), std::string::npos) << all;
  EXPECT_NE(all.find("connect{url=redis://***@cache}: inside"), std::string::npos) << all;
}

TEST_F(LogCapture, SpansNameTheChainAndReportTheirDuration) {
  {
    Span outer("import", "quorvelin::services::import", {{"file", "a.csv"}, {"rows", 3}});
    {
      Span inner("batch", "quorvelin::services::import");
      inner.record("n", 1);
      kLog.debug("step");
    }
    outer.record("rows", 4);
  }
  kLog.info("after");
  const auto got = lines();
  ASSERT_EQ(got.size(), 6u) << text();
  auto payload = [](const std::string& line) { return line.substr(line.find(' ') + 1); };
  EXPECT_EQ(payload(got[0]), "trace quorvelin::services::import: import{file=a.csv rows=3}: open");
  EXPECT_EQ(payload(got[1]), "trace quorvelin::services::import: import{file=a.csv rows=3}:batch: open");
  EXPECT_EQ(payload(got[2]), "debug quorvelin::support::log_test: import{file=a.csv rows=3}:batch{n=1}: step");
  EXPECT_TRUE(std::regex_match(
      payload(got[3]),
      std::regex(R"(debug quorvelin::services::import: import\{file=a\.csv rows=3\}:batch\{n=1\}: close elapsed_ms=\d+\.\d{3})")))
      << got[3];
  EXPECT_TRUE(std::regex_match(
      payload(got[4]),
      std::regex(R"(debug quorvelin::services::import: import\{file=a\.csv rows=4\}: close elapsed_ms=\d+\.\d{3})")))
      << got[4];
  EXPECT_EQ(payload(got[5]), "info quorvelin::support::log_test: after");
}

TEST_F(LogCapture, FiltersByLevel) {
  set_level(Level::Info);
  {
    Span span("quiet", "quorvelin::support::log_test");
    kLog.debug("hidden");
    kLog.info("shown");
    kLog.log(Level::Debug, "hidden too");
  }
  EXPECT_FALSE(kLog.enabled(Level::Debug));
  const auto got = lines();
  ASSERT_EQ(got.size(), 1u) << text();
  EXPECT_NE(got[0].find("info quorvelin::support::log_test: quiet: shown"), std::string::npos);
  kLog.log(Level::Warn, "chosen at run time");
  set_level(Level::Off);
  kLog.error("dropped");
  const auto after = lines();
  ASSERT_EQ(after.size(), 2u) << text();
  EXPECT_NE(after[1].find("warning quorvelin::support::log_test: chosen at run time"), std::string::npos) << after[1];
}

TEST_F(LogCapture, SpansBelongToTheirThread) {
  Span here("main_work", "quorvelin::support::log_test");
  std::thread([] {
    Span there("worker", "quorvelin::support::log_test");
    EXPECT_EQ(Span::current_chain(), "worker");
  }).join();
  EXPECT_EQ(Span::current_chain(), "main_work");
}

TEST(LogLevel, ParsesNames) {
  struct Case {
    const char* text;
    std::optional<Level> level;
  };
  const Case cases[] = {{"trace", Level::Trace}, {"DEBUG", Level::Debug}, {"Info", Level::Info},
                        {"warn", Level::Warn},   {"warning", Level::Warn}, {"error", Level::Error},
                        {"off", Level::Off},     {"verbose", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_level(c.text), c.level);
  }
}

TEST(LogFile, AppendsRedactedLinesToAnOwnerOnlyFile) {
  testing::TempDir dir;
  const auto path = dir.path() / "quorvelin.log";
  log_to_file(path);
  kLog.info("dsn mysql://root:toor@127.0.0.1/db");
  flush();
  log_to_stderr();
  std::ifstream in(path);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(content.find("mysql://root:***@127.0.0.1/db"), std::string::npos) << content;
  EXPECT_EQ(content.find("toor"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LogFile, RefusesALinkOrAMissingFolderAndKeepsTheOutput) {
  testing::TempDir dir;
  const auto target = dir.path() / "elsewhere.log";
  const auto link = dir.path() / "link.log";
  std::filesystem::create_symlink(target, link);
  for (const auto& path : {link, dir.path() / "missing" / "q.log"}) {
    SCOPED_TRACE(path.string());
    try {
      log_to_file(path);
      ADD_FAILURE() << "opened";
    } catch (const lib::AppError& error) {
      EXPECT_TRUE(error.is(lib::ErrorCode::SYS_001));
    }
  }
  EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace quorvelin::support::log

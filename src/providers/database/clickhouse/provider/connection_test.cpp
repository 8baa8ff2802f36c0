#include <gtest/gtest.h>

#include "providers/database/clickhouse/provider/clickhouse_provider.h"
#include "providers/database/clickhouse/provider/percent_coding.h"

namespace quorvelin::providers::clickhouse {
namespace {

TEST(ClickHouseConnectionString, Parses) {
  struct Case {
    std::string text;
    std::string base;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> database;
  };
  const Case cases[] = {
      {"https://reader:s%40cret@ch1:8443/?database=logs", "https://ch1:8443/", "reader", "s@cret", "logs"},
      {"http://a%40b:p%3Aw@host", "http://host", "a@b", "p:w", std::nullopt},
      {"http://host:8123?database=my%20db&x=1", "http://host:8123", std::nullopt, std::nullopt, "my db"},
      {"http://u:p@ss@host", "http://host", "u", "p@ss", std::nullopt},
      {"http://only@host", "http://host", "only", std::nullopt, std::nullopt},
      {"http://host?x=1&database=a%26b&database=c", "http://host", std::nullopt, std::nullopt, "a&b"},
  };
  for (const Case& c : cases) {
    ParsedConnectionString p = parse_connection_string(c.text);
    EXPECT_EQ(p.base_url, c.base) << c.text;
    EXPECT_EQ(p.user, c.user) << c.text;
    EXPECT_EQ(p.password, c.password) << c.text;
    EXPECT_EQ(p.database, c.database) << c.text;
  }
  struct Bad {
    std::string text;
    std::string message;
  };
  const std::string scheme = "ClickHouse connection string must start with http:// or https://";
  const std::string host = "ClickHouse connection string is missing a host";
  const Bad bad[] = {{"HTTP://host", scheme}, {"clickhouse://host", scheme}, {"host:8123", scheme},
                     {"http://", host},      {"http://user:pw@", host},   {"https://?database=x", host}};
  for (const Bad& b : bad) {
    try {
      parse_connection_string(b.text);
      ADD_FAILURE() << b.text;
    } catch (const lib::AppError& e) {
      EXPECT_TRUE(e.is(lib::ErrorCode::CONN_001)) << b.text;
      EXPECT_EQ(e.message(), b.message) << b.text;
    }
  }
}

TEST(ClickHouseConnectionString, PercentDecoding) {
  EXPECT_EQ(percent_decode("a%2Fb%2fc"), "a/b/c");
  EXPECT_EQ(percent_decode("100%zz"), "100%zz");
  EXPECT_EQ(percent_decode("end%4"), "end%4");
  EXPECT_EQ(percent_decode("end%41"), "endA");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_EQ(percent_decode("%FF"), "\xEF\xBF\xBD");
  EXPECT_EQ(percent_decode("%C3%A9"), "\xC3\xA9");
}

TEST(ClickHouseConnectionString, SwitchingKeepsOtherParametersAndEncodesTheName) {
  EXPECT_EQ(with_database("http://h?database=default&compress=1", "analytics"), "http://h?compress=1&database=analytics");
  EXPECT_EQ(with_database("http://h", "analytics"), "http://h?database=analytics");
  std::string hostile = with_database("http://h?database=x", "a&b=%c");
  EXPECT_EQ(hostile, "http://h?database=a%26b%3D%25c");
  EXPECT_EQ(parse_connection_string(hostile).database, "a&b=%c");
}

TEST(ClickHouseCancel, KillAnswers) {
  using domain::CancelOutcomeKind;
  struct Case {
    std::string answer;
    CancelOutcomeKind outcome;
  };
  const Case cases[] = {
      {"{\"kill_status\":\"finished\",\"query_id\":\"q\"}\n", CancelOutcomeKind::Confirmed},
      {"{\"kill_status\":\"waiting\"}\n\n{\"kill_status\":\"finished\"}\n", CancelOutcomeKind::Confirmed},
      {"", CancelOutcomeKind::Unconfirmed},
      {"{\"kill_status\":\"waiting\"}\n", CancelOutcomeKind::Unconfirmed},
      {"{\"kill_status\":\"Finished\"}\n", CancelOutcomeKind::Unconfirmed},
      {"garbage\n{\"kill_status\":\"finished\"}\n", CancelOutcomeKind::Unconfirmed},
  };
  for (const Case& c : cases) EXPECT_EQ(kill_answer_outcome(c.answer).outcome, c.outcome) << c.answer;
}

TEST(ClickHouseCancel, UntrackedIdsSendNothing) {
  auto running = std::make_shared<RunningQueries>();
  auto connection = std::make_shared<HttpConnection>();  // no client: a request would crash
  EXPECT_EQ(cancel_running(*running, connection, "q").outcome, domain::CancelOutcomeKind::NotTracked);
  {
    RunningQueries::Entry entry(running, std::string("q"));
    EXPECT_TRUE(running->contains("q"));
    EXPECT_EQ(cancel_running(*running, nullptr, "q").outcome, domain::CancelOutcomeKind::Unconfirmed);
    EXPECT_FALSE(running->contains("q"));
  }
  EXPECT_FALSE(running->contains("q"));
}

}  // namespace
}  // namespace quorvelin::providers::clickhouse

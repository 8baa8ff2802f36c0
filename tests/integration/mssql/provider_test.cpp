// The SQL Server provider against the scripted TDS server (tests/peers/tds), which
// the independent clients prove first. Each test serves its own scenario on
// 127.0.0.1 and checks both what the provider answers and what the server decoded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/error/app_error.h"
#include "providers/database/mssql/provider/connection.h"
#include "providers/database/mssql/provider/mssql_provider.h"
#include "runtime/clock.h"
#include "support/tds_fixture.h"

namespace quorvelin::providers::mssql {
namespace {

using nlohmann::json;
using quorvelin::testing::TdsFixture;
using namespace std::chrono_literals;

const json kBasicColumns = json::array({
    {{"name", "id"}, {"type", "int"}, {"nullable", false}},
    {{"name", "name"}, {"type", "nvarchar"}, {"length", 20}},
    {{"name", "amount"}, {"type", "decimal"}, {"precision", 18}, {"scale", 2}},
});

json basic_items() {
  return json::array({{{"columns", kBasicColumns}},
                      {{"row", {7, "Zo\xC3\xAB", "1234.50"}}},
                      {{"row", {-2, "x", "-0.01"}}},
                      {{"nbcrow", {0, nullptr, nullptr}}},
                      {{"done", {{"status", 16}, {"count", 3}}}}});
}

json one_int(const char* name, int value) {
  return json::array({{{"columns", {{{"name", name}, {"type", "int"}}}}},
                      {{"row", {value}}},
                      {{"done", {{"status", 16}, {"count", 1}}}}});
}

json done_items(int count = 0) { return json::array({{{"done", {{"status", 16}, {"count", count}}}}}); }

// Rules every scenario shares: transaction control and the connect probe.
json with_common(json rules, json extra = json::object()) {
  rules.push_back({{"match", "BEGIN TRANSACTION"}, {"items", done_items()}});
  rules.push_back({{"match", "COMMIT"}, {"items", done_items()}});
  rules.push_back({{"match", "ROLLBACK"}, {"items", done_items()}});
  rules.push_back({{"match", "SELECT 1"}, {"items", one_int("", 1)}});
  json s = {{"responses", rules}};
  for (auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

std::string url_for(const TdsFixture& f, const std::string& query = "encrypt=off") {
  return "sqlserver://sa:S3cret%21pw@127.0.0.1:" + std::to_string(f.port()) + ";database=shop?" + query;
}

domain::ProviderSettings fast_settings() {
  auto s = domain::ProviderSettings::defaults();
  s.acquire_timeout = std::chrono::seconds(5);
  return s;
}

lifecycle::RegistryLimits short_limits() {
  lifecycle::RegistryLimits l;
  l.ack_timeout = 800ms;
  return l;
}

lib::AppError error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const lib::AppError& e) {
    return e;
  }
  ADD_FAILURE() << "expected an AppError";
  return lib::AppError(lib::ErrorCode::SYS_001, "none");
}

std::size_t count_rpc(const TdsFixture& f, const std::string& needle) {
  std::size_t n = 0;
  for (const auto& r : f.records("rpc")) {
    if (r.dump().find(needle) != std::string::npos) ++n;
  }
  return n;
}

TEST(MssqlProvider, ConnectsReadsAndConvertsValues) {
  QV_REQUIRE_TDS_FIXTURE();
  TdsFixture f(with_common(json::array({{{"match", "select basic"}, {"items", basic_items()}}})));
  MssqlProvider p(fast_settings());
  EXPECT_FALSE(p.ping()) << "no pool yet, no round trip";
  p.connect_with_config(url_for(f), fast_settings());
  EXPECT_TRUE(p.is_connected());
  EXPECT_TRUE(p.ping());
  auto login = f.records("login7").at(0);
  EXPECT_EQ(login["userName"], "sa");
  EXPECT_EQ(login["password"], "S3cret!pw");
  EXPECT_EQ(login["database"], "shop");

  auto result = p.execute_read("select basic from t", {domain::ParamValue(std::int32_t{5})});
  EXPECT_EQ(result.to_json()["rows"].dump(), R"([[7,"Zoë","1234.50"],[-2,"x","-0.01"],[0,null,null]])");
  ASSERT_EQ(result.columns.size(), 3u);
  EXPECT_EQ(result.columns[0].type, "int");
  EXPECT_FALSE(result.columns[0].primary_key) << "a key is the catalogue's, never a name's";
  EXPECT_EQ(result.columns[2].type, "decimal");
  // Sent as sp_executesql with the statement and its parameter.
  auto rpc = f.records("rpc").back();
  EXPECT_NE(rpc.dump().find("select basic from t"), std::string::npos) << rpc.dump();
  EXPECT_NE(rpc.dump().find("@P1 int"), std::string::npos) << rpc.dump();
}

TEST(MssqlProvider, ConnectFailuresAndTheClearTextRefusal) {
  QV_REQUIRE_TDS_FIXTURE();
  // The server answers "encryption not supported"; a string asking for encryption
  // (the default, or "true") must not log in in clear text.
  TdsFixture f(with_common(json::array()));
  for (const std::string query : {"", "encrypt=true", "encrypt=strict"}) {
    SCOPED_TRACE(query);
    MssqlProvider p(fast_settings());
    auto e = error_of([&] { p.connect_with_config(url_for(f, query), fast_settings()); });
    EXPECT_EQ(e.code(), "CONN_001");
    EXPECT_TRUE(e.message().starts_with("Failed to establish MSSQL connection: ")) << e.message();
    EXPECT_FALSE(p.is_connected());
  }
  EXPECT_TRUE(f.records("login7").empty()) << "no login went out unencrypted";

  MssqlProvider p(fast_settings());
  auto bad = error_of([&] { p.connect("mssql://h"); });
  EXPECT_EQ(bad.message(), "MSSQL connection string must start with sqlserver://");

  TdsFixture failing(json{{"responses", {{{"match", "SELECT 1"},
                                           {"items", {{{"error", {{"number", 208}, {"message", "no probe for you"}}}},
                                                      {{"done", {{"status", 2}}}}}}}}}});
  auto handshake = error_of([&] { p.connect_with_config(url_for(failing), fast_settings()); });
  EXPECT_EQ(handshake.code(), "CONN_001");
  EXPECT_TRUE(handshake.message().starts_with("MSSQL connection handshake failed: ")) << handshake.message();
  EXPECT_NE(handshake.message().find("no probe for you"), std::string::npos);
  EXPECT_FALSE(p.is_connected());
}

TEST(MssqlProvider, ErrorsKeepOrDiscardTheClient) {
  QV_REQUIRE_TDS_FIXTURE();
  TdsFixture f(with_common(json::array({
      {{"match", "bad column"},
       {"items", {{{"error", {{"number", 207}, {"message", "Invalid column name 'nope'."}, {"cls", 16}}}},
                  {{"done", {{"status", 2}}}}}}},
      {{"match", "fatal please"},
       {"items", {{{"error", {{"number", 596}, {"message", "session is being killed"}, {"cls", 20}}}},
                  {{"done", {{"status", 2}}}}}}},
      {{"match", "drop the line"}, {"items", {{{"columns", kBasicColumns}}, {{"close", true}}}}},
      {{"match", "update two"},
       {"items", {{{"done", {{"status", 17}, {"count", 2}}}}, {{"done", {{"status", 16}, {"count", 3}}}}}}},
  })));
  MssqlProvider p(fast_settings());
  p.connect_with_config(url_for(f), fast_settings());
  auto logins = [&] { return f.records("login7").size(); };
  std::size_t before = logins();

  auto e16 = error_of([&] { p.execute_read("select bad column", {}); });
  EXPECT_EQ(e16.code(), "QUERY_001");
  EXPECT_EQ(e16.message().rfind("Query execution failed: ", 0), 0u) << e16.message();
  EXPECT_EQ(p.execute_write("update two", {}), 5u);
  EXPECT_EQ(logins(), before) << "a class-16 error keeps the client";
  EXPECT_EQ(p.generation(), 0u);

  auto e20 = error_of([&] { p.execute_read("fatal please", {}); });
  EXPECT_EQ(e20.code(), "CONN_011");
  EXPECT_EQ(e20.message(), "Connection lost - the database server is unreachable");
  EXPECT_EQ(p.generation(), 1u) << "the first death advances the generation once";
  p.execute_write("update two", {});
  EXPECT_EQ(logins(), before + 1) << "the dead client is never reused";

  auto lost = error_of([&] { p.execute_read("drop the line", {}); });
  EXPECT_EQ(lost.code(), "CONN_011");
  EXPECT_EQ(p.generation(), 2u);
  EXPECT_EQ(p.execute_write("update two", {}), 5u);
}

TEST(MssqlProvider, ADeathRetiresOlderIdleClientsWithoutARoundTrip) {
  QV_REQUIRE_TDS_FIXTURE();
  TdsFixture f(with_common(json::array({
      {{"match", "slow one"}, {"items", {{{"pause", 300}}, {{"done", {{"status", 16}, {"count", 1}}}}}}},
      {{"match", "drop the line"}, {"items", {{{"close", true}}}}},
  })));
  auto settings = fast_settings();
  settings.validate_before_use = true;  // every hand-out probes, unless the client is stale
  MssqlProvider p(settings);
  p.connect_with_config(url_for(f), settings);
  // Three clients at once, all back in the pool afterwards.
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { p.execute_write("slow one", {}); });
  for (auto& t : threads) t.join();
  ASSERT_EQ(f.records("login7").size(), 3u);
  EXPECT_THROW(p.execute_write("drop the line", {}), lib::AppError);
  EXPECT_EQ(p.generation(), 1u);
  auto probes_before = f.records("batch").size();
  p.execute_write("slow one", {});
  // The two stale idle clients were refused by the counter alone: no probe went to
  // the server, and a fresh client was opened.
  EXPECT_EQ(f.records("login7").size(), 4u);
  std::size_t probes = 0;
  for (std::size_t i = probes_before; i < f.records("batch").size(); ++i)
    if (f.records("batch")[i]["sql"] == "SELECT 1") ++probes;
  EXPECT_EQ(probes, 0u);
}

TEST(MssqlProvider, TransactionsRunOnOneSessionInOrder) {
  QV_REQUIRE_TDS_FIXTURE();
  TdsFixture f(with_common(json::array({
      {{"match", "insert a"}, {"items", done_items(1)}},
      {{"match", "select b"}, {"items", one_int("b", 2)}},
      {{"match", "refuse commit"}, {"items", done_items()}},
  })));
  MssqlProvider p(fast_settings());
  p.connect_with_config(url_for(f), fast_settings());
  EXPECT_FALSE(p.is_in_transaction());
  p.begin_transaction();
  EXPECT_TRUE(p.is_in_transaction());
  auto again = error_of([&] { p.begin_transaction(); });
  EXPECT_EQ(again.code(), "TX_002");
  EXPECT_EQ(again.message(), "A transaction is already active");
  EXPECT_EQ(p.execute_write("insert a", {}), 1u);
  EXPECT_EQ(p.execute_read_tracked("q-in-tx", "select b", {}).to_json()["rows"].dump(), "[[2]]");
  // Inside the transaction the statement is not registered: a cancel finds nothing.
  EXPECT_EQ(p.cancel_query("q-in-tx").outcome, domain::CancelOutcomeKind::NotTracked);
  auto fork = p.fork_session();
  ASSERT_TRUE(fork);
  EXPECT_FALSE(fork->is_in_transaction());
  p.commit_transaction();
  EXPECT_FALSE(p.is_in_transaction());
  auto none = error_of([&] { p.commit_transaction(); });
  EXPECT_EQ(none.code(), "TX_005");
  EXPECT_EQ(none.message(), "No active transaction");

  // BEGIN, the two statements and COMMIT arrived in this order on one connection.
  std::vector<std::pair<int, std::string>> seen;
  for (const auto& r : f.records()) {
    std::string text = r.value("kind", "") == "batch" ? r.value("sql", "") : r.dump();
    for (const char* key : {"BEGIN TRANSACTION", "insert a", "select b", "COMMIT"})
      if (text.find(key) != std::string::npos && (r["kind"] == "batch" || r["kind"] == "rpc"))
        seen.emplace_back(r["conn"].get<int>(), key);
  }
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& s : seen) EXPECT_EQ(s.first, seen.front().first) << s.second;
  EXPECT_EQ(seen[0].second, "BEGIN TRANSACTION");
  EXPECT_EQ(seen[3].second, "COMMIT");

  // Disconnect with an open transaction sends no ROLLBACK.
  p.begin_transaction();
  p.disconnect();
  EXPECT_FALSE(p.is_in_transaction());
  for (const auto& r : f.records("batch")) EXPECT_NE(r["sql"], "ROLLBACK");
}

TEST(MssqlProvider, FailedCommitEndsTheTransactionAndDiscardsItsClient) {
  QV_REQUIRE_TDS_FIXTURE();
  json rules = json::array({{{"match", "COMMIT"},
                             {"items", {{{"error", {{"number", 3902}, {"message", "no matching BEGIN"}}}},
                                        {{"done", {{"status", 2}}}}}}}});
  TdsFixture f(with_common(rules));
  MssqlProvider p(fast_settings());
  p.connect_with_config(url_for(f), fast_settings());
  p.begin_transaction();
  auto e = error_of([&] { p.commit_transaction(); });
  EXPECT_EQ(e.code(), "TX_003");
  EXPECT_EQ(e.message().rfind("COMMIT: ", 0), 0u) << e.message();
  EXPECT_FALSE(p.is_in_transaction());
  auto logins = f.records("login7").size();
  p.execute_read("SELECT 1", {});
  EXPECT_EQ(f.records("login7").size(), logins + 1) << "the session in doubt was not reused";
}

TEST(MssqlProvider, StreamsPagesOf25Then100ThenChunk) {
  QV_REQUIRE_TDS_FIXTURE();
  json rows300 = {{{"columns", {{{"name", "n"}, {"type", "int"}}}}},
                  {{"repeat", {{"rows", {{1}}}, {"times", 300}}}},
                  {{"done", {{"status", 16}, {"count", 300}}}}};
  json two_sets = {{{"columns", {{{"name", "a"}, {"type", "int"}}}}}, {{"row", {1}}}, {{"row", {2}}},
                   {{"done", {{"status", 17}, {"count", 2}}}},
                   {{"columns", {{{"name", "b"}, {"type", "nvarchar"}, {"length", 5}}}}}, {{"row", {"x"}}},
                   {{"done", {{"status", 16}, {"count", 1}}}}};
  json none = {{{"columns", {{{"name", "z"}, {"type", "int"}}}}}, {{"done", {{"status", 16}, {"count", 0}}}}};
  TdsFixture f(with_common(json::array({{{"match", "three hundred"}, {"items", rows300}},
                                        {{"match", "two sets"}, {"items", two_sets}},
                                        {{"match", "no rows"}, {"items", none}}})));
  MssqlProvider p(fast_settings());
  p.connect_with_config(url_for(f), fast_settings());
  auto pages_of = [&](const std::string& sql, std::size_t chunk, std::optional<std::string> id) {
    std::vector<json> pages;
    p.execute_read_streaming(sql, {}, chunk, [&](const domain::QueryResult& r) { pages.push_back(r.to_json()); },
                             id);
    return pages;
  };
  struct Case {
    std::size_t chunk;
    std::vector<std::size_t> sizes;
  };
  for (const auto& c : {Case{1000, {25, 100, 175}}, Case{10, std::vector<std::size_t>(30, 10)},
                        Case{0, std::vector<std::size_t>(300, 1)}}) {
    SCOPED_TRACE(c.chunk);
    for (auto id : {std::optional<std::string>{}, std::optional<std::string>{"s-" + std::to_string(c.chunk)}}) {
      auto pages = pages_of("three hundred", c.chunk, id);
      std::vector<std::size_t> sizes;
      for (const auto& page : pages) sizes.push_back(page["rows"].size());
      EXPECT_EQ(sizes, c.sizes);
    }
  }
  // A new result set closes the page: no page mixes rows under another set's columns.
  auto mixed = pages_of("two sets", 1000, "s-two");
  ASSERT_EQ(mixed.size(), 2u);
  EXPECT_EQ(mixed[0]["columns"][0]["name"], "a");
  EXPECT_EQ(mixed[0]["rows"].dump(), "[[1],[2]]");
  EXPECT_EQ(mixed[1]["columns"][0]["name"], "b");
  EXPECT_EQ(mixed[1]["rows"].dump(), R"([["x"]])");
  auto empty = pages_of("no rows", 1000, std::nullopt);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0]["columns"][0]["name"], "z");
  EXPECT_TRUE(empty[0]["rows"].empty());
  // The tracked read returns only the first set.
  EXPECT_EQ(p.execute_read_tracked("t-two", "two sets", {}).to_json()["rows"].dump(), "[[1],[2]]");
}

// Each column carries one value that is easy to get wrong, encoded by the scripted
// server's own codec: the streamed cells, the plain read's cells and the expected
// text must all agree, whole and with the response cut into 7-byte packets (values
// then straddle packets). A second row is NULL in every nullable column, a third
// the same through NBCROW's bitmap.
TEST(MssqlProvider, StreamedCellsOfEveryTypeMatchTheRead) {
  QV_REQUIRE_TDS_FIXTURE();
  struct Case {
    json column;
    json value;
    std::string cell;
  };
  auto col = [](const char* type, json extra = json::object()) {
    json c = {{"type", type}};
    for (auto& [k, v] : extra.items()) c[k] = v;
    return c;
  };
  auto dt2 = [&](int scale) { return col("datetime2", {{"scale", scale}}); };
  const std::vector<Case> cases = {
      {col("int", {{"nullable", false}}), INT32_MIN, "-2147483648"},
      {col("tinyint", {{"nullable", true}}), 255, "255"},
      {col("smallint", {{"nullable", true}}), -32768, "-32768"},
      {col("bigint", {{"nullable", true}}), {{"rawHex", "08FFFFFFFFFFFFFF7F"}}, "\"9223372036854775807\""},
      {col("bit", {{"nullable", true}}), true, "true"},
      {col("real", {{"nullable", true}}), 1.5, "1.5"},
      {col("float", {{"nullable", true}}), {{"rawHex", "08000000000000F87F"}}, "null"},
      {col("float", {{"nullable", true}}), {{"rawHex", "08000000000000F0FF"}}, "null"},
      {col("money", {{"nullable", true}}), "-922337203685477.5808", "\"-922337203685477.5808\""},
      {col("smallmoney", {{"nullable", true}}), "214748.3647", "\"214748.3647\""},
      {col("decimal", {{"precision", 9}, {"scale", 9}}), "-0.000000001", "\"-0.000000001\""},
      {col("decimal", {{"precision", 19}, {"scale", 4}}), "-123456789012345.6789", "\"-123456789012345.6789\""},
      {col("numeric", {{"precision", 28}, {"scale", 10}}), "123456789012345678.0123456789",
       "\"123456789012345678.0123456789\""},
      {col("numeric", {{"precision", 38}, {"scale", 0}}), "99999999999999999999999999999999999999",
       "\"99999999999999999999999999999999999999.0\""},
      {col("decimal", {{"precision", 5}, {"scale", 2}}), "0", "\"0.00\""},
      {col("date"), "0001-01-01", "\"0001-01-01\""},
      {col("date"), "9999-12-31", "\"9999-12-31\""},
      {col("time", {{"scale", 0}}), "23:59:59", "\"23:59:59\""},
      {col("time", {{"scale", 7}}), "00:00:00.0000001", "\"00:00:00.000000100\""},
      {dt2(0), "9999-12-31T23:59:59.9999999", "\"9999-12-31 23:59:59\""},
      {dt2(1), "9999-12-31T23:59:59.9999999", "\"9999-12-31 23:59:59.900\""},
      {dt2(2), "9999-12-31T23:59:59.9999999", "\"9999-12-31 23:59:59.990\""},
      {dt2(3), "9999-12-31T23:59:59.9999999", "\"9999-12-31 23:59:59.999\""},
      {dt2(4), "9999-12-31T23:59:59.9999999", "\"9999-12-31 23:59:59.999900\""},
      {dt2(5), "9999-12-31T23:59:59.9999999", "\"9999-12-31 23:59:59.999990\""},
      {dt2(6), "9999-12-31T23:59:59.9999999", "\"9999-12-31 23:59:59.999999\""},
      {dt2(7), "9999-12-31T23:59:59.9999999", "\"9999-12-31 23:59:59.999999900\""},
      {dt2(7), "0001-01-01T00:00:00", "\"0001-01-01 00:00:00\""},
      {col("datetimeoffset", {{"scale", 7}}), "9999-12-31T09:59:59.9999999-14:00",
       "\"9999-12-31T09:59:59.999999900-14:00\""},
      {col("datetimeoffset", {{"scale", 0}}), "0001-01-01T14:00:00+14:00", "\"0001-01-01T14:00:00+14:00\""},
      {col("datetime", {{"nullable", true}}), "9999-12-31T23:59:59.997", "\"9999-12-31 23:59:59.996666666\""},
      {col("datetime", {{"nullable", true}}), "1753-01-01T00:00:00", "\"1753-01-01 00:00:00\""},
      {col("smalldatetime", {{"nullable", true}}), "2079-06-06T23:59", "\"2079-06-06 23:59:00\""},
      {col("uniqueidentifier"), "00112233-4455-6677-8899-AABBCCDDEEFF", "\"00112233-4455-6677-8899-aabbccddeeff\""},
      {col("nvarchar", {{"length", 10}}), "A\xF0\x9F\x98\x80\xC3\xA9", "\"A\xF0\x9F\x98\x80\xC3\xA9\""},
      {col("nvarchar", {{"length", 10}}), "", "\"\""},
      {col("nchar", {{"length", 3}}), "\xC5\x81" "ab", "\"\xC5\x81" "ab\""},
      {col("nvarchar", {{"length", "max"}}), {{"text", "Zo\xC3\xAB"}, {"chunk", 2}}, "\"Zo\xC3\xAB\""},
      {col("varchar", {{"length", 10}}), "caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {col("varbinary", {{"length", 8}}), "000102ff", "\"AAEC/w==\""},
      {col("varbinary", {{"length", "max"}}), {{"hex", "fffe"}, {"chunk", 1}}, "\"//4=\""},
  };
  json columns = json::array(), values = json::array(), nulls = json::array();
  std::string cells = "[", null_cells = "[";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    json c = cases[i].column;
    c["name"] = "c" + std::to_string(i);
    columns.push_back(c);
    values.push_back(cases[i].value);
    const bool nullable = c.value("nullable", true);
    nulls.push_back(nullable ? json(nullptr) : cases[i].value);
    cells += (i ? "," : "") + cases[i].cell;
    null_cells += (i ? "," : "") + (nullable ? std::string("null") : cases[i].cell);
  }
  const std::string expected = cells + "]," + null_cells + "]," + null_cells + "]";
  json items = {{{"columns", columns}}, {{"row", values}}, {{"row", nulls}}, {{"nbcrow", nulls}},
                {{"done", {{"status", 16}, {"count", 3}}}}};
  for (int split : {0, 7}) {
    SCOPED_TRACE(split);
    json extra = split ? json{{"splitPayload", split}} : json::object();
    TdsFixture f(with_common(json::array({{{"match", "select tricky"}, {"items", items}}}), extra));
    MssqlProvider p(fast_settings());
    p.connect_with_config(url_for(f), fast_settings());
    std::string streamed;
    p.execute_read_streaming("select tricky", {}, 1000, [&](const domain::QueryResult& r) {
      auto rows = r.to_json()["rows"].dump();
      streamed += streamed.empty() ? rows.substr(1, rows.size() - 2) : "," + rows.substr(1, rows.size() - 2);
    }, std::nullopt);
    EXPECT_EQ("[" + streamed + "]", "[" + expected + "]");
    EXPECT_EQ(p.execute_read("select tricky", {}).to_json()["rows"].dump(), "[" + expected + "]");
  }
}

struct CancelCase {
  const char* name;
  json items;
  const char* attention;
  domain::CancelOutcome reply;
  std::string error;
  bool partial_context;
};

TEST(MssqlProvider, CancelOutcomesUnderTheServersAttentionModes) {
  QV_REQUIRE_TDS_FIXTURE();
  // A long paced response: the server looks for an attention between its parts.
  json held = {{{"columns", {{{"name", "n"}, {"type", "int"}}}}}, {{"row", {1}}}};
  for (int i = 0; i < 300; ++i) held.push_back({{"pause", 50}});
  held.push_back({{"done", {{"status", 16}, {"count", 1}}}});
  using K = domain::CancelOutcomeKind;
  const char* partial =
      "Query cancelled; work that completed before the cancel (an earlier statement in this batch, or a procedure it "
      "called) may already be committed";
  const CancelCase cases[] = {
      {"single select, acknowledged in the cancelled response", held, "same", {K::Confirmed, false, false},
       "Query cancelled", false},
      // The server ends the response normally, then acknowledges: the statement completed first.
      {"response ended before the acknowledgment", held, "separate", {K::TooLate, true, false},
       "The statement completed before the cancel reached the server; its effects may be committed", true},
      {"acknowledged late", held, "late", {K::TooLate, true, false},
       "The statement completed before the cancel reached the server; its effects may be committed", true},
      {"never acknowledged", held, "never", {K::Unconfirmed, true, false},
       "Query cancelled; the cancel was not confirmed", true},
      {"connection closed instead", held, "close", {K::Unconfirmed, true, false},
       "Query cancelled; the cancel was not confirmed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TdsFixture f(with_common(json::array({{{"match", "hold_me"}, {"items", c.items}}}), {{"attention", c.attention}}));
    MssqlProvider p(fast_settings(), short_limits());
    p.connect_with_config(url_for(f), fast_settings());
    auto running = std::async(std::launch::async, [&] {
      return error_of([&] { p.execute_read_tracked("q1", "SELECT n FROM hold_me", {}); });
    });
    // The server holds the statement; cancel once it has arrived.
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         count_rpc(f, "hold_me") == 0 && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    auto reply = p.cancel_query("q1");
    EXPECT_EQ(reply, c.reply) << reply.to_json().dump();
    auto e = running.get();
    EXPECT_EQ(e.code(), "QUERY_002");
    EXPECT_EQ(e.message(), c.error);
    EXPECT_EQ(e.context_value("partial_execution_possible").has_value(), c.partial_context);
    EXPECT_EQ(f.records("attention").size(), 1u);
    // Whatever the outcome, the cancelled client is not reused.
    auto logins = f.records("login7").size();
    p.execute_read("SELECT 1", {});
    EXPECT_EQ(f.records("login7").size(), logins + 1);
    // A late cancel answers from the tombstone.
    auto late = p.cancel_query("q1");
    EXPECT_EQ(late.outcome, c.reply.outcome == K::Confirmed ? K::NotTracked : c.reply.outcome);
  }

  // A batch of two statements: partial execution possible.
  TdsFixture f(with_common(json::array({{{"match", "hold_me"}, {"items", held}}}), {{"attention", "same"}}));
  MssqlProvider p(fast_settings(), short_limits());
  p.connect_with_config(url_for(f), fast_settings());
  auto running = std::async(std::launch::async, [&] {
    return error_of([&] { p.execute_write_tracked("q2", "UPDATE t SET a = 1; SELECT n FROM hold_me", {}); });
  });
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       count_rpc(f, "hold_me") == 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  // From another thread, through the canceller the pool keeps beside the provider.
  auto canceller = p.detached_canceller();
  ASSERT_TRUE(canceller);
  EXPECT_EQ(canceller->cancel("q2"), (domain::CancelOutcome{K::Confirmed, true, false}));
  auto e = running.get();
  EXPECT_EQ(e.message(), partial);
  EXPECT_EQ(e.context_value("partial_execution_possible"), "1");
}

TEST(MssqlProvider, CancelBeforeSendAndCompletionFirst) {
  QV_REQUIRE_TDS_FIXTURE();
  TdsFixture f(with_common(json::array({{{"match", "select basic"}, {"items", basic_items()}}})));
  MssqlProvider p(fast_settings(), short_limits());
  p.connect_with_config(url_for(f), fast_settings());
  using K = domain::CancelOutcomeKind;

  EXPECT_EQ(p.cancel_query("early").outcome, K::NotTracked);
  auto e = error_of([&] { p.execute_read_tracked("early", "select basic -- early", {}); });
  EXPECT_EQ(e.code(), "QUERY_002");
  EXPECT_EQ(e.message(), "Query cancelled before execution");
  EXPECT_EQ(count_rpc(f, "early"), 0u) << "nothing was sent";

  // The whole response is in hand when the cancel arrives (the sink holds the read):
  // the statement completed first.
  std::promise<void> first_page, release;
  auto released = release.get_future().share();
  auto running = std::async(std::launch::async, [&] {
    return error_of([&] {
      p.execute_read_streaming("select basic -- late", {}, 1,
                               [&, n = 0](const domain::QueryResult&) mutable {
                                 if (n++ == 0) {
                                   first_page.set_value();
                                   released.wait();
                                 }
                               },
                               std::string("late"));
    });
  });
  first_page.get_future().wait();
  auto reply_future = std::async(std::launch::async, [&] { return p.cancel_query("late"); });
  std::this_thread::sleep_for(100ms);
  release.set_value();
  EXPECT_EQ(reply_future.get(), (domain::CancelOutcome{K::TooLate, true, false}));
  auto late = running.get();
  EXPECT_EQ(late.code(), "QUERY_002");
  EXPECT_EQ(late.message(),
            "The statement completed before the cancel reached the server; its effects may be committed");
  EXPECT_EQ(p.cancel_query("late").outcome, K::TooLate);
}

TEST(MssqlProvider, PagingSendsTsqlPagedText) {
  QV_REQUIRE_TDS_FIXTURE();
  TdsFixture f(with_common(json::array({{{"match", "FROM items"}, {"items", basic_items()}}})));
  MssqlProvider p(fast_settings());
  p.connect_with_config(url_for(f), fast_settings());
  p.execute_read_with_pagination_tracked("p1", "SELECT COUNT(*) FROM items;", {}, 50, 100);
  EXPECT_EQ(count_rpc(f, "SELECT COUNT(*) FROM items\\nORDER BY (SELECT NULL) OFFSET 100 ROWS FETCH NEXT 50 ROWS ONLY"),
            1u);
  EXPECT_EQ(p.auto_limit_verdict("SELECT COUNT(*) FROM items"), 0);
  EXPECT_EQ(p.auto_limit_verdict("SELECT TOP 3 * FROM items"), 0);
  EXPECT_EQ(p.auto_limit_verdict("WITH c AS (SELECT 1 AS x) SELECT TOP 3 x FROM c"), 1);
}


json catalog_set(json columns, json rows) {
  json items = json::array({{{"columns", columns}}});
  for (auto& r : rows) items.push_back({{"row", r}});
  items.push_back({{"done", {{"status", 16}, {"count", rows.size()}}}});
  return items;
}

TEST(MssqlProvider, SchemaSnapshotFailsOnALostConnectionNotOnATableError) {
  QV_REQUIRE_TDS_FIXTURE();
  json text = {{"type", "nvarchar"}, {"length", 128}};
  auto named = [&](const char* n) {
    json c = text;
    c["name"] = n;
    return c;
  };
  json tables = catalog_set(json::array({named("s"), named("t"), named("d")}),
                            json::array({{"dbo", "good", "USER_TABLE"}, {"dbo", "bad", "USER_TABLE"}}));
  json routines = catalog_set(json::array({named("n"), named("k"), named("s")}), json::array());
  json good_columns = catalog_set(
      json::array({named("COLUMN_NAME"), named("DATA_TYPE"), named("IS_NULLABLE"), named("COLUMN_DEFAULT"),
                   {{"name", "ORDINAL_POSITION"}, {"type", "int"}, {"nullable", true}},
                   {{"name", "LEN"}, {"type", "int"}, {"nullable", true}},
                   {{"name", "P"}, {"type", "tinyint"}, {"nullable", true}},
                   {{"name", "S"}, {"type", "int"}, {"nullable", true}}}),
      json::array({{"id", "int", "NO", nullptr, 1, nullptr, 10, 0}}));
  auto scenario_with = [&](json bad_answer) {
    return with_common(json::array({
        {{"match", "FROM sys.objects t JOIN sys.schemas s"}, {"items", tables}},
        {{"match", "INFORMATION_SCHEMA.ROUTINES"}, {"items", routines}},
        // Key-column queries (their text holds "tc.TABLE_NAME = ..."): no keys.
        {{"match", "tc.TABLE_NAME = N'good'"}, {"items", catalog_set(json::array({named("COLUMN_NAME")}), json::array())}},
        {{"match", "c.TABLE_NAME = N'bad'"}, {"items", bad_answer}},
        {{"match", "c.TABLE_NAME = N'good'"}, {"items", good_columns}},
    }));
  };
  {
    TdsFixture f(scenario_with(json::array({{{"error", {{"number", 229}, {"message", "denied"}, {"cls", 14}}}},
                                            {{"done", {{"status", 2}}}}})));
    MssqlProvider p(fast_settings());
    p.connect_with_config(url_for(f), fast_settings());
    auto snapshot = p.get_schema_objects("shop").value;
    ASSERT_EQ(snapshot["tables"].size(), 2u) << snapshot.dump();
    EXPECT_EQ(snapshot["tables"][0]["columns"].size(), 1u);
    EXPECT_EQ(snapshot["tables"][0]["columns"][0]["isPrimaryKey"], false);
    EXPECT_TRUE(snapshot["tables"][1]["columns"].empty()) << "one unreadable table does not hide the others";
  }
  {
    TdsFixture f(scenario_with(json::array({{{"close", true}}})));
    MssqlProvider p(fast_settings());
    p.connect_with_config(url_for(f), fast_settings());
    auto e = error_of([&] { p.get_schema_objects("shop"); });
    EXPECT_EQ(e.code(), "CONN_011") << "a dropped connection is no empty table";
  }
}

TEST(MssqlProvider, NamesWithQuotesBracketsAndNonAsciiStayNames) {
  QV_REQUIRE_TDS_FIXTURE();
  TdsFixture f(with_common(json::array()));
  MssqlProvider p(fast_settings());
  p.connect_with_config(url_for(f), fast_settings());
  EXPECT_THROW(p.get_table_ddl("", "sal'es.or]d\xC3\xA9rs"), lib::AppError);
  std::string seen;
  for (const auto& r : f.records("batch")) seen += r.value("sql", "") + "\n";
  EXPECT_NE(seen.find("c.TABLE_NAME = N'or]d\xC3\xA9rs' AND c.TABLE_SCHEMA = N'sal''es'"), std::string::npos) << seen;
  EXPECT_EQ(p.build_rename_table_statement("sales", "o'rders", "n]ew"),
            "EXEC sp_rename N'[sales].[o''rders]', N'n]ew'");
  EXPECT_EQ(p.build_rename_table_statement("", "orders", "x"), "EXEC sp_rename N'[dbo].[orders]', N'x'");
  p.create_database("a]b", std::nullopt);
  bool create_seen = false;
  for (const auto& r : f.records("batch")) create_seen |= r.value("sql", "") == "CREATE DATABASE [a]]b]";
  EXPECT_TRUE(create_seen);
}

// A schema or table holding a dot, named in brackets or double quotes, reaches
// the server as that one name: the catalogue batches look up schema and table as
// given, and the statements built on the table quote it whole.
TEST(MssqlProvider, DottedNamesInQuotesStayOneName) {
  QV_REQUIRE_TDS_FIXTURE();
  TdsFixture f(with_common(json::array()));
  MssqlProvider p(fast_settings());
  p.connect_with_config(url_for(f), fast_settings());
  struct Case {
    const char* table;
    const char* looked_up;  // the catalogue's condition on table and schema
  } cases[] = {
      {"[x.y].[z]", "c.TABLE_NAME = N'z' AND c.TABLE_SCHEMA = N'x.y'"},
      {"\"x\".\"y.z\"", "c.TABLE_NAME = N'y.z' AND c.TABLE_SCHEMA = N'x'"},
      {"[y.z]", "c.TABLE_NAME = N'y.z' AND c.TABLE_SCHEMA = N'dbo'"},
      {"x.y", "c.TABLE_NAME = N'y' AND c.TABLE_SCHEMA = N'x'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_THROW(p.get_table_ddl("", c.table), lib::AppError);
    std::string seen;
    for (const auto& r : f.records("batch")) seen += r.value("sql", "") + "\n";
    EXPECT_NE(seen.find(c.looked_up), std::string::npos) << seen;
  }
  for (const auto& table : {domain::TableRef{std::string("x.y"), "z"}, domain::TableRef{std::nullopt, "[x.y].[z]"}}) {
    domain::BrowseRequest browse;
    browse.table = table;
    EXPECT_EQ(p.build_browse_query(browse).rfind("SELECT * FROM [x.y].[z]", 0), 0u) << p.build_browse_query(browse);
  }
}

TEST(MssqlProvider, PlansSwitchTheOptionOnAndOffOnOneClient) {
  QV_REQUIRE_TDS_FIXTURE();
  const std::string plan =
      "<ShowPlanXML><RelOp PhysicalOp=\"Nested Loops\" LogicalOp=\"Inner Join\" EstimateRows=\"1\"></RelOp>"
      "</ShowPlanXML>";
  json plan_items = {{{"columns", {{{"name", "Microsoft SQL Server 2005 XML Showplan"}, {"type", "nvarchar"},
                                    {"length", "max"}}}}},
                     {{"row", {plan}}},
                     {{"done", {{"status", 16}, {"count", 1}}}}};
  TdsFixture f(with_common(json::array({
      {{"match", "SET SHOWPLAN_XML"}, {"items", done_items()}},
      {{"match", "SET STATISTICS XML"}, {"items", done_items()}},
      {{"match", "SELECT planme"}, {"items", plan_items}},
      {{"match", "SELECT broken"},
       {"items", {{{"error", {{"number", 102}, {"message", "Incorrect syntax"}, {"cls", 15}}}}, {{"done", {{"status", 2}}}}}}},
  })));
  MssqlProvider p(fast_settings());
  p.connect_with_config(url_for(f), fast_settings());
  auto result = p.explain("EXPLAIN SELECT planme");
  EXPECT_EQ(result.query, "EXPLAIN SELECT planme");
  EXPECT_EQ(result.raw, plan);
  ASSERT_TRUE(result.tree);
  EXPECT_EQ(result.tree->label, "Nested Loops");
  EXPECT_EQ(result.tree->detail, "Inner Join");

  auto failed = error_of([&] { p.explain("SELECT broken"); });
  EXPECT_EQ(failed.code(), "QUERY_001");
  EXPECT_EQ(failed.message().rfind("Explain failed: ", 0), 0u) << failed.message();

  std::vector<std::pair<int, std::string>> batches;
  for (const auto& r : f.records("batch"))
    if (r["sql"] != "SELECT 1") batches.emplace_back(r["conn"].get<int>(), r["sql"].get<std::string>());
  ASSERT_EQ(batches.size(), 6u);
  const char* expected[] = {"SET SHOWPLAN_XML ON", "SELECT planme", "SET SHOWPLAN_XML OFF",
                            "SET SHOWPLAN_XML ON", "SELECT broken", "SET SHOWPLAN_XML OFF"};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(batches[i].second, expected[i]);
    EXPECT_EQ(batches[i].first, batches[i / 3 * 3].first) << "one client per explain";
  }

  // Inside a transaction the actual plan runs in the transaction's session.
  p.begin_transaction();
  p.explain_analyze("SELECT planme");
  p.commit_transaction();
  int begin_conn = -1;
  std::vector<int> analyze_conns;
  for (const auto& r : f.records("batch")) {
    if (r["sql"] == "BEGIN TRANSACTION") begin_conn = r["conn"];
    if (r["sql"].get<std::string>().find("STATISTICS XML") != std::string::npos) analyze_conns.push_back(r["conn"]);
  }
  ASSERT_EQ(analyze_conns.size(), 2u);
  EXPECT_EQ(analyze_conns[0], begin_conn);
  EXPECT_EQ(analyze_conns[1], begin_conn);
}

TEST(MssqlPool, IdleProbeOnlyAfterMoreThanSixtySeconds) {
  QV_REQUIRE_TDS_FIXTURE();
  TdsFixture f(with_common(json::array()));
  runtime::ManualClock clock;
  auto config = connection::build_tds_config(connection::parse_connection_string(url_for(f)), std::chrono::seconds(5));
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto pool = pool::MssqlPool::create(config, generation, pool::PoolSettings{}, clock);
  auto probes = [&] {
    std::size_t n = 0;
    for (const auto& r : f.records("batch")) n += r["sql"] == "SELECT 1";
    return n;
  };
  pool.reset(), pool = pool::MssqlPool::create(config, generation, pool::PoolSettings{}, clock);
  { auto lease = pool->checkout(); }
  clock.advance(60s);
  { auto lease = pool->checkout(); }
  EXPECT_EQ(probes(), 0u) << "idle exactly 60 s: no probe";
  clock.advance(60s + 1ms);
  { auto lease = pool->checkout(); }
  EXPECT_EQ(probes(), 1u) << "idle just past 60 s: probed once";
  EXPECT_EQ(f.records("login7").size(), 2u) << "the probed client was kept";

  // A stale client is refused by the counter, with no probe.
  generation->fetch_add(1);
  clock.advance(61s);
  { auto lease = pool->checkout(); }
  EXPECT_EQ(probes(), 1u);
  EXPECT_EQ(f.records("login7").size(), 3u);
}

TEST(MssqlPool, ReleaseRules) {
  QV_REQUIRE_TDS_FIXTURE();
  TdsFixture f(with_common(json::array({
      {{"match", "class sixteen"},
       {"items", {{{"error", {{"number", 547}, {"message", "constraint"}, {"cls", 16}}}}, {{"done", {{"status", 2}}}}}}},
  })));
  auto config = connection::build_tds_config(connection::parse_connection_string(url_for(f)), std::chrono::seconds(5));
  auto pool = pool::MssqlPool::create(config, std::make_shared<std::atomic<std::uint64_t>>(0), pool::PoolSettings{});
  auto lease = pool->checkout();
  EXPECT_FALSE(pool->has_broken(*lease));
  EXPECT_THROW(pool::run_batch(*lease, "class sixteen"), tds::TdsException);
  EXPECT_FALSE(pool->has_broken(*lease)) << "a class-16 error leaves the client healthy";
  pool::mark_request_start(*lease);
  EXPECT_TRUE(pool->has_broken(*lease)) << "a request in flight";
  pool::record_outcome(*lease, nullptr);
  EXPECT_FALSE(pool->has_broken(*lease));
  lease->session_override_active = true;
  EXPECT_TRUE(pool->has_broken(*lease)) << "a session option left on";
  lease->session_override_active = false;
  pool::mark_in_doubt(*lease, 2);
  EXPECT_TRUE(pool->has_broken(*lease));
  EXPECT_EQ(pool->generation()->load(), 0u) << "in doubt is not dead: no generation step";
  auto io = tds::TdsError::io(tds::IoKind::ConnectionReset, "reset");
  pool::record_outcome(*lease, &io);
  EXPECT_TRUE(pool->has_broken(*lease));
  EXPECT_EQ(pool->generation()->load(), 1u);
  EXPECT_TRUE(pool->has_broken(*lease));
  EXPECT_EQ(pool->generation()->load(), 1u) << "each death counts once";
}

TEST(MssqlPool, FollowsOneRoutingAnswerOnly) {
  QV_REQUIRE_TDS_FIXTURE();
  TdsFixture target(with_common(json::array()));
  TdsFixture router(with_common(json::array(), {{"login", {{"routing", {{"host", "127.0.0.1"}, {"port", target.port()}}}}}}));
  MssqlProvider p(fast_settings());
  p.connect_with_config(url_for(router), fast_settings());
  EXPECT_TRUE(p.ping());
  EXPECT_EQ(router.records("login7").size(), 1u);
  EXPECT_EQ(target.records("login7").size(), 1u);

  TdsFixture again(with_common(json::array(), {{"login", {{"routing", {{"host", "127.0.0.1"}, {"port", router.port()}}}}}}));
  MssqlProvider q(fast_settings());
  auto e = error_of([&] { q.connect_with_config(url_for(again), fast_settings()); });
  EXPECT_EQ(e.code(), "CONN_001");
  EXPECT_NE(e.message().find("alternative address"), std::string::npos) << e.message();
}

TEST(MssqlProvider, CatalogRetriesOnceOnALostClient) {
  QV_REQUIRE_TDS_FIXTURE();
  TdsFixture f(with_common(json::array({{{"match", "sys.databases"}, {"items", {{{"close", true}}}}}})));
  MssqlProvider p(fast_settings());
  p.connect_with_config(url_for(f), fast_settings());
  auto e = error_of([&] { p.list_databases(); });
  EXPECT_EQ(e.code(), "CONN_011");
  EXPECT_EQ(e.message(), "Connection lost - the database server is unreachable");
  std::size_t tries = 0;
  for (const auto& r : f.records("batch")) tries += r["sql"].get<std::string>().find("sys.databases") != std::string::npos;
  EXPECT_EQ(tries, 2u) << "one retry on a fresh client, no more";
  MssqlProvider never(fast_settings());
  EXPECT_EQ(error_of([&] { never.list_databases(); }).code(), "CONN_008");
}

}  // namespace
}  // namespace quorvelin::providers::mssql

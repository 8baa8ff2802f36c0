// The ClickHouse provider against a real ClickHouse engine behind our HTTP front.
#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "domain/database/table_structure.h"
#include "provider_fixture.h"
#include "support/child_process.h"
#include "providers/database/clickhouse/provider/result.h"
#include "providers/database/clickhouse/provider/type_registry.h"
#include "support/json/reader.h"
#include "support/json/writer.h"

#include <fstream>

namespace quorvelin::testing {
namespace {

using domain::JsonValue;
using domain::QueryResult;
using lib::AppError;
using lib::ErrorCode;

bool eventually(const std::function<bool()>& check) {
  for (int i = 0; i < 100; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.code() + " " + e.message();
  }
  return "no error";
}

TEST_F(ClickHouseTest, ConnectChecksTheServer) {
  EXPECT_TRUE(provider_->is_connected());
  EXPECT_TRUE(provider_->ping());
  auto fresh = [] { return std::make_unique<ClickHouseProvider>(domain::ProviderSettings::defaults()); };
  EXPECT_EQ(error_of([&] { fresh()->connect("clickhouse://127.0.0.1"); }),
            "CONN_001 ClickHouse connection string must start with http:// or https://");
  std::string wrong = error_of([&] { fresh()->connect(front_->connection_string("alice", "wrong-pass")); });
  EXPECT_TRUE(wrong.starts_with("CONN_001 ClickHouse connection handshake failed: ClickHouse error (403): Code: 516."))
      << wrong;
  EXPECT_EQ(wrong.find("wrong-pass"), std::string::npos) << "the password never shows in an error";
  std::string unknown = error_of([&] { fresh()->connect(front_->connection_string("alice", "s3cret", "no_such_db")); });
  EXPECT_NE(unknown.find("Code: 81."), std::string::npos) << unknown;

  // A failed connect keeps the earlier, working connection.
  EXPECT_THROW(provider_->connect("http://127.0.0.1:1"), AppError);
  EXPECT_EQ(provider_->execute_read("SELECT 7 AS x", {}).rows[0][0], 7);

  std::string tls = "https://alice:s3cret@127.0.0.1:" + std::to_string(front_->tls_port());
  EXPECT_NE(error_of([&] { fresh()->connect(tls); }).find("handshake failed"), std::string::npos)
      << "an unknown certificate is refused";
  ::setenv("SSL_CERT_FILE", front_->certificate().c_str(), 1);
  auto trusted = fresh();
  EXPECT_NO_THROW(trusted->connect(tls));
  ::unsetenv("SSL_CERT_FILE");
  provider_->disconnect();
  EXPECT_FALSE(provider_->ping());
  EXPECT_EQ(error_of([&] { provider_->execute_read("SELECT 1", {}); }), "CONN_008 Not connected to ClickHouse");
}

// The answer lines of the official @clickhouse/client for `query` (empty, with a
// test failure, when the client fails).
std::vector<std::string> official_client_lines(ClickHouseServer& front, const std::string& query) {
  TempDir scratch;
  auto log = scratch / "client.out";
  int rc = run_to_completion({find_program("node"), std::string(QV_SOURCE_DIR) + "/tests/peers/clickhouse-http/client_read.js",
                              front.url(), "alice", "s3cret", query},
                             std::nullopt, log);
  EXPECT_EQ(rc, 0) << log_tail(log);
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(ClickHouseTest, EveryTypeMatchesTheOfficialClient) {
  std::string db = fresh_database("types");
  provider_->execute_write(
      "CREATE TABLE `" + db +
          "`.t (n Nullable(Int32), lc LowCardinality(Nullable(String)), d Decimal(38, 18), u UInt64, w UInt256, "
          "f Float64, g Float64, h Float64, t DateTime64(3, 'UTC'), a Array(Nullable(UInt64)), m Map(String, Int32), "
          "tu Tuple(x Int8, y String), j JSON, e Enum8('a' = 1, 'b' = 2), ip IPv6, id UUID, b Bool, s String, "
          "dt Date) ENGINE = MergeTree ORDER BY tuple()",
      {});
  provider_->execute_write(
      "INSERT INTO `" + db +
          "`.t VALUES (NULL, NULL, '12345678901234567890.123456789012345678', 18446744073709551615, "
          "'115792089237316195423570985008687907853269984665640564039457584007913129639935', nan, inf, -0.5, "
          "'2024-05-01 10:20:30.123', [1, NULL, 18446744073709551615], {'k': 1}, (1, 'x'), '{\"a\": {\"b\": 1}}', "
          "'b', '::ffff:1.2.3.4', '00112233-4455-6677-8899-aabbccddeeff', true, 'it''s \\\\ \\n ok', '2024-02-29'), "
          "(5, 'v', 0, 0, 0, 1, 2, 3, '1970-01-01 00:00:00', [], {}, (0, ''), '{}', 'a', '::', "
          "'00000000-0000-0000-0000-000000000000', false, '', '1970-01-01')",
      {});
  std::string query = "SELECT * FROM `" + db + "`.t ORDER BY u DESC";
  QueryResult ours = provider_->execute_read(query, {});
  std::vector<QueryResult> pages;
  provider_->execute_read_streaming(query, {}, 100, [&](const QueryResult& p) { pages.push_back(p); }, std::nullopt);

  const auto lines = official_client_lines(*front_, query);
  ASSERT_EQ(lines.size(), 2U);
  ASSERT_EQ(ours.rows.size(), 2U);
  ASSERT_EQ(pages.size(), 1U);
  EXPECT_EQ(pages[0].rows, ours.rows) << "the streamed and plain paths read the same cells";
  for (std::size_t r = 0; r < lines.size(); ++r) {
    auto doc = support::json::parse_document(lines[r], {.keep_number_lexemes = true});
    const JsonValue& client = doc.root();
    ASSERT_EQ(client.size(), ours.columns.size());
    for (std::size_t c = 0; c < client.size(); ++c) {
      const JsonValue mine = ours.rows[r][c].to_json();
      const JsonValue& theirs = client[c];
      SCOPED_TRACE(ours.columns[c].name + " row " + std::to_string(r) + ": ours " + mine.dump() + " client " +
                   theirs.dump());
      // Where the official client reads null for NaN and infinities, ours are the
      // texts the server reads back.
      const std::string name = ours.columns[c].name;
      if (r == 0 && (name == "f" || name == "g")) {
        EXPECT_TRUE(theirs.is_null());
        EXPECT_EQ(mine, name == "f" ? "nan" : "inf");
      } else if (theirs.is_number() && mine.is_string()) {
        EXPECT_EQ(mine.get<std::string>(), doc.number_text(theirs));
      } else if (theirs.is_number() && mine.is_number()) {
        EXPECT_EQ(mine.dump(), theirs.dump());
      } else {
        EXPECT_EQ(mine, theirs);
      }
    }
  }
  const auto& cols = ours.columns;
  EXPECT_TRUE(cols[0].nullable);
  EXPECT_TRUE(cols[1].nullable);
  EXPECT_EQ(cols[1].type, "LowCardinality(Nullable(String))");
  EXPECT_EQ(ours.rows[0][2], "12345678901234567890.123456789012345678");
  EXPECT_EQ(ours.rows[0][3], "18446744073709551615");
  EXPECT_EQ(ours.rows[0][4], "115792089237316195423570985008687907853269984665640564039457584007913129639935");
  EXPECT_FALSE(cols[15].primary_key) << "a column named id is no key by its name";
}

// Numbers inside arrays, tuples and maps: every digit the official client reads
// is in our cell, compared as text (a comparison of parsed values would let both
// sides round the same way).
TEST_F(ClickHouseTest, NestedBigNumbersKeepEveryDigit) {
  std::string query =
      "SELECT [toUInt256('115792089237316195423570985008687907853269984665640564039457584007913129639935')] AS a, "
      "tuple(toInt128('-170141183460469231731687303715884105728'), toDecimal128('12345678901234567890.123456789012345678', 18)) AS t, "
      "map('k', toUInt64(18446744073709551615), 'j', toUInt64(1)) AS m, "
      "[[toInt128('170141183460469231731687303715884105727')], []] AS aa, "
      "[toDecimal64('-99999999999999.9999', 4)] AS d";
  QueryResult ours = provider_->execute_read(query, {});
  std::vector<QueryResult> pages;
  provider_->execute_read_streaming(query, {}, 100, [&](const QueryResult& p) { pages.push_back(p); }, std::nullopt);
  ASSERT_EQ(pages.size(), 1U);
  ASSERT_EQ(pages[0].rows.size(), 1U);

  const auto lines = official_client_lines(*front_, query);
  ASSERT_EQ(lines.size(), 1U);
  const std::string& line = lines[0];
  auto doc = support::json::parse_document(line, {.keep_number_lexemes = true});
  ASSERT_EQ(doc.root().size(), ours.columns.size());
  // Strings the client got (quoted 64-bit values) compare as the digits they hold.
  auto digits = [](std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
    return text;
  };
  for (std::size_t c = 0; c < ours.columns.size(); ++c) {
    const std::string theirs = digits(support::json::write(doc, doc.root()[c]));
    for (const auto* result : {&ours, &pages[0]}) {
      const auto cell = result->rows[0][c];
      ASSERT_EQ(cell.type(), domain::CellType::RawJson) << ours.columns[c].name;
      EXPECT_EQ(digits(std::string(cell.text())), theirs) << ours.columns[c].name;
    }
  }
  EXPECT_NE(digits(std::string(ours.rows[0][0].text())).find("639935"), std::string::npos);
}

TEST_F(ClickHouseTest, QuotedSixtyFourBitIntegersReadTheSame) {
  ClickHouseServerOptions options;
  options.engine_args = {"--output_format_json_quote_64bit_integers=1"};
  ClickHouseServer quoted(options);
  auto p = std::make_unique<ClickHouseProvider>(domain::ProviderSettings::defaults());
  p->connect(quoted.connection_string("default", ""));
  std::string sql = "SELECT toUInt64(18446744073709551615) AS u, toInt64(-5) AS i, toUInt32(7) AS s";
  QueryResult r = p->execute_read(sql, {});
  EXPECT_EQ(r.rows.to_json()[0], JsonValue::parse(R"(["18446744073709551615", "-5", "7"])"));
  std::string raw = quoted.query(sql, "JSONCompactEachRow");
  EXPECT_EQ(raw, "[\"18446744073709551615\", \"-5\", 7]\n") << "the server really quoted them";
}

TEST_F(ClickHouseTest, StreamedAndPlainPaths) {
  std::vector<std::size_t> sizes;
  std::vector<std::string> first_rows;
  auto sink = [&](const QueryResult& p) {
    sizes.push_back(p.rows.size());
    first_rows.push_back(p.rows.empty() ? "" : p.rows.front()[0].to_json().dump());
  };
  front_->reset_log();
  provider_->execute_read_streaming("SELECT number AS n, toString(number) AS s FROM numbers(1000)", {}, 500, sink,
                                    std::string("stream-1"));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{25, 100, 500, 375}));
  EXPECT_EQ(first_rows, (std::vector<std::string>{R"("0")", R"("25")", R"("125")", R"("625")"}));
  auto requests = front_->requests();
  ASSERT_FALSE(requests.empty());
  std::string url = requests.back()["url"];
  EXPECT_EQ(url,
            "/?default_format=JSONCompactEachRowWithNamesAndTypes&query_id=stream-1&http_write_exception_in_output_format=0&"
            "readonly=2&cancel_http_readonly_queries_on_client_close=1&output_format_json_quote_denormals=1");
  EXPECT_EQ(requests.back()["headers"]["x-clickhouse-user"], "alice");
  EXPECT_EQ(requests.back()["headers"]["x-clickhouse-key"], "s3cret");
  EXPECT_FALSE(requests.back()["headers"].contains("accept-encoding"));
  EXPECT_FALSE(provider_->running_queries()->contains("stream-1"));

  // Large enough that the engine answers in several chunks: every row once.
  std::uint64_t total = 0;
  std::string last_row;
  provider_->execute_read_streaming("SELECT number FROM numbers(200000)", {}, 50000,
                                    [&](const QueryResult& p) {
                                      total += p.rows.size();
                                      if (!p.rows.empty()) last_row = p.rows.back()[0].to_json().dump();
                                    },
                                    std::nullopt);
  EXPECT_EQ(total, 200000U);
  EXPECT_EQ(last_row, R"("199999")");

  struct Case {
    std::string sql;
    std::optional<std::string> error;
  };
  const Case plain[] = {
      {"SELECT number FROM numbers(300) FORMAT JSONCompact", std::nullopt},
      {"SELECT number FROM numbers(300) SETTINGS readonly = 2", std::nullopt},
      {"SELECT 1, 2 FORMAT CSV", "Failed to parse ClickHouse JSONCompact response: "},
  };
  for (const Case& c : plain) {
    sizes.clear();
    std::string err = error_of([&] { provider_->execute_read_streaming(c.sql, {}, 50, sink, std::nullopt); });
    if (c.error) {
      EXPECT_NE(err.find(*c.error), std::string::npos) << c.sql << ": " << err;
    } else {
      EXPECT_EQ(err, "no error") << c.sql;
      EXPECT_EQ(sizes, (std::vector<std::size_t>{300})) << c.sql << ": one page on the plain path";
    }
  }
  sizes.clear();
  provider_->execute_read_streaming("SELECT 'readonly' AS w FROM numbers(30)", {}, 10, sink, std::nullopt);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 10, 10, 0})) << "a literal spelling readonly is not a word";

  std::string err = error_of([&] { provider_->execute_read_streaming("SELECT * FROM nowhere", {}, 10, sink, std::nullopt); });
  EXPECT_TRUE(err.starts_with("QUERY_001 ClickHouse error (404): Code: 60.")) << err;
}

TEST_F(ClickHouseTest, ReadOnlyUserSwitchesTheStreamOffForForksToo) {
  auto ro = connect("ro", "r");
  auto fork = ro->fork_session();
  ASSERT_NE(fork, nullptr);
  std::vector<std::size_t> sizes;
  auto sink = [&](const QueryResult& p) { sizes.push_back(p.rows.size()); };
  front_->reset_log();
  ro->execute_read_streaming("SELECT number FROM numbers(200)", {}, 50, sink, std::nullopt);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{200})) << "refused stream settings: the plain path answers";
  EXPECT_EQ(front_->requests().size(), 3U)
      << "one refused streamed request, then the plain one after the DESCRIBE that looks for float columns";
  front_->reset_log();
  sizes.clear();
  fork->execute_read_streaming("SELECT number FROM numbers(200)", {}, 50, sink, std::nullopt);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{200}));
  EXPECT_EQ(front_->requests().size(), 2U) << "the fork goes straight to the DESCRIBE and the plain path";
  EXPECT_EQ(std::make_unique<ClickHouseProvider>(domain::ProviderSettings::defaults())->fork_session(), nullptr);
}

// An agent's read of Variant and Dynamic cells carries each one's active type as the
// page's read does, for a user who may send settings and one at readonly level 1:
// a number is told from a String of its digits, a float inf from the String 'inf'.
TEST_F(ClickHouseTest, AgentsReadVariantAndDynamicCellsWithTheirActiveType) {
  const std::string sql =
      "SELECT arrayJoin([CAST(toUInt64(1), 'Variant(String, UInt64)'), CAST('1', 'Variant(String, UInt64)'), NULL]) AS v, "
      "if(v IS NULL, CAST(inf, 'Dynamic'), CAST(toString(v), 'Dynamic')) AS d, "
      "CAST(if(v IS NULL, 'inf', 'x'), 'Variant(Float64, String)') AS f";
  auto ro = connect("ro", "r");
  for (ClickHouseProvider* who : {provider_.get(), ro.get()}) {
    SCOPED_TRACE(who == ro.get() ? "level 1" : "may send settings");
    const JsonValue page = who->execute_read(sql, {}).rows.to_json();
    const JsonValue agent = who->execute_read_only(sql, 100, std::chrono::seconds(10)).rows.to_json();
    EXPECT_EQ(agent, page);
    ASSERT_EQ(agent.size(), 3U) << agent.dump();
    EXPECT_EQ(agent[0][0], JsonValue::parse(R"({"$type":"UInt64","$value":"1"})")) << agent.dump();
    EXPECT_TRUE(agent[2][0].is_null()) << agent.dump();
  }
}

// A user at readonly level 1 may send no setting, so not the one that has JSON quote
// ±inf and nan: every read path still gets them, and -0, as the server's text, and
// the columns keep their float types.
TEST_F(ClickHouseTest, LevelOneUserReadsInfinitiesAndNanOnEveryPath) {
  auto ro = connect("ro", "r");
  const std::string sql =
      "SELECT arrayJoin([inf, -inf, nan, -0., 2.5, 0.1]) AS f, toFloat32(f) AS g, 'x' AS s, "
      "if(f = 2.5, NULL, f) AS n";
  const JsonValue expected = JsonValue::parse(R"([["inf","inf","x","inf"],["-inf","-inf","x","-inf"],
      ["nan","nan","x","nan"],["-0","-0","x","-0"],[2.5,2.5,"x",null],[0.1,0.1,"x",0.1]])");
  auto check = [&](const QueryResult& r, const std::string& path) {
    SCOPED_TRACE(path);
    EXPECT_EQ(r.rows.to_json(), expected);
    ASSERT_EQ(r.columns.size(), 4U);
    EXPECT_EQ(r.columns[0].type, "Float64");
    EXPECT_EQ(r.columns[1].type, "Float32");
    EXPECT_EQ(r.columns[3].type, "Nullable(Float64)");
  };
  check(provider_->execute_read(sql, {}), "a user who may send settings");
  check(ro->execute_read(sql, {}), "read");
  check(ro->execute_read(sql + " ;", {}), "read with a closing semicolon");
  check(ro->execute_read_only(sql, 100, std::chrono::seconds(10)), "read-only run");
  QueryResult streamed;
  ro->execute_read_streaming(sql, {}, 50, [&](const QueryResult& p) { streamed = p; }, std::nullopt);
  check(streamed, "streamed");
  // A statement DESCRIBE refuses keeps its own error.
  std::string err = error_of([&] { ro->execute_read("SELECT f FROM nowhere", {}); });
  EXPECT_TRUE(err.starts_with("QUERY_001 ClickHouse error (404): Code: 60.")) << err;
}

// Floats inside arrays, maps and tuples, and results whose column names repeat, read
// the same for a level-1 user as for one who may send settings: the engine's own
// text of each float (finite ones as numbers), never null.
TEST_F(ClickHouseTest, LevelOneUserReadsNestedFloatsAndRepeatedNamesExactly) {
  auto ro = connect("ro", "r");
  struct Case {
    std::string sql;
    std::vector<std::string> names;
    std::vector<std::string> types;
  };
  const Case cases[] = {
      {"SELECT [0.1, inf, -inf, nan, -0., 1e300] AS a, [[toFloat32(0.1), toFloat32(-inf)]] AS aa, "
       "map('k', -inf, 'j', 2.5) AS m, CAST((nan, 'x', [inf]), 'Tuple(x Float64, s String, y Array(Float32))') AS t, "
       "CAST([NULL, inf], 'Array(Nullable(Float64))') AS na, (1, inf) AS u, 's' AS s",
       {"a", "aa", "m", "t", "na", "u", "s"},
       {"Array(Float64)", "Array(Array(Float32))", "Map(String, Float64)",
        "Tuple(x Float64, s String, y Array(Float32))", "Array(Nullable(Float64))", "Tuple(UInt8, Float64)", "String"}},
      {"SELECT number AS n, n, -inf * (number + 1) AS f, f, [nan, toFloat64(number)] AS z, z FROM numbers(2)",
       {"n", "n", "f", "f", "z", "z"},
       {"UInt64", "UInt64", "Float64", "Float64", "Array(Float64)", "Array(Float64)"}},
  };
  const JsonValue expected[] = {
      JsonValue::parse(R"([[[0.1,"inf","-inf","nan",-0.0,1e300],[[0.1,"-inf"]],{"k":"-inf","j":2.5},
          {"x":"nan","s":"x","y":["inf"]},[null,"inf"],[1,"inf"],"s"]])"),
      JsonValue::parse(R"([["0","0","-inf","-inf",["nan",0],["nan",0]],
          ["1","1","-inf","-inf",["nan",1],["nan",1]]])"),
  };
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    const Case& k = cases[c];
    SCOPED_TRACE(k.sql);
    auto check = [&](const QueryResult& r, const std::string& path) {
      SCOPED_TRACE(path);
      EXPECT_EQ(r.rows.to_json().dump(), expected[c].dump());  // dumped, so that -0 differs from 0
      ASSERT_EQ(r.columns.size(), k.names.size());
      for (std::size_t i = 0; i < k.names.size(); ++i) {
        EXPECT_EQ(r.columns[i].name, k.names[i]);
        EXPECT_EQ(r.columns[i].type, k.types[i]);
      }
    };
    check(provider_->execute_read(k.sql, {}), "a user who may send settings");
    check(ro->execute_read(k.sql, {}), "read");
    check(ro->execute_read_only(k.sql, 100, std::chrono::seconds(10)), "read-only run");
    QueryResult streamed;
    ro->execute_read_streaming(k.sql, {}, 50, [&](const QueryResult& p) { streamed = p; }, std::nullopt);
    check(streamed, "streamed");
  }
}

TEST_F(ClickHouseTest, ReadOnlyRuns) {
  front_->reset_log();
  QueryResult r = provider_->execute_read_only("SELECT number FROM numbers(500)", 100, std::chrono::milliseconds(30900));
  EXPECT_EQ(r.rows.size(), 100U);
  std::string url = front_->requests().back()["url"];
  EXPECT_NE(url.find("readonly=2&max_execution_time=30&cancel_http_readonly_queries_on_client_close=1"), std::string::npos)
      << url;
  QueryResult shown = provider_->execute_read_only("SHOW DATABASES", 1, std::chrono::seconds(5));
  EXPECT_EQ(shown.rows.size(), 1U);

  std::string slow = error_of([&] {
    provider_->execute_read_only("SELECT sleepEachRow(0.3) FROM numbers(20) SETTINGS max_block_size = 1", 100,
                                 std::chrono::milliseconds(500));
  });
  EXPECT_EQ(slow, "QUERY_006 Query execution timed out");
  EXPECT_NE(std::string(front_->requests().back()["url"]).find("max_execution_time=1&"), std::string::npos);

  std::string db = fresh_database("ro");
  provider_->execute_write("CREATE TABLE `" + db + "`.t (a Int8) ENGINE = Memory", {});
  std::string write = error_of([&] {
    provider_->execute_read_only("INSERT INTO `" + db + "`.t VALUES (1)", 10, std::chrono::seconds(5));
  });
  EXPECT_TRUE(write.starts_with("QUERY_001 ClickHouse error (500): Code: 164.")) << write;
}

TEST_F(ClickHouseTest, ReadOnlyUserFallbackKillsAtTheDeadline) {
  auto ro = connect("ro", "r");
  front_->reset_log();
  auto started = std::chrono::steady_clock::now();
  std::string slow = error_of([&] {
    ro->execute_read_only("SELECT sleepEachRow(0.5) FROM numbers(40) SETTINGS max_block_size = 1", 10,
                          std::chrono::milliseconds(1200));
  });
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(slow, "QUERY_006 Query execution timed out");
  EXPECT_LT(took, std::chrono::seconds(10));
  auto kills = front_->kills();
  ASSERT_FALSE(kills.empty());
  std::string id = kills.back()["query_id"];
  EXPECT_TRUE(id.starts_with("read-only-")) << id;
  EXPECT_EQ(kills.back()["mode"], "SYNC");
  EXPECT_EQ(front_->query("SELECT count() FROM system.processes WHERE Settings['log_comment'] = '" + id + "'"), "0\n");
  // A write by the read-only user is refused by the server itself.
  std::string write = error_of([&] { ro->execute_read_only("CREATE TABLE x (a Int8) ENGINE = Memory", 1, std::chrono::seconds(5)); });
  EXPECT_NE(write.find("Code: 164."), std::string::npos) << write;
}

// A read-only connection asks the server to refuse writes too: called past every
// check of ours, the provider's own write path is refused by the server, while
// reads, streams and a request's own settings still work. A user the server
// already keeps read-only is not sent the setting it may not change.
TEST_F(ClickHouseTest, AReadOnlyConnectionHasTheServerRefuseWrites) {
  const std::string db = fresh_database("rox");
  const std::string table = "`" + db + "`.t";
  provider_->execute_write("CREATE TABLE " + table + " (a Int8) ENGINE = Memory", {});
  auto read_only = domain::ProviderSettings::defaults();
  read_only.read_only = true;
  const auto open = [&](const std::string& user, const std::string& password) {
    auto p = std::make_unique<ClickHouseProvider>(read_only);
    p->connect_with_config(front_->connection_string(user, password), read_only);
    return p;
  };
  auto ro = open("alice", "s3cret");
  for (const std::string& write : {"INSERT INTO " + table + " VALUES (1)", "CREATE TABLE `" + db + "`.u (a Int8) ENGINE = Memory",
                                  "DROP TABLE " + table, "TRUNCATE TABLE " + table}) {
    SCOPED_TRACE(write);
    const std::string refused = error_of([&] { ro->execute_write(write, {}); });
    EXPECT_NE(refused.find("Code: 164."), std::string::npos) << refused;
  }
  EXPECT_EQ(front_->query("SELECT count() FROM " + table), "0\n");
  EXPECT_EQ(front_->query("EXISTS TABLE `" + db + "`.u"), "0\n");
  QueryResult counted = ro->execute_read("SELECT count() FROM " + table, {});
  ASSERT_EQ(counted.rows.size(), 1u);
  const std::string cell = counted.rows[0][0].to_json().dump();
  EXPECT_TRUE(cell == "0" || cell == "\"0\"") << cell;
  std::size_t streamed = 0;
  ro->execute_read_streaming("SELECT number FROM numbers(10)", {}, 4,
                             [&](const QueryResult& page) { streamed += page.rows.size(); }, std::nullopt);
  EXPECT_EQ(streamed, 10u);
  // The same write on the writable connection is not refused.
  EXPECT_EQ(error_of([&] { provider_->execute_write("CREATE TABLE `" + db + "`.u (a Int8) ENGINE = Memory", {}); }),
            "no error");
  EXPECT_EQ(front_->query("EXISTS TABLE `" + db + "`.u"), "1\n");

  auto server_kept = open("ro", "r");
  EXPECT_EQ(server_kept->execute_read("SELECT 1", {}).rows.size(), 1u);
  const std::string write = error_of([&] { server_kept->execute_write("INSERT INTO " + table + " VALUES (2)", {}); });
  EXPECT_NE(write.find("Code: 164."), std::string::npos) << write;
}

TEST_F(ClickHouseTest, PlansAndCancellation) {
  auto plan = provider_->explain("EXPLAIN SELECT number FROM numbers(10) WHERE number > 3");
  EXPECT_EQ(plan.query, "EXPLAIN SELECT number FROM numbers(10) WHERE number > 3");
  EXPECT_NE(plan.raw.find("ReadFromSystemNumbers"), std::string::npos) << plan.raw;
  EXPECT_FALSE(plan.tree);
  auto actions = provider_->explain_analyze("SELECT number + 1 FROM numbers(10)");
  EXPECT_NE(actions.raw.find("ReadFromSystemNumbers"), std::string::npos) << actions.raw;
  EXPECT_EQ(actions.query, "SELECT number + 1 FROM numbers(10)");
  EXPECT_NE(provider_->explain_read_only("SELECT 1", std::chrono::seconds(5)).raw.find("ReadFromSystemOne"), std::string::npos);

  EXPECT_EQ(provider_->cancel_query("nothing-runs").outcome, domain::CancelOutcomeKind::NotTracked);

  auto canceller = provider_->detached_canceller();
  ASSERT_NE(canceller, nullptr);
  const std::string id = "long'one\\x";
  std::atomic<bool> done{false};
  std::string outcome;
  std::thread run([&] {
    outcome = error_of([&] {
      provider_->execute_read_tracked(id, "SELECT sleepEachRow(0.5) FROM numbers(60) SETTINGS max_block_size = 1", {});
    });
    done = true;
  });
  // Running at the server, not only tracked here: a kill before it arrives finds nothing.
  const auto running_at_server = [&](const std::string& comment) {
    return front_->query("SELECT count() FROM system.processes WHERE Settings['log_comment'] = '" + comment + "'") ==
           "1\n";
  };
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !(provider_->running_queries()->contains(id) && running_at_server("long\\'one\\\\x")) &&
       std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(running_at_server("long\\'one\\\\x"));
  EXPECT_EQ(canceller->cancel(id).outcome, domain::CancelOutcomeKind::Confirmed);
  run.join();
  EXPECT_NE(outcome.find("QUERY_001"), std::string::npos) << outcome;
  EXPECT_EQ(front_->query("SELECT count() FROM system.processes WHERE Settings['log_comment'] = 'long\\'one\\\\x'"), "0\n");
  EXPECT_EQ(provider_->cancel_query(id).outcome, domain::CancelOutcomeKind::NotTracked) << "a second cancel";

  // A kill whose answer breaks off is unconfirmed.
  std::thread again([&] {
    (void)error_of([&] {
      provider_->execute_read_tracked("q2", "SELECT sleepEachRow(0.5) FROM numbers(6) SETTINGS max_block_size = 1", {});
    });
  });
  // The request reaches the server first.
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !(provider_->running_queries()->contains("q2") && running_at_server("q2")) &&
       std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  front_->inject({{"cut_at", 0}});
  EXPECT_EQ(provider_->cancel_query("q2").outcome, domain::CancelOutcomeKind::Unconfirmed);
  again.join();
}

// ClickHouse reads backslash escapes inside quoted names and strings: each must come
// back from the engine exactly as it went in.
TEST_F(ClickHouseTest, QuotedNamesAndStringsReadBackAsWritten) {
  for (std::string_view name : {"a`b", "``", "a\\b", "\\`", "it's", "\\'", "a\"b", "x.y", " My Table ",
                                "straße-名前", "a\\nb"}) {
    SCOPED_TRACE(std::string(name));
    const QueryResult r = provider_->execute_read("SELECT " + providers::sql_quoting::quote_clickhouse_literal(name) +
                                                      " AS " + providers::sql_quoting::quote_clickhouse_identifier(name),
                                                  {});
    ASSERT_EQ(r.columns.size(), 1u);
    EXPECT_EQ(r.columns[0].name, std::string(name));
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0][0], std::string(name));
  }
}

TEST_F(ClickHouseTest, SchemaThroughTheSystemTables) {
  std::string db = fresh_database("sch'e`ma&x=%");
  auto q = [&](const std::string& sql) { provider_->execute_write(sql, {}); };
  std::string qdb = providers::sql_quoting::quote_clickhouse_identifier(db);
  q("CREATE TABLE " + qdb + ".events (id UInt64, ts DateTime, note Nullable(String) DEFAULT 'n', "
    "tag LowCardinality(Nullable(String))) ENGINE = MergeTree ORDER BY (id, ts)");
  q("CREATE TABLE " + qdb + ".`we'ird.t``n` (a Int8) ENGINE = Log");
  q("CREATE VIEW " + qdb + ".v AS SELECT id FROM " + qdb + ".events");
  q("CREATE MATERIALIZED VIEW " + qdb + ".mv ENGINE = Memory AS SELECT id FROM " + qdb + ".events");
  q("INSERT INTO " + qdb + ".events (id, ts) VALUES (1, now()), (2, now())");

  auto dbs = provider_->list_databases();
  EXPECT_NE(std::find(dbs.begin(), dbs.end(), db), dbs.end());
  for (const auto& hidden : {"system", "information_schema", "INFORMATION_SCHEMA"}) {
    EXPECT_EQ(std::find(dbs.begin(), dbs.end(), hidden), dbs.end()) << hidden;
  }
  auto tables = provider_->list_tables(db, false);
  std::vector<std::string> listed;
  for (const auto& t : tables) {
    if (!t.name.starts_with(".inner")) listed.push_back(t.name + ":" + t.kind);  // the view's own storage
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"events:TABLE", "mv:VIEW", "v:VIEW", "we'ird.t`n:TABLE"}));
  EXPECT_EQ(provider_->get_database_info(db).table_count, static_cast<std::int64_t>(tables.size()));

  auto columns = provider_->get_columns(db, "events");
  ASSERT_EQ(columns.size(), 4U);
  EXPECT_EQ(columns[0].ordinal_position, 0);
  EXPECT_TRUE(columns[0].is_primary_key);
  EXPECT_TRUE(columns[2].nullable);
  EXPECT_EQ(columns[2].default_value, "'n'");
  EXPECT_EQ(columns[3].data_type, "LowCardinality(Nullable(String))");
  EXPECT_TRUE(columns[3].nullable);
  std::string doubled;
  for (char ch : db) doubled += ch == '`' ? std::string("``") : std::string(1, ch);
  auto odd = provider_->get_columns("other", "`" + doubled + "`.`we'ird.t``n`");
  ASSERT_EQ(odd.size(), 1U) << "a quoted qualifier wins over the database argument";
  EXPECT_EQ(odd[0].name, "a");

  auto props = provider_->get_table_properties(db, "events");
  ASSERT_TRUE(props);
  EXPECT_EQ(props->value["engine"], "MergeTree");
  EXPECT_EQ(props->value["comment"], "ORDER BY (id, ts)");
  EXPECT_EQ(props->value["rowCount"], 2);
  EXPECT_FALSE(provider_->get_table_properties(db, "missing"));
  auto structure = provider_->get_table_structure(db, "events").value["data"];
  EXPECT_EQ(structure["columns"].size(), 4U);
  EXPECT_EQ(structure["columns"][0]["isIndexed"], true);
  EXPECT_EQ(structure["tableProperties"]["engine"], "MergeTree");
  EXPECT_EQ(provider_->get_estimated_row_count(db, "events"), 2);
  EXPECT_EQ(provider_->get_table_info(db, "v").value["type"], "VIEW");

  std::string ddl = provider_->get_table_ddl(db, "`we'ird.t``n`");
  EXPECT_TRUE(ddl.starts_with("CREATE TABLE")) << ddl;
  EXPECT_EQ(error_of([&] { provider_->get_table_ddl(db, "missing"); }).substr(0, 24), "QUERY_001 ClickHouse err");
  EXPECT_EQ(error_of([&] { provider_->get_routine_ddl({std::nullopt, "f", "FUNCTION", std::nullopt}); }),
            "RES_003 ClickHouse has no routine DDL for 'f'");
  auto snapshot = provider_->get_schema_objects(db).value;
  EXPECT_EQ(snapshot["databaseName"], db);
  EXPECT_EQ(snapshot["tables"].size(), tables.size());
  for (const auto& t : snapshot["tables"]) {
    if (t["name"] == "v" || t["name"] == "mv") {
      EXPECT_EQ(t["type"], "view") << t.dump();
    }
    if (t["name"] == "events") {
      EXPECT_EQ(t["columns"].size(), 4U);
    }
  }

  // Switching: names with "&", "%" and "=" select exactly that database; a failed
  // switch keeps the connection.
  provider_->switch_database(db);
  EXPECT_EQ(provider_->current_database(), db);
  EXPECT_EQ(provider_->execute_read("SELECT currentDatabase()", {}).rows[0][0], db);
  EXPECT_THROW(provider_->switch_database("no_such_database"), AppError);
  EXPECT_TRUE(provider_->is_connected());
  EXPECT_EQ(provider_->execute_read("SELECT count() FROM events", {}).rows[0][0], "2");

  provider_->create_database("new`db", std::nullopt);
  dbs = provider_->list_databases();
  EXPECT_NE(std::find(dbs.begin(), dbs.end(), "new`db"), dbs.end());
  provider_->drop_database("new`db");
}

TEST_F(ClickHouseTest, BuildersAndRowChangesRunOnTheEngine) {
  std::string db = fresh_database("edits");
  auto q = [&](const std::string& sql) { provider_->execute_write(sql, {}); };
  q("CREATE TABLE `" + db + "`.m (id UInt64, s String, n Nullable(Int32)) ENGINE = MergeTree ORDER BY id");
  q("CREATE TABLE `" + db + "`.l (id UInt64, s String) ENGINE = Log");
  domain::InsertRequest insert;
  insert.table = {db, "m"};
  for (const char* name : {"id", "s", "n"}) {
    domain::ColumnInfo column;
    column.name = name;
    insert.columns.push_back(column);
  }
  insert.rows = {{1, "a'b", 5}, {2, "c"}, {3, "d", nullptr}};
  q(provider_->build_insert_statement(insert));
  auto read = [&](const std::string& sql) { return provider_->execute_read(sql, {}).rows.to_json(); };
  EXPECT_EQ(read("SELECT id, s, n FROM `" + db + "`.m ORDER BY id"),
            JsonValue::parse(R"([["1", "a'b", 5], ["2", "c", null], ["3", "d", null]])"));

  domain::BrowseRequest browse;
  browse.table = {db, "m"};
  browse.filters = JsonValue::parse(R"([{"column":"s","operator":"!=","value":"c"},{"column":"id","operator":"<=","value":"2"}])");
  browse.column_types = std::map<std::string, std::string>{{"id", "UInt64"}};
  EXPECT_EQ(read(provider_->build_browse_query(browse)), JsonValue::parse(R"([["1", "a'b", 5]])"));

  // Row edits as the row editor writes them.
  EXPECT_EQ(provider_->execute_write("UPDATE `" + db + "`.m SET s = ?, n = ? WHERE id = ?;",
                                     {std::string("z"), std::int32_t{9}, std::int64_t{2}}),
            0U);
  EXPECT_TRUE(eventually([&] { return read("SELECT s, n FROM `" + db + "`.m WHERE id = 2") ==
                                       JsonValue::parse(R"([["z", 9]])"); }))
      << "the mutation applies";
  q("DELETE FROM `" + db + "`.m WHERE id = 3");
  EXPECT_EQ(read("SELECT count() FROM `" + db + "`.m")[0][0], "2");
  std::string limited = error_of([&] { q("DELETE FROM `" + db + "`.m WHERE id > 0 LIMIT 1"); });
  EXPECT_NE(limited, "no error") << "a clause the rewrite would drop is run as written and refused";
  EXPECT_EQ(read("SELECT count() FROM `" + db + "`.m")[0][0], "2");

  q("INSERT INTO `" + db + "`.l VALUES (1, 'x')");
  std::string log_update = error_of([&] { q("UPDATE `" + db + "`.l SET s = 'y' WHERE id = 1"); });
  EXPECT_TRUE(log_update.starts_with("QUERY_001 ClickHouse error (")) << log_update;
  std::string log_delete = error_of([&] { q("DELETE FROM `" + db + "`.l WHERE id = 1"); });
  EXPECT_TRUE(log_delete.starts_with("QUERY_001 ClickHouse error (")) << "the engine refuses mutations on Log: " << log_delete;

  q(provider_->build_rename_table_statement(db, "l", "l2"));
  q(provider_->build_truncate_statement({db, "m"}, {}).at(0));
  EXPECT_EQ(read("SELECT count() FROM `" + db + "`.m")[0][0], "0");
  domain::DropRequest drop;
  drop.database = db;
  drop.name = "l2";
  q(provider_->build_drop_statement(drop).at(0));
  EXPECT_EQ(provider_->list_tables(db, false).size(), 1U);
  drop.kind = domain::ObjectKind::Function;
  EXPECT_EQ(error_of([&] { provider_->build_drop_statement(drop); }),
            "VALID_001 ClickHouse cannot drop object of type 'function'");
  EXPECT_EQ(error_of([&] { provider_->begin_transaction(); }), "RES_003 ClickHouse does not support transactions");
  EXPECT_FALSE(provider_->is_in_transaction());
}

// The streamed read receives on a thread of its own while the sink runs on the
// caller's; its pages must be exactly those of the assembler fed the same body on
// one thread.
TEST_F(ClickHouseTest, StreamedPagesAgreeWithTheBodyReadOnOneThread) {
  const std::string sql =
      "SELECT number AS id, concat(toString(number), if(number % 3 = 0, '\"\\\\\\n\\t', ''), "
      "if(number % 5 = 0, 'h\u00e9llo', '')) AS s, number / 7 AS f, if(number % 4 = 0, NULL, -number) AS n, "
      "[number, 18446744073709551615] AS a, toDecimal64(number, 3) AS d, number % 2 = 0 AS b "
      "FROM numbers(1333)";
  for (std::size_t chunk : {std::size_t{500}, std::size_t{1}, std::size_t{2000}}) {
    std::vector<std::string> streamed;
    std::vector<std::size_t> streamed_sizes;
    provider_->execute_read_streaming(sql, {}, chunk,
                                      [&](const QueryResult& p) {
                                        streamed.push_back(p.rows.to_json().dump());
                                        streamed_sizes.push_back(p.rows.size());
                                        EXPECT_TRUE(p.row_keys.empty());
                                      },
                                      std::string("agree-1"));
    std::string body = front_->query(sql, "JSONCompactEachRowWithNamesAndTypes");
    std::vector<std::string> serial;
    std::vector<std::size_t> serial_sizes;
    std::vector<std::string> columns;
    providers::clickhouse::PageAssembler pages(chunk, [&](QueryResult& p) {
      serial.push_back(p.rows.to_json().dump());
      serial_sizes.push_back(p.rows.size());
      if (columns.empty()) {
        for (const auto& c : p.columns) columns.push_back(c.name + ":" + c.type);
      }
    });
    pages.head(200, {});
    // Cut where a reader's chunks would not be: inside lines and characters.
    for (std::size_t at = 0; at < body.size(); at += 997) pages.chunk(std::string_view(body).substr(at, 997));
    pages.finish();
    EXPECT_EQ(streamed_sizes, serial_sizes) << chunk;
    EXPECT_EQ(streamed, serial) << chunk;
    EXPECT_EQ(columns.size(), 7U);
    std::size_t total = 0;
    for (std::size_t n : streamed_sizes) total += n;
    EXPECT_EQ(total, 1333U);
  }
}

// A slow answer keeps the reading thread waiting on the server; a cancel or a sink
// that gives up must still end the read, with the pages before it delivered once.
TEST_F(ClickHouseTest, CancelAndAFailingSinkStopAStreamMidWay) {
  ClickHouseServerOptions options;
  options.buffer_bytes = 64;  // rows leave as the engine makes them
  ClickHouseServer small(options);
  auto provider = std::make_unique<ClickHouseProvider>(domain::ProviderSettings::defaults());
  provider->connect(small.connection_string("default", ""));
  const std::string slow = "SELECT number, sleepEachRow(0.01) FROM numbers(200000) SETTINGS max_block_size = 10";
  {
    std::atomic<std::size_t> delivered{0};
    std::atomic<bool> first_page{false};
    std::string err;
    std::thread run([&] {
      err = error_of([&] {
        provider->execute_read_streaming(slow, {}, 500,
                                          [&](const QueryResult& p) {
                                            delivered += p.rows.size();
                                            first_page = true;
                                          },
                                          std::string("cancel-stream-1"));
      });
    });
    while (!first_page) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(provider->cancel_query("cancel-stream-1").outcome, domain::CancelOutcomeKind::NotTracked);
    run.join();
    EXPECT_TRUE(err.starts_with("QUERY_001 ")) << err;
    EXPECT_GT(delivered.load(), 0U);
    EXPECT_LT(delivered.load(), 200000U);
    EXPECT_FALSE(provider->running_queries()->contains("cancel-stream-1"));
  }
  {
    int calls = 0;
    std::string err = error_of([&] {
      provider->execute_read_streaming(slow, {}, 500,
                                        [&](const QueryResult&) {
                                          if (++calls == 2) throw AppError(ErrorCode::SYS_009, "the page left");
                                        },
                                        std::string("sink-gone-1"));
    });
    EXPECT_EQ(err, "SYS_009 the page left");
    EXPECT_EQ(calls, 2) << "no page reaches a sink after it failed";
    EXPECT_FALSE(provider->running_queries()->contains("sink-gone-1"));
  }
  const std::string running = "SELECT count() FROM system.processes WHERE query LIKE '%sleepEachRow(0.01)%' "
                              "AND query NOT LIKE '%system.processes%'";
  EXPECT_TRUE(eventually([&] { return small.query(running) == "0\n"; })) << "the server stopped both reads";
  EXPECT_EQ(provider->execute_read("SELECT 1 AS one", {}).rows[0][0], 1) << "the connection stays usable";
}

TEST_F(ClickHouseTest, BrokenBodiesKeepDeliveredPages) {
  ClickHouseServerOptions options;
  options.buffer_bytes = 64;
  ClickHouseServer small(options);
  auto p = std::make_unique<ClickHouseProvider>(domain::ProviderSettings::defaults());
  p->connect(small.connection_string("default", ""));
  struct Case {
    std::string name;
    nlohmann::json fault;
    std::string error;
  };
  const Case cases[] = {
      {"cut mid-body", {{"cut_at", 3000}}, "QUERY_001 ClickHouse stream ended before the result was complete: "},
      {"reset mid-body", {{"reset_at", 3000}}, "QUERY_001 ClickHouse stream ended before the result was complete: "},
      {"gzip body", {{"force_gzip", true}}, "QUERY_001 ClickHouse sent a compressed stream body (gzip)"},
  };
  for (const Case& c : cases) {
    std::size_t delivered = 0;
    small.inject(c.fault);
    std::string err = error_of([&] {
      p->execute_read_streaming("SELECT number, repeat('x', 20) FROM numbers(2000) SETTINGS max_block_size = 100", {}, 100,
                                [&](const QueryResult& page) { delivered += page.rows.size(); }, std::string("b1"));
    });
    EXPECT_TRUE(err.starts_with(c.error)) << c.name << ": " << err;
    if (c.fault.contains("cut_at") || c.fault.contains("reset_at")) {
      EXPECT_GT(delivered, 0U) << c.name;
    }
    EXPECT_FALSE(p->running_queries()->contains("b1")) << c.name;
  }
  std::size_t delivered = 0;
  std::string late = error_of([&] {
    p->execute_read_streaming("SELECT throwIf(number = 1500, 'late failure') FROM numbers(3000) SETTINGS max_block_size = 10",
                              {}, 100, [&](const QueryResult& page) { delivered += page.rows.size(); }, std::nullopt);
  });
  EXPECT_TRUE(late.starts_with("QUERY_001 ClickHouse error: Code: 395.")) << late;
  EXPECT_NE(late.find("late failure"), std::string::npos) << late;
  EXPECT_GT(delivered, 0U);
  EXPECT_EQ(p->execute_read("SELECT 1 AS one", {}).rows[0][0], 1) << "the connection stays usable";
}

}  // namespace
}  // namespace quorvelin::testing

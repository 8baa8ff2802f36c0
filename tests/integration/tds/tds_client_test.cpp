// Our TDS client against the scripted TDS server, which the independent clients
// (tedious, FreeTDS tsql, pytds) prove first. Each test starts a server for its own
// scenario on 127.0.0.1 and checks both what we read and what the server decoded.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "support/child_process.h"
#include "support/tds_fixture.h"
#include "support/tds_text.h"
#include "tds/client.h"

namespace quorvelin::tds {
namespace {

using nlohmann::json;
using quorvelin::testing::TdsFixture;
using Ms = std::chrono::milliseconds;

// Settings shared by the tests, each of which changes only what it is about. Encryption is
// NotSupported because the scripted server has no certificate, so starting TLS would end the
// login.
Config config_for(const TdsFixture& f) {
  Config c;
  c.host("127.0.0.1");
  c.port(static_cast<std::uint16_t>(f.port()));
  c.database("shop");
  c.encryption(EncryptionLevel::NotSupported);
  c.authentication(AuthSqlServer{"sa", SecretString("S3cret!pw")});
  c.handshake_timeout(std::chrono::seconds(10));
  return c;
}

using quorvelin::testing::tds_text;

// Reads the stream to its end. Items that are not rows, such as column metadata, are skipped;
// result_indexes, if given, gets one entry per row, parallel to the returned list. An error in the
// response leaves as an exception from next(), and the rows read so far are lost with it.
std::vector<std::vector<std::string>> rows_of(QueryStream& s, std::vector<std::size_t>* result_indexes = nullptr) {
  std::vector<std::vector<std::string>> rows;
  while (auto item = s.next()) {
    if (auto* row = std::get_if<TdsRow>(&*item)) {
      std::vector<std::string> cells;
      for (const auto& v : row->data()) cells.push_back(tds_text(v));
      rows.push_back(cells);
      if (result_indexes) result_indexes->push_back(row->result_index());
    }
  }
  return rows;
}

// Only TdsException counts as the expected outcome; another exception type passes through to
// gtest. When f returns normally, the failure is recorded here and a placeholder error is
// returned, so the caller still has something to compare.
TdsError error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const TdsException& e) {
    return e.error();
  }
  ADD_FAILURE() << "expected a TdsError";
  return TdsError::protocol("<none>");
}

const json kBasicColumns = json::array({
    {{"name", "id"}, {"type", "int"}, {"nullable", false}},
    {{"name", "name"}, {"type", "nvarchar"}, {"length", 20}},
    {{"name", "amount"}, {"type", "decimal"}, {"precision", 18}, {"scale", 2}},
});

// One result set of three rows. The last uses the row form with a null bitmap, in which the two
// nulls take no value bytes, so both row layouts are covered. Status 16 marks the count as valid,
// and the count of 3 matches the rows.
json basic_items() {
  return json::array({{{"columns", kBasicColumns}},
                      {{"row", {7, "Zo\xC3\xAB", "1234.50"}}},
                      {{"row", {-2, "x", "-0.01"}}},
                      {{"nbcrow", {0, nullptr, nullptr}}},
                      {{"done", {{"status", 16}, {"count", 3}}}}});
}

// The same type matrix the independent clients read in the self-test.
const json kMatrixColumns = json::parse(R"([
  {"name":"ti","type":"tinyint","nullable":false},{"name":"si","type":"smallint","nullable":false},
  {"name":"bi","type":"bigint"},{"name":"b","type":"bit"},{"name":"f","type":"float"},{"name":"r","type":"real"},
  {"name":"n","type":"numeric","precision":38,"scale":5},{"name":"m","type":"money"},
  {"name":"v","type":"varchar","length":10},{"name":"vb","type":"varbinary","length":8},
  {"name":"g","type":"uniqueidentifier"},{"name":"d","type":"date"},{"name":"dt","type":"datetime"},
  {"name":"d2","type":"datetime2","scale":7},{"name":"tm","type":"time","scale":3},
  {"name":"nm","type":"nvarchar","length":"max"}])");

// Values in the order of kMatrixColumns, several of them at a limit: 255 and -32768 are ends of
// tinyint and smallint, and 9007199254740993 is 2^53 + 1, which a double cannot hold, hence the
// string. The long text has 10 x 1000 = 10,000 characters; 777 divides neither that nor its 20,000
// UTF-16 bytes, so the last chunk is a short one.
json matrix_row() {
  std::string long_text;
  for (int i = 0; i < 1000; ++i) long_text += "long text ";
  return json::array({255, -32768, "9007199254740993", true, 1.5, 0.25, "-12345678901234567890123456789012.34567",
                      "922337203685477.5807", "caf\xC3\xA9 \xE2\x82\xAC", "deadbeef",
                      "11223344-5566-7788-99AA-BBCCDDEEFF00", "2024-02-29", "2024-02-29T12:34:56.123",
                      "2024-02-29T12:34:56.1234567", "23:59:59.999", {{"text", long_text}, {"chunk", 777}}});
}

// Has to stay in step with matrix_row(), cell by cell. datetime counts ticks of 1/300 s, so .123 s
// is held as 37 ticks, or 0.12333 s, and still reads back as .123. The T between date and time
// becomes a space in the text form.
std::vector<std::string> matrix_expected() {
  std::string long_text;
  for (int i = 0; i < 1000; ++i) long_text += "long text ";
  // As tsql and pytds read them (tedious rounds numeric and datetime2 to doubles and ms).
  return {"255", "-32768", "9007199254740993", "true", "1.5", "0.25", "-12345678901234567890123456789012.34567",
          "922337203685477.5807", "caf\xC3\xA9 \xE2\x82\xAC", "deadbeef", "11223344-5566-7788-99AA-BBCCDDEEFF00",
          "2024-02-29", "2024-02-29 12:34:56.123", "2024-02-29 12:34:56.1234567", "23:59:59.999", long_text};
}

// The keys of extra are copied to the top level beside responses, which is how a test adds login,
// attention or splitPayload settings. A key named responses in extra would replace the script.
json scenario(json responses, json extra = json::object()) {
  json s = {{"responses", std::move(responses)}};
  for (auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

TEST(TdsFixtureProof, IndependentClientsReadWhatTheScenariosState) {
  QV_REQUIRE_TDS_FIXTURE();
  quorvelin::testing::TempDir scratch;
  auto r = quorvelin::testing::run_child(
      {{quorvelin::testing::find_program("node"), TdsFixture::peer_dir() + "/selftest.js"}, {}, "", false, {}},
      scratch.path(), std::chrono::seconds(180));
  // Exit status 0 is the verdict of the whole self-test; the child's output is added only to
  // explain a failure.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(TdsClientLogin, LogsInAndTheServerDecodesOurPreloginAndLogin7) {
  QV_REQUIRE_TDS_FIXTURE();
  // The client asks for 8192 and the server grants it. Further down, client.packet_size() shows
  // the size in use after the answer, and the login7 record shows the size that was sent.
  TdsFixture f(scenario(json::array(), {{"login", {{"packetSize", 8192}}}}));
  Config c = config_for(f);
  c.packet_size(8192);
  c.application_name("quorvelin-test");
  auto client = TdsClient::connect(std::move(c));
  EXPECT_EQ(client.tds_version(), 0x74000004u);
  EXPECT_EQ(client.packet_size(), 8192u);
  auto pre = f.records("prelogin").at(0);
  EXPECT_EQ(pre["encryption"], 2);
  // Five option entries of 5 bytes and one terminator byte make 26. Their data adds 6 for the
  // version, 1 each for encryption, instopt and mars, and 4 for threadid, which is 13; 26 + 13 =
  // 39.
  EXPECT_EQ(pre["length"], 39);
  EXPECT_EQ(pre["options"], json::array({"version", "encryption", "instopt", "threadid", "mars"}));
  auto login = f.records("login7").at(0);
  EXPECT_EQ(login["userName"], "sa");
  EXPECT_EQ(login["password"], "S3cret!pw");
  EXPECT_EQ(login["database"], "shop");
  EXPECT_EQ(login["appName"], "quorvelin-test");
  EXPECT_EQ(login["serverName"], "127.0.0.1");
  EXPECT_EQ(login["tdsVersion"], "74000004");
  EXPECT_EQ(login["packetSize"], 8192);
  EXPECT_EQ(login["clientId"], "000000002a00");
}

TEST(TdsClientLogin, LoginAnswersThatFail) {
  QV_REQUIRE_TDS_FIXTURE();
  // The second case pairs an error with a routing answer, and the server's error wins. Routing
  // alone is reported with its target and not followed. 04000074 is the accepted version 74000004
  // with its bytes reversed, and 511 is one below 512, the smallest packet size TDS allows.
  struct Case {
    json login;
    std::string text;
  } cases[] = {
      {{{"error", json::object()}},
       "Token error: 'Login failed for user 'sa'.' on server scripted executing  on line 1 (code: 18456, state: 1, class: 14)"},
      {{{"error", json::object()}, {"routing", {{"host", "db2"}, {"port", 1433}}}},
       "Token error: 'Login failed for user 'sa'.' on server scripted executing  on line 1 (code: 18456, state: 1, class: 14)"},
      {{{"routing", {{"host", "db2"}, {"port", 1433}}}}, "Server requested a connection to an alternative address: `db2:1433`"},
      {{{"noDone", true}}, "Protocol error: Never got DONE token."},
      {{{"tdsVersion", "04000074"}}, "Protocol error: Login ACK: Invalid TDS version"},
      {{{"packetSize", 511}}, "Protocol error: server requested an invalid packet size of 511"},
  };
  for (const auto& c : cases) {
    TdsFixture f(json{{"login", c.login}});
    EXPECT_EQ(error_of([&] { TdsClient::connect(config_for(f)); }).text(), c.text) << c.login.dump();
  }
}

TEST(TdsClientLogin, EncryptionNegotiation) {
  QV_REQUIRE_TDS_FIXTURE();
  // server is the encryption value in the prelogin answer: 0 is off, 2 not supported, 3 required.
  // A client set to Required or On refuses a server that offers less. NotSupported against 3 and
  // Off against 0 both go on to TLS, the latter because Off still encrypts the login packet. 7 is
  // no defined value and gets an error of its own.
  struct Case {
    EncryptionLevel client;
    int server;
    std::string outcome;  // "ok" or the error text prefix
  } cases[] = {
      {EncryptionLevel::NotSupported, 2, "ok"},
      {EncryptionLevel::Required, 2, "Protocol error: Server does not allow the requested encryption level."},
      {EncryptionLevel::On, 0, "Protocol error: Server does not allow the requested encryption level."},
      // This server has no certificate: the client starting TLS meets the end of the stream.
      {EncryptionLevel::NotSupported, 3, "An error occurred during the attempt of performing I/O: tls handshake eof"},
      {EncryptionLevel::Off, 0, "An error occurred during the attempt of performing I/O: tls handshake eof"},
      {EncryptionLevel::NotSupported, 7, "Protocol error: invalid encryption value: 7"},
  };
  for (const auto& c : cases) {
    TdsFixture f(json{{"prelogin", {{"encryption", c.server}}}});
    Config cfg = config_for(f);
    cfg.encryption(c.client);
    // Success is one of the outcomes here, so error_of(), which counts a normal return as a
    // failure, does not fit.
    std::string got = "ok";
    try {
      TdsClient::connect(std::move(cfg));
    } catch (const TdsException& e) {
      got = e.error().text();
    }
    EXPECT_EQ(got.rfind(c.outcome, 0), 0u) << got << " (client " << int(c.client) << ", server " << c.server << ")";
  }
}

TEST(TdsClientLogin, PreloginAnswersThatFail) {
  QV_REQUIRE_TDS_FIXTURE();
  // A malformed field gives a protocol error, whereas an answer that ends before the client has
  // the bytes it needs gives an I/O error, whether or not anything was sent.
  struct Case {
    json prelogin;
    std::string text;
  } cases[] = {
      {{{"threadIdLength", 2}}, "Protocol error: prelogin: invalid threadid length: 2"},
      {{{"extraToken", 9}}, "Protocol error: unsupported prelogin token: 9"},
      {{{"rawHex", "0100060001"}}, "An error occurred during the attempt of performing I/O: failed to fill whole buffer"},
      {{{"close", true}}, "An error occurred during the attempt of performing I/O: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    TdsFixture f(json{{"prelogin", c.prelogin}});
    EXPECT_EQ(error_of([&] { TdsClient::connect(config_for(f)); }).text(), c.text) << c.prelogin.dump();
  }
  TdsFixture split(json{{"prelogin", {{"splitAt", 3}}}});
  EXPECT_NO_THROW(TdsClient::connect(config_for(split))) << "an answer split over packets is one message";
}

TEST(TdsClientLogin, HandshakeDeadlineEndsASilentServer) {
  QV_REQUIRE_TDS_FIXTURE();
  // The one handshake timeout has to cover both stages: silence after the prelogin and silence
  // after the login.
  for (const char* stage : {"prelogin", "login"}) {
    TdsFixture f(json{{stage, {{"stall", true}}}});
    Config c = config_for(f);
    c.handshake_timeout(Ms(300));
    const auto start = std::chrono::steady_clock::now();
    auto e = error_of([&] { TdsClient::connect(std::move(c)); });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(e.io_kind(), IoKind::TimedOut) << stage;
    EXPECT_NE(e.message().find("did not complete within 300ms;"), std::string::npos) << e.message();
    // The lower bound leaves 10 ms for timer rounding. The upper one lies far below the 10 s set
    // by config_for(), so it also shows that the 300 ms setting took effect.
    EXPECT_GE(took, Ms(290));
    EXPECT_LT(took, Ms(3000));
  }
}

TEST(TdsClientQuery, BatchesReadEveryTypeAsTheIndependentClientsDo) {
  QV_REQUIRE_TDS_FIXTURE();
  json responses = json::array({
      {{"match", "select basic"}, {"items", basic_items()}},
      {{"match", "select matrix"},
       {"items", json::array({{{"columns", kMatrixColumns}}, {{"row", matrix_row()}}, {{"done", {{"status", 16}, {"count", 1}}}}})}},
  });
  // The first pass leaves splitPayload out, the others set it to 1 and 7. Values then get cut at
  // many different places, and the decoded rows have to be the same each time.
  for (json split : {json(nullptr), json(1), json(7)}) {
    json extra = json::object();
    if (!split.is_null()) extra["splitPayload"] = split;
    TdsFixture f(scenario(responses, extra));
    auto client = TdsClient::connect(config_for(f));
    auto s = client.send_batch("select basic");
    auto rows = rows_of(s);
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{
                        {"7", "Zo\xC3\xAB", "1234.50"}, {"-2", "x", "-0.01"}, {"0", "NULL", "NULL"}}))
        << "split " << split;
    auto m = client.send_batch("select matrix");
    auto mrows = rows_of(m);
    ASSERT_EQ(mrows.size(), 1u);
    EXPECT_EQ(mrows[0], matrix_expected()) << "split " << split;
    auto batch = f.records("batch");
    ASSERT_FALSE(batch.empty());
    // Records accumulate over the connection, so the last one belongs to the latest batch.
    EXPECT_EQ(batch.back()["sql"], "select matrix");
    EXPECT_EQ(batch.back()["allHeaders"], "16000000120000000200000000000000000001000000");
  }
}

TEST(TdsClientQuery, ResultSetsErrorsAndCounts) {
  QV_REQUIRE_TDS_FIXTURE();
  json two = basic_items();
  // 17 is 16, count valid, plus 1, more results follow. Without the added bit this token would
  // mark the end of the response, and the second result set would not belong to it.
  two.back() = {{"done", {{"status", 17}, {"count", 3}}}};
  json second = basic_items();
  for (auto& i : second) two.push_back(i);
  // A match text answers longer statements as well: update serves both update t set x = 1 and
  // update t set x = 2.
  json responses = json::array({
      {{"match", "two results"}, {"items", two}},
      {{"match", "syntax"}, {"items", json::array({{{"error", {{"number", 102}, {"message", "Incorrect syntax near 'x'."}}}}, {{"done", {{"status", 2}}}}})}},
      {{"match", "late error"},
       {"items", json::array({{{"columns", kBasicColumns}}, {{"row", {1, "a", "1.00"}}},
                              {{"error", {{"number", 8134}, {"message", "Divide by zero error encountered."}}}},
                              {{"done", {{"status", 2}}}}})}},
      {{"match", "fatal"}, {"items", json::array({{{"error", {{"number", 823}, {"cls", 21}, {"message", "I/O error"}}}}, {{"done", {{"status", 2}}}}})}},
      {{"match", "update"},
       {"items", json::array({{{"doneInProc", {{"status", 16}, {"count", 3}}}}, {{"doneProc", {{"status", 0}}}}, {{"done", {{"status", 16}, {"count", 0}}}}})}},
  });
  TdsFixture f(scenario(responses));
  auto client = TdsClient::connect(config_for(f));
  std::vector<std::size_t> indexes;
  auto s = client.send_batch("two results");
  EXPECT_EQ(rows_of(s, &indexes).size(), 6u);
  EXPECT_EQ(indexes, (std::vector<std::size_t>{0, 0, 0, 1, 1, 1}));

  // No columns come before this error, so send_batch() itself throws instead of returning a
  // stream.
  auto e = error_of([&] { client.send_batch("syntax x"); });
  EXPECT_EQ(e.kind(), TdsError::Kind::Server);
  EXPECT_EQ(e.token().code, 102u);

  // Here columns and a row come first, so send_batch() succeeds: the first next() gives the
  // metadata, the second the row, and the third throws.
  auto late = client.send_batch("late error");
  ASSERT_TRUE(late.next().has_value());
  auto row = late.next();
  ASSERT_TRUE(row && std::holds_alternative<TdsRow>(*row)) << "the row before the error arrives first";
  EXPECT_EQ(error_of([&] { late.next(); }).token().code, 8134u);

  EXPECT_THROW(client.send_batch("fatal"), TdsException);
  // The severity, 21, stays on the client after the exception is gone. The calls below still go
  // through on the same client, so this record alone does not block it.
  ASSERT_TRUE(client.fatal_server_error().has_value());
  EXPECT_EQ(client.fatal_server_error()->second, 21);

  auto counts = client.execute_with_params("update t set x = 1", {});
  // doneInProc contributes 3 and the final done contributes 0. doneProc has status 0, without the
  // count bit, and adds nothing. A valid count of zero is therefore kept, not dropped.
  EXPECT_EQ(counts.counts, (std::vector<std::uint64_t>{3, 0}));
  auto empty = client.send_batch("update t set x = 2");
  EXPECT_FALSE(empty.next().has_value()) << "a statement with no result set yields an empty stream";
}

TEST(TdsClientQuery, ExecuteSqlSendsEveryParameterTheServerDecodes) {
  QV_REQUIRE_TDS_FIXTURE();
  TdsFixture f(scenario(json::array({{{"match", "select basic"}, {"items", basic_items()}}})));
  auto client = TdsClient::connect(config_for(f));
  std::vector<ColumnData> params = {
      ColumnData::i32(7),
      ColumnData::string("Zo\xC3\xAB"),
      ColumnData::numeric(*Numeric::parse("-123.45")),
      ColumnData::i64(-9007199254740993),
      ColumnData::bit(true),
      ColumnData::f64(2.5),
      ColumnData::guid(*Guid::parse("00112233-4455-6677-8899-aabbccddeeff")),
      ColumnData::date(Date::from_ymd(2024, 2, 29)),
      ColumnData::time(Time{1234567, 7}),
      ColumnData::datetime2(DateTime2{Date::from_ymd(2024, 2, 29), Time{1, 7}}),
      ColumnData::datetime_offset(DateTimeOffset{DateTime2{Date::from_ymd(2024, 2, 29), Time{0, 0}}, 330}),
      ColumnData::binary({0xDE, 0xAD}),
      ColumnData::null(ColumnData::Kind::String),
      ColumnData::string(std::string(5000, 'q')),
  };
  auto s = client.query_with_params("select basic where id = @P1", params);
  EXPECT_EQ(rows_of(s).size(), 3u);
  auto rpc = f.records("rpc").at(0);
  EXPECT_EQ(rpc["proc"], "sp_executesql");
  EXPECT_EQ(rpc["procId"], 10);
  const auto& p = rpc["params"];
  // sp_executesql takes the statement and the parameter declarations ahead of the values, so
  // params[i] arrives as p[i + 2]: 14 values make 16 entries, and @P3 is p[4].
  ASSERT_EQ(p.size(), params.size() + 2);
  EXPECT_EQ(p[0]["name"], "stmt");
  EXPECT_EQ(p[0]["value"], "select basic where id = @P1");
  // The declared types follow from the values: -123.45 has five digits, two of them decimals,
  // which gives numeric(5,2). The two short strings fit nvarchar(4000), the 5000 characters of
  // @P14 need nvarchar(max), and a null string is declared like a short one.
  EXPECT_EQ(p[1]["value"],
            "@P1 int,@P2 nvarchar(4000),@P3 numeric(5,2),@P4 bigint,@P5 bit,@P6 float(53),@P7 uniqueidentifier,@P8 "
            "date,@P9 time,@P10 datetime2,@P11 datetimeoffset,@P12 varbinary(8000),@P13 nvarchar(4000),@P14 nvarchar(max)");
  EXPECT_EQ(p[2]["name"], "@P1");
  // Time counts units of 10^-scale seconds, so Time{1234567, 7} is 0.1234567 s and Time{1, 7} is
  // 0.0000001 s. The offset of 330 is in minutes. The server gives bigint as a string, which keeps
  // its last digit, and the GUID in upper case.
  const json expected = json::array({7, "Zo\xC3\xAB", "-123.45", "-9007199254740993", true, 2.5,
                                     "00112233-4455-6677-8899-AABBCCDDEEFF", "2024-02-29", "00:00:00.1234567",
                                     "2024-02-29T00:00:00.0000001", "2024-02-29T00:00:00Z+330", {{"hex", "dead"}}, nullptr,
                                     std::string(5000, 'q')});
  for (std::size_t i = 0; i < params.size(); ++i) EXPECT_EQ(p[i + 2]["value"], expected[i]) << "@P" << i + 1;
  EXPECT_EQ(p[4]["type"], "numeric") << "numeric parameters use type byte 0x6C";
}

TEST(TdsClientQuery, TableValuedParametersArriveRowByRow) {
  QV_REQUIRE_TDS_FIXTURE();
  TdsFixture f(scenario(json::array()));
  auto client = TdsClient::connect(config_for(f));
  TableValuedParam tvp;
  tvp.schema_name = "dbo";
  tvp.type_name = "IdList";
  tvp.columns = std::vector<TvpColumn>{
      {0, TypeInfo::var_len(VarLenType::Intn, 4), {}},
      {0, TypeInfo::var_len(VarLenType::NVarchar, 40, Collation{0x0409, 0}), {}},
      {0, TypeInfo::with_precision(VarLenType::Numericn, 17, 38, 2), {}},
      {0, TypeInfo::var_len(VarLenType::BigVarChar, 20, Collation{0x0409, 0}), {}},
  };
  // 1.005 has three decimals but its column has scale 2, so it is rounded on the way and arrives
  // as 1.01. The second row is null throughout, to cover the null form of all four column types.
  tvp.rows = {{ColumnData::i32(1), ColumnData::string("eins"), ColumnData::numeric(*Numeric::parse("1.005")), ColumnData::string("caf\xC3\xA9")},
              {ColumnData::null(ColumnData::Kind::I32), ColumnData::null(ColumnData::Kind::String),
               ColumnData::null(ColumnData::Kind::Numeric), ColumnData::null(ColumnData::Kind::String)}};
  RpcRequest req;
  req.procedure = std::string("dbo.load_ids");
  req.params.push_back(RpcParam{"@ids", 0, tvp});
  auto s = client.send_rpc(req);
  // No response is scripted for this call, so the stream is empty and the request is judged by the
  // server's record of it.
  EXPECT_FALSE(s.next().has_value());
  auto rpc = f.records("rpc").at(0);
  EXPECT_EQ(rpc["proc"], "dbo.load_ids");
  const auto& param = rpc["params"].at(0);
  EXPECT_EQ(param["type"], "tvp");
  // Collation{0x0409, 0} appears as 0904000000, low byte first. The nvarchar length is in bytes,
  // so 40 stands for 20 characters.
  EXPECT_EQ(param["typeInfo"], "tvp dbo.IdList (intn(4), nvarchar(40) 0904000000, numeric(38,2) size 17, varchar(20) 0904000000)");
  EXPECT_EQ(param["value"]["rows"],
            json::parse(R"([[1,"eins","1.01","café"],[null,null,null,null]])"));
}

TEST(TdsClientDeadlines, RowsPacedUnderTheBoundArriveAndAStallPoisons) {
  QV_REQUIRE_TDS_FIXTURE();
  // Four pauses of 150 ms add up to 600 ms, more than the 450 ms command timeout, yet no single
  // wait reaches it. The read succeeds only if the bound applies to each wait and not to the whole
  // response.
  json paced = json::array({{{"columns", kBasicColumns}}});
  for (int i = 0; i < 4; ++i) {
    paced.push_back({{"pause", 150}});
    paced.push_back({{"row", {i, "r", "0.00"}}});
  }
  paced.push_back({{"done", {{"status", 16}, {"count", 4}}}});
  json stalled = json::array({{{"columns", kBasicColumns}}, {{"row", {1, "r", "0.00"}}}, {{"stall", true}}});
  TdsFixture f(scenario(json::array({{{"match", "paced"}, {"items", paced}}, {{"match", "stalled"}, {"items", stalled}}})));
  Config c = config_for(f);
  c.command_timeout(Ms(450));
  auto client = TdsClient::connect(std::move(c));
  auto s = client.send_batch("paced");
  EXPECT_EQ(rows_of(s).size(), 4u) << "no part waited longer than the bound";

  auto st = client.send_batch("stalled");
  // The metadata and the one row are taken before the clock starts, so that only the stalled read
  // is timed.
  ASSERT_TRUE(st.next().has_value());
  ASSERT_TRUE(st.next().has_value());
  const auto start = std::chrono::steady_clock::now();
  auto e = error_of([&] { st.next(); });
  EXPECT_GE(std::chrono::steady_clock::now() - start, Ms(440));
  EXPECT_EQ(e.io_kind(), IoKind::TimedOut);
  EXPECT_NE(e.message().find("within 450ms (it may have stalled"), std::string::npos) << e.message();
  // After a timeout the rest of the old response could still arrive and be taken for the answer to
  // a new request, so the client refuses further use. send_batch() and send_attention() each have
  // their own wording for it.
  EXPECT_TRUE(client.is_poisoned());
  EXPECT_EQ(error_of([&] { client.send_batch("select 1"); }).message(),
            "connection was left out of sync with the server by a command timeout (the previous response is only partly "
            "read) and can no longer be used; open a new connection");
  EXPECT_EQ(error_of([&] { client.send_attention(); }).message(),
            "connection was left out of sync with the server by a command timeout; discard the connection");
}

TEST(TdsClientDeadlines, AWakeThatIsNoStopResumesTheRead) {
  QV_REQUIRE_TDS_FIXTURE();
  json paced = json::array({{{"columns", kBasicColumns}}, {{"pause", 400}}, {{"row", {5, "ok", "1.00"}}}, {{"done", {{"status", 16}, {"count", 1}}}}});
  TdsFixture f(scenario(json::array({{{"match", "paced"}, {"items", paced}}}), {{"splitPayload", 3}}));
  auto client = TdsClient::connect(config_for(f));
  auto s = client.send_batch("paced");
  // Five wakes 50 ms apart are over after about 250 ms, inside the 400 ms pause, so they meet a
  // read that is waiting for the row. No token is cancelled, so each wake has to lead back into
  // that read without losing bytes already received.
  std::thread waker([&] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(Ms(50));
      client.wake();
    }
  });
  auto rows = rows_of(s);
  // The thread uses client by reference, so it has to end before client goes out of scope.
  waker.join();
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"5", "ok", "1.00"}}));
}

// A long paced response, cancelled by the token part-way, then an attention.
json slow_items() {
  // 40 rows with a pause of 50 ms after each last about 2 s. A cancel after 120 ms therefore falls
  // well inside the response, when roughly three rows have been sent.
  json items = json::array({{{"columns", kBasicColumns}}});
  for (int i = 0; i < 40; ++i) {
    items.push_back({{"row", {i, "r", "0.00"}}});
    items.push_back({{"pause", 50}});
  }
  items.push_back({{"done", {{"status", 16}, {"count", 40}}}});
  return items;
}

TEST(TdsClientAttention, EveryAcknowledgementForm) {
  QV_REQUIRE_TDS_FIXTURE();
  // mode tells the server how to answer the attention, and outcome is what send_attention() has to
  // come to. In the never case no acknowledgement arrives, so the wait ends only through the
  // guard's cancel.
  struct Case {
    std::string mode;
    std::string outcome;
  } cases[] = {
      {"separate", "acknowledged"},
      {"same", "acknowledged"},
      {"late", "acknowledged"},
      {"close", "An error occurred during the attempt of performing I/O: the connection closed before the attention was acknowledged"},
      {"never", "cancelled"},
  };
  for (const auto& c : cases) {
    TdsFixture f(scenario(json::array({{{"match", "slow"}, {"items", slow_items()}}}), {{"attention", c.mode}}));
    auto client = TdsClient::connect(config_for(f));
    {
      runtime::CancellationToken token;
      // The stream and its token live in a block of their own, so both are gone before the
      // attention is sent on the same client.
      auto s = client.send_batch("slow", token);
      ASSERT_TRUE(s.next().has_value());
      // Started after the last ASSERT_ of the block: an early return past a joinable std::thread
      // would call std::terminate.
      std::thread canceller([&] {
        std::this_thread::sleep_for(Ms(120));
        token.cancel();
      });
      // Several rows can arrive before the cancel, so the stream is read until TdsCancelled is
      // thrown. A loop that reaches the end of the stream fails the check.
      EXPECT_THROW(
          {
            while (s.next()) {
            }
          },
          TdsCancelled);
      canceller.join();
    }
    std::string got;
    runtime::CancellationToken attention_token;
    // Bounds the wait for the acknowledgement. The 1.5 s pass in the other cases too, because the
    // thread is joined without being cut short; its late cancel then has no wait left to end.
    std::thread guard([&] {
      std::this_thread::sleep_for(Ms(1500));
      attention_token.cancel();
    });
    try {
      client.send_attention(attention_token);
      got = "acknowledged";
    } catch (const TdsException& e) {
      got = e.error().text();
    } catch (const TdsCancelled&) {
      got = "cancelled";
    }
    guard.join();
    EXPECT_EQ(got, c.outcome) << c.mode;
    if (got == "acknowledged") {
      EXPECT_FALSE(client.is_poisoned());
      auto again = client.send_batch("select 1");
      EXPECT_FALSE(again.next().has_value()) << "the connection is in step again";
    } else {
      // Without an acknowledgement the client cannot tell where the old response ends, so it must
      // not be used for another request.
      EXPECT_TRUE(client.is_poisoned()) << c.mode;
    }
    // A single record shows that cancelling the read and dropping the stream sent no attention of
    // their own.
    EXPECT_EQ(f.records("attention").size(), 1u) << c.mode;
  }
}

TEST(TdsClientAttention, UnreadResponsesAreDrainedByTheNextRequest) {
  QV_REQUIRE_TDS_FIXTURE();
  json big = json::array({{{"columns", kBasicColumns}}, {{"repeat", {{"rows", json::array({{1, "row", "1.00"}})}, {"times", 2000}}}},
                          {{"done", {{"status", 16}, {"count", 2000}}}}});
  TdsFixture f(scenario(json::array({{{"match", "big"}, {"items", big}}, {{"match", "basic"}, {"items", basic_items()}}})));
  auto client = TdsClient::connect(config_for(f));
  {
    // Only the metadata and the first row are read, which leaves 1999 rows behind. The next
    // send_batch() has to skip them, or rows_of() would not return exactly the three rows of
    // basic.
    auto s = client.send_batch("big");
    ASSERT_TRUE(s.next().has_value());
    ASSERT_TRUE(s.next().has_value());
  }
  auto s = client.send_batch("basic");
  EXPECT_EQ(rows_of(s).size(), 3u);
}

TEST(TdsClientAttention, AttentionAfterACompleteUnreadResponseSaysCompleted) {
  QV_REQUIRE_TDS_FIXTURE();
  TdsFixture f(scenario(json::array({{{"match", "basic"}, {"items", basic_items()}}})));
  auto client = TdsClient::connect(config_for(f));
  {
    // The request runs to its end on the server although nothing calls next(). Dropping the stream
    // afterwards leaves the response for send_attention() to deal with.
    auto s = client.send_batch("basic");
    std::this_thread::sleep_for(Ms(200));  // the whole response arrives, unread
  }
  // The result true reports that the response had completed before the attention; in that case too
  // the client ends up in step with the server.
  EXPECT_TRUE(client.send_attention());
  EXPECT_FALSE(client.is_poisoned());
}

}  // namespace
}  // namespace quorvelin::tds

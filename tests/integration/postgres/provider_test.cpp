// PostgresProvider against a real PostgreSQL 15 started by the test: connect
// errors, conversion and binding read back through server-side casts, execution,
// the cached-plan retry, streaming, cancellation, transactions, read-only runs,
// plans and the database switch.
#include <fmt/format.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "providers/database/postgres/provider/postgres_provider.h"
#include "support/postgres_server.h"

namespace quorvelin::providers::postgres {
namespace {

using domain::JsonValue;
using domain::ParamValue;
using domain::QueryResult;
using lib::AppError;
using lib::ErrorCode;
using namespace std::chrono_literals;

template <class F>
AppError error_of(F&& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return AppError(ErrorCode::SYS_001, "none");
}

class PgProvider : public testing::PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    provider_ = make();
  }

  std::string url(std::string_view database, std::string_view query = "") const {
    auto& s = const_cast<PgProvider*>(this)->server();
    return fmt::format("postgresql://{}:{}@{}:{}/{}{}", s.user(), s.password(), s.host(), s.port(), database, query);
  }

  std::unique_ptr<PostgresProvider> make(PostgresVariant variant = PostgresVariant::PostgreSQL,
                                         domain::ProviderSettings settings = domain::ProviderSettings::defaults()) {
    auto p = std::make_unique<PostgresProvider>(settings, variant);
    p->connect_with_config(url(database()), settings);
    return p;
  }

  // The backends of this test's database other than the fixture's own.
  std::vector<std::vector<std::optional<std::string>>> backends(const std::string& columns) {
    return rows(fmt::format("SELECT {} FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
                            "pg_backend_pid() ORDER BY pid",
                            columns));
  }

  std::unique_ptr<PostgresProvider> provider_;
};

// ---- Connection ----

TEST_F(PgProvider, ConnectFailuresCarryTheirCodesAndNoSecrets) {
  PostgresProvider p(domain::ProviderSettings::defaults());
  auto& s = server();
  auto wrong = error_of([&] {
    p.connect(fmt::format("postgresql://{}:not-the-password@{}:{}/{}", s.user(), s.host(), s.port(), database()));
  });
  EXPECT_TRUE(wrong.is(ErrorCode::CONN_012)) << wrong.code() << " " << wrong.message();
  EXPECT_NE(wrong.message().find("Failed to create connection pool: "), std::string::npos);
  EXPECT_NE(wrong.message().find("password authentication failed"), std::string::npos) << wrong.message();
  EXPECT_EQ(wrong.message().find("28P01"), std::string::npos) << wrong.message();
  EXPECT_EQ(wrong.message().find("LOCATION"), std::string::npos) << wrong.message();
  EXPECT_EQ(wrong.message().find("not-the-password"), std::string::npos);

  auto tls = error_of([&] { p.connect(url(database(), "?sslmode=require")); });
  EXPECT_TRUE(tls.is(ErrorCode::CONN_001)) << tls.message();
  EXPECT_NE(tls.message().find("TLS could not be established"), std::string::npos) << tls.message();

  struct Case {
    const char* name;
    std::string url;
    const char* secret;
  } garbage[] = {
      {"bad percent escape in password", fmt::format("postgresql://u:ab%zzcd@{}:{}/x", s.host(), s.port()), "ab%zzcd"},
      {"bad ipv6 host", "postgresql://u:hunter2@[::1/x", "hunter2"},
      {"unknown parameter", "postgresql://u:hunter2@h/x?nosuch=1", "hunter2"},
      {"NUL byte", std::string("postgresql://u:hunter2@h/x\0y", 29), "hunter2"},
  };
  for (const auto& c : garbage) {
    SCOPED_TRACE(c.name);
    auto e = error_of([&] { p.connect(c.url); });
    EXPECT_TRUE(e.is(ErrorCode::CONN_001)) << e.code();
    EXPECT_TRUE(e.message().starts_with("Invalid connection string: ")) << e.message();
    EXPECT_EQ(e.message().find(c.secret), std::string::npos) << e.message();
  }
  EXPECT_FALSE(p.is_connected());
}

TEST_F(PgProvider, ConnectsPingsAndDisconnects) {
  EXPECT_TRUE(provider_->is_connected());
  EXPECT_TRUE(provider_->ping());
  provider_->test_connection();
  provider_->disconnect();
  EXPECT_FALSE(provider_->is_connected());
  EXPECT_TRUE(error_of([&] { provider_->ping(); }).is(ErrorCode::CONN_008));
  EXPECT_TRUE(error_of([&] { provider_->execute_read("SELECT 1", {}); }).is(ErrorCode::CONN_008));
  provider_->disconnect();  // again: nothing to do
}

TEST_F(PgProvider, SwitchRewritesOnlyTheDatabasePart) {
  exec("CREATE ROLE \"hr?x\" LOGIN");
  const std::string other = server().create_database();
  // A "/" in a query value must not be taken for the database part.
  auto p = std::make_unique<PostgresProvider>(domain::ProviderSettings::defaults());
  p->connect(url(database(), "?application_name=a/b"));
  p->switch_database(other);
  auto got = p->execute_read("SELECT current_database(), current_setting('application_name')", {});
  EXPECT_EQ(got.rows[0][0], other);
  EXPECT_EQ(got.rows[0][1], "a/b");

  for (const char* hostile : {"x?sslmode=disable", "a/b", "x&host=evil", "x#y"}) {
    SCOPED_TRACE(hostile);
    auto e = error_of([&] { p->switch_database(hostile); });
    EXPECT_TRUE(e.is(ErrorCode::SCHEMA_004)) << e.code() << e.message();
    EXPECT_NE(e.message().find(fmt::format("Failed to switch to database '{}'", hostile)), std::string::npos);
    EXPECT_NE(e.message().find("does not exist"), std::string::npos) << e.message();
    // Broken: no pool, the old connection string kept for the next switch.
    EXPECT_FALSE(p->is_connected());
    EXPECT_TRUE(error_of([&] { p->execute_read("SELECT 1", {}); }).is(ErrorCode::CONN_008));
  }
  p->switch_database(database());
  EXPECT_EQ(p->execute_read("SELECT current_database()", {}).rows[0][0], database());
  server().drop_database(other);
}

TEST_F(PgProvider, CurrentSchemaFollowsTheSearchPath) {
  EXPECT_EQ(provider_->current_schema(), "public");
  exec("CREATE SCHEMA sales");
  struct Case {
    const char* path;
    std::optional<std::string> schema;
  };
  // The first schema of the path that exists; none when none of it exists.
  for (const Case& c : {Case{"sales,public", "sales"}, Case{"nowhere,sales", "sales"}, Case{"nowhere", std::nullopt}}) {
    SCOPED_TRACE(c.path);
    auto p = std::make_unique<PostgresProvider>(domain::ProviderSettings::defaults());
    p->connect(url(database(), fmt::format("?options=-csearch_path%3D{}", c.path)));
    EXPECT_EQ(p->current_schema(), c.schema);
  }
  exec("DROP SCHEMA sales");
}

// ---- Conversion ----

TEST_F(PgProvider, ConvertsEveryTypeAsThePageShowsIt) {
  exec("CREATE TYPE mood AS ENUM ('happy', 'sad')");
  struct Case {
    const char* expr;
    const char* type;
    JsonValue want;
  } cases[] = {
      {"true", "BOOL", true},
      {"32767::int2", "INT2", 32767},
      {"(-2147483648)::int4", "INT4", -2147483648LL},
      {"9007199254740991::int8", "INT8", 9007199254740991LL},
      {"9007199254740992::int8", "INT8", "9007199254740992"},
      {"(-9007199254740992)::int8", "INT8", "-9007199254740992"},
      {"1.1::float4", "FLOAT4", 1.100000023841858},
      {"'NaN'::float8", "FLOAT8", "NaN"},
      {"'Infinity'::float8", "FLOAT8", "Infinity"},
      {"'-0'::float8", "FLOAT8", "-0"},
      {"12.50::numeric(10,2)", "NUMERIC", "12.50"},
      {"(-0.000012345)::numeric", "NUMERIC", "-0.000012345"},
      {"123456789012345678901234567890::numeric", "NUMERIC", "123456789012345678901234567890"},
      {"'NaN'::numeric", "NUMERIC", "NaN"},
      {"'{\"b\": [1, 2], \"a\": null}'::jsonb", "JSONB", R"({"a": null, "b": [1, 2]})"},
      {"'{\"z\":  1, \"z\": 2}'::json", "JSON", R"({"z":  1, "z": 2})"},
      {"'null'::json", "JSON", "null"},
      {"'2024-02-29'::date", "DATE", "2024-02-29"},
      {"'0044-03-15 BC'::date", "DATE", "0044-03-15 BC"},
      {"'infinity'::date", "DATE", "infinity"},
      {"'12:34:56.789'::time", "TIME", "12:34:56.789"},
      {"'12:34:56+05'::timetz", "TIMETZ", "12:34:56+05"},
      {"'2024-01-01 10:00:00.123456'::timestamp", "TIMESTAMP", "2024-01-01 10:00:00.123456"},
      {"'2024-01-01 10:00:00+02'::timestamptz", "TIMESTAMPTZ", "2024-01-01 08:00:00+00"},
      {"'1999-12-31 23:59:59.999'::timestamp", "TIMESTAMP", "1999-12-31 23:59:59.999"},
      {"'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'::uuid", "UUID", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
      {"'\\x'::bytea", "BYTEA", ""},
      {"'\\xdeadbeef00'::bytea", "BYTEA", "3q2+7wA="},
      {"'ab'::char(4)", "CHAR", "ab  "},
      {"'happy'::mood", "MOOD", "happy"},
      {"'{1,NULL,3}'::int4[]", "INT4[]", JsonValue::parse("[1, null, 3]")},
      {"'{}'::text[]", "TEXT[]", JsonValue::array()},
      {"'{9007199254740993,1}'::int8[]", "INT8[]", JsonValue::parse(R"(["9007199254740993", 1])")},
      {"'{1.5,NaN,Infinity}'::float8[]", "FLOAT8[]", JsonValue::parse(R"([1.5, "NaN", "Infinity"])")},
      {"'{a,b}'::char(2)[]", "CHAR[]", JsonValue::parse(R"(["a ", "b "])")},
      {"'{{1,2},{3,4}}'::int4[]", "INT4[]", JsonValue::parse("[[1, 2], [3, 4]]")},
      {"'[0:1]={1,2}'::int4[]", "INT4[]", "[0:1]={1,2}"},
      {"'{1.5}'::numeric[]", "NUMERIC[]", JsonValue::parse(R"(["1.5"])")},
      {"NULL::text[]", "TEXT[]", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    QueryResult r = provider_->execute_read(fmt::format("SELECT {} AS v", c.expr), {});
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.columns.at(0).type, c.type);
    EXPECT_EQ(r.rows[0][0], c.want) << r.rows[0][0].to_json().dump();
  }
}

TEST_F(PgProvider, TypesWithoutBinaryDecoderShowTheServersText) {
  // One such column turns the whole result to text; the other cells keep their values.
  QueryResult r = provider_->execute_read(
      "SELECT '1 day 02:00'::interval AS i, '10.0.0.1/8'::inet AS n, 12.5::money AS m, '[1,5)'::int4range AS r, "
      "42::int8 AS big, '{1,2}'::int4[] AS a, '2024-01-01 10:00+02'::timestamptz AS t, 'x'::bytea AS b, "
      "1.5::float4 AS f, true AS ok, NULL::int4 AS none",
      {});
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows.to_json()[0], JsonValue::parse(R"j(["1 day 02:00:00", "10.0.0.1/8", "$12.50", "[1,5)", 42,
                                                     [1,2], "2024-01-01 08:00:00+00", "eA==", 1.5, true, null])j"));
  EXPECT_EQ(r.columns[0].type, "INTERVAL");
  EXPECT_EQ(r.columns[0].editability, domain::Editability::Native) << "its text reads back as the same interval";
}

TEST_F(PgProvider, ColumnsComeFromTheFirstRowAndKeyTheRows) {
  QueryResult empty = provider_->execute_read("SELECT 1 AS id WHERE false", {});
  EXPECT_TRUE(empty.columns.empty());
  EXPECT_TRUE(empty.rows.empty());
  EXPECT_EQ(empty.total_rows, 0u);

  // Computed columns are never keys, whatever their names: the rows are keyed by place.
  QueryResult r = provider_->execute_read("SELECT 7 AS \"ID\", 1 AS user_id, 2 AS uid, '{}'::json AS j, 3 AS uid", {});
  ASSERT_EQ(r.columns.size(), 5u);
  for (const auto& c : r.columns) EXPECT_FALSE(c.primary_key) << c.name;
  EXPECT_EQ(r.columns[3].editability, domain::Editability::Native);
  EXPECT_EQ(r.rows[0].size(), 5u);
  EXPECT_EQ(r.row_keys, std::vector<std::string>{"0"});

  // The table's key column is one, and keys its rows.
  provider_->execute_write("CREATE TABLE keyed_rows (user_id int PRIMARY KEY, n int)", {});
  provider_->execute_write("INSERT INTO keyed_rows VALUES (7, 1)", {});
  QueryResult keyed = provider_->execute_read("SELECT user_id, n FROM keyed_rows", {});
  ASSERT_EQ(keyed.columns.size(), 2u);
  EXPECT_TRUE(keyed.columns[0].primary_key);
  EXPECT_FALSE(keyed.columns[1].primary_key);
  EXPECT_EQ(keyed.row_keys, std::vector<std::string>{"7"});
}

// ---- Binding ----

TEST_F(PgProvider, BindsEachKindAsItsServerType) {
  domain::UuidValue uuid;
  for (std::size_t i = 0; i < 16; ++i) uuid.bytes[i] = static_cast<std::uint8_t>(i * 17);
  struct Case {
    const char* name;
    ParamValue value;
    const char* type;
    std::optional<std::string> text;
  } cases[] = {
      {"bool", true, "boolean", "true"},
      {"int32", std::int32_t{-7}, "integer", "-7"},
      {"int64", std::int64_t{9007199254740993}, "bigint", "9007199254740993"},
      {"float32", 1.5f, "real", "1.5"},
      {"float64", -2.25, "double precision", "-2.25"},
      {"string", std::string("it's \"q\" é"), "text", "it's \"q\" é"},
      {"bytes", std::vector<std::uint8_t>{0, 255, 10}, "bytea", "\\x00ff0a"},
      {"decimal", domain::DecimalValue{"-12345678901234567890.0100"}, "numeric", "-12345678901234567890.0100"},
      {"decimal exponent", domain::DecimalValue{"1.5e3"}, "numeric", "1500"},
      {"decimal small", domain::DecimalValue{"0.00001"}, "numeric", "0.00001"},
      {"uuid", uuid, "uuid", "00112233-4455-6677-8899-aabbccddeeff"},
      {"json", domain::JsonParam{nlohmann::json::parse(R"({"a":[1,true]})")}, "jsonb", R"({"a": [1, true]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryResult r = provider_->execute_read("SELECT pg_typeof($1)::text, $1::text", {c.value});
    EXPECT_EQ(r.rows.at(0)[0], c.type);
    EXPECT_EQ(r.rows[0][1], c.text ? JsonValue(*c.text) : JsonValue(nullptr));
  }
  // A NULL alone gets int4; beside a typed column the server types it.
  EXPECT_EQ(provider_->execute_read("SELECT $1 IS NULL", {ParamValue{}}).rows[0][0], true);
  exec("CREATE TYPE mood AS ENUM ('happy', 'sad')");
  exec("CREATE TABLE t (d date, u uuid, b bool, j jsonb, m mood, s text)");
  EXPECT_EQ(provider_->execute_write("INSERT INTO t VALUES ($1, $2, $3, $4, $5, $6)",
                                     {ParamValue{}, ParamValue{}, ParamValue{}, ParamValue{}, ParamValue{}, ParamValue{}}),
            1u);
  EXPECT_EQ(provider_->execute_read("SELECT count(*) FROM t WHERE s = $1 OR d IS NULL", {ParamValue{}}).rows[0][0], 1);
  auto refused = error_of([&] { provider_->execute_read("SELECT $1", {domain::CalendarDate{}}); });
  EXPECT_TRUE(refused.is(ErrorCode::RES_002));
  EXPECT_EQ(refused.message(), "Postgres does not support param kind Date");
  auto bad = error_of([&] { provider_->execute_read("SELECT $1", {domain::DecimalValue{"1.2.3"}}); });
  EXPECT_TRUE(bad.is(ErrorCode::VALID_001)) << bad.message();
}

TEST_F(PgProvider, BindsAgainstColumnDescriptors) {
  exec("CREATE TABLE t (d date, tm time, ts timestamp, tz timestamptz, v varchar, u uuid, a int2[])");
  auto base = [](std::uint32_t oid) {
    domain::ColumnDescriptor d;
    d.type_oid = oid;
    d.type_name = std::to_string(oid);
    d.type_structure = domain::TypeStructure::Base;
    return std::optional<domain::ColumnDescriptor>(d);
  };
  domain::UuidValue uuid{};
  uuid.bytes[15] = 1;
  domain::ParamHints hints = {base(1082), base(1083), base(1114), base(1184), base(1043), base(2950), base(1005)};
  provider_->execute_write_with_params(
      "INSERT INTO t VALUES ($1, $2, $3, $4, $5, $6, $7)",
      {std::string(" 2024-02-29 "), std::string("10:30"), std::string("2024-05-01T10:15"),
       std::string("2024-05-01T10:15:00+02:00"), uuid, uuid,
       domain::ParamArray{std::int64_t{1}, ParamValue{}, std::int32_t{-3}}},
      hints);
  auto got = rows("SELECT d::text, tm::text, ts::text, to_char(tz AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'), v, "
                  "u::text, a::text FROM t");
  EXPECT_EQ(got.at(0), (std::vector<std::optional<std::string>>{
                           "2024-02-29", "10:30:00", "2024-05-01 10:15:00", "2024-05-01 08:15:00",
                           "00000000-0000-0000-0000-000000000001", "00000000-0000-0000-0000-000000000001",
                           "{1,NULL,-3}"}));

  struct Bad {
    const char* name;
    ParamValue value;
    std::optional<domain::ColumnDescriptor> hint;
    ErrorCode code;
    const char* message;
  } bad[] = {
      {"date out of range", std::string("2024-02-30"), base(1082), ErrorCode::VALID_001,
       "Invalid date value (byte length: 10): input is out of range"},
      {"time", std::string("10"), base(1083), ErrorCode::VALID_001,
       "Invalid time value (byte length: 2): expected `HH:MM[:SS]`"},
      {"timestamp without seconds after a space", std::string("2024-05-01 10:15"), base(1114), ErrorCode::VALID_001,
       "Invalid timestamp value (byte length: 16): expected `YYYY-MM-DD HH:MM:SS` or `YYYY-MM-DDTHH:MM[:SS]`"},
      {"int2 element", domain::ParamArray{std::int64_t{1}, std::int64_t{2}, std::int64_t{70000}}, base(1005),
       ErrorCode::VALID_001, "array element [2]: Invalid int2 value (byte length: 0): number too large to fit in target type"},
      {"array for a range", domain::ParamArray{}, base(3904), ErrorCode::RES_002,
       "Postgres does not support param kind Array"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto e = error_of([&] { provider_->execute_read_with_params("SELECT $1", {c.value}, {c.hint}); });
    EXPECT_TRUE(e.is(c.code)) << e.code();
    EXPECT_EQ(e.message(), c.message);
  }
  auto count = error_of([&] { provider_->execute_read_with_params("SELECT 1", {1, 2, 3}, {base(23), base(23)}); });
  EXPECT_TRUE(count.is(ErrorCode::SYS_009));
  EXPECT_EQ(count.message(), "pg bind_all: 3 params vs 2 descriptors");
}

// ---- Execution ----

TEST_F(PgProvider, RefusesWhatLibpqWouldMisread) {
  auto two = error_of([&] { provider_->execute_read("SELECT 1; SELECT 2", {}); });
  EXPECT_TRUE(two.is(ErrorCode::QUERY_001));
  EXPECT_NE(two.message().find("cannot insert multiple commands into a prepared statement"), std::string::npos)
      << two.message();
  auto nul = error_of([&] { provider_->execute_write(std::string("DELETE FROM x\0 WHERE false", 26), {}); });
  EXPECT_TRUE(nul.is(ErrorCode::QUERY_004));
  auto syntax = error_of([&] { provider_->execute_write("UPDATE nowhere SET x = 1", {}); });
  EXPECT_TRUE(syntax.is(ErrorCode::QUERY_004));
  EXPECT_EQ(syntax.message(), "Update execution failed: relation \"nowhere\" does not exist");
}

TEST_F(PgProvider, TerminatedBackendIsALostConnection) {
  provider_->execute_read("SELECT 1", {});
  auto pids = backends("pid");
  ASSERT_FALSE(pids.empty());
  for (const auto& pid : pids) exec("SELECT pg_terminate_backend(" + *pid[0] + ")");
  // The pool's only connection died; after the lost-connection error the pool opens a new one.
  // Gone from the server, not just signalled: a backend still exiting could answer.
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !backends("pid").empty() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(backends("pid").empty());
  auto e = error_of([&] { provider_->execute_read("SELECT 1", {}); });
  EXPECT_TRUE(e.is(ErrorCode::CONN_011)) << e.code() << " " << e.message();
  EXPECT_EQ(provider_->execute_read("SELECT 1", {}).rows[0][0], 1);
}

TEST_F(PgProvider, CachedPlanErrorIsRetriedOnlyForPlainPoolReads) {
  exec("CREATE TABLE t (v int4)");
  exec("INSERT INTO t VALUES (1)");
  const std::string read = "SELECT * FROM t";
  provider_->execute_read(read, {});
  exec("ALTER TABLE t ALTER COLUMN v TYPE text");
  EXPECT_EQ(provider_->execute_read(read, {}).rows[0][0], "1");

  // A text that is not read-only clears the cache but is not sent again.
  const std::string writing = "WITH w AS (UPDATE t SET v = v RETURNING v) SELECT * FROM t";
  provider_->execute_read(writing, {});
  exec("ALTER TABLE t ALTER COLUMN v TYPE int4 USING v::int4");
  EXPECT_TRUE(error_of([&] { provider_->execute_read(writing, {}); }).is(ErrorCode::QUERY_001));
  EXPECT_EQ(provider_->execute_read(writing, {}).rows[0][0], 1);

  // Inside a transaction: reported at once.
  provider_->execute_read(read, {});
  provider_->begin_transaction();
  provider_->execute_read(read, {});
  provider_->execute_write("ALTER TABLE t ALTER COLUMN v TYPE text", {});
  auto in_tx = error_of([&] { provider_->execute_read(read, {}); });
  EXPECT_TRUE(in_tx.is(ErrorCode::QUERY_001));
  EXPECT_NE(in_tx.message().find("cached plan must not change result type"), std::string::npos);
  provider_->rollback_transaction();
}

// ---- Streaming ----

TEST_F(PgProvider, StreamsInGrowingBatches) {
  struct Case {
    const char* name;
    int rows;
    std::size_t chunk;
    std::vector<std::size_t> batches;
  } cases[] = {
      {"1300 rows, chunk 1000", 1300, 1000, {25, 100, 1000, 175}},
      {"chunk 10", 35, 10, {10, 10, 10, 5}},
      {"chunk 0", 3, 0, {1, 1, 1, 0}},
      {"exactly 25", 25, 1000, {25, 0}},
      {"no rows", 0, 1000, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> got;
    std::int64_t next = 1;
    bool in_order = true;
    provider_->execute_read_streaming(fmt::format("SELECT g AS n FROM generate_series(1, {}) g", c.rows), {},
                                      c.chunk,
                                      [&](const QueryResult& page) {
                                        got.push_back(page.rows.size());
                                        for (const auto& row : page.rows) in_order &= row[0] == next++;
                                        EXPECT_EQ(page.columns.empty(), page.rows.empty());
                                      },
                                      std::string("q1"));
    EXPECT_EQ(got, c.batches);
    EXPECT_TRUE(in_order);
    EXPECT_EQ(provider_->tracked_count(), 0u);
  }
}

TEST_F(PgProvider, HeldSinkStopsTheServerAndASinkErrorEndsTheRun) {
  std::promise<void> holding;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto run = std::async(std::launch::async, [&] {
    int pages = 0;
    provider_->execute_read_streaming("SELECT repeat('x', 1000) FROM generate_series(1, 200000)", {}, 1000,
                                      [&](const QueryResult&) {
                                        if (++pages == 1) {
                                          holding.set_value();
                                          released.wait();
                                        }
                                        if (pages == 2) throw AppError(ErrorCode::SYS_001, "sink gave up");
                                      },
                                      std::string("held"));
  });
  holding.get_future().wait();
  bool waiting = false;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !waiting && std::chrono::steady_clock::now() < end;) {
    auto states = backends("wait_event");
    for (const auto& s : states) waiting |= s[0] == "ClientWrite";
    if (!waiting) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(waiting) << "the backend kept sending while the sink held the batch";
  release.set_value();
  try {
    run.get();
    ADD_FAILURE() << "the sink's error was lost";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "sink gave up");
  }
  EXPECT_EQ(provider_->tracked_count(), 0u);
  EXPECT_EQ(provider_->execute_read("SELECT 1", {}).rows[0][0], 1);
}

TEST_F(PgProvider, ServerGoneMidStreamIsALostConnectionAfterTheDeliveredBatches) {
  std::size_t delivered = 0;
  auto e = error_of([&] {
    provider_->execute_read_streaming("SELECT g, pg_sleep(0.001) FROM generate_series(1, 100000) g", {}, 1000,
                                      [&](const QueryResult& page) {
                                        if (delivered++ == 0) {
                                          for (const auto& b : backends("pid")) {
                                            exec("SELECT pg_terminate_backend(" + *b[0] + ")");
                                          }
                                        }
                                        EXPECT_FALSE(page.rows.empty());
                                      },
                                      std::string("dies"));
  });
  EXPECT_TRUE(e.is(ErrorCode::CONN_011)) << e.code() << " " << e.message();
  EXPECT_GE(delivered, 1u);
  EXPECT_EQ(provider_->tracked_count(), 0u);
  EXPECT_EQ(provider_->execute_read("SELECT 3", {}).rows[0][0], 3);
}

// ---- Cancellation ----

TEST_F(PgProvider, DetachedCancelStopsAStatementAndClosesItsConnection) {
  auto canceller = provider_->detached_canceller();
  EXPECT_EQ(canceller->cancel("unknown"), domain::CancelOutcome::not_tracked());

  auto run = std::async(std::launch::async, [&] { return provider_->execute_read_tracked("sleepy", "SELECT pg_sleep(30)", {}); });
  std::optional<std::string> pid;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !pid && std::chrono::steady_clock::now() < end;) {
    // Sleeping, not just prepared: a cancel between the prepare and the execute
    // reaches an idle backend and stops nothing.
    auto sleeping = backends("pid, query, wait_event");
    for (const auto& b : sleeping) {
      if (b[1] == "SELECT pg_sleep(30)" && b[2] == "PgSleep" && provider_->tracked_count() == 1) pid = b[0];
    }
    if (!pid) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(pid);
  EXPECT_EQ(canceller->cancel("sleepy"), domain::CancelOutcome::requested());
  EXPECT_EQ(canceller->cancel("sleepy"), domain::CancelOutcome::not_tracked());
  try {
    run.get();
    ADD_FAILURE() << "the cancelled statement succeeded";
  } catch (const AppError& e) {
    EXPECT_TRUE(e.is(ErrorCode::QUERY_001));
    EXPECT_NE(e.message().find("canceling statement due to user request"), std::string::npos) << e.message();
  }
  // The connection whose entry the cancel took is closed, not pooled again.
  bool gone = false;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !gone && std::chrono::steady_clock::now() < end;) {
    gone = rows("SELECT count(*) FROM pg_stat_activity WHERE pid = " + *pid)[0][0] == "0";
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(canceller->cancel("sleepy"), domain::CancelOutcome::not_tracked());
  EXPECT_EQ(provider_->execute_read("SELECT 2", {}).rows[0][0], 2);
}

TEST_F(PgProvider, CancelOutcomesByStateAndVariant) {
  provider_->execute_read_tracked("done", "SELECT 1", {});
  EXPECT_EQ(provider_->cancel_query("done"), domain::CancelOutcome::not_tracked());
  auto cockroach = make(PostgresVariant::CockroachDB);
  EXPECT_EQ(cockroach->cancel_query("anything"), domain::CancelOutcome::requested());
  EXPECT_EQ(cockroach->detached_canceller()->cancel("anything"), domain::CancelOutcome::requested());
  cockroach->execute_read_tracked("c", "SELECT 1", {});
  EXPECT_EQ(cockroach->tracked_count(), 0u);

  // In a transaction the pinned connection's backend is the one cancelled.
  provider_->begin_transaction();
  auto run = std::async(std::launch::async, [&] { return provider_->execute_read_tracked("tx", "SELECT pg_sleep(30)", {}); });
  // Sleeping on the backend, not just tracked: a cancel that reaches an idle
  // backend stops nothing and the statement would run its 30 s.
  const auto sleeping = [&] {
    for (const auto& b : backends("query, wait_event")) {
      if (b[0] == "SELECT pg_sleep(30)" && b[1] == "PgSleep") return provider_->tracked_count() == 1;
    }
    return false;
  };
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !sleeping() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(sleeping());
  EXPECT_EQ(provider_->detached_canceller()->cancel("tx"), domain::CancelOutcome::requested());
  EXPECT_THROW(run.get(), AppError);
  EXPECT_TRUE(provider_->is_in_transaction());
  provider_->rollback_transaction();
}

// ---- Transactions ----

TEST_F(PgProvider, TransactionRunsOnItsOwnConnection) {
  exec("CREATE TABLE t (v int4)");
  provider_->begin_transaction();
  EXPECT_TRUE(provider_->is_in_transaction());
  auto again = error_of([&] { provider_->begin_transaction(); });
  EXPECT_TRUE(again.is(ErrorCode::TX_002));
  EXPECT_EQ(again.message(), "A transaction is already active");
  EXPECT_EQ(provider_->execute_write("INSERT INTO t VALUES (1)", {}), 1u);
  EXPECT_EQ(provider_->execute_read("SELECT count(*) FROM t", {}).rows[0][0], 1);
  // Outside the transaction nothing is visible yet; a fork reads over the pool.
  EXPECT_EQ(rows("SELECT count(*) FROM t")[0][0], "0");
  auto fork = provider_->fork_session();
  ASSERT_TRUE(fork);
  EXPECT_EQ(fork->execute_read("SELECT count(*) FROM t", {}).rows[0][0], 0);
  EXPECT_EQ(fork->execute_read_only("SELECT count(*) FROM t", 10, 5s).rows[0][0], 0);
  // A fork's transaction is its own, on a connection of its own (an approved agent
  // write commits there), apart from the user's.
  fork->begin_transaction();
  EXPECT_TRUE(fork->is_in_transaction());
  EXPECT_EQ(fork->execute_read("SELECT count(*) FROM t", {}).rows[0][0], 0);
  fork->rollback_transaction();
  EXPECT_FALSE(fork->is_in_transaction());
  auto idle = rows("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state = 'idle in transaction'");
  EXPECT_EQ(idle[0][0], "1");
  provider_->commit_transaction();
  EXPECT_FALSE(provider_->is_in_transaction());
  EXPECT_EQ(rows("SELECT count(*) FROM t")[0][0], "1");
  EXPECT_EQ(error_of([&] { provider_->commit_transaction(); }).message(), "No active transaction");
  EXPECT_TRUE(error_of([&] { provider_->rollback_transaction(); }).is(ErrorCode::TX_005));
}

TEST_F(PgProvider, AnUntypedNullInsideATransactionKeepsTheTransaction) {
  exec("CREATE TABLE t (v int4)");
  provider_->begin_transaction();
  EXPECT_EQ(provider_->execute_write("INSERT INTO t VALUES (1)", {}), 1u);
  // Nothing types $1 here: the server refuses the first prepare (42P18).
  EXPECT_EQ(provider_->execute_write("INSERT INTO t SELECT 2 WHERE $1 IS NULL", {ParamValue{}}), 1u);
  EXPECT_EQ(provider_->execute_read("SELECT $1 IS NULL", {ParamValue{}}).rows[0][0], true);
  // A NULL the column types needs no retry and no savepoint.
  EXPECT_EQ(provider_->execute_write("INSERT INTO t VALUES ($1)", {ParamValue{}}), 1u);
  provider_->commit_transaction();
  EXPECT_EQ(rows("SELECT string_agg(coalesce(v::text, 'null'), ',' ORDER BY v) FROM t")[0][0], "1,2,null");

  // Any other failed prepare still ends the user's transaction, as it would alone.
  provider_->begin_transaction();
  provider_->execute_write("INSERT INTO t VALUES (3)", {});
  EXPECT_TRUE(error_of([&] { provider_->execute_write("INSERT INTO nowhere VALUES ($1)", {ParamValue{}}); })
                  .is(ErrorCode::QUERY_004));
  EXPECT_TRUE(error_of([&] { provider_->execute_write("INSERT INTO t VALUES (4)", {}); }).message().find(
                  "current transaction is aborted") != std::string::npos);
  provider_->rollback_transaction();
  EXPECT_EQ(rows("SELECT count(*) FROM t")[0][0], "3");
}

TEST_F(PgProvider, FailedCommitsEndTheTransaction) {
  exec("CREATE TABLE p (id int PRIMARY KEY)");
  exec("CREATE TABLE c (p int REFERENCES p DEFERRABLE INITIALLY DEFERRED)");
  provider_->begin_transaction();
  provider_->execute_write("INSERT INTO c VALUES (42)", {});
  auto deferred = error_of([&] { provider_->commit_transaction(); });
  EXPECT_TRUE(deferred.is(ErrorCode::TX_003));
  EXPECT_NE(deferred.message().find("Failed to commit transaction: "), std::string::npos);
  EXPECT_FALSE(provider_->is_in_transaction());

  // COMMIT of a transaction that already failed rolls back: not a success.
  provider_->begin_transaction();
  provider_->execute_write("INSERT INTO p VALUES (1)", {});
  EXPECT_THROW(provider_->execute_read("SELECT 1/0", {}), AppError);
  auto aborted = error_of([&] { provider_->commit_transaction(); });
  EXPECT_TRUE(aborted.is(ErrorCode::TX_003));
  EXPECT_EQ(rows("SELECT count(*) FROM p")[0][0], "0");
}

TEST_F(PgProvider, ConnectionLimitRefusesTheTransactionConnection) {
  exec(fmt::format("CREATE ROLE lim LOGIN PASSWORD 'lim-pw' CONNECTION LIMIT 1"));
  exec(fmt::format("GRANT ALL ON DATABASE \"{}\" TO lim", database()));
  auto& s = server();
  PostgresProvider p(domain::ProviderSettings::defaults());
  p.connect(fmt::format("postgresql://lim:lim-pw@{}:{}/{}", s.host(), s.port(), database()));
  auto e = error_of([&] { p.begin_transaction(); });
  EXPECT_TRUE(e.is(ErrorCode::CONN_001)) << e.code();
  EXPECT_NE(e.message().find("Failed to create transaction connection: "), std::string::npos) << e.message();
  EXPECT_EQ(p.execute_read("SELECT 1", {}).rows[0][0], 1);
  p.disconnect();
}

// ---- Read-only runs ----

TEST_F(PgProvider, ReadOnlyRunsCannotWriteAndAreBounded) {
  exec("CREATE TABLE t (v int4)");
  auto insert = error_of([&] { provider_->execute_read_only("INSERT INTO t VALUES (1)", 10, 5s); });
  EXPECT_TRUE(insert.is(ErrorCode::QUERY_001));
  EXPECT_NE(insert.message().find("read-only transaction"), std::string::npos) << insert.message();
  EXPECT_TRUE(error_of([&] { provider_->execute_read_only("DROP TABLE t", 10, 5s); }).is(ErrorCode::QUERY_001));
  EXPECT_EQ(rows("SELECT count(*) FROM t")[0][0], "0");

  auto slow = error_of([&] { provider_->execute_read_only("SELECT pg_sleep(5)", 10, 50ms); });
  EXPECT_TRUE(slow.is(ErrorCode::QUERY_006));
  EXPECT_EQ(slow.message(), "Query execution timed out");

  struct Limit {
    const char* name;
    std::chrono::nanoseconds limit;
    const char* shown;
  } limits[] = {
      {"zero", 0s, "1ms"},
      {"sub-millisecond", 999us, "1ms"},
      {"1.5 s", 1500ms, "1500ms"},
      {"past 2^31 ms", std::chrono::hours(24 * 365 * 100), "2147483647ms"},
  };
  for (const auto& c : limits) {
    SCOPED_TRACE(c.name);
    if (c.limit < 1ms) {
      // At 1 ms even the read of the setting may time out; either answer is fine.
      try {
        auto r = provider_->execute_read_only("SELECT current_setting('statement_timeout')", 10, c.limit);
        EXPECT_EQ(r.rows[0][0], c.shown);
      } catch (const AppError& e) {
        EXPECT_TRUE(e.is(ErrorCode::QUERY_006));
      }
      continue;
    }
    auto r = provider_->execute_read_only("SELECT current_setting('statement_timeout')", 10, c.limit);
    EXPECT_EQ(r.rows[0][0], c.shown);
  }

  provider_->execute_read_only("SELECT pg_advisory_lock(77)", 10, 5s);
  EXPECT_EQ(rows("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'")[0][0], "0");
  auto many = provider_->execute_read_only("VALUES (1), (2), (3)", 2, 5s);
  EXPECT_EQ(many.rows.size(), 2u);
}

// ---- Plans ----

TEST_F(PgProvider, ExplainBuildsThePlanTree) {
  exec("CREATE TABLE t (v int4)");
  auto plan = provider_->explain("explain SELECT * FROM t WHERE v > 1");
  EXPECT_EQ(plan.query, "explain SELECT * FROM t WHERE v > 1");
  EXPECT_EQ(plan.format, domain::PlanFormat::Json);
  ASSERT_TRUE(plan.tree);
  EXPECT_EQ(plan.tree->label, "Seq Scan");
  EXPECT_EQ(plan.tree->detail, "on t \u00b7 filter: (v > 1)");
  ASSERT_EQ(plan.tree->metrics.size(), 2u);
  EXPECT_EQ(plan.tree->metrics[0].key, "rows");
  EXPECT_EQ(plan.tree->metrics[1].key, "cost");

  // A text that already carries an EXPLAIN form gets the provider's own form
  // only once, whatever options the user wrote.
  for (const char* sql : {"SELECT * FROM t", "EXPLAIN ANALYZE SELECT * FROM t",
                          "-- why\n explain (analyze, verbose) SELECT * FROM t", "EXPLAIN (FORMAT TEXT) SELECT * FROM t"}) {
    SCOPED_TRACE(sql);
    auto analysed = provider_->explain_analyze(sql);
    ASSERT_TRUE(analysed.tree);
    EXPECT_EQ(analysed.tree->metrics.size(), 4u);
    EXPECT_EQ(analysed.query, sql);
  }
  auto bounded = provider_->explain_read_only("EXPLAIN SELECT 1", 5s);
  EXPECT_TRUE(bounded.tree);

  auto text = make(PostgresVariant::Redshift)->explain("SELECT 1");
  EXPECT_EQ(text.format, domain::PlanFormat::Text);
  EXPECT_FALSE(text.tree);
  EXPECT_NE(text.raw.find("Result"), std::string::npos);
}

}  // namespace
}  // namespace quorvelin::providers::postgres

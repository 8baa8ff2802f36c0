#include "providers/database/oracle/provider/query.h"

#include <gtest/gtest.h>

#include "base/error/app_error.h"

namespace quorvelin::providers::oracle {
namespace {

namespace oc = oracle_client;
using domain::JsonValue;
using domain::ParamValue;

TEST(OracleBinds, KindsBecomeClientValues) {
  domain::UuidValue uuid;
  for (std::size_t i = 0; i < 16; ++i) uuid.bytes[i] = static_cast<std::uint8_t>(i * 17);
  domain::ParamList params = {
      ParamValue{},
      ParamValue{true},
      ParamValue{false},
      ParamValue{std::int32_t{-3}},
      ParamValue{std::int64_t{1} << 40},
      ParamValue{1.5f},
      ParamValue{2.25},
      ParamValue{std::string("x")},
      ParamValue{std::vector<std::uint8_t>{1, 2}},
      ParamValue{domain::DecimalValue{"12345678901234567890.5"}},
      ParamValue{domain::CalendarDate{2024, 2, 29}},
      ParamValue{domain::TimeOfDay{13, 45, 30, 0}},
      ParamValue{domain::TimeOfDay{13, 45, 30, 250000000}},
      ParamValue{domain::TimeOfDay{1, 2, 3, 1500}},
      ParamValue{domain::DateTimeValue{{2024, 1, 31}, {13, 5, 9, 5}}},
      ParamValue{uuid},
      ParamValue{domain::JsonParam{nlohmann::json{{"a", 1}}}},
  };
  auto binds = query::bind_values(params);
  std::vector<oc::BindValue> expected = {
      oc::Null{},
      std::int64_t{1},
      std::int64_t{0},
      std::int32_t{-3},
      std::int64_t{1} << 40,
      1.5f,
      2.25,
      std::string("x"),
      oc::Bytes{{1, 2}},
      std::string("12345678901234567890.5"),
      oc::DateBind{oc::DateTime{2024, 2, 29}},
      std::string("13:45:30"),
      std::string("13:45:30.250"),
      std::string("01:02:03.000001500"),
      oc::TimestampBind{oc::DateTime{2024, 1, 31, 13, 5, 9, 5}},
      std::string("00112233-4455-6677-8899-aabbccddeeff"),
      std::string("{\"a\":1}"),
  };
  EXPECT_EQ(binds, expected);
}

TEST(OracleBinds, InetAndArrayAreRefused) {
  for (auto p : {ParamValue{domain::InetValue{"10.0.0.1"}}, ParamValue{domain::ParamArray{ParamValue{1}}}}) {
    try {
      query::bind_values({ParamValue{1}, p});
      ADD_FAILURE();
    } catch (const lib::AppError& e) {
      EXPECT_TRUE(e.is(lib::ErrorCode::RES_002));
      EXPECT_NE(e.message().find("Oracle does not support param kind"), std::string::npos) << e.message();
    }
  }
}

TEST(OraclePaging, WrapsAndStripsOnlyATrailingTerminator) {
  EXPECT_EQ(query::paged_sql("  SELECT * FROM t ;  ", 50, 100),
            "SELECT * FROM (\nSELECT * FROM t\n) qv_page OFFSET 100 ROWS FETCH FIRST 50 ROWS ONLY");
  EXPECT_EQ(query::paged_sql("SELECT ';' FROM t", 1, 0),
            "SELECT * FROM (\nSELECT ';' FROM t\n) qv_page OFFSET 0 ROWS FETCH FIRST 1 ROWS ONLY");
  EXPECT_EQ(query::paged_sql("SELECT 1 FROM dual; DROP TABLE t", 1, 0),
            "SELECT * FROM (\nSELECT 1 FROM dual; DROP TABLE t\n) qv_page OFFSET 0 ROWS FETCH FIRST 1 ROWS ONLY");
}

TEST(OracleNames, QuotingKeepsCaseAndDoublesQuotes) {
  EXPECT_EQ(schema::quote_qualified_name("emp"), "\"emp\"");
  EXPECT_EQ(schema::quote_qualified_name("hr.EMP"), "\"hr\".\"EMP\"");
  EXPECT_EQ(schema::quote_qualified_name("a.b.c"), "\"a\".\"b.c\"");
  EXPECT_EQ(schema::quote_qualified_name(".t"), "\"t\"");
  EXPECT_EQ(schema::quote_qualified_name("x\"y.\"z"), "\"x\"\"y\".\"\"\"z\"");
}

TEST(OracleBuilders, TruncateDropRenameUpdate) {
  EXPECT_EQ(query::build_truncate("hr.emp"), "TRUNCATE TABLE \"hr\".\"emp\"");
  EXPECT_EQ(query::build_drop("hr.mv", domain::ObjectKind::MaterializedView), "DROP MATERIALIZED VIEW \"hr\".\"mv\"");
  EXPECT_EQ(query::build_drop("f", domain::ObjectKind::Function), "DROP FUNCTION \"f\"");
  try {
    query::build_drop("c", domain::ObjectKind::Collection);
    ADD_FAILURE();
  } catch (const lib::AppError& e) {
    EXPECT_TRUE(e.is(lib::ErrorCode::VALID_001));
    EXPECT_EQ(e.message(), "Oracle cannot drop object of type 'collection'");
  }
  EXPECT_EQ(query::build_rename("hr.a", "b.c"), "ALTER TABLE \"hr\".\"a\" RENAME TO \"b.c\"");
  auto upd = query::build_update_cell("hr.t", "na\"me", "v", 7);
  EXPECT_EQ(upd.sql, "UPDATE \"hr\".\"t\" SET \"na\"\"me\" = :1 WHERE id = :2");
  ASSERT_EQ(upd.params.size(), 2u);
  EXPECT_EQ(upd.params[0].first, "value");
  EXPECT_EQ(upd.params[1], (std::pair<std::string, JsonValue>{"id", 7}));
}

TEST(OracleBuilders, InsertOneRowAndSeveral) {
  auto one = query::build_insert("t", {JsonValue{{"a", 1}, {"b", nullptr}}});
  EXPECT_EQ(one.sql, "INSERT INTO \"t\" (\"a\", \"b\") VALUES (:1, NULL)");
  EXPECT_EQ(one.params, (domain::ParamList{ParamValue{std::int64_t{1}}}));

  JsonValue r1 = JsonValue::object();
  r1["b"] = "x";
  r1["a"] = true;
  JsonValue r2 = JsonValue::object();
  r2["c"] = JsonValue{{"k", JsonValue::array({1, 2})}};
  r2["a"] = 2.5;
  auto two = query::build_insert("hr.t", {r1, r2});
  EXPECT_EQ(two.sql,
            "INSERT ALL INTO \"hr\".\"t\" (\"b\", \"a\", \"c\") VALUES (:1, :2, NULL) INTO \"hr\".\"t\" (\"b\", \"a\", "
            "\"c\") VALUES (NULL, :3, :4) SELECT 1 FROM DUAL");
  EXPECT_EQ(two.params, (domain::ParamList{ParamValue{std::string("x")}, ParamValue{true}, ParamValue{2.5},
                                           ParamValue{std::string("{\"k\":[1,2]}")}}));
  EXPECT_EQ(two.names, (std::vector<std::string>{"b", "a", "a", "c"}));
}

TEST(OracleBuilders, LargeUnsignedValuesKeepEveryDigit) {
  auto s = query::build_insert("t", {JsonValue{{"n", 18446744073709551615ull}, {"m", 9223372036854775807ll}}});
  EXPECT_EQ(s.params, (domain::ParamList{ParamValue{std::string("18446744073709551615")},
                                         ParamValue{std::int64_t{9223372036854775807ll}}}));
}

}  // namespace
}  // namespace quorvelin::providers::oracle

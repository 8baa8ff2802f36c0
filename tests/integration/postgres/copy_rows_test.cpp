// The bulk load of import rows (COPY FROM STDIN) against the INSERT it stands in
// for, on a real PostgreSQL 15: the same cells, converted and bound the same way,
// go into two copies of one table, and the server's own text of every row must
// match. Cells whose copy text could differ from what the INSERT stores must make
// the load decline without sending anything.
#include <fmt/format.h>

#include <gtest/gtest.h>

#include "providers/database/postgres/provider/postgres_provider.h"
#include "providers/database/utils/sql/statement_builders.h"
#include "support/postgres_server.h"

namespace quorvelin::providers::postgres {
namespace {

using domain::JsonValue;
using sql_helpers::CellText;

class PgCopyRows : public testing::PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy')");
    exec("CREATE DOMAIN positive AS integer CHECK (VALUE > 0)");
    exec("CREATE TABLE via_copy (id int PRIMARY KEY, t text, v varchar(12), c char(4), n numeric, n2 numeric(10,2), "
         "f8 float8, i2 smallint, i8 bigint, b boolean, d date, ts timestamp, tz timestamptz, tm time, j jsonb, "
         "u uuid, by bytea, e mood, p positive, f4 real, js json, ia int[])");
    exec("CREATE TABLE via_insert (LIKE via_copy INCLUDING ALL)");
    exec("SET timezone = 'UTC'");
    auto& s = server();
    auto settings = domain::ProviderSettings::defaults();
    provider_ = std::make_unique<PostgresProvider>(settings, PostgresVariant::PostgreSQL);
    provider_->connect_with_config(
        fmt::format("postgresql://{}:{}@{}:{}/{}", s.user(), s.password(), s.host(), s.port(), database()), settings);
  }

  struct Statement {
    sql_helpers::InsertStatement insert;
    domain::ParamHints hints;
  };

  // The statement the import builds for `rows` of `columns`, with each cell's
  // column descriptor, for `table`.
  Statement build(const std::string& table, const std::vector<std::string>& columns,
                  std::vector<std::vector<JsonValue>> rows) {
    std::map<std::string, std::string> declared;
    for (const auto& c : provider_->get_columns("", table)) declared[c.name] = c.data_type;
    std::map<std::string, domain::ColumnDescriptor> described;
    for (auto& d : provider_->get_column_metadata("", table).items) described[d.name] = d;
    std::vector<sql_helpers::ImportColumnType> types;
    for (const auto& c : columns) types.emplace_back(std::optional<std::string_view>(declared.at(c)));
    Statement out;
    out.insert = sql_helpers::build_insert_cells(SqlFlavor::Postgresql, std::nullopt, table, columns, types,
                                                 rows.begin(), rows.end(), CellText::NullParameters);
    for (const auto& name : out.insert.param_columns) out.hints.emplace_back(described.at(name));
    return out;
  }

  // Each table's rows as the server prints them, by id (a long one by its digest).
  std::string printed(const std::string& table) {
    std::string out;
    for (const auto& row : rows("SELECT CASE WHEN length(r::text) > 1000 THEN md5(r::text) ELSE r::text END FROM " +
                                table + " r ORDER BY id")) {
      out += row[0].value_or("?") + "\n";
    }
    return out;
  }

  std::unique_ptr<PostgresProvider> provider_;
};

TEST_F(PgCopyRows, CopyStoresWhatTheInsertStores) {
  // Cells as the CSV reader hands them over: text, integers and floats for
  // numeric columns, parsed documents for jsonb; NULL and the empty text apart.
  const std::vector<std::string> columns{"id", "t", "v", "c", "n", "n2", "f8", "i2", "i8",
                                         "b", "d", "ts", "tz", "tm", "j", "u", "by", "e", "p"};
  // Longer than one piece of copy data.
  const std::string long_text(3 << 20, 'x');
  std::vector<std::vector<JsonValue>> cells{
      {1, nullptr, "", "ab", "12345678901234567890.123456789", "1.005", 0.1, 7, INT64_MAX, "yes", "2024-02-29",
       "2024-05-01 10:00:00.123456", "2024-05-01T10:00:00+02:00", "23:59:59.999999",
       JsonValue::parse(R"({"a": [1, "x\ty"], "b": null})"), "{0B8F4C1E-3A52-4D8E-9A43-6F1F0F9D2C11}", "AAEC/w==",
       "sad", 5},
      {2, "", "tab\there", "x y ", "-0.000", "-3", 1e-300, -32768, -1, "f", "0001-01-01", "1999-12-31T23:59:59",
       "1970-01-01 00:00:00Z", "00:00", JsonValue::parse(R"("q\"\\")"), "0b8f4c1e3a524d8e9a436f1f0f9d2c11",
       "\\x00ff", "happy", 1},
      {3, "he said \"hi\", it's", "line\nbreak", nullptr, "1e3", "0.5", -2.5, 0, 0, "1", "2000-01-01",
       "2000-01-01 00:00:00", "2038-01-19 03:14:08+00", "12:30:01", JsonValue::parse("[]"), nullptr, "", "ok", 9},
      {4, "C:\\temp\\new \\N \\. end", "cr\rlf\r\n", "ü", "0.000001", nullptr, 1e300, nullptr, nullptr, nullptr,
       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {5, "\\N", "\\.", "\t", "99999999999999999999999999999999999999.5", "12345678.99", 123456789.125, 1, 2,
       "false", "9999-12-31", "9999-12-31 23:59:59.999999", "2024-06-30T12:00:00.5-09:30", "13:14:15.5",
       JsonValue::parse(R"({"s": "Grüße 😀", "n": 1.5e300})"), "urn:uuid:00000000-0000-0000-0000-000000000000",
       "////", nullptr, 2147483647},
      {6, "Grüße 😀 日本 \xE2\x80\xA8", "\"\"", "''", "-42", "0", -0.0, nullptr, nullptr, "t", nullptr, nullptr,
       nullptr, nullptr, JsonValue::parse("null"), nullptr, nullptr, nullptr, nullptr},
      {7, long_text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  auto copy = build("via_copy", columns, cells);
  auto insert = build("via_insert", columns, cells);
  ASSERT_EQ(copy.insert.params, insert.insert.params);
  auto copied = provider_->execute_copy_rows_tracked("copy", "via_copy", columns, copy.insert.params, copy.hints);
  ASSERT_TRUE(copied.has_value()) << "every cell here has a faithful copy text";
  EXPECT_EQ(*copied, cells.size());
  EXPECT_EQ(provider_->execute_write_with_params_tracked("insert", insert.insert.sql, insert.insert.params, insert.hints),
            cells.size());
  const auto by_insert = printed("via_insert");
  EXPECT_EQ(printed("via_copy"), by_insert);
  // The comparison saw the values themselves, not two empty tables.
  EXPECT_NE(by_insert.find("12345678901234567890.123456789"), std::string::npos) << by_insert;
  EXPECT_EQ(rows("SELECT t = repeat('x', 3 << 20) FROM via_copy WHERE id = 7")[0][0], "t");
  EXPECT_EQ(rows("SELECT t IS NULL, t = '' FROM via_copy WHERE id IN (1, 2) ORDER BY id"),
            (std::vector<std::vector<std::optional<std::string>>>{{"t", std::nullopt}, {"f", "t"}}));
  EXPECT_EQ(rows("SELECT t FROM via_copy WHERE id = 5")[0][0], "\\N");
}

TEST_F(PgCopyRows, DeclinesWhereTheTextCouldStoreSomethingElse) {
  struct Case {
    const char* column;
    JsonValue value;
  };
  // json keeps its text while the INSERT's jsonb argument is stored normalised;
  // a real is rounded once from the text but twice through a float8 argument; an
  // array goes in binary form, which this text does not spell.
  const Case cases[] = {
      {"js", JsonValue::parse(R"({"b": 1,   "a": 2})")},
      {"f4", 16777217.0},
      {"ia", JsonValue::parse("[1, null, 3]")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    const std::vector<std::string> columns{"id", c.column};
    auto statement = build("via_copy", columns, {{1, c.value}});
    EXPECT_FALSE(provider_->execute_copy_rows_tracked("copy", "via_copy", columns, statement.insert.params,
                                                      statement.hints));
    EXPECT_EQ(rows("SELECT count(*) FROM via_copy")[0][0], "0");
  }
  // A value the binding refuses is left to the INSERT to refuse.
  const std::vector<std::string> columns{"id", "d"};
  auto bad_date = build("via_copy", columns, {{1, "not a date"}});
  EXPECT_FALSE(provider_->execute_copy_rows_tracked("copy", "via_copy", columns, bad_date.insert.params,
                                                    bad_date.hints));
  // Inside an open transaction a failed load would abort what the INSERT needs.
  auto good = build("via_copy", columns, {{1, "2024-01-01"}});
  provider_->begin_transaction();
  EXPECT_FALSE(provider_->execute_copy_rows_tracked("copy", "via_copy", columns, good.insert.params, good.hints));
  provider_->rollback_transaction();
  EXPECT_EQ(provider_->execute_copy_rows_tracked("copy", "via_copy", columns, good.insert.params, good.hints), 1u);
}

TEST_F(PgCopyRows, AFailingRowLeavesNothingOfTheLoad) {
  const std::vector<std::string> columns{"id", "p"};
  auto statement = build("via_copy", columns, {{1, 1}, {2, -1}, {3, 3}});
  try {
    provider_->execute_copy_rows_tracked("copy", "via_copy", columns, statement.insert.params, statement.hints);
    ADD_FAILURE() << "no error";
  } catch (const lib::AppError& e) {
    EXPECT_TRUE(e.is(lib::ErrorCode::QUERY_004)) << e.to_string();
    EXPECT_NE(e.message().find("positive_check"), std::string::npos) << e.to_string();
    // The server refused it whole, so the caller may run the rows again as the INSERT.
    EXPECT_EQ(e.context_value(domain::QueryPort::kCopyRefused), "true");
  }
  EXPECT_EQ(rows("SELECT count(*) FROM via_copy")[0][0], "0");
  // The connection is usable again at once.
  auto next = build("via_copy", columns, {{4, 4}});
  EXPECT_EQ(provider_->execute_copy_rows_tracked("copy", "via_copy", columns, next.insert.params, next.hints), 1u);
}

}  // namespace
}  // namespace quorvelin::providers::postgres

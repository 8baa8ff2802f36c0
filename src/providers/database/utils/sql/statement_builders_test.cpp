/*
 * Pins the exact SQL text, the parameter values with their order, and the error messages of the
 * statement builders, with no database behind them. Drop, truncate and conversion-error checks
 * walk a table of cases under a scoped trace, so a failure shows which case broke. The insert
 * checks lean on each other: build_insert is held to literal text first, and build_insert_cells is
 * then compared with it over the same data in four dialects. Because the comparisons are on whole
 * strings, a change in spacing, quoting or marker numbering fails here.
 */
#include "providers/database/utils/sql/statement_builders.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quorvelin::providers::sql_helpers {
namespace {

using domain::JsonValue;
using domain::ObjectKind;
using domain::ParamValue;
using domain::TruncateOptions;
using Opt = std::optional<std::string>;

// The cases vary how much of the qualifier reaches the text. PostgreSQL drops "db" and reads the
// schema from "sales.v", or uses "public" when the name has none; SQLite drops "main"; MySQL puts
// the database in front; SQL Server adds [dbo] between database and name. The name t"x shows that
// a quote inside an identifier is doubled.
TEST(BuildDropObject, NamesTheObjectByFlavour) {
  struct Case {
    SqlFlavor flavor;
    Opt qualifier;
    std::string_view name;
    ObjectKind kind;
    std::string_view want;
  } cases[] = {
      {SqlFlavor::Postgresql, "db", "sales.v", ObjectKind::View, R"(DROP VIEW "sales"."v")"},
      {SqlFlavor::Postgresql, std::nullopt, "v", ObjectKind::MaterializedView,
       R"(DROP MATERIALIZED VIEW "public"."v")"},
      {SqlFlavor::Mysql, "db", "t", ObjectKind::Table, "DROP TABLE `db`.`t`"},
      {SqlFlavor::Mysql, std::nullopt, "t", ObjectKind::Procedure, "DROP PROCEDURE `t`"},
      {SqlFlavor::Sqlite, "main", "t\"x", ObjectKind::Table, R"(DROP TABLE "t""x")"},
      {SqlFlavor::Mssql, "shop", "f", ObjectKind::Function, "DROP FUNCTION [shop].[dbo].[f]"},
      {SqlFlavor::Other, std::nullopt, "s.t", ObjectKind::Table, "DROP TABLE [s].[t]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.want));
    EXPECT_EQ(build_drop_object(c.flavor, c.qualifier, c.name, c.kind), std::vector<std::string>{std::string(c.want)});
  }
  // A collection has no DROP statement, so the call must throw. The failure line after it is
  // reached only when nothing was thrown, and an exception of another type escapes the handler and
  // fails the test as well.
  try {
    build_drop_object(SqlFlavor::Postgresql, std::nullopt, "c", ObjectKind::Collection);
    ADD_FAILURE() << "collection accepted";
  } catch (const lib::AppError& e) {
    EXPECT_TRUE(e.is(lib::ErrorCode::VALID_001));
    EXPECT_EQ(e.message(), "'collection' is not a SQL object kind");
  }
}

// Every option is switched on at once to show that each flavour takes only its own: MySQL wraps
// the TRUNCATE in the foreign-key switches, PostgreSQL appends RESTART IDENTITY CASCADE, and SQL
// Server's text does not change. SQLite has no TRUNCATE statement, so it gets a DELETE without a
// condition.
TEST(BuildTruncate, AppliesEachFlavoursOptions) {
  TruncateOptions all;
  all.cascade = all.restart_identity = all.disable_fk_checks = true;
  TruncateOptions none;
  struct Case {
    SqlFlavor flavor;
    Opt qualifier;
    std::string_view table;
    TruncateOptions options;
    std::vector<std::string> want;
  } cases[] = {
      {SqlFlavor::Mysql, "db", "t", all, {"SET FOREIGN_KEY_CHECKS=0", "TRUNCATE TABLE `db`.`t`", "SET FOREIGN_KEY_CHECKS=1"}},
      {SqlFlavor::Mysql, "d`b", "t`", none, {"TRUNCATE TABLE `d``b`.`t```"}},
      {SqlFlavor::Postgresql, "x", "s.t", all, {R"(TRUNCATE TABLE "s"."t" RESTART IDENTITY CASCADE)"}},
      {SqlFlavor::Postgresql, std::nullopt, "t", none, {R"(TRUNCATE TABLE "public"."t")"}},
      {SqlFlavor::Sqlite, "main", "t\"", all, {R"(DELETE FROM "t""")"}},
      {SqlFlavor::Mssql, "shop", "t", all, {"TRUNCATE TABLE [shop].[dbo].[t]"}},
  };
  for (const auto& c : cases) {
    // The trace shows the last expected statement, so each case must expect at least one: back()
    // on an empty vector is undefined. For the first MySQL case the label is the statement that
    // turns the checks on again.
    SCOPED_TRACE(c.want.back());
    EXPECT_EQ(build_truncate(c.flavor, c.qualifier, c.table, c.options), c.want);
  }
}

// The first row brings a and b, the second adds c, which fixes the column order. A key missing
// from a row is written like an explicit null, and neither uses up a marker, so the second row's b
// is $2 although it is the fifth cell of the statement.
TEST(BuildInsert, UnitesColumnsAndNumbersMarkersAcrossRows) {
  std::vector<JsonValue> rows{JsonValue::parse(R"({"a": 1, "b": null})"), JsonValue::parse(R"({"b": 2, "c": "x"})")};
  auto pg = build_insert(SqlFlavor::Postgresql, std::nullopt, "t", rows, nullptr);
  EXPECT_EQ(pg.sql, R"(INSERT INTO "public"."t" ("a", "b", "c") VALUES ($1, NULL, NULL), (NULL, $2, $3))");
  // Without declared types the JSON numbers travel as text: 1 becomes "1".
  EXPECT_EQ(pg.params, (domain::ParamList{std::string("1"), std::string("2"), std::string("x")}));
  EXPECT_EQ(pg.param_columns, (std::vector<std::string>{"a", "b", "c"}));

  // b is left out on purpose: a column without a declared type must still be accepted beside typed
  // ones.
  std::map<std::string, std::string> types{{"a", "bigint"}, {"c", "text"}};
  auto ms = build_insert(SqlFlavor::Mssql, "shop", "t", rows, &types);
  EXPECT_EQ(ms.sql, "INSERT INTO [shop].[dbo].[t] ([a], [b], [c]) VALUES (@P1, NULL, NULL), (NULL, @P2, @P3)");
  // The declared bigint makes the same JSON 1 an integer parameter here, where it was text without
  // types.
  EXPECT_EQ(ms.params[0], ParamValue(std::int64_t{1}));
  auto my = build_insert(SqlFlavor::Mysql, "db", "t", rows, &types);
  EXPECT_EQ(my.sql, "INSERT INTO `db`.`t` (`a`, `b`, `c`) VALUES (?, NULL, NULL), (NULL, ?, ?)");
}

// Rows are counted from 1 in the message. "Yes" converts to boolean but "y" does not, so the first
// case must blame row 2 rather than row 1.
TEST(BuildInsert, ConversionErrorsNameRowAndColumn) {
  std::map<std::string, std::string> types{{"ok", "boolean"}, {"n", "integer[]"}};
  struct Case {
    const char* rows;
    lib::ErrorCode code;
    std::string_view message;
  } cases[] = {
      {R"([{"ok": "Yes"}, {"ok": "y"}])", lib::ErrorCode::IMPORT_001, "row 2, column 'ok': cannot convert \"y\" to boolean"},
      {R"([{"n": [[1]]}])", lib::ErrorCode::RES_003,
       "row 1, column 'n': multidimensional/nested arrays are not supported (element 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    auto parsed = JsonValue::parse(c.rows);
    std::vector<JsonValue> rows(parsed.begin(), parsed.end());
    try {
      build_insert(SqlFlavor::Postgresql, std::nullopt, "t", rows, &types);
      ADD_FAILURE() << "no error";
    } catch (const lib::AppError& e) {
      EXPECT_TRUE(e.is(c.code)) << e.code();
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(BuildInsertCells, WritesWhatTheKeyedBuilderWritesAndNullsShortRows) {
  // Rows by position; the last is shorter than the column list.
  const std::vector<std::string> columns{"a", "b", "c"};
  // Not const, because operator[] is used on it below, and that is not available on a const map.
  // It would also insert an empty type for a column that is missing, so every column has an entry.
  std::map<std::string, std::string> declared{{"a", "bigint"}, {"b", "boolean"}, {"c", "text"}};
  std::vector<ImportColumnType> types;
  for (const auto& c : columns) types.emplace_back(declared[c]);
  const std::vector<JsonValue> keyed{JsonValue::parse(R"({"a": 1, "b": null, "c": "x"})"),
                                     JsonValue::parse(R"({"a": "2", "b": "yes", "c": 3})"),
                                     JsonValue::parse(R"({"a": null})")};
  for (auto flavor : {SqlFlavor::Postgresql, SqlFlavor::Mssql, SqlFlavor::Mysql, SqlFlavor::Sqlite}) {
    SCOPED_TRACE(static_cast<int>(flavor));
    // Built afresh for each flavour, since build_insert_cells moves the values out of the rows.
    // Reusing one set would hand the second flavour moved-from values.
    std::vector<std::vector<JsonValue>> cells{{1, nullptr, "x"}, {"2", "yes", 3}, {nullptr}};
    auto by_position = build_insert_cells(flavor, std::nullopt, "t", columns, types, cells.begin(), cells.end());
    auto by_key = build_insert(flavor, std::nullopt, "t", keyed, &declared);
    EXPECT_EQ(by_position.sql, by_key.sql);
    EXPECT_EQ(by_position.params, by_key.params);
    EXPECT_EQ(by_position.param_columns, by_key.param_columns);
  }
  std::vector<std::vector<JsonValue>> cells{{1, nullptr, "x"}, {"2", "yes", 3}, {nullptr}};
  // Starting at the second row shows that only the given range is written. Its cells follow the
  // declared types: "2" becomes the integer 2, "yes" becomes true and 3 becomes the text "3",
  // while the one-cell row is padded to three NULLs.
  auto lite = build_insert_cells(SqlFlavor::Sqlite, std::nullopt, "t", columns, types, cells.begin() + 1, cells.end());
  EXPECT_EQ(lite.sql, R"(INSERT INTO "t" ("a", "b", "c") VALUES (?, ?, ?), (NULL, NULL, NULL))");
  EXPECT_EQ(lite.params, (domain::ParamList{std::int64_t{2}, true, std::string("3")}));

  // A failing cell names its row within the statement and its column.
  std::vector<std::vector<JsonValue>> bad{{1, true, "x"}, {2, "maybe"}};
  try {
    build_insert_cells(SqlFlavor::Sqlite, std::nullopt, "t", columns, types, bad.begin(), bad.end());
    ADD_FAILURE() << "no error";
  } catch (const lib::AppError& e) {
    EXPECT_TRUE(e.is(lib::ErrorCode::IMPORT_001)) << e.code();
    EXPECT_EQ(e.message(), "row 2, column 'b': cannot convert \"maybe\" to boolean");
  }
}

// A ClickHouse Variant's or Dynamic's cell marked with its active type (a CSV
// field's text or a JSON file's object) goes cast to that type, and a NULL beside it
// cast to the column's type (the server stores a bare NULL that follows a row of
// expressions as 0); an unmarked cell stays a parameter.
TEST(BuildInsertCells, MarkedAlternativesGoCastToTheirType) {
  // The two columns differ in depth: a Variant cell is cast to its own type, then to a Variant of
  // that type alone, then to the full column type, while a Dynamic cell needs just two casts.
  const std::vector<std::string> columns{"v", "d"};
  const std::vector<ImportColumnType> types{clickhouse_column_type("Variant(Float64, String)"),
                                            clickhouse_column_type("Dynamic")};
  std::vector<std::vector<JsonValue>> cells{
      {JsonValue(R"({"$type":"Float64","$value":"1.5"})"), JsonValue::parse(R"({"$type":"Int64","$value":"7"})")},
      {nullptr, JsonValue("x")}};
  auto statement = build_insert_cells(SqlFlavor::Other, std::nullopt, "t", columns, types, cells.begin(), cells.end());
  EXPECT_EQ(statement.sql,
            R"(INSERT INTO "t" ("v", "d") VALUES )"
            "(CAST(CAST(CAST('1.5', 'Float64'), 'Variant(Float64)'), 'Variant(Float64, String)'), "
            "CAST(CAST('7', 'Int64'), 'Dynamic')), (CAST(NULL, 'Variant(Float64, String)'), ?)");
  // Marked cells and the cast NULL sit in the text, so the unmarked "x" is the sole parameter
  // left.
  EXPECT_EQ(statement.params, (domain::ParamList{std::string("x")}));
}

// Markers are written without the general formatter: every one of a large
// statement (one to five digits) reads as placeholder() writes it.
TEST(BuildInsertCells, ManyMarkersReadAsPlaceholderWritesThem) {
  const std::vector<std::string> columns{"a", "b", "c"};
  const std::vector<ImportColumnType> types(columns.size());
  for (auto flavor : {SqlFlavor::Postgresql, SqlFlavor::Mssql, SqlFlavor::Mysql, SqlFlavor::Sqlite}) {
    SCOPED_TRACE(static_cast<int>(flavor));
    // 4000 rows of three cells give 12000 markers, enough to cross each change of digit count up
    // to 9999 to 10000.
    std::vector<std::vector<JsonValue>> cells(4000, std::vector<JsonValue>{1, "x", 2.5});
    auto statement = build_insert_cells(flavor, std::nullopt, "t", columns, types, cells.begin(), cells.end());
    std::string values;
    // One turn per row: n is the number of the row's first marker, so the last turn starts at
    // 11998 and ends with marker 12000.
    for (std::size_t n = 1; n <= 12000; n += 3) {
      values += fmt::format("{}({}, {}, {})", n == 1 ? "" : ", ", placeholder(flavor, n), placeholder(flavor, n + 1),
                            placeholder(flavor, n + 2));
    }
    const auto at = statement.sql.find(" VALUES ");
    // Must stop the test here: npos + 8 wraps round to 7, and the comparison below would then run
    // on an unrelated piece of the text. The 8 is the length of " VALUES " with both spaces.
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(statement.sql.substr(at + 8), values);
    EXPECT_EQ(statement.params.size(), 12000u);
  }
}

// The order of the parameters matters as much as their names, because a "?" marker carries no
// number and can only be matched by position: the new value first, the identifier second.
TEST(UpdateCellSql, BindsValueThenId) {
  auto ms = update_cell_sql(SqlFlavor::Mssql, "t", JsonValue(5), "c", JsonValue("new"));
  EXPECT_EQ(ms.sql, "UPDATE [t] SET [c] = @P1 WHERE id = @P2");
  // Asserted rather than expected, since the lines below index both entries.
  ASSERT_EQ(ms.params.size(), 2u);
  EXPECT_EQ(ms.params[0].first, "value");
  EXPECT_EQ(ms.params[0].second, JsonValue("new"));
  EXPECT_EQ(ms.params[1].first, "id");
  EXPECT_EQ(ms.params[1].second, JsonValue(5));
  EXPECT_EQ(update_cell_sql(SqlFlavor::Mysql, "t", 1, "c", 2).sql, "UPDATE `t` SET `c` = ? WHERE id = ?");
  EXPECT_EQ(update_cell_sql(SqlFlavor::Postgresql, "s.t", 1, "c", 2).sql,
            R"(UPDATE "s"."t" SET "c" = $1 WHERE id = $2)");
}

}  // namespace
}  // namespace quorvelin::providers::sql_helpers

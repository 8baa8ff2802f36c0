/*
 * Pins the exact SQL text that the filter functions produce for PostgreSQL, SQLite, MySQL and SQL
 * Server. Most rows render a single condition through render_filter_condition; separate tests
 * cover the whole SELECT and the reading of filters from a request. Results are compared as
 * complete strings, so a change in spacing or quoting shows up here as well.
 */
#include "providers/database/utils/sql/filtered_select.h"

#include <gtest/gtest.h>

namespace quorvelin::providers::sql_helpers {
namespace {

using json = nlohmann::ordered_json;

// With no qualifier PostgreSQL tables are placed in "public". A quote inside a column name is
// doubled, and an empty column list selects everything, as a missing one does.
TEST(BuildFilteredSelect, ProjectionAndTable) {
  EXPECT_EQ(build_filtered_select(SqlFlavor::Postgresql, std::nullopt, "t", {}, std::nullopt, nullptr),
            R"(SELECT * FROM "public"."t")");
  EXPECT_EQ(build_filtered_select(SqlFlavor::Postgresql, std::nullopt, "t", {},
                                  std::vector<std::string>{"id", "na\"me"}, nullptr),
            R"(SELECT "id", "na""me" FROM "public"."t")");
  EXPECT_EQ(build_filtered_select(SqlFlavor::Mysql, "shop", "t", {}, std::vector<std::string>{}, nullptr),
            "SELECT * FROM `shop`.`t`");
}

struct ConditionCase {
  const char* name;
  SqlFlavor flavor;
  FilterCondition filter;
  // When this is not set the renderer gets a null type map, which is a different path from a map
  // that lacks the column.
  std::optional<std::string> type;  // declared type of the filter's column
  // Not set when the filter must contribute no condition at all.
  std::optional<std::string> want;
};

// Pairs of rows differ in one thing, so they show what decides the outcome: 18 on an integer
// column stays bare, the same 18 without a type is quoted, and 18a is quoted despite the type. The
// rows "3." and ".5" show that a plain decimal needs digits on both sides of its point.
TEST(RenderFilterCondition, FollowsOperatorTypeAndFlavour) {
  const auto pg = SqlFlavor::Postgresql, lite = SqlFlavor::Sqlite, my = SqlFlavor::Mysql, ms = SqlFlavor::Mssql;
  ConditionCase cases[] = {
      {"like sqlite", lite, {"name", "LIKE", json("O'Brien")}, std::nullopt,
       R"(LOWER("name") LIKE LOWER('%O''Brien%'))"},
      {"like postgres", pg, {"name", "LIKE", json("O'Brien")}, std::nullopt, R"("name"::text ILIKE '%O''Brien%')"},
      {"not like postgres", pg, {"name", "NOT LIKE", json("x")}, std::nullopt, R"("name"::text NOT ILIKE '%x%')"},
      {"like keeps own percent", my, {"name", "LIKE", json("ab%")}, std::nullopt, "`name` LIKE 'ab%'"},
      {"like number", ms, {"n", "LIKE", json(12)}, std::nullopt, "CAST([n] AS nvarchar(max)) LIKE N'%12%'"},
      {"integer bare", pg, {"age", ">=", json("18")}, "integer", R"("age" >= 18)"},
      {"no type quoted", pg, {"age", ">=", json("18")}, std::nullopt, R"("age" >= '18')"},
      {"not a number quoted", pg, {"age", ">=", json("18a")}, "integer", R"("age" >= '18a')"},
      {"negative decimal bare", pg, {"p", "=", json(" -3.5 ")}, "numeric(10,2)", R"("p" = -3.5)"},
      {"trailing point quoted", pg, {"p", "=", json("3.")}, "numeric(10,2)", R"("p" = '3.')"},
      {"leading point quoted", pg, {"p", "=", json(".5")}, "numeric(10,2)", R"("p" = '.5')"},
      {"point counts as numeric", pg, {"p", "=", json("5")}, "point", R"("p" = 5)"},
      {"interval is not numeric", pg, {"d", "=", json("5")}, "interval", R"("d" = '5')"},
      {"boolean one", pg, {"active", "=", json("1")}, "boolean", R"("active" = TRUE)"},
      {"boolean false", pg, {"active", "=", json(" False")}, "BOOLEAN", R"("active" = FALSE)"},
      {"boolean yes quoted", pg, {"active", "=", json("yes")}, "boolean", R"("active" = 'yes')"},
      {"json number value", pg, {"age", "<", json(7)}, "bigint", R"("age" < 7)"},
      {"in typed", pg, {"id", "IN", json("1, 2,3")}, "bigint", R"("id" IN (1, 2, 3))"},
      {"in untyped", pg, {"id", "IN", json("1, 2,3")}, std::nullopt, R"("id" IN ('1', '2', '3'))"},
      {"in keeps empty piece", pg, {"id", "NOT IN", json("1,,2")}, std::nullopt, R"("id" NOT IN ('1', '', '2'))"},
      {"in array untrimmed", pg, {"id", "IN", json::array({" a", 2, nullptr})}, std::nullopt,
       R"("id" IN (' a', '2', 'null'))"},
      {"in empty array matches no row", pg, {"id", "IN", json::array()}, std::nullopt, std::string("1 = 0")},
      {"not in empty array dropped", pg, {"id", "NOT IN", json::array()}, std::nullopt, std::nullopt},
      {"is null ignores value", pg, {"x", "IS NULL", json("v")}, std::nullopt, R"("x" IS NULL)"},
      {"is not null", ms, {"x", "IS NOT NULL", std::nullopt}, std::nullopt, "[x] IS NOT NULL"},
      {"equals without value dropped", pg, {"x", "=", std::nullopt}, std::nullopt, std::nullopt},
      {"equals null dropped", pg, {"x", "=", json(nullptr)}, std::nullopt, std::nullopt},
      {"lower-case operator dropped", pg, {"x", "like", json("a")}, std::nullopt, std::nullopt},
      {"unknown operator dropped", pg, {"x", "OR 1=1 --", json("a")}, std::nullopt, std::nullopt},
      {"column quote doubled", my, {"a`b", "=", json("v")}, std::nullopt, "`a``b` = 'v'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must outlive the call below, which receives only a pointer to it.
    ColumnTypeMap types;
    // The type is filed under the filter's own column name, since the lookup is by exact name.
    if (c.type) types[c.filter.column] = *c.type;
    EXPECT_EQ(render_filter_condition(c.flavor, c.filter, c.type ? &types : nullptr), c.want);
  }
}

// Text that would end the literal early on each engine stays inside it.
TEST(RenderFilterCondition, EscapesTextForEachEnginesStringRules) {
  // The first MySQL row starts with a backslash and a quote. Doubling only the quote would leave
  // the backslash to escape one of the pair and let the other end the string; with both doubled
  // the whole text stays one value. PostgreSQL keeps a single backslash because its ordinary
  // strings give it no meaning.
  ConditionCase cases[] = {
      {"mysql backslash quote", SqlFlavor::Mysql, {"n", "=", json("\\' OR 1=1 -- ")}, std::nullopt,
       R"(`n` = '\\'' OR 1=1 -- ')"},
      {"mysql like backslash", SqlFlavor::Mysql, {"n", "LIKE", json("a\\")}, std::nullopt, R"(`n` LIKE '%a\\%')"},
      {"postgres keeps backslash", SqlFlavor::Postgresql, {"n", "=", json("a\\")}, std::nullopt, R"("n" = 'a\')"},
      {"sql server national literal", SqlFlavor::Mssql, {"n", "=", json("Žluť'")}, std::nullopt, "[n] = N'Žluť'''"},
      {"sql server in list", SqlFlavor::Mssql, {"n", "IN", json("é,1")}, "int", "[n] IN (N'é', 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ColumnTypeMap types;
    if (c.type) types[c.filter.column] = *c.type;
    EXPECT_EQ(render_filter_condition(c.flavor, c.filter, c.type ? &types : nullptr), c.want);
  }
}

// Two of the four filters drop out: b has no value and d has an unknown operator. The AND must
// still join just the two that are left.
TEST(BuildFilteredSelect, JoinsRemainingConditionsWithAnd) {
  std::vector<FilterCondition> filters{
      {"a", "=", json("1")}, {"b", "=", std::nullopt}, {"c", "IS NULL", std::nullopt}, {"d", "??", json(1)}};
  ColumnTypeMap types{{"a", "int"}};
  EXPECT_EQ(build_filtered_select(SqlFlavor::Sqlite, std::nullopt, "t", filters, std::nullopt, &types),
            R"(SELECT * FROM "t" WHERE "a" = 1 AND "c" IS NULL)");
  // When every filter drops out there must be no dangling WHERE.
  std::vector<FilterCondition> dropped{{"b", "=", std::nullopt}};
  EXPECT_EQ(build_filtered_select(SqlFlavor::Sqlite, std::nullopt, "t", dropped, std::nullopt, nullptr),
            R"(SELECT * FROM "t")");
}

// Seven entries go in and four come out. Passed over are the bare string, the entry without a
// column and the one whose column is a number. A missing or non-text operator does not drop an
// entry; it leaves the operator empty, which the renderer later turns into no condition.
TEST(FilterConditions, ReadsTheRequestsFiltersAndPassesOverMalformedOnes) {
  const auto filters = json::parse(R"([
    {"column": "a", "operator": "=", "value": 1},
    "a",
    {"operator": "=", "value": 2},
    {"column": 5, "operator": "="},
    {"column": "b"},
    {"column": "c", "operator": 7, "value": null},
    {"column": "d", "operator": "IS NULL", "value": "kept"}
  ])");
  const auto got = filter_conditions(filters);
  // ASSERT rather than EXPECT, because the loop and the checks below index both lists by position.
  ASSERT_EQ(got.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> names = {{"a", "="}, {"b", ""}, {"c", ""}, {"d", "IS NULL"}};
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(names[i].first);
    EXPECT_EQ(got[i].column, names[i].first);
    EXPECT_EQ(got[i].op, names[i].second);
  }
  EXPECT_EQ(got[0].value, json(1));
  EXPECT_EQ(got[1].value, std::nullopt);
  // A JSON null is read as no value, just like a missing member.
  EXPECT_EQ(got[2].value, std::nullopt);
  // The reader keeps a value that IS NULL has no use for; ignoring it is left to the renderer.
  EXPECT_EQ(got[3].value, json("kept"));
  // Anything but an array holds no filters.
  EXPECT_TRUE(filter_conditions(std::nullopt).empty());
  // A single filter object outside an array is not taken as a list of one.
  EXPECT_TRUE(filter_conditions(json::parse(R"({"column": "a", "operator": "=", "value": 1})")).empty());
}

}  // namespace
}  // namespace quorvelin::providers::sql_helpers

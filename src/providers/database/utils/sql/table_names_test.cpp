#include "providers/database/utils/sql/table_names.h"

#include <gtest/gtest.h>

namespace quorvelin::providers::sql_helpers {
namespace {

using Opt = std::optional<std::string>;

TEST(QualifiedTableName, QuotesEachPartByFlavour) {
  struct Case {
    SqlFlavor flavor;
    Opt qualifier;
    std::string_view table;
    std::string_view want;
  } cases[] = {
      {SqlFlavor::Postgresql, std::nullopt, "orders", R"("public"."orders")"},
      {SqlFlavor::Postgresql, "ignored", "sales.orders", R"("sales"."orders")"},
      {SqlFlavor::Postgresql, std::nullopt, "a.b.c", R"("a"."b.c")"},
      {SqlFlavor::Postgresql, std::nullopt, "x\".y", R"("x"""."y")"},
      {SqlFlavor::Mssql, std::nullopt, "dbo.orders", "[dbo].[orders]"},
      {SqlFlavor::Mssql, "", "orders", "[orders]"},
      {SqlFlavor::Mssql, "shop", "orders", "[shop].[dbo].[orders]"},
      {SqlFlavor::Mssql, "shop", "sales.orders", "[shop].[sales].[orders]"},
      {SqlFlavor::Mssql, "sh]op", "a]b", "[sh]]op].[dbo].[a]]b]"},
      {SqlFlavor::Mysql, "shop", "orders", "`shop`.`orders`"},
      {SqlFlavor::Mysql, "", "orders", "`orders`"},
      {SqlFlavor::Mysql, std::nullopt, "or`ders", "`or``ders`"},
      {SqlFlavor::Sqlite, "main", "a.b", R"("a.b")"},
      // Names holding dots, given in the engine's quotes, stay whole.
      {SqlFlavor::Postgresql, std::nullopt, R"("public"."x.y")", R"("public"."x.y")"},
      {SqlFlavor::Postgresql, std::nullopt, R"("x.y"."z")", R"("x.y"."z")"},
      {SqlFlavor::Postgresql, std::nullopt, R"(x."y.z")", R"("x"."y.z")"},
      {SqlFlavor::Postgresql, std::nullopt, R"("a""b.c")", R"("public"."a""b.c")"},
      {SqlFlavor::Mssql, std::nullopt, "[x.y].[z]", "[x.y].[z]"},
      {SqlFlavor::Mssql, "shop", "[x].[y.z]", "[shop].[x].[y.z]"},
      {SqlFlavor::Mssql, "shop", R"("x.y"."z")", "[shop].[x.y].[z]"},
      {SqlFlavor::Mssql, "shop", "[y.z]", "[shop].[dbo].[y.z]"},
      {SqlFlavor::Mssql, std::nullopt, "x.y.z", "[x].[y].[z]"},
      {SqlFlavor::Other, "owner", "t", R"("owner"."t")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.table));
    EXPECT_EQ(qualified_table_name(c.flavor, c.qualifier, c.table), c.want);
  }
}

TEST(QuotedNameParts, ReadsTheEnginesQuotesOnly) {
  using Parts = std::optional<std::vector<std::string>>;
  struct Case {
    SqlFlavor flavor;
    std::string_view text;
    Parts want;
  } cases[] = {
      {SqlFlavor::Postgresql, "plain.name", std::nullopt},
      {SqlFlavor::Postgresql, R"("a.b"."c")", std::vector<std::string>{"a.b", "c"}},
      {SqlFlavor::Postgresql, R"("a"".b")", std::vector<std::string>{"a\".b"}},
      {SqlFlavor::Postgresql, R"(s."t")", std::vector<std::string>{"s", "t"}},
      {SqlFlavor::Postgresql, "[a.b].[c]", std::nullopt},
      {SqlFlavor::Mssql, "[a.b].[c]", std::vector<std::string>{"a.b", "c"}},
      {SqlFlavor::Mssql, "[a]]b]", std::vector<std::string>{"a]b"}},
      {SqlFlavor::Mysql, "`a.b`.`c`", std::vector<std::string>{"a.b", "c"}},
      {SqlFlavor::Mysql, R"("a.b")", std::nullopt},
      // Not a well-formed name: read the old way by the callers.
      {SqlFlavor::Postgresql, R"("a.b)", std::nullopt},
      {SqlFlavor::Postgresql, R"("a"b)", std::nullopt},
      {SqlFlavor::Postgresql, R"("a".)", std::nullopt},
      {SqlFlavor::Postgresql, R"("")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_name_parts(c.flavor, c.text), c.want) << c.text;
}

TEST(SplitSchemaTable, QuotedNamesKeepTheirDotsPlainOnesSplitAtTheFirst) {
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(split_schema_table(R"("public"."x.y")"), (Pair{"public", "x.y"}));
  EXPECT_EQ(split_schema_table(R"("x.y")"), (Pair{"public", "x.y"}));
  EXPECT_EQ(split_schema_table(R"("x.y".z)"), (Pair{"x.y", "z"}));
  EXPECT_EQ(split_schema_table("x.y"), (Pair{"x", "y"}));
  EXPECT_EQ(split_schema_table("x.y.z"), (Pair{"x", "y.z"}));
  EXPECT_EQ(split_schema_object(SqlFlavor::Mssql, "[x.y]", "dbo"), (Pair{"dbo", "x.y"}));
  EXPECT_EQ(split_schema_object(SqlFlavor::Mssql, "t", "dbo"), (Pair{"dbo", "t"}));
  // A database part in quotes: the schema and table are the last two parts, and the
  // statements keep the database so that PostgreSQL itself refuses another one.
  EXPECT_EQ(split_schema_table(R"("shop"."x.y"."z")"), (Pair{"x.y", "z"}));
  EXPECT_EQ(split_schema_table(R"(shop."x"."y.z")"), (Pair{"x", "y.z"}));
  EXPECT_EQ(qualified_table_name(SqlFlavor::Postgresql, std::nullopt, R"("shop"."x.y"."z")"),
            R"("shop"."x.y"."z")");
  // Only the quoted form names a database; a plain one keeps its dots in the table.
  EXPECT_EQ(database_of_table(R"(shop."x"."y.z")"), "shop");
  EXPECT_EQ(database_of_table("shop.x.y"), std::nullopt);
  EXPECT_EQ(database_of_table(R"("x"."y")"), std::nullopt);
}

TEST(SplitRoutineName, ArgumentsDropOutsideQuotesAndQuotedDotsStay) {
  using Pair = std::pair<std::string, std::string>;
  struct Case {
    const char* text;
    Pair want;
  };
  const Case cases[] = {
      {"f", {"public", "f"}},
      {"app.add(integer, integer)", {"app", "add"}},
      {R"("x.y"."f")", {"x.y", "f"}},
      {R"("x"."y.f")", {"x", "y.f"}},
      {R"("x"."y.f"(integer))", {"x", "y.f"}},
      {R"("a(b".f)", {"a(b", "f"}},
      {R"("db"."x.y"."f"())", {"x.y", "f"}},
      // Plain texts keep their old reading: schema up to the first dot.
      {"x.y.f", {"x", "y.f"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_routine_name(c.text), c.want) << c.text;
}

TEST(RenameTableSql, RenamesWithinTheTablesDatabase) {
  struct Case {
    SqlFlavor flavor;
    Opt qualifier;
    std::string_view from, to, want;
  } cases[] = {
      {SqlFlavor::Postgresql, "db", "sales.orders", "orders_old",
       R"(ALTER TABLE "sales"."orders" RENAME TO "orders_old")"},
      {SqlFlavor::Mysql, "shop", "a", "b", "RENAME TABLE `shop`.`a` TO `shop`.`b`"},
      {SqlFlavor::Mysql, std::nullopt, "a", "b", "RENAME TABLE `a` TO `b`"},
      {SqlFlavor::Sqlite, "main", "a", "b\"c", R"(ALTER TABLE "a" RENAME TO "b""c")"},
      {SqlFlavor::Mssql, "shop", "o'x", "n", "EXEC sp_rename N'[shop].[dbo].[o''x]', N'n'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.want));
    EXPECT_EQ(rename_table_sql(c.flavor, c.qualifier, c.from, c.to), c.want);
  }
}

TEST(DatabaseInfoSql, SqliteHasOnlyCountAndVersion) {
  auto q = database_info_sql(SqlFlavor::Sqlite);
  EXPECT_EQ(q.table_count, "SELECT COUNT(*) as count FROM sqlite_master WHERE type = 'table'");
  EXPECT_EQ(q.version, "SELECT sqlite_version()");
  EXPECT_FALSE(q.size || q.current_database || q.encoding);
  auto other = database_info_sql(static_cast<SqlFlavor>(7));
  EXPECT_EQ(other.version, "SELECT 'unknown' as version");
  EXPECT_FALSE(other.size || other.current_database || other.encoding);
  auto ms = database_info_sql(SqlFlavor::Mssql);
  EXPECT_EQ(ms.encoding, "SELECT CAST(DATABASEPROPERTYEX(DB_NAME(), 'Collation') AS NVARCHAR(128))");
}

}  // namespace
}  // namespace quorvelin::providers::sql_helpers

/*
 * Checks three steps of reading a table's schema: the catalogue statement written for a dialect,
 * the turning of catalogue rows into column records, and the strict reading of a cell as an
 * integer. The tests run from case tables, with a trace label that names the failing case. Rows
 * are built from JSON text, so no database is needed. The row cases rely on cell positions that
 * match the column order requested by the statements in the first test.
 */
#include "providers/database/utils/sql/schema_introspection.h"

#include <gtest/gtest.h>

namespace quorvelin::providers::schema_introspection {
namespace {

using domain::JsonValue;
using domain::QueryResult;
using D = IntrospectionDialect;

TEST(TableSchemaQuery, WritesEachDialectsCatalogueStatement) {
  // The order of these columns is part of the contract: the row cases below expect name, type,
  // nullability and default in cells 0 to 3.
  const std::string pg_prefix =
      "SELECT column_name, data_type, is_nullable, column_default, character_maximum_length, numeric_precision, "
      "numeric_scale FROM information_schema.columns WHERE ";
  const std::string ms_prefix =
      "SELECT COLUMN_NAME, DATA_TYPE, IS_NULLABLE, COLUMN_DEFAULT, CHARACTER_MAXIMUM_LENGTH, NUMERIC_PRECISION, "
      "NUMERIC_SCALE FROM INFORMATION_SCHEMA.COLUMNS WHERE ";
  // PostgreSQL and SQL Server split the table name at dots: sales.orders gives schema sales, a
  // bare name falls back to public or dbo, and the third part of a.b.c is dropped. The database
  // shows up in the MySQL text alone, and an empty one leaves the table unqualified. Embedded
  // quote characters are doubled.
  struct Case {
    D dialect;
    std::string_view database, table;
    std::string want;
  } cases[] = {
      {D::MySql, "shop", "orders", "DESCRIBE `shop`.`orders`"},
      {D::MySql, "sh`op", "or`ders", "DESCRIBE `sh``op`.`or``ders`"},
      {D::MySql, "", "orders", "DESCRIBE `orders`"},
      {D::Sqlite, "main", "o'rders", "PRAGMA table_info('o''rders')"},
      {D::Postgres, "db", "sales.orders",
       pg_prefix + "table_schema = 'sales' AND table_name = 'orders' ORDER BY ordinal_position"},
      {D::Postgres, "db", "orders", pg_prefix + "table_schema = 'public' AND table_name = 'orders' ORDER BY ordinal_position"},
      {D::Postgres, "db", "a.b.c", pg_prefix + "table_schema = 'a' AND table_name = 'b' ORDER BY ordinal_position"},
      {D::Postgres, "db", "it's", pg_prefix + "table_schema = 'public' AND table_name = 'it''s' ORDER BY ordinal_position"},
      {D::SqlServer, "db", "orders", ms_prefix + "TABLE_SCHEMA = 'dbo' AND TABLE_NAME = 'orders' ORDER BY ORDINAL_POSITION"},
      {D::SqlServer, "db", "s.o'x", ms_prefix + "TABLE_SCHEMA = 's' AND TABLE_NAME = 'o''x' ORDER BY ORDINAL_POSITION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(table_schema_query(c.dialect, c.database, c.table), c.want);
  }
}

struct RowCase {
  const char* name;
  D dialect;
  const char* row;  // JSON array of cells
  std::string_view col_name, type;
  // The flags in a case follow this order, so "false, true, true" is a NOT NULL primary key that
  // auto-increments.
  bool nullable, primary_key, auto_increment;
};

// MySQL takes the key from cell 3, where PRI counts and MUL does not, and auto_increment from cell
// 5. PostgreSQL recognises a serial column by its nextval default. Cells that are missing, null or
// of the wrong kind do not fail the row: the column stays nullable and the flags stay false.
TEST(ParseTableSchema, ReadsCellsByPosition) {
  // SQLite rows start with the column's index, which moves the name to cell 1. Cell 3 is a
  // not-null flag, so its sense is inverted: text "+1" gives nullable false, while "x" and 1.0 are
  // not read as integers and leave the column nullable. Cell 5 is the position in the key, so 2
  // still means primary key.
  RowCase cases[] = {
      {"mysql key", D::MySql, R"j(["id", "int", "NO", "PRI", null, "auto_increment"])j", "id", "int", false, true, true},
      {"mysql index", D::MySql, R"j(["n", "varchar(20)", "YES", "MUL", null, ""])j", "n", "varchar(20)", true, false, false},
      {"mysql three cells", D::MySql, R"j(["n", "int", "NO"])j", "n", "int", false, false, false},
      {"mysql null not text", D::MySql, R"j(["n", "int", 0, "PRI"])j", "n", "int", true, true, false},
      {"postgres serial", D::Postgres, R"j(["id", "integer", "NO", "nextval('t_id_seq'::regclass)", null, 32, 0])j", "id",
       "integer", false, false, true},
      {"postgres null nullability", D::Postgres, R"j(["c", "text", null])j", "c", "text", true, false, false},
      {"sql server identity", D::SqlServer, R"j(["ID", "int", "NO", null])j", "ID", "int", false, false, false},
      {"sql server null nullability", D::SqlServer, R"j(["C", "nvarchar", null])j", "C", "nvarchar", true, false, false},
      {"sqlite key", D::Sqlite, R"j([0, "id", "integer", 1, null, 1])j", "id", "integer", false, true, false},
      {"sqlite autoincrement", D::Sqlite, R"j([0, "id", "INTEGER autoIncrement", 1, null, 1])j", "id",
       "INTEGER autoIncrement", false, true, true},
      {"sqlite notnull text zero", D::Sqlite, R"j([1, "n", "text", "0", null, 0])j", "n", "text", true, false, false},
      {"sqlite notnull not a number", D::Sqlite, R"j([1, "n", "text", "x", null, "0"])j", "n", "text", true, false, false},
      {"sqlite notnull text one", D::Sqlite, R"j([1, "n", "text", "+1", null, 0])j", "n", "text", false, false, false},
      {"sqlite composite key", D::Sqlite, R"j([1, "b", "int", 0, null, 2])j", "b", "int", true, true, false},
      {"sqlite float notnull", D::Sqlite, R"j([1, "b", "int", 1.0, null, "2"])j", "b", "int", true, true, false},
      {"empty row", D::Postgres, "[]", "", "", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryResult result;
    auto cells = JsonValue::parse(c.row);
    // Cells go in as JSON values, which keeps the number 1, the text "+1" and null apart for the
    // parser.
    result.rows.append_json_row(std::vector<JsonValue>(cells.begin(), cells.end()));
    auto columns = parse_table_schema(c.dialect, result);
    // A fatal check, because columns[0] on an empty vector would be undefined behaviour; it also
    // ends the test before the remaining cases.
    ASSERT_EQ(columns.size(), 1u);
    const auto& col = columns[0];
    EXPECT_EQ(col.name, c.col_name);
    EXPECT_EQ(col.type, c.type);
    EXPECT_EQ(col.nullable, c.nullable);
    EXPECT_EQ(col.primary_key, c.primary_key);
    EXPECT_EQ(col.auto_increment, c.auto_increment);
    EXPECT_FALSE(col.unique);
    // The kind is String even for an int column; the declared type is carried in the type text.
    EXPECT_EQ(col.kind, domain::ColumnKind::of(domain::ParamKind::String));
    EXPECT_EQ(col.editability, domain::Editability::Native);
    EXPECT_FALSE(col.enum_values || col.type_structure || col.native_type_name);
  }
  // No rows give no columns, unlike the empty row above, which still gives one unnamed column.
  EXPECT_TRUE(parse_table_schema(D::MySql, QueryResult{}).empty());
}

TEST(CellAsInteger, AcceptsWholeSignedNumbersOnly) {
  // One leading sign is accepted in text, blanks are not. The largest 64-bit value passes, and one
  // more gives no value instead of wrapping. 1.0 is refused although it is whole, in line with the
  // SQLite float case above.
  struct Case {
    const char* json;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"-5", -5},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {R"("42")", 42},
      {R"("+7")", 7},
      {R"("-0")", 0},
      {R"(" 1")", std::nullopt},
      {R"("1 ")", std::nullopt},
      {R"("+")", std::nullopt},
      {R"("+-1")", std::nullopt},
      {R"("99999999999999999999")", std::nullopt},
      {"1.0", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    domain::RowPage page;
    page.append_json(JsonValue::parse(c.json));
    page.end_row();
    EXPECT_EQ(cell_as_integer(page[0][0]), c.want);
  }
  // An absent cell gives no value, which a caller can tell apart from 0.
  EXPECT_EQ(cell_as_integer(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace quorvelin::providers::schema_introspection

/*
 * Checks how server field metadata becomes column metadata and then a result page, on fields and
 * cells built in memory. The first test sends a field through column_meta and result_column and
 * expects its origin names to survive while the key mark and source stay unset. The second sets
 * that mark and source by hand, as RowSource::apply does after its lookups, and follows them
 * through row_to_json to the page's columns.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "providers/database/mysql/provider/field_fixture.h"
#include "providers/database/mysql/provider/result_page.h"

namespace quorvelin::providers::mysql::helpers {
namespace {

// A field's flags mark no key: a key column of a join or a derived table names no
// row of one table. What the server says of the value's origin is kept for the
// check that does (row_source.h); an expression names none.
TEST(MysqlRows, FieldsCarryTheirOriginButNoKeyMark) {
  const struct {
    const char* what;
    unsigned flags;
    const char* db;
    const char* table;
    const char* org_table;
    const char* org_name;
  } cases[] = {
      {"key column", PRI_KEY_FLAG | NOT_NULL_FLAG, "shop", "items", "items", "id"},
      {"under an alias", PRI_KEY_FLAG, "shop", "i", "items", "id"},
      {"unique column", UNIQUE_KEY_FLAG, "shop", "items", "items", "code"},
      {"expression", PRI_KEY_FLAG, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MYSQL_FIELD f = field(MYSQL_TYPE_LONG, c.flags);
    // MYSQL_FIELD holds non-const pointers with separate lengths, so each name needs both; "shown"
    // is 5 bytes. The strings are literals and outlive the field.
    f.name = const_cast<char*>("shown");
    f.name_length = 5;
    f.db = const_cast<char*>(c.db);
    f.db_length = std::strlen(c.db);
    f.table = const_cast<char*>(c.table);
    f.table_length = std::strlen(c.table);
    f.org_table = const_cast<char*>(c.org_table);
    f.org_table_length = std::strlen(c.org_table);
    f.org_name = const_cast<char*>(c.org_name);
    f.org_name_length = std::strlen(c.org_name);
    const ColumnMeta m = column_meta(f);
    EXPECT_EQ(m.name, "shown");
    EXPECT_EQ(m.db, c.db);
    EXPECT_EQ(m.table, c.table);
    EXPECT_EQ(m.org_table, c.org_table);
    EXPECT_EQ(m.org_name, c.org_name);
    // Holds even for the cases carrying PRI_KEY_FLAG: result_column copies the mark from the
    // metadata, so a mark set here would reach the page.
    EXPECT_FALSE(m.primary_key);
    EXPECT_FALSE(result_column(m).primary_key);
    EXPECT_FALSE(result_column(m).source.has_value());
  }
}

TEST(MysqlRows, PageShapeAndKeys) {
  // One column and no rows: page_result describes columns only for a page that has rows, so the
  // list comes back empty.
  auto empty = row_to_json({column_meta(field(MYSQL_TYPE_LONG))}, {});
  EXPECT_TRUE(empty.columns.empty());
  EXPECT_TRUE(empty.rows.empty());
  EXPECT_EQ(empty.total_rows, 0u);
  ColumnMeta id = column_meta(field(MYSQL_TYPE_LONGLONG, PRI_KEY_FLAG));
  id.name = "customer_id";
  // The flag given to the fixture sets no mark, so the test has to set it.
  id.primary_key = true;
  id.source = domain::ColumnSource{"shop", "customers", "id"};
  ColumnMeta name = column_meta(field(MYSQL_TYPE_VAR_STRING));
  name.name = "customer_id";  // duplicate names stay two columns
  auto r = row_to_json({id, name}, {{text("7"), text("x")}});
  ASSERT_EQ(r.columns.size(), 2u);
  EXPECT_TRUE(r.columns[0].primary_key);
  EXPECT_EQ(r.columns[0].source, (domain::ColumnSource{"shop", "customers", "id"}));
  EXPECT_FALSE(r.columns[1].source.has_value());
  EXPECT_FALSE(r.columns[1].primary_key) << "a name ending in _id is no key";
  EXPECT_EQ(r.columns[0].editability, domain::Editability::Native) << "a key column is edited by its old value";
  EXPECT_EQ(domain::param_kind_json_text(*r.columns[0].kind.primitive), "int64");
  ASSERT_EQ(r.rows[0].size(), 2u);
  // The cell arrives as the text "7" and, in a 64-bit integer column, compares equal to the number
  // 7.
  EXPECT_EQ(r.rows[0][0], 7);
  EXPECT_EQ(r.total_rows, 1u);
  EXPECT_EQ(r.page_size, 1u);
  EXPECT_EQ(r.page, 0u);
}

}  // namespace
}  // namespace quorvelin::providers::mysql::helpers

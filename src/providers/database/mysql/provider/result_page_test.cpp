#include <gtest/gtest.h>

#include <cstring>

#include "providers/database/mysql/provider/field_fixture.h"
#include "providers/database/mysql/provider/result_page.h"

namespace quorvelin::providers::mysql::helpers {
namespace {

// Only the server's key flag on a column of a table marks a key: never a name, nor
// an expression (which has no source table even when the server sets flags).
TEST(MysqlRows, KeyMarksFollowTheServersFlag) {
  const struct {
    const char* what;
    unsigned flags;
    const char* org_table;
    bool key;
  } cases[] = {
      {"key column", PRI_KEY_FLAG | NOT_NULL_FLAG, "items", true},
      {"unique column", UNIQUE_KEY_FLAG, "items", false},
      {"plain column named id", 0, "items", false},
      {"expression", PRI_KEY_FLAG, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MYSQL_FIELD f = field(MYSQL_TYPE_LONG, c.flags);
    f.name = const_cast<char*>("id");
    f.name_length = 2;
    f.org_table = const_cast<char*>(c.org_table);
    f.org_table_length = std::strlen(c.org_table);
    EXPECT_EQ(column_meta(f).primary_key, c.key);
    EXPECT_EQ(result_column(column_meta(f)).primary_key, c.key);
  }
}

TEST(MysqlRows, PageShapeAndKeys) {
  auto empty = row_to_json({column_meta(field(MYSQL_TYPE_LONG))}, {});
  EXPECT_TRUE(empty.columns.empty());
  EXPECT_TRUE(empty.rows.empty());
  EXPECT_EQ(empty.total_rows, 0u);
  MYSQL_FIELD keyed = field(MYSQL_TYPE_LONGLONG, PRI_KEY_FLAG);
  keyed.org_table = const_cast<char*>("customers");
  keyed.org_table_length = 9;
  ColumnMeta id = column_meta(keyed);
  id.name = "customer_id";
  ColumnMeta name = column_meta(field(MYSQL_TYPE_VAR_STRING));
  name.name = "customer_id";  // duplicate names stay two columns
  auto r = row_to_json({id, name}, {{text("7"), text("x")}});
  ASSERT_EQ(r.columns.size(), 2u);
  EXPECT_TRUE(r.columns[0].primary_key);
  EXPECT_FALSE(r.columns[1].primary_key) << "a name ending in _id is no key";
  EXPECT_EQ(r.columns[0].editability, domain::Editability::Native) << "a key column is edited by its old value";
  EXPECT_EQ(domain::param_kind_json_text(*r.columns[0].kind.primitive), "int64");
  ASSERT_EQ(r.rows[0].size(), 2u);
  EXPECT_EQ(r.rows[0][0], 7);
  EXPECT_EQ(r.total_rows, 1u);
  EXPECT_EQ(r.page_size, 1u);
  EXPECT_EQ(r.page, 0u);
}

}  // namespace
}  // namespace quorvelin::providers::mysql::helpers

/*
 * Checks the type names that column_meta derives from hand-built fields, with a table of cases run
 * through one loop.
 */
#include <gtest/gtest.h>

#include "providers/database/mysql/provider/column_meta.h"
#include "providers/database/mysql/provider/field_fixture.h"

namespace quorvelin::providers::mysql::helpers {
namespace {

TEST(MysqlTypeNames, FromFieldDescriptions) {
  struct Case {
    MYSQL_FIELD f;
    const char* name;
  };
  // The cases sit on the edges of the rules: TINYINT of length 1 against 4, and blob lengths at
  // the size limits. Text lengths are in bytes at four per character, so 1020 is the largest
  // TINYTEXT (255 characters), while charset 63 makes the length count as it stands.
  const Case cases[] = {
      {field(MYSQL_TYPE_TINY, 0, 1), "BOOLEAN"},
      {field(MYSQL_TYPE_TINY, 0, 4), "TINYINT"},
      {field(MYSQL_TYPE_TINY, UNSIGNED_FLAG, 3), "TINYINT UNSIGNED"},
      {field(MYSQL_TYPE_LONG, UNSIGNED_FLAG), "INT UNSIGNED"},
      {field(MYSQL_TYPE_LONGLONG, UNSIGNED_FLAG, 20), "BIGINT UNSIGNED"},
      {field(MYSQL_TYPE_NEWDECIMAL), "DECIMAL"},
      {field(MYSQL_TYPE_STRING, 0, 12), "CHAR"},
      {field(MYSQL_TYPE_STRING, 0, 16, 63), "BINARY"},
      {field(MYSQL_TYPE_STRING, ENUM_FLAG), "ENUM"},
      {field(MYSQL_TYPE_STRING, SET_FLAG), "SET"},
      {field(MYSQL_TYPE_VAR_STRING, 0, 40), "VARCHAR"},
      {field(MYSQL_TYPE_VAR_STRING, 0, 4, 63), "VARBINARY"},
      {field(MYSQL_TYPE_BLOB, 0, 1020), "TINYTEXT"},
      {field(MYSQL_TYPE_BLOB, 0, 262140), "TEXT"},
      {field(MYSQL_TYPE_BLOB, 0, 4294967295UL), "LONGTEXT"},
      {field(MYSQL_TYPE_BLOB, 0, 65535, 63), "BLOB"},
      {field(MYSQL_TYPE_BLOB, 0, 16777215, 63), "MEDIUMBLOB"},
      {field(MYSQL_TYPE_JSON, 0, 4294967295UL), "JSON"},
      {field(MYSQL_TYPE_NULL), "NULL"},
      {field(MYSQL_TYPE_YEAR), "YEAR"},
      {field(MYSQL_TYPE_GEOMETRY, 0, 0, 63), "GEOMETRY"},
  };
  for (const Case& c : cases) {
    // Adds the expected name to a failure message, since the cases share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(column_meta(c.f).type_name, c.name);
  }
}

}  // namespace
}  // namespace quorvelin::providers::mysql::helpers

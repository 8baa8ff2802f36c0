/*
 * Checks upper-casing with a letter whose mapping changes the character count.
 */
#include <gtest/gtest.h>

#include "providers/database/sqlite/provider/unicode_case.h"

namespace quorvelin::providers::sqlite::sqlite_helpers {
namespace {

TEST(SqliteUnicodeCase, TypeNamesAreUpperCasedByUnicodeRules) {
  // ß expands to SS, so 14 characters become 15.
  EXPECT_EQ(unicode_upper("straße varchar"), "STRASSE VARCHAR");
}

}  // namespace
}  // namespace quorvelin::providers::sqlite::sqlite_helpers

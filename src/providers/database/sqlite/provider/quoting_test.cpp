/*
 * Checks that upper-casing may lengthen the text: one ß becomes SS, which a per-character mapping
 * would miss.
 */
#include <gtest/gtest.h>

#include "providers/database/sqlite/provider/quoting.h"

namespace quorvelin::providers::sqlite::sqlite_helpers {
namespace {

TEST(SqliteQuoting, TypeNamesAreUpperCasedByUnicodeRules) {
  EXPECT_EQ(unicode_upper("straße varchar"), "STRASSE VARCHAR");
}

}  // namespace
}  // namespace quorvelin::providers::sqlite::sqlite_helpers

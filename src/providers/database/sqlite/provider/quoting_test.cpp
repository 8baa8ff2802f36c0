#include <gtest/gtest.h>

#include "providers/database/sqlite/provider/quoting.h"

namespace quorvelin::providers::sqlite::sqlite_helpers {
namespace {

TEST(SqliteQuoting, QuotingDoublesTheQuoteCharacter) {
  EXPECT_EQ(string_literal("it's"), "'it''s'");
  EXPECT_EQ(quoted_identifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(unicode_upper("straße varchar"), "STRASSE VARCHAR");
}

}  // namespace
}  // namespace quorvelin::providers::sqlite::sqlite_helpers

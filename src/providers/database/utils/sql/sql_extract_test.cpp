/*
 * Runs single_select_table over a list of statements and compares each answer with the expected
 * table, or with no answer at all.
 */
#include "providers/database/utils/sql/sql_extract.h"

#include <gtest/gtest.h>

namespace quorvelin::providers::sql_extract {
namespace {

// The accepted rows cover a schema, a bare name, quoted names and blanks around the text; the dot
// inside "Or.ders" belongs to the name and does not split it. The rejected rows cover joins, set
// operations, several statements, functions and broken or empty text. A name like db.schema.t is
// refused because it has three parts.
TEST(SingleSelectTable, FindsTheOnePlainTable) {
  const auto pg = SqlDialect::Postgres, my = SqlDialect::MySql;
  struct Case {
    std::string_view sql;
    SqlDialect dialect;
    std::optional<SelectTable> want;
  } cases[] = {
      {"SELECT * FROM public.orders WHERE id > 5 ORDER BY id", pg, SelectTable{"orders", "public"}},
      {"select count(*) from orders", pg, SelectTable{"orders", std::nullopt}},
      {"  SELECT a FROM \"My Schema\".\"Or.ders\" LIMIT 3; ", pg, SelectTable{"Or.ders", "My Schema"}},
      {"SELECT a FROM `shop`.`orders` GROUP BY a", my, SelectTable{"orders", "shop"}},
      {"SELECT * FROM a JOIN b ON a.id = b.id", pg, std::nullopt},
      {"SELECT * FROM a, b", pg, std::nullopt},
      {"WITH x AS (SELECT 1) SELECT * FROM x", pg, std::nullopt},
      {"SELECT 1 UNION SELECT 2", pg, std::nullopt},
      {"SELECT * FROM (SELECT 1) s", pg, std::nullopt},
      {"SELECT * FROM generate_series(1, 3)", pg, std::nullopt},
      {"SELECT * FROM db.schema.t", pg, std::nullopt},
      {"SELECT 1", pg, std::nullopt},
      {"(SELECT * FROM a)", pg, std::nullopt},
      {"SELECT * FROM a; SELECT * FROM b", pg, std::nullopt},
      {"DELETE FROM a", pg, std::nullopt},
      {"", pg, std::nullopt},
      {"SELECT * FROM", pg, std::nullopt},
  };
  for (const auto& c : cases) {
    // Puts the SQL text into the failure message, since all cases share one assertion.
    SCOPED_TRACE(std::string(c.sql));
    EXPECT_EQ(single_select_table(c.sql, c.dialect), c.want);
  }
}

}  // namespace
}  // namespace quorvelin::providers::sql_extract

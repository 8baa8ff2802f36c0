/*
 * Runs inexact_key_reason over a table of hand-made descriptors and key values, so no pool,
 * registry or database is needed. Each row states whether the value must be refused for its
 * dialect and column.
 */
#include "services/database/row_statements_keys.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvelin::services::database {
namespace {

using domain::JsonValue;
using domain::ParamKind;
using domain::SqlDialect;

// The default oid 0 is not among the refused PostgreSQL types, so a column made from a kind alone
// exercises just the kind rule.
domain::ColumnDescriptor column(ParamKind kind, std::string type_name = "t", std::uint32_t oid = 0) {
  domain::ColumnDescriptor c;
  c.name = "k";
  c.type_name = std::move(type_name);
  c.type_oid = oid;
  c.param_kind = kind;
  return c;
}

// Which key values may name a row: a double compared with a decimal or an
// integer column matches rows it does not name; the engines' own types without
// an exact comparison are refused for that engine only.
TEST(RowKeyRule, ValuesThatCannotNameTheirRowExactly) {
  // The domain's own oid 90001 is not refused; only base type 114 can cause the refusal, which
  // shows that the base is consulted.
  domain::ColumnDescriptor json_domain = column(ParamKind::String, "payload", 90001);
  json_domain.type_structure = domain::TypeStructure::Domain;
  json_domain.base_type_oid = 114;
  // Neighbouring rows differ in one respect to isolate a rule: 0.1 is refused for a decimal but
  // "0.1" passes, and oid 114 is refused on PostgreSQL but passes on SQLite. 9007199254740994.0 is
  // whole, so only the size limit can refuse it.
  struct Case {
    const char* what;
    std::optional<SqlDialect> dialect;
    domain::ColumnDescriptor column;
    JsonValue value;
    bool refused;
  } cases[] = {
      {"decimal from a double", SqlDialect::Postgres, column(ParamKind::Decimal), 0.1, true},
      {"decimal from a whole double", SqlDialect::MySql, column(ParamKind::Decimal), 2.0, true},
      {"decimal from its text", SqlDialect::Postgres, column(ParamKind::Decimal), "0.1", false},
      {"decimal from an integer", SqlDialect::Sqlite, column(ParamKind::Decimal), 7, false},
      {"integer from a fraction", SqlDialect::MySql, column(ParamKind::Int32), 1.5, true},
      {"integer past 2^53 as a double", SqlDialect::Postgres, column(ParamKind::Int64), 9007199254740994.0, true},
      {"integer from a whole double", SqlDialect::Postgres, column(ParamKind::Int64), 5.0, false},
      {"double from a double", SqlDialect::Postgres, column(ParamKind::Float64), 0.1, false},
      {"text from a double", std::nullopt, column(ParamKind::String), 0.1, false},
      {"PostgreSQL json", SqlDialect::Postgres, column(ParamKind::String, "json", 114), "{}", true},
      {"PostgreSQL domain over json", SqlDialect::Postgres, json_domain, "{}", true},
      {"PostgreSQL point", SqlDialect::Postgres, column(ParamKind::String, "point", 600), "(1,2)", true},
      {"PostgreSQL jsonb compares", SqlDialect::Postgres, column(ParamKind::String, "jsonb", 3802), "{}", false},
      {"MySQL point", SqlDialect::MySql, column(ParamKind::String, "POINT"), "POINT(1 2)", true},
      {"MySQL json compares", SqlDialect::MySql, column(ParamKind::String, "json"), "{}", false},
      {"json oid on another engine", SqlDialect::Sqlite, column(ParamKind::String, "json", 114), "{}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the presence of a reason is compared, so rewording a message does not break this test.
    EXPECT_EQ(inexact_key_reason(c.dialect, c.column, c.value).has_value(), c.refused);
  }
}

}  // namespace
}  // namespace quorvelin::services::database

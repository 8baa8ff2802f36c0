/*
 * Checks which declared types declared_type_class recognises and the kind it gives them; the
 * editability returned beside the kind is not compared.
 */
#include <gtest/gtest.h>

#include "providers/database/sqlite/provider/columns.h"

namespace quorvelin::providers::sqlite::sqlite_helpers {
namespace {

using domain::ParamKind;

TEST(SqliteColumns, DeclaredTypeClasses) {
  struct Case {
    const char* declared;
    std::optional<ParamKind> kind;
  };
  // " VarChar (255)" is cut at the parenthesis, trimmed and lowered to "varchar". The whole
  // remaining word must match, so "DOUBLE PRECISION" has no kind although "double" does, and an
  // empty declaration has none either.
  std::vector<Case> cases = {
      {"INT", ParamKind::Int32},          {"integer", ParamKind::Int64},      {"numeric(10, 2)", ParamKind::Decimal},
      {" VarChar (255)", ParamKind::String}, {"DECIMAL(10,2)", ParamKind::Decimal}, {"float", ParamKind::Float32},
      {"DOUBLE", ParamKind::Float64},     {"boolean", ParamKind::Bool},       {"blob", ParamKind::Bytes},
      {"DOUBLE PRECISION", std::nullopt}, {"TINYINT", std::nullopt},          {"BOOL", std::nullopt},
      {"datetime", std::nullopt},         {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    auto cls = declared_type_class(c.declared);
    EXPECT_EQ(cls ? std::optional(cls->first) : std::nullopt, c.kind);
  }
}

}  // namespace
}  // namespace quorvelin::providers::sqlite::sqlite_helpers

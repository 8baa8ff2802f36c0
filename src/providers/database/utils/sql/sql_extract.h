// The one table a simple SELECT reads, so a provider can answer with the table's
// estimated row count before the read runs.
//
// Pure functions, safe from any thread; never throw: anything other than a simple
// single-table SELECT gives nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <sqlparse/ast.h>

#include "providers/database/utils/sql/sql_flavor.h"

namespace quorvelin::providers::sql_extract {

/// A parsed statement that is one SELECT (no WITH, no set operation) over exactly
/// one FROM item without joins. Owns its tree.
class SingleSelect {
 public:
  explicit SingleSelect(sqlparse::StatementPtr statement);
  const sqlparse::Select& select() const;

 private:
  sqlparse::StatementPtr statement_;
};

std::optional<SingleSelect> parse_single_select(std::string_view sql, SqlDialect dialect);

struct SelectTable {
  std::string table;
  std::optional<std::string> schema;
  bool operator==(const SelectTable&) const = default;
};

/// (table, schema) of a plain one- or two-part table name, without quotes.
std::optional<SelectTable> single_select_table(std::string_view sql, SqlDialect dialect);

}  // namespace quorvelin::providers::sql_extract

// SQL dialects the parser knows. Each one selects lexical rules (quoting, comments,
// escapes, parameters) and a few grammar switches.
#pragma once

#include <string_view>

namespace sqlparse {

enum class Dialect {
  Generic,
  PostgreSql,
  MySql,
  MySqlNoBackslashEscapes,  // MySQL with the NO_BACKSLASH_ESCAPES sql mode
  Sqlite,
  MsSql,
  ClickHouse,
};

/// Stable debug name, e.g. "PostgreSql", "MySqlNoBackslashEscapes".
std::string_view dialect_name(Dialect dialect);

/// True for both MySQL grammars.
constexpr bool is_mysql(Dialect d) {
  return d == Dialect::MySql || d == Dialect::MySqlNoBackslashEscapes;
}

}  // namespace sqlparse

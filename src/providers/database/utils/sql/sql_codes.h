// The two numberings the shared SQL code takes: SqlDialect picks lexical rules and
// grammars, SqlFlavor picks identifier quoting and statement forms. They number the
// engines differently; every operation names which one it expects.
#pragma once

#include <cstdint>

namespace quorvelin::providers {

/// The code `QueryPort::sql_dialect` answers.
enum class SqlDialect : std::uint8_t {
  Postgres = 0,
  MySql = 1,
  Sqlite = 2,
  SqlServer = 3,
  ClickHouse = 4,
  Oracle = 5,
};

/// The code the quoting and statement builders take. Values above Other also mean
/// "any other engine".
enum class SqlFlavor : std::uint8_t {
  Mysql = 0,
  Postgresql = 1,
  Sqlite = 2,
  Mssql = 3,
  Other = 4,
};

}  // namespace quorvelin::providers

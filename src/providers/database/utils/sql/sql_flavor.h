// The two numberings the shared SQL code takes: SqlDialect picks lexical rules and
// grammars, SqlFlavor picks identifier quoting and statement forms. They number the
// engines differently; every operation names which one it expects.
#pragma once

#include <cstdint>

#include "domain/database/sql_dialect.h"

namespace quorvelin::providers {

/// The code `QueryPort::sql_dialect` answers.
using domain::SqlDialect;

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

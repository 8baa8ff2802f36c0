// SqlDialect: the dialect code a SQL engine reports; used by the shared statement
// check and identifier quoting. Redis and MongoDB report none.
#pragma once

#include <cstdint>

namespace quorvelin::domain {

/// Numbering is fixed (0 PostgreSQL ... 5 Oracle) and differs from the shared
/// builders' SqlFlavor.
enum class SqlDialect : std::uint8_t { Postgres = 0, MySql = 1, Sqlite = 2, SqlServer = 3, ClickHouse = 4, Oracle = 5 };

}  // namespace quorvelin::domain

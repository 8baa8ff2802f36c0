// Functions that do harm inside an otherwise plain read: they sleep, take
// advisory locks, advance sequences, reach server files or other servers, end
// other sessions' work or change the server's configuration. One predicate per
// dialect; each takes the last part of a name as written.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sqlparse/ast.h>

#include "services/assistant/dialects/statement_verdict.h"

namespace quorvelin::services::assistant::dialects::safe_functions {

bool is_blocked_postgres(std::string_view name);

/// A function the server marks volatile that the review found harmless in a read.
struct HarmlessFunction {
  std::string_view name;
  std::string_view reason;
};
/// PostgreSQL's reviewed volatile-but-harmless functions (pg_proc, PostgreSQL 15).
std::span<const HarmlessFunction> postgres_harmless_volatile();
/// ClickHouse's reviewed table functions that neither reach outside nor write.
std::span<const HarmlessFunction> clickhouse_harmless_table_functions();
/// MySQL and MariaDB functions from the reviewed help categories that are harmless in a read.
std::span<const HarmlessFunction> mysql_harmless_reviewed();
bool is_blocked_mysql(std::string_view name);
bool is_blocked_sqlite(std::string_view name);
bool is_blocked_mssql(std::string_view name);
bool is_blocked_clickhouse(std::string_view name);
bool is_blocked_oracle(std::string_view name);

/// Sees each called name's parts as written (quotes removed, quote style kept);
/// answers false to end the walk.
using CalledNameVisitor = std::function<bool(std::span<const sqlparse::Ident> parts)>;
/// Every name the blocked-name check looks at, in the walk's document order.
void visit_called_names(const sqlparse::Statement& statement, const CalledNameVisitor& visit);

/// The first blocked name in the statement, in the walk's document order, as
/// written (case kept, quotes removed): function calls, table functions, a
/// compound identifier ending in NEXTVAL, and named custom operators.
std::optional<std::string> find_blocked_name(const sqlparse::Statement& statement, BlockedPredicate is_blocked);

}  // namespace quorvelin::services::assistant::dialects::safe_functions

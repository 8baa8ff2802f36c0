// Statement rules: the verdict on one parsed statement, per rule set. Each rule
// set walks for blocked names first, then (SQL Server) for locking table hints,
// then looks the statement kind up; a kind it does not list is blocked.
#pragma once

#include <sqlparse/ast.h>

#include "providers/database/utils/sql/sql_classifier.h"
#include "services/assistant/dialects/statement_verdict.h"

namespace quorvelin::services::assistant::dialects {

StatementVerdict classify_postgres_statement(const sqlparse::Statement& statement);
StatementVerdict classify_mysql_statement(const sqlparse::Statement& statement);
StatementVerdict classify_sqlite_statement(const sqlparse::Statement& statement);
StatementVerdict classify_mssql_statement(const sqlparse::Statement& statement);
/// ClickHouse and Oracle; the predicate is the dialect's blocked list.
StatementVerdict classify_generic_statement(const sqlparse::Statement& statement, BlockedPredicate is_blocked);

/// Read, or propose when the query (at any depth) holds a data-modifying
/// statement, or when its body selects INTO.
StatementVerdict query_write_verdict(const sqlparse::Query& query);

/// The verdict a locking clause on the query, or on any query nested in it, gives.
StatementVerdict locking_read_verdict(const sqlparse::Query& query);

/// One function for the statement checks and the shared read-only check.
using providers::sql_classifier::has_select_into;

/// Whether any query in the statement, or an INSERT, carries a SETTINGS clause.
bool has_settings_clause(const sqlparse::Statement& statement);

/// The first SQL Server locking table hint in the statement, as written.
std::optional<std::string> find_locking_hint(const sqlparse::Statement& statement);

}  // namespace quorvelin::services::assistant::dialects

// The SQL Dump preflight: refuses a split script that the import could not run
// as one transaction under the lexical rules it was split with: statements that
// control the transaction themselves, session settings that change how string
// literals are lexed, and SQL Server GO batch-separator lines.
//
// Pure functions, safe from any thread. The only failure is IMPORT_003 with a
// message naming the offending phrase or mode (lib::AppError, thrown).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/sql/split/splitter.h"

namespace quorvelin::support::preflight {

/// Statements in order, each completely; the first refusal is thrown.
void check_dump_script(const std::vector<std::string>& statements, splitter::SplitDialect dialect);

/// Values assigned to `keyword` (`=` or `:=`) in the statement, in order: each a
/// slice of the statement up to the next comma outside parentheses.
std::vector<std::string_view> find_keyword(std::string_view statement, std::string_view keyword,
                                           const splitter::LexProfile& profile);

}  // namespace quorvelin::support::preflight

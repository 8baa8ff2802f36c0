// What the approval dialog marks in a write's statement: its comments, literals
// and executable comments as the server that runs it will read them, read by
// the same lexer the statement checks use, under the settings the server's own
// session reports (sql_mode's quote rules and version, or
// standard_conforming_strings). The page draws these spans and reads nothing
// itself.
//
// Thread safety: free functions; the provider given is used by this thread only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlparse/token.h>

#include "domain/connections/connection.h"
#include "domain/database/sql_dialect.h"
#include "services/mcp/tool_errors.h"

namespace quorvelin::domain {
class DatabaseProvider;
}

namespace quorvelin::services::mcp {

struct McpDeps;

/// How `session` reads statements beyond its dialect: MySQL and MariaDB's
/// ANSI_QUOTES, NO_BACKSLASH_ESCAPES, flavour and version; PostgreSQL's
/// standard_conforming_strings. None for engines without such settings. Throws
/// what the session throws, or AppError when its answer is not understood.
std::optional<sqlparse::ServerReading> session_reading(domain::DatabaseProvider& session);

/// The marks of `statement` for `dialect` read under `reading`, or why the
/// request is refused before the user sees it: a text whose reading by the
/// server is not known, or which the server reads otherwise than the checks do.
std::variant<std::vector<sqlparse::Mark>, McpToolError> statement_marks(
    std::string_view statement, domain::SqlDialect dialect, const std::optional<sqlparse::ServerReading>& reading);

/// `marks` as the page takes them: [{kind, from, to}] with offsets in UTF-16
/// code units of `text`, the one place byte offsets are converted.
nlohmann::ordered_json marks_json(std::string_view text, const std::vector<sqlparse::Mark>& marks);

/// UTF-16 code units before each of `byte_offsets` (ascending) in UTF-8 `text`;
/// a malformed byte counts as the one unit of its replacement character.
std::vector<std::size_t> utf16_offsets(std::string_view text, const std::vector<std::size_t>& byte_offsets);

struct ReadMarks {
  std::vector<sqlparse::Mark> marks;
  std::optional<sqlparse::ServerReading> reading;
};

namespace server {

/// The marks of a write asked on `connection`, read on a session of its own
/// that starts as the write's session will; waits at most until `deadline`
/// for the connection's pooled session to be free to fork from.
std::variant<ReadMarks, McpToolError> read_marks(const McpDeps& deps, const domain::Connection& connection,
                                                 const std::string& statement,
                                                 std::chrono::steady_clock::time_point deadline);

}  // namespace server

}  // namespace quorvelin::services::mcp

// Text operations that page or cap an arbitrary user statement without parsing it
// into a tree: removing a final semicolon and wrapping in an outer SELECT with LIMIT
// and OFFSET.
//
// Pure functions, safe from any thread. None of them throws: text they cannot handle
// (an unterminated string, several statements) passes through unchanged and the
// database reports the error when it runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "providers/database/utils/sql/sql_flavor.h"

namespace quorvelin::providers::auto_limit_wrap {

/// Alias of the wrapping subquery, written unquoted.
inline constexpr std::string_view kPageAlias = "__qv_page";

/// The statement without its last top-level semicolon when only white space and
/// comments follow it; otherwise the statement unchanged. Lexical rules follow the
/// dialect: MySQL adds backslash escapes, "#" comments and backticks; PostgreSQL adds
/// dollar quotes and nested block comments. Does not trim.
std::string strip_trailing_semicolon(std::string_view sql, SqlDialect dialect);

/// "SELECT * FROM (\n<statement>\n) AS __qv_page LIMIT <limit> OFFSET <offset>" of the
/// trimmed statement without its final semicolon. The statement sits on lines of its
/// own so a final line comment cannot swallow the closing parenthesis.
std::string wrap_page(std::string_view sql, std::uint64_t limit, std::uint64_t offset, SqlDialect dialect);

/// wrap_page's text `wrapped` with its outer "*" replaced by `select_list` and
/// `alias_columns` (such as "(a, b)", or empty) written after its alias; none when
/// `wrapped` is not wrap_page's text. The statement inside is left as it was.
std::optional<std::string> rewrap_page(std::string_view wrapped, std::string_view select_list,
                                       std::string_view alias_columns);

/// The statement inside wrap_page's text `wrapped`; none when it is not such a text.
std::optional<std::string_view> page_statement(std::string_view wrapped);

/// wrap_page's text `wrapped` as a common table expression whose columns are
/// numbered, for engines whose derived tables refuse two columns of one name:
/// "WITH __qv_page(`c1`, ...) AS (\n<statement>\n) SELECT <select_list> FROM
/// __qv_page LIMIT ...", the statement on the same lines as in `wrapped`; none when
/// `wrapped` is not wrap_page's text or `columns` is 0. Names are quoted for `flavor`.
std::optional<std::string> rewrap_page_numbered(std::string_view wrapped, std::size_t columns,
                                                std::string_view select_list, SqlFlavor flavor);

/// A 1-based character position in wrap_page's text of `sql` (an engine's error
/// position) as the position in `sql` itself; absent when it falls outside the
/// statement, in the wrapper's own text. Characters are UTF-8 code points.
std::optional<std::size_t> unwrapped_position(std::string_view sql, std::size_t wrapped_position, SqlDialect dialect);

/// An engine's error text about wrap_page's text of `sql`, with the places it names
/// told as places in `sql`: ClickHouse's "at position N" and the "(line L, col C)"
/// after it. The line and column go when `sql` is one line, as the engine itself
/// leaves them out then; a place in the wrapper's own text goes entirely. Any other
/// text is returned unchanged.
std::string unwrapped_error_text(std::string_view message, std::string_view sql, SqlDialect dialect);

/// wrap_page(sql, limit, 0, wrap_dialect) when the text is one plain read query under
/// `classify_dialect` (sql_classifier::classify_select_shape); otherwise an exact
/// copy, not trimmed.
std::string wrap_if_select(std::string_view sql, std::uint64_t limit, SqlDialect classify_dialect,
                           SqlDialect wrap_dialect);

}  // namespace quorvelin::providers::auto_limit_wrap

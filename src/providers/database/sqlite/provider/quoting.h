// SQLite SQL text of names and strings: quoted literals and identifiers, and the
// Unicode upper-casing the provider compares type names with. Pure.
#pragma once

#include <string>
#include <string_view>

namespace quorvelin::providers::sqlite::sqlite_helpers {

/// 'text' with single quotes doubled: an SQL string literal.
std::string string_literal(std::string_view text);
/// "name" with double quotes doubled: an SQL identifier.
std::string quoted_identifier(std::string_view name);

/// Full Unicode upper-casing of UTF-8 text.
std::string unicode_upper(std::string_view text);

}  // namespace quorvelin::providers::sqlite::sqlite_helpers

// Small text helpers shared by the SQL builders: Unicode white-space trimming and
// ASCII case folding. Pure functions, safe from any thread; they never throw.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvelin::providers::sql_text {

/// Removes Unicode White_Space characters (UTF-8) at both ends.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

/// Position and byte length of the first Unicode white-space character, or
/// (npos, 0) when there is none.
std::pair<std::size_t, std::size_t> find_white_space(std::string_view text);

/// ASCII letters A-Z turned to a-z; every other byte unchanged.
std::string ascii_lower(std::string_view text);
/// ASCII letters a-z turned to A-Z; every other byte unchanged.
std::string ascii_upper(std::string_view text);

/// Replaces every occurrence of `from` by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

/// An optional leading "-", one or more digits, optionally "." and one or more digits.
bool is_plain_decimal(std::string_view text);

/// A type's argument list ("String, Array(UInt8)") split at the commas outside
/// parentheses and quotes (Enum labels, quoted names), each part trimmed.
std::vector<std::string_view> split_type_arguments(std::string_view inner);

}  // namespace quorvelin::providers::sql_text

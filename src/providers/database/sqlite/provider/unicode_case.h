// The Unicode upper-casing the SQLite provider compares type names with. Pure.
#pragma once

#include <string>
#include <string_view>

namespace quorvelin::providers::sqlite::sqlite_helpers {

/// Full Unicode upper-casing of UTF-8 text.
std::string unicode_upper(std::string_view text);

}  // namespace quorvelin::providers::sqlite::sqlite_helpers

// Reading an import file into UTF-8 text: labels of the WHATWG Encoding
// Standard mapped onto ICU converters ("latin1" and "ascii" are windows-1252,
// as the standard says; "replacement" and "x-user-defined" by hand), a leading
// byte-order mark overriding the label and removed, malformed input replaced
// by U+FFFD or, in strict mode, refused.
//
// Pure functions over the file system; safe from any thread. Errors are
// lib::AppError IMPORT_002.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvelin::services::imports {

/// The ICU converter name of a WHATWG label (ASCII case and surrounding
/// blanks ignored); "replacement" and "x-user-defined" name themselves.
std::optional<std::string> encoding_for_label(std::string_view label);

/// Decodes bytes under a label; the same rules as read_and_decode.
std::string decode_bytes(std::string bytes, const std::optional<std::string>& label, bool strict);

/// Reads the whole file and decodes it.
std::string read_and_decode(const std::string& path, const std::optional<std::string>& label, bool strict);

/// Strict read_and_decode, then the text must be UTF-8.
std::string read_sql_file(const std::string& path, const std::optional<std::string>& label);

bool is_valid_utf8(std::string_view text);

}  // namespace quorvelin::services::imports

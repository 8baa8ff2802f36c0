// JSON text of cells: their display text, shared by the engines' plan readers, and
// json_text, which appends JSON scalars to a text buffer byte for byte as the page
// has always received them from nlohmann-json's compact writer (`dump()` with UTF-8
// kept and invalid UTF-8 replaced), without building a JSON tree first.
//
// Pure functions; safe from any thread; never throw (other than std::bad_alloc when
// a buffer grows).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "domain/database/row_page.h"

namespace quorvelin::domain {

/// "" for null, a string's characters, compact JSON for anything else (object
/// members in their stored order).
std::string json_value_to_string(const nlohmann::ordered_json& value);
/// The same for a cell: "" for null, a text's characters (raw JSON as it is), the
/// Base64 of bytes, the JSON text of anything else.
std::string json_value_to_string(const CellView& cell);

}  // namespace quorvelin::domain

namespace quorvelin::domain::json_text {

/// `text` as a JSON string: quotes, the two-letter escapes for \b \t \n \f \r " and
/// \\, "\u00XX" for other control characters, every other valid UTF-8 sequence as it
/// is, and U+FFFD for each byte of invalid UTF-8 that cannot start or continue one.
void append_string(std::string& out, std::string_view text);

/// The shortest text that reads back as the same double ("2.5", "1.0", "1e+20");
/// NaN and the infinities are written as null.
void append_double(std::string& out, double value);

void append_int64(std::string& out, std::int64_t value);
void append_uint64(std::string& out, std::uint64_t value);

/// The standard Base64 of `bytes` as a JSON string.
void append_base64_string(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace quorvelin::domain::json_text

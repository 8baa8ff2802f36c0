// Compact JSON writer: no white space, object members in insertion order, the
// standard escapes (quotation mark, reverse solidus, control characters) and every
// other character as UTF-8. Doubles are written in the shortest form that reads back
// to the same value, keeping ".0" on whole values; NaN and the infinities, which JSON
// cannot hold, are written as null. Bytes that are not valid UTF-8 are written as
// U+FFFD: the writer never fails.
//
// Thread safety: free functions without shared state.
#pragma once

#include <string>
#include <string_view>

#include "support/json/reader.h"

namespace quorvelin::support::json {

std::string write(const Value& value);

/// As write(value), but numbers whose text the document kept are written as read.
std::string write(const Document& document);
/// As write(document), for one node of the document.
std::string write(const Document& document, const Value& node);

/// The text `value.dump()` gives, byte for byte (compact, UTF-8 kept, and a throw of
/// the library's type_error for bytes that are not valid UTF-8), made without the
/// library's character-by-character string writer: runs of plain text are copied
/// whole. A value it does not write itself (invalid UTF-8, binary) goes to dump().
std::string dump_strict(const Value& value);

// The pieces dump_strict is made of, for writers that copy JSON text they checked.

/// The escape dump() writes for a byte it does not keep as it is: a quotation mark,
/// a reverse solidus or a control character.
void append_escape(std::string& out, unsigned char c);
/// `text` as a JSON string, as dump() writes it. False (and `out` partly written)
/// when the text holds invalid UTF-8.
bool append_string(std::string& out, std::string_view text);

}  // namespace quorvelin::support::json

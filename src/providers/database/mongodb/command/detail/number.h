// The reading of a number token, shared by the grammar (which keeps the subtree of
// an item holding an unreadable number) and the parser (which reports it).
#pragma once

#include <string_view>

#include "providers/database/mongodb/command/shell_value.h"

namespace quorvelin::providers::mongodb::detail {

/// A signed 64-bit integer when the text reads as one, else a double; false when
/// the double is not finite or the text is not all number.
bool read_number_text(std::string_view text, ShellNumber& out);

}  // namespace quorvelin::providers::mongodb::detail

/*
 * Validates UTF-8 by skipping ASCII runs and stepping over longer sequences until the end or the
 * first malformed one.
 */
#include "support/json/utf8.h"

#include "support/json/byte_scan.h"

namespace quorvelin::support::json {

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    i += byte_scan::ascii_prefix(s.data() + i, s.size() - i);
    // Must come before utf8_sequence, which reads s[i] without a bounds check.
    if (i == s.size()) break;
    const std::size_t length = utf8_sequence(s, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace quorvelin::support::json

/*
 * Converts UTF-8 to ICU's UTF-16 string, upper-cases it there and encodes the result back to
 * UTF-8.
 */
#include "providers/database/sqlite/provider/unicode_case.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace quorvelin::providers::sqlite::sqlite_helpers {

std::string unicode_upper(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  std::string out;
  // The root locale keeps the result independent of the process's default locale.
  unicode.toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

}  // namespace quorvelin::providers::sqlite::sqlite_helpers

/*
 * Turns names and strings into SQL text by doubling the enclosing quote inside them through the
 * shared escaper, and upper-cases UTF-8 through ICU.
 */
#include "providers/database/sqlite/provider/quoting.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>

#include "providers/database/utils/sql/auto_limit_wrap.h"

namespace quorvelin::providers::sqlite::sqlite_helpers {

std::string string_literal(std::string_view text) {
  return "'" + auto_limit_wrap::escape_quoted(text, '\'', "''") + "'";
}

std::string quoted_identifier(std::string_view name) {
  return "\"" + auto_limit_wrap::escape_quoted(name, '"', "\"\"") + "\"";
}

std::string unicode_upper(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  std::string out;
  // The root locale keeps the result the same on every machine; Turkish rules would turn i into a
  // dotted capital.
  unicode.toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

}  // namespace quorvelin::providers::sqlite::sqlite_helpers

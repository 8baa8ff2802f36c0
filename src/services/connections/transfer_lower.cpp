// Full Unicode default lower-casing for tag label matching on import.
#include <string>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace quorvelin::services::connections {

std::string unicode_lower(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace quorvelin::services::connections

#include "providers/database/mongodb/command/detail/number.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <string>

namespace quorvelin::providers::mongodb::detail {

namespace {
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}
}  // namespace

bool read_number_text(std::string_view text, ShellNumber& out) {
  std::int64_t i = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), i);
  if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
    out = ShellNumber::of_integer(i);
    return true;
  }
  // strtod_l needs a terminated text and reads it the same in every locale.
  std::string copy(text);
  char* end = nullptr;
  double d = strtod_l(copy.c_str(), &end, c_locale());
  if (copy.empty() || end != copy.c_str() + copy.size() || !std::isfinite(d)) return false;
  out = ShellNumber::of_double(d);
  return true;
}

}  // namespace quorvelin::providers::mongodb::detail

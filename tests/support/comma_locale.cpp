#include "support/comma_locale.h"

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace quorvelin::testing {

CommaLocale::CommaLocale() {
  const char* numeric = std::setlocale(LC_NUMERIC, nullptr);
  saved_numeric_ = numeric != nullptr ? numeric : "C";
  if (const char* locpath = std::getenv("LOCPATH")) saved_locpath_ = locpath;
  std::string localedef = find_program("localedef");
  if (localedef.empty()) return;
  const std::filesystem::path target = dir_ / "de_DE.UTF-8";
  // localedef exits non-zero for mere warnings; whether the locale loads is what counts.
  std::string command = "'" + localedef + "' -i de_DE -f UTF-8 '" + target.string() + "' >/dev/null 2>&1";
  (void)std::system(command.c_str());
  if (!std::filesystem::exists(target)) return;
  setenv("LOCPATH", dir_.path().c_str(), 1);
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) return;
  active_ = std::string_view(std::localeconv()->decimal_point) == ",";
}

CommaLocale::~CommaLocale() {
  std::setlocale(LC_NUMERIC, saved_numeric_.c_str());
  if (saved_locpath_) {
    setenv("LOCPATH", saved_locpath_->c_str(), 1);
  } else {
    unsetenv("LOCPATH");
  }
}

}  // namespace quorvelin::testing

// A decimal-comma LC_NUMERIC for the length of a test, as many desktop sessions have
// it. The locale is compiled with localedef into a temporary folder, so the machine
// needs only the locale sources (Debian's locales package), not a generated locale.
#pragma once

#include <optional>
#include <string>

#include "support/test_env.h"

namespace quorvelin::testing {

class CommaLocale {
 public:
  /// Switches LC_NUMERIC to de_DE.UTF-8 when it can be built; see active().
  CommaLocale();
  /// Restores the previous LC_NUMERIC and LOCPATH.
  ~CommaLocale();
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;

  /// True when the decimal point is now a comma.
  bool active() const { return active_; }

 private:
  TempDir dir_;
  std::string saved_numeric_;
  std::optional<std::string> saved_locpath_;
  bool active_ = false;
};

}  // namespace quorvelin::testing

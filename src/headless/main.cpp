// Headless driver: the application's own setup and command dispatcher with no
// window, for tests and manual checks. See driver.h for the line protocol.
#include <cstdlib>

#include "headless/process.h"
#include "lib/core.h"

int main() {
  std::optional<std::array<std::uint8_t, 32>> manifest_key;
#ifdef QV_HEADLESS_TEST_HOOKS
  // Test builds only: a driver manifest key of the test's own.
  manifest_key = quorvelin::lib::parse_key_hex(std::getenv("QUORVELIN_TEST_DRIVER_KEY"));
#endif
  return quorvelin::headless::run_headless_process(manifest_key);
}

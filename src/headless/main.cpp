// Headless driver: the application's own setup and command dispatcher with no
// window, for tests and manual checks. See driver.h for the line protocol.
#include <cstdlib>

#include "headless/process.h"
#include "lib/core.h"

int main() {
  quorvelin::lib::TestHooks hooks;
#ifdef QV_HEADLESS_TEST_HOOKS
  // Test builds only: download trust of the test's own.
  hooks = quorvelin::lib::TestHooks::from_environment();
#endif
  return quorvelin::headless::run_headless_process(hooks);
}

// Headless driver: the application's own setup and command dispatcher with no
// window, for tests and manual checks. See driver.h for the line protocol.
#include "headless/process.h"

int main() { return quorvelin::headless::run_headless_process(); }

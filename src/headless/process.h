// The whole headless driver process: the application's setup on the user's data
// directory, the line protocol over standard input and output, and shutdown.
// Drivers that must prepare the process first (test doubles of native clients)
// do so, then call this.
#pragma once

#include "lib/core.h"

namespace quorvelin::headless {

/// Returns the process exit status. `test_hooks` replaces the built-in
/// download trust; only test builds pass any.
int run_headless_process(lib::TestHooks test_hooks = {});

}  // namespace quorvelin::headless

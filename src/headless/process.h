// The whole headless driver process: the application's setup on the user's data
// directory, the line protocol over standard input and output, and shutdown.
// Drivers that must prepare the process first (test doubles of native clients)
// do so, then call this.
#pragma once

namespace quorvelin::headless {

/// Returns the process exit status.
int run_headless_process();

}  // namespace quorvelin::headless

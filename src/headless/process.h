// The whole headless driver process: the application's setup on the user's data
// directory, the line protocol over standard input and output, and shutdown.
// Drivers that must prepare the process first (test doubles of native clients)
// do so, then call this.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace quorvelin::headless {

/// Returns the process exit status. `test_driver_manifest_key` replaces the
/// built-in driver manifest key; only test builds pass one.
int run_headless_process(std::optional<std::array<std::uint8_t, 32>> test_driver_manifest_key = std::nullopt);

}  // namespace quorvelin::headless

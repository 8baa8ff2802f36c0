// Whole milliseconds since a job's start, on the monotonic clock, as every
// client reports them in its progress and result.
#pragma once

#include <chrono>
#include <cstdint>

namespace quorvelin::providers::backup_restore {

inline std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace quorvelin::providers::backup_restore

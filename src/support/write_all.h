// Writing a whole buffer to a descriptor, for the files and pipes we fill.
#pragma once

#include <string_view>

namespace quorvelin::support {

/// Writes all of `bytes` to `fd`, again after an interrupted or short write.
/// Answers 0, or the error number of the write that failed (ENOSPC for one
/// that took nothing). Thread-safe as write(2) is.
[[nodiscard]] int write_all(int fd, std::string_view bytes) noexcept;

}  // namespace quorvelin::support

// Random identifiers and secrets as lower-case hex, from the secure random source.
#pragma once

#include <cstddef>
#include <string>

namespace quorvelin::support::mcp {

/// `bytes` random bytes as 2 × `bytes` lower-case hex digits, high half first; the
/// raw bytes are wiped. Throws AppError ENC_001 when the source fails.
std::string random_hex(std::size_t bytes);

}  // namespace quorvelin::support::mcp

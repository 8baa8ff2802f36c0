// Bytes from the operating system's secure random source (getrandom(2)).
#pragma once

#include <cstdint>
#include <span>

namespace quorvelin::lib {

/// Fills `out` completely; throws AppError ENC_001 when the source fails.
void fill_secure_random(std::span<std::uint8_t> out);

}  // namespace quorvelin::lib

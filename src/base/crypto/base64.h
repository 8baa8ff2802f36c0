// Standard base64 ("+", "/", "=" padding) in its canonical form only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelin::lib::base64 {

std::string encode(std::span<const std::uint8_t> data);
/// Appends the encoding of `data` to `out`, with no intermediate string.
void encode_into(std::string& out, std::span<const std::uint8_t> data);

/// Decodes `text`, refusing wrong lengths, foreign symbols, misplaced or missing
/// padding and non-zero trailing bits. On failure returns false with a short reason.
[[nodiscard]] bool decode(std::string_view text, std::vector<std::uint8_t>& out, std::string& error);

}  // namespace quorvelin::lib::base64

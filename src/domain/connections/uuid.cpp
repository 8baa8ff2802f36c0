/*
 * Draws 16 random bytes from OpenSSL, stamps the version and variant bits over them and writes
 * them as hex; a failed draw throws.
 */
#include "domain/connections/uuid.h"

#include <array>
#include <cstdint>
#include <stdexcept>

#include <openssl/rand.h>

namespace quorvelin::domain {

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("secure random source failed");
  // The high four bits become 4, so 0xFF turns into 0x4F.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  // The top two bits become 10, so this byte's first digit is 8, 9, a or b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace quorvelin::domain

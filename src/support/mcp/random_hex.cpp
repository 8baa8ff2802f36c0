/*
 * Turns bytes from the secure random source into hex text through a temporary buffer.
 */
#include "support/mcp/random_hex.h"

#include <cstdint>
#include <vector>

#include <openssl/crypto.h>

#include "base/crypto/secure_random.h"

namespace quorvelin::support::mcp {

std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  lib::fill_secure_random(raw);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (auto b : raw) {
    // The byte 0xa7 gives 'a', then '7'.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  // A plain memset could be optimised away here, since raw is not read again.
  OPENSSL_cleanse(raw.data(), raw.size());
  return out;
}

}  // namespace quorvelin::support::mcp

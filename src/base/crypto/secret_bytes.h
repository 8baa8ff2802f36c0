// Fixed-size secret byte buffers (master key, cipher key) wiped when released.
//
// Never logged, never turned into text. Copies are allowed where a key must be
// handed over; every copy wipes itself on destruction.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <openssl/crypto.h>

namespace quorvelin::lib {

template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() { bytes_.fill(0); }
  explicit SecretBytes(std::span<const std::uint8_t, N> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  ~SecretBytes() { OPENSSL_cleanse(bytes_.data(), N); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<const std::uint8_t, N> span() const { return bytes_; }

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
    return CRYPTO_memcmp(a.bytes_.data(), b.bytes_.data(), N) == 0;
  }

 private:
  std::array<std::uint8_t, N> bytes_;
};

inline constexpr std::size_t kMasterKeySize = 32;
inline constexpr std::size_t kCipherKeySize = 32;
using MasterKey = SecretBytes<kMasterKeySize>;
using CipherKey = SecretBytes<kCipherKeySize>;

/// Wipes a byte container's contents when the scope ends (plaintexts, decoded data).
template <class Container>
class WipeOnExit {
 public:
  explicit WipeOnExit(Container& c) : c_(c) {}
  ~WipeOnExit() {
    if (!c_.empty()) OPENSSL_cleanse(c_.data(), c_.size());
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  Container& c_;
};

}  // namespace quorvelin::lib

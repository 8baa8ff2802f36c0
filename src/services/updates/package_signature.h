// Verification of a downloaded update package: an Ed25519 signature (64 bytes,
// standard base64) over the package's bytes, checked against the 32-byte public
// key built into the application. Thread-safe; throws nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelin::services::updates {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

/// Canonical standard base64 only (padding required, no white space).
std::optional<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text);

/// True only when the signature decodes to 64 bytes and verifies.
bool verify_package_signature(std::string_view package, std::string_view signature_base64,
                              const Ed25519PublicKey& public_key);

}  // namespace quorvelin::services::updates

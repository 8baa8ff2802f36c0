// Certificates for TLS tests, made with the openssl command in a folder of the
// test's: a CA of its own and leaves it signs (EC P-256 unless asked, valid three days).
// Errors: std::runtime_error with the tail of openssl's log.
#pragma once

#include <filesystem>
#include <string>

namespace quorvelin::testing {

/// `dir`/`name`.crt and `dir`/`name`.key: a self-signed CA.
void make_test_ca(const std::filesystem::path& dir, const std::string& name);

/// The leaf's key: EC P-256, or RSA 2048 for a server that must offer the ciphers
/// without (EC)DHE, whose key exchange is the RSA key itself.
enum class LeafKey { Ec, Rsa };

/// `dir`/`name`.crt and `dir`/`name`.key signed by the CA `ca` of the same folder,
/// with `extensions` as openssl extension lines (e.g. "subjectAltName=DNS:localhost").
void make_test_leaf(const std::filesystem::path& dir, const std::string& ca, const std::string& name,
                    const std::string& extensions, LeafKey key = LeafKey::Ec);

}  // namespace quorvelin::testing

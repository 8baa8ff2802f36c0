// The user's OpenSSH known_hosts file: looking a server up by host and port
// (plain and hashed "|1|" entries) and appending a trusted key.
//
// Damaged lines (fewer than three fields, undecodable hashed entries) are skipped;
// a line for the server whose key cannot be decoded counts as a changed key, so a
// broken entry never turns a known host into one the user can re-trust.
//
// Plain functions over the file; safe from any thread. record_known_host throws
// std::system_error / std::runtime_error on write failures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelin::providers::ssh_tunnel {

enum class KnownHostStatus { Known, Changed, Unknown };

/// A server key as the wire blob (which starts with its type name).
struct ServerKey {
  std::string type;    ///< e.g. "ssh-ed25519"
  std::string blob;    ///< SSH wire encoding
  std::string base64;  ///< standard base64 of the blob
};

/// "host" for port 22, "[host]:port" otherwise.
std::string host_pattern(const std::string& host, std::uint16_t port);

/// "SHA256:" + unpadded base64 of the SHA-256 of the blob.
std::string fingerprint(const ServerKey& key);

/// $HOME/.ssh/known_hosts, else the account's home directory; nothing when neither is known.
std::optional<std::filesystem::path> default_known_hosts_path();

/// Unknown when the file is missing or unreadable.
KnownHostStatus lookup_known_host(const std::filesystem::path& file, const std::string& host, std::uint16_t port,
                                  const ServerKey& key);

/// The key types recorded for the host, each once, in file order.
std::vector<std::string> recorded_key_types(const std::filesystem::path& file, const std::string& host,
                                            std::uint16_t port);

/// Appends "pattern type base64\n", preceded by a line feed unless the file ends with one.
void record_known_host(const std::filesystem::path& file, const std::string& host, std::uint16_t port,
                       const ServerKey& key);

/// Standard base64 decoding with padding; nothing for malformed input.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace quorvelin::providers::ssh_tunnel

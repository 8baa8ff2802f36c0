/*
 * Checks server keys against a known_hosts file and appends new ones. Lookups share one line
 * scanner, which builds the host pattern, matches it against plain or hashed host fields, and
 * hands the key type and base64 text to a callback that decides whether to go on. Recording writes
 * the same pattern, so a stored entry is found by a later lookup. Nothing is cached: each call
 * reads the file again.
 */
#include "providers/database/utils/ssh_tunnel/known_hosts.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "support/write_all.h"

namespace quorvelin::providers::ssh_tunnel {

namespace {

// Empty pieces are kept, so "a,,b" gives three and an empty text gives one. The views point into
// text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = text.find(sep, start);
    out.push_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

std::string encode_base64(std::string_view data) {
  // The extra byte holds the NUL that EVP_EncodeBlock appends: 32 input bytes need 4 * 11 + 1 =
  // 45, and the resize then cuts the result to 44.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The caller must have checked the "|1|" prefix, since three characters are dropped unseen. The
// salt is the HMAC key and the pattern the message, so the host is recognised without being stored
// in clear.
bool hashed_entry_matches(std::string_view entry, const std::string& pattern) {
  // |1|salt|hash
  const auto parts = split(entry.substr(3), '|');
  if (parts.size() != 2) return false;
  const auto salt = decode_base64(parts[0]);
  const auto hash = decode_base64(parts[1]);
  if (!salt || !hash) return false;
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  if (HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
           reinterpret_cast<const unsigned char*>(pattern.data()), pattern.size(), mac.data(), &len) == nullptr) {
    return false;
  }
  return hash->size() == len && std::memcmp(hash->data(), mac.data(), len) == 0;
}

bool host_field_matches(std::string_view field, const std::string& pattern) {
  for (std::string_view entry : split(field, ',')) {
    if (entry == pattern) return true;
    if (entry.starts_with("|1|") && hashed_entry_matches(entry, pattern)) return true;
  }
  return false;
}

}  // namespace

// Port 22 gives "db" and port 2222 gives "[db]:2222". Lookup and recording must both use this
// form, or entries would not match.
std::string host_pattern(const std::string& host, std::uint16_t port) {
  return port == 22 ? host : fmt::format("[{}]:{}", host, port);
}

// A 32-byte digest encodes to 44 characters ending in one '=', which is stripped to leave 43 after
// the prefix.
std::string fingerprint(const ServerKey& key) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(key.blob.data()), key.blob.size(), digest.data());
  std::string b64 = encode_base64(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return fmt::format("{}:{}", "SHA256", b64);
}

std::optional<std::string> decode_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so the length is corrected here: "QQ==" returns
  // 3, and removing 2 leaves the single byte "A".
  std::size_t size = static_cast<std::size_t>(n);
  if (text.ends_with("==")) size -= 2;
  else if (text.ends_with("=")) size -= 1;
  out.resize(size);
  return out;
}

// A non-empty HOME wins over the password database; with neither, the caller gets nullopt and has
// no default file.
std::optional<std::filesystem::path> default_known_hosts_path() {
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    home = env;
  } else if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  }
  if (home.empty()) return std::nullopt;
  return std::filesystem::path(home) / ".ssh" / "known_hosts";
}

namespace {

// Calls visit(type, base64 key) for each line recorded for host:port, in file
// order, until it answers false. A file that cannot be read has no lines.
template <typename Visit>
void each_host_line(const std::filesystem::path& file, const std::string& host, std::uint16_t port, Visit&& visit) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  const std::string pattern = host_pattern(host, port);
  std::string line;
  while (std::getline(in, line)) {
    // getline leaves the '\r' of a CRLF line, which would otherwise stick to the last field and
    // spoil the base64 key.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("#")) continue;
    const auto fields = split(line, ' ');
    // Needs host list, type and key; blank or short lines are skipped, and text after the key is
    // ignored.
    if (fields.size() < 3 || !host_field_matches(fields[0], pattern)) continue;
    if (!visit(fields[1], fields[2])) return;
  }
}

}  // namespace

// Known needs a line with the same type and the same bytes. A host recorded only under other,
// readable key types stays Unknown, not Changed.
KnownHostStatus lookup_known_host(const std::filesystem::path& file, const std::string& host, std::uint16_t port,
                                  const ServerKey& key) {
  KnownHostStatus status = KnownHostStatus::Unknown;
  each_host_line(file, host, port, [&](std::string_view type, std::string_view encoded) {
    const auto blob = decode_base64(encoded);
    // A recorded key we cannot read is never re-trusted silently.
    if (!blob || (type == key.type && *blob != key.blob)) {
      status = KnownHostStatus::Changed;
      return false;
    }
    // Scanning goes on after a match, because a later line with a conflicting key of this type
    // must still turn the result into Changed.
    if (type == key.type) status = KnownHostStatus::Known;
    return true;
  });
  return status;
}

// Types come in order of first appearance, each listed once; an unreadable file gives an empty
// list.
std::vector<std::string> recorded_key_types(const std::filesystem::path& file, const std::string& host,
                                            std::uint16_t port) {
  std::vector<std::string> types;
  each_host_line(file, host, port, [&](std::string_view type, std::string_view) {
    if (std::find(types.begin(), types.end(), type) == types.end()) types.emplace_back(type);
    return true;
  });
  return types;
}

void record_known_host(const std::filesystem::path& file, const std::string& host, std::uint16_t port,
                       const ServerKey& key) {
  // As OpenSSH makes them: a new ~/.ssh only its owner may enter, a new known_hosts
  // only its owner may write. Existing ones keep the modes they have.
  const std::filesystem::path dir = file.parent_path();
  if (!dir.empty() && !std::filesystem::exists(dir)) {
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path());
    // EEXIST is accepted because another process may create the directory between the check and
    // this call.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error("cannot create " + dir.string());
  }
  bool needs_newline = true;
  {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (in && in.tellg() > 0) {
      // Looks at the last byte: without a separator, the new entry would be glued to an unfinished
      // last line and both would be lost.
      in.seekg(-1, std::ios::end);
      needs_newline = in.get() != '\n';
    }
  }
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + file.string());
  // The entry is built whole before writing, and O_APPEND places it at the end even if the file
  // has grown since it was inspected.
  std::string line = (needs_newline ? "\n" : "") + host_pattern(host, port) + ' ' + key.type + ' ' + key.base64 + '\n';
  if (support::write_all(fd, line) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot write " + file.string());
  }
  // close can be the first call to report a failed write, so its result decides whether the key
  // counts as recorded.
  if (::close(fd) != 0) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace quorvelin::providers::ssh_tunnel

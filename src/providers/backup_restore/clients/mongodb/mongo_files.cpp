/*
 * Reads the head of a mongodump archive, decompressed when the file starts with the gzip bytes,
 * and scans it for the database name. The scan starts behind the header document, which may carry
 * a "db" of its own. Every failure ends as no name or false, not as an exception of this code's
 * own.
 */
#include "providers/backup_restore/clients/mongodb/mongo_files.h"

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

#include "domain/backup_restore/ports.h"

namespace quorvelin::providers::backup_restore::mongo_files {
namespace {

constexpr std::size_t kHeadBytes = 8192;

// Put together byte by byte, so neither the alignment of p nor the host's byte order matters.
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::optional<std::vector<unsigned char>> head_of(const std::string& path) {
  std::vector<unsigned char> buf(kHeadBytes);
  if (is_gzip_file(path)) {
    gzFile gz = gzopen(path.c_str(), "rb");
    if (gz == nullptr) return std::nullopt;
    const int n = gzread(gz, buf.data(), static_cast<unsigned>(buf.size()));
    gzclose(gz);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // A file shorter than the buffer sets eof and fail but not bad; gcount then gives the real
  // length.
  in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
  if (in.bad()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(in.gcount()));
  return buf;
}

}  // namespace

bool is_gzip_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char magic[2] = {0, 0};
  if (!in.read(reinterpret_cast<char*>(magic), 2)) return false;
  return magic[0] == 0x1f && magic[1] == 0x8b;
}

std::optional<std::string> archive_database(const std::string& path) {
  const auto head = head_of(path);
  if (!head || head->size() < 9) return std::nullopt;
  const auto& b = *head;
  // The header document follows four leading bytes and begins with its own total length: a length
  // of 50 puts the first byte after it at 54.
  const std::uint64_t start = 4 + static_cast<std::uint64_t>(le32(b.data() + 4));
  if (start + 4 > b.size()) return std::nullopt;
  static constexpr unsigned char kDb[] = {0x02, 0x64, 0x62, 0x00};
  for (std::size_t i = static_cast<std::size_t>(start); i + 8 <= b.size(); ++i) {
    if (std::memcmp(b.data() + i, kDb, 4) != 0) continue;
    const std::uint32_t len = le32(b.data() + i + 4);
    const std::size_t after = b.size() - (i + 8);
    // The length counts the closing NUL: "shop" has 5 and takes 4 bytes here. Zero is tested first
    // because len - 1 would wrap around.
    if (len == 0 || after < len - 1) return std::nullopt;
    std::string name(reinterpret_cast<const char*>(b.data() + i + 8), len - 1);
    if (name.empty() || !domain::backup_restore::is_valid_utf8(name)) return std::nullopt;
    return name;
  }
  return std::nullopt;
}

}  // namespace quorvelin::providers::backup_restore::mongo_files

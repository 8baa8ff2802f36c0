/*
 * Splits MySQL URLs, places the password and TLS options for a MySQL tool run, and reads a
 * database name from the head of a mongodump archive. archive_database gets its bytes from
 * read_head, which asks is_gzip_file whether to go through zlib, so the parsing is the same for
 * plain and gzipped files. Unreadable input is answered with the default port or an empty
 * optional.
 */
#include "providers/backup_restore/utils/command_builder.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string_view>

#include "domain/backup_restore/ports.h"

namespace quorvelin::providers::backup_restore::command_builder {
namespace {

// For a gzipped file this counts unpacked bytes.
constexpr std::size_t kArchiveProbe = 8192;

std::uint16_t read_port(std::string_view text) {
  // from_chars does not accept a leading plus sign, so it is removed first: "+3308" gives 3308.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 3306;
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Catches values beyond 16 bits: "99999" passes the digit test but does not fit, and gives 3306.
  if (ec != std::errc() || end != text.data() + text.size()) return 3306;
  return port;
}

// Reads four bytes, lowest first; the caller must make sure at + 4 does not pass the end. Going
// through unsigned char keeps bytes of 0x80 and above from being sign-extended.
std::uint32_t le32(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

std::optional<std::string> read_head(const std::string& path) {
  std::string bytes(kArchiveProbe, '\0');
  if (is_gzip_file(path)) {
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr) return std::nullopt;
    const int got = gzread(file, bytes.data(), static_cast<unsigned>(bytes.size()));
    gzclose(file);
    // gzread returns a negative count on a broken stream and a short one at the end of the data.
    if (got < 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer sets the fail and end flags but not bad, so it is still
  // accepted.
  if (in.bad()) return std::nullopt;
  // Cuts off the unused zero padding, so the size checks in archive_database see only bytes that
  // were read.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

}  // namespace

MysqlUrlParts parse_mysql_url(const std::string& url) {
  std::string_view text = url;
  for (std::string_view scheme : {"mysql://", "mariadb://"}) {
    if (text.starts_with(scheme)) {
      text.remove_prefix(scheme.size());
      break;
    }
  }
  MysqlUrlParts parts;
  // The user-info is removed before the slash is looked for, so a slash in the password stays
  // there. "u:p@ss:w@rd@h:1/d" gives user u, password p@ss:w@rd and leaves "h:1/d".
  const auto at = text.rfind('@');
  if (at != std::string_view::npos) {
    const auto info = text.substr(0, at);
    const auto colon = info.find(':');
    parts.user = std::string(info.substr(0, colon));
    if (colon != std::string_view::npos) parts.password = std::string(info.substr(colon + 1));
    text.remove_prefix(at + 1);
  }
  const auto slash = text.find('/');
  if (slash != std::string_view::npos) {
    parts.database = std::string(text.substr(slash + 1));
    text = text.substr(0, slash);
  }
  auto colon = text.rfind(':');
  // "[::1]" alone has no port: a colon inside the brackets is the address's own.
  const auto close = text.rfind(']');
  // In "[::1]" the last colon is at 2, before the bracket at 4, so there is no port; in
  // "[::1]:3307" it is at 5 and splits the text.
  if (text.starts_with('[') && close != std::string_view::npos && colon != std::string_view::npos && colon < close)
    colon = std::string_view::npos;
  if (colon == std::string_view::npos) {
    parts.host = std::string(text);
  } else {
    parts.host = std::string(text.substr(0, colon));
    parts.port = read_port(text.substr(colon + 1));
  }
  return parts;
}

void mysql_args(std::vector<std::string>& arguments, std::map<std::string, std::string>& environment,
                const MysqlToolFacts& facts) {
  if (!facts.password.empty()) environment["MYSQL_PWD"] = facts.password;
  if (facts.tls_args.empty()) return;
  auto where = std::find(arguments.begin(), arguments.end(), "--protocol=TCP");
  where = where == arguments.end() ? arguments.begin() : where + 1;
  arguments.insert(where, facts.tls_args.begin(), facts.tls_args.end());
}

bool is_gzip_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[2] = {};
  // Reading two bytes fails on a shorter file, so a file holding only 1f is not gzip.
  if (!in || !in.read(magic, 2)) return false;
  return static_cast<unsigned char>(magic[0]) == 0x1f && static_cast<unsigned char>(magic[1]) == 0x8b;
}

std::optional<std::string> archive_database(const std::string& path) {
  const auto head = read_head(path);
  // The length field fills bytes 4 to 7, so this check must come before le32 reads it.
  if (!head || head->size() < 9) return std::nullopt;
  const std::string& bytes = *head;
  // The magic number, then the header document whose length counts itself.
  const std::uint64_t start = 4 + static_cast<std::uint64_t>(le32(bytes, 4));
  // The 64-bit start cannot wrap for a length near 2^32, and testing it against the size first
  // keeps the subtraction from going below zero.
  if (start > bytes.size() || bytes.size() - start < 4) return std::nullopt;
  // The literal is split because "d" and "b" are hex digits and would join the \x02 escape. The
  // explicit 4 keeps the zero byte in the view.
  static constexpr std::string_view kDbElement("\x02" "db\x00", 4);
  // Starting behind the header skips a "db" key inside it. Each step needs eight bytes: four for
  // the element's start and four for its length.
  for (std::size_t at = static_cast<std::size_t>(start); at + 8 <= bytes.size(); ++at) {
    if (std::string_view(bytes).substr(at, 4) != kDbElement) continue;
    const std::uint32_t length = le32(bytes, at + 4);
    const std::size_t left = bytes.size() - (at + 8);
    // The stored length counts the closing zero: "shop" has length 5 and 4 bytes are taken. Zero
    // is refused first because length - 1 would wrap.
    if (length == 0 || left < length - 1) return std::nullopt;
    std::string name = bytes.substr(at + 8, length - 1);
    // The first match decides; an unusable name ends the search instead of moving on to a later
    // element.
    if (name.empty() || !domain::backup_restore::is_valid_utf8(name)) return std::nullopt;
    return name;
  }
  return std::nullopt;
}

}  // namespace quorvelin::providers::backup_restore::command_builder

/*
 * Reads and replaces the database name in a connection URL by cutting the text, without decoding
 * it. Both public functions split the URL first, then choose between two forms: a path after the
 * host, or `;key=value` segments. The remaining pieces are joined again as they were.
 */
#include "domain/backup_restore/url.h"

#include <cctype>
#include <string_view>
#include <vector>

namespace quorvelin::domain::backup_restore::url {
namespace {

struct Parts {
  std::string scheme;    // up to and including "://"
  std::string userinfo;  // up to and including the last "@", or empty
  std::string host;      // authority and path after the user-info
  std::string query;     // from the first "?", or empty
};

std::optional<Parts> split(const std::string& url) {
  const auto sep = url.find("://");
  if (sep == std::string::npos) return std::nullopt;
  Parts p;
  p.scheme = url.substr(0, sep + 3);
  std::string rest = url.substr(sep + 3);
  const auto q = rest.find('?');
  // The query goes first, so an "@", "/" or ";" inside it cannot be mistaken for a separator.
  if (q != std::string::npos) {
    p.query = rest.substr(q);
    rest.resize(q);
  }
  const auto at = rest.rfind('@');
  if (at != std::string::npos) {
    p.userinfo = rest.substr(0, at + 1);
    rest = rest.substr(at + 1);
  }
  p.host = std::move(rest);
  return p;
}

// The form is semicolon style only if a semicolon precedes the first slash: `h:1433;a=1` is,
// `h/a;b` is not.
bool semicolon_style(const std::string& host) {
  const auto semi = host.find(';');
  if (semi == std::string::npos) return false;
  const auto slash = host.find('/');
  return slash == std::string::npos || semi < slash;
}

// Yields at least one entry, the host itself, so callers may use front(); empty segments are kept.
std::vector<std::string> segments(const std::string& host) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto semi = host.find(';', start);
    out.push_back(host.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return out;
}

bool is_database_segment(const std::string& segment) {
  const auto eq = segment.find('=');
  const std::string key = segment.substr(0, eq);
  // Equal length keeps the index into kWord in range.
  if (key.size() != 8) return false;
  static constexpr std::string_view kWord = "database";
  for (std::size_t i = 0; i < key.size(); ++i) {
    // std::tolower is undefined for negative values, hence the cast.
    if (std::tolower(static_cast<unsigned char>(key[i])) != kWord[i]) return false;
  }
  return true;
}

}  // namespace

std::string with_database(const std::string& url, const std::string& database) {
  auto parts = split(url);
  if (!parts) return url;
  std::string host;
  if (semicolon_style(parts->host)) {
    auto segs = segments(parts->host);
    bool replaced = false;
    host = segs.front();
    // Starts after the host. Each database segment is rewritten with a lower-case key, and the
    // others keep their text and place.
    for (std::size_t i = 1; i < segs.size(); ++i) {
      host += ';';
      if (is_database_segment(segs[i])) {
        host += "database=" + database;
        replaced = true;
      } else {
        host += segs[i];
      }
    }
    if (!replaced) host += ";database=" + database;
  } else {
    const auto slash = parts->host.find('/');
    // Without a slash the position is npos and substr takes the whole host, so `h:3306` becomes
    // `h:3306/d`; otherwise the entire old path is replaced.
    host = parts->host.substr(0, slash) + "/" + database;
  }
  return parts->scheme + parts->userinfo + host + parts->query;
}

std::optional<std::string> database_from_url(const std::string& url) {
  auto parts = split(url);
  if (!parts) return std::nullopt;
  if (semicolon_style(parts->host)) {
    for (const auto& seg : segments(parts->host)) {
      if (!is_database_segment(seg)) continue;
      const auto eq = seg.find('=');
      std::string value = eq == std::string::npos ? std::string() : seg.substr(eq + 1);
      // The first database segment decides: if its value is empty, later ones are not looked at.
      if (value.empty()) return std::nullopt;
      return value;
    }
    return std::nullopt;
  }
  const auto slash = parts->host.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string db = parts->host.substr(slash + 1);
  if (db.empty()) return std::nullopt;
  return db;
}

}  // namespace quorvelin::domain::backup_restore::url

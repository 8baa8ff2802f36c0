#include <charconv>

#include "resp/connection.h"
#include "tls_internal.h"

namespace resp {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s, const char* what) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must exist: %40 gives 4 * 16 + 0 = 64, the @ sign, while a string ending in %4
    // is refused.
    const int hi = i + 2 < s.size() ? hex_value(s[i + 1]) : -1;
    const int lo = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) throw Error(ErrorKind::kUrl, std::string("Invalid percent-encoding in the URL's ") + what);
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

template <typename T>
bool parse_number(std::string_view s, T& out) {
  if (s.empty()) return false;
  // from_chars alone would take a minus sign for a signed type, so -1 has to stop here. It still
  // catches values too large for T, such as port 70000.
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace



ConnectionInfo parse_url(std::string_view url) {
  ConnectionInfo info;
  if (url.starts_with("redis://")) {
    url.remove_prefix(8);
  } else if (url.starts_with("rediss://")) {
    url.remove_prefix(9);
    info.tls = true;
  } else {
    throw Error(ErrorKind::kUrl, "Redis URL must begin with redis:// or rediss://");
  }
  if (const auto hash = url.find('#'); hash != std::string_view::npos) {
    const std::string_view fragment = url.substr(hash + 1);
    if (fragment == "insecure") {
      info.insecure = info.tls;
    } else if (fragment == "verify-ca") {
      info.check_host = false;
    } else {
      throw Error(ErrorKind::kUrl, "Unknown Redis URL fragment");
    }
    url = url.substr(0, hash);
  }
  if (url.find('?') != std::string_view::npos) throw Error(ErrorKind::kUrl, "Redis URL takes no query parameters");
  std::string_view path;
  // The first slash ends the address, so a slash in a password has to be written as %2F.
  if (const auto slash = url.find('/'); slash != std::string_view::npos) {
    path = url.substr(slash + 1);
    url = url.substr(0, slash);
  }
  // The last @ splits: ":a@b@h" gives password a@b and host h. The first colon then ends the user
  // name, so later colons belong to the password.
  if (const auto at = url.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = url.substr(0, at);
    url = url.substr(at + 1);
    const auto colon = userinfo.find(':');
    const std::string_view user = userinfo.substr(0, colon);
    if (!user.empty()) info.username = percent_decode(user, "user name");
    if (colon != std::string_view::npos) info.password = percent_decode(userinfo.substr(colon + 1), "password");
  }
  std::string_view host = url;
  std::string_view port;
  if (host.starts_with("[")) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) throw Error(ErrorKind::kUrl, "Unclosed IPv6 address in Redis URL");
    const std::string_view rest = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!rest.empty()) {
      if (rest[0] != ':') throw Error(ErrorKind::kUrl, "Invalid port in Redis URL");
      port = rest.substr(1);
      if (port.empty()) throw Error(ErrorKind::kUrl, "Invalid port in Redis URL");
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    // Further down an empty port means that none was given, so a bare trailing colon has to be
    // refused here.
    if (port.empty()) throw Error(ErrorKind::kUrl, "Invalid port in Redis URL");
  }
  if (host.empty()) throw Error(ErrorKind::kUrl, "Redis URL has no host");
  if (host.find_first_of(" \t\r\n/@") != std::string_view::npos) throw Error(ErrorKind::kUrl, "Invalid host in Redis URL");
  info.host = std::string(host);
  if (!port.empty() && (!parse_number(port, info.port) || info.port == 0))
    throw Error(ErrorKind::kUrl, "Invalid port in Redis URL");
  if (!path.empty() && (!parse_number(path, info.db)))
    throw Error(ErrorKind::kUrl, "Invalid database number in Redis URL");
  if (info.tls) info.tls_context = make_tls_context(!info.insecure, nullptr);
  return info;
}

ConnectionInfo with_tls_material(ConnectionInfo info, const TlsMaterial& material) {
  if (!info.tls) throw Error(ErrorKind::kTls, "Constructing a TLS client requires a URL with the `rediss://` scheme");
  // Keeps the choices made in the URL, such as insecure, and replaces only the context.
  info.tls_context = make_tls_context(!info.insecure, &material);
  return info;
}

}  // namespace resp

#include "providers/database/oracle/provider/connection.h"

#include <fmt/format.h>

#include "base/error/app_error.h"

namespace quorvelin::providers::oracle {

using lib::AppError;
using lib::ErrorCode;

namespace connection {
namespace {

// Returns 0 to 15, or -1 for a character that is not a hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes read as UTF-8; each maximal invalid sequence becomes U+FFFD.
std::string to_valid_utf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  auto cont = [&](std::size_t k) {
    return k < bytes.size() && (static_cast<unsigned char>(bytes[k]) & 0xC0) == 0x80;
  };
  while (i < bytes.size()) {
    unsigned char c = bytes[i];
    std::size_t n = 0;
    // C0 and C1 could only start overlong forms, and F5 upwards would exceed U+10FFFF, so they
    // leave n at 0 and count as invalid.
    if (c < 0x80) n = 1;
    else if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) n = 3;
    else if (c >= 0xF0 && c <= 0xF4) n = 4;
    bool ok = n > 0;
    for (std::size_t k = 1; ok && k < n; ++k) ok = cont(i + k);
    if (ok && n == 3) {
      unsigned char c1 = bytes[i + 1];
      // After E0 a second byte below A0 is an overlong form; after ED one from A0 up is a
      // surrogate. Reading bytes[i + 1] is in range because ok means the continuation bytes were
      // found.
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) ok = false;
    }
    if (ok && n == 4) {
      unsigned char c1 = bytes[i + 1];
      // The same idea for four bytes: F0 below 90 is overlong, and F4 from 90 up lies beyond
      // U+10FFFF.
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) ok = false;
    }
    if (ok) {
      out.append(bytes, i, n);
      i += n;
    } else {
      // One replacement covers the lead byte and the continuation bytes that belong to it. E2 82
      // 41 gives one U+FFFD, and the 41 is then read as "A".
      out += "\xEF\xBF\xBD";
      ++i;
      while (i < bytes.size() && cont(i) && n > 1) ++i, --n;
    }
  }
  return out;
}

AppError parse_error(const char* message) { return AppError(ErrorCode::CONN_001, message); }

}  // namespace

// "%2F" becomes 2 * 16 + 15 = 47, a slash. An incomplete or non-hex escape such as "%4" or "%zz"
// stays as written, and "+" is not turned into a space. UTF-8 is checked only after all bytes are
// joined, since one character may span several escapes.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  return to_valid_utf8(bytes);
}

// Throws when the scheme, service name or host is missing or the port is invalid. User, password
// and options may be absent and then keep their defaults.
OracleConnectionString parse_connection_string(std::string_view text) {
  OracleConnectionString out;
  std::string_view rest;
  if (text.rfind("oracle+tcps://", 0) == 0) {
    out.tcps = true;
    rest = text.substr(14);
  } else if (text.rfind("oracle://", 0) == 0) {
    rest = text.substr(9);
  } else {
    throw parse_error("Oracle connection string must start with oracle://");
  }
  std::string_view address = rest;
  std::optional<std::string_view> options;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    address = rest.substr(0, q);
    options = rest.substr(q + 1);
  }
  std::string_view host_part = address;
  // The last "@" ends the credentials, so in "u:p@ss@h/s" the password is "p@ss". The first colon
  // divides user from password, so a password may contain colons as well.
  if (auto at = address.rfind('@'); at != std::string_view::npos) {
    std::string_view user_part = address.substr(0, at);
    host_part = address.substr(at + 1);
    if (auto colon = user_part.find(':'); colon != std::string_view::npos) {
      out.user = percent_decode(user_part.substr(0, colon));
      out.password = percent_decode(user_part.substr(colon + 1));
    } else {
      out.user = percent_decode(user_part);
    }
  }
  auto slash = host_part.find('/');
  if (slash == std::string_view::npos) throw parse_error("Oracle connection string is missing a service name");
  // Everything after the first slash is the service name, including further slashes.
  out.service_name = percent_decode(host_part.substr(slash + 1));
  if (out.service_name.empty()) throw parse_error("Oracle connection string is missing a service name");
  std::string_view host_port = host_part.substr(0, slash);
  if (auto colon = host_port.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host_port.substr(colon + 1);
    if (!port.empty() && port.front() == '+') port.remove_prefix(1);
    if (port.empty()) throw parse_error("Oracle connection string has an invalid port");
    std::uint32_t value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') throw parse_error("Oracle connection string has an invalid port");
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Checking after each digit also prevents overflow: the value is at most 65535 * 10 + 9
      // before it is rejected.
      if (value > 65535) throw parse_error("Oracle connection string has an invalid port");
    }
    out.port = static_cast<std::uint16_t>(value);
    out.host = std::string(host_port.substr(0, colon));
  } else {
    out.host = std::string(host_port);
  }
  if (out.host.empty()) throw parse_error("Oracle connection string is missing a host");
  if (options) {
    std::string_view opts = *options;
    // Empty pieces, as in "a=1&&b=2", and unknown keys are skipped. When a key is repeated, the
    // last one wins.
    while (!opts.empty()) {
      auto amp = opts.find('&');
      std::string_view piece = opts.substr(0, amp);
      opts = amp == std::string_view::npos ? std::string_view() : opts.substr(amp + 1);
      if (!piece.empty()) {
        auto eq = piece.find('=');
        std::string_view key = piece.substr(0, eq);
        std::optional<std::string_view> value;
        if (eq != std::string_view::npos) value = piece.substr(eq + 1);
        if (key == "wallet") {
          out.wallet = value ? percent_decode(*value) : std::string();
        } else if (key == "ssl_server_dn_match") {
          // The value is true only for "true" in any letter case. A key without a value, or with
          // "1" or "yes", sets false, which differs from leaving the key out.
          bool yes = false;
          if (value && value->size() == 4) {
            yes = true;
            const char* t = "true";
            for (std::size_t i = 0; i < 4; ++i) {
              char c = (*value)[i];
              if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
              if (c != t[i]) yes = false;
            }
          }
          out.ssl_server_dn_match = yes;
        }
      }
      if (amp == std::string_view::npos) break;
    }
  }
  return out;
}

std::string build_connect_descriptor(const OracleConnectionString& p) {
  if (!p.tcps) return fmt::format("//{}:{}/{}", p.host, p.port, p.service_name);
  std::string out = fmt::format("tcps://{}:{}/{}", p.host, p.port, p.service_name);
  std::string list;
  if (p.wallet) list += "wallet_location=" + *p.wallet;
  if (p.ssl_server_dn_match) {
    if (!list.empty()) list += '&';
    list += std::string("ssl_server_dn_match=") + (*p.ssl_server_dn_match ? "true" : "false");
  }
  if (!list.empty()) out += "?" + list;
  return out;
}

}  // namespace connection

namespace blocking_conn {
// Only composes the path; nothing is created on disk.
std::filesystem::path tns_admin_dir(const std::filesystem::path& app_data_dir) {
  return app_data_dir / "oracle" / "network" / "admin";
}
}  // namespace blocking_conn

}  // namespace quorvelin::providers::oracle

#include "providers/database/mssql/provider/connection.h"

#include <cctype>

#include "base/error/app_error.h"
#include "support/json/utf8.h"

namespace quorvelin::providers::mssql::connection {

namespace {

lib::AppError invalid(std::string message) { return lib::AppError(lib::ErrorCode::CONN_001, std::move(message)); }

// Gives -1 for a non-hex character, which makes percent_decode keep the '%' as ordinary text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower_trimmed(std::string_view v) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  std::string out(v);
  // tolower is undefined for a negative char, so bytes above 0x7F pass through unsigned char
  // first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One leading '+' and leading zeros are accepted, so "+0080" gives 80. Zero is a valid result, so
// callers must test the optional and not the number.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps value at 655359 or less, so a long run of digits cannot wrap
    // round to a port that looks valid.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Only the explicit "off" family and "on" negotiate; everything else, including
// "true" and unknown words, must not let a server talk the login into clear text.
MssqlEncrypt parse_encrypt(std::string_view raw) {
  std::string v = lower_trimmed(raw);
  if (v == "0" || v == "no" || v == "off" || v == "false") return MssqlEncrypt::Off;
  if (v == "on") return MssqlEncrypt::On;
  return MssqlEncrypt::Required;
}

}  // namespace

std::string percent_decode(std::string_view in) {
  std::string bytes;
  bytes.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Both hex digits must lie inside the input; a '%' in the last two positions is copied as it
    // stands.
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(in[i]);
  }
  // UTF-8 is checked only once every escape is decoded, because one character may span several:
  // "%C3%BC" is two escapes but a single two-byte sequence.
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = support::json::utf8_sequence(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skips just the one bad byte, so valid text right after it is still kept.
      ++i;
    } else {
      out.append(bytes, i, n);
      i += n;
    }
  }
  return out;
}

MssqlConnectionOptions parse_connection_string(std::string_view text) {
  constexpr std::string_view kScheme = "sqlserver://";
  if (text.substr(0, kScheme.size()) != kScheme) throw invalid("MSSQL connection string must start with sqlserver://");
  std::string_view rest = text.substr(kScheme.size());

  std::string_view main = rest;
  std::optional<std::string_view> query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    main = rest.substr(0, q);
    query = rest.substr(q + 1);
  }

  MssqlConnectionOptions options;
  std::string_view host_part = main;
  // The last '@' ends the credentials, so a raw '@' may stand in a password: "sa:p:w@x%40y@h"
  // gives user "sa", password "p:w@x@y" and host "h".
  if (auto at = main.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = main.substr(0, at);
    host_part = main.substr(at + 1);
    if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
      options.user = percent_decode(userinfo.substr(0, colon));
      options.password = percent_decode(userinfo.substr(colon + 1));
    } else {
      options.user = percent_decode(userinfo);
    }
  }

  std::string_view host_port = host_part;
  if (auto semi = host_part.find(';'); semi != std::string_view::npos) {
    host_port = host_part.substr(0, semi);
    std::string_view params = host_part.substr(semi + 1);
    while (true) {
      auto next = params.find(';');
      std::string_view segment = params.substr(0, next);
      // The match is case-sensitive and the first one wins: in
      // ";Database=no;database=first;database=second" the result is "first".
      if (segment.size() >= 9 && segment.substr(0, 9) == "database=") {
        options.database = percent_decode(segment.substr(9));
        break;
      }
      if (next == std::string_view::npos) break;
      params.remove_prefix(next + 1);
    }
  }

  if (auto colon = host_port.rfind(':'); colon != std::string_view::npos) {
    auto port = parse_port(host_port.substr(colon + 1));
    // The port is checked before the host, so ":x" is reported as an invalid port and ":1433" as a
    // missing host.
    if (!port) throw invalid("MSSQL connection string has an invalid port");
    options.port = *port;
    host_port = host_port.substr(0, colon);
  }
  if (host_port.empty()) throw invalid("MSSQL connection string is missing a host");
  options.host = std::string(host_port);

  if (query) {
    std::string_view q = *query;
    while (true) {
      auto amp = q.find('&');
      std::string_view segment = q.substr(0, amp);
      if (!segment.empty()) {
        std::string_view key = segment, value;
        // A key without '=' keeps an empty value, so a bare trustServerCertificate turns trust
        // off. Repeated keys overwrite each other and the last one wins, unlike database= above.
        if (auto eq = segment.find('='); eq != std::string_view::npos) {
          key = segment.substr(0, eq);
          value = segment.substr(eq + 1);
        }
        if (key == "encrypt") {
          options.encrypt = parse_encrypt(value);
        } else if (key == "trustServerCertificate") {
          std::string v = lower_trimmed(value);
          options.trust_server_certificate = v == "1" || v == "yes" || v == "true";
        } else if (key == "trustCertCA") {
          options.trust_cert_ca = percent_decode(value);
        }
      }
      if (amp == std::string_view::npos) break;
      q.remove_prefix(amp + 1);
    }
  }
  return options;
}

tds::Config build_tds_config(const MssqlConnectionOptions& options, std::chrono::nanoseconds handshake_timeout) {
  tds::Config config;
  config.host(options.host);
  config.port(options.port);
  if (options.database) config.database(*options.database);
  config.authentication(
      tds::AuthSqlServer{options.user.value_or(""), tds::SecretString(options.password.value_or(""))});
  config.encryption(options.encrypt == MssqlEncrypt::Required ? tds::EncryptionLevel::Required
                                                              : tds::EncryptionLevel::NotSupported);
  // A CA takes precedence over blanket trust. trust_server_certificate is true by default, so
  // testing it first would leave a given CA unused.
  if (options.trust_cert_ca) {
    config.trust_cert_ca(*options.trust_cert_ca);
  } else if (options.trust_server_certificate) {
    config.trust_cert();
  }
  config.application_name("Quorvelin");
  config.handshake_timeout(handshake_timeout);
  config.command_timeout(std::nullopt);
  return config;
}

}  // namespace quorvelin::providers::mssql::connection

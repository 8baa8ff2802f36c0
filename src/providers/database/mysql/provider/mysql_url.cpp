#include "providers/database/mysql/provider/mysql_url.h"

#include <charconv>
#include <limits>

#include "base/error/app_error.h"
#include "providers/database/utils/sql/sql_text.h"
#include "support/redact.h"

namespace quorvelin::providers::mysql {
namespace {

constexpr std::string_view kScheme = "mysql://";

[[noreturn]] void invalid(std::string_view reason) {
  // Reasons are fixed texts of ours, but they pass through redaction all the same
  // so that no later change can leak a secret through this message.
  throw lib::AppError(lib::ErrorCode::CONN_001,
                      support::redact::redact_secrets("Invalid connection string: " + std::string(reason)));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text, std::string_view what) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    int hi = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) invalid("bad percent-encoding in the " + std::string(what));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<SslMode> parse_ssl_mode(std::string_view value) {
  std::string lower = sql_text::ascii_lower(value);
  if (lower == "disabled") return SslMode::Disabled;
  if (lower == "preferred") return SslMode::Preferred;
  if (lower == "required") return SslMode::Required;
  if (lower == "verify_ca") return SslMode::VerifyCa;
  if (lower == "verify_identity") return SslMode::VerifyIdentity;
  return std::nullopt;
}

template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Character set and collation names reach SET NAMES as words, so nothing else may pass.
bool is_plain_name(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

void apply_option(MysqlConnectOptions& options, std::string_view name, std::string value) {
  if (name == "ssl-mode" || name == "sslmode") {
    auto mode = parse_ssl_mode(value);
    if (!mode) invalid("unknown ssl-mode; expected disabled, preferred, required, verify_ca or verify_identity");
    options.ssl_mode = *mode;
  } else if (name == "ssl-ca" || name == "sslca") {
    options.ssl_ca = std::move(value);
  } else if (name == "ssl-cert" || name == "sslcert") {
    options.ssl_cert = std::move(value);
  } else if (name == "ssl-key" || name == "sslkey") {
    options.ssl_key = std::move(value);
  } else if (name == "charset") {
    if (!is_plain_name(value)) invalid("charset must be letters, digits and underscores");
    options.charset = std::move(value);
  } else if (name == "collation") {
    if (!is_plain_name(value)) invalid("collation must be letters, digits and underscores");
    options.collation = std::move(value);
  } else if (name == "statement-cache-capacity") {
    auto capacity = parse_number<std::uint32_t>(value);
    if (!capacity) invalid("statement-cache-capacity must be a decimal number");
    options.statement_cache_capacity = *capacity;
  } else if (name == "socket") {
    options.socket = std::move(value);
  } else if (name == "timezone" || name == "time-zone") {
    options.timezone = std::move(value);
  }
}

void parse_query(MysqlConnectOptions& options, std::string_view query) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string name = percent_decode(pair.substr(0, eq), "option name");
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), "option value");
    apply_option(options, name, std::move(value));
  }
}

void parse_host_port(MysqlConnectOptions& options, std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) invalid("unterminated IPv6 address");
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') invalid("unexpected text after the IPv6 address");
      port = rest.substr(1);
    }
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!host.empty()) options.host = percent_decode(host, "host");
  if (!port.empty()) {
    auto number = parse_number<std::uint16_t>(port);
    if (!number || *number == 0) invalid("the port must be a number from 1 to 65535");
    options.port = *number;
  }
}

}  // namespace

std::string_view ssl_mode_name(SslMode mode) {
  switch (mode) {
    case SslMode::Disabled: return "DISABLED";
    case SslMode::Preferred: return "PREFERRED";
    case SslMode::Required: return "REQUIRED";
    case SslMode::VerifyCa: return "VERIFY_CA";
    case SslMode::VerifyIdentity: return "VERIFY_IDENTITY";
  }
  return "PREFERRED";
}

MysqlConnectOptions parse_mysql_url(std::string_view url) {
  if (url.size() < kScheme.size() || sql_text::ascii_lower(url.substr(0, kScheme.size())) != kScheme) {
    invalid("the scheme must be mysql");
  }
  MysqlConnectOptions options;
  std::string_view rest = url.substr(kScheme.size());
  std::size_t question = rest.find('?');
  std::string_view before_query = rest.substr(0, question);
  if (question != std::string_view::npos) parse_query(options, rest.substr(question + 1));

  std::size_t at = before_query.rfind('@');
  std::string_view host_and_path = before_query;
  if (at != std::string_view::npos) {
    std::string_view user_info = before_query.substr(0, at);
    host_and_path = before_query.substr(at + 1);
    std::size_t colon = user_info.find(':');
    std::string user = percent_decode(user_info.substr(0, colon), "user name");
    if (!user.empty()) options.user = std::move(user);
    if (colon != std::string_view::npos) options.password = percent_decode(user_info.substr(colon + 1), "password");
  }
  std::size_t slash = host_and_path.find('/');
  parse_host_port(options, host_and_path.substr(0, slash));
  if (slash != std::string_view::npos) {
    std::string database = percent_decode(host_and_path.substr(slash + 1), "database name");
    if (!database.empty()) options.database = std::move(database);
  }
  return options;
}

std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> with_database(std::string_view url, std::string_view database) {
  std::size_t question = url.find('?');
  std::size_t at = url.substr(0, question).rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string encoded = encode_path_segment(database);
  std::string_view from_at = url.substr(at);
  std::size_t slash = from_at.find('/');
  if (slash != std::string_view::npos) {
    std::string_view head = url.substr(0, at + slash);
    std::string_view after_slash = from_at.substr(slash + 1);
    std::size_t q = after_slash.find('?');
    if (q != std::string_view::npos) {
      return std::string(head) + "/" + encoded + "?" + std::string(after_slash.substr(q + 1));
    }
    return std::string(head) + "/" + encoded;
  }
  std::size_t q = from_at.find('?');
  if (q != std::string_view::npos) {
    return std::string(url.substr(0, at + q)) + "/" + encoded + "?" + std::string(from_at.substr(q + 1));
  }
  return std::string(url) + "/" + encoded;
}

}  // namespace quorvelin::providers::mysql

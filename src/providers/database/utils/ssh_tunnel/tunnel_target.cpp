// The tunnel target of a connection and the mongodb:// string rewritten for it.
#include <charconv>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error/app_error.h"
#include "providers/database/utils/sql/sql_text.h"
#include "providers/database/utils/sql/url_builder.h"
#include "providers/database/utils/ssh_tunnel/ssh_tunnel.h"

namespace quorvelin::providers::ssh_tunnel {

using lib::AppError;
using lib::ErrorCode;

namespace {

constexpr std::uint16_t kMongoPort = 27017;

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

TunnelTarget split_host(std::string_view first) {
  if (first.starts_with('[')) {
    if (const auto close = first.find(']'); close != std::string_view::npos) {
      TunnelTarget t{std::string(first.substr(1, close - 1)), kMongoPort, true};
      if (close + 1 < first.size() && first[close + 1] == ':') {
        t.port = parse_port(first.substr(close + 2)).value_or(kMongoPort);
      }
      return t;
    }
  }
  if (const auto colon = first.rfind(':'); colon != std::string_view::npos) {
    if (const auto port = parse_port(first.substr(colon + 1))) {
      return TunnelTarget{std::string(first.substr(0, colon)), *port, true};
    }
  }
  return TunnelTarget{std::string(first), kMongoPort, true};
}

}  // namespace

TunnelTarget tunnel_target(const domain::ConnectionConfig& config) {
  if (config.type != domain::DatabaseType::Mongodb || !config.connection_string) {
    if (!config.host || !config.port) {
      throw AppError(ErrorCode::SSH_001, "SSH tunnel requires a database host:port (or a mongodb:// connection string)");
    }
    return TunnelTarget{*config.host, *config.port, false};
  }
  const auto parts = url_builder::split_mongodb_uri(config.connection_string->view());
  const std::string_view hosts = parts.hosts;
  const std::string_view first = sql_text::trim(hosts.substr(0, hosts.find(',')));
  if (first.empty()) throw AppError(ErrorCode::SSH_001, "mongodb:// URI has no host");
  return split_host(first);
}

std::string rewrite_mongodb_uri(std::string_view uri, const std::string& ip, std::uint16_t port) {
  const auto parts = url_builder::split_mongodb_uri(uri);
  const std::string_view rest = parts.remainder;
  const auto q = rest.find('?');
  std::string path(rest.substr(0, q));
  if (path.empty()) path = "/";
  std::vector<std::string> options;
  bool direct_seen = false;
  if (q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    std::size_t start = 0;
    while (start <= query.size()) {
      const auto amp = query.find('&', start);
      const std::string_view piece = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
      start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
      if (piece.empty() || piece.starts_with("replicaSet=")) continue;
      if (piece.starts_with("directConnection=") && !direct_seen) {
        direct_seen = true;
        options.emplace_back("directConnection=true");
        continue;
      }
      options.emplace_back(piece);
    }
  }
  if (!direct_seen) options.emplace_back("directConnection=true");
  std::string out = "mongodb://";
  if (parts.user_info && !parts.user_info->empty()) out += *parts.user_info + "@";
  out += fmt::format("{}:{}{}?{}", ip, port, path, fmt::join(options, "&"));
  return out;
}

}  // namespace quorvelin::providers::ssh_tunnel

#include "providers/database/utils/liveness_probe.h"

#include <charconv>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "providers/database/utils/connection_pool.h"

namespace quorvelin::providers::liveness_probe {

namespace asio = boost::asio;
using lib::AppError;

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

bool wants_probe(const std::optional<AppError::Context>& context) {
  return context && context->count(std::string(kMarker)) != 0;
}

std::optional<ProbeTarget> probe_target(std::string_view url) {
  std::string_view rest = url;
  if (auto p = rest.find("://"); p != std::string_view::npos) rest.remove_prefix(p + 3);
  if (auto p = rest.rfind('@'); p != std::string_view::npos) rest.remove_prefix(p + 1);
  rest = rest.substr(0, rest.find_first_of("/?"));
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return std::nullopt;
    auto port = parse_port(rest.substr(close + 2));
    if (!port || close == 1) return std::nullopt;
    return ProbeTarget{std::string(rest.substr(1, close - 1)), *port};
  }
  auto colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || rest.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto port = parse_port(rest.substr(colon + 1));
  if (!port) return std::nullopt;
  return ProbeTarget{std::string(rest.substr(0, colon)), *port};
}

Reachability probe_address(const ProbeTarget& target, std::chrono::milliseconds deadline) {
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  asio::ip::tcp::socket socket(io);
  std::optional<bool> connected;
  resolver.async_resolve(target.host, std::to_string(target.port),
                         [&](const boost::system::error_code& ec, asio::ip::tcp::resolver::results_type results) {
                           if (ec) {
                             connected = false;
                             return;
                           }
                           asio::async_connect(socket, results,
                                               [&](const boost::system::error_code& cec, const auto&) {
                                                 connected = !cec;
                                               });
                         });
  io.run_for(deadline);
  boost::system::error_code ignored;
  socket.close(ignored);
  return connected.value_or(false) ? Reachability::Reachable : Reachability::Unreachable;
}

Reachability probe_server(const ConnectionPool& pool, const std::string& connection_id) {
  auto spec = pool.spec(connection_id);
  if (!spec) return Reachability::NotProbed;
  auto target = probe_target(spec->url);
  if (!target) return Reachability::NotProbed;
  return probe_address(*target, pool.parameters().liveness_probe_timeout);
}

AppError fail_if_unreachable(AppError error, Reachability outcome) {
  if (outcome == Reachability::Unreachable) {
    return AppError(lib::ErrorCode::CONN_011, "Connection lost - the database server is unreachable");
  }
  error.remove_context(kMarker);
  if (error.context() && error.context()->empty()) {
    // Rebuilt so that the error carries no context at all rather than an empty one.
    if (auto code = lib::error_code_from_str(error.code())) return AppError(*code, error.message());
    return AppError::uncatalogued(error.code(), error.message());
  }
  return error;
}

AppError check_failure(ConnectionPool& pool, const std::string& connection_id, AppError error) {
  if (wants_probe(error.context())) {
    error = fail_if_unreachable(std::move(error), probe_server(pool, connection_id));
  }
  if (error.is(lib::ErrorCode::CONN_011)) pool.note_probe_result(connection_id, error.message());
  return error;
}

}  // namespace quorvelin::providers::liveness_probe

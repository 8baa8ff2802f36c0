#include "services/mcp/endpoint_auth.h"

#include <cctype>
#include <mutex>

#include <boost/url/parse.hpp>

namespace quorvelin::services::mcp::auth {

namespace {

using support::mcp::Request;
using support::mcp::Response;

// Printable ASCII (space included) and tabs: a control byte or a byte of 0x80 and
// above in a guarded header refuses the request.
bool visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool origin_allowed(const Request& request) {
  const auto count = request.header_count("origin");
  if (count == 0) return true;
  if (count > 1) return false;
  const auto origin = *request.header("origin");
  return visible_ascii(origin) && is_local_origin(origin);
}

Response unauthorized() {
  Response r = support::mcp::plain_status(401);
  r.headers.emplace_back("WWW-Authenticate", "Bearer");
  return r;
}

// Every byte pair is looked at whatever the first difference, so the time taken
// does not tell an attacker how much of a guess was right.
bool same_token(std::string_view presented, std::string_view stored) {
  if (presented.size() != stored.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    diff |= static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>(stored[i]);
  }
  return diff == 0;
}

bool bearer_matches(const Request& request, std::string_view stored) {
  if (request.header_count("authorization") != 1) return false;
  const auto value = *request.header("authorization");
  if (!visible_ascii(value)) return false;
  const auto space = value.find(' ');
  if (space == std::string_view::npos || !iequals(value.substr(0, space), "bearer")) return false;
  const auto presented = value.substr(space + 1);
  if (presented.empty()) return false;
  for (unsigned char c : presented) {
    if (std::isspace(c)) return false;
  }
  return same_token(presented, stored);
}

}  // namespace

void set_token(McpAuthState& state, std::optional<domain::SecretString> token) {
  std::unique_lock lock(state.mu);
  state.token = std::move(token);
}

void set_port(McpAuthState& state, std::uint16_t port) {
  std::unique_lock lock(state.mu);
  state.port = port;
}

// An Origin header is a browser's serialisation of the page's origin: scheme,
// "://", the host as the browser parsed it, and ":port" when it is not the
// default. Anything else in it (a path, userinfo, percent escapes, a trailing
// dot, another spelling of an address) is not what a browser on a loopback page
// sends, so only the exact loopback hosts pass; URL parsers that read
// "127.0.0.1.evil.example" as an address and a path are not used here.
bool is_local_origin(std::string_view origin) {
  std::string_view rest;
  if (origin.size() > 7 && iequals(origin.substr(0, 7), "http://")) {
    rest = origin.substr(7);
  } else if (origin.size() > 8 && iequals(origin.substr(0, 8), "https://")) {
    rest = origin.substr(8);
  } else {
    return false;
  }
  std::string_view host = rest;
  std::optional<std::string_view> port;
  if (rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(0, close + 1);
    const auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (port) {
    if (port->empty() || port->size() > 5 || port->front() == '0') return false;
    unsigned value = 0;
    for (unsigned char c : *port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 65535) return false;
  }
  // Browsers lower-case a host name before serialising it; addresses have one spelling.
  return iequals(host, "localhost") || host == "127.0.0.1" || host == "[::1]";
}

bool host_matches(const Request& request, std::uint16_t port) {
  if (request.header_count("host") != 1) return false;
  const auto host = *request.header("host");
  if (!visible_ascii(host) || host.find('@') != std::string_view::npos) return false;
  auto parsed = boost::urls::parse_authority(host);
  if (!parsed) return false;
  std::string name(parsed->encoded_host());
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name != "localhost" && name != "127.0.0.1" && name != "::1") return false;
  if (!parsed->has_port() || parsed->port().empty() || parsed->port().size() > 5) return false;
  // The parser's port number is 16 bits and wraps, so the digits are read here:
  // localhost:<port + 65536> must not pass for this server's port.
  unsigned long value = 0;
  for (unsigned char c : parsed->port()) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value == port;
}

support::mcp::Guard require_bearer(std::shared_ptr<const McpAuthState> state) {
  return [state = std::move(state)](const Request& request) -> std::optional<Response> {
    std::shared_lock lock(state->mu);
    if (!state->token) return support::mcp::plain_status(404);
    if (!origin_allowed(request) || !host_matches(request, state->port)) {
      return support::mcp::plain_status(403);
    }
    if (!bearer_matches(request, state->token->view())) return unauthorized();
    return std::nullopt;
  };
}

support::mcp::Guard require_local(std::shared_ptr<const McpAuthState> state) {
  return [state = std::move(state)](const Request& request) -> std::optional<Response> {
    std::shared_lock lock(state->mu);
    if (!origin_allowed(request) || !host_matches(request, state->port)) {
      return support::mcp::plain_status(403);
    }
    return std::nullopt;
  };
}

}  // namespace quorvelin::services::mcp::auth

// Connection lifecycle of ClickHouseProvider: the connection string, the handshake,
// ping, fork, and the running-query registry.
#include <fmt/format.h>

#include "providers/database/clickhouse/provider/clickhouse_provider.h"
#include "providers/database/clickhouse/provider/percent_coding.h"
#include "providers/database/clickhouse/provider/utf8_text.h"
#include "providers/database/utils/tls_files/tls_files.h"
#include "support/log/span.h"

namespace quorvelin::providers::clickhouse {

using lib::AppError;
using lib::ErrorCode;

namespace {
constexpr std::string_view kTarget = "quorvelin::providers::clickhouse";

// "SELECT 1" within the connect time-out, as the handshake and the ping send it.
void select_one(const HttpConnection& connection, std::chrono::milliseconds limit) {
  Request request = build_request(connection, "SELECT 1", std::nullopt, std::nullopt, {});
  request.connect_timeout = limit;
  request.timeout = limit;
  Response response = connection.client->perform(request);
  if (response.status < 200 || response.status > 299) throw error_from_response(response.status, lossy_utf8(response.body));
}

std::chrono::milliseconds connect_limit(const domain::ProviderSettings& settings) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(settings.connect_timeout);
  return ms.count() > 0 ? ms : std::chrono::milliseconds(30000);
}
}  // namespace

// ---------------------------------------------------------------- running ids

RunningQueries::Entry::Entry(std::shared_ptr<RunningQueries> owner, std::optional<std::string> id)
    : owner_(std::move(owner)), id_(std::move(id)), abort_(std::make_shared<std::atomic<bool>>(false)) {
  if (!id_) return;
  std::scoped_lock lock(owner_->mutex_);
  owner_->ids_[*id_] = abort_;
}

RunningQueries::Entry::~Entry() {
  if (!id_) return;
  std::scoped_lock lock(owner_->mutex_);
  auto it = owner_->ids_.find(*id_);
  // A cancel may have taken the id already, and a later run may reuse it.
  if (it != owner_->ids_.end() && it->second == abort_) owner_->ids_.erase(it);
}

std::optional<AbortFlag> RunningQueries::take(const std::string& id) {
  std::scoped_lock lock(mutex_);
  auto it = ids_.find(id);
  if (it == ids_.end()) return std::nullopt;
  AbortFlag flag = it->second;
  ids_.erase(it);
  return flag;
}

bool RunningQueries::contains(const std::string& id) const {
  std::scoped_lock lock(mutex_);
  return ids_.contains(id);
}

// ---------------------------------------------------------------- connection string

ParsedConnectionString parse_connection_string(std::string_view text) {
  std::size_t sep = text.find("://");
  std::string_view scheme = sep == std::string_view::npos ? std::string_view() : text.substr(0, sep);
  if (scheme != "http" && scheme != "https") {
    throw AppError(ErrorCode::CONN_001, "ClickHouse connection string must start with http:// or https://");
  }
  std::string_view rest = text.substr(sep + 3);
  std::size_t q = rest.find('?');
  std::string_view authority = rest.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  ParsedConnectionString parsed;
  std::string_view host = authority;
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    host = authority.substr(at + 1);
    if (std::size_t colon = info.find(':'); colon != std::string_view::npos) {
      parsed.user = percent_decode(info.substr(0, colon));
      parsed.password = percent_decode(info.substr(colon + 1));
    } else {
      parsed.user = percent_decode(info);
    }
  }
  if (host.empty()) throw AppError(ErrorCode::CONN_001, "ClickHouse connection string is missing a host");
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    if (param.starts_with("database=")) {
      parsed.database = percent_decode(param.substr(9));
      break;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  parsed.base_url = fmt::format("{}://{}", scheme, host);
  return parsed;
}

std::string with_database(std::string_view connection_string, std::string_view database) {
  std::size_t q = connection_string.find('?');
  std::string_view base = connection_string.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : connection_string.substr(q + 1);
  std::string out(base);
  out += '?';
  bool first = true;
  while (true) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (!piece.empty() && !piece.starts_with("database=")) {
      if (!first) out += '&';
      out += piece;
      first = false;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!first) out += '&';
  // connect splits at "&" and percent-decodes: encode so the name stays one value.
  out += "database=" + percent_encode(database);
  return out;
}

namespace {

// The user's own readonly level, or nothing when the server does not say.
std::optional<std::int64_t> readonly_level(const HttpConnection& connection) {
  try {
    JsonCompactAnswer probe = query_json_compact(connection, "SELECT toUInt8(getSetting('readonly'))", std::nullopt);
    if (probe.rows.empty() || probe.rows[0] == nullptr || probe.rows[0]->empty()) return std::nullopt;
    return json_as_i64((*probe.rows[0])[0]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// ---------------------------------------------------------------- provider

ClickHouseProvider::ClickHouseProvider(domain::ProviderSettings settings)
    : settings_(std::move(settings)), running_(std::make_shared<RunningQueries>()) {}

void ClickHouseProvider::connect(std::string_view url) {
  support::log::Span span("connect", kTarget, {{"provider", "clickhouse"}});
  connect_with_config(url, domain::ProviderSettings::defaults());
}

void ClickHouseProvider::connect_with_config(std::string_view url, domain::ProviderSettings settings) {
  support::log::Span span("connect_with_config", kTarget, {{"provider", "clickhouse"}});
  settings_ = std::move(settings);
  ParsedConnectionString parsed = parse_connection_string(url);
  std::optional<TlsTrust> trust;
  if (settings_.ca_cert && !settings_.ca_cert->empty()) {
    trust = TlsTrust{tls_files::read_checked(*settings_.ca_cert, "TLS CA certificate"), settings_.verify_host_name};
  }
  // A fork shares the client of the connection it came from; a new connect builds one.
  auto client = std::make_shared<HttpClient>(std::move(trust));
  auto connection = std::make_shared<HttpConnection>();
  connection->url = parsed.base_url;
  connection->user = parsed.user;
  connection->password = parsed.password;
  connection->database = parsed.database;
  connection->client = client;
  connection->stream_settings_refused = std::make_shared<std::atomic<bool>>(false);
  try {
    select_one(*connection, connect_limit(settings_));
  } catch (const AppError& e) {
    throw AppError(ErrorCode::CONN_001, fmt::format("ClickHouse connection handshake failed: {}", e.message()));
  }
  // A user the server already keeps read-only may not change the readonly setting;
  // at level 1 no setting at all, and sending one would fail every request.
  // Unknown counts as level 0 for the first and as level 1 for the second.
  const auto level = readonly_level(*connection);
  if (settings_.read_only) connection->read_only = !(level && *level > 0);
  connection->exact_floats = level && *level != 1;
  std::scoped_lock lock(state_mutex_);
  handshake_ = connection;
  connection_ = std::move(connection);
  connection_string_ = std::string(url);
  current_database_ = parsed.database;
}

void ClickHouseProvider::disconnect() {
  support::log::Span span("disconnect", kTarget, {{"provider", "clickhouse"}});
  std::scoped_lock lock(state_mutex_);
  handshake_.reset();
  connection_.reset();
  connection_string_.reset();
  current_database_.reset();
}

bool ClickHouseProvider::is_connected() {
  std::scoped_lock lock(state_mutex_);
  return handshake_ != nullptr;
}

bool ClickHouseProvider::ping() {
  std::shared_ptr<const HttpConnection> handshake;
  {
    std::scoped_lock lock(state_mutex_);
    handshake = handshake_;
  }
  if (!handshake) return false;
  try {
    select_one(*handshake, connect_limit(settings_));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void ClickHouseProvider::test_connection() {
  if (!ping()) throw AppError(ErrorCode::CONN_001, "Connection test failed: ClickHouse did not answer SELECT 1");
}

std::unique_ptr<domain::DatabaseProvider> ClickHouseProvider::fork_session() {
  std::scoped_lock lock(state_mutex_);
  if (!handshake_) return nullptr;
  auto fork = std::make_unique<ClickHouseProvider>(settings_);
  fork->running_ = running_;
  // Own copies of the connection facts, sharing the client and the refusal flag.
  fork->handshake_ = std::make_shared<HttpConnection>(*handshake_);
  fork->connection_ = std::make_shared<HttpConnection>(*connection_);
  fork->connection_string_ = connection_string_;
  fork->current_database_ = current_database_;
  return fork;
}

std::shared_ptr<const HttpConnection> ClickHouseProvider::require_connection() const {
  std::scoped_lock lock(state_mutex_);
  if (!connection_) throw AppError(ErrorCode::CONN_008, "Not connected to ClickHouse");
  return connection_;
}

std::optional<std::string> ClickHouseProvider::stored_current_database() const {
  std::scoped_lock lock(state_mutex_);
  return current_database_;
}

}  // namespace quorvelin::providers::clickhouse

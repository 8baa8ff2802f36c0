#include "providers/ai/copilot/copilot_oauth.h"

#include "support/http_client.h"

namespace quorvelin::providers::ai::copilot {

using lib::AppError;
using lib::ErrorCode;

namespace {

runtime::Clock& clock_of(runtime::Clock* clock) { return clock != nullptr ? *clock : runtime::Clock::system(); }

[[noreturn]] void decode_failure(const std::string& what) {
  throw AppError(ErrorCode::AI_003, "error decoding response body: " + what);
}

const Json& need(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) decode_failure(std::string("missing field `") + key + "`");
  return *it;
}

std::string need_string(const Json& obj, const char* key) {
  const Json& v = need(obj, key);
  if (!v.is_string()) decode_failure(std::string("invalid type for `") + key + "`, expected a string");
  return v.get<std::string>();
}

std::uint64_t need_u64(const Json& v, const char* key) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  decode_failure(std::string("invalid value for `") + key + "`, expected a non-negative integer");
}

Json parse_object(const HttpResponse& response) {
  Json v = read_json_reply(response);
  if (!v.is_object()) decode_failure("invalid type, expected an object");
  return v;
}

HttpRequest form_post(const std::string& url, const std::string& body) {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  r.body = body;
  return r;
}

std::string field(std::string_view name, std::string_view value) {
  return std::string(name) + "=" + support::form_encode(value);
}

}  // namespace

Headers editor_headers() {
  return {{"User-Agent", "GitHubCopilotChat/0.20.0"},
          {"Editor-Version", "vscode/1.95.0"},
          {"Editor-Plugin-Version", "copilot-chat/0.20.0"}};
}

FairLock::Guard FairLock::acquire(const runtime::CancellationToken& cancel) {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  auto wake = cancel.on_cancel([this] {
    std::lock_guard l(mutex_);
    turn_.notify_all();
  });
  turn_.wait(lock, [&] { return (serving_ == ticket && !held_) || cancel.is_cancelled(); });
  if (serving_ == ticket && !held_) {
    held_ = true;
    lock.unlock();
    return Guard(this);
  }
  // Cancelled: give up the turn, now or when it comes.
  if (ticket >= serving_) abandoned_.insert(ticket);
  skip_abandoned();
  turn_.notify_all();
  lock.unlock();
  wake.reset();
  throw TransportError(TransportErrorKind::Cancelled, "request cancelled");
}

std::uint64_t FairLock::arrivals() {
  std::lock_guard lock(mutex_);
  return next_ticket_;
}

void FairLock::skip_abandoned() {
  if (held_) return;
  while (abandoned_.erase(serving_) > 0) ++serving_;
}

void FairLock::release() {
  std::lock_guard lock(mutex_);
  held_ = false;
  ++serving_;
  skip_abandoned();
  turn_.notify_all();
}

CopilotAuth::CopilotAuth(std::string oauth_token, CopilotEndpoints endpoints, SharedHttpClient client,
                         const runtime::Clock& clock)
    : oauth_token_(std::move(oauth_token)), endpoints_(std::move(endpoints)), client_(std::move(client)), clock_(clock) {
  if (!client_) client_ = build_http_client(kConnectLimit, kReadLimit);
}

std::string CopilotAuth::exchange_session_token(const runtime::CancellationToken& cancel) {
  FairLock::Guard guard;
  try {
    guard = lock_.acquire(cancel);
  } catch (const TransportError& e) {
    throw AppError(ErrorCode::AI_003, describe_request_error(e));
  }
  const auto now = clock_.steady_now();
  if (session_ && now + kExpiryMargin < session_->expires_at) return session_->token;

  HttpRequest request;
  request.url = endpoints_.token_url;
  request.headers = {{"Authorization", "token " + oauth_token_}, {"Accept", "application/json"}};
  for (auto& h : editor_headers()) request.headers.push_back(std::move(h));
  request.timeout = kShortRequestLimit;
  auto response = send_or_fail(*client_, request, cancel, ErrorCode::AI_003);
  if (response.status == 401) throw AppError(ErrorCode::AI_012, "GitHub OAuth token rejected — please sign in again");
  if (response.status == 403)
    throw AppError(ErrorCode::AI_013,
                   "GitHub Copilot subscription required — sign up at " + endpoints_.web_host + "/features/copilot");
  if (response.status < 200 || response.status > 299)
    throw AppError(ErrorCode::AI_003, "Copilot session-token exchange failed (" + status_text(response.status) +
                                          "): " + body_text(response));
  Json reply = parse_object(response);
  std::string token = need_string(reply, "token");
  const Json& expires = need(reply, "expires_at");
  std::int64_t expires_at = 0;
  if (expires.is_number_integer()) expires_at = expires.get<std::int64_t>();
  else if (expires.is_number_unsigned() && expires.get<std::uint64_t>() <= INT64_MAX)
    expires_at = static_cast<std::int64_t>(expires.get<std::uint64_t>());
  else decode_failure("invalid type for `expires_at`, expected i64");

  auto unix_now = std::chrono::duration_cast<std::chrono::seconds>(clock_.system_now().time_since_epoch()).count();
  if (unix_now < 0) unix_now = 0;
  std::int64_t remaining = expires_at > unix_now ? expires_at - unix_now : 0;
  session_ = CachedSessionToken{token, runtime::deadline_after(clock_.steady_now(), std::chrono::seconds(remaining))};
  return token;
}

void CopilotAuth::invalidate_session_token(const runtime::CancellationToken& cancel) {
  try {
    auto guard = lock_.acquire(cancel);
    session_.reset();
  } catch (const TransportError&) {
    // A cancelled caller leaves the cache as it was.
  }
}

Json to_json(const DeviceCodeRaw& code) {
  Json out = Json::object();
  out["device_code"] = code.device_code;
  out["user_code"] = code.user_code;
  out["verification_uri"] = code.verification_uri;
  out["expires_in"] = code.expires_in;
  out["interval"] = code.interval;
  return out;
}

DeviceCodeRaw start_device_flow(const DeviceLoginOptions& options, const runtime::CancellationToken& cancel) {
  if (options.client_id.empty())
    throw AppError(ErrorCode::AI_003, "GitHub sign-in is not available: no OAuth client identifier is configured");
  auto client = build_http_client(kConnectLimit, kReadLimit);
  auto request = form_post(options.web_base + "/login/device/code",
                           field("client_id", options.client_id) + "&" + field("scope", "read:user"));
  auto response = send_or_fail(*client, request, cancel, ErrorCode::AI_003);
  if (response.status < 200 || response.status > 299)
    throw AppError(ErrorCode::AI_003,
                   "Device flow start failed (" + status_text(response.status) + "): " + body_text(response));
  Json reply = parse_object(response);
  DeviceCodeRaw code;
  code.device_code = need_string(reply, "device_code");
  code.user_code = need_string(reply, "user_code");
  code.verification_uri = need_string(reply, "verification_uri");
  code.expires_in = need_u64(need(reply, "expires_in"), "expires_in");
  code.interval = need_u64(need(reply, "interval"), "interval");
  return code;
}

std::string poll_for_token(const DeviceLoginOptions& options, const std::string& device_code,
                           std::uint64_t interval_secs, const runtime::CancellationToken& cancel) {
  if (options.client_id.empty())
    throw AppError(ErrorCode::AI_003, "GitHub sign-in is not available: no OAuth client identifier is configured");
  auto& clock = clock_of(options.clock);
  auto client = build_http_client(kConnectLimit, kReadLimit);
  const auto start = clock.steady_now();
  std::uint64_t interval = interval_secs;
  const std::string body = field("client_id", options.client_id) + "&" + field("device_code", device_code) + "&" +
                           field("grant_type", "urn:ietf:params:oauth:grant-type:device_code");
  for (;;) {
    if (clock.steady_now() - start > options.poll_deadline)
      throw AppError(ErrorCode::AI_003, "Device code expired before authorization completed");
    if (interval > 0) {
      auto wake = runtime::deadline_after(clock.steady_now(), std::chrono::seconds(std::min<std::uint64_t>(interval, 1u << 30)));
      if (!clock.sleep_until(wake, cancel)) throw AppError(ErrorCode::AI_003, "request cancelled");
    }
    auto response = send_or_fail(*client, form_post(options.web_base + "/login/oauth/access_token", body), cancel,
                                 ErrorCode::AI_003);
    Json reply = parse_object(response);
    auto optional_string = [&](const char* key) -> std::optional<std::string> {
      auto it = reply.find(key);
      if (it == reply.end() || it->is_null()) return std::nullopt;
      if (!it->is_string()) decode_failure(std::string("invalid type for `") + key + "`, expected a string");
      return it->get<std::string>();
    };
    auto token = optional_string("access_token");
    auto error = optional_string("error");
    auto description = optional_string("error_description");
    std::optional<std::uint64_t> next_interval;
    if (auto it = reply.find("interval"); it != reply.end() && !it->is_null()) next_interval = need_u64(*it, "interval");
    if (token) return *token;
    if (!error) throw AppError(ErrorCode::AI_003, "OAuth response missing both access_token and error");
    if (*error == "authorization_pending") continue;
    if (*error == "slow_down") {
      if (next_interval) interval = *next_interval;
      continue;
    }
    if (*error == "expired_token") throw AppError(ErrorCode::AI_003, "Device code expired — please try again");
    if (*error == "access_denied") throw AppError(ErrorCode::AI_002, "GitHub authorization was denied");
    throw AppError(ErrorCode::AI_003, "OAuth error: " + *error + " — " + description.value_or(""));
  }
}

}  // namespace quorvelin::providers::ai::copilot

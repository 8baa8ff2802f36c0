// The HTTP layer every AI provider shares: a libcurl client with a connect limit, a
// read limit restarted by every received byte and an optional overall limit per
// request; the wording of transport failures and their error codes; the streamed
// body read as lines; and the connection-test outcome.
//
// Cancellation: every request takes a token. A cancel wakes the transfer at once
// and the request's callbacks are never called once cancel() has returned.
//
// Thread safety: a client is immutable and may serve any number of requests at once;
// each request has its own easy and multi handle.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/app_error.h"
#include "domain/assistant/assistant_types.h"
#include "runtime/cancellation_token.h"
#include "runtime/clock.h"
#include "support/json/reader.h"

namespace quorvelin::providers::ai {

using Json = support::json::Value;

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  /// The whole exchange, for listings, probes and token exchanges only.
  std::optional<std::chrono::milliseconds> timeout;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

enum class TransportErrorKind { Timeout, Connect, Cancelled, Other };

/// A request that could not be sent, or whose answer could not be read.
class TransportError : public std::runtime_error {
 public:
  TransportError(TransportErrorKind kind, std::string description)
      : std::runtime_error(description), kind_(kind) {}
  TransportErrorKind kind() const noexcept { return kind_; }

 private:
  TransportErrorKind kind_;
};

struct HttpClientConfig {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds read_timeout{120'000};
  Headers default_headers;
};

inline constexpr std::chrono::milliseconds kConnectLimit{10'000};
inline constexpr std::chrono::milliseconds kReadLimit{120'000};
inline constexpr std::chrono::milliseconds kShortRequestLimit{15'000};

/// What a streamed request does with its body once the status is known.
enum class BodyMode { Deliver, Collect };

class HttpClient {
 public:
  explicit HttpClient(HttpClientConfig config);

  /// The whole answer. Throws TransportError.
  HttpResponse send(const HttpRequest& request, const runtime::CancellationToken& cancel) const;

  /// `on_status` sees the status before any body byte and chooses what to do with
  /// the body: Deliver hands each piece to `on_data` (which returns false to stop
  /// reading); Collect keeps it in the returned response. Throws TransportError.
  HttpResponse stream(const HttpRequest& request, const runtime::CancellationToken& cancel,
                      const std::function<BodyMode(long status)>& on_status,
                      const std::function<bool(std::string_view data)>& on_data) const;

  const HttpClientConfig& config() const noexcept { return config_; }

 private:
  HttpClientConfig config_;
};

using SharedHttpClient = std::shared_ptr<const HttpClient>;

/// The configured base URL made usable as a prefix: white space trimmed, trailing
/// "/" removed; absent when nothing is left.
std::optional<std::string> normalize_base_url(std::string_view text);

/// The providers' client: connect and read limits, default headers (a later one
/// replaces an earlier one of the same name, ignoring case).
SharedHttpClient build_http_client(std::chrono::milliseconds connect, std::chrono::milliseconds read,
                                   Headers default_headers = {});

/// "Timed out: ..." / "Could not connect: ..." / the description alone.
std::string describe_request_error(const TransportError& error);

/// "404 Not Found", or "599 <unknown status code>".
std::string status_text(long status);

/// Sends, or throws AppError(code, describe_request_error text).
HttpResponse send_or_fail(const HttpClient& client, const HttpRequest& request,
                          const runtime::CancellationToken& cancel, lib::ErrorCode code);

/// The body parsed as JSON, or AppError AI_003 with the decoding failure's text.
Json read_json_reply(const HttpResponse& response);

/// A connection test's outcome from its send result; `started` was taken just
/// before the probe was sent. Never throws.
domain::assistant::ProviderTestResult test_result_from_response(
    const std::function<HttpResponse()>& send, runtime::SteadyTime started, const runtime::Clock& clock);

/// Splits a streamed body into lines: bytes decoded as UTF-8 (a sequence split
/// between two pieces is completed by the next one; invalid bytes become U+FFFD),
/// lines cut at each line feed and trimmed of white space, empty lines dropped.
class LineReader {
 public:
  /// A line longer than this without a line feed fails the stream.
  static constexpr std::size_t kMaxLine = 32u << 20;

  /// Hands each complete line to `on_line`; false from it stops the reading and
  /// makes feed() return false. Throws std::length_error for an over-long line.
  bool feed(std::string_view bytes, const std::function<bool(std::string_view line)>& on_line);

 private:
  std::string carry_;   // an incomplete UTF-8 sequence from the previous piece
  std::string buffer_;  // decoded text not yet cut into lines
  std::size_t scanned_ = 0;
};

/// Trims Unicode white space at both ends.
std::string_view trim_white_space(std::string_view text);

/// Appends `bytes` to `out` as UTF-8, invalid sequences as U+FFFD. Returns the
/// number of trailing bytes that form an incomplete but so far valid sequence
/// (not appended) when `keep_tail` is set.
std::size_t append_lossy_utf8(std::string& out, std::string_view bytes, bool keep_tail);

/// POSTs a streamed request and feeds its lines to `on_line` (false stops). A send
/// or read failure is AI_005 with the description; a status outside 2xx is AI_005
/// "Stream request failed: {}" with the body text.
void stream_lines(const HttpClient& client, const HttpRequest& request, const runtime::CancellationToken& cancel,
                  const std::function<bool(std::string_view line)>& on_line);

/// The body as text, invalid UTF-8 replaced.
std::string body_text(const HttpResponse& response);

/// Parses one stream payload; absent when it is not JSON (such lines are skipped).
std::optional<Json> parse_payload(std::string_view text);

/// A non-negative JSON integer narrowed to its low 32 bits; 0 for anything else.
std::uint32_t count_u32(const Json* value);
/// Member lookup that tolerates non-objects.
const Json* member(const Json& object, std::string_view key);

/// "call_" followed by 96 random bits in hex: unique across calls and restarts,
/// since stored conversations are replayed to the provider.
std::string generate_tool_call_id();

/// Compact JSON text.
std::string compact(const Json& value);

}  // namespace quorvelin::providers::ai

// The ClickHouse HTTP transport: one POST per statement, the statement as the body,
// format, database, query id and settings as URL parameters, credentials as
// headers. Also the parsers of the two answer formats the provider asks for:
// JSONCompact (whole answers) and JSONCompactEachRowWithNamesAndTypes (read line by
// line as the body arrives, see StreamReader).
//
// HttpClient is shared by a provider and its forks and is safe from any thread:
// each request has its own curl handle; the handles share one connection cache.
// Failures are lib::AppError QUERY_001 with the texts below.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/database/query_result.h"
#include "base/error/app_error.h"
#include "support/json/reader.h"

namespace quorvelin::providers::clickhouse {

struct RequestSetting {
  std::string name;
  std::string value;
};

/// Set by a cancel while its request is in flight: the transfer stops.
using AbortFlag = std::shared_ptr<std::atomic<bool>>;

/// Headers of an answer, names lower-cased.
using HeaderMap = std::map<std::string, std::string>;

struct Request {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// Applies to connecting only; a statement itself has no time limit.
  std::optional<std::chrono::milliseconds> connect_timeout;
  /// Only the handshake and the ping have one, so a silent host cannot hang them.
  std::optional<std::chrono::milliseconds> timeout;
  AbortFlag abort;
};

struct Response {
  long status = 0;
  HeaderMap headers;
  std::string body;
};

/// Where a streamed answer's body goes once its head is known to be a 2xx one.
class BodyConsumer {
 public:
  virtual ~BodyConsumer() = default;
  /// Throwing stops the transfer with that error.
  virtual void head(long status, const HeaderMap& headers) = 0;
  virtual void chunk(std::string_view bytes) = 0;
};

/// Whom an HTTPS server must prove to be: its chain must end in one of these CA
/// certificates (PEM text, in place of the system's store), and unless told
/// otherwise the name in its certificate must be the host's.
struct TlsTrust {
  std::string ca_pem;
  bool verify_host_name = true;
};

class HttpClient {
 public:
  /// Throws CONN_001 "Failed to build ClickHouse HTTP client: {}".
  explicit HttpClient(std::optional<TlsTrust> trust = std::nullopt);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  /// The whole answer. Throws QUERY_001 "ClickHouse request failed: {}" when no
  /// answer head arrived, "Failed to read ClickHouse response: {}" when the body broke.
  Response perform(const Request& request) const;
  /// Non-2xx answers come back whole (body read); a 2xx body goes to the consumer
  /// as it arrives and the returned body is empty.
  Response perform_streamed(const Request& request, BodyConsumer& consumer) const;

 private:
  Response run(const Request& request, BodyConsumer* consumer) const;
  struct Share;
  std::unique_ptr<Share> share_;
  std::optional<TlsTrust> trust_;
};

struct HttpConnection {
  std::string url;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> database;
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<std::atomic<bool>> stream_settings_refused;
  /// A read-only connection whose user the server does not keep read-only
  /// already: every request carries readonly=2, so the server refuses a write
  /// whatever our checks let through, and the request's own settings still apply.
  bool read_only = false;
  /// Results carry ±inf and nan as the texts "inf", "-inf" and "nan", which the
  /// server reads back, instead of null (a setting a level-1 read-only user may
  /// not send).
  bool exact_floats = false;
};

struct JsonCompactAnswer {
  std::vector<std::pair<std::string, std::string>> columns;
  /// Owns the parsed text, so that big numbers keep their digits.
  std::shared_ptr<const support::json::Document> document;
  /// One entry per row: its array of values, or null for an element that is not one.
  std::vector<const domain::JsonValue*> rows;
};

Request build_request(const HttpConnection& connection, std::string_view sql, const std::optional<std::string>& format,
                      const std::optional<std::string>& query_id, const std::vector<RequestSetting>& settings);
/// QUERY_001 "ClickHouse error ({status}): {trimmed body}".
lib::AppError error_from_response(long status, std::string_view body);

std::string execute_text(const HttpConnection& connection, std::string_view sql,
                         const std::optional<std::string>& format, const std::optional<std::string>& query_id,
                         const AbortFlag& abort = nullptr);
/// The answer's bytes as the server sent them (a failure's text as lossy UTF-8).
std::string execute_raw(const HttpConnection& connection, std::string_view sql, const std::optional<std::string>& format,
                        const std::optional<std::string>& query_id, const AbortFlag& abort = nullptr);
void execute_discard(const HttpConnection& connection, std::string_view sql);
/// Runs a statement whose answer is not read and gives the rows the server says it
/// wrote (see written_rows).
std::uint64_t execute_counted(const HttpConnection& connection, std::string_view sql,
                              const std::optional<std::string>& query_id, const AbortFlag& abort = nullptr);
/// The written_rows of an answer's X-ClickHouse-Summary header (a JSON object whose
/// counts are decimal texts), or 0 without one that reads.
std::uint64_t written_rows(const HeaderMap& headers);
std::string query_text(const HttpConnection& connection, std::string_view sql, std::string_view format);
JsonCompactAnswer query_json_compact(const HttpConnection& connection, std::string_view sql,
                                     const std::optional<std::string>& query_id, const AbortFlag& abort = nullptr);
/// Reads a JSONCompact answer of any bytes: the strings of cells that are not UTF-8
/// come out mapped (see escape_raw_bytes); names and types as lossy text. An object
/// holding a key twice (a map's cell) keeps every member (ParseOptions::keep_repeated_keys).
JsonCompactAnswer parse_json_compact(std::string_view text);
/// The JSON text with every bare -0 (outside strings) written as kNegativeZeroMark,
/// which a JSON reader keeps as a negative zero (a -0 reads as the integer 0) and
/// the server never writes itself; nothing when it has none.
std::optional<std::string> negative_zeros_as_floats(std::string_view json);
inline constexpr std::string_view kNegativeZeroMark = "-0e0";

/// A count or size cell: a JSON integer, or a text of an optional sign and digits,
/// within the signed 64-bit range.
std::optional<std::int64_t> json_as_i64(const domain::JsonValue& cell);
/// The text of a number cell as the server wrote it.
std::string number_text(const support::json::Document* document, const domain::JsonValue& number);

/// True for an error body that refuses one of the stream settings.
bool is_settings_refusal(std::string_view body);

/// Collects the error text a 2xx stream turned into: at most 2047 bytes kept, at
/// most 2048 taken in; then the read ends with QUERY_001 "ClickHouse error: {}".
class ErrorTextGatherer {
 public:
  void feed(std::string_view bytes);
  [[noreturn]] void fail();

 private:
  void flush_line();
  std::string text_;
  std::string line_;
};

/// Reads JSONCompactEachRowWithNamesAndTypes as it arrives: names line, types line,
/// then one array per row. The handlers get the header once and every data line in
/// order; the row handler answers false for a line that is not one JSON array, and
/// the answer is then read as an error text.
class StreamReader {
 public:
  struct Handlers {
    std::function<void(std::vector<std::pair<std::string, std::string>>)> header;
    std::function<bool(std::string_view line)> row;
  };
  explicit StreamReader(Handlers handlers) : handlers_(std::move(handlers)) {}

  void feed(std::string_view chunk);
  /// Throws for an unfinished header or a gathered error text. True when the body
  /// held no names line at all.
  bool finish();

 private:
  void handle_line(std::string_view line);

  Handlers handlers_;
  std::string partial_;
  std::optional<std::vector<std::string>> names_;
  bool have_types_ = false;
  std::optional<ErrorTextGatherer> gatherer_;
};

}  // namespace quorvelin::providers::clickhouse

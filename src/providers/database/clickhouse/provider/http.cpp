#include "providers/database/clickhouse/provider/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <exception>

#include "providers/database/clickhouse/provider/utf8_text.h"
#include "providers/database/utils/old_tls_protocol.h"
#include "providers/database/utils/sql/sql_text.h"
#include "support/http_client.h"

namespace quorvelin::providers::clickhouse {

using lib::AppError;
using lib::ErrorCode;
namespace json = support::json;

namespace {

AppError query_error(std::string message) { return AppError(ErrorCode::QUERY_001, std::move(message)); }

constexpr long kStreamReadBytes = 256L * 1024;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// State of one transfer, reached from curl's callbacks.
struct Transfer {
  Response response;
  BodyConsumer* consumer = nullptr;
  bool head_seen = false;
  bool streaming = false;
  std::exception_ptr failure;
  const AbortFlag* abort = nullptr;
  CURL* handle = nullptr;
};

std::string lower(std::string_view s) { return sql_text::ascii_lower(s); }

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a 100 Continue head is followed by the real one
    return size * count;
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name = lower(sql_text::trim(line.substr(0, colon)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->response.headers[name] = std::string(value);
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (!t->head_seen) {
    t->head_seen = true;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->response.status);
    if (t->consumer != nullptr && t->response.status >= 200 && t->response.status <= 299) {
      t->streaming = true;
      try {
        t->consumer->head(t->response.status, t->response.headers);
      } catch (...) {
        t->failure = std::current_exception();
        return 0;
      }
    }
  }
  if (t->streaming) {
    try {
      t->consumer->chunk(std::string_view(data, n));
    } catch (...) {
      t->failure = std::current_exception();
      return 0;
    }
  } else {
    t->response.body.append(data, n);
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return (*t->abort && (*t->abort)->load()) ? 1 : 0;
}

}  // namespace

struct HttpClient::Share {
  CURLSH* handle = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Share*>(user)->locks[data].unlock(); }
};

HttpClient::HttpClient(std::optional<TlsTrust> trust)
    : share_(std::make_unique<Share>()), trust_(std::move(trust)) {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) {
    throw AppError(ErrorCode::CONN_001,
                   fmt::format("Failed to build ClickHouse HTTP client: {}", curl_easy_strerror(init)));
  }
  share_->handle = curl_share_init();
  if (share_->handle == nullptr) {
    throw AppError(ErrorCode::CONN_001, "Failed to build ClickHouse HTTP client: curl_share_init failed");
  }
  curl_share_setopt(share_->handle, CURLSHOPT_LOCKFUNC, &Share::lock);
  curl_share_setopt(share_->handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
  curl_share_setopt(share_->handle, CURLSHOPT_USERDATA, share_.get());
  curl_share_setopt(share_->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share_->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient() {
  if (share_->handle != nullptr) curl_share_cleanup(share_->handle);
}

Response HttpClient::perform(const Request& request) const { return run(request, nullptr); }

Response HttpClient::perform_streamed(const Request& request, BodyConsumer& consumer) const {
  return run(request, &consumer);
}

Response HttpClient::run(const Request& request, BodyConsumer* consumer) const {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw query_error("ClickHouse request failed: failed to create a curl handle");
  CURL* c = curl.get();
  Transfer t;
  t.consumer = consumer;
  t.handle = c;
  t.abort = &request.abort;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_SHARE, share_->handle);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (consumer != nullptr) {
    // A streamed body is scanned as it comes: larger reads mean fewer callbacks and
    // fewer lines cut between two of them.
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kStreamReadBytes);
  }
  if (request.connect_timeout) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout->count()));
  }
  if (request.timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  if (request.abort) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  }
  // Over HTTPS nothing older than TLS 1.2, as every other engine.
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (trust_) {
    // The connection's CA alone: the bytes our file check read, so a file swapped
    // after the check is never what curl trusts, and no system store beside it.
    curl_blob ca{const_cast<char*>(trust_->ca_pem.data()), trust_->ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, trust_->verify_host_name ? 2L : 0L);
  } else {
    // Debian's libcurl reads neither variable by itself.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
      curl_easy_setopt(c, CURLOPT_CAINFO, file);
    }
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
      curl_easy_setopt(c, CURLOPT_CAPATH, dir);
    }
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  add_header("Expect:");  // no 100-continue round trip for large statements
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(c);
  if (t.failure) std::rethrow_exception(t.failure);
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (error_buffer[0] != '\0') text += ": " + std::string(error_buffer);
    text = old_tls_protocol::named(text);
    if (rc == CURLE_ABORTED_BY_CALLBACK) text = "the request was cancelled";
    if (!t.head_seen && t.response.headers.empty()) throw query_error(fmt::format("ClickHouse request failed: {}", text));
    if (t.streaming) throw query_error(fmt::format("ClickHouse stream ended before the result was complete: {}", text));
    throw query_error(fmt::format("Failed to read ClickHouse response: {}", text));
  }
  if (!t.head_seen) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  if (consumer != nullptr && !t.streaming && t.response.status >= 200 && t.response.status <= 299) {
    // An empty 2xx body never reached the write callback: the consumer still hears it.
    consumer->head(t.response.status, t.response.headers);
  }
  return std::move(t.response);
}

Request build_request(const HttpConnection& connection, std::string_view sql, const std::optional<std::string>& format,
                      const std::optional<std::string>& query_id, const std::vector<RequestSetting>& settings) {
  Request request;
  std::vector<std::pair<std::string_view, std::string_view>> params;
  if (format) params.emplace_back("default_format", *format);
  if (connection.database) params.emplace_back("database", *connection.database);
  if (query_id) params.emplace_back("query_id", *query_id);
  bool names_readonly = false;
  for (const auto& s : settings) {
    params.emplace_back(s.name, s.value);
    names_readonly = names_readonly || s.name == "readonly";
  }
  if (connection.read_only && !names_readonly) params.emplace_back("readonly", "2");
  if (connection.exact_floats && format) params.emplace_back("output_format_json_quote_denormals", "1");
  request.url = connection.url;
  for (std::size_t i = 0; i < params.size(); ++i) {
    request.url += i == 0 ? "?" : "&";
    request.url += support::form_encode(params[i].first) + "=" + support::form_encode(params[i].second);
  }
  if (connection.user) request.headers.emplace_back("X-ClickHouse-User", *connection.user);
  if (connection.password) request.headers.emplace_back("X-ClickHouse-Key", *connection.password);
  request.body = std::string(sql);
  return request;
}

AppError error_from_response(long status, std::string_view body) {
  return query_error(fmt::format("ClickHouse error ({}): {}", status, sql_text::trim(body)));
}

namespace {
bool is_success(long status) { return status >= 200 && status <= 299; }

std::string run_text(const HttpConnection& connection, Request request) {
  Response response = connection.client->perform(request);
  std::string text = lossy_utf8(response.body);
  if (!is_success(response.status)) throw error_from_response(response.status, text);
  return text;
}
}  // namespace

std::string execute_text(const HttpConnection& connection, std::string_view sql,
                         const std::optional<std::string>& format, const std::optional<std::string>& query_id,
                         const AbortFlag& abort) {
  Request request = build_request(connection, sql, format, query_id, {});
  request.abort = abort;
  return run_text(connection, std::move(request));
}

void execute_discard(const HttpConnection& connection, std::string_view sql) {
  (void)execute_text(connection, sql, std::nullopt, std::nullopt);
}

std::uint64_t written_rows(const HeaderMap& headers) {
  auto it = headers.find("x-clickhouse-summary");
  if (it == headers.end()) return 0;
  try {
    json::Value summary = json::parse(it->second);
    if (!summary.is_object()) return 0;
    auto rows = summary.find("written_rows");
    if (rows == summary.end()) return 0;
    std::optional<std::int64_t> n = json_as_i64(*rows);
    return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

std::uint64_t execute_counted(const HttpConnection& connection, std::string_view sql,
                              const std::optional<std::string>& query_id, const AbortFlag& abort) {
  Request request = build_request(connection, sql, std::nullopt, query_id, {});
  request.abort = abort;
  Response response = connection.client->perform(request);
  if (!is_success(response.status)) throw error_from_response(response.status, lossy_utf8(response.body));
  return written_rows(response.headers);
}

std::string query_text(const HttpConnection& connection, std::string_view sql, std::string_view format) {
  return execute_text(connection, sql, std::string(format), std::nullopt);
}

std::string execute_raw(const HttpConnection& connection, std::string_view sql, const std::optional<std::string>& format,
                        const std::optional<std::string>& query_id, const AbortFlag& abort) {
  Request request = build_request(connection, sql, format, query_id, {});
  request.abort = abort;
  Response response = connection.client->perform(request);
  if (!is_success(response.status)) throw error_from_response(response.status, lossy_utf8(response.body));
  return std::move(response.body);
}

JsonCompactAnswer query_json_compact(const HttpConnection& connection, std::string_view sql,
                                     const std::optional<std::string>& query_id, const AbortFlag& abort) {
  // Read as bytes: a String cell that is not UTF-8 keeps them (see escape_raw_bytes).
  return parse_json_compact(execute_raw(connection, sql, std::string("JSONCompact"), query_id, abort));
}

std::optional<std::string> negative_zeros_as_floats(std::string_view json) {
  if (json.find("-0") == std::string_view::npos) return std::nullopt;
  auto ends_number = [&](std::size_t at) {
    if (at >= json.size()) return true;
    const char c = json[at];
    return c == ',' || c == ']' || c == '}' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
  };
  std::optional<std::string> out;
  std::size_t copied = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '-' && i + 1 < json.size() && json[i + 1] == '0' && ends_number(i + 2)) {
      if (!out) out.emplace();
      out->append(json.substr(copied, i + 2 - copied));
      out->append(std::string(kNegativeZeroMark).substr(2));
      copied = i + 2;
      ++i;
    }
  }
  if (out) out->append(json.substr(copied));
  return out;
}

namespace {
// A name or type read from an escaped answer, as text (bytes that are not UTF-8 shown replaced).
std::string display_text(const domain::JsonValue& string) {
  const auto& text = string.get_ref<const std::string&>();
  return holds_raw_bytes(text) ? lossy_utf8(raw_bytes_of(text)) : text;
}
}  // namespace

JsonCompactAnswer parse_json_compact(std::string_view text) {
  JsonCompactAnswer answer;
  if (sql_text::trim(text).empty()) return answer;
  std::shared_ptr<json::Document> document;
  std::optional<std::string> escaped = escape_raw_bytes(text);
  if (auto zeros = negative_zeros_as_floats(escaped ? std::string_view(*escaped) : text)) escaped = std::move(zeros);
  try {
    document = std::make_shared<json::Document>(
        json::parse_document(escaped ? std::string_view(*escaped) : text,
                             // A map may hold a key twice: its cell is then read as its pairs.
                             {.keep_number_lexemes = true, .keep_repeated_keys = true}));
  } catch (const std::exception& e) {
    throw query_error(fmt::format("Failed to parse ClickHouse JSONCompact response: {}", e.what()));
  }
  answer.document = document;
  const domain::JsonValue& root = document->root();
  if (!root.is_object()) return answer;
  if (auto meta = root.find("meta"); meta != root.end() && meta->is_array()) {
    for (const auto& element : *meta) {
      std::string name;
      std::string type = "String";
      if (element.is_object()) {
        if (auto n = element.find("name"); n != element.end() && n->is_string()) name = display_text(*n);
        if (auto ty = element.find("type"); ty != element.end() && ty->is_string()) type = display_text(*ty);
      }
      answer.columns.emplace_back(std::move(name), std::move(type));
    }
  }
  if (auto data = root.find("data"); data != root.end() && data->is_array()) {
    for (const auto& element : *data) answer.rows.push_back(element.is_array() ? &element : nullptr);
  }
  return answer;
}

std::optional<std::int64_t> json_as_i64(const domain::JsonValue& cell) {
  if (cell.is_number_unsigned()) {
    std::uint64_t v = cell.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (cell.is_number_integer()) return cell.get<std::int64_t>();
  if (!cell.is_string()) return std::nullopt;
  const std::string& s = cell.get_ref<const std::string&>();
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  // Accumulate as a negative number so that INT64_MIN fits.
  std::int64_t value = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    int digit = s[i] - '0';
    if (value < (INT64_MIN + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == INT64_MIN) return std::nullopt;
    return -value;
  }
  return value;
}

std::string number_text(const json::Document* document, const domain::JsonValue& number) {
  if (number.is_number_unsigned()) return std::to_string(number.get<std::uint64_t>());
  if (number.is_number_integer()) return std::to_string(number.get<std::int64_t>());
  if (document != nullptr) {
    if (auto lexeme = document->number_lexeme(number)) return std::string(*lexeme);
  }
  return number.dump();
}

bool is_settings_refusal(std::string_view body) {
  bool coded = body.find("Code: 164.") != std::string_view::npos || body.find("Code: 452.") != std::string_view::npos ||
               body.find("Code: 115.") != std::string_view::npos;
  if (!coded) return false;
  for (std::string_view name :
       {"http_write_exception_in_output_format", "readonly", "cancel_http_readonly_queries_on_client_close"}) {
    if (body.find(fmt::format("'{}'", name)) != std::string_view::npos) return true;
    if (body.find(fmt::format("Setting {} ", name)) != std::string_view::npos) return true;
    if (name.find('_') != std::string_view::npos && body.find(name) != std::string_view::npos) return true;
  }
  return false;
}

// ---------------------------------------------------------------- stream reading

namespace {
constexpr std::size_t kErrorTextMax = 2047;
constexpr std::size_t kErrorBytesMax = 2048;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
}  // namespace

void ErrorTextGatherer::flush_line() {
  std::string line = lossy_utf8(line_);
  line_.clear();
  std::string_view trimmed = sql_text::trim(line);
  if (trimmed.empty() || trimmed.starts_with("__exception__")) return;
  if (!text_.empty()) text_ += ' ';
  text_ += trimmed;
  text_ = std::string(cut_at_boundary(text_, kErrorTextMax));
}

void ErrorTextGatherer::feed(std::string_view bytes) {
  for (char c : bytes) {
    if (text_.size() + line_.size() >= kErrorBytesMax) fail();
    if (c == '\n') {
      flush_line();
    } else {
      line_.push_back(c);
    }
  }
  if (text_.size() + line_.size() >= kErrorBytesMax) fail();
}

void ErrorTextGatherer::fail() {
  flush_line();
  throw query_error(fmt::format("ClickHouse error: {}", sql_text::trim(text_)));
}

void StreamReader::feed(std::string_view chunk) {
  if (gatherer_) {
    gatherer_->feed(chunk);
    return;
  }
  std::size_t start = 0;
  if (!partial_.empty()) {
    std::size_t nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      partial_.append(chunk);
      start = chunk.size();
    } else {
      partial_.append(chunk.substr(0, nl));
      std::string line = std::move(partial_);
      partial_.clear();
      handle_line(line);
      start = nl + 1;
    }
  }
  while (start < chunk.size()) {
    if (gatherer_) {
      gatherer_->feed(chunk.substr(start));
      return;
    }
    std::size_t nl = chunk.find('\n', start);
    if (nl == std::string_view::npos) {
      partial_.append(chunk.substr(start));
      break;
    }
    handle_line(chunk.substr(start, nl - start));
    start = nl + 1;
  }
  if (partial_.empty()) return;
  if (gatherer_) {
    gatherer_->feed(partial_);
    partial_.clear();
    return;
  }
  std::size_t first = 0;
  while (first < partial_.size() && is_json_space(partial_[first])) ++first;
  if (first < partial_.size() && partial_[first] != '[') {
    // The answer turned into an error text part-way through a line.
    gatherer_.emplace();
    std::string held = std::move(partial_);
    partial_.clear();
    gatherer_->feed(held);
  }
}

void StreamReader::handle_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (gatherer_) {
    gatherer_->feed(line);
    gatherer_->feed("\n");
    return;
  }
  if (sql_text::trim(line).empty()) return;
  auto start_gathering = [&] {
    gatherer_.emplace();
    gatherer_->feed(line);
    gatherer_->feed("\n");
  };
  auto string_array = [&]() -> std::optional<std::vector<std::string>> {
    try {
      const std::optional<std::string> escaped = escape_raw_bytes(line);
      json::Value v = json::parse(escaped ? std::string_view(*escaped) : line);
      if (!v.is_array()) return std::nullopt;
      std::vector<std::string> out;
      for (const auto& e : v) {
        if (!e.is_string()) return std::nullopt;
        out.push_back(display_text(e));
      }
      return out;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  if (!names_) {
    names_ = string_array();
    if (!names_) start_gathering();
    return;
  }
  if (!have_types_) {
    auto types = string_array();
    if (!types) {
      start_gathering();
      return;
    }
    have_types_ = true;
    std::vector<std::pair<std::string, std::string>> header;
    for (std::size_t i = 0; i < names_->size() && i < types->size(); ++i) header.emplace_back((*names_)[i], (*types)[i]);
    handlers_.header(std::move(header));
    return;
  }
  if (!handlers_.row(line)) start_gathering();
}

bool StreamReader::finish() {
  if (!partial_.empty()) {
    std::string line = std::move(partial_);
    partial_.clear();
    handle_line(line);
  }
  if (gatherer_) gatherer_->fail();
  if (!names_) return true;
  if (!have_types_) throw query_error("ClickHouse stream ended inside its header (column types missing)");
  return false;
}

}  // namespace quorvelin::providers::clickhouse

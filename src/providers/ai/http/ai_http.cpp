/*
 * Carries the HTTP traffic of the AI providers on libcurl and holds the text and JSON helpers they
 * share. HttpClient::send and HttpClient::stream both run perform, which drives one transfer on
 * the calling thread and passes curl's callbacks a Transfer with the state of that request. For
 * streams, stream_lines puts a LineReader between the raw body pieces and the caller, so lines
 * arrive whole, trimmed and as valid UTF-8. Transport failures start as TransportError and are
 * turned into AppError by send_or_fail and stream_lines. HTTP error statuses are not exceptions at
 * the transport level, so callers of send_or_fail must check the status themselves.
 */
#include "providers/ai/http/ai_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "base/crypto/secure_random.h"
#include "support/json/writer.h"

namespace quorvelin::providers::ai {

namespace {

using Clock = std::chrono::steady_clock;

// Global curl setup has to run once, before any handle exists. With call_once, threads making
// their first requests together wait until it is done.
std::once_flag g_curl_once;
void init_curl() {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Header names are case-insensitive in HTTP. The size test comes first because std::equal takes
// its length from a alone, and the casts matter because tolower is undefined for negative char
// values.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A header that would split into two on the wire is refused before anything is
// sent; the value is never echoed, since it is usually a key.
void check_header(const Header& h) {
  // The length 3 is explicit so that the NUL is part of the set; a plain C string would end before
  // it.
  auto bad = [](std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; };
  // A colon inside the name is refused too, since the receiver would take the text after it as
  // part of the value.
  if (h.name.empty() || bad(h.name) || h.name.find(':') != std::string::npos)
    throw TransportError(TransportErrorKind::Other, "builder error: invalid header name");
  if (bad(h.value))
    throw TransportError(TransportErrorKind::Other, "builder error: invalid header value for `" + h.name + "`");
}

// Sorts curl's codes into the kinds that describe_request_error words differently. Name lookup,
// proxy and TLS setup problems count as Connect, because no request got through.
TransportErrorKind classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return TransportErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return TransportErrorKind::Connect;
    default:
      return TransportErrorKind::Other;
  }
}

std::string remove_all(std::string text, const std::string& what) {
  // An empty pattern is found at every position and erases nothing, so the loop below would never
  // end.
  if (what.empty()) return text;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos)) text.erase(pos, what.size());
  return text;
}

// State of one request, shared by perform, the curl callbacks and the cancel hook. It lives on
// perform's stack, and curl holds a raw pointer to it.
struct Transfer {
  const runtime::CancellationToken* cancel = nullptr;
  const std::function<BodyMode(long)>* on_status = nullptr;
  const std::function<bool(std::string_view)>* on_data = nullptr;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // Held while a callback of the caller runs, and by the cancel hook: once cancel()
  // returns no callback is running and none will start.
  std::recursive_mutex gate;
  // Set by the cancel hook under gate; the callbacks test it under the same lock before they call
  // into the caller's code.
  bool closed = false;
  bool head_seen = false;
  bool stopped = false;  // on_data asked to stop
  BodyMode mode = BodyMode::Collect;
  long status = 0;
  std::string collected;
  // Refreshed by every header line and body piece; perform measures the read timeout from here.
  Clock::time_point last_activity = Clock::now();
  // An exception must not travel through curl's C frames, so the callbacks store it here and
  // return 0 to abort the transfer.
  std::exception_ptr callback_failure;  // rethrown once curl has unwound
};

long current_status(CURL* easy) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// curl calls this once per header line, and the blank line marks the end of a head. Only then is
// the status final, so on_status runs at that point and chooses the mode before any body byte
// arrives. Returning less than len makes curl abort the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * n;
  t.last_activity = Clock::now();
  std::string_view line(data, len);
  if (line == "\r\n" || line == "\n") {
    long status = current_status(t.easy);
    if (status >= 200 || status == 0) {  // 1xx interim heads are followed by the real one
      std::lock_guard lock(t.gate);
      if (t.closed) return 0;
      t.status = status;
      t.head_seen = true;
      try {
        t.mode = t.on_status != nullptr && *t.on_status ? (*t.on_status)(status) : BodyMode::Collect;
      } catch (...) {
        t.callback_failure = std::current_exception();
        return 0;
      }
    }
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * n;
  t.last_activity = Clock::now();
  // Collecting runs none of the caller's code, so it needs no lock.
  if (t.mode == BodyMode::Collect) {
    t.collected.append(data, len);
    return len;
  }
  std::lock_guard lock(t.gate);
  if (t.closed) return 0;
  try {
    // on_data is set whenever the mode is Deliver, because only on_status can choose that mode and
    // HttpClient::stream passes both together.
    if (!(*t.on_data)(std::string_view(data, len))) {
      t.stopped = true;
      return 0;
    }
  } catch (...) {
    t.callback_failure = std::current_exception();
    return 0;
  }
  return len;
}

// Owns the easy handle, the multi handle and the header list, so that every exit from perform,
// including a throw, releases them.
class EasyHandle {
 public:
  EasyHandle() : easy_(curl_easy_init()), multi_(curl_multi_init()) {
    if (easy_ == nullptr || multi_ == nullptr) throw TransportError(TransportErrorKind::Other, "curl initialisation failed");
  }
  ~EasyHandle() {
    // The easy handle must leave the multi handle before either of the two is cleaned up.
    if (added_) curl_multi_remove_handle(multi_, easy_);
    if (headers_ != nullptr) curl_slist_free_all(headers_);
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
  }
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;

  CURL* easy() const { return easy_; }
  CURLM* multi() const { return multi_; }
  void set_headers(curl_slist* list) { headers_ = list; }
  void add() {
    curl_multi_add_handle(multi_, easy_);
    added_ = true;
  }

 private:
  CURL* easy_;
  CURLM* multi_;
  curl_slist* headers_ = nullptr;
  bool added_ = false;
};

// Runs one request to its end and blocks meanwhile. With null callbacks the whole body is
// collected; otherwise on_status decides between collecting and delivering. Any HTTP status is a
// normal return. TransportError covers refused headers, cancellation, timeouts and curl failures,
// and exceptions from the callbacks come out unchanged.
HttpResponse perform(const HttpClientConfig& config, const HttpRequest& request,
                     const runtime::CancellationToken& cancel, const std::function<BodyMode(long)>* on_status,
                     const std::function<bool(std::string_view)>* on_data) {
  init_curl();
  // Stops an already cancelled request before anything is built or sent.
  if (cancel.is_cancelled()) throw TransportError(TransportErrorKind::Cancelled, "request cancelled");

  // The request's own headers in their order, then the client's defaults it did
  // not name; no "Expect:" and no "Accept: */*" of curl's own.
  Headers headers = request.headers;
  for (const auto& d : config.default_headers) {
    bool named = std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return same_name(h.name, d.name); });
    if (!named) headers.push_back(d);
  }
  if (request.body && std::none_of(headers.begin(), headers.end(),
                                   [](const Header& h) { return same_name(h.name, "Content-Type"); }))
    headers.push_back({"Content-Type", "application/json"});
  // Checked after merging, so that default headers pass the same test as the request's own.
  for (const auto& h : headers) check_header(h);

  EasyHandle handle;
  CURL* easy = handle.easy();
  curl_slist* list = nullptr;
  for (const auto& h : headers) {
    // curl treats "Name:" without a value as an order to remove that header. The form "Name;" is
    // its way to send one with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    list = curl_slist_append(list, line.c_str());
  }
  // A name with a colon and no value suppresses the header curl would add by itself.
  list = curl_slist_append(list, "Expect:");
  if (std::none_of(headers.begin(), headers.end(), [](const Header& h) { return same_name(h.name, "Accept"); }))
    list = curl_slist_append(list, "Accept:");
  // From here the handle frees the list, which has to stay alive for as long as the transfer uses
  // it.
  handle.set_headers(list);

  Transfer t;
  t.cancel = &cancel;
  t.on_status = on_status;
  t.on_data = on_data;
  t.easy = easy;
  t.multi = handle.multi();

  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which would be unsound in a program with
  // several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout.count()));
  // Limits the entire transfer. Without it a long stream may run on for as long as data keeps
  // arriving within the read limit.
  if (request.timeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0') curl_easy_setopt(easy, CURLOPT_CAINFO, ca);
  if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // curl reads the body in place: it must outlive the transfer, so no temporary.
    static const std::string kNoBody;
    const std::string& body = request.body ? *request.body : kNoBody;
    // The size is given explicitly because curl would otherwise measure the body with strlen and
    // stop at a NUL byte.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  } else if (request.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  handle.add();
  CURLM* multi = handle.multi();
  // The hook may run on another thread. It takes gate, so it waits for a running callback to
  // finish, and the wakeup then ends a blocked poll at once. The gate is recursive so that a
  // callback which itself triggers the hook does not deadlock. curl_multi_wakeup is the multi call
  // that curl allows from other threads.
  auto wake = cancel.on_cancel([&t, multi] {
    std::lock_guard lock(t.gate);
    t.closed = true;
    curl_multi_wakeup(multi);
  });

  std::optional<CURLcode> result;
  bool read_timed_out = false;
  const auto read_limit = config.read_timeout;
  t.last_activity = Clock::now();
  // Each round lets curl do what it can without blocking, then checks for completion, cancellation
  // and silence, and finally waits. Leaving without a result happens only after cancellation or a
  // read timeout, and both have to throw below before result is dereferenced.
  while (!result) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) throw TransportError(TransportErrorKind::Other, curl_multi_strerror(mc));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
    if (result) break;
    {
      std::lock_guard lock(t.gate);
      if (t.closed) break;
    }
    // Measures the gap since the last received data, not the total time. A limit of zero turns the
    // check off.
    if (read_limit.count() > 0 && Clock::now() - t.last_activity > read_limit) {
      read_timed_out = true;
      break;
    }
    // Returns early on socket activity or a wakeup. The 200 ms cap makes the silence check run
    // even when nothing happens, so a timeout is noticed at most about that much late.
    curl_multi_poll(multi, nullptr, 0, 200, nullptr);
  }
  // The hook refers to t and multi, so it is removed while both still exist.
  wake.reset();

  // The order matters: an aborted callback also leaves a curl write error, and the caller's own
  // exception has to win over that.
  if (t.callback_failure) std::rethrow_exception(t.callback_failure);
  if (cancel.is_cancelled()) throw TransportError(TransportErrorKind::Cancelled, "request cancelled");
  if (read_timed_out)
    throw TransportError(TransportErrorKind::Timeout,
                         "operation timed out: no data received for " + std::to_string(read_limit.count() / 1000) + " s");
  // When on_data asks to stop, curl reports a write error because the callback returned 0. That
  // case is a normal end, not a failure.
  if (*result != CURLE_OK && !(t.stopped && *result == CURLE_WRITE_ERROR)) {
    std::string text = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(*result);
    // curl may quote the request URL in its message; it is cut out before the text goes into the
    // exception.
    text = remove_all(text, request.url);
    throw TransportError(classify(*result), text);
  }
  HttpResponse response;
  response.status = t.head_seen ? t.status : current_status(easy);
  response.body = std::move(t.collected);
  return response;
}

// Searched linearly by status_text, so the order of entries is free. The size has to match the
// list: more entries fail to compile, and a larger size would add entries with code 0 and a null
// phrase.
constexpr std::array<std::pair<long, const char*>, 62> kReasons{{
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
    {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
    {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
    {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
    {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
    {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
    {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
    {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
    {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
    {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
    {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
    {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
    {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
    {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"}, {425, "Too Early"},
}};

// The code points with Unicode's White_Space property. The zero width space U+200B is not one of
// them and is therefore not trimmed.
bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the valid UTF-8 sequence starting at `s` (0 when invalid), or -1 when
// the bytes end before a so far valid sequence is complete.
int sequence_length(const unsigned char* s, std::size_t avail) {
  unsigned char c = s[0];
  int need;
  // These bounds apply to the second byte only. They exclude overlong forms after E0 and F0,
  // surrogates after ED, and values above U+10FFFF after F4.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) { need = 2; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) need = 2;
  else if (c == 0xED) { need = 2; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) need = 2;
  else if (c == 0xF0) { need = 3; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else if (c == 0xF4) { need = 3; hi = 0x8F; }
  else return 0;
  for (int i = 1; i <= need; ++i) {
    // Reached only while all earlier bytes fit. E2 82 with two bytes available gives -1, whereas
    // E2 41 has already failed at the second byte and gives 0.
    if (static_cast<std::size_t>(i) >= avail) return -1;
    unsigned char b = s[i];
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
  }
  return need + 1;
}

// Decodes one code point at `s` known to be valid UTF-8 of length `len`.
char32_t decode(const unsigned char* s, int len) {
  if (len == 1) return s[0];
  if (len == 2) return ((s[0] & 0x1F) << 6) | (s[1] & 0x3F);
  // For E2 82 AC this is 0x2000 | 0x80 | 0x2C, which is U+20AC.
  if (len == 3) return ((s[0] & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F);
  return ((s[0] & 0x07) << 18) | ((s[1] & 0x3F) << 12) | ((s[2] & 0x3F) << 6) | (s[3] & 0x3F);
}

}  // namespace

HttpClient::HttpClient(HttpClientConfig config) : config_(std::move(config)) {}

HttpResponse HttpClient::send(const HttpRequest& request, const runtime::CancellationToken& cancel) const {
  return perform(config_, request, cancel, nullptr, nullptr);
}

// A body delivered to on_data is not in the returned response; one collected on the word of
// on_status is. If on_data returns false, the call ends early and still returns normally.
HttpResponse HttpClient::stream(const HttpRequest& request, const runtime::CancellationToken& cancel,
                                const std::function<BodyMode(long status)>& on_status,
                                const std::function<bool(std::string_view data)>& on_data) const {
  return perform(config_, request, cancel, &on_status, &on_data);
}

// " host/v1// " becomes "host/v1", so callers can append paths that start with a slash. Input with
// nothing but slashes and white space gives nullopt.
std::optional<std::string> normalize_base_url(std::string_view text) {
  std::string_view t = trim_white_space(text);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

SharedHttpClient build_http_client(std::chrono::milliseconds connect, std::chrono::milliseconds read,
                                   Headers default_headers) {
  HttpClientConfig config;
  config.connect_timeout = connect;
  config.read_timeout = read;
  // If a name occurs twice, ignoring case, the later value wins but keeps the position and
  // spelling of the first, so no default header is sent twice.
  for (auto& h : default_headers) {
    auto same = std::find_if(config.default_headers.begin(), config.default_headers.end(),
                             [&](const Header& d) { return same_name(d.name, h.name); });
    if (same != config.default_headers.end()) same->value = std::move(h.value);
    else config.default_headers.push_back(std::move(h));
  }
  return std::make_shared<const HttpClient>(std::move(config));
}

std::string describe_request_error(const TransportError& error) {
  switch (error.kind()) {
    case TransportErrorKind::Timeout:
      return std::string("Timed out: ") + error.what();
    case TransportErrorKind::Connect:
      return std::string("Could not connect: ") + error.what();
    default:
      return error.what();
  }
}

std::string status_text(long status) {
  for (const auto& [code, phrase] : kReasons)
    if (code == status) return std::to_string(status) + " " + phrase;
  return std::to_string(status) + " <unknown status code>";
}

// Translates only transport failures, under the error code the caller chose. A reply with status
// 500 is returned like any other.
HttpResponse send_or_fail(const HttpClient& client, const HttpRequest& request,
                          const runtime::CancellationToken& cancel, lib::ErrorCode code) {
  try {
    return client.send(request, cancel);
  } catch (const TransportError& e) {
    throw lib::AppError(code, describe_request_error(e));
  }
}

Json read_json_reply(const HttpResponse& response) {
  try {
    return support::json::parse(response.body);
  } catch (const std::exception& e) {
    throw lib::AppError(lib::ErrorCode::AI_003, std::string("error decoding response body: ") + e.what());
  }
}

// Turns the outcome of send into a result instead of letting standard exceptions escape. The
// elapsed time counts from the caller's start, so work done before send is included, and it is
// taken before the reply is examined.
domain::assistant::ProviderTestResult test_result_from_response(const std::function<HttpResponse()>& send,
                                                                runtime::SteadyTime started,
                                                                const runtime::Clock& clock) {
  domain::assistant::ProviderTestResult result;
  std::optional<HttpResponse> response;
  std::optional<std::string> failure;
  try {
    response = send();
  } catch (const TransportError& e) {
    failure = describe_request_error(e);
  } catch (const lib::AppError& e) {
    failure = e.message();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  auto elapsed = clock.steady_now() - started;
  result.response_time_ms =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  if (failure) {
    result.error = std::move(failure);
    return result;
  }
  if (response->status >= 200 && response->status <= 299) {
    result.success = true;
    return result;
  }
  std::string text;
  // Replacing invalid bytes here is what allows the cut below to trust each lead byte for the
  // length of its character.
  append_lossy_utf8(text, response->body, false);
  std::string message = "HTTP " + status_text(response->status) + ": " + text;
  // Cut to 200 characters, not bytes.
  std::size_t chars = 0, i = 0;
  // Steps over whole characters by their lead byte: C3 advances two bytes, E2 three. The prefix
  // "HTTP 404 Not Found: " takes 20 of the 200 characters and leaves 180 for the body.
  while (i < message.size() && chars < 200) {
    auto c = static_cast<unsigned char>(message[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  message.resize(std::min(i, message.size()));
  result.error = std::move(message);
  return result;
}

// Returns a view into the same memory, so the result is valid only as long as the input. Invalid
// UTF-8 is not white space and stops the trimming on either side.
std::string_view trim_white_space(std::string_view text) {
  auto is_ws_at_front = [](std::string_view s, std::size_t& len) {
    auto p = reinterpret_cast<const unsigned char*>(s.data());
    int n = sequence_length(p, s.size());
    if (n <= 0) return false;
    len = static_cast<std::size_t>(n);
    return is_white(decode(p, n));
  };
  std::size_t len = 0;
  while (!text.empty() && is_ws_at_front(text, len)) text.remove_prefix(len);
  while (!text.empty()) {
    // Step back to the start of the last code point.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) --start;
    std::string_view last = text.substr(start);
    std::size_t n = 0;
    // The decoded character must fill the whole slice; otherwise the step back did not land on one
    // complete code point and the end stays untouched.
    if (is_ws_at_front(last, n) && n == last.size()) text.remove_suffix(last.size());
    else break;
  }
  return text;
}

// Appends bytes to out with each invalid sequence replaced by U+FFFD. With keep_tail, a sequence
// cut off at the end is not appended; its length is returned so that the caller can complete it
// later. Otherwise the cut sequence is replaced as well and the result is 0.
std::size_t append_lossy_utf8(std::string& out, std::string_view bytes, bool keep_tail) {
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size(), i = 0, run = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    int len = sequence_length(p + i, n - i);
    if (len > 0) {
      i += static_cast<std::size_t>(len);
      continue;
    }
    // run marks the first byte not yet copied; the valid stretch before the bad sequence is copied
    // in one go.
    out.append(bytes.data() + run, i - run);
    if (len < 0) {
      if (keep_tail) return n - i;
      out.append("\xEF\xBF\xBD");
      return 0;
    }
    // One mark stands for the longest prefix that could still have become valid. F0 9F 41 gives
    // one mark and then "A", because F0 9F was a good start. C0 80 gives two marks, since C0 can
    // never begin a sequence.
    out.append("\xEF\xBF\xBD");
    // Skip the maximal prefix of a sequence that turned out invalid.
    std::size_t skip = 1;
    while (i + skip < n && skip < 4 && (p[i + skip] & 0xC0) == 0x80 && sequence_length(p + i, skip + 1) == -1) ++skip;
    i += skip;
    run = i;
  }
  out.append(bytes.data() + run, n - run);
  return 0;
}

// Takes pieces cut at any byte and passes on complete lines. carry_ keeps a UTF-8 sequence split
// between pieces, buffer_ the decoded text of the unfinished line, and scanned_ how much of it is
// known to have no newline. The view given to on_line points into buffer_ and must not be kept
// after the call.
bool LineReader::feed(std::string_view bytes, const std::function<bool(std::string_view line)>& on_line) {
  if (!carry_.empty()) {
    // Complete the sequence split at the end of the previous piece.
    std::size_t k = 0;
    auto state = [&] {
      return sequence_length(reinterpret_cast<const unsigned char*>(carry_.data()), carry_.size());
    };
    while (k < bytes.size() && state() == -1) carry_.push_back(bytes[k++]);
    if (state() == -1) return true;  // still incomplete: the whole piece is carried
    // The carried bytes are now either complete or proven invalid. After E2 the byte "a" gives a
    // replacement mark followed by "a", so the byte that broke the sequence is not lost.
    append_lossy_utf8(buffer_, carry_, false);
    carry_.clear();
    bytes.remove_prefix(k);
  }
  std::size_t tail = append_lossy_utf8(buffer_, bytes, true);
  if (tail > 0) carry_.assign(bytes.substr(bytes.size() - tail));
  std::size_t start = 0;
  for (;;) {
    // Starting at scanned_ avoids searching the old part of a long line again with every new
    // piece.
    auto nl = buffer_.find('\n', std::max(start, scanned_));
    if (nl == std::string::npos) break;
    std::string_view line = trim_white_space(std::string_view(buffer_).substr(start, nl - start));
    start = nl + 1;
    scanned_ = start;
    // Blank lines, such as the separators between server-sent events, are dropped, so on_line can
    // rely on at least one character.
    if (!line.empty() && !on_line(line)) {
      buffer_.clear();
      scanned_ = 0;
      return false;
    }
  }
  buffer_.erase(0, start);
  scanned_ = buffer_.size();
  // Checked after the finished lines are removed, so it limits the pending line. The exception
  // passes through on_body and perform and becomes AI_005 in stream_lines.
  if (buffer_.size() > kMaxLine) throw std::length_error("stream line longer than 32 MiB");
  return true;
}

// Delivers lines only for 2xx replies. Exceptions from on_line other than the two caught types
// reach the caller unchanged, and a false from on_line ends the call without an error.
void stream_lines(const HttpClient& client, const HttpRequest& request, const runtime::CancellationToken& cancel,
                  const std::function<bool(std::string_view line)>& on_line) {
  LineReader reader;
  bool ok = false;
  HttpResponse response;
  try {
    response = client.stream(
        request, cancel,
        [&](long status) {
          ok = status >= 200 && status <= 299;
          // An error body is collected instead of parsed as lines, so that the message below can
          // quote it.
          return ok ? BodyMode::Deliver : BodyMode::Collect;
        },
        [&](std::string_view data) { return reader.feed(data, on_line); });
  } catch (const TransportError& e) {
    throw lib::AppError(lib::ErrorCode::AI_005, describe_request_error(e));
  } catch (const std::length_error& e) {
    throw lib::AppError(lib::ErrorCode::AI_005, e.what());
  }
  if (!ok) {
    std::string text;
    append_lossy_utf8(text, response.body, false);
    throw lib::AppError(lib::ErrorCode::AI_005, "Stream request failed: " + text);
  }
}

std::string body_text(const HttpResponse& response) {
  std::string text;
  append_lossy_utf8(text, response.body, false);
  return text;
}

// Malformed JSON gives nullopt instead of an exception, which lets a stream reader skip a single
// bad payload.
std::optional<Json> parse_payload(std::string_view text) {
  try {
    return support::json::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A missing, negative, fractional or non-numeric count is read as 0, so absent usage fields need
// no check by the caller.
std::uint32_t count_u32(const Json* value) {
  if (value == nullptr) return 0;
  if (value->is_number_unsigned()) return static_cast<std::uint32_t>(value->get<std::uint64_t>());
  if (value->is_number_integer()) {
    auto v = value->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
  }
  return 0;
}

// Gives null for a missing key and also when object is not an object at all, so lookups can be
// chained on untrusted shapes. The pointer refers into object and is valid only while that lives
// unchanged.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Twelve random bytes become 24 hex digits after "call_", 29 characters in all; the byte 0x3F adds
// "3f".
std::string generate_tool_call_id() {
  std::array<std::uint8_t, 12> bytes{};
  lib::fill_secure_random(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "call_";
  for (auto b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0xF]);
  }
  return id;
}

std::string compact(const Json& value) { return support::json::write(value); }

}  // namespace quorvelin::providers::ai

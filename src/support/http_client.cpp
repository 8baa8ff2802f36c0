/*
 * Sends one blocking GET or POST per call through libcurl, and encodes form values. Both request
 * methods end in perform, which gathers the body through write_body into a Sink and returns it
 * with the status, or throws HttpTransportError. An HTTP status such as 404 is an ordinary
 * response, not an exception.
 */
#include "support/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace quorvelin::support {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Sink {
  std::string body;
  std::size_t limit;
  bool overflow = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  // A body of exactly `limit` bytes still passes: with a limit of 10 and 6 held, 4 more fit and 5
  // do not. Returning 0 for a non-empty block makes libcurl abort the transfer.
  if (sink->body.size() + n > sink->limit) {
    sink->overflow = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

// At the first request rather than when a client is built: start-up builds
// several clients that may never send anything. libcurl's global init is
// thread-safe from 7.84 (CURL_VERSION_THREADSAFE), and once-only here.
void global_init() {
  static std::once_flag once;
  // Kept between calls, so a failed initialisation is thrown again at each request and not
  // retried.
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) throw HttpTransportError(curl_easy_strerror(code));
}

}  // namespace

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

// The null pointer selects GET; an empty body string would still be a POST.
HttpResponse HttpClient::get(const std::string& url) const { return perform(url, nullptr); }

HttpResponse HttpClient::post_json(const std::string& url, const std::string& body) const {
  return perform(url, &body);
}

HttpResponse HttpClient::perform(const std::string& url, const std::string* post_body) const {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw HttpTransportError("failed to create a curl handle");
  char error_buffer[CURL_ERROR_SIZE] = {0};
  Sink sink{{}, options_.max_body_bytes};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for time-outs, which would be unsafe with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, options_.timeout_ms);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (!options_.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
  // libcurl copies neither this list nor the POST body, so both must live until the transfer ends.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  if (post_body != nullptr) {
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // Tested first, because libcurl itself would report only a write error.
    if (sink.overflow) throw HttpTransportError("response body larger than " + std::to_string(sink.limit) + " bytes");
    std::string text = curl_easy_strerror(rc);
    if (error_buffer[0] != '\0') text += ": " + std::string(error_buffer);
    throw HttpTransportError(text);
  }
  HttpResponse response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(sink.body);
  return response;
}

std::string form_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so bytes from 0x80 up give a valid index into `hex`. For example "a b&" becomes
  // "a+b%26", and the UTF-8 bytes C3 A9 become "%C3%A9".
  for (unsigned char ch : text) {
    bool keep = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '*' ||
                ch == '-' || ch == '.' || ch == '_';
    if (keep) {
      out.push_back(static_cast<char>(ch));
    } else if (ch == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[ch >> 4]);
      out.push_back(hex[ch & 0xF]);
    }
  }
  return out;
}

}  // namespace quorvelin::support

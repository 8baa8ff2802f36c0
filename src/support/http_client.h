// HttpClient: a small blocking HTTP client over libcurl for the maker's services.
//
// Redirects are never followed and every request has a connect and a whole-request
// time-out. One object may be shared by any number of threads: each request uses
// its own curl handle. Transport failures (refused, name resolution, TLS, time-out,
// oversized body) throw HttpTransportError carrying libcurl's description.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvelin::support {

class HttpTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

struct HttpClientOptions {
  long connect_timeout_ms = 5000;
  long timeout_ms = 15000;
  std::string user_agent;
  /// Bodies larger than this are a transport failure, not an answer.
  std::size_t max_body_bytes = 1 << 20;
};

class HttpClient {
 public:
  /// Throws HttpTransportError when libcurl cannot be initialised.
  explicit HttpClient(HttpClientOptions options);

  HttpResponse get(const std::string& url) const;
  HttpResponse post_json(const std::string& url, const std::string& body) const;

 private:
  HttpResponse perform(const std::string& url, const std::string* post_body) const;
  HttpClientOptions options_;
};

/// application/x-www-form-urlencoded form of one value: blank as "+", other
/// bytes outside A-Z a-z 0-9 * - . _ as %XX.
std::string form_encode(std::string_view text);

}  // namespace quorvelin::support

// A raw HTTP client for endpoint tests: the bytes written are exactly what the
// server reads, so malformed or hostile requests can be sent as they are.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <nlohmann/json.hpp>

namespace quorvelin::testing {

struct RawAnswer {
  unsigned status = 0;
  boost::beast::http::fields headers;
  std::string body;
  nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body); }
};

class RawHttpClient {
 public:
  /// Connects at once; throws boost::system::system_error when refused.
  explicit RawHttpClient(std::uint16_t port, const char* address = "127.0.0.1");
  void send(std::string_view bytes);
  /// Reads one answer; throws when the server closes first. An answer to HEAD has
  /// no body whatever its Content-Length says.
  RawAnswer read(bool to_head = false);
  RawAnswer roundtrip(std::string_view bytes, bool to_head = false);
  /// True when the server closed the connection with nothing more to read.
  bool closed_by_server();
  /// Raw bytes as they arrive (an open event stream), until `marker` has been
  /// seen, the server closes, or `timeout` passes; all bytes read so far.
  std::string read_until(std::string_view marker, std::chrono::milliseconds timeout);
  /// Whether the last read_until saw the server close the connection.
  bool saw_close() const { return saw_close_; }
  /// Closes this side at once (a client that hangs up).
  void hang_up();

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::string raw_;
  bool saw_close_ = false;
};

}  // namespace quorvelin::testing

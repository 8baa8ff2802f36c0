/*
 * Speaks HTTP over one blocking TCP socket: requests go out byte for byte, and answers come back
 * either parsed by Beast or as raw text. Both ways of reading share buffer_, because parsing one
 * answer may pull in bytes that follow it. read_until therefore drains buffer_ into raw_ before it
 * touches the socket.
 */
#include "support/raw_http_client.h"

#include <poll.h>

#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

namespace quorvelin::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;

RawHttpClient::RawHttpClient(std::uint16_t port, const char* address) : socket_(ioc_) {
  socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address(address), port));
}

void RawHttpClient::send(std::string_view bytes) {
  asio::write(socket_, asio::buffer(bytes.data(), bytes.size()));
}

RawAnswer RawHttpClient::read(bool to_head) {
  http::response_parser<http::string_body> parser;
  // A HEAD answer may announce a Content-Length yet sends no body, so without skip the parser
  // would wait for bytes that never come.
  parser.skip(to_head);
  parser.body_limit(16 * 1024 * 1024);
  http::read(socket_, buffer_, parser);
  auto res = parser.release();
  RawAnswer a;
  a.status = res.result_int();
  a.headers = res.base();
  a.body = res.body();
  return a;
}

RawAnswer RawHttpClient::roundtrip(std::string_view bytes, bool to_head) {
  send(bytes);
  return read(to_head);
}

bool RawHttpClient::closed_by_server() {
  boost::system::error_code ec;
  char c;
  socket_.read_some(asio::buffer(&c, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

// raw_ is kept between calls, so a marker that has already arrived returns at once.
std::string RawHttpClient::read_until(std::string_view marker, std::chrono::milliseconds timeout) {
  // Bytes an earlier parse buffered come first.
  if (buffer_.size() > 0) {
    raw_.append(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (raw_.find(marker) == std::string::npos && !saw_close_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // poll takes a negative timeout as "wait forever", so an expired deadline has to leave the
    // loop first.
    if (left.count() <= 0) break;
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[4096];
    boost::system::error_code ec;
    const auto n = socket_.read_some(asio::buffer(chunk), ec);
    if (ec) {
      saw_close_ = true;
      break;
    }
    raw_.append(chunk, n);
  }
  return raw_;
}

void RawHttpClient::hang_up() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

}  // namespace quorvelin::testing

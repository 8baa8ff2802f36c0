#include "support/raw_http_client.h"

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

}  // namespace quorvelin::testing

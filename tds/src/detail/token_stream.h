// TokenStream: reads one response token by token, applying the tokens' effects on
// the connection. A response that carried an ERROR ends with that server error.
#pragma once

#include <optional>

#include "detail/connection.h"
#include "tds/tokens.h"

namespace quorvelin::tds::detail {

class TokenStream {
 public:
  explicit TokenStream(TdsConnection& conn) : conn_(conn) {}
  /// The next token, or nothing at the end. Throws TdsException; after a failure or
  /// the end, yields nothing more.
  std::optional<ReceivedToken> next_token();
  /// As next_token, but a ROW or NBCROW is decoded into `row` (replacing its values) and
  /// no token is built: results spend most of their time in rows. Returns false at the
  /// end; otherwise `token` holds the token, or is empty when `row` holds a row.
  bool next_token_or_row(std::optional<ReceivedToken>& token, std::vector<ColumnData>& row);
  TdsConnection& connection() { return conn_; }

 private:
  ReceivedToken decode(std::uint8_t type);
  void decode_row(std::uint8_t type, std::vector<ColumnData>& row);
  template <typename Read>
  auto read_part(Read read) -> decltype(read());
  TdsConnection& conn_;
  std::optional<TdsError> last_error_;
  bool finished_ = false;
};

/// In-memory body reads: running past the end fails with "failed to fill whole buffer".
class Cursor {
 public:
  Cursor(const std::uint8_t* data, std::size_t n) : p_(data), n_(n) {}
  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  const std::uint8_t* bytes(std::size_t n);
  /// UTF-16 text of `units` code units; nothing when not valid UTF-16.
  std::optional<std::string> utf16(std::size_t units);
  std::size_t remaining() const { return n_ - pos_; }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

}  // namespace quorvelin::tds::detail

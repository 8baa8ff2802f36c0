// Parser: incremental decoder of RESP2 and RESP3 replies.
//
// Bytes are fed as they arrive; complete replies come out in order. Lengths are
// checked against the limits before anything is allocated, nesting is bounded,
// and a malformed stream throws Error(kParse) and leaves the parser unusable.
// Not thread-safe; one parser per connection.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resp/reply.h"

namespace resp {

struct ParserLimits {
  std::size_t max_depth = 128;                        // nested aggregates
  std::int64_t max_bulk = 512LL * 1024 * 1024;        // bytes of one string (the server's own cap)
  std::int64_t max_elements = 1LL << 32;              // elements of one aggregate
  std::size_t max_line = 64 * 1024 * 1024;            // one header or simple line
};

class Parser {
 public:
  explicit Parser(ParserLimits limits = {});

  void feed(std::string_view bytes);
  /// The next complete reply, or nothing until more bytes arrive. Throws
  /// Error(kParse) on malformed input.
  std::optional<Reply> next();
  /// Bytes received and not yet consumed by a complete reply.
  std::size_t buffered() const { return buffer_.size() - pos_; }

 private:
  struct Frame {
    Reply reply;
    std::int64_t remaining = 0;
    bool attribute_carrier = false;  // waits for the one reply its attributes annotate
  };
  bool parse_one(std::optional<Reply>& done);
  bool read_line(std::string_view& line);
  void fail(const std::string& what);
  void deliver(Reply reply, std::optional<Reply>& done);
  void compact();

  ParserLimits limits_;
  std::string buffer_;
  std::size_t pos_ = 0;
  std::vector<Frame> stack_;
  bool failed_ = false;
};

/// A whole command as one RESP array of bulk strings; binary-safe.
std::string encode_command(const std::vector<std::string>& args);
void append_command(std::string& out, const std::vector<std::string>& args);
/// As above, for words that need not be copied into strings first.
void append_words(std::string& out, std::initializer_list<std::string_view> args);

}  // namespace resp

/*
 * Turns a byte stream cut at arbitrary points into reply trees, and builds commands in the same
 * wire format. next() calls parse_one until a top-level reply is done or bytes run out; each step
 * consumes one scalar or one aggregate header. Open aggregates wait in stack_, and deliver places
 * each finished value in the innermost one, closing those that become full. pos_ moves only past
 * complete items, so an interrupted parse resumes after the next feed().
 */
#include "resp/parser.h"

#include <charconv>
#include <cstdio>

#include "resp/error.h"

namespace resp {
namespace {

bool parse_int64(std::string_view text, std::int64_t& out) {
  if (text.empty()) return false;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (*first == '+') ++first;  // from_chars takes "-" but not "+"
  auto [end, ec] = std::from_chars(first, last, out);
  // The whole text must be used up, so "12a" fails, as do a lone "+" and values outside 64 bits.
  return ec == std::errc() && end == last && first != last;
}

bool parse_double(std::string_view text, double& out) {
  if (text.empty()) return false;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (*first == '+') ++first;
  // from_chars also accepts "inf", "-inf" and "nan", which RESP3 doubles may carry.
  auto [end, ec] = std::from_chars(first, last, out);
  return ec == std::errc() && end == last;
}

bool is_big_number(std::string_view text) {
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

Parser::Parser(ParserLimits limits) : limits_(limits) {}

void Parser::feed(std::string_view bytes) { buffer_.append(bytes.data(), bytes.size()); }

// Always throws, so code after a failed check is not reached. The flag is set first, so later
// next() calls refuse the stream.
void Parser::fail(const std::string& what) {
  failed_ = true;
  throw Error(ErrorKind::kParse, "Protocol error: " + what);
}

// Drops consumed bytes. A partly consumed buffer is shifted only beyond 64 KiB, to avoid moving
// the rest after every small reply. It runs between parse steps, when no view into buffer_ is in
// use.
void Parser::compact() {
  if (pos_ == 0) return;
  if (pos_ >= buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  } else if (pos_ > 64 * 1024) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
}

std::optional<Reply> Parser::next() {
  if (failed_) throw Error(ErrorKind::kParse, "Protocol error: stream already malformed");
  std::optional<Reply> done;
  while (!done) {
    if (!parse_one(done)) {
      compact();
      return std::nullopt;
    }
  }
  compact();
  return done;
}

// Reads the line that starts after the type byte at pos_; does not move pos_.
bool Parser::read_line(std::string_view& line) {
  const std::size_t from = pos_ + 1;
  const std::size_t crlf = buffer_.find("\r\n", from);
  if (crlf == std::string::npos) {
    // Checked even without a line end, so a peer that never sends one cannot make the buffer grow
    // without limit.
    if (buffer_.size() - from > limits_.max_line) fail("line longer than the limit");
    return false;
  }
  if (crlf - from > limits_.max_line) fail("line longer than the limit");
  // The view points into buffer_ and is valid only until the buffer changes.
  line = std::string_view(buffer_).substr(from, crlf - from);
  return true;
}

bool Parser::parse_one(std::optional<Reply>& done) {
  if (pos_ >= buffer_.size()) return false;
  const char type = buffer_[pos_];
  std::string_view line;
  if (!read_line(line)) return false;
  // One type byte, the line and its CRLF: for ":42\r\n" at position 0 this is 0 + 1 + 2 + 2 = 5.
  const std::size_t after_line = pos_ + 1 + line.size() + 2;
  Reply reply;
  switch (type) {
    case '+':
      reply = Reply::simple(std::string(line));
      break;
    case '-':
      reply = Reply::error(std::string(line));
      break;
    case ':':
      reply.kind = ReplyKind::kInteger;
      if (!parse_int64(line, reply.integer)) fail("invalid integer");
      break;
    case '_':
      // A default Reply is already nil, so nothing needs setting.
      if (!line.empty()) fail("invalid null");
      break;
    case '#':
      if (line != "t" && line != "f") fail("invalid boolean");
      reply.kind = ReplyKind::kBoolean;
      reply.boolean = line == "t";
      break;
    case ',':
      reply.kind = ReplyKind::kDouble;
      if (!parse_double(line, reply.number)) fail("invalid double");
      break;
    case '(':
      if (!is_big_number(line)) fail("invalid big number");
      reply.kind = ReplyKind::kBigNumber;
      // The check above guarantees at least one digit, so line[0] exists. "+12" is stored as "12",
      // while "-12" keeps its sign.
      reply.str = std::string(line[0] == '+' ? line.substr(1) : line);
      break;
    case '$':
    case '!':
    case '=': {
      std::int64_t len = 0;
      if (!parse_int64(line, len)) fail("invalid length");
      if (len == -1 && type == '$') break;  // RESP2 nil
      if (len < 0) fail("negative length");
      if (len > limits_.max_bulk) fail("string length over the limit");
      const auto n = static_cast<std::size_t>(len);
      // Waits for the body and its CRLF without moving pos_, so the header is read again next
      // time. For "$5\r\nhello\r\n" the body starts at 4, 7 bytes are needed, and pos_ ends at 11.
      if (buffer_.size() - after_line < n + 2) return false;
      if (buffer_[after_line + n] != '\r' || buffer_[after_line + n + 1] != '\n') fail("string overruns its length");
      std::string body = buffer_.substr(after_line, n);
      pos_ = after_line + n + 2;
      if (type == '$') {
        reply = Reply::bulk(std::move(body));
      } else if (type == '!') {
        reply = Reply::error(std::move(body));
      } else {
        // "txt:Hi" gives format "txt" and text "Hi"; "txt:" alone is a valid empty text.
        if (body.size() < 4 || body[3] != ':') fail("verbatim string without format");
        reply.kind = ReplyKind::kVerbatim;
        reply.format = body.substr(0, 3);
        reply.str = body.substr(4);
      }
      deliver(std::move(reply), done);
      return true;
    }
    case '*':
    case '~':
    case '%':
    case '|':
    case '>': {
      std::int64_t count = 0;
      if (!parse_int64(line, count)) fail("invalid length");
      // The header is consumed at once; the elements arrive through later parse_one calls.
      pos_ = after_line;
      if (count == -1 && type == '*') {  // RESP2 nil array
        deliver(Reply::nil(), done);
        return true;
      }
      if (count < 0) fail("negative length");
      const bool pairs = type == '%' || type == '|';
      // Pairs are held to half the limit before doubling, so the doubled count stays within it. A
      // map of 2 pairs then waits for 4 elements.
      if (count > (pairs ? limits_.max_elements / 2 : limits_.max_elements)) fail("aggregate length over the limit");
      if (pairs) count *= 2;
      Reply agg;
      agg.kind = type == '*'   ? ReplyKind::kArray
                 : type == '~' ? ReplyKind::kSet
                 : type == '%' ? ReplyKind::kMap
                 : type == '|' ? ReplyKind::kAttribute
                               : ReplyKind::kPush;
      // deliver takes the first element of a push as its kind, so there must be one.
      if (type == '>' && count == 0) fail("push message without kind");
      if (stack_.size() >= limits_.max_depth) fail("nesting deeper than " + std::to_string(limits_.max_depth));
      // No element will arrive to close an empty aggregate, so it is delivered now. An empty
      // attribute still waits for the reply it annotates.
      if (count == 0) {
        if (agg.kind == ReplyKind::kAttribute) {
          stack_.push_back(Frame{std::move(agg), 1, true});
          return true;
        }
        deliver(std::move(agg), done);
        return true;
      }
      // The count is only the peer's claim, so at most 1024 slots are reserved up front and the
      // vector grows as elements really arrive.
      agg.elements.reserve(static_cast<std::size_t>(std::min<std::int64_t>(count, 1024)));
      stack_.push_back(Frame{std::move(agg), count, false});
      return true;
    }
    default: {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(type));
      fail(std::string("unknown reply type ") + hex);
    }
  }
  pos_ = after_line;
  deliver(std::move(reply), done);
  return true;
}

// Works upwards in a loop rather than by recursion. For [1, [2]], the 1 leaves the outer frame
// waiting for one more; the 2 fills the inner frame, which is popped and becomes the outer one's
// last element; the stack is then empty and done is set.
void Parser::deliver(Reply reply, std::optional<Reply>& done) {
  for (;;) {
    if (stack_.empty()) {
      done = std::move(reply);
      return;
    }
    Frame& top = stack_.back();
    if (top.attribute_carrier) {
      // The annotated reply moves up as a single value, so it counts as one element of its parent.
      Reply annotated = std::move(top.reply);
      annotated.inner = std::make_shared<const Reply>(std::move(reply));
      stack_.pop_back();
      reply = std::move(annotated);
      continue;
    }
    top.reply.elements.push_back(std::move(reply));
    if (--top.remaining > 0) return;
    // Moved out before pop_back, which invalidates top.
    Reply complete = std::move(top.reply);
    stack_.pop_back();
    if (complete.kind == ReplyKind::kPush) {
      // The kind moves from the first element to str: a push of "message", "ch", "hi" keeps "ch"
      // and "hi" as elements.
      if (!complete.elements.front().as_text(complete.str)) fail("push kind is not a string");
      complete.elements.erase(complete.elements.begin());
    }
    if (complete.kind == ReplyKind::kAttribute) {
      // A full attribute goes back on the stack as a carrier, and done stays empty, so next()
      // continues to the reply it belongs to.
      stack_.push_back(Frame{std::move(complete), 1, true});
      return;
    }
    reply = std::move(complete);
  }
}

// {"GET", "k"} becomes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n". Sizes count bytes, so an argument may
// itself contain CRLF or zero bytes.
void append_command(std::string& out, const std::vector<std::string>& args) {
  out += '*';
  out += std::to_string(args.size());
  out += "\r\n";
  for (const std::string& a : args) {
    out += '$';
    out += std::to_string(a.size());
    out += "\r\n";
    out += a;
    out += "\r\n";
  }
}

// Must produce the same bytes as append_command for equal words. The views are read only during
// the call.
void append_words(std::string& out, std::initializer_list<std::string_view> args) {
  out += '*';
  out += std::to_string(args.size());
  out += "\r\n";
  for (const std::string_view a : args) {
    out += '$';
    out += std::to_string(a.size());
    out += "\r\n";
    out += a;
    out += "\r\n";
  }
}

std::string encode_command(const std::vector<std::string>& args) {
  std::string out;
  append_command(out, args);
  return out;
}

}  // namespace resp

// Reply: one decoded server reply of either protocol version, as a plain value
// tree. Copyable; no internal synchronisation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace resp {

enum class ReplyKind : std::uint8_t {
  kNil,
  kInteger,
  kBulkString,    // binary-safe bytes in `str`
  kArray,         // `elements`
  kSimpleString,  // `str`
  kMap,           // `elements` as key, value, key, value, ...
  kAttribute,     // `elements` are the attribute pairs, `inner` the reply they annotate
  kSet,           // `elements`
  kDouble,        // `number`
  kBoolean,       // `boolean`
  kVerbatim,      // `format` (three letters) and `str`
  kBigNumber,     // `str`: optional "-" and decimal digits
  kPush,          // `str` the push kind as sent ("message", ...), `elements` the rest
  kError,         // `str` the whole error line ("ERR unknown command ...")
};

struct Reply {
  ReplyKind kind = ReplyKind::kNil;
  std::int64_t integer = 0;
  double number = 0;
  bool boolean = false;
  std::string str;
  std::string format;
  std::vector<Reply> elements;
  std::shared_ptr<const Reply> inner;

  static Reply nil() { return Reply{}; }
  static Reply of_integer(std::int64_t v);
  static Reply bulk(std::string bytes);
  static Reply simple(std::string text);
  static Reply error(std::string text);
  static Reply array(std::vector<Reply> items);

  bool is_error() const { return kind == ReplyKind::kError; }
  /// The error's code: its first word ("ERR", "WRONGTYPE", "NOAUTH").
  std::string_view error_code() const;
  /// Text of a bulk, simple or verbatim string; false for any other kind.
  bool as_text(std::string& out) const;
  /// An integer reply, or a string holding a decimal integer.
  bool as_integer(std::int64_t& out) const;
};

/// Short diagnostic rendering ("Array[2]", "Error(ERR bad)", ...), for messages.
std::string describe(const Reply& reply);

}  // namespace resp

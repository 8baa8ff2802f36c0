// CompactCopy: JSON text rewritten in one pass, without a tree of values, as the
// text dump() writes of what the strict reader (reader.h) reads from it: white
// space dropped, strings with dump()'s escapes (any other escape decoded, UTF-8
// kept as it is), numbers in dump()'s form, object members in the text's order.
//
// It copies only what it is sure of. On anything else (a syntax fault, a repeated
// key, nesting past the limit, a byte order mark, a number out of range, bytes
// that are not UTF-8) a step returns false; the caller then reads the text the
// general way, which gives the value or the reader's own error. `out` then holds a
// partial write that the caller drops.
//
// Callers that expect a fixed shape walk it with take(), key() and string();
// value() copies any one value.
//
// Thread safety: a plain object over borrowed text; one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvelin::support::json {

class CompactCopy {
 public:
  /// `max_depth` as ParseOptions::max_depth: the most arrays and objects open at once.
  CompactCopy(std::string_view text, std::string& out, std::size_t max_depth)
      : text_(text), out_(out), max_depth_(max_depth) {}
  CompactCopy(const CompactCopy&) = delete;
  CompactCopy& operator=(const CompactCopy&) = delete;

  /// Copies `c` (one of `[{]},:`) when it is the next token; else false, nothing taken.
  bool take(char c);
  /// Copies a string; last_string() then gives its written form, without the quotes.
  bool string();
  /// A string whose written form is `name`, then the colon.
  bool key(std::string_view name);
  /// Copies `true` or `false`.
  bool boolean();
  /// Copies any one value.
  bool value();
  /// True when nothing but white space is left.
  bool finish();

  /// Valid until the next step.
  std::string_view last_string() const {
    return std::string_view(out_).substr(last_begin_, last_end_ - last_begin_);
  }

 private:
  void skip_space();
  bool literal(std::string_view word);
  bool number();
  bool array();
  bool object();
  bool escape();
  bool hex4(unsigned& code);
  bool distinct_keys(std::size_t first) const;

  std::string_view text_;
  std::string& out_;
  std::size_t max_depth_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t last_begin_ = 0;
  std::size_t last_end_ = 0;
  // Where each key of the objects being copied was written (offset, length in out_).
  std::vector<std::pair<std::size_t, std::size_t>> keys_;
};

}  // namespace quorvelin::support::json

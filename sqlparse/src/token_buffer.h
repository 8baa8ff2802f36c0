// The parser's look-ahead: tokens of the current statement, in fixed chunks that
// stay put (a token's address never changes while the parser holds it) and are
// kept for the next statement, so a script does not allocate per statement.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "sqlparse/token.h"

namespace sqlparse::detail {

class TokenBuffer {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Token& operator[](std::size_t i) { return chunks_[i / kChunk][i % kChunk]; }
  const Token& operator[](std::size_t i) const { return chunks_[i / kChunk][i % kChunk]; }
  Token& back() { return (*this)[size_ - 1]; }

  void push_back(Token&& t) {
    if (size_ == chunks_.size() * kChunk) chunks_.push_back(std::make_unique<Token[]>(kChunk));
    (*this)[size_++] = std::move(t);
  }
  /// Forgets the tokens from n on; their slots are reused.
  void truncate(std::size_t n) {
    if (n < size_) size_ = n;
  }
  /// Drops the first n tokens; the rest move to the front. Only between statements,
  /// when nothing refers to a token.
  void drop_front(std::size_t n) {
    if (n == 0) return;
    if (n >= size_) {
      size_ = 0;
      return;
    }
    for (std::size_t i = n; i < size_; ++i) (*this)[i - n] = std::move((*this)[i]);
    size_ -= n;
  }

 private:
  static constexpr std::size_t kChunk = 64;
  std::vector<std::unique_ptr<Token[]>> chunks_;
  std::size_t size_ = 0;
};

}  // namespace sqlparse::detail

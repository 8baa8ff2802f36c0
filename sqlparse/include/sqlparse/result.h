// Outcome type of the parser and the tokenizer: a value or an error text with
// the byte offset where the input stopped making sense.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <variant>

namespace sqlparse {

struct Error {
  std::string message;     // e.g. "Expected end of statement, found: FROM at offset 9"
  std::size_t offset = 0;  // byte offset into the input
};

template <typename T>
class Result {
 public:
  Result(T value) : data_(std::move(value)) {}
  Result(Error error) : data_(std::move(error)) {}

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  const Error& error() const { return std::get<1>(data_); }

 private:
  std::variant<T, Error> data_;
};

}  // namespace sqlparse

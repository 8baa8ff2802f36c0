// ArrayText: a JSON array written into a text one item at a time, byte for byte as
// nlohmann-json's compact dump() of the whole array writes it. A long list answer
// then never stands as a tree of values beside its text: each item's small tree is
// written and dropped before the next row is read.
//
// Errors: add() throws nlohmann::json::type_error (316) on text that is not UTF-8,
// as dump() does; the text written so far is then of no use.
#pragma once

#include <string>

#include "support/json/reader.h"

namespace quorvelin::support::json {

class ArrayText {
 public:
  /// Writes the opening bracket at the end of `out`.
  explicit ArrayText(std::string& out) : out_(out) { out_ += '['; }
  ArrayText(const ArrayText&) = delete;
  ArrayText& operator=(const ArrayText&) = delete;

  void add(const Value& item);
  /// Starts the next item and gives the text to write it into, for an item whose
  /// JSON text the caller writes itself (compact, as dump() would).
  std::string& item() {
    if (count_++ > 0) out_ += ',';
    return out_;
  }
  /// Writes the closing bracket; nothing may be added afterwards.
  void close() { out_ += ']'; }
  std::size_t count() const { return count_; }

 private:
  std::string& out_;
  std::size_t count_ = 0;
};

/// dump() of `value` appended to `out`, without a text of its own in between.
void append_dump(std::string& out, const Value& value);

}  // namespace quorvelin::support::json

// Strict JSON reader: text to nlohmann::ordered_json, shared by the command
// dispatcher and every stored or imported JSON form.
//
// Strict means: exactly one JSON value with nothing but white space around it, no
// comments, a repeated object key at any depth refused with "duplicate field `{}`",
// at most ParseOptions::max_depth nested arrays and objects. Object members keep
// the order of the text. Every failure is a JsonError whose message ends with
// " at line {} column {}".
//
// Numbers: integers that fit 64 bits become integers; anything else (a fraction,
// an exponent, a larger integer) becomes a double. When the exact text of such a
// number matters (decimals to import, "12345678901234567890.12"), parse into a
// Document with keep_number_lexemes and ask it for the lexeme.
//
// Thread safety: free functions without shared state; a Document is a plain value.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json/json_error.h"

namespace quorvelin::support::json {

using Value = nlohmann::ordered_json;

struct ParseOptions {
  /// Keep the text of every number read as a double (see Document).
  bool keep_number_lexemes = false;
  /// Deeper nesting fails with "recursion limit exceeded".
  std::size_t max_depth = 128;
  /// Keeps the text, exactly as written, of each member of the root object (or of
  /// an object in the root array) whose key this accepts (see Document::member_text).
  /// A repeated key inside such a member is kept, not refused: the text is the value.
  std::function<bool(std::string_view key)> keep_member_text = {};
  /// A repeated object key is kept as a member of its own, in the order of the text
  /// (lookups by key find the first), instead of refused: for a text whose objects
  /// are lists of pairs (a ClickHouse Map may hold a key twice).
  bool keep_repeated_keys = false;
  /// Reads a number too large for a double (1e999, as our exports write an
  /// infinity) as that signed infinity, its lexeme and any kept member text as
  /// written, instead of failing with "number out of range".
  bool overflow_as_infinity = false;
};

/// Parses one JSON text. Throws JsonError.
Value parse(std::string_view text, const ParseOptions& options = {});

/// A parsed value together with the text of its non-integer numbers.
/// The value is read-only: lexemes are tied to the nodes they were read into.
class Document {
 public:
  const Value& root() const noexcept { return *root_; }
  /// The number exactly as written, for a node of this document that was read as a
  /// double; absent for other nodes or when lexemes were not kept.
  std::optional<std::string_view> number_lexeme(const Value& node) const;
  /// The lexeme when kept, else the compact JSON text of the number.
  std::string number_text(const Value& number) const;
  /// The text of a row member kept by ParseOptions::keep_member_text.
  std::optional<std::string_view> member_text(const Value& node) const;
  /// Whether an object holds a key twice (read with ParseOptions::keep_repeated_keys).
  bool repeated_keys() const noexcept { return repeated_keys_; }
  /// Moves the value out; the lexemes are dropped.
  Value release() &&;

 private:
  friend Document parse_document(std::string_view, const ParseOptions&);
  std::unique_ptr<Value> root_ = std::make_unique<Value>();
  std::unordered_map<const Value*, std::string> lexemes_;
  std::unordered_map<const Value*, std::string> member_texts_;
  bool repeated_keys_ = false;
};

/// A number's text as the JSON lexer hands it over, with its decimal point back: the
/// lexer writes the current locale's separator in its place (a comma under many
/// desktop locales), which would change the digits a lexeme is kept for.
std::string number_as_written(std::string_view lexeme);

/// Offset and length of each number in `text` (outside strings) too large for a
/// double, in the order they stand.
std::vector<std::pair<std::size_t, std::size_t>> overflowing_numbers(std::string_view text);

/// Parses one JSON text into a Document. Throws JsonError.
Document parse_document(std::string_view text, const ParseOptions& options = {});

/// Places a failure found while decoding the value parsed from `text` (its path and
/// anchor) at its line and column in that text. Errors that already carry a
/// position, or whose path is not in the text, are returned unchanged.
JsonError locate(std::string_view text, const JsonError& error);

}  // namespace quorvelin::support::json

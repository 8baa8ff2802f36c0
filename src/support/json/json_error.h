// JsonError: the one failure type of the strict JSON reader and the record decoders.
//
// what() is the text the page, the logs and AppError::from_json_error see: the
// reader's description ("missing field `type`", "invalid type: null, expected a
// string", "trailing characters", ...) followed by " at line {} column {}" when the
// failure was found while reading JSON text. Failures found in an already parsed
// value carry no position.
//
// Thread safety: a plain value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvelin::support::json {

enum class JsonErrorKind : std::uint8_t {
  Syntax,          // malformed JSON text (including an empty text)
  TrailingCharacters,
  RecursionLimit,
  DuplicateField,
  MissingField,
  UnknownField,
  UnknownVariant,
  InvalidType,
  InvalidValue,
  InvalidLength,
  Custom,          // a decoder's own message
};

/// One step from a parent value to a child: an object key or an array index.
using PathSegment = std::variant<std::string, std::size_t>;
using Path = std::vector<PathSegment>;

/// Line counted from 1; column = bytes of that line up to and including the place
/// of the failure (0 when it is at the very start of the line).
struct TextPosition {
  std::size_t line = 0;
  std::size_t column = 0;
  bool operator==(const TextPosition&) const = default;
};

/// Which spot of the value at path() the failure refers to; used to find its
/// place in the source text.
enum class ErrorAnchor : std::uint8_t { Value, ContainerEnd, Key };

class JsonError : public std::runtime_error {
 public:
  JsonError(JsonErrorKind kind, std::string detail, Path path = {},
            ErrorAnchor anchor = ErrorAnchor::Value,
            std::optional<TextPosition> position = std::nullopt);

  JsonErrorKind kind() const noexcept { return kind_; }
  /// The description without the position.
  const std::string& detail() const noexcept { return detail_; }
  /// Where in the document the failure lies (empty for the root or a syntax error).
  const Path& path() const noexcept { return path_; }
  ErrorAnchor anchor() const noexcept { return anchor_; }
  const std::optional<TextPosition>& position() const noexcept { return position_; }

  /// The same failure placed at a position of the source text.
  JsonError at(TextPosition position) const;

 private:
  JsonErrorKind kind_;
  std::string detail_;
  Path path_;
  ErrorAnchor anchor_;
  std::optional<TextPosition> position_;
};

/// "config.auth.type", "rows[3].name"; "" for the root.
std::string path_to_string(const Path& path);

/// Line and column of a byte offset into text.
TextPosition position_of_offset(std::string_view text, std::size_t offset);

}  // namespace quorvelin::support::json

/*
 * Composes the error's text once, at construction, and renders paths and byte offsets for people
 * to read.
 */
#include "support/json/json_error.h"

#include <fmt/format.h>

namespace quorvelin::support::json {
namespace {

std::string full_message(const std::string& detail, const std::optional<TextPosition>& position) {
  if (!position) return detail;
  return fmt::format("{} at line {} column {}", detail, position->line, position->column);
}

}  // namespace

// The base is initialised before the members, so full_message reads detail before it is moved into
// detail_.
JsonError::JsonError(JsonErrorKind kind, std::string detail, Path path, ErrorAnchor anchor,
                     std::optional<TextPosition> position)
    : std::runtime_error(full_message(detail, position)),
      kind_(kind),
      detail_(std::move(detail)),
      path_(std::move(path)),
      anchor_(anchor),
      position_(position) {}

// Rebuilds from the bare detail_, so an earlier position is replaced and its suffix is not
// repeated.
JsonError JsonError::at(TextPosition position) const {
  return JsonError(kind_, detail_, path_, anchor_, position);
}

std::string path_to_string(const Path& path) {
  std::string out;
  for (const auto& segment : path) {
    if (const auto* key = std::get_if<std::string>(&segment)) {
      // No dot precedes the first key or an index: "rows", 3, "name" gives rows[3].name.
      if (!out.empty()) out += '.';
      out += *key;
    } else {
      out += fmt::format("[{}]", std::get<std::size_t>(segment));
    }
  }
  return out;
}

TextPosition position_of_offset(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  TextPosition position{1, 0};
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++position.line;
      position.column = 0;
    } else {
      ++position.column;
    }
  }
  return position;
}

}  // namespace quorvelin::support::json

// The structured content of an assistant message: answer text, the tool calls the
// model made and the results that came back, in the order they happened.
//
// One JSON form serves the stored column and the page: an array of objects tagged by
// "kind". The reader is strict (any fault refuses the whole text); the writer caps
// nesting so that everything it writes reads back.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvelin::domain::assistant {

struct ToolResultText {
  std::string text;
  bool operator==(const ToolResultText&) const = default;
};
struct ToolResultJson {
  nlohmann::ordered_json json;
  bool operator==(const ToolResultJson&) const = default;
};
using ToolResultContent = std::variant<ToolResultText, ToolResultJson>;

struct ToolUse {
  std::string id;
  std::string name;
  nlohmann::ordered_json input;
  bool operator==(const ToolUse&) const = default;
};

struct ToolResult {
  std::string tool_use_id;
  ToolResultContent content;
  bool is_error = false;
  bool operator==(const ToolResult&) const = default;
};

struct TextBlock {
  std::string text;
  bool operator==(const TextBlock&) const = default;
};

using ContentBlock = std::variant<TextBlock, ToolUse, ToolResult>;

/// Deepest nesting the reader accepts, counting the outer array as level 1.
inline constexpr int kMaxBlockNesting = 127;
/// What the writer puts in place of a value nested deeper than the reader accepts.
inline constexpr std::string_view kNestedTooDeeply = "<nested too deeply>";

/// Compact JSON text; never fails.
std::string content_blocks_to_json(const std::vector<ContentBlock>& blocks);
/// The same as a JSON value (used where blocks travel inside a larger document).
nlohmann::ordered_json content_blocks_to_value(const std::vector<ContentBlock>& blocks);

/// Throws std::invalid_argument with a description of the first fault.
std::vector<ContentBlock> content_blocks_from_json(std::string_view text);

/// Appends to `out` the text content_blocks_to_json(content_blocks_from_json(stored))
/// gives, copied from the stored text without reading it into blocks, when the text
/// holds its blocks in the form the writer gives them (its white space and escapes
/// may differ). False for anything else, readable or not (another key order, the
/// positional forms, an unknown kind, a fault); `out` then holds a partial write.
bool append_stored_blocks(std::string& out, std::string_view stored);

/// The text a tool result carries to providers that want text: the text itself,
/// or the compact JSON of a structured result.
std::string tool_result_text(const ToolResultContent& content);

}  // namespace quorvelin::domain::assistant

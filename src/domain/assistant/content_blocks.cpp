/*
 * Moves message content between blocks and their JSON form by three routes. The writer builds an
 * ordered value and cuts what nests too deeply. The reader parses under the same nesting limit,
 * then passes each item through `tagged` to a function for its kind, and throws at the first
 * fault. The copier walks stored text piece by piece and gives up with false where the text leaves
 * the writer's layout, so a caller can still read and write it instead. All three must agree on
 * key names, key order and the nesting limit.
 */
#include "domain/assistant/content_blocks.h"

#include <stdexcept>

#include "support/json/compact_copy.h"
#include "support/json/reader.h"
#include "support/json/writer.h"

namespace quorvelin::domain::assistant {

using Json = nlohmann::ordered_json;
namespace sj = support::json;

namespace {

// A copy of `value` in which every container that would sit deeper than the reader
// accepts becomes the marker text. `depth` is the level `value` itself occupies.
Json capped(const Json& value, int depth) {
  // Scalars add no level, so they are kept at any depth.
  if (!value.is_structured()) return value;
  // Called with depth 4, a value of 124 nested arrays fills levels 4 to 127 and stays whole; a
  // 125th would sit at level 128 and is replaced. Stopping here also bounds the recursion.
  if (depth > kMaxBlockNesting) return Json(std::string(kNestedTooDeeply));
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(capped(item, depth + 1));
    return out;
  }
  Json out = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = capped(it.value(), depth + 1);
  return out;
}

[[noreturn]] void refuse(const std::string& what) { throw std::invalid_argument(what); }

// Hands back its argument, so a check and the following `get` fit in one expression; `where` only
// serves the error text.
const Json& expect_string(const Json& v, const char* where) {
  if (!v.is_string()) refuse(std::string("invalid type for `") + where + "`, expected a string");
  return v;
}

// One tagged object {"kind": K, K: value} or its positional form [K, value]; gives
// the kind and the field value. The strict reader already refused repeated keys.
std::pair<std::string, const Json*> tagged(const Json& v, const char* what) {
  // The returned pointer leads into `v`, so `v` must outlive the result.
  if (v.is_array()) {
    if (v.size() != 2) refuse(std::string("invalid length ") + std::to_string(v.size()) + " for " + what);
    return {expect_string(v[0], "kind").get<std::string>(), &v[1]};
  }
  if (!v.is_object()) refuse(std::string("invalid type for ") + what + ", expected an object");
  auto kind = v.find("kind");
  if (kind == v.end()) refuse(std::string("missing field `kind` in ") + what);
  std::string name = expect_string(*kind, "kind").get<std::string>();
  // The value of "kind" is itself the key to look up: {"kind":"text","text":"a"} gives "text" and
  // then "a". {"kind":"kind"} would find its own tag, which is why callers compare the kind with
  // their accepted names before using the value.
  auto field = v.find(name);
  if (field == v.end()) {
    // An unknown kind is reported as such before any missing field.
    return {name, nullptr};
  }
  return {name, &*field};
}

// Returns a reference into `obj`. Keys nobody asks for are never looked at, so extra ones are
// dropped without an error.
const Json& field_of(const Json& obj, const char* key, const char* what) {
  auto it = obj.find(key);
  if (it == obj.end()) refuse(std::string("missing field `") + key + "` in " + what);
  return *it;
}

ToolResultContent read_result_content(const Json& v) {
  auto [kind, value] = tagged(v, "tool result content");
  if (kind != "text" && kind != "json") refuse("unknown variant `" + kind + "`, expected `text` or `json`");
  // Null comes only from the object form; a positional pair always has its second element.
  if (value == nullptr) refuse("missing field `" + kind + "` in tool result content");
  if (kind == "text") return ToolResultText{expect_string(*value, "text").get<std::string>()};
  return ToolResultJson{*value};
}

ToolUse read_tool_use(const Json& v) {
  // The positional form is id, name, input, with exactly three elements. The input is copied as it
  // stands, whatever its JSON type.
  if (v.is_array()) {
    if (v.size() != 3) refuse("invalid length " + std::to_string(v.size()) + " for a tool call");
    return ToolUse{expect_string(v[0], "id").get<std::string>(), expect_string(v[1], "name").get<std::string>(),
                   v[2]};
  }
  if (!v.is_object()) refuse("invalid type for `tool_use`, expected an object");
  return ToolUse{expect_string(field_of(v, "id", "tool call"), "id").get<std::string>(),
                 expect_string(field_of(v, "name", "tool call"), "name").get<std::string>(),
                 field_of(v, "input", "tool call")};
}

ToolResult read_tool_result(const Json& v) {
  // Both forms only set these pointers, so the type checks below are written once.
  const Json* id = nullptr;
  const Json* content = nullptr;
  const Json* is_error = nullptr;
  if (v.is_array()) {
    if (v.size() != 3) refuse("invalid length " + std::to_string(v.size()) + " for a tool result");
    id = &v[0];
    content = &v[1];
    is_error = &v[2];
  } else if (v.is_object()) {
    id = &field_of(v, "tool_use_id", "tool result");
    content = &field_of(v, "content", "tool result");
    is_error = &field_of(v, "is_error", "tool result");
  } else {
    // `refuse` does not return, so all three pointers are set past this point.
    refuse("invalid type for `tool_result`, expected an object");
  }
  // There is no default for the flag: a missing key, 0 or "false" refuses the whole text.
  if (!is_error->is_boolean()) refuse("invalid type for `is_error`, expected a boolean");
  return ToolResult{expect_string(*id, "tool_use_id").get<std::string>(), read_result_content(*content),
                    is_error->get<bool>()};
}

ContentBlock read_block(const Json& v) {
  auto [kind, value] = tagged(v, "content block");
  if (kind != "text" && kind != "tool_use" && kind != "tool_result")
    refuse("unknown variant `" + kind + "`, expected one of `text`, `tool_use`, `tool_result`");
  if (value == nullptr) refuse("missing field `" + kind + "` in content block");
  if (kind == "text") return TextBlock{expect_string(*value, "text").get<std::string>()};
  if (kind == "tool_use") return read_tool_use(*value);
  return read_tool_result(*value);
}

bool copy_result_content(sj::CompactCopy& in) {
  if (!in.take('{') || !in.key("kind") || !in.string()) return false;
  const bool text = in.last_string() == "text";
  if (!text && in.last_string() != "json") return false;
  if (!in.take(',') || !in.key(text ? "text" : "json")) return false;
  // The same split as in `read_result_content`: a text result must be a string, a json result may
  // be any value.
  if (!(text ? in.string() : in.value())) return false;
  return in.take('}');
}

// One block in the writer's key order; the reader would keep every part of it.
bool copy_block(sj::CompactCopy& in) {
  if (!in.take('{') || !in.key("kind") || !in.string()) return false;
  // An owned copy, because the kind is still needed after more strings have gone through `in`.
  const std::string kind(in.last_string());
  if (kind != "text" && kind != "tool_use" && kind != "tool_result") return false;
  if (!in.take(',') || !in.key(kind)) return false;
  bool copied = false;
  if (kind == "text") {
    copied = in.string();
  } else if (kind == "tool_use") {
    // The chain runs left to right and stops at the first mismatch, so id, name, input is the one
    // key order accepted. What was copied before the mismatch stays in the output.
    copied = in.take('{') && in.key("id") && in.string() && in.take(',') && in.key("name") && in.string() &&
             in.take(',') && in.key("input") && in.value() && in.take('}');
  } else {
    copied = in.take('{') && in.key("tool_use_id") && in.string() && in.take(',') && in.key("content") &&
             copy_result_content(in) && in.take(',') && in.key("is_error") && in.boolean() && in.take('}');
  }
  return copied && in.take('}');
}

Json content_value(const ToolResultContent& content, int depth) {
  Json out = Json::object();
  if (const auto* text = std::get_if<ToolResultText>(&content)) {
    out["kind"] = "text";
    out["text"] = text->text;
  } else {
    out["kind"] = "json";
    // `depth` is the level of the content object, so its json value sits one lower: called with 4,
    // it starts at 5 and 123 nested arrays still fit.
    out["json"] = capped(std::get<ToolResultJson>(content).json, depth + 1);
  }
  return out;
}

}  // namespace

Json content_blocks_to_value(const std::vector<ContentBlock>& blocks) {
  // Levels: 1 the array, 2 a block, 3 its tool_use / tool_result object, 4 what
  // sits inside those (the input, the result content), 5 a result's json value.
  Json out = Json::array();
  // Only a call's input and a result's json can nest freely, so only they go through `capped`; the
  // levels around them are fixed by this layout.
  for (const auto& block : blocks) {
    Json b = Json::object();
    if (const auto* text = std::get_if<TextBlock>(&block)) {
      b["kind"] = "text";
      b["text"] = text->text;
    } else if (const auto* use = std::get_if<ToolUse>(&block)) {
      b["kind"] = "tool_use";
      Json u = Json::object();
      u["id"] = use->id;
      u["name"] = use->name;
      u["input"] = capped(use->input, 4);
      b["tool_use"] = std::move(u);
    } else {
      const auto& result = std::get<ToolResult>(block);
      b["kind"] = "tool_result";
      Json r = Json::object();
      r["tool_use_id"] = result.tool_use_id;
      r["content"] = content_value(result.content, 4);
      r["is_error"] = result.is_error;
      b["tool_result"] = std::move(r);
    }
    out.push_back(std::move(b));
  }
  return out;
}

std::string content_blocks_to_json(const std::vector<ContentBlock>& blocks) {
  return sj::write(content_blocks_to_value(blocks));
}

std::vector<ContentBlock> content_blocks_from_json(std::string_view text) {
  Json root;
  // Parser errors are thrown again as std::invalid_argument, which leaves callers one exception
  // type to catch for any fault in the text.
  try {
    // The limit is the constant `capped` uses. Lowering it here alone would make the reader refuse
    // texts the writer produces.
    root = sj::parse(text, {.keep_number_lexemes = false, .max_depth = kMaxBlockNesting});
  } catch (const std::exception& e) {
    refuse(e.what());
  }
  if (!root.is_array()) refuse("invalid type, expected a sequence of content blocks");
  std::vector<ContentBlock> blocks;
  blocks.reserve(root.size());
  // A throw from any item discards the blocks gathered so far, so a caller never gets part of a
  // list.
  for (const auto& item : root) blocks.push_back(read_block(item));
  return blocks;
}

bool append_stored_blocks(std::string& out, std::string_view stored) {
  // The reader refuses what nests deeper than the writer's cap, so a text read
  // within the limit is written back uncut.
  sj::CompactCopy in(stored, out, kMaxBlockNesting);
  if (!in.take('[')) return false;
  // An empty list ends here. Otherwise a comma must be followed by another block, so a trailing
  // comma as in "[{...},]" gives false.
  if (!in.take(']')) {
    do {
      if (!copy_block(in)) return false;
    } while (in.take(','));
    if (!in.take(']')) return false;
  }
  // Reaching the closing bracket is not enough: "[] []" must give false too, and this last step
  // decides it.
  return in.finish();
}

std::string tool_result_text(const ToolResultContent& content) {
  if (const auto* text = std::get_if<ToolResultText>(&content)) return text->text;
  return sj::write(std::get<ToolResultJson>(content).json);
}

}  // namespace quorvelin::domain::assistant

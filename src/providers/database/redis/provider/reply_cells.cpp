/*
 * Converts one server reply into either a JSON value that keeps its nesting or a single flat text.
 * The JSON form recurses through array_json for nested replies, while the text form leaves
 * containers to resp::describe. No state is kept, and an error reply becomes ordinary output
 * instead of an exception.
 */
#include "providers/database/redis/provider/reply_cells.h"

#include <cmath>

#include "providers/database/redis/provider/text.h"

namespace quorvelin::providers::redis {

using domain::JsonValue;
using resp::Reply;
using resp::ReplyKind;

namespace {

std::string push_kind_name(const std::string& kind) { return kind; }

JsonValue array_json(const std::vector<Reply>& elements) {
  JsonValue out = JsonValue::array();
  for (const Reply& e : elements) out.push_back(redis_helpers::reply_to_json(e));
  return out;
}

}  // namespace

JsonValue redis_helpers::reply_to_json(const Reply& r) {
  switch (r.kind) {
    case ReplyKind::kNil: return nullptr;
    case ReplyKind::kInteger: return r.integer;
    case ReplyKind::kBulkString:
      // JSON strings must be valid UTF-8, so other bytes go out as base64 behind a prefix, which
      // loses nothing.
      if (text::is_utf8(r.str)) return r.str;
      return "binary:" + text::base64(r.str);
    case ReplyKind::kSimpleString:
    case ReplyKind::kVerbatim: return text::lossy_utf8(r.str);
    case ReplyKind::kArray:
    case ReplyKind::kSet: return array_json(r.elements);
    case ReplyKind::kMap: {
      JsonValue out = JsonValue::object();
      // Keys and values alternate in one flat list. With five elements the loop takes 0-1 and 2-3
      // and ignores the last; an empty list gives {}.
      for (std::size_t i = 0; i + 1 < r.elements.size(); i += 2) {
        const JsonValue key = reply_to_json(r.elements[i]);
        out[key.is_string() ? key.get<std::string>() : std::string("unknown")] = reply_to_json(r.elements[i + 1]);
      }
      return out;
    }
    // Only the wrapped reply is shown, not the attributes around it.
    case ReplyKind::kAttribute: return r.inner ? reply_to_json(*r.inner) : JsonValue(nullptr);
    // JSON has no form for infinity or NaN, so these become null.
    case ReplyKind::kDouble: return std::isfinite(r.number) ? JsonValue(r.number) : JsonValue(nullptr);
    case ReplyKind::kBoolean: return r.boolean;
    // Kept as text because it may exceed any JSON number type.
    case ReplyKind::kBigNumber: return r.str;
    case ReplyKind::kPush: {
      JsonValue out = JsonValue::object();
      out["push_kind"] = text::lossy_utf8(push_kind_name(r.str));
      out["data"] = array_json(r.elements);
      return out;
    }
    case ReplyKind::kError: return "Error: " + text::lossy_utf8(r.str);
  }
  return nullptr;
}

std::string redis_helpers::value_to_text(const Reply& r) {
  switch (r.kind) {
    // Nil and an empty string look the same in this form.
    case ReplyKind::kNil: return {};
    case ReplyKind::kInteger: return std::to_string(r.integer);
    case ReplyKind::kBulkString: return text::lossy_utf8(r.str);
    case ReplyKind::kSimpleString: return r.str;
    case ReplyKind::kDouble: return text::plain_double(r.number);
    case ReplyKind::kBoolean: return r.boolean ? "true" : "false";
    default: return text::lossy_utf8(resp::describe(r));
  }
}

}  // namespace quorvelin::providers::redis

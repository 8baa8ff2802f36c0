/*
 * Builds Reply values, converts them to text or integers, and prints them as nested text. The kind
 * field decides which other field holds the value, so each factory sets both together, and
 * as_text() and as_integer() check kind first. describe() calls itself for the elements of an
 * aggregate and for the reply inside an attribute.
 */
#include "resp/reply.h"

#include <charconv>

namespace resp {

Reply Reply::of_integer(std::int64_t v) {
  Reply r;
  r.kind = ReplyKind::kInteger;
  r.integer = v;
  return r;
}
Reply Reply::bulk(std::string bytes) {
  Reply r;
  r.kind = ReplyKind::kBulkString;
  r.str = std::move(bytes);
  return r;
}
Reply Reply::simple(std::string text) {
  Reply r;
  r.kind = ReplyKind::kSimpleString;
  r.str = std::move(text);
  return r;
}
Reply Reply::error(std::string text) {
  Reply r;
  r.kind = ReplyKind::kError;
  r.str = std::move(text);
  return r;
}
Reply Reply::array(std::vector<Reply> items) {
  Reply r;
  r.kind = ReplyKind::kArray;
  r.elements = std::move(items);
  return r;
}

// Takes the text up to the first space: "ERR unknown command" gives ERR, and text without a space
// comes back whole. The view points into str, so it must not outlive the reply.
std::string_view Reply::error_code() const {
  std::string_view s = str;
  return s.substr(0, s.find(' '));
}

bool Reply::as_text(std::string& out) const {
  if (kind != ReplyKind::kBulkString && kind != ReplyKind::kSimpleString && kind != ReplyKind::kVerbatim) return false;
  out = str;
  return true;
}

bool Reply::as_integer(std::int64_t& out) const {
  if (kind == ReplyKind::kInteger) {
    out = integer;
    return true;
  }
  if (kind != ReplyKind::kBulkString && kind != ReplyKind::kSimpleString) return false;
  std::string_view s = str;
  // from_chars takes a minus sign but no plus.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Both checks count: an overflow sets ec, while 12a parses as 12 and stops early. In that second
  // case out already holds 12, so use it only when the result is true.
  return ec == std::errc() && end == s.data() + s.size();
}

namespace {
const char* kind_name(ReplyKind k) {
  switch (k) {
    case ReplyKind::kNil: return "Nil";
    case ReplyKind::kInteger: return "Int";
    case ReplyKind::kBulkString: return "BulkString";
    case ReplyKind::kArray: return "Array";
    case ReplyKind::kSimpleString: return "SimpleString";
    case ReplyKind::kMap: return "Map";
    case ReplyKind::kAttribute: return "Attribute";
    case ReplyKind::kSet: return "Set";
    case ReplyKind::kDouble: return "Double";
    case ReplyKind::kBoolean: return "Boolean";
    case ReplyKind::kVerbatim: return "VerbatimString";
    case ReplyKind::kBigNumber: return "BigNumber";
    case ReplyKind::kPush: return "Push";
    case ReplyKind::kError: return "ServerError";
  }
  return "?";
}
}  // namespace

std::string describe(const Reply& r) {
  std::string out = kind_name(r.kind);
  switch (r.kind) {
    case ReplyKind::kNil: return out;
    case ReplyKind::kInteger: return out + "(" + std::to_string(r.integer) + ")";
    case ReplyKind::kDouble: return out + "(" + std::to_string(r.number) + ")";
    case ReplyKind::kBoolean: return out + (r.boolean ? "(true)" : "(false)");
    case ReplyKind::kBulkString:
    case ReplyKind::kSimpleString:
    case ReplyKind::kBigNumber:
    case ReplyKind::kError: return out + "(" + r.str + ")";
    case ReplyKind::kVerbatim: return out + "(" + r.format + ":" + r.str + ")";
    case ReplyKind::kAttribute: return out + "(" + (r.inner ? describe(*r.inner) : std::string()) + ")";
    default: break;
  }
  // Arrays, sets, maps and pushes get here. Map keys and values sit side by side in elements, and
  // a push keeps its kind in str.
  out += r.kind == ReplyKind::kPush ? "(" + r.str + ")[" : "[";
  for (std::size_t i = 0; i < r.elements.size(); ++i) {
    if (i) out += ", ";
    // At most 16 elements are printed per level; the dots stand for the 17th and all after it.
    if (i == 16) {
      out += "...";
      break;
    }
    out += describe(r.elements[i]);
  }
  return out + "]";
}

}  // namespace resp

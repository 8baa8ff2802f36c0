/*
 * Produces compact JSON text by three routes. A plain Value goes through the library's dump with
 * invalid bytes replaced, while a Document is walked node by node so that kept number texts can
 * take the place of the doubles. dump_strict builds its text with append_strict and append_string,
 * and turns to the library when either reports false. The helpers append to one string passed down
 * the recursion, so after a false result that string holds an incomplete text.
 */
#include "support/json/writer.h"

#include <charconv>
#include <string_view>

#include "support/json/byte_scan.h"
#include "support/json/utf8.h"

namespace quorvelin::support::json {

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    default: {
      constexpr std::string_view kHex = "0123456789abcdef";
      const char code[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(code, sizeof code);
    }
  }
}

bool append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  // Start of the text not yet copied. For `a"b` the quote at index 1 first flushes "a", then its
  // escape is written and run moves to 2; the final append copies "b".
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    i += byte_scan::plain_prefix(text.data() + i, text.size() - i);
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.append(text.data() + run, i - run);
      append_escape(out, c);
      ++i;
      run = i;
    } else {
      // Valid sequences stay in the run and are copied with it.
      const std::size_t length = utf8_sequence(text, i);
      if (length == 0) return false;
      i += length;
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
  return true;
}

namespace {

// False when `value` holds something left to the library's writer.
bool append_strict(std::string& out, const Value& value) {
  switch (value.type()) {
    case Value::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, child] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        if (!append_string(out, key)) return false;
        out.push_back(':');
        if (!append_strict(out, child)) return false;
      }
      out.push_back('}');
      return true;
    }
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& child : value) {
        if (!first) out.push_back(',');
        first = false;
        if (!append_strict(out, child)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Value::value_t::string:
      return append_string(out, value.get_ref<const std::string&>());
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: {
      // The longest results, 18446744073709551615 and -9223372036854775808, take 20 characters
      // each, so to_chars cannot run out of room.
      char digits[24];
      const auto end = value.is_number_unsigned()
                           ? std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>()).ptr
                           : std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>()).ptr;
      out.append(digits, end);
      return true;
    }
    case Value::value_t::null:
    case Value::value_t::boolean:
    case Value::value_t::number_float:
      // Short texts; the library's own keeps its float form exactly.
      out += value.dump();
      return true;
    default:
      return false;
  }
}

std::string dump(const Value& value) {
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

void write_node(const Document& document, const Value& node, std::string& out) {
  if (node.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, child] : node.items()) {
      if (!first) out += ',';
      first = false;
      // Wrapping the key in a Value gives it the same quoting, escapes and U+FFFD replacement as a
      // string value.
      out += dump(Value(key));
      out += ':';
      write_node(document, child, out);
    }
    out += '}';
  } else if (node.is_array()) {
    out += '[';
    bool first = true;
    // Bound by reference because number_lexeme finds a node by its address; a copy would lose its
    // lexeme.
    for (const auto& child : node) {
      if (!first) out += ',';
      first = false;
      write_node(document, child, out);
    }
    out += ']';
  } else if (auto lexeme = document.number_lexeme(node)) {
    // A number read as an infinity, such as 1e999, is written back as its kept text here, where
    // dump would give null.
    out += *lexeme;
  } else {
    out += dump(node);
  }
}

}  // namespace

std::string write(const Value& value) { return dump(value); }

std::string dump_strict(const Value& value) {
  std::string out;
  if (append_strict(out, value)) return out;
  // The partial text in `out` is dropped and the library starts afresh, so its output or its
  // exception is what the caller gets.
  return value.dump();
}

std::string write(const Document& document, const Value& node) {
  std::string out;
  write_node(document, node, out);
  return out;
}

std::string write(const Document& document) {
  std::string out;
  write_node(document, document.root(), out);
  return out;
}

}  // namespace quorvelin::support::json

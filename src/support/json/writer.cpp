#include "support/json/writer.h"

namespace quorvelin::support::json {
namespace {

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
      out += dump(Value(key));
      out += ':';
      write_node(document, child, out);
    }
    out += '}';
  } else if (node.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& child : node) {
      if (!first) out += ',';
      first = false;
      write_node(document, child, out);
    }
    out += ']';
  } else if (auto lexeme = document.number_lexeme(node)) {
    out += *lexeme;
  } else {
    out += dump(node);
  }
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Multi-byte: copy a well-formed sequence, replace anything else.
    std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    bool ok = n != 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && n == 3) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (ok && n == 4) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\\ufffd";
      ++i;
    }
  }
  out.push_back('"');
}

std::string write(const Value& value) { return dump(value); }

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

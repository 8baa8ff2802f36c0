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

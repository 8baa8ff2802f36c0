#pragma once
// JSON text carried into the page inside a script. A page of rows is handed to
// JSON.parse as a string rather than compiled as an object literal: compiling
// thousands of rows as code costs the web process far more time and memory than
// parsing them as data.

#include <string>
#include <string_view>

namespace quorvelin::app {

/// Appends `text` as a single-quoted script string literal.
inline void append_js_string(std::string& out, std::string_view text) {
  out.push_back('\'');
  std::size_t run = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    std::string_view escape;
    std::size_t length = 1;
    if (c == '\\') escape = "\\\\";
    else if (c == '\'') escape = "\\'";
    else if (c == '\n') escape = "\\n";
    else if (c == '\r') escape = "\\r";
    else if (c == '\xE2' && text.substr(at).starts_with("\xE2\x80\xA8")) escape = "\\u2028", length = 3;
    else if (c == '\xE2' && text.substr(at).starts_with("\xE2\x80\xA9")) escape = "\\u2029", length = 3;
    else continue;
    out.append(text.data() + run, at - run);
    out += escape;
    run = at + length;
    at = run - 1;
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('\'');
}

/// A script expression whose value is what `json_text` holds.
inline std::string js_json_parse(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size() + 16);
  out += "JSON.parse(";
  append_js_string(out, json_text);
  out.push_back(')');
  return out;
}

}  // namespace quorvelin::app

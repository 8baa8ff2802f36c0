// ToolFamily: which family of assistant tools serves an engine. The stored form
// is one byte (0 sql, 1 document, 2 key_value, 3 none).
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvelin::services::assistant {

enum class ToolFamily : std::uint8_t { Sql = 0, Document = 1, KeyValue = 2, None = 3 };

/// "sql", "document", "key_value", "unsupported" (the wire names agents see).
constexpr std::string_view tool_family_name(ToolFamily family) {
  switch (family) {
    case ToolFamily::Sql: return "sql";
    case ToolFamily::Document: return "document";
    case ToolFamily::KeyValue: return "key_value";
    case ToolFamily::None: break;
  }
  return "unsupported";
}

}  // namespace quorvelin::services::assistant

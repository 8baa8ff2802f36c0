/*
 * Supplies the server's identity, and turns a tool request into a cleaned client label plus a call
 * on the given call path. hooks() hands out closures over copies of the listing and the call path,
 * so they keep working after the McpServer is gone. Each tool call first passes its context
 * through client_label, which picks one source text, decodes it, drops hidden characters, trims,
 * cuts and encodes again. A source that ends up empty gets a fallback label, so the call path
 * never sees an empty one.
 */
#include "services/mcp/mcp_server.h"

#include <cstdint>
#include <utility>
#include <vector>

#include <unicode/utf8.h>

#include "services/mcp/prechecks.h"

namespace quorvelin::services::mcp {

namespace {

using support::mcp::Value;

constexpr std::string_view kNewestRevision = "2026-07-28";
// Counted in code points, not bytes: 63 'e' and one U+00E9 fill it with 65 bytes.
constexpr std::size_t kLabelLimit = 64;

// Tab passes here because client_label drops it later, so "my\tagent" becomes "myagent"; one byte
// above 0x7e refuses the whole text.
bool visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// Scalar values of well-formed UTF-8; a malformed text gives nothing, so it ends
// up as "unknown client" rather than as replacement characters.
std::vector<char32_t> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 cp;
    // U8_NEXT moves i past the sequence itself, which is why the loop has no increment, and sets
    // cp negative on malformed bytes.
    U8_NEXT(bytes, i, length, cp);
    if (cp < 0) return {};
    out.push_back(static_cast<char32_t>(cp));
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  uint8_t buffer[U8_MAX_LENGTH];
  int32_t length = 0;
  // Does no range check: cp must be a scalar value, as those from decode_utf8 are.
  U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(cp));
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

bool in(char32_t cp, char32_t lo, char32_t hi) { return cp >= lo && cp <= hi; }

// Control and invisible characters (the statement checks' rule): they could
// hide or disguise the agent's name in the approval the user reads.
bool dropped(char32_t c) { return c <= 0x1f || is_invisible_char(c); }

bool white_space(char32_t c) {
  return in(c, 0x09, 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 || in(c, 0x2000, 0x200a) ||
         c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

}  // namespace

const std::string_view kServerInstructions =
    "Quorvelin database tools. Call list_connections first, then pass a connection id or name as "
    "`connection` to every other tool. Reads run in the database's read-only mode. A write through "
    "execute_statement waits for the user to approve it in Quorvelin (pass `reason`); on "
    "APPROVAL_PENDING call get_approval with the id. DDL and admin statements are always REJECTED.";

McpServer::McpServer(Listing listing, CallPath call_path)
    : listing_(std::move(listing)), call_path_(std::move(call_path)) {}

Value McpServer::get_info() {
  Value info = Value::object();
  info["protocolVersion"] = kNewestRevision;
  info["capabilities"] = Value{{"tools", Value::object()}};
  info["serverInfo"] = Value{{"name", "quorvelin"}, {"version", QV_VERSION}};
  info["instructions"] = kServerInstructions;
  return info;
}

std::string McpServer::client_label(const support::mcp::RequestContext& context) {
  std::string source;
  if (context.http != nullptr) {
    // Over HTTP the peer's clientInfo is not consulted, even when the header is absent or refused.
    const auto agent = context.http->header("user-agent");
    if (agent && visible_ascii(*agent)) source = std::string(*agent);
  } else if (context.peer != nullptr && context.peer->is_object()) {
    const auto info = context.peer->find("clientInfo");
    if (info != context.peer->end() && info->is_object()) {
      const auto name = info->find("name");
      if (name != info->end() && name->is_string()) source = name->get<std::string>();
    }
  }
  std::vector<char32_t> kept;
  for (char32_t c : decode_utf8(source)) {
    if (!dropped(c)) kept.push_back(c);
  }
  // Trimming comes after dropping, so spaces that stood behind a hidden character at either end go
  // too.
  std::size_t begin = 0, end = kept.size();
  while (begin < end && white_space(kept[begin])) ++begin;
  while (end > begin && white_space(kept[end - 1])) --end;
  if (end - begin > kLabelLimit) end = begin + kLabelLimit;
  std::string label;
  for (std::size_t i = begin; i < end; ++i) append_utf8(label, kept[i]);
  return label.empty() ? "unknown client" : label;
}

support::mcp::Hooks McpServer::hooks() const {
  support::mcp::Hooks hooks;
  hooks.identity = [](std::string_view) { return get_info(); };
  hooks.list_tools = [listing = listing_](const support::mcp::RequestContext&) { return listing(); };
  hooks.call_tool = [call = call_path_](const support::mcp::RequestContext& context, std::string name,
                                        Value arguments, support::mcp::CallDone done) {
    // The label is a string of its own, so the call path needs nothing from context afterwards.
    call(std::move(name), std::move(arguments), client_label(context), std::move(done));
  };
  return hooks;
}

}  // namespace quorvelin::services::mcp

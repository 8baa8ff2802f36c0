/*
 * Builds errors from a fixed catalogue and renders them as text, debug text and JSON. An AppError
 * copies its code text and category when constructed, so rendering never goes back to the code
 * table. Context is added afterwards, and the renderings differ in how they show one that is
 * absent and one that is present but empty.
 */
#include "base/error/app_error.h"

#include <array>

#include <sqlite3.h>

#include "support/json/decode.h"

namespace quorvelin::lib {
namespace {

struct CodeFacts {
  std::string_view text;
  ErrorCategory category;
  std::string_view message;
};

// An enumerator's value is its row here, because the enum and this table expand the same list in
// the same order. A surplus row would not compile, but a missing one would leave an empty entry at
// the end, so kErrorCodeCount must change together with the list.
constexpr std::array<CodeFacts, kErrorCodeCount> kCodes{{
#define QV_ERROR_CODE(name, cat, msg) {#name, ErrorCategory::cat, msg},
#include "base/error/error_codes.inc"
#undef QV_ERROR_CODE
}};

// Indexed by enumerator value, so this array and the next must keep the order of ErrorCategory:
// Query is 1 and gives "QUERY" here, "Query" below.
constexpr std::array<std::string_view, 13> kCategoryWire{
    "CONNECTION", "QUERY",  "SCHEMA", "TRANSACTION", "VALIDATION", "SESSION",   "EXPORT",
    "IMPORT",     "SYSTEM", "RESOURCE", "ASSISTANT", "BACKUP",     "ENCRYPTION"};
constexpr std::array<std::string_view, 13> kCategoryDebug{
    "Connection", "Query",  "Schema",   "Transaction", "Validation", "Session",   "Export",
    "Import",     "System", "Resource", "Assistant",   "Backup",     "Encryption"};

// The text form's quoting: the reader's debug quoting, NUL written like the other
// control characters.
void append_quoted(std::string& out, std::string_view s) {
  out += support::json::quote_debug(s, support::json::NulEscape::Unicode);
}

}  // namespace

std::string_view category_wire_name(ErrorCategory category) {
  return kCategoryWire[static_cast<std::size_t>(category)];
}
std::string_view category_debug_name(ErrorCategory category) {
  return kCategoryDebug[static_cast<std::size_t>(category)];
}
std::string_view error_code_str(ErrorCode code) {
  return kCodes[static_cast<std::size_t>(code)].text;
}
std::string_view error_code_default_message(ErrorCode code) {
  return kCodes[static_cast<std::size_t>(code)].message;
}
ErrorCategory error_code_category(ErrorCode code) {
  return kCodes[static_cast<std::size_t>(code)].category;
}
// The row number found is itself the enumerator. The comparison is exact, so "conn_002" finds
// nothing.
std::optional<ErrorCode> error_code_from_str(std::string_view text) {
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    if (kCodes[i].text == text) return static_cast<ErrorCode>(i);
  }
  return std::nullopt;
}

AppError::AppError(ErrorCode code, std::string message)
    : code_(error_code_str(code)), message_(std::move(message)), category_(error_code_category(code)) {}

// Takes the category as given, without checking the code text against the catalogue.
AppError::AppError(std::string code, std::string message, std::optional<ErrorCategory> category)
    : code_(std::move(code)), message_(std::move(message)), category_(category) {}

AppError AppError::from_code(ErrorCode code) {
  return AppError(code, std::string(error_code_default_message(code)));
}

AppError AppError::uncatalogued(std::string code_text, std::string message) {
  return AppError(std::move(code_text), std::move(message), std::nullopt);
}

// The map is created with the first entry, so an error that never had context stays distinct from
// one whose entries were removed.
AppError& AppError::with_context(std::string_view key, std::string value) & {
  if (!context_) context_.emplace();
  (*context_)[std::string(key)] = std::move(value);
  return *this;
}

// Inside the body `*this` is an lvalue, so this call picks the `&` overload instead of recursing.
// The result refers to the same object; a chain that starts from a temporary has to end in a
// value, not a stored reference.
AppError&& AppError::with_context(std::string_view key, std::string value) && {
  with_context(key, std::move(value));
  return std::move(*this);
}

// On Linux, ENOENT gives "No such file or directory (os error 2)".
AppError AppError::from_io_error(const std::error_code& error, ErrorCode code) {
  return AppError(code, error.message() + " (os error " + std::to_string(error.value()) + ")");
}

AppError AppError::from_io_error(std::string_view text, ErrorCode code) {
  return AppError(code, std::string(text));
}

// For SQLITE_DONE the passed message is dropped in favour of the default one of RES_001.
AppError AppError::from_sqlite(int result_code, std::string_view message) {
  if (result_code == SQLITE_DONE) return from_code(ErrorCode::RES_001);
  return AppError(ErrorCode::SYS_004, std::string(message));
}

AppError AppError::from_json_error(std::string_view what) {
  return AppError(ErrorCode::SYS_002, std::string(what));
}

std::optional<std::string> AppError::context_value(std::string_view key) const {
  if (!context_) return std::nullopt;
  auto it = context_->find(std::string(key));
  if (it == context_->end()) return std::nullopt;
  return it->second;
}

// Removing the last entry leaves an empty map, not an absent one.
void AppError::remove_context(std::string_view key) {
  if (context_) context_->erase(std::string(key));
}

std::string AppError::to_string() const {
  std::string out = "[" + code_ + "] " + message_;
  if (context_ && !context_->empty()) {
    out += " (context: {";
    bool first = true;
    // The map is unordered, so with several entries their order in the text is unspecified.
    for (const auto& [k, v] : *context_) {
      if (!first) out += ", ";
      first = false;
      append_quoted(out, k);
      out += ": ";
      append_quoted(out, v);
    }
    out += "})";
  }
  return out;
}

std::string AppError::debug_string() const {
  std::string out = "AppError { code: ";
  append_quoted(out, code_);
  out += ", message: ";
  append_quoted(out, message_);
  out += ", context: ";
  // Unlike `to_string`, this tells an empty context, "Some({})", from an absent one, "None".
  if (context_) {
    out += "Some({";
    bool first = true;
    for (const auto& [k, v] : *context_) {
      if (!first) out += ", ";
      first = false;
      append_quoted(out, k);
      out += ": ";
      append_quoted(out, v);
    }
    out += "})";
  } else {
    out += "None";
  }
  out += ", category: ";
  out += category_ ? "Some(" + std::string(category_debug_name(*category_)) + ")" : std::string("None");
  out += " }";
  return out;
}

nlohmann::ordered_json AppError::to_json_value() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["code"] = code_;
  j["message"] = message_;
  // An emptied context is still written, as "context":{}.
  if (context_) {
    nlohmann::ordered_json ctx = nlohmann::ordered_json::object();
    for (const auto& [k, v] : *context_) ctx[k] = v;
    j["context"] = std::move(ctx);
  }
  if (category_) j["category"] = category_wire_name(*category_);
  return j;
}

std::string AppError::to_json_text() const {
  // Indent -1 keeps the text on one line and `false` leaves non-ASCII characters unescaped. With
  // the default error handler, dump would throw on invalid UTF-8 while a failure is being
  // reported.
  return to_json_value().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quorvelin::lib

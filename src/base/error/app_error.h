// AppError: the one error type of commands, services and providers.
//
// Thrown where a failure arises and caught only at task boundaries (the command
// dispatcher, background tasks), where it becomes the JSON failure object the page
// reads. Each error carries a code from the fixed ErrorCode catalogue, which also
// supplies the default message and the category.
//
// Thread safety: a plain value; distinct objects may be used from distinct threads.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace quorvelin::lib {

enum class ErrorCategory : std::uint8_t {
  Connection,
  Query,
  Schema,
  Transaction,
  Validation,
  Session,
  Export,
  Import,
  System,
  Resource,
  Assistant,
  Backup,
  Encryption,
};

/// Wire name used in the JSON form ("CONNECTION", ...).
std::string_view category_wire_name(ErrorCategory category);
/// Enumerator name used in the debug form ("Connection", ...).
std::string_view category_debug_name(ErrorCategory category);

enum class ErrorCode : std::uint16_t {
#define QV_ERROR_CODE(name, category, message) name,
#include "base/error/error_codes.inc"
#undef QV_ERROR_CODE
};

inline constexpr std::size_t kErrorCodeCount = 126;

/// "CONN_002", ...
std::string_view error_code_str(ErrorCode code);
std::string_view error_code_default_message(ErrorCode code);
ErrorCategory error_code_category(ErrorCode code);
/// Looks up a code by its text; absent for anything outside the catalogue.
std::optional<ErrorCode> error_code_from_str(std::string_view text);

class AppError : public std::exception {
 public:
  using Context = std::unordered_map<std::string, std::string>;

  AppError(ErrorCode code, std::string message);
  /// The code's default message.
  static AppError from_code(ErrorCode code);
  /// An error outside the catalogue (the connection URL builder's "INVALID_CONFIG"):
  /// no category.
  static AppError uncatalogued(std::string code_text, std::string message);

  /// Adds or replaces one context entry; returns the error for chaining.
  AppError& with_context(std::string_view key, std::string value) &;
  AppError&& with_context(std::string_view key, std::string value) &&;

  /// Conversions of foreign errors (the caller names the code where it matters).
  static AppError from_io_error(const std::error_code& error, ErrorCode code);
  static AppError from_io_error(std::string_view text, ErrorCode code);
  /// SQLITE_DONE on a query that had to return a row is RES_001; everything else
  /// is SYS_004 with SQLite's own message.
  static AppError from_sqlite(int result_code, std::string_view message);
  static AppError from_json_error(std::string_view what);

  const std::string& code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  const std::optional<Context>& context() const noexcept { return context_; }
  std::optional<ErrorCategory> category() const noexcept { return category_; }
  /// Value of one context entry, if present.
  std::optional<std::string> context_value(std::string_view key) const;
  void remove_context(std::string_view key);
  /// True when this error carries the given catalogue code.
  bool is(ErrorCode code) const noexcept { return code_ == error_code_str(code); }

  /// "[CODE] message" plus " (context: {...})" when the context has entries.
  std::string to_string() const;
  /// Diagnostics only: every field by name.
  std::string debug_string() const;
  /// {"code","message"[,"context"][,"category"]} in that order, absent fields left out.
  nlohmann::ordered_json to_json_value() const;
  /// The JSON form as text; bytes that are not UTF-8 are replaced, never fatal.
  std::string to_json_text() const;

  const char* what() const noexcept override { return message_.c_str(); }

 private:
  AppError(std::string code, std::string message, std::optional<ErrorCategory> category);

  std::string code_;
  std::string message_;
  std::optional<Context> context_;
  std::optional<ErrorCategory> category_;
};

}  // namespace quorvelin::lib

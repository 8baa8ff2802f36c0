// Argument helpers shared by the tools: the one integer rule, the plain-text and
// identifier checks, and the quoted form of a refused value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/app_error.h"
#include "runtime/cancellation_token.h"
#include "services/assistant/tools/ports.h"

namespace quorvelin::services::assistant::tools::args {

/// `arguments[key]` when the arguments are an object holding a non-negative
/// JSON integer there, clamped into [low, high]; anything else is `fallback`.
/// An integral number beyond 64 bits arrives as a double and counts as `high`.
std::uint32_t clamped_integer(const Json& arguments, std::string_view key, std::uint32_t low, std::uint32_t high,
                              std::uint32_t fallback);

/// The member when the arguments are an object holding a JSON string there.
std::optional<std::string> string_member(const Json& arguments, std::string_view key);

/// "null", "boolean", "number", "string", "array", "object".
std::string_view json_type_name(const Json& value);

/// The value between double quotes, with \0 \t \r \n \\ \" and every other
/// non-printable character as \u{hex}.
std::string quoted(std::string_view value);

/// Empty, or holding white space or a control character: the refusal text.
std::optional<std::string> plain_text_error(std::string_view name, std::string_view value);
/// Empty, or holding anything but ASCII letters, digits, "_" and ".".
std::optional<std::string> identifier_error(std::string_view name, std::string_view value);

/// Empty once Unicode white space is trimmed from both ends.
bool blank(std::string_view text);
/// Unicode default lower-casing.
std::string unicode_lower(std::string_view text);

/// "{tool} failed [{code}]: {message}".
std::string port_failure(std::string_view tool, const lib::AppError& error);

/// The body's output, or its port's failure as the tool's error text. A call
/// its caller dropped before it reached the port never starts.
template <class Body>
auto port_call(std::string_view tool, const std::optional<runtime::CancellationToken>& dropped, Body&& body)
    -> decltype(body()) {
  try {
    if (dropped && dropped->is_cancelled()) throw lib::AppError::from_code(lib::ErrorCode::QUERY_002);
    return body();
  } catch (const lib::AppError& e) {
    return decltype(body())::error(port_failure(tool, e));
  } catch (const std::exception& e) {
    return decltype(body())::error(port_failure(tool, lib::AppError(lib::ErrorCode::SYS_001, e.what())));
  }
}

// Input schemas, keys in the order models are shown them.
/// {"type": "object", "properties", ["required",] "additionalProperties": false}.
Json object_schema(Json properties, std::optional<Json> required = std::nullopt);
Json typed_property(const char* type, const char* description);
Json integer_property(int minimum, int maximum, const char* description);

}  // namespace quorvelin::services::assistant::tools::args

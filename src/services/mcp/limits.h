// The size limits of an agent's answer: long texts shortened, data arrays cut
// to what fits in 1 MiB with a notice, and the time bound of one call.
//
// Pure functions; safe from any thread. Walks over values use an explicit
// stack, so a deeply nested document cannot exhaust the thread's stack.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "services/assistant/tools/ports.h"

namespace quorvelin::services::mcp::limits {

using Json = assistant::tools::Json;

inline constexpr std::size_t kMaxResponseBytes = 1048576;
inline constexpr std::size_t kNoticeReserve = 256;
inline constexpr std::chrono::seconds kGrace{15};
/// How long a stopped call waits for its cancelled run to end before leaving it
/// to end in the background.
inline constexpr std::chrono::seconds kStopWait{5};
inline constexpr std::size_t kDefaultCellChars = 200;
inline constexpr std::size_t kMaxCellChars = 4000;
inline constexpr std::chrono::seconds kDefaultQueryTimeout{60};

/// The text when it fits; otherwise its first `max_bytes` - 256 bytes (never
/// inside a character) and "... [{label} truncated at {max_bytes} bytes]".
std::string cap_text(std::string_view text, std::size_t max_bytes, std::string_view label);

/// Every string longer than `max_chars` characters becomes its first
/// `max_chars` characters and "... [{n} more chars]"; names of members never change.
void truncate_cells(Json& value, std::size_t max_chars);

/// {"response_truncated": {"max_bytes", "items_dropped", "note"}}.
Json truncation_notice(std::uint64_t items_dropped);

/// Bytes of the compact serialisation (invalid UTF-8 counted as replaced),
/// counted without building the text.
std::size_t json_size(const Json& value);

/// The compact text an agent receives; invalid UTF-8 replaced, never a throw.
std::string compact(const Json& value);

struct ShapedAnswer {
  Json value;
  /// The first of rows_affected, row_count, returned, count that holds a
  /// signed 64-bit integer.
  std::optional<std::int64_t> count;
};
/// Cells cut to `max_cell_chars` under the data keys, then the whole answer
/// brought within 1 MiB.
ShapedAnswer shape_answer(Json answer, std::size_t max_cell_chars);

/// The stored query time-out (milliseconds) in whole seconds, rounded up; 60 s
/// when unset or 0.
std::chrono::seconds query_timeout(std::optional<std::uint32_t> stored_ms);

}  // namespace quorvelin::services::mcp::limits

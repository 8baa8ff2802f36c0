// The size cap on what a tool hands a model: a JSON value whose compact text is
// over 32768 bytes loses the tail of its largest array, or else becomes a text
// preview, and a report says what was done. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace quorvelin::services::assistant::validators {

using Json = nlohmann::ordered_json;

inline constexpr std::uint64_t kByteCap = 32768;
inline constexpr std::uint64_t kPreviewBytes = 32512;

struct TrimmedArray {
  std::string key;
  std::uint64_t kept = 0;
  std::uint64_t original_len = 0;
};

struct TruncationReport {
  std::optional<TrimmedArray> trimmed_array;
  std::uint64_t original_bytes = 0;
  std::uint64_t returned_bytes = 0;
  bool truncated = false;
};

/// Bytes of the compact serialisation (bad UTF-8 counted as replaced); 0 if it fails.
std::uint64_t serialized_len(const Json& value);
std::pair<Json, TruncationReport> enforce_byte_cap(Json value);
/// {"truncated", "original_bytes", "returned_bytes", "trimmed_array"}.
Json truncation_report(const TruncationReport& report);

}  // namespace quorvelin::services::assistant::validators

// The streamed download of a driver archive over HTTP(S): the body goes to a file
// and to a SHA-256 digest chunk by chunk as it arrives, so an archive is never held
// in memory whole.
//
// Only http and https are spoken, redirects included; the connection must be made
// within 30 seconds and the whole transfer within 300. A cancel is noticed at the
// next chunk and, while the body stalls, by libcurl's progress callback.
//
// Thread safety: no shared state; each call uses its own curl handle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/error/app_error.h"

namespace quorvelin::providers::artifact_download {

struct Limits {
  long connect_timeout_ms = 30000;
  long total_timeout_ms = 300000;
};

struct Progress {
  std::uint64_t downloaded = 0;
  /// The response's stated length, when it states one.
  std::optional<std::uint64_t> total;
};

struct Result {
  long status = 0;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  /// Lower-case hexadecimal; empty when the status was not a success.
  std::string sha256;
};

/// Thrown when `cancelled` answered true; the partial file may remain.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("download cancelled") {}
};

/// GETs `url` into `file` (created or truncated, 0666 before the umask). A status
/// outside 200 to 299 answers that status with nothing written and no file
/// created. `on_chunk` runs once per chunk after it was written, and must not
/// throw. Failures are AppError with `code`: "Failed to build download client: {}",
/// "Download failed: {}" (before the body), "Download stream error: {}" (during
/// it), "Failed to create archive file: {}", "Failed to write to archive: {}".
Result download_to_file(const std::string& url, const std::filesystem::path& file, const Limits& limits,
                        const std::function<void(const Progress&)>& on_chunk,
                        const std::function<bool()>& cancelled, lib::ErrorCode code);

}  // namespace quorvelin::providers::artifact_download

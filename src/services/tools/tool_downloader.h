// Downloaded archives: digest check, extraction, and installation of the bundle
// into a versioned folder by rename, so that a half-copied bundle is never
// visible under the install name and nothing in an archive writes outside its
// destination. Every failure carries the caller's error code.
//
// Thread safety: no shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error/app_error.h"
#include "services/tools/tool_manifest.h"

namespace quorvelin::services::tool_downloader {

/// "{} failed sha256 verification (expected {}, got {}); refusing to install";
/// letters compare without regard to case.
void verify_sha256(const std::string& actual, const std::string& expected, const std::string& label,
                   lib::ErrorCode code);
/// Unpacks a zip or gzip-compressed tar; entries with "..", absolute paths or
/// through symbolic links are refused by the reader.
void extract_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                     tool_manifest::ArchiveKind kind, lib::ErrorCode code);
/// Installs the bundle (the single top-level folder, or everything) and answers
/// the number of binaries; refuses symbolic links and unsafe names.
std::size_t install_bundle(const std::filesystem::path& install_dir, const std::filesystem::path& extraction_dir,
                           const std::vector<std::string>& binaries, lib::ErrorCode code);
std::string format_size(std::uint64_t bytes);

/// A fresh directory "<prefix>XXXXXX" in `root` (the system's temporary
/// directory when empty), removed with everything in it when the object dies,
/// so no failed or cancelled download leaves a partial archive behind.
/// "Failed to create temp directory: {}" with `code`.
class Workspace {
 public:
  Workspace(const std::filesystem::path& root, const std::string& prefix, lib::ErrorCode code);
  ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};
std::string format_progress(std::uint64_t done, std::optional<std::uint64_t> total);

}  // namespace quorvelin::services::tool_downloader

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
std::string format_progress(std::uint64_t done, std::optional<std::uint64_t> total);

}  // namespace quorvelin::services::tool_downloader

// Installing the engines' command-line tools into our tools folder: a bundle per
// engine and server major from the maker's signed manifest, or MongoDB's fixed
// database-tools release checked against its built-in digest. Every archive is
// streamed to a workspace, hashed on the way, and unpacked only once its digest
// matches; the workspace goes when the call ends, however it ends.
//
// Thread safety: a ToolDownloader is built per call; two calls work in separate
// workspaces and staging folders. The CliManager's cache is locked by itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/error/app_error.h"
#include "providers/backup_restore/utils/cli_manager.h"
#include "providers/support/artifact_download.h"
#include "runtime/cancellation_token.h"
#include "services/tools/tool_manifest.h"
#include "support/json/encode.h"

namespace quorvelin::services::tool_downloader {

inline constexpr const char* kDownloadProgressEvent = "backup://download-progress";
inline constexpr const char* kMongoToolsVersion = "100.9.5";
inline constexpr const char* kMongoToolsUrl =
    "https://fastdl.mongodb.org/tools/db/mongodb-database-tools-debian12-x86_64-100.9.5.tgz";

struct ToolDownloadStatus {
  bool downloadable = false;
  std::string database_type;
  std::string tool_name;
  std::string version;
  std::optional<double> download_size_mb;
  std::optional<std::string> install_instructions;
  std::optional<std::uint32_t> server_major;
  support::json::Value to_json() const;
};

struct ToolDownloadProgress {
  std::string phase;
  float percent = 0;
  std::optional<std::uint64_t> bytes_downloaded;
  std::optional<std::uint64_t> bytes_total;
  std::string message;
  support::json::Value to_json() const;
};

/// MongoDB's fixed release; an empty digest means this build knows none, and
/// then nothing is downloaded from that address.
struct MongoToolsRelease {
  std::string url = kMongoToolsUrl;
  std::string sha256;
};

struct ToolDownloader {
  std::string manifest_base_url;
  tool_manifest::PublicKey public_key{};
  providers::backup_restore::CliManager* cli_manager = nullptr;
  MongoToolsRelease mongo;
  /// Where workspaces are made; empty: the system's temporary directory.
  std::filesystem::path temp_root;
  providers::artifact_download::Limits limits;
  /// Receives every progress event; a throw is dropped.
  std::function<void(const ToolDownloadProgress&)> emit;
  /// Fired when the application exits: the download stops at its next chunk.
  runtime::CancellationToken cancel;
  runtime::Clock* clock = &runtime::Clock::system();
};

/// Whether a download exists for the engine (for `server_major`, or its newest
/// major); download-service failures answer the engine table's row.
ToolDownloadStatus download_status(const ToolDownloader& d, const std::string& engine,
                                   std::optional<std::uint32_t> server_major);
/// Downloads, verifies and installs; BACKUP_010 (extraction BACKUP_001), the
/// MongoDB procedure BACKUP_001.
void download_tools(const ToolDownloader& d, const std::string& engine, std::optional<std::uint32_t> major);

/// The engine's newest major with a release for this platform; none on any failure.
std::optional<std::pair<std::uint32_t, tool_manifest::ToolRelease>> latest_release(const ToolDownloader& d,
                                                                                   const std::string& engine);
/// The fixed MongoDB procedure; answers the number of tools installed.
std::size_t download_mongodb_tools(const ToolDownloader& d, const std::string& engine);
void emit_progress(const ToolDownloader& d, const ToolDownloadProgress& progress);
std::filesystem::path install_dir(const std::filesystem::path& base_dir, const std::string& engine,
                                  std::uint32_t major);
/// Depth first, in listing order, following links to folders.
std::optional<std::filesystem::path> find_file(const std::filesystem::path& dir, const std::string& name);
ToolDownloadStatus fallback_status(const std::string& engine, const MongoToolsRelease& mongo = {});
std::optional<std::string> install_instructions(const std::string& engine);

}  // namespace quorvelin::services::tool_downloader

#include "services/tools/tool_download.h"

#include <sys/stat.h>

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "services/tools/tool_downloader.h"

namespace quorvelin::services::tool_downloader {

namespace fs = std::filesystem;
namespace ad = providers::artifact_download;
using lib::AppError;
using lib::ErrorCode;
using support::json::ObjectBuilder;
using support::json::Value;

namespace {

constexpr const char* kMongoLabel = "MongoDB tools";
constexpr const char* kMongoTools[] = {"mongodump", "mongorestore"};

struct EngineRow {
  const char* engine;
  const char* tool;
};
constexpr EngineRow kEngines[] = {
    {"postgresql", "pg_dump"}, {"mysql", "mysqldump"}, {"mariadb", "mariadb-dump"}, {"mongodb", "mongodump"}};

std::string tool_name_of(const std::string& engine) {
  for (const auto& row : kEngines) {
    if (engine == row.engine) return row.tool;
  }
  return "native";
}

tool_manifest::ManifestSource source_of(const ToolDownloader& d) {
  return tool_manifest::verifying_key(d.manifest_base_url, d.public_key, ErrorCode::BACKUP_010, *d.clock);
}

// An optional "+" and digits only, within 32 bits.
std::optional<std::uint32_t> read_major(std::string_view key) {
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), value);
  if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return value;
}

struct Fetched {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  std::string sha256;
};

// The download procedure after its first event: the archive streamed to `file`,
// hashed as it arrives, one event per chunk.
Fetched fetch_archive(const ToolDownloader& d, const std::string& url, const fs::path& file, ErrorCode code) {
  ad::Result result;
  try {
    result = ad::download_to_file(
        url, file, d.limits,
        [&d](const ad::Progress& p) {
          float percent = 0;
          if (p.total && *p.total > 0) {
            percent = static_cast<float>(p.downloaded) / static_cast<float>(*p.total) * 70.0f;
            if (percent > 70.0f) percent = 70.0f;
          }
          emit_progress(d, {"downloading", percent, p.downloaded, p.total,
                            "Downloading... " + format_progress(p.downloaded, p.total)});
        },
        [&d] { return d.cancel.is_cancelled(); }, code);
  } catch (const ad::Cancelled&) {
    throw AppError(code, "Download cancelled");
  }
  if (result.status < 200 || result.status > 299) {
    throw AppError(code, fmt::format("Download failed with status: {}", tool_manifest::status_text(result.status)));
  }
  return {result.downloaded, result.total, result.sha256};
}

fs::path make_extraction_dir(const fs::path& workspace, ErrorCode code) {
  const auto extracted = workspace / "extracted";
  std::error_code ec;
  fs::create_directories(extracted, ec);
  if (ec) throw AppError(code, fmt::format("Failed to create extraction directory: {}", ec.message()));
  return extracted;
}

const char* archive_name(tool_manifest::ArchiveKind kind) {
  return kind == tool_manifest::ArchiveKind::Zip ? "tools.zip" : "tools.tgz";
}

void install_release(const ToolDownloader& d, const std::string& engine, std::uint32_t major,
                     const tool_manifest::ToolRelease& release) {
  constexpr auto code = ErrorCode::BACKUP_010;
  Workspace workspace(d.temp_root, "quorvelin-cli-tools-", code);
  const auto archive = workspace.path() / archive_name(release.format);
  const auto label = fmt::format("Downloaded {} {} archive", engine, major);
  emit_progress(d, {"downloading", 0, 0, std::nullopt, "Starting download..."});
  const auto fetched = fetch_archive(d, release.url, archive, code);
  verify_sha256(fetched.sha256, release.sha256, label, code);
  emit_progress(d, {"extracting", 75, fetched.received, fetched.received, "Extracting archive..."});
  const auto extracted = make_extraction_dir(workspace.path(), code);
  extract_archive(archive, extracted, release.format, ErrorCode::BACKUP_001);
  emit_progress(d, {"installing", 90, fetched.received, fetched.received, "Installing tools..."});
  const auto count = install_bundle(install_dir(d.cli_manager->options().base_dir, engine, major), extracted,
                                    release.binaries, code);
  d.cli_manager->clear_resolved();
  emit_progress(d, {"done", 100, fetched.received, fetched.received,
                    fmt::format("Installed {} tool(s) successfully", count)});
}

// Copies beside the target and renames over it, so a failed copy never leaves a
// half-written tool under the name a lookup finds.
void place_tool(const fs::path& source, const fs::path& tools_dir, const std::string& name) {
  constexpr auto code = ErrorCode::BACKUP_001;
  const auto target = tools_dir / name;
  const auto partial = tools_dir / ("." + name + ".partial");
  std::error_code ec;
  fs::copy_file(source, partial, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    fs::remove(partial, ec);
    throw AppError(code, fmt::format("Failed to copy {}: {}", name, ec.message()));
  }
  if (::chmod(partial.c_str(), 0755) != 0) {
    const std::error_code why(errno, std::generic_category());
    fs::remove(partial, ec);
    throw AppError(code, fmt::format("Failed to set permissions for {}: {}", name, why.message()));
  }
  fs::rename(partial, target, ec);
  if (ec) {
    const auto why = ec.message();
    fs::remove(partial, ec);
    throw AppError(code, fmt::format("Failed to copy {}: {}", name, why));
  }
}

}  // namespace

Value ToolDownloadStatus::to_json() const {
  return ObjectBuilder()
      .field("downloadable", downloadable)
      .field("databaseType", database_type)
      .field("toolName", tool_name)
      .field("version", version)
      .optional("downloadSizeMb", download_size_mb)
      .optional("installInstructions", install_instructions)
      .optional("serverMajor", server_major)
      .build();
}

Value ToolDownloadProgress::to_json() const {
  return ObjectBuilder()
      .field("phase", phase)
      .field("percent", static_cast<double>(percent))
      .optional("bytesDownloaded", bytes_downloaded)
      .optional("bytesTotal", bytes_total)
      .field("message", message)
      .build();
}

std::optional<std::string> install_instructions(const std::string& engine) {
  if (engine == "postgresql") {
    return "Install with apt:\n  sudo apt install postgresql-client\nThis includes pg_dump, pg_restore, and psql.";
  }
  if (engine == "mysql") {
    return "Install MySQL's own client tools (Debian's mysqldump is MariaDB's and cannot back up MySQL):\n"
           "  sudo apt install mysql-client (from MySQL's APT repository)\n"
           "This includes mysqldump and mysql CLI.";
  }
  if (engine == "mariadb") {
    return "Install with apt:\n  sudo apt install mariadb-client\nThis includes mariadb-dump and the mariadb CLI.";
  }
  return std::nullopt;
}

ToolDownloadStatus fallback_status(const std::string& engine, const MongoToolsRelease& mongo) {
  ToolDownloadStatus s;
  s.database_type = engine;
  s.tool_name = tool_name_of(engine);
  s.install_instructions = install_instructions(engine);
  if (engine == "mongodb") {
    if (!mongo.sha256.empty()) {
      s.downloadable = true;
      s.version = kMongoToolsVersion;
      s.download_size_mb = 70;
    } else {
      // Without a digest we would install whatever the address serves: offer the manual way only.
      s.install_instructions = fmt::format(
          "Install MongoDB Database Tools {} or newer (mongodump, mongorestore) from MongoDB's download "
          "centre: the Debian 12 x86_64 package mongodb-database-tools.",
          kMongoToolsVersion);
    }
  }
  return s;
}

void emit_progress(const ToolDownloader& d, const ToolDownloadProgress& progress) {
  if (!d.emit) return;
  try {
    d.emit(progress);
  } catch (...) {
    // A report that cannot be sent never fails the download.
  }
}

fs::path install_dir(const fs::path& base_dir, const std::string& engine, std::uint32_t major) {
  return base_dir / "tools" / fmt::format("{}-{}", engine, major);
}

std::optional<fs::path> find_file(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    const auto& entry = *it;
    if (fs::is_directory(entry.path(), ec)) {
      if (auto hit = find_file(entry.path(), name)) return hit;
    } else if (entry.path().filename() == name) {
      return entry.path();
    }
  }
  return std::nullopt;
}

std::optional<std::pair<std::uint32_t, tool_manifest::ToolRelease>> latest_release(const ToolDownloader& d,
                                                                                   const std::string& engine) {
  tool_manifest::ToolManifest manifest;
  try {
    auto source = source_of(d);
    manifest = tool_manifest::fetch_verified_manifest(source);
  } catch (const AppError&) {
    return std::nullopt;
  }
  const auto e = manifest.tools.find(engine);
  if (e == manifest.tools.end()) return std::nullopt;
  std::optional<std::pair<std::uint32_t, tool_manifest::ToolRelease>> best;
  for (const auto& [key, platforms] : e->second) {
    const auto major = read_major(key);
    if (!major) continue;
    const auto release = platforms.find(tool_manifest::kPlatformKey);
    if (release == platforms.end()) continue;
    if (!best || *major >= best->first) best.emplace(*major, release->second);
  }
  return best;
}

std::size_t download_mongodb_tools(const ToolDownloader& d, const std::string& engine) {
  constexpr auto code = ErrorCode::BACKUP_001;
  if (engine != "mongodb") throw AppError(code, fmt::format("Automatic download is not available for {}", engine));
  if (d.mongo.sha256.empty()) {
    throw AppError(code, "Automatic download of the MongoDB tools is not available in this build (no known digest)");
  }
  const auto kind = d.mongo.url.ends_with(".tgz") ? tool_manifest::ArchiveKind::Tgz : tool_manifest::ArchiveKind::Zip;
  emit_progress(d, {"downloading", 0, 0, std::nullopt, "Starting download..."});
  Workspace workspace(d.temp_root, "quorvelin-cli-tools-", code);
  const auto archive = workspace.path() / archive_name(kind);
  const auto fetched = fetch_archive(d, d.mongo.url, archive, code);
  verify_sha256(fetched.sha256, d.mongo.sha256, kMongoLabel, code);
  emit_progress(d, {"extracting", 75, fetched.received, fetched.total, "Extracting archive..."});
  const auto extracted = make_extraction_dir(workspace.path(), code);
  extract_archive(archive, extracted, kind, code);
  emit_progress(d, {"installing", 90, fetched.received, fetched.total, "Installing tools..."});
  const fs::path tools_dir = d.cli_manager->tools_dir();
  std::error_code ec;
  fs::create_directories(tools_dir, ec);
  if (ec) throw AppError(code, fmt::format("Failed to create tools directory: {}", ec.message()));
  std::size_t count = 0;
  for (const char* name : kMongoTools) {
    const auto found = find_file(extracted, name);
    if (!found) continue;
    place_tool(*found, tools_dir, name);
    ++count;
  }
  if (count == 0) throw AppError(code, "No MongoDB tools binaries found in the downloaded archive");
  d.cli_manager->clear_resolved();
  emit_progress(d, {"done", 100, fetched.received, fetched.total,
                    fmt::format("Installed {} tool(s) successfully", count)});
  return count;
}

ToolDownloadStatus download_status(const ToolDownloader& d, const std::string& engine,
                                   std::optional<std::uint32_t> server_major) {
  std::optional<std::pair<std::uint32_t, tool_manifest::ToolRelease>> found;
  if (server_major) {
    try {
      auto source = source_of(d);
      const auto manifest = tool_manifest::fetch_verified_manifest(source);
      if (auto release = tool_manifest::find_release(manifest.tools, engine, *server_major)) {
        found.emplace(*server_major, std::move(*release));
      }
    } catch (const AppError&) {
      // The download service's trouble is not the dialog's: it shows the manual way.
    }
  } else {
    found = latest_release(d, engine);
  }
  if (!found) return fallback_status(engine, d.mongo);
  ToolDownloadStatus s;
  s.downloadable = true;
  s.database_type = engine;
  s.tool_name = tool_name_of(engine);
  s.version = std::to_string(found->first);
  s.download_size_mb = found->second.size_mb;
  s.server_major = found->first;
  return s;
}

void download_tools(const ToolDownloader& d, const std::string& engine, std::optional<std::uint32_t> major) {
  if (!major) {
    const auto latest = latest_release(d, engine);
    if (!latest) {
      download_mongodb_tools(d, engine);
      return;
    }
    major = latest->first;
  }
  if (engine == "mongodb") {
    download_mongodb_tools(d, engine);
    return;
  }
  auto source = source_of(d);
  const auto manifest = tool_manifest::fetch_verified_manifest(source);
  const auto release = tool_manifest::find_release(manifest.tools, engine, *major);
  if (!release) {
    throw AppError(ErrorCode::BACKUP_010, fmt::format("No downloadable {} {} toolset for this platform ({} {})",
                                                      engine, *major, "linux", "x86_64"));
  }
  install_release(d, engine, *major, *release);
}

}  // namespace quorvelin::services::tool_downloader

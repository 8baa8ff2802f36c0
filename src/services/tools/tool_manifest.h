// The signed catalogue of the maker's download services: "manifest.json" and its
// detached Ed25519 signature "manifest.json.sig" below a base address. Nothing is
// parsed before the signature over the exact served bytes verifies. Shared by the
// database driver download and the command-line tool downloads; every failure
// carries the error code its caller chose.
//
// Thread safety: a ManifestSource may be shared; its cache is locked and no lock
// is held across a network wait.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error/app_error.h"
#include "runtime/clock.h"

namespace quorvelin::services::tool_manifest {

/// The release of this build in the manifest.
inline constexpr const char* kPlatformKey = "linux-x86_64";

enum class ArchiveKind : std::uint8_t { Zip, Tgz };

struct ToolRelease {
  std::string url;
  std::string sha256;
  double size_mb = 0;
  ArchiveKind format = ArchiveKind::Zip;
  std::vector<std::string> binaries;
  bool operator==(const ToolRelease&) const = default;
};

using ToolMap = std::map<std::string, std::map<std::string, std::map<std::string, ToolRelease>>>;

struct ToolManifest {
  std::uint32_t schema_version = 0;
  ToolMap tools;
  bool operator==(const ToolManifest&) const = default;
};

using PublicKey = std::array<std::uint8_t, 32>;

class ManifestSource {
 public:
  const std::string& base_url() const { return base_url_; }
  lib::ErrorCode error_code() const { return code_; }

 private:
  friend ManifestSource verifying_key(std::string, const PublicKey&, lib::ErrorCode, runtime::Clock&);
  friend ToolManifest fetch_verified_manifest(ManifestSource&);
  struct Cache {
    std::mutex mutex;
    std::optional<std::pair<runtime::SteadyTime, ToolManifest>> entry;
  };
  std::string base_url_;
  PublicKey key_{};
  lib::ErrorCode code_ = lib::ErrorCode::DRIVER_002;
  runtime::Clock* clock_ = &runtime::Clock::system();
  std::shared_ptr<Cache> cache_ = std::make_shared<Cache>();
};

/// "Invalid CLI-tools public key" when the bytes are not a point of the curve.
/// The clock (which must outlive the source) times the cache.
ManifestSource verifying_key(std::string base_url, const PublicKey& key, lib::ErrorCode code,
                             runtime::Clock& clock = runtime::Clock::system());
/// True when the bytes decode as a compressed Edwards25519 point (canonical y,
/// x recoverable, no "negative zero" x).
bool is_curve_point(const PublicKey& key);
/// Fetches, verifies and parses; answers from the cache for 300 seconds.
ToolManifest fetch_verified_manifest(ManifestSource& source);
/// The body of "<base without trailing slashes>/<name>".
std::string fetch_file(const ManifestSource& source, const std::string& name);
/// Throws "Malformed manifest JSON: {}" (with `code`) for anything but a manifest.
ToolManifest parse_manifest(const std::string& text, lib::ErrorCode code);
std::optional<ToolRelease> find_release(const ToolMap& tools, const std::string& engine, std::uint32_t major,
                                        const std::string& platform = kPlatformKey);
/// True only for a 64-byte signature that verifies over `message`.
bool verify_signature(const std::string& message, const std::string& signature, const PublicKey& key);
/// "404 Not Found"; "<unknown status code>" for codes without a phrase.
std::string status_text(long status);

}  // namespace quorvelin::services::tool_manifest

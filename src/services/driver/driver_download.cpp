/*
 * Fetches a signed manifest, downloads the matching driver archive, checks it, unpacks it and
 * installs it into the managed slot. download_driver resolves the requirement, registers a token
 * under "type:major" in ActiveDownloads and hands both to Pipeline, which does the stages in order
 * and reports progress. A cancel from another thread finds the token under the same key and fires
 * it; the pipeline notices at its next checkpoint or chunk and unwinds with CancelledHere, which
 * becomes DRIVER_003. Registration has to come first and removal last, since the map is also what
 * a waiting shutdown watches.
 */
#include "services/driver/driver_download.h"

#include <system_error>

#include <fmt/format.h>

#include "base/error/app_error.h"
#include "services/tools/tool_downloader.h"

namespace quorvelin::services::driver {

namespace fs = std::filesystem;
namespace dm = providers::driver_manager;
namespace ad = providers::artifact_download;
using domain::DatabaseType;
using domain::DriverDownloadProgress;
using lib::AppError;
using lib::ErrorCode;

// emplace leaves an existing entry untouched, so a refused second attempt cannot replace the
// running download's token.
bool ActiveDownloads::try_register(const std::string& key, const runtime::CancellationToken& token) {
  std::scoped_lock lock(mu_);
  return entries_.emplace(key, token).second;
}

// The token must match as well as the key, so a caller can take out its own entry but not one that
// another download holds under the same key.
void ActiveDownloads::remove(const std::string& key, const runtime::CancellationToken& token) {
  std::scoped_lock lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end() && it->second == token) entries_.erase(it);
  if (entries_.empty()) idle_.notify_all();
}

bool ActiveDownloads::wait_until_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The condition is tested before the first wait, so an empty map answers at once, and a wake-up
  // with entries left goes back to waiting.
  return idle_.wait_for(lock, limit, [&] { return entries_.empty(); });
}

bool ActiveDownloads::cancel(const std::string& key) {
  // The token is copied out under the lock and fired after it is released, so whatever cancel()
  // sets off does not run while mu_ is held.
  std::optional<runtime::CancellationToken> token;
  {
    std::scoped_lock lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) token = it->second;
  }
  if (token) token->cancel();
  return token.has_value();
}

void ActiveDownloads::cancel_all() {
  // Covers the downloads registered when the copy is made, and fires them outside the lock for the
  // same reason as cancel().
  std::vector<runtime::CancellationToken> tokens;
  {
    std::scoped_lock lock(mu_);
    for (const auto& [key, token] : entries_) tokens.push_back(token);
  }
  for (auto& token : tokens) token.cancel();
}

bool ActiveDownloads::contains(const std::string& key) const {
  std::scoped_lock lock(mu_);
  return entries_.count(key) != 0;
}

std::string download_key(DatabaseType type, std::int32_t major) {
  return fmt::format("{}:{}", domain::wire_name(type), major);
}

namespace {

std::optional<dm::DriverRequirement> requirement_of(DatabaseType type, std::optional<std::int64_t> variant) {
  if (!variant) return dm::requirement_for_type(type);
  // Narrowing a larger number could turn it into a plausible major: 2^40 would become 0. Such a
  // variant is answered as having no requirement.
  if (*variant < INT32_MIN || *variant > INT32_MAX) return std::nullopt;
  return dm::driver_requirement(type, static_cast<std::int32_t>(*variant));
}

// The pipeline stops here for a cancel; once installing it no longer looks.
struct CancelledHere {};

class Pipeline {
 public:
  Pipeline(const DownloadSetup& setup, const dm::DriverRequirement& requirement, std::string engine,
           const runtime::CancellationToken& token)
      : setup_(setup), requirement_(requirement), engine_(std::move(engine)), token_(token) {}

  // Percentages follow the stages: the download fills 0 to 70, extracting stands at 75, installing
  // at 90 and done at 100. Each stage uses the result of the one before, and failures raised here
  // carry DRIVER_002.
  void run() {
    constexpr auto code = ErrorCode::DRIVER_002;
    // Slashes at the end are stripped so that joining the namespace gives exactly one between the
    // two parts.
    auto base = setup_.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto source = tool_manifest::verifying_key(fmt::format("{}/{}", base, requirement_.namespace_name),
                                               setup_.manifest_key, code);
    // The archive's address, format and expected hash are all taken from this manifest, so it has
    // to be verified before a release is looked up in it.
    auto manifest = tool_manifest::fetch_verified_manifest(source);
    // The fetch is given no token, so a cancel that arrives during it is noticed here.
    checkpoint();
    auto release = tool_manifest::find_release(manifest.tools, requirement_.namespace_name,
                                               static_cast<std::uint32_t>(requirement_.major));
    if (!release) {
      throw AppError(code, fmt::format("No downloadable {} {} driver for this platform ({} {})",
                                       requirement_.namespace_name, requirement_.major, "linux", "x86_64"));
    }
    // Both the archive and the extraction folder lie under this directory, apart from the slot, so
    // stages before the installation do not touch an installed driver.
    tool_downloader::Workspace temp(setup_.temp_root, "quorvelin-driver-", code);
    auto archive = temp.path() / "driver-archive";
    auto label = fmt::format("Downloaded {} {} driver", requirement_.namespace_name, requirement_.major);
    send("downloading", 0, 0, std::nullopt, "Starting download...");

    ad::Result result;
    try {
      result = ad::download_to_file(
          release->url, archive, setup_.limits,
          [&](const ad::Progress& p) {
            // Stays 0 when the total is unknown or zero, which also avoids a division by zero.
            // With 50 of 200 bytes the result is 17.5; more bytes than announced stop at 70.
            float percent = 0;
            if (p.total && *p.total > 0) {
              percent = static_cast<float>(p.downloaded) / static_cast<float>(*p.total) * 70.0f;
              if (percent > 70.0f) percent = 70.0f;
            }
            // Inside libcurl's callback: nothing may throw; the next chunk sees a cancel.
            send("downloading", percent, p.downloaded, p.total,
                 "Downloading... " + tool_downloader::format_progress(p.downloaded, p.total), false);
          },
          [&] { return token_.is_cancelled(); }, code);
    } catch (const ad::Cancelled&) {
      // Turns the downloader's own signal into the one that checkpoint() throws, so
      // download_driver has a single type to catch.
      throw CancelledHere{};
    }
    // Comes before the hash check, so an error page is reported by its status and not as a
    // checksum mismatch.
    if (result.status < 200 || result.status > 299) {
      throw AppError(code, fmt::format("Download failed with status: {}", tool_manifest::status_text(result.status)));
    }
    // Must stay ahead of extraction: bytes that do not match the manifest's hash are not unpacked.
    tool_downloader::verify_sha256(result.sha256, release->sha256, label, code);
    checkpoint();

    send("extracting", 75, result.downloaded, result.downloaded, "Extracting driver...");
    auto extracted = temp.path() / "extracted";
    std::error_code ec;
    fs::create_directories(extracted, ec);
    if (ec) throw AppError(code, fmt::format("Failed to create extraction directory: {}", ec.message()));
    tool_downloader::extract_archive(archive, extracted, release->format, code);
    checkpoint();

    // Set before the event goes out, because send() ends in a checkpoint. The other way round, a
    // cancel could still stop the run after "installing" had been announced.
    installing_ = true;
    send("installing", 90, result.downloaded, result.downloaded, "Installing driver...");
    // macOS clears its download quarantine here; Linux has none.
    auto slot = dm::managed_slot_dir(setup_.app_data_dir, requirement_);
    auto files = tool_downloader::install_bundle(slot, extracted, requirement_.library_files, code);
    send("done", 100, result.downloaded, result.downloaded,
         fmt::format("Installed {} driver file(s) successfully", files));
  }

  bool installing() const { return installing_; }

 private:
  void checkpoint() const {
    if (!installing_ && token_.is_cancelled()) throw CancelledHere{};
  }

  // Without a receiver it returns before its own checkpoint, and cancels are then seen by the
  // explicit checkpoints in run() and by the chunk test. The download callback passes false for
  // stop_point, since an exception must not cross libcurl.
  void send(const char* phase, float percent, std::uint64_t downloaded, std::optional<std::uint64_t> total,
            std::string message, bool stop_point = true) {
    if (!setup_.emit) return;
    DriverDownloadProgress p{engine_, requirement_.major, phase, percent, downloaded, total, std::move(message)};
    try {
      setup_.emit(p);
    } catch (...) {
      // Progress never fails the download.
    }
    if (stop_point) checkpoint();
  }

  // The setup and the requirement are borrowed and must outlive the pipeline, which holds for the
  // temporary in download_driver. The token is a copy that still sees a cancel fired through the
  // copy in the map.
  const DownloadSetup& setup_;
  const dm::DriverRequirement& requirement_;
  std::string engine_;
  runtime::CancellationToken token_;
  bool installing_ = false;
};

}  // namespace

DriverStatus download_driver(const DownloadSetup& setup, ActiveDownloads& active, DatabaseType type,
                             std::optional<std::int64_t> variant) {
  std::string engine(domain::wire_name(type));
  auto requirement = requirement_of(type, variant);
  if (!requirement) {
    // Tells two refusals apart: the type has a driver but not in this version, or it has none to
    // download.
    if (variant && dm::requirement_for_type(type)) {
      throw AppError(ErrorCode::DRIVER_001,
                     fmt::format("{} does not support runtime driver version {}", engine, *variant));
    }
    throw AppError(ErrorCode::DRIVER_001, fmt::format("{} needs no runtime-downloaded driver", engine));
  }
  // The key is built from the resolved major, so a request without a variant and one naming that
  // same major collide, as they should.
  auto key = download_key(type, requirement->major);
  runtime::CancellationToken token;
  if (!active.try_register(key, token)) {
    throw AppError(ErrorCode::DRIVER_002, fmt::format("A {} driver download is already in progress", engine));
  }
  // Created only after registration succeeded, so a refused caller leaves the running entry alone.
  // It is declared after key and token and is therefore destroyed before them.
  struct Unregister {
    ActiveDownloads& active;
    const std::string& key;
    const runtime::CancellationToken& token;
    ~Unregister() { active.remove(key, token); }
  } unregister{active, key, token};

  try {
    Pipeline(setup, *requirement, engine, token).run();
  } catch (const CancelledHere&) {
    throw AppError(ErrorCode::DRIVER_003, fmt::format("{} driver download was cancelled", engine));
  }
  // False only for Oracle with an explicit version other than 23: 19 gives false, while 23 or no
  // version gives true.
  bool distributable = !(type == DatabaseType::Oracle && variant && *variant != 23);
  // The library is searched for again after the installation, so the answer reports what is found
  // on disk rather than assuming success.
  if (auto found = dm::locate_driver_library(setup.app_data_dir, *requirement, std::nullopt, setup.search)) {
    return DriverStatus{true, true, found->source, found->dir.string(), distributable};
  }
  return DriverStatus{true, false, std::nullopt, std::nullopt, distributable};
}

void cancel_driver_download(ActiveDownloads& active, DatabaseType type, std::optional<std::int64_t> variant) {
  // Resolves the variant exactly as download_driver does, or the key would not match. A request
  // that resolves to nothing has no download to stop.
  auto requirement = requirement_of(type, variant);
  if (!requirement) return;
  active.cancel(download_key(type, requirement->major));
}

}  // namespace quorvelin::services::driver

// Downloading a native client driver (the Oracle Instant Client) from the maker's
// signed download service into the application's managed slot, with progress
// events, and cancelling it.
//
// One download per key ("oracle:23") runs at a time. A cancel is honoured up to
// the "installing" event, at the next chunk or stage, and leaves the slot as it
// was; from that event on the installation runs to its end, because stopping
// between setting the old client aside and renaming the new one in would lose
// the working client, and the answer says what happened.
//
// Thread safety: ActiveDownloads may be shared by any number of tasks; a
// download runs on its caller's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "domain/connections/database_type.h"
#include "domain/events/app_event.h"
#include "providers/support/artifact_download.h"
#include "providers/support/driver_manager.h"
#include "runtime/cancellation_token.h"
#include "services/driver/driver_status.h"
#include "services/tools/tool_manifest.h"

namespace quorvelin::services::driver {

/// The cancel tokens of the running downloads, by "{type}:{major}".
class ActiveDownloads {
 public:
  /// False when the key is taken.
  bool try_register(const std::string& key, const runtime::CancellationToken& token);
  void remove(const std::string& key, const runtime::CancellationToken& token);
  /// True when a download with that key was running.
  bool cancel(const std::string& key);
  /// Cancels every running download, so that each removes its temporary files
  /// before the process ends.
  void cancel_all();
  /// Waits until no download is registered (each has removed its temporary
  /// files by then) or the limit passes; true when none is left.
  bool wait_until_idle(std::chrono::milliseconds limit);
  bool contains(const std::string& key) const;

 private:
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::string, runtime::CancellationToken> entries_;
};

struct DownloadSetup {
  std::filesystem::path app_data_dir;
  /// The service's base address; the manifest is under "<base>/<namespace>".
  std::string base_url;
  tool_manifest::PublicKey manifest_key{};
  /// Where the per-download temporary directory is made; empty: the system's.
  std::filesystem::path temp_root;
  providers::artifact_download::Limits limits;
  /// Receives every progress event; must not throw (a throw is dropped).
  std::function<void(const domain::DriverDownloadProgress&)> emit;
  providers::driver_manager::SearchEnvironment search = providers::driver_manager::SearchEnvironment::system();
};

/// The download key of a requirement: "oracle:23".
std::string download_key(domain::DatabaseType type, std::int32_t major);

/// Registers, runs the pipeline and answers the status after installation.
/// DRIVER_001 without a requirement, DRIVER_002 for a running download of the
/// same key and every pipeline failure, DRIVER_003 when cancelled.
DriverStatus download_driver(const DownloadSetup& setup, ActiveDownloads& active, domain::DatabaseType type,
                             std::optional<std::int64_t> variant);

/// Fires the running download's token, if any; never fails.
void cancel_driver_download(ActiveDownloads& active, domain::DatabaseType type, std::optional<std::int64_t> variant);

}  // namespace quorvelin::services::driver

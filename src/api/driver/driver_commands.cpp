// Native client driver commands: status, download into the managed slot with
// progress events, and cancel (none needs a session).
#include "base/dispatcher/command_table.h"
#include "base/error/app_error.h"
#include "domain/events/emitter_event_sink.h"
#include "services/driver/driver_download.h"
#include "services/driver/driver_status.h"
#include "state/services.h"

namespace quorvelin::api {

// Connects the driver commands to the driver services. A download runs to its end inside its
// handler and reports progress through an event sink, while a cancel arrives as a separate call.
// The two meet in active_driver_downloads, which both hand to the service together with the
// database type and the variant, so a cancel has to name the same pair as the download it is meant
// for.
void register_driver_commands(lib::CommandTable& table) {
  table.add("driver_status", [](lib::Invocation& call) {
    auto type = call.required<domain::DatabaseType>("databaseType");
    auto variant = call.optional<std::int64_t>("variant");
    auto dir = call.optional<std::string>("driverDir");
    auto status = services::driver::driver_status(call.services().data_dir, type, variant, dir);
    return lib::Json(status.to_json());
  });

  // Long-running: answers once the driver is installed, the download failed or
  // it was cancelled.
  table.add("download_driver", [](lib::Invocation& call) {
    auto& state = call.services();
    auto type = call.required<domain::DatabaseType>("databaseType");
    auto variant = call.optional<std::int64_t>("variant");
    services::driver::DownloadSetup setup;
    setup.app_data_dir = state.data_dir;
    // The base is asked for anew at each download, and only if a function for it was set.
    setup.base_url = state.driver_download_base ? state.driver_download_base() : std::string();
    setup.manifest_key = state.driver_manifest_key;
    // The sink holds the emitter weakly, so a long download does not keep it alive. The callback
    // shares ownership of the sink, which therefore lives as long as setup.emit.
    auto sink = std::make_shared<domain::EmitterEventSink>(std::weak_ptr<lib::EventEmitter>(call.events_shared()));
    setup.emit = [sink](const domain::DriverDownloadProgress& progress) {
      sink->emit_event(domain::AppEvent{domain::AppEvent::DriverDownload{progress}});
    };
    // Must come before the dereference in the next statement.
    if (!state.active_driver_downloads) throw lib::AppError(lib::ErrorCode::DRIVER_002, "Driver downloads are not set up");
    auto status = services::driver::download_driver(setup, *state.active_driver_downloads, type, variant);
    return lib::Json(status.to_json());
  });

  table.add("cancel_driver_download", [](lib::Invocation& call) {
    auto type = call.required<domain::DatabaseType>("databaseType");
    auto variant = call.optional<std::int64_t>("variant");
    // Without a registry there can be no download to stop, so the answer is null as usual, where
    // download_driver throws.
    if (auto& active = call.services().active_driver_downloads) {
      services::driver::cancel_driver_download(*active, type, variant);
    }
    return lib::Json(nullptr);
  });
}

}  // namespace quorvelin::api

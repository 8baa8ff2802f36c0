/*
 * Builds the application's services in dependency order and joins them to the command dispatcher,
 * independent of any window. Core::start opens storage first, then creates the pool, the
 * connection services, the database service and what rests on it, and finally moves the event,
 * channel and window handles into the dispatcher's state. Services share one another through
 * shared pointers, while hooks that point back to their owner hold weak ones. Shutdown passes the
 * same services and lifecycle to the exit hook, once. The data directory and the test overrides
 * are read from the environment by separate functions that the caller runs before start.
 */
#include "lib/core.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "api/commands.h"
#include "state/background_tasks.h"
#include "domain/events/emitter_event_sink.h"
#include "state/run_events.h"
#include "lib/store_setup.h"
#include "providers/database/factory/builtin_engines.h"
#include "providers/database/factory/provider_factory.h"
#include "providers/database/utils/connection_pool.h"
#include "providers/database/utils/query_tracker.h"
#include "runtime/runtime.h"
#include "providers/database/utils/column_registry.h"
#include "services/export/export_service.h"
#include "services/import/import_service.h"
#include "services/backup_restore/backup_service.h"
#include "providers/backup_restore/utils/cli_manager.h"
#include "providers/backup_restore/clients/engine_clients.h"
#include "services/database/database_service.h"
#include "services/database/schema_ops.h"
#include "services/assistant/stream_registry.h"
#include "services/driver/driver_download.h"
#include "services/sessions/session_service.h"
#include "services/feedback/feedback_http_client.h"
#include "services/mcp/mcp_lifecycle.h"
#include "services/promo/promo_client.h"
#include "services/schema/schema_service.h"
#include "services/settings/settings_service.h"
#include "services/tools/tool_download.h"
#include "services/updates/maker_endpoints.h"
#include "services/updates/updates_http_client.h"
#include "lib/store_setup.h"
#include "services/connections/catalogue.h"
#include "services/connections/connection_runtime.h"
#include "providers/database/utils/sql/url_builder.h"
#include "providers/database/utils/pubsub_manager/pubsub_manager.h"

namespace quorvelin::lib {

const std::array<std::uint8_t, 32> kDriverManifestKey = {
    0x8e, 0x21, 0xd4, 0x6a, 0x0f, 0xb3, 0x57, 0xc9, 0x34, 0x7d, 0xe2, 0x90, 0x18, 0x4b, 0xa6, 0x5f,
    0xc1, 0x03, 0x6e, 0x9a, 0x72, 0xdd, 0x45, 0x28, 0xb7, 0x0a, 0xf3, 0x61, 0x9c, 0x2e, 0x84, 0x53};

// The maker signs both download catalogues with the one release key.
const std::array<std::uint8_t, 32> kCliToolsManifestKey = kDriverManifestKey;

// Collects overrides from the environment. An unset or empty text variable, or a key that
// parse_key_hex refuses, leaves its field empty, and start() then falls back to the built-in
// value.
TestHooks TestHooks::from_environment() {
  auto text = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  };
  TestHooks hooks;
  hooks.driver_manifest_key = parse_key_hex(std::getenv("QUORVELIN_TEST_DRIVER_KEY"));
  hooks.cli_tools_manifest_key = parse_key_hex(std::getenv("QUORVELIN_TEST_CLI_TOOLS_KEY"));
  hooks.mongodb_tools_url = text("QUORVELIN_TEST_MONGODB_TOOLS_URL");
  hooks.mongodb_tools_sha256 = text("QUORVELIN_TEST_MONGODB_TOOLS_SHA256");
  // Only the exact text "1" switches this on; an unset variable or "true" compares unequal and
  // gives false.
  hooks.csv_through_json = text("QUORVELIN_TEST_CSV_THROUGH_JSON") == std::optional<std::string>("1");
  return hooks;
}

// Accepts exactly 64 hex digits in either case, two per byte with the high one first: "a3" gives
// 10 * 16 + 3 = 163. Null, shorter, longer or non-hex input gives an empty result, never a partly
// filled key.
std::optional<std::array<std::uint8_t, 32>> parse_key_hex(const char* hex) {
  if (hex == nullptr) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    // The first digit is tested before the second is read, so a string of odd length is never read
    // past its terminator.
    if (hex[2 * i] == '\0' || hex[2 * i + 1] == '\0') return std::nullopt;
    int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  // After 32 bytes, index 64 must be the terminator; a longer string is refused, not cut.
  if (hex[2 * key.size()] != '\0') return std::nullopt;
  return key;
}

std::filesystem::path resolve_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative or empty XDG_DATA_HOME is ignored and HOME decides, so the data directory does not
  // depend on the working directory through this variable.
  if (xdg != nullptr && *xdg == '/') return std::filesystem::path(xdg) / kAppIdentifier;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    // run_headless_process catches this, prints it and ends with status 1.
    throw std::runtime_error("Failed to resolve app data directory: neither XDG_DATA_HOME nor HOME is set");
  }
  return std::filesystem::path(home) / ".local" / "share" / kAppIdentifier;
}

// Builds everything in one pass and returns a Core ready to dispatch. Many constructors below take
// a copy of a pointer made earlier, so moving a step up can hand a service a null pointer that is
// never filled in later. Failures to create the directory are thrown; the caller gets no
// half-built Core.
std::unique_ptr<Core> Core::start(CoreOptions options) {
  std::unique_ptr<Core> core(new Core());
  std::error_code ec;
  // A directory that already exists is no error; ec is set only when the path cannot be made or is
  // not a directory.
  std::filesystem::create_directories(options.data_dir, ec);
  if (ec) throw std::system_error(ec, options.data_dir.string());

  StoreSetup store = open_storage(options.data_dir, options.progress != nullptr ? *options.progress : std::cerr);

  core->services_ = std::make_shared<Services>();
  core->services_->data_dir = options.data_dir.string();
  core->services_->storage = store.storage;
  core->services_->settings = std::make_shared<services::SettingsService>(store.storage);
  try {
    core->services_->settings->apply_log_level();
  } catch (const AppError&) {
    // An unreadable row leaves the level at info; the settings commands report it.
  }
  // One event handle carries the pool's, the runtime's and the database service's
  // events to the page.
  auto event_handle = std::make_shared<domain::EventHandle>(
      std::make_shared<domain::EmitterEventSink>(std::weak_ptr<EventEmitter>(options.events)));
  auto factory = std::make_shared<providers::ProviderFactory>();
  // The engines are registered before the factory is handed to the pool, which creates its
  // connections through it.
  providers::register_builtin_engines(*factory);
  auto pool = std::make_shared<providers::ConnectionPool>(factory, providers::AppPaths{options.data_dir});
  pool->set_event_sink(event_handle);
  core->services_->provider_factory = factory;
  core->services_->pool = pool;
  services::connections::RuntimeHooks hooks;
  // The catalogue reaches the pool only through these hooks. They capture the shared pointer by
  // value, so the pool lives at least as long as they do.
  hooks.is_connected = [pool](const std::string& id) { return pool->is_connected(id); };
  hooks.disconnect = [pool](const std::string& id) { pool->disconnect(id); };
  hooks.build_connection_url = [](const domain::ConnectionConfig& c) -> std::optional<std::string> {
    return providers::url_builder::build_connection_url(c).str();
  };
  auto catalogue = services::connections::make_catalogue(store.storage, std::move(hooks));
  core->services_->pool = pool;
  core->services_->redis_subscriptions = std::make_shared<providers::PubSubManager>();
  core->services_->redis_subscriptions->set_sink(
      std::make_shared<domain::EmitterEventSink>(std::weak_ptr<EventEmitter>(options.events)));
  services::connections::RuntimeOptions runtime_options;
  // Captures the subscription manager itself rather than services_, which owns the runtime that
  // receives this hook.
  runtime_options.stop_subscriptions = [subs = core->services_->redis_subscriptions](const std::string& id) {
    subs->unsubscribe_connection(id);
  };
  // The database service is built below; the hook reaches it once it exists.
  runtime_options.server_version = [weak = std::weak_ptr<Services>(core->services_)](const std::string& id) {
    auto state = weak.lock();
    // Gives no version while the database service has yet to be built, or once the services are
    // gone.
    if (!state || !state->database) return std::optional<std::string>();
    return services::database::schema_ops::server_version(*state->database, id);
  };
  core->services_->connection_runtime = std::make_shared<services::connections::ConnectionRuntime>(
      catalogue.connections, catalogue.store, pool, event_handle, std::move(runtime_options));
  core->services_->connections = catalogue.connections;
  core->services_->connection_tags = catalogue.tags;
  core->services_->connection_transfer = catalogue.transfer;
  auto api_base = services::updates::maker_api_base(core->services_->settings);
  core->services_->updates = std::make_shared<services::updates::UpdatesHttpClient>(api_base);
  core->services_->feedback = std::make_shared<services::feedback::FeedbackHttpClient>(api_base);
  core->services_->promo = std::make_shared<services::promo::PromoClient>(
      api_base, services::updates::maker_site_host(core->services_->settings));
  core->services_->driver_download_base = services::updates::driver_download_base(core->services_->settings);
  // An override replaces the built-in key entirely; the two are never tried in turn.
  core->services_->driver_manifest_key = options.test_hooks.driver_manifest_key.value_or(kDriverManifestKey);
  core->services_->cli_tools_download_base = services::updates::cli_tools_download_base(core->services_->settings);
  core->services_->cli_tools_manifest_key =
      options.test_hooks.cli_tools_manifest_key.value_or(kCliToolsManifestKey);
  core->services_->mongodb_tools_url = options.test_hooks.mongodb_tools_url.value_or(
      services::tool_downloader::kMongoToolsUrl);
  core->services_->mongodb_tools_sha256 = options.test_hooks.mongodb_tools_sha256.value_or(QV_MONGODB_TOOLS_SHA256);
  core->services_->active_driver_downloads = std::make_shared<services::driver::ActiveDownloads>();
  core->services_->assistant_streams = std::make_shared<services::assistant::StreamRegistry>();

  core->services_->query_tracker = std::make_shared<providers::QueryTracker>();
  // The tracker gets its pool before the sweep that works on it is started below.
  core->services_->query_tracker->set_pool(core->services_->pool);
  core->services_->schema = std::make_shared<services::schema::SchemaService>(
      [pool = core->services_->pool](const std::string& id, const std::string& database) {
        return pool->get(id, database);
      });
  start_query_timeout_sweep(core->services_->query_tracker);
  {
    auto columns = std::make_shared<providers::ColumnRegistry>();
    std::weak_ptr<providers::ColumnRegistry> weak_columns = columns;
    // The pool keeps this listener, but the registry belongs with the database service; the weak
    // pointer stops the pool from extending the registry's life. After the registry is gone, a
    // change is simply ignored.
    core->services_->pool->set_change_listener([weak_columns](const std::string& id) {
      if (auto c = weak_columns.lock()) c->on_connection_changed(id);
    });
    services::database::DatabaseServiceDeps deps;
    deps.pool = core->services_->pool;
    // Moved, so the database service takes over this reference; from here on the listener's weak
    // pointer relies on the service's share.
    deps.columns = std::move(columns);
    deps.storage = core->services_->storage;
    deps.settings = core->services_->settings;
    deps.tracker = core->services_->query_tracker;
    deps.events = event_handle;
    core->services_->database = std::make_shared<services::database::DatabaseService>(std::move(deps));
  }
  // Sessions, exports, imports and backups copy the database pointer, so they come after it is
  // set. Imports also need the sessions built here.
  core->services_->sessions = std::make_shared<services::sessions::SessionService>(
      core->services_->pool, core->services_->database, core->services_->query_tracker);
  start_session_sweep(core->services_->sessions);
  core->services_->exports = std::make_shared<services::exports::ExportService>(core->services_->database,
                                                                               core->services_->query_tracker);
  core->services_->imports = std::make_shared<services::imports::ImportService>(
      core->services_->database, core->services_->sessions, core->services_->query_tracker);
  // Direct CSV import stays as the service sets it unless the hook asks for the route through
  // JSON.
  if (options.test_hooks.csv_through_json) core->services_->imports->set_direct_csv(false);
  core->services_->cli_tools = std::make_shared<providers::backup_restore::CliManager>(
      providers::backup_restore::CliManagerOptions{core->services_->data_dir});
  core->services_->backups = std::make_shared<services::backup_restore::BackupRestoreService>(
      services::backup_restore::BackupServiceDeps{
          core->services_->connections, core->services_->connection_runtime, core->services_->storage,
          core->services_->database->columns(),
          [cli = core->services_->cli_tools](domain::DatabaseType type) {
            return providers::backup_restore::make_backup_client(type, cli);
          },
          (options.data_dir / "backup-job.json").string()});
  // A job the last run did not live to finish gets its history row now.
  core->services_->backups->record_interrupted_job();

  // The one approval store of the process, with its listener installed once.
  auto approvals = std::make_shared<services::mcp::ApprovalStore>(services::mcp::ApprovalDurations{
      std::chrono::seconds(45), std::chrono::seconds(300), std::chrono::seconds(90), std::chrono::seconds(50)});
  // Installed before the store is moved into the lifecycle's dependencies below, after which
  // approvals is empty.
  services::mcp::install_approval_listener(*approvals, std::weak_ptr<EventEmitter>(options.events));
  core->lifecycle_ = std::make_shared<services::mcp::McpLifecycle>(services::mcp::McpDeps::of(
      *core->services_, std::make_shared<services::mcp::CallLimiter>(), std::move(approvals)));

  ManagedState state;
  state.lifecycle = core->lifecycle_;
  state.services = core->services_;
  state.window = std::move(options.window);
  // Moved only now because the weak handles above are made from options.events; moving it earlier
  // would leave them pointing at nothing.
  state.events = std::move(options.events);
  state.channels = std::move(options.channels);
  // Commands run as detached tasks on the process-wide runtime, so the thread that reads requests
  // can go on to the next one while they work.
  Spawner spawner = [](std::function<void()> task) { runtime::Runtime::global().spawn_detached(std::move(task)); };
  core->dispatcher_ = std::make_unique<Dispatcher>(api::build_command_table(), std::move(state), std::move(spawner));
  return core;
}

// Covers a Core dropped without an explicit shutdown; after one, the call returns at once.
Core::~Core() { shutdown(); }

void Core::shutdown() {
  if (shut_down_) return;
  // Set before the exit hook runs, so a call made from within the hook returns instead of starting
  // it again.
  shut_down_ = true;
  on_exit_requested(services_, lifecycle_);
}

}  // namespace quorvelin::lib

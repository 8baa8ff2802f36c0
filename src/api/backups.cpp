// The backup and restore commands: starting a backup or a restore (with
// "backup://progress" events), cancelling the running job, the history, support
// and capabilities, and the databases a restore may target.
#include <chrono>
#include <memory>

#include "base/dispatcher/command_table.h"
#include "base/dispatcher/invocation.h"
#include "base/error/app_error.h"
#include "domain/backup_restore/ports.h"
#include "providers/backup_restore/clients/engine_clients.h"
#include "providers/database/utils/connection_pool.h"
#include "runtime/runtime.h"
#include "services/backup_restore/backup_service.h"
#include "services/connections/connection_runtime.h"
#include "state/services.h"

namespace quorvelin::api {
namespace {

namespace br = domain::backup_restore;
using lib::Invocation;
using lib::Json;
using services::backup_restore::BackupRestoreService;

constexpr auto kVersionLimit = std::chrono::seconds(6);

BackupRestoreService& service_of(Invocation& call) { return *call.services().backups; }

br::ProgressSink progress_sink(Invocation& call) {
  auto events = call.events_shared();
  return [events](const br::BackupProgress& p) {
    try {
      events->emit(br::kProgressEvent, p.to_json());
    } catch (...) {
      // A report that cannot be sent is dropped; the job goes on.
    }
  };
}

// The server's major version for the tool look-up, or nothing. The read opens a
// closed connection for itself and closes it again; a server that does not
// answer within the limit is left to finish on its own.
std::optional<std::uint32_t> detect_server_major(Invocation& call, const std::string& connection_id) {
  auto runtime = call.services().connection_runtime;
  if (!runtime) return std::nullopt;
  try {
    auto handle = runtime::Runtime::global().spawn_blocking(
        [runtime, connection_id] { return runtime->server_version(connection_id); });
    if (!handle.wait_for(kVersionLimit)) {
      handle.abandon();
      return std::nullopt;
    }
    auto version = handle.get();
    if (!version) return std::nullopt;
    return services::backup_restore::parse_major_version(*version);
  } catch (...) {
    return std::nullopt;
  }
}

// A connection switched to another database works there now: a job given no
// database reaches that one, not the database it was saved with. Only the engines
// whose "database" is the one the connection works in; elsewhere (MongoDB's dump
// of every database, SQL Server's target) an absent name keeps its own meaning.
template <typename Config>
void default_to_working_database(Invocation& call, Config& config) {
  if (config.database) return;
  const auto& pool = call.services().pool;
  if (!pool) return;
  const auto spec = pool->spec(config.connection_id);
  if (!spec || !spec->selected_database || spec->selected_database->empty()) return;
  using domain::DatabaseType;
  if (spec->type != DatabaseType::Postgresql && spec->type != DatabaseType::Mysql &&
      spec->type != DatabaseType::Mariadb) {
    return;
  }
  config.database = spec->selected_database;
}

}  // namespace

void register_backups_commands(lib::CommandTable& table) {
  table.add("backups_start", [](Invocation& call) {
    auto config = call.required<br::BackupConfig>("config");
    default_to_working_database(call, config);
    auto sink = progress_sink(call);
    if (!config.server_major) config.server_major = detect_server_major(call, config.connection_id);
    return service_of(call).backup(config, sink).to_json();
  });
  table.add("restores_start", [](Invocation& call) {
    auto config = call.required<br::RestoreConfig>("config");
    default_to_working_database(call, config);
    auto sink = progress_sink(call);
    if (!config.server_major) config.server_major = detect_server_major(call, config.connection_id);
    return service_of(call).restore(config, sink).to_json();
  });
  table.add("backups_cancel", [](Invocation& call) {
    service_of(call).cancel();
    return Json(nullptr);
  });
  table.add("backups_history_list", [](Invocation& call) {
    auto connection_id = call.optional<std::string>("connectionId");
    auto limit = call.optional<std::uint32_t>("limit");
    Json out = Json::array();
    for (const auto& entry : service_of(call).list_history(connection_id, limit)) out.push_back(entry.to_json());
    return out;
  });
  table.add("backup_support", [](Invocation& call) {
    auto connection_id = call.required<std::string>("connectionId");
    return service_of(call).check_support(connection_id).to_json();
  });
  table.add("backup_capabilities_list", [](Invocation& call) {
    auto& service = service_of(call);
    Json out = Json::array();
    for (auto type : providers::backup_restore::capability_engines()) {
      Json entry = Json::object();
      entry["databaseType"] = std::string(domain::wire_name(type));
      entry["capabilities"] = service.client_for(type)->capabilities().to_json();
      out.push_back(std::move(entry));
    }
    return out;
  });
  table.add("cli_databases_list", [](Invocation& call) {
    auto connection_id = call.required<std::string>("connectionId");
    Json out = Json::array();
    for (auto& name : service_of(call).list_databases(connection_id)) out.push_back(std::move(name));
    return out;
  });
  table.add("cli_databases_create", [](Invocation& call) {
    auto connection_id = call.required<std::string>("connectionId");
    auto name = call.required<std::string>("databaseName");
    service_of(call).create_database(connection_id, name);
    return Json(nullptr);
  });
}

}  // namespace quorvelin::api

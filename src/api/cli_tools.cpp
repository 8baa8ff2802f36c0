// The command-line tool commands: the user's custom tool paths (kept in memory
// only), whether an engine's tools are installed, whether its main tool is new
// enough for a server, and downloading the tools (with
// "backup://download-progress" events).
#include <atomic>

#include <fmt/format.h>

#include "base/dispatcher/command_table.h"
#include "base/dispatcher/invocation.h"
#include "base/error/app_error.h"
#include "domain/backup_restore/ports.h"
#include "domain/connections/database_type.h"
#include "providers/backup_restore/utils/cli_manager.h"
#include "services/backup_restore/backup_service.h"
#include "services/driver/driver_download.h"
#include "services/tools/tool_download.h"
#include "state/services.h"
#include "support/json/decode.h"

namespace quorvelin::api {
namespace {

// The commands work on objects from the shared Services: the tool manager, the backup clients and
// the register of running downloads. Custom paths are written to and listed from the same manager
// that later resolves tools for the version check. A download builds its own ToolDownloader from
// the shared settings and keeps its cancel token registered while it runs. Both download commands
// make sure the manager exists before they build a downloader, and answer BACKUP_010 if it does
// not.
enum class CliPathMode : std::uint8_t { AutoDetect, CustomPath, AppManaged };

struct CliToolConfig {
  std::string database_type;
  // This default only matters for a value built in code; the decoder below requires pathMode.
  CliPathMode path_mode = CliPathMode::AutoDetect;
  std::optional<std::string> custom_path;
};

}  // namespace
}  // namespace quorvelin::api

namespace quorvelin::support::json {

template <>
struct EnumWireNames<api::CliPathMode> {
  // The names carry no values, so position alone ties each to its enumerator: a new or moved
  // enumerator needs the same change here.
  static constexpr std::array<std::string_view, 3> kNames{"auto_detect", "custom_path", "app_managed"};
};

// Has to be declared before the first required<CliToolConfig> below, which would otherwise use the
// general template.
template <>
struct Decode<api::CliToolConfig> {
  static api::CliToolConfig decode(const Node& node) {
    api::CliToolConfig c;
    Record("CliToolConfig")
        .without_array_form()
        .required("databaseType", c.database_type)
        .required("pathMode", c.path_mode)
        .optional("customPath", c.custom_path)
        .decode(node);
    return c;
  }
};

}  // namespace quorvelin::support::json

namespace quorvelin::api {
namespace {

using lib::AppError;
using lib::ErrorCode;
using lib::Invocation;
using lib::Json;

// Takes any alias the domain parser knows, and turns an unknown one into VALID_001 with the text
// as it was sent.
domain::DatabaseType type_of(const std::string& text) {
  auto type = domain::parse_alias(text);
  if (!type) throw AppError(ErrorCode::VALID_001, fmt::format("Unknown database type: {}", text));
  return *type;
}

namespace td = services::tool_downloader;

// The caller must have checked that cli_tools is set. The result borrows the manager by raw
// pointer, so it must not outlive the Services object. Progress reporting is left for the caller
// to attach.
td::ToolDownloader downloader_for(Invocation& call) {
  auto& state = call.services();
  td::ToolDownloader d;
  // The base address comes from a function that may be unset; calling an empty one would throw, so
  // an empty string is used then.
  d.manifest_base_url = state.cli_tools_download_base ? state.cli_tools_download_base() : std::string();
  d.public_key = state.cli_tools_manifest_key;
  d.cli_manager = state.cli_tools.get();
  d.mongo = {state.mongodb_tools_url, state.mongodb_tools_sha256};
  return d;
}

// Each call is its own entry, so that two downloads may run side by side and the
// exit still cancels both (and waits for their workspaces to go).
class DownloadRegistration {
 public:
  // Without a register the download still runs, but nothing is entered that could cancel it at
  // exit.
  DownloadRegistration(services::driver::ActiveDownloads* active, const runtime::CancellationToken& token)
      : active_(active), token_(token) {
    // One counter serves all instances, and being atomic it gives parallel downloads different
    // keys: "cli-tools:0", then "cli-tools:1".
    static std::atomic<std::uint64_t> next{0};
    key_ = fmt::format("cli-tools:{}", next.fetch_add(1));
    if (active_ != nullptr) active_->try_register(key_, token_);
  }
  // Runs on a normal return and when the download throws, so a failed download does not stay
  // registered.
  ~DownloadRegistration() {
    if (active_ != nullptr) active_->remove(key_, token_);
  }
  // A copy would remove the same key a second time, and the first removal could come while the
  // download is still running.
  DownloadRegistration(const DownloadRegistration&) = delete;
  DownloadRegistration& operator=(const DownloadRegistration&) = delete;

 private:
  services::driver::ActiveDownloads* active_;
  runtime::CancellationToken token_;
  std::string key_;
};

}  // namespace

void register_cli_tools_commands(lib::CommandTable& table) {
  table.add("cli_tools_download_status", [](Invocation& call) {
    const auto engine = call.required<std::string>("databaseType");
    const auto server_major = call.optional<std::uint32_t>("serverMajor");
    if (!call.services().cli_tools) throw AppError(ErrorCode::BACKUP_010, "Tool downloads are not set up");
    return td::download_status(downloader_for(call), engine, server_major).to_json();
  });
  // Long-running: answers null once the tools are installed, or the failure.
  table.add("cli_tools_download", [](Invocation& call) {
    const auto engine = call.required<std::string>("databaseType");
    const auto major = call.optional<std::uint32_t>("major");
    if (!call.services().cli_tools) throw AppError(ErrorCode::BACKUP_010, "Tool downloads are not set up");
    auto d = downloader_for(call);
    auto events = call.events_shared();
    // The callback holds the event channel by shared pointer, so the channel lives as long as the
    // downloader does.
    d.emit = [events](const td::ToolDownloadProgress& p) { events->emit(td::kDownloadProgressEvent, p.to_json()); };
    // It needs a name: an unnamed temporary would unregister again at once. Declared after `d`, it
    // is destroyed first, so the entry is gone before the downloader is.
    DownloadRegistration registration(call.services().active_driver_downloads.get(), d.cancel);
    td::download_tools(d, engine, major);
    return Json(nullptr);
  });
  table.add("cli_configs_list", [](Invocation& call) {
    Json out = Json::array();
    // Keys have the form engine:tool. From "mysql:mysqldump" the part before the first colon,
    // "mysql", is reported; a key without a colon is skipped.
    for (const auto& [key, path] : call.services().cli_tools->custom_paths()) {
      const auto colon = key.find(':');
      if (colon == std::string::npos) continue;
      out.push_back(Json{{"databaseType", key.substr(0, colon)}, {"pathMode", "custom_path"}, {"customPath", path}});
    }
    return out;
  });
  table.add("cli_configs_update", [](Invocation& call) {
    auto config = call.required<CliToolConfig>("config");
    // An unrecognised engine, or one without a primary tool, is not refused here: the path is
    // filed under the tool name "unknown".
    std::string tool = "unknown";
    if (auto type = domain::parse_alias(config.database_type)) {
      tool = call.services().backups->client_for(*type)->primary_tool().value_or("unknown");
    }
    auto& cli = *call.services().cli_tools;
    if (config.custom_path) cli.set_custom_path(config.database_type, tool, *config.custom_path);
    // Runs whether or not a path was sent, and after the new path is stored, for the same engine
    // and tool.
    cli.invalidate(config.database_type, tool);
    return Json(nullptr);
  });
  table.add("cli_tools_check_installed", [](Invocation& call) {
    const auto type = type_of(call.required<std::string>("databaseType"));
    auto server_major = call.optional<std::uint32_t>("serverMajor");
    return call.services().backups->client_for(type)->check_tools(server_major);
  });
  table.add("cli_tools_check_version", [](Invocation& call) {
    const auto type = type_of(call.required<std::string>("databaseType"));
    auto server_version = call.optional<std::string>("serverVersion");
    auto server_major = call.optional<std::uint32_t>("serverMajor");
    auto client = call.services().backups->client_for(type);
    Json out = Json::object();
    const auto tool = client->primary_tool();
    // With no primary tool there is no version to compare, so the answer is compatible, given
    // before any path is resolved.
    if (!tool) {
      out["compatible"] = true;
      if (server_version) out["serverVersion"] = *server_version;
      return out;
    }
    auto& cli = *call.services().cli_tools;
    const std::string family = client->tool_family().value_or(std::string(domain::wire_name(type)));
    // The server's major version only steers the choice of tool for engines with versioned tools;
    // others are resolved without it.
    const auto path = cli.resolve_tool(family, *tool, client->versioned_tools() ? server_major : std::nullopt);
    const auto client_version = providers::backup_restore::parse_tool_version(cli.version_output(path, *tool), *tool);
    using services::backup_restore::parse_major_version;
    const auto client_major = client_version ? parse_major_version(*client_version) : std::nullopt;
    const auto wanted_major = server_version ? parse_major_version(*server_version) : std::nullopt;
    // Incompatible only when both major versions are known and the tool's is lower. Tool 14
    // against server 16 fails, 17 against 16 passes, and so does 16.1 against 16.4, as minor
    // versions are not compared. An unreadable version on either side counts as compatible.
    const bool compatible = !(client_major && wanted_major && *client_major < *wanted_major);
    out["compatible"] = compatible;
    if (client_version) out["clientVersion"] = *client_version;
    if (server_version) out["serverVersion"] = *server_version;
    // The dereferences below hold because `compatible` is false only when both majors were read,
    // and the tool's major exists only if its version does.
    if (!compatible) {
      out["message"] = fmt::format("{} {} is older than the server (major {}). Install {} {} or newer to back up this server.",
                                   *tool, *client_version, *wanted_major, *tool, *wanted_major);
    }
    return out;
  });
}

}  // namespace quorvelin::api

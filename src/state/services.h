// Services: the shared application state every command body receives.
//
// Built once by start-up, immutable afterwards; each member carries its own
// locks. Members are declared in the order they are released at exit.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quorvelin::providers {
namespace backup_restore {
class CliManager;
}
class PubSubManager;
class ProviderFactory;
class ConnectionPool;
class QueryTracker;
}  // namespace quorvelin::providers

namespace quorvelin::services {
namespace updates {
class UpdateChecker;
}
namespace feedback {
class FeedbackSender;
}
namespace promo {
class PromoSource;
}
class SettingsService;
namespace schema {
class SchemaService;
}
namespace database {
class DatabaseService;
}
namespace sessions {
class SessionService;
}
namespace exports {
class ExportService;
}
namespace imports {
class ImportService;
}
namespace driver {
class ActiveDownloads;
}
namespace assistant {
class StreamRegistry;
}
namespace backup_restore {
class BackupRestoreService;
}
namespace connections {
class ConnectionService;
class ConnectionRuntime;
class TagService;
class TransferService;
}  // namespace connections
}  // namespace quorvelin::services

namespace quorvelin::providers {
class ConnectionPool;
}

namespace quorvelin::lib {

class Storage;

struct Services {
  /// The connection catalogue: saved connections and groups, tags, export/import.
  std::shared_ptr<services::connections::ConnectionService> connections;
  std::shared_ptr<services::connections::TagService> connection_tags;
  std::shared_ptr<services::connections::TransferService> connection_transfer;
  /// The live side: connect, tunnels, tests, runtime reads; over `pool`.
  std::shared_ptr<services::connections::ConnectionRuntime> connection_runtime;
  /// The registry of live connections (sends "conn://status"), the query
  /// tracker, and the factory engine constructors register with.
  std::shared_ptr<providers::ConnectionPool> pool;
  std::shared_ptr<providers::QueryTracker> query_tracker;
  std::shared_ptr<providers::ProviderFactory> provider_factory;
  /// Live Redis subscriptions; their workers report through the event sink.
  std::shared_ptr<providers::PubSubManager> redis_subscriptions;
  /// Whole-database schema snapshots with their five-minute cache.
  std::shared_ptr<services::schema::SchemaService> schema;
  /// User preferences in `user_settings`.
  std::shared_ptr<services::SettingsService> settings;
  /// Clients of the maker's feedback, update and promotion services.
  std::shared_ptr<const services::feedback::FeedbackSender> feedback;
  std::shared_ptr<const services::updates::UpdateChecker> updates;
  std::shared_ptr<const services::promo::PromoSource> promo;
  /// The store handle: the one metadata-store connection and the optional cipher.
  std::shared_ptr<Storage> storage;
  /// The application data directory.
  std::string data_dir;
  /// Every statement against a connection runs through it.
  std::shared_ptr<services::database::DatabaseService> database;
  /// The editor sessions (in memory only) and their transactions.
  std::shared_ptr<services::sessions::SessionService> sessions;
  /// Query, table and database exports with their shared cancel flag.
  std::shared_ptr<services::exports::ExportService> exports;
  /// CSV, JSON and SQL imports behind the one-import gate.
  std::shared_ptr<services::imports::ImportService> imports;
  /// Backup and restore jobs behind the one-job slot, and their history.
  std::shared_ptr<services::backup_restore::BackupRestoreService> backups;
  /// Where the engines' command-line tools are found, with the user's custom
  /// paths (kept in memory only).
  std::shared_ptr<providers::backup_restore::CliManager> cli_tools;
  /// The maker's driver download service, read at each download (environment,
  /// setting, default).
  std::function<std::string()> driver_download_base;
  /// The key the driver manifests must be signed with: built in, never a
  /// setting, since whoever could change it could have native code installed.
  std::array<std::uint8_t, 32> driver_manifest_key{};
  /// Cancel tokens of the running driver downloads, by "oracle:23", and of the
  /// command-line tool downloads, by "cli-tools:<call>".
  std::shared_ptr<services::driver::ActiveDownloads> active_driver_downloads;
  /// The command-line tools download service and the key its manifest must be
  /// signed with (built in, like the driver key).
  std::function<std::string()> cli_tools_download_base;
  std::array<std::uint8_t, 32> cli_tools_manifest_key{};
  /// MongoDB's fixed tools release and its digest; an empty digest offers no download.
  std::string mongodb_tools_url;
  std::string mongodb_tools_sha256;
  /// The cancellation tokens of the running assistant chats, by stream id.
  std::shared_ptr<services::assistant::StreamRegistry> assistant_streams;
};

}  // namespace quorvelin::lib

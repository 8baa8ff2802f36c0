// The backup client of MongoDB connections: mongodump to an archive file or a
// directory, mongorestore back, the shell (mongosh, else mongo) for the database
// list and a size estimate that weighs the progress. Secrets reach the tools only
// through an owner-only credentials file or the shell's standard input.
#pragma once

#include <memory>

#include "domain/backup_restore/ports.h"
#include "providers/backup_restore/utils/cli_manager.h"

namespace quorvelin::providers::backup_restore {

namespace br = domain::backup_restore;

class MongodbBackupClient final : public br::BackupClient {
 public:
  explicit MongodbBackupClient(std::shared_ptr<CliManager> tools) : tools_(std::move(tools)) {}

  br::BackupResult backup(const br::BackupConfig& config, const std::string& url,
                          const domain::ConnectionConfig& connection, const br::ProgressSink& progress,
                          const br::CancelFlag& cancel) override;
  br::BackupResult restore(const br::RestoreConfig& config, const std::string& url,
                           const domain::ConnectionConfig& connection, const br::ProgressSink& progress,
                           const br::CancelFlag& cancel) override;
  br::Json check_tools(std::optional<std::uint32_t> server_major) override;
  std::vector<std::string> restore_extensions() const override { return {"archive", "gz", "bson"}; }
  std::optional<std::string> detect_format(const std::string& path) const override;
  std::vector<std::string> required_tools() const override { return {"mongodump", "mongorestore"}; }
  std::optional<std::string> tool_family() const override { return std::nullopt; }
  bool versioned_tools() const override { return false; }
  br::BackupCapabilities capabilities() const override;
  bool needs_local_input() const override { return true; }
  bool reads_folder_input() const override { return true; }
  br::BackupOutputKind backup_output(const br::BackupConfig& config) const override {
    return config.mongodb && config.mongodb->format == br::MongoBackupFormat::Directory ? br::BackupOutputKind::Directory
                                                                                        : br::BackupOutputKind::File;
  }
  std::vector<std::string> list_databases(const std::string& url, const domain::ConnectionConfig& connection) override;
  /// A target database other than the dump's own maps every namespace across.
  void prepare_restore(br::RestoreConfig& config, const std::string& url) override;
  /// The server without a database path: the mapping names the databases.
  std::string restore_url(const br::RestoreConfig& config, const std::string& url) override;

  /// The credentials files of tools killed with the application (they hold the password).
  void clear_leftovers(const std::string& url) noexcept override;

  /// The restore's progress after `finished` "finished restoring" lines.
  static float restore_percent(std::uint64_t finished);

 private:
  std::shared_ptr<CliManager> tools_;
};

}  // namespace quorvelin::providers::backup_restore

// The backup client of SQL Server connections: native BACKUP DATABASE / RESTORE
// DATABASE statements that the server itself runs, on a pool of one TDS
// connection that lives for one operation. The server reads and writes the .bak
// on its own file system, so only a server on this machine is offered: one on
// the host itself, or one in a local Docker container, whose .bak is written
// under the container's /tmp and copied across with `docker cp`.
//
// A backup always starts a fresh backup set (INIT): appending would leave the
// older sets first in the file, and a restore reads the first one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/backup_restore/ports.h"
#include "providers/database/mssql/provider/pool.h"

namespace quorvelin::providers::backup_restore {

namespace br = domain::backup_restore;

class MssqlBackupClient final : public br::BackupClient {
 public:
  br::BackupResult backup(const br::BackupConfig& config, const std::string& url,
                          const domain::ConnectionConfig& connection, const br::ProgressSink& progress,
                          const br::CancelFlag& cancel) override;
  br::BackupResult restore(const br::RestoreConfig& config, const std::string& url,
                           const domain::ConnectionConfig& connection, const br::ProgressSink& progress,
                           const br::CancelFlag& cancel) override;
  br::Json check_tools(std::optional<std::uint32_t>) override { return nullptr; }
  std::vector<std::string> restore_extensions() const override { return {"bak"}; }
  std::optional<std::string> detect_format(const std::string& path) const override;
  std::vector<std::string> required_tools() const override { return {}; }
  std::optional<std::string> tool_family() const override { return std::nullopt; }
  bool versioned_tools() const override { return false; }
  br::BackupCapabilities capabilities() const override;
  br::BackupSupport check_support(const std::string& url) override;
  bool needs_local_input() const override { return true; }
  std::vector<std::string> list_databases(const std::string& url, const domain::ConnectionConfig& connection) override;

  static bool is_local_host(const std::string& host);
  static std::string file_stem(const std::string& database);
  /// The job's database, else the connection's; BACKUP_001 when neither names one.
  static std::string target_database(const std::optional<std::string>& requested,
                                     const domain::ConnectionConfig& connection);
  /// The BACKUP statement; BACKUP_001 when encryption lacks its encryptor's name.
  static std::string backup_statement(const std::string& database, const std::string& server_path,
                                      const std::optional<br::MssqlBackupOptions>& options);
};

}  // namespace quorvelin::providers::backup_restore

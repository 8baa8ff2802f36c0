// The backup client of PostgreSQL connections: pg_dump for backups, pg_restore
// (archives) or psql (plain SQL) for restores, psql for the table sizes, the
// database listing and creation. The password and the TLS settings reach the
// tools only through their environment; every path handed to a tool is absolute.
//
// Each operation blocks its thread while its tools run; the client keeps nothing
// between jobs but the shared tool manager.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/backup_restore/ports.h"
#include "providers/backup_restore/utils/cli_manager.h"

namespace quorvelin::providers::backup_restore {

namespace br = domain::backup_restore;

/// What the tools connect with: the connection's own libpq keywords but the
/// password, "dbname" the database they work in (empty: none given).
struct PgConnectionParts {
  std::map<std::string, std::string> keywords;
  std::string password;
  std::string database;
};

/// A selected table: "table", "schema.table" (split at the first dot) or the
/// double-quoted form of either ("\"my.schema\".\"t\"", quotes doubled inside).
struct PgTableName {
  std::optional<std::string> schema;
  std::string table;
};

class PgBackupClient final : public br::BackupClient {
 public:
  explicit PgBackupClient(std::shared_ptr<CliManager> tools) : tools_(std::move(tools)) {}

  br::BackupResult backup(const br::BackupConfig& config, const std::string& url,
                          const domain::ConnectionConfig& connection, const br::ProgressSink& progress,
                          const br::CancelFlag& cancel) override;
  br::BackupResult restore(const br::RestoreConfig& config, const std::string& url,
                           const domain::ConnectionConfig& connection, const br::ProgressSink& progress,
                           const br::CancelFlag& cancel) override;
  br::Json check_tools(std::optional<std::uint32_t> server_major) override;
  std::vector<std::string> restore_extensions() const override { return {"dump", "sql", "backup", "tar", "gz"}; }
  std::optional<std::string> detect_format(const std::string& path) const override;
  std::vector<std::string> required_tools() const override { return {"pg_dump", "pg_restore", "psql"}; }
  std::optional<std::string> tool_family() const override { return std::nullopt; }
  bool versioned_tools() const override { return true; }
  br::BackupCapabilities capabilities() const override;
  bool needs_local_input() const override { return true; }
  bool reads_folder_input() const override { return true; }
  br::BackupOutputKind backup_output(const br::BackupConfig& config) const override {
    return config.postgres && config.postgres->format == br::PgBackupFormat::Directory ? br::BackupOutputKind::Directory
                                                                                       : br::BackupOutputKind::File;
  }
  std::vector<std::string> list_databases(const std::string& url, const domain::ConnectionConfig& connection) override;
  void create_database(const std::string& url, const std::string& name) override;

  /// From the connection's string or fields, by the derivation its own
  /// connection uses (CONN_001 for a string libpq cannot read, VALID_007 for
  /// missing fields); `database`, when given, is the one worked in.
  static PgConnectionParts connection_parts(const domain::ConnectionConfig& connection,
                                            const std::optional<std::string>& database);
  static std::vector<std::string> connection_args(const PgConnectionParts& parts);
  /// The password, in PGPASSWORD: never on a command line.
  static std::map<std::string, std::string> tool_environment(const PgConnectionParts& parts);
  /// PGPASSWORD from the URL's user-info (decoded), and the URL without the password.
  struct UrlEnvironment {
    std::map<std::string, std::string> environment;
    std::string url;
  };
  static UrlEnvironment url_environment(const std::string& url);
  /// The pg_dump arguments of a backup (paths as given).
  static std::vector<std::string> dump_args(const br::BackupConfig& config, const PgConnectionParts& parts);
  /// The restore tool's arguments; `plain` picks psql's.
  static std::vector<std::string> restore_args(const br::RestoreConfig& config, const PgConnectionParts& parts,
                                               bool plain);
  /// BACKUP_001 for a quoted part that does not close or is followed by anything but a dot.
  static PgTableName table_name(const std::string& item);
  /// The size query of a backup.
  static std::string size_query(const std::vector<std::string>& selected);
  /// BACKUP_002 for restore options pg_restore refuses together (creating the
  /// database, or parallel jobs, inside one transaction).
  static void check_restore_options(const br::RestoreConfig& config);

 private:
  std::string resolve(const std::string& tool, std::optional<std::uint32_t> major) const;
  /// BACKUP_001 for a compression the pg_dump at hand cannot write with the format.
  void check_compression(const br::BackupConfig& config, const std::string& pg_dump) const;
  std::shared_ptr<CliManager> tools_;
};

}  // namespace quorvelin::providers::backup_restore

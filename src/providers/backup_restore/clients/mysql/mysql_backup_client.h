// The backup client of MySQL and MariaDB connections: the engine's dump tool for
// backups, its client tool for restores, table sizes, the database listing and
// creation. The password reaches the tools only in MYSQL_PWD; TLS settings become
// the flags each family's tools accept (MariaDB's refuse "--ssl-mode").
//
// Each operation blocks its thread while its tools run; the client keeps only the
// shared tool manager and the family flag.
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

struct MysqlConnectionParts {
  std::string host;
  std::uint16_t port = 3306;
  std::string user;
  std::string password;
  std::string database;
  std::vector<std::string> ssl_args;
};

class MysqlBackupClient final : public br::BackupClient {
 public:
  MysqlBackupClient(std::shared_ptr<CliManager> tools, bool mariadb) : tools_(std::move(tools)), mariadb_(mariadb) {}

  br::BackupResult backup(const br::BackupConfig& config, const std::string& url,
                          const domain::ConnectionConfig& connection, const br::ProgressSink& progress,
                          const br::CancelFlag& cancel) override;
  br::BackupResult restore(const br::RestoreConfig& config, const std::string& url,
                           const domain::ConnectionConfig& connection, const br::ProgressSink& progress,
                           const br::CancelFlag& cancel) override;
  br::Json check_tools(std::optional<std::uint32_t> server_major) override;
  std::vector<std::string> restore_extensions() const override { return {"sql", "gz"}; }
  std::optional<std::string> detect_format(const std::string& path) const override;
  std::vector<std::string> required_tools() const override { return {dump_tool(), client_tool()}; }
  std::optional<std::string> tool_family() const override { return family(); }
  bool versioned_tools() const override { return false; }
  br::BackupCapabilities capabilities() const override;
  bool needs_local_input() const override { return true; }
  br::BackupOutputKind backup_output(const br::BackupConfig&) const override { return br::BackupOutputKind::File; }
  std::vector<std::string> list_databases(const std::string& url, const domain::ConnectionConfig& connection) override;
  void create_database(const std::string& url, const std::string& name) override;

  std::string family() const { return mariadb_ ? "mariadb" : "mysql"; }
  std::string dump_tool() const { return mariadb_ ? "mariadb-dump" : "mysqldump"; }
  std::string client_tool() const { return mariadb_ ? "mariadb" : "mysql"; }

  /// From the connection's string or fields, by the derivation its own
  /// connection uses (CONN_001 for an unreadable URL, VALID_007 for missing fields).
  MysqlConnectionParts connection_parts(const domain::ConnectionConfig& connection,
                                        const std::optional<std::string>& database) const;
  /// The TLS flags of the family for these settings.
  std::vector<std::string> ssl_args(const domain::SslConfig& ssl) const;
  /// Host, port, user, password (decoded), database and TLS flags of a
  /// connection URL, read by the connection's own reader.
  MysqlConnectionParts url_parts(const std::string& url) const;
  /// The dump tool's arguments (the TLS flags after "--protocol=TCP");
  /// "--column-statistics=0" only for a tool that knows the option.
  std::vector<std::string> dump_args(const br::BackupConfig& config, const MysqlConnectionParts& parts,
                                     bool column_statistics = false) const;
  /// Whether the dump tool at `program` lists "--column-statistics" in its help
  /// (MySQL 8's does; MariaDB's, installed as "mysqldump" too, refuses it).
  static bool knows_column_statistics(const std::string& program);
  /// The client's arguments for a restore: "--binary-mode" and
  /// "--local-infile=0" always, "--sandbox" where the client has it.
  std::vector<std::string> restore_args(const br::RestoreConfig& config, const MysqlConnectionParts& parts,
                                        bool sandbox) const;
  /// Whether the client at `program` lists "--sandbox" in its help (MariaDB's
  /// since 10.5.25 / 10.11.8; MySQL's has none).
  static bool knows_sandbox(const std::string& program);
  static std::string size_query(const std::string& database, const std::vector<std::string>& selected);

 private:
  std::shared_ptr<CliManager> tools_;
  bool mariadb_;
};

}  // namespace quorvelin::providers::backup_restore

// The backup client of SQLite connections (and of every engine without one of
// its own): a page copy through the online backup interface or the SQL dump,
// and a restore that replaces the file after validating a staged copy, or runs
// a SQL script inside its own transaction.
//
// The file work runs on the runtime's blocking pool; the calling task waits.
// Outputs are written under a temporary name beside the target and renamed at
// the end, so a failed or cancelled backup leaves no partial file.
#pragma once

#include <optional>
#include <string>

#include "domain/backup_restore/ports.h"

namespace quorvelin::providers::backup_restore {

namespace br = domain::backup_restore;

class SqliteBackupClient final : public br::BackupClient {
 public:
  br::BackupResult backup(const br::BackupConfig& config, const std::string& url,
                          const domain::ConnectionConfig& connection, const br::ProgressSink& progress,
                          const br::CancelFlag& cancel) override;
  br::BackupResult restore(const br::RestoreConfig& config, const std::string& url,
                           const domain::ConnectionConfig& connection, const br::ProgressSink& progress,
                           const br::CancelFlag& cancel) override;
  br::Json check_tools(std::optional<std::uint32_t>) override { return nullptr; }
  std::vector<std::string> restore_extensions() const override { return {"db", "sqlite", "sqlite3", "sql"}; }
  std::optional<std::string> detect_format(const std::string& path) const override;
  std::vector<std::string> required_tools() const override { return {}; }
  std::optional<std::string> tool_family() const override { return std::nullopt; }
  bool versioned_tools() const override { return false; }
  br::BackupCapabilities capabilities() const override;
  /// Supported only for SQLite URLs: other engines reach this client by default.
  br::BackupSupport check_support(const std::string& url) override;
  bool needs_local_input() const override { return true; }
  br::BackupOutputKind backup_output(const br::BackupConfig&) const override { return br::BackupOutputKind::File; }
  /// The database file and its -wal, -shm and -journal companions.
  std::vector<std::string> database_files(const std::string& url) const override;
  /// The connection's own file: a request's `database` would otherwise turn the
  /// path into "/<database>" and read or replace some other file.
  std::string backup_url(const br::BackupConfig&, const std::string& url) override { return url; }
  std::string restore_url(const br::RestoreConfig&, const std::string& url) override { return url; }
  void clear_leftovers(const std::string& url) noexcept override;

  /// The file path of a "sqlite://" URL; BACKUP_001 "Empty SQLite database path".
  static std::string database_path(const std::string& url);
  /// The blocking steps, public for the tests.
  /// `staged`: the output is a fresh file of the job's own, written in place
  /// (any other output is written beside it and renamed over it).
  static void copy_with_online_backup(const std::string& source, const std::string& output,
                                      const br::CancelFlag& cancel, bool staged = false);
  /// `staged_fd`: the job's own fresh file, written through that descriptor.
  static void dump_to_file(const std::string& source, const std::string& output, const br::CancelFlag& cancel,
                           int staged_fd = -1);
  /// An existing database is written through SQLite's online backup, under the
  /// locks every connection to it honours; only a file the engine cannot write
  /// is renamed over, and that only while no other process holds it open.
  /// A cancel before the copy ends keeps the old file (BACKUP_005).
  static std::optional<std::string> replace_database_file(const std::string& input, const std::string& database,
                                                          const br::CancelFlag& cancel = nullptr);
  /// The script runs in one transaction of ours: the first error or a cancel
  /// rolls all of it back (its own BEGIN/COMMIT only mark where it ends).
  static void execute_sql_file(const std::string& input, const std::string& database,
                               const br::CancelFlag& cancel = nullptr);
  /// The file SQLite itself opens for `path`: links resolved, so a restore
  /// replaces the database rather than the link to it.
  static std::string restore_target(const std::string& path);
  /// Removes the staging files a restore into `dir` left when its process died
  /// (our own hidden ".restore-XXXXXX.tmp" names and their journals); a file a
  /// running restore holds is left alone.
  static void clear_stale_staging(const std::string& dir) noexcept;
  static void check_integrity(const std::string& database);
};

/// True when the file's first 16 bytes are the SQLite header.
bool is_sqlite_file(const std::string& path);

}  // namespace quorvelin::providers::backup_restore

// The backup client of Oracle connections. No tool is involved: every backup,
// restore and listing opens an Oracle worker connection of its own, separate
// from the one the page uses, and writes or reads the logical dump
// (`dump_frame.h`): owner-qualified sequences, tables without their foreign
// keys, the rows as INSERT statements with a COMMIT per table, then the foreign
// keys. A restore runs the file's statements in order and cannot be rolled back
// (DDL commits on its own).
//
// Procedures block the calling thread. While a backup or restore runs, a watcher
// breaks the worker's running call once the cancel flag is set; the row export
// runs on the blocking pool while the caller writes its batches.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "domain/backup_restore/ports.h"
#include "providers/backup_restore/clients/oracle/dump_frame.h"
#include "providers/database/oracle/provider/blocking_conn.h"

namespace quorvelin::providers::backup_restore {

namespace br = domain::backup_restore;

/// One schema of a backup plan: the owner as bound, its tables in catalogue
/// spelling, and whether they come from a table selection.
struct OracleSchemaEntry {
  std::string owner;
  std::vector<std::string> tables;
  bool selected = false;
};

struct OracleDumpFlags {
  bool include_schema = true;
  bool include_data = true;
  bool include_sequences = true;
  bool tolerate_unreadable = false;
};

struct OracleDumpCounts {
  std::uint32_t objects = 0;
  std::uint32_t fks_omitted = 0;
  std::uint32_t skipped = 0;
};

class OracleBackupClient final : public br::BackupClient {
 public:
  /// `data_dir` holds the managed client slot and the network configuration folder.
  explicit OracleBackupClient(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  br::BackupResult backup(const br::BackupConfig& config, const std::string& url,
                          const domain::ConnectionConfig& connection, const br::ProgressSink& progress,
                          const br::CancelFlag& cancel) override;
  br::BackupResult restore(const br::RestoreConfig& config, const std::string& url,
                           const domain::ConnectionConfig& connection, const br::ProgressSink& progress,
                           const br::CancelFlag& cancel) override;
  br::Json check_tools(std::optional<std::uint32_t>) override { return nullptr; }
  std::vector<std::string> restore_extensions() const override { return {"sql"}; }
  std::optional<std::string> detect_format(const std::string& path) const override;
  std::vector<std::string> required_tools() const override { return {}; }
  std::optional<std::string> tool_family() const override { return std::nullopt; }
  bool versioned_tools() const override { return false; }
  br::BackupCapabilities capabilities() const override;
  bool needs_local_input() const override { return true; }
  /// The dump is written through the service's staged file, which it renames.
  br::BackupOutputKind backup_output(const br::BackupConfig&) const override { return br::BackupOutputKind::File; }
  std::vector<std::string> list_databases(const std::string& url, const domain::ConnectionConfig& connection) override;
  void create_database(const std::string& url, const std::string& name) override;
  std::string backup_url(const br::BackupConfig&, const std::string& url) override { return url; }
  std::string restore_url(const br::RestoreConfig&, const std::string& url) override { return url; }

  /// A started worker connection; `code` is BACKUP_001 for backups and listings,
  /// BACKUP_002 for restores. A set `cancel` stops the wait for a session that
  /// does not come up (the worker then releases it on its own).
  std::unique_ptr<oracle::BlockingConn> open_connection(const std::string& url,
                                                        const domain::ConnectionConfig& connection,
                                                        lib::ErrorCode code,
                                                        const br::CancelFlag& cancel = nullptr) const;

  /// Writes the whole dump (header and frames) of `plan` to `out`.
  static OracleDumpCounts write_dump(std::chrono::steady_clock::time_point start, oracle::BlockingConn& conn,
                                     const std::vector<OracleSchemaEntry>& plan, const OracleDumpFlags& flags,
                                     const br::CancelFlag& cancel, oracle_dump::DumpOutput& out,
                                     const br::ProgressSink& progress);

 private:
  std::filesystem::path data_dir_;
};

namespace oracle_backup {

/// The failures a backup of every schema passes over: no privilege, no such
/// object, table, user or role.
bool is_unreadable_object_error(std::string_view message);
/// A column type whose values the dump can write.
bool is_exportable_type(std::string_view data_type);
/// BACKUP_005 when the flag is set, else the failure itself.
lib::AppError prefer_cancellation(const lib::AppError& failure, const br::CancelFlag& cancel);
/// The failure with the partial-restore WARNING once a statement has run.
lib::AppError with_partial_restore_warning(const lib::AppError& failure, bool any_executed);

}  // namespace oracle_backup

}  // namespace quorvelin::providers::backup_restore

// BackupRestoreService: backup and restore jobs, one at a time. A job loads the
// saved connection with its secrets, builds its URL, asks the engine's client
// whether it can run, takes the single job slot, runs the client into a staged
// output beside the target where the client allows it (see backup_output.h),
// then post-processes the outcome (cancellation, the staged output put in place
// or removed, owner-only permissions, the plaintext warning, secret masking) and
// records it in `backup_history`.
//
// Thread safety: every member may be called from any thread; the job slot's lock
// is held only to check-and-set, to empty it and by a cancel.
// Errors: lib::AppError as each operation states; every message that leaves the
// service has passed the secret masking.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/backup_restore/ports.h"
#include "runtime/mutex.h"

namespace quorvelin::lib {
class Storage;
}
namespace quorvelin::providers {
class ColumnRegistry;
}
namespace quorvelin::services::connections {
class ConnectionService;
class ConnectionRuntime;
}  // namespace quorvelin::services::connections

namespace quorvelin::services::backup_restore {

namespace br = domain::backup_restore;

struct BackupHistoryEntry {
  std::string id;
  std::string connection_id;
  std::string connection_name;
  std::string database_type;
  std::string operation;
  std::string file_path;
  std::optional<std::int64_t> file_size;
  std::int64_t duration_ms = 0;
  std::string status;
  std::optional<std::string> error_message;
  std::string created_at;

  /// The command's form: camelCase keys, the two optional keys left out when absent.
  br::Json to_json() const;
};

using ClientFactory = std::function<std::unique_ptr<br::BackupClient>(domain::DatabaseType)>;

struct BackupServiceDeps {
  std::shared_ptr<connections::ConnectionService> connections;
  /// Closes a SQLite connection's live handles before its file is replaced.
  std::shared_ptr<connections::ConnectionRuntime> runtime;
  std::shared_ptr<lib::Storage> storage;
  std::shared_ptr<providers::ColumnRegistry> columns;
  /// The engine's client; tests give scripted ones.
  ClientFactory client_for;
  /// Where a running job keeps a note of itself, so that a job the application
  /// did not live to finish is recorded at the next start; none when empty.
  std::string job_note_path = {};
};

class BackupRestoreService {
 public:
  explicit BackupRestoreService(BackupServiceDeps deps);

  br::BackupResult backup(const br::BackupConfig& config, const br::ProgressSink& progress);
  br::BackupResult restore(const br::RestoreConfig& config, const br::ProgressSink& progress);
  /// Asks the running job to stop; nothing when none runs.
  void cancel();

  br::BackupSupport check_support(const std::string& connection_id);
  std::vector<std::string> list_databases(const std::string& connection_id);
  void create_database(const std::string& connection_id, const std::string& name);
  /// Newest first; `limit` defaults to 50.
  std::vector<BackupHistoryEntry> list_history(const std::optional<std::string>& connection_id,
                                               std::optional<std::uint32_t> limit);
  /// Throws TX_002, SYS_003 or TX_003.
  void record_history(const BackupHistoryEntry& entry);
  /// A job whose note is still there was running when the application last
  /// ended: it is recorded as failed with kInterruptedMessage, and the note goes.
  void record_interrupted_job() noexcept;
  /// The application is ending: a job still running writes no history row and
  /// keeps its note, so the next start records it as interrupted.
  void abandon_running_job() noexcept { exiting_ = true; }

  std::unique_ptr<br::BackupClient> client_for(domain::DatabaseType type) const { return deps_.client_for(type); }

 private:
  br::CancelFlag take_slot();
  void free_slot();
  // Staged outputs of killed backups that another user (a server) owns, by
  // connection: kept beside the job note until the server has removed them.
  std::string leftovers_path() const;
  std::vector<std::pair<std::string, std::string>> read_leftovers() const noexcept;
  void write_leftovers(std::vector<std::pair<std::string, std::string>> leftovers) const noexcept;
  void note_job(const std::string& connection_id, const std::string& name, domain::DatabaseType type,
                const char* operation, const std::string& file_path, const std::string& staging_path = {}) noexcept;
  void record(const std::string& connection_id, const std::string& name, domain::DatabaseType type,
              const char* operation, const std::string& file_path, std::optional<std::int64_t> size,
              std::int64_t duration, const char* status, std::optional<std::string> message) noexcept;

  BackupServiceDeps deps_;
  runtime::Mutex slot_mutex_;
  br::CancelFlag slot_;
  std::atomic<bool> exiting_{false};
};

inline constexpr const char* kInterruptedMessage =
    "Interrupted: the application ended while this job was running";

/// The history's message for a job the application's end cut short: for a
/// restore, what the target of that engine (its wire name) now holds, in words.
std::string interrupted_message(std::string_view operation, std::string_view database_type);

/// The version's major number: the first run of digits after the tool or server
/// name ("pg_dump (PostgreSQL) 15.18 (...)" 15, "mariadb-dump  Ver 10.19 Distrib
/// 10.11.19-MariaDB" 10, "PostgreSQL 16beta1" 16); none without digits.
std::optional<std::uint32_t> parse_major_version(const std::string& text);

}  // namespace quorvelin::services::backup_restore

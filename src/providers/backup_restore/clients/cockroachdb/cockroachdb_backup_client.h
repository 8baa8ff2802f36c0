// The backup client of CockroachDB connections. No tool is involved: the cluster
// runs its own BACKUP and RESTORE statements as detached jobs, which the client
// follows with SHOW JOB until they end, on one connection per operation. The
// collection lives in the node's external storage (nodelocal://1/<path>); for a
// local Docker node named "qz-cockroach" a finished collection can be copied to
// this machine with `docker cp`. A restore reads the collection on the node.
//
// Deadlines are read from the given clock. A collection this job made up for
// itself is removed from the node after a failed or cancelled backup; one the
// user named may hold earlier backups and is never touched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/backup_restore/ports.h"
#include "providers/backup_restore/utils/docker.h"
#include "runtime/clock.h"

namespace quorvelin::providers::backup_restore {

namespace br = domain::backup_restore;

namespace cockroachdb {
class CrdbSession;
}

class CockroachdbBackupClient final : public br::BackupClient {
 public:
  enum class JobOutcome { Succeeded, Cancelled };

  struct Collection {
    std::string uri;
    std::string relative_path;
  };

  /// `docker` is extra environment for the `docker` children (tests point it at their own daemon).
  explicit CockroachdbBackupClient(runtime::Clock& clock = runtime::Clock::system(), docker::Environment docker = {});

  br::BackupResult backup(const br::BackupConfig& config, const std::string& url,
                          const domain::ConnectionConfig& connection, const br::ProgressSink& progress,
                          const br::CancelFlag& cancel) override;
  br::BackupResult restore(const br::RestoreConfig& config, const std::string& url,
                           const domain::ConnectionConfig& connection, const br::ProgressSink& progress,
                           const br::CancelFlag& cancel) override;
  br::Json check_tools(std::optional<std::uint32_t>) override { return nullptr; }
  std::vector<std::string> restore_extensions() const override { return {"crdb"}; }
  std::optional<std::string> detect_format(const std::string&) const override { return "crdb"; }
  std::vector<std::string> required_tools() const override { return {}; }
  std::optional<std::string> tool_family() const override { return std::nullopt; }
  bool versioned_tools() const override { return false; }
  br::BackupCapabilities capabilities() const override;
  br::BackupSupport check_support(const std::string& url) override;
  bool needs_local_input() const override { return false; }
  std::vector<std::string> list_databases(const std::string& url, const domain::ConnectionConfig& connection) override;

  /// The privilege text when the server's words speak of rights, else the plain failure.
  static lib::AppError map_statement_error(lib::ErrorCode code, const std::string& text);
  static std::string target_database(const std::optional<std::string>& requested,
                                     const domain::ConnectionConfig& connection, lib::ErrorCode code);
  static Collection validate_collection_path(const std::string& text, lib::ErrorCode code);
  /// The job id of a detached statement's row; none when it holds no integer.
  static std::optional<std::int64_t> job_id_of(const std::vector<std::string>& columns,
                                               const std::vector<unsigned>& types,
                                               const std::vector<std::optional<std::string>>& row);

  /// Follows a job with SHOW JOB until it ends; the poll of the wait loop.
  JobOutcome wait_for_job(cockroachdb::CrdbSession& session, std::int64_t job_id, const br::ProgressSink& progress,
                          const br::CancelFlag& cancel, lib::ErrorCode code);
  /// Runs a detached BACKUP or RESTORE and answers its job id.
  std::int64_t start_detached_job(cockroachdb::CrdbSession& session, const std::string& statement,
                                  const br::CancelFlag& cancel, lib::ErrorCode code);

 private:
  struct Copied {
    std::optional<std::string> output_path;
    std::optional<std::uint64_t> size;
    std::optional<std::string> warning;
  };
  Copied copy_to_host(const std::string& container, const std::string& output_path, const std::string& staging,
                      const Collection& collection, const br::CancelFlag& cancel);
  std::vector<std::string> database_names(cockroachdb::CrdbSession& session, lib::ErrorCode code,
                                          const br::CancelFlag& cancel);

  runtime::Clock& clock_;
  docker::Environment docker_;
};

}  // namespace quorvelin::providers::backup_restore

// Backup and restore: the request records the page sends, the job's shared
// handles (cancel flag, progress sink), the answer, and the engine-neutral client
// interface every engine's backup procedures sit behind.
//
// Requests read from JSON by their camelCase keys: unknown keys are skipped
// without a look at their value, a repeated key is refused by the reader, a
// missing required key is "missing field `{}`", enumerations match their wire
// names exactly. Values are taken as given; checks belong to the clients.
//
// Thread safety: records are plain values; a CancelFlag and a ProgressSink may be
// used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/connections/connection_config.h"
#include "domain/connections/database_type.h"
#include "support/json/decode.h"
#include "support/json/reader.h"
#include "support/json/utf8.h"

namespace quorvelin::domain::backup_restore {

using Json = support::json::Value;

enum class BackupScope : std::uint8_t { FullDatabase, SchemaOnly, DataOnly, SelectedTables, SelectedCollections, KeyPattern };
enum class BackupCompression : std::uint8_t { None, Gzip, Lz4, Zstd };
enum class PgBackupFormat : std::uint8_t { Custom, Plain, Tar, Directory };
enum class MongoBackupFormat : std::uint8_t { Archive, Directory };
enum class SqliteBackupFormat : std::uint8_t { BinaryCopy, SqlDump };
enum class RedisBackupMethod : std::uint8_t { RdbSnapshot, KeyLevel };
enum class MssqlEncryptionAlgorithm : std::uint8_t { Aes128, Aes192, Aes256 };
enum class MssqlEncryptorType : std::uint8_t { Cert, Key };
enum class RedisConflictStrategy : std::uint8_t { Replace, Skip, Error };
/// What a backup leaves at its output path on this machine: nothing the service
/// may stage (the engine writes elsewhere, or places the output itself), one
/// file, or one directory.
enum class BackupOutputKind : std::uint8_t { Unstaged, File, Directory };
enum class BackupRunStatus : std::uint8_t { Running, Success, Failed, Cancelled };

struct PgBackupOptions {
  PgBackupFormat format = PgBackupFormat::Custom;
  bool use_inserts = false;
  std::optional<std::uint8_t> parallel_jobs;
  bool no_owner = false;
  bool no_privileges = false;
};
struct MysqlBackupOptions {
  bool single_transaction = true;
  bool include_routines = false;
  bool include_triggers = false;
  bool include_events = false;
  bool add_drop_database = false;
};
struct MongodbBackupOptions {
  MongoBackupFormat format = MongoBackupFormat::Archive;
  bool include_oplog = false;
  std::optional<std::string> read_preference;
  std::optional<std::string> query_filter;
  std::optional<std::uint8_t> parallel_collections;
};
struct SqliteBackupOptions {
  SqliteBackupFormat format = SqliteBackupFormat::BinaryCopy;
};
struct RedisBackupOptions {
  RedisBackupMethod method = RedisBackupMethod::KeyLevel;
  std::optional<std::uint8_t> database_number;
  std::optional<std::string> key_pattern;
  std::optional<std::vector<std::string>> key_types;
  bool include_ttl = true;
};
struct MssqlBackupOptions {
  bool encryption = false;
  MssqlEncryptionAlgorithm encryption_algorithm = MssqlEncryptionAlgorithm::Aes256;
  MssqlEncryptorType encryptor_type = MssqlEncryptorType::Cert;
  std::optional<std::string> encryption_certificate;
  std::optional<std::string> encryption_key;
  bool copy_to_host = false;
  std::optional<std::string> docker_container_name;
};
struct CockroachdbBackupOptions {
  bool copy_to_host = false;
  std::optional<std::string> docker_container_name;
  std::optional<std::string> collection;
};
struct OracleBackupOptions {
  bool schema_only = false;
  bool data_only = false;
  bool include_sequences = true;
  std::optional<std::string> schema;
};

struct BackupConfig {
  std::string connection_id;
  std::optional<std::string> database;
  std::string output_path;
  BackupScope scope = BackupScope::FullDatabase;
  BackupCompression compression = BackupCompression::None;
  std::vector<std::string> selected_items;
  /// The person said to replace what is at `output_path`; without it an existing
  /// entry there is refused and left as it was.
  bool overwrite = false;
  std::optional<PgBackupOptions> postgres;
  std::optional<MysqlBackupOptions> mysql;
  std::optional<MongodbBackupOptions> mongodb;
  std::optional<SqliteBackupOptions> sqlite;
  std::optional<RedisBackupOptions> redis;
  std::optional<MssqlBackupOptions> mssql;
  std::optional<CockroachdbBackupOptions> cockroachdb;
  std::optional<OracleBackupOptions> oracle;
  std::optional<std::uint32_t> server_major;
  /// How long an engine's tool may make no progress before it is ended (none: the default).
  std::optional<std::uint32_t> stall_seconds;
  /// The staged output, already open (a file for writing, or the directory
  /// itself): a tool writes through it, never through the path, which another
  /// program could replace with a link while it runs. Set by the service only.
  int output_fd = -1;
  /// For a client that stages its output itself (an engine writing the file, a
  /// copy out of a container): a fresh name of our own pattern beside the
  /// target, not yet made, which a killed job's next start clears. Set by the
  /// service only.
  std::string staging_path;
  /// Staged outputs of this connection's earlier, killed backups that the
  /// server wrote as another user, so this user could not remove them: the
  /// client asks the server to. Set by the service only.
  std::vector<std::string> server_leftovers;
};

struct PgRestoreOptions {
  bool drop_existing = false;
  bool create_database = false;
  bool single_transaction = false;
  bool no_owner = false;
  bool no_privileges = false;
  std::optional<std::uint8_t> parallel_jobs;
};
struct MysqlRestoreOptions {
  bool force_continue = false;
  bool disable_fk_checks = true;
  bool disable_unique_checks = false;
};
struct MongoRestoreOptions {
  bool drop_collections = false;
  bool bypass_validation = false;
  std::optional<std::string> ns_from;
  std::optional<std::string> ns_to;
};
struct SqliteRestoreOptions {
  bool replace_database = true;
  bool verify_integrity = false;
};
struct RedisRestoreOptions {
  std::optional<std::uint8_t> target_database;
  RedisConflictStrategy conflict_strategy = RedisConflictStrategy::Replace;
  bool restore_ttl = true;
  bool flush_before_restore = false;
};
struct MssqlRestoreOptions {
  bool copy_to_host = false;
  std::optional<std::string> docker_container_name;
};
struct CockroachdbRestoreOptions {
  std::string collection;
  bool overwrite = false;
};
struct OracleRestoreOptions {};

struct RestoreConfig {
  std::string connection_id;
  std::optional<std::string> database;
  std::string input_path;
  std::optional<PgRestoreOptions> postgres;
  std::optional<MysqlRestoreOptions> mysql;
  std::optional<MongoRestoreOptions> mongodb;
  std::optional<SqliteRestoreOptions> sqlite;
  std::optional<RedisRestoreOptions> redis;
  std::optional<MssqlRestoreOptions> mssql;
  std::optional<CockroachdbRestoreOptions> cockroachdb;
  std::optional<OracleRestoreOptions> oracle;
  std::optional<std::uint32_t> server_major;
  /// How long an engine's tool may make no progress before it is ended (none: the default).
  std::optional<std::uint32_t> stall_seconds;
  /// A folder of the application's own for a client's private working files
  /// (empty: the system's temporary folder). Set by the service only.
  std::string scratch_dir;
};

/// Set to true to ask the running client to stop; one per job.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
inline CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

struct BackupResult {
  bool success = false;
  bool cancelled = false;
  std::optional<std::string> output_path;
  std::optional<std::string> remote_location;
  std::optional<std::uint64_t> file_size;
  std::uint64_t duration_ms = 0;
  std::optional<std::uint32_t> objects_count;
  std::optional<std::string> error_message;
  std::optional<std::string> cli_output;
  std::optional<std::string> warning;
  std::optional<std::uint32_t> restored_count;
  std::optional<std::uint32_t> failed_count;

  Json to_json() const;
};

struct BackupProgress {
  float percent = 0;
  std::optional<std::string> current_object;
  std::optional<std::uint32_t> objects_completed;
  std::optional<std::uint32_t> objects_total;
  std::optional<std::uint64_t> bytes_processed;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::uint64_t> estimated_remaining_ms;
  BackupRunStatus status = BackupRunStatus::Running;
  std::optional<std::string> output_line;

  /// Absent members left out; a percent that is not finite is null.
  Json to_json() const;
};

/// Receives the job's progress reports; empty when the job has no listener.
using ProgressSink = std::function<void(const BackupProgress&)>;
inline constexpr const char* kProgressEvent = "backup://progress";

struct BackupSupport {
  bool supported = true;
  std::optional<std::string> reason;
  Json to_json() const;  // reason is null when absent
};

struct BackupCapabilities {
  bool requires_cli_tools = false;
  bool supports_parallel = false;
  bool supports_schema_only = false;
  bool supports_data_only = false;
  bool supports_database_listing = false;
  std::vector<std::string> supported_formats;
  Json to_json() const;
};

/// One engine's backup procedures. Procedures block the calling thread; the
/// fixed answers never fail.
class BackupClient {
 public:
  virtual ~BackupClient() = default;

  virtual BackupResult backup(const BackupConfig& config, const std::string& url, const ConnectionConfig& connection,
                              const ProgressSink& progress, const CancelFlag& cancel) = 0;
  virtual BackupResult restore(const RestoreConfig& config, const std::string& url,
                               const ConnectionConfig& connection, const ProgressSink& progress,
                               const CancelFlag& cancel) = 0;
  /// Null for engines that need no tools, else the tool status object.
  virtual Json check_tools(std::optional<std::uint32_t> server_major) = 0;
  virtual std::vector<std::string> restore_extensions() const = 0;
  virtual std::optional<std::string> detect_format(const std::string& path) const = 0;
  virtual std::vector<std::string> required_tools() const = 0;
  std::optional<std::string> primary_tool() const;
  virtual std::optional<std::string> tool_family() const = 0;
  virtual bool versioned_tools() const = 0;
  virtual BackupCapabilities capabilities() const = 0;
  virtual BackupSupport check_support(const std::string& url);
  virtual bool needs_local_input() const = 0;
  /// True when a restore may read a folder (a dump written as a directory).
  virtual bool reads_folder_input() const { return false; }
  virtual std::vector<std::string> list_databases(const std::string& url, const ConnectionConfig& connection);
  virtual void create_database(const std::string& url, const std::string& name);
  virtual std::string backup_url(const BackupConfig& config, const std::string& url);
  virtual std::string restore_url(const RestoreConfig& config, const std::string& url);
  /// Whether the service may stage the output: the client then writes to the
  /// (fresh, owner-only) path it is given and the service puts it in place.
  virtual BackupOutputKind backup_output(const BackupConfig& config) const {
    (void)config;
    return BackupOutputKind::Unstaged;
  }
  /// The files the engine keeps for the URL's database (a SQLite file and its
  /// journal companions): a backup written over one of them corrupts the source.
  virtual std::vector<std::string> database_files(const std::string& url) const {
    (void)url;
    return {};
  }
  /// After a restore of the URL's database was cut off (the application ended
  /// during it): removes what the engine's restore stages and would have
  /// removed itself. Does nothing by default.
  virtual void clear_leftovers(const std::string& url) noexcept { (void)url; }
  /// Called on the service's own copy of the request, before restore_url and
  /// restore; an engine may rewrite its options here. Does nothing by default.
  virtual void prepare_restore(RestoreConfig& config, const std::string& url) {
    (void)config;
    (void)url;
  }
};

/// True when the bytes are UTF-8 (no overlong forms, no surrogates).
using support::json::is_valid_utf8;
/// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

/// The extension after the file name's last dot; none for "x", ".hidden" or a
/// name whose extension is not UTF-8.
std::optional<std::string> file_extension(const std::string& path);

}  // namespace quorvelin::domain::backup_restore

namespace quorvelin::support::json {

namespace br = domain::backup_restore;

template <>
struct EnumWireNames<br::BackupScope> {
  static constexpr std::array<std::string_view, 6> kNames{"full_database",  "schema_only",          "data_only",
                                                          "selected_tables", "selected_collections", "key_pattern"};
};
template <>
struct EnumWireNames<br::BackupCompression> {
  static constexpr std::array<std::string_view, 4> kNames{"none", "gzip", "lz4", "zstd"};
};
template <>
struct EnumWireNames<br::PgBackupFormat> {
  static constexpr std::array<std::string_view, 4> kNames{"custom", "plain", "tar", "directory"};
};
template <>
struct EnumWireNames<br::MongoBackupFormat> {
  static constexpr std::array<std::string_view, 2> kNames{"archive", "directory"};
};
template <>
struct EnumWireNames<br::SqliteBackupFormat> {
  static constexpr std::array<std::string_view, 2> kNames{"binary_copy", "sql_dump"};
};
template <>
struct EnumWireNames<br::RedisBackupMethod> {
  static constexpr std::array<std::string_view, 2> kNames{"rdb_snapshot", "key_level"};
};
template <>
struct EnumWireNames<br::MssqlEncryptionAlgorithm> {
  static constexpr std::array<std::string_view, 3> kNames{"aes128", "aes192", "aes256"};
};
template <>
struct EnumWireNames<br::MssqlEncryptorType> {
  static constexpr std::array<std::string_view, 2> kNames{"cert", "key"};
};
template <>
struct EnumWireNames<br::RedisConflictStrategy> {
  static constexpr std::array<std::string_view, 3> kNames{"replace", "skip", "error"};
};
template <>
struct EnumWireNames<br::BackupRunStatus> {
  static constexpr std::array<std::string_view, 4> kNames{"running", "success", "failed", "cancelled"};
};

#define QV_BACKUP_DECODE(T)                   \
  template <>                                 \
  struct Decode<br::T> {                      \
    static br::T decode(const Node& node);    \
  };
QV_BACKUP_DECODE(PgBackupOptions)
QV_BACKUP_DECODE(MysqlBackupOptions)
QV_BACKUP_DECODE(MongodbBackupOptions)
QV_BACKUP_DECODE(SqliteBackupOptions)
QV_BACKUP_DECODE(RedisBackupOptions)
QV_BACKUP_DECODE(MssqlBackupOptions)
QV_BACKUP_DECODE(CockroachdbBackupOptions)
QV_BACKUP_DECODE(OracleBackupOptions)
QV_BACKUP_DECODE(BackupConfig)
QV_BACKUP_DECODE(PgRestoreOptions)
QV_BACKUP_DECODE(MysqlRestoreOptions)
QV_BACKUP_DECODE(MongoRestoreOptions)
QV_BACKUP_DECODE(SqliteRestoreOptions)
QV_BACKUP_DECODE(RedisRestoreOptions)
QV_BACKUP_DECODE(MssqlRestoreOptions)
QV_BACKUP_DECODE(CockroachdbRestoreOptions)
QV_BACKUP_DECODE(OracleRestoreOptions)
QV_BACKUP_DECODE(RestoreConfig)
#undef QV_BACKUP_DECODE

}  // namespace quorvelin::support::json

/*
 * Has SQL Server itself write and read the .bak through BACKUP DATABASE and RESTORE DATABASE, and
 * moves that file between the server's file system and this machine when the server runs in a
 * local container. Both jobs first settle on a ServerFile, the path the server is told, and the
 * copy, statement and tidy-up steps all work from it. A backup goes to a staging name and takes
 * the output's name only once finished; a restore reads the backup's headers before it touches the
 * target database. Failures are held or rethrown as AppError after the tidy-up, and a cancel is
 * noticed between steps, not inside a running statement.
 */
#include "providers/backup_restore/clients/mssql/mssql_backup_client.h"

#include <chrono>
#include <filesystem>

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/error/app_error.h"
#include "domain/backup_restore/staging.h"
#include "domain/connections/uuid.h"
#include "providers/backup_restore/clients/elapsed.h"
#include "providers/backup_restore/clients/staged_copy.h"
#include "providers/backup_restore/clients/tool_job.h"
#include "providers/backup_restore/utils/docker.h"
#include "providers/database/mssql/provider/connection.h"
#include "providers/database/utils/client_pool.h"
#include "providers/database/utils/sql/sql_quoting.h"
#include "tds/column_data.h"

namespace quorvelin::providers::backup_restore {
namespace {

using lib::AppError;
using lib::ErrorCode;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace pool = mssql::pool;

constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr const char* kRemoteReason =
    "Backup/restore isn't available for a remote SQL Server. Native SQL Server backups are written on the server "
    "host, and Quorvelin can't transfer files to/from a remote server. Run it on the server (e.g. SSMS), or use a "
    "local / Docker SQL Server.";
constexpr const char* kNotDelivered =
    "Backup succeeded, but the .bak is on the SQL Server's own filesystem, not on this machine. For a local Docker "
    "SQL Server, enable \"Copy .bak from local docker container to host\" in the backup options (and set the "
    "container name) to pull the file here. Otherwise the .bak stays on the SQL Server host - retrieve it there.";
// Used only when the server reports no default data directory of its own.
constexpr const char* kDefaultDataPath = "/var/opt/mssql/data/";
constexpr const char* kContainerDir = "/tmp";
// The tidy-up after a cancel still runs, but a hung one may not hold the job.
constexpr auto kTidyLimit = std::chrono::seconds(10);

// A job may come without a cancel flag; a null one counts as not cancelled.
bool cancelled(const br::CancelFlag& cancel) { return cancel && cancel->load(); }

// Where the server reads or writes the .bak: the job's own path, which a server
// on this host reaches itself, or a file under /tmp of the container running it.
struct ServerFile {
  // When set, `path` lies inside this container and the file is ours to remove. When empty, `path`
  // is the job's own: the staging file of a backup or the user's input file of a restore.
  std::optional<std::string> container;
  std::string path;
};

// A container counts only on a local host. With kind "backup" the path is then
// /tmp/quorvelin-backup-<uuid>.bak, and the fresh uuid keeps two jobs in one container off each
// other's file.
ServerFile server_file(const std::optional<std::string>& container, bool local, const char* kind,
                       const std::string& own_path) {
  if (local && container) return {container, fmt::format("{}/quorvelin-{}-{}.bak", kContainerDir, kind, domain::new_uuid_v4())};
  return {std::nullopt, own_path};
}

// Best effort, as every tidy-up here: the job's outcome does not depend on it.
void remove_server_file(const ServerFile& file, const br::CancelFlag& cancel) {
  // This return must stay first: without a container the path of a restore is the user's own .bak.
  if (!file.container) return;
  const std::vector<std::string> rm = {"rm", "-f", file.path};
  // Once the job is cancelled its flag is already set, so the removal runs without it and is
  // bounded by kTidyLimit instead.
  if (cancelled(cancel)) {
    docker::exec_as_root(*file.container, rm, {}, nullptr, kTidyLimit);
  } else {
    docker::exec_as_root(*file.container, rm, {}, cancel);
  }
}

// Into the job's staging name: a copy that fails or is cancelled half-way
// leaves an earlier file of the output's name as it was.
void copy_out(const ServerFile& file, const std::string& staging, const br::CancelFlag& cancel) {
  try {
    docker::copy(fmt::format("{}:{}", *file.container, file.path), staging, ErrorCode::BACKUP_001, {}, cancel);
  } catch (const AppError&) {
    // The only place a half-written copy is dropped: backup() removes the container's file after a
    // failed copy, but leaves the staging name to this function.
    staged_copy::discard(staging);
    throw;
  }
}

// The server reads the file as its own user: `docker cp` gives it root's.
void copy_in(const ServerFile& file, const std::string& input_path, const br::CancelFlag& cancel) {
  // Resolved, so that a link is copied as the file it names and a relative name
  // cannot read as a container or an option.
  std::error_code ec;
  auto source = fs::canonical(input_path, ec);
  // A path that cannot be resolved raises no error here; the absolute form goes on to the copy.
  if (ec) source = tool_job::absolute_path(input_path);
  try {
    docker::copy(source.string(), fmt::format("{}:{}", *file.container, file.path), ErrorCode::BACKUP_002, {}, cancel);
  } catch (const AppError&) {
    // restore() calls this outside its own try blocks, so a partial file in the container has to
    // be removed here before the error goes on.
    remove_server_file(file, cancel);
    throw;
  }
  // Mode 644 lets users other than the owner read the file, which is what the server's own user
  // needs. It has to follow the copy, which creates the file.
  docker::exec_as_root(*file.container, {"chmod", "644", file.path}, {}, cancel);
}

// For the points of a restore where the database is still untouched: it removes the copied-in
// file, then ends the job with the cancel error.
void stop_if_cancelled(const ServerFile& file, const br::CancelFlag& cancel) {
  if (!cancelled(cancel)) return;
  remove_server_file(file, cancel);
  throw AppError::from_code(ErrorCode::BACKUP_005);
}

// Does nothing without a sink. Both jobs call it only at 0 and at 100 percent, since nothing is
// reported while the server runs its statement.
void report(const br::ProgressSink& progress, br::BackupRunStatus status, float percent, const char* object,
            std::uint64_t elapsed, std::optional<std::uint64_t> bytes = std::nullopt) {
  if (!progress) return;
  br::BackupProgress p;
  p.status = status;
  p.percent = percent;
  p.current_object = object;
  p.elapsed_ms = elapsed;
  p.bytes_processed = bytes;
  progress(p);
}

// The result goes into the statement unquoted, so it has to be a T-SQL algorithm keyword. The
// return after the switch serves only a value outside the enumerators.
const char* algorithm_name(br::MssqlEncryptionAlgorithm a) {
  switch (a) {
    case br::MssqlEncryptionAlgorithm::Aes128: return "AES_128";
    case br::MssqlEncryptionAlgorithm::Aes192: return "AES_192";
    case br::MssqlEncryptionAlgorithm::Aes256: return "AES_256";
  }
  return "AES_256";
}

struct FileState {
  bool exists = false;
  bool regular = false;
  std::uint64_t size = 0;
};

// Follows links, so the size is that of the file a link names. A path that cannot be read gives
// the defaults: not existing, size 0.
FileState state_of(const std::string& path) {
  FileState s;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.regular = S_ISREG(st.st_mode);
  s.size = static_cast<std::uint64_t>(st.st_size);
  return s;
}

// One connection, opened at the first statement; no command time-out, so a long
// BACKUP or RESTORE is never cut off here.
std::shared_ptr<pool::MssqlPool> connect(const mssql::connection::MssqlConnectionOptions& options, ErrorCode code) {
  // Only building the settings and the pool can fail here. An unreachable server or a refused
  // login shows up later, at the first checkout in run(), with that function's message.
  try {
    pool::PoolSettings settings;
    settings.max_size = 1;
    settings.min_idle = 0;
    auto config = mssql::connection::build_tds_config(options, kHandshakeTimeout);
    return pool::MssqlPool::create(std::move(config), std::make_shared<std::atomic<std::uint64_t>>(0), settings);
  } catch (const std::exception& e) {
    throw AppError(code, fmt::format("Failed to connect to MSSQL: {}", e.what()));
  }
}

// The path of each statement to the server. `failure` is a format string with one {} for the
// server's error text. The lease lasts for this call only, so the pool's single connection is free
// again for the next statement; holding one across calls would block them.
std::vector<pool::ResultSet> run(const std::shared_ptr<pool::MssqlPool>& p, const std::string& sql, ErrorCode code,
                                 const char* failure) {
  pool::ClientLease lease;
  try {
    lease = p->checkout();
  } catch (const tds::TdsException& e) {
    throw AppError(code, fmt::format("Failed to acquire MSSQL connection: {}", e.error().text()));
  } catch (const std::exception& e) {
    throw AppError(code, fmt::format("Failed to acquire MSSQL connection: {}", e.what()));
  }
  try {
    return pool::run_batch(*lease, sql);
  } catch (const tds::TdsException& e) {
    throw AppError(code, fmt::format(fmt::runtime(failure), e.error().text()));
  }
}

void execute(const std::shared_ptr<pool::MssqlPool>& p, const std::string& sql, ErrorCode code) {
  run(p, sql, code, "MSSQL statement failed: {}");
}

// Gives the rows of the first result set and drops later ones. A batch without a result set gives
// no rows, not an error.
std::vector<tds::TdsRow> query(const std::shared_ptr<pool::MssqlPool>& p, const std::string& sql, ErrorCode code) {
  auto sets = run(p, sql, code, "MSSQL query failed: {}");
  if (sets.empty()) return {};
  return std::move(sets.front().rows);
}

// The text of a cell; none for NULL, a value of another kind or a missing column.
std::optional<std::string> text_at(const tds::TdsRow& row, std::size_t index) {
  if (index >= row.data().size()) return std::nullopt;
  try {
    return tds::column_data::as_text(row.data()[index]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Folds A to Z only and compares other bytes as they are: "Sales" equals "SALES", while names that
// differ in the case of an accented letter count as different.
bool ascii_iequal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Text made up of blanks alone gives an empty string, which move_clauses() treats like a missing
// file type.
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Builds the tail of RESTORE ... WITH REPLACE, hence the leading comma of each clause. Under the
// backup's own name it is empty and the files return to their recorded paths. For target "Shop 2"
// with the fallback directory, a data file Shop and a log Shop_log give ", MOVE N'Shop' TO
// N'/var/opt/mssql/data/Shop_2.mdf', MOVE N'Shop_log' TO N'/var/opt/mssql/data/Shop_2_log.ldf'".
std::string move_clauses(const std::shared_ptr<pool::MssqlPool>& p, const std::string& server_path,
                         const std::string& target) {
  const std::string literal = sql_quoting::escape_literal(server_path);
  const auto header = query(p, fmt::format("RESTORE HEADERONLY FROM DISK = N'{}'", literal), ErrorCode::BACKUP_002);
  std::optional<std::string> source;
  if (!header.empty()) {
    // The source name is looked up by column name, and only in the first row, that is the first
    // backup set of the file.
    const auto& columns = header.front().columns();
    if (columns) {
      for (std::size_t i = 0; i < columns->size(); ++i) {
        if ((*columns)[i].name == "DatabaseName") {
          source = text_at(header.front(), i);
          break;
        }
      }
    }
  }
  // A source name that could not be read falls through as a different database, so the files are
  // then moved to names derived from the target.
  if (source && ascii_iequal(*source, target)) return {};

  std::string dir = kDefaultDataPath;
  const auto data = query(p, "SELECT CONVERT(nvarchar(4000), SERVERPROPERTY('InstanceDefaultDataPath'))",
                          ErrorCode::BACKUP_002);
  if (!data.empty()) {
    if (auto d = text_at(data.front(), 0); d && !d->empty()) dir = *d;
  }
  // The directory tells the server's platform, which need not be this machine's: a backslash in it
  // means Windows paths. `dir` is never empty here, as the fallback stands unless a non-empty
  // value replaced it, so back() is valid.
  const char sep = dir.find('\\') != std::string::npos ? '\\' : '/';
  if (dir.back() != sep) dir += sep;

  // These rows are read by position: column 0 is the logical name, column 2 the type letter.
  const auto files = query(p, fmt::format("RESTORE FILELISTONLY FROM DISK = N'{}'", literal), ErrorCode::BACKUP_002);
  const std::string stem = MssqlBackupClient::file_stem(target);
  std::string clauses;
  // Counted separately so that file names stay distinct: the first data file is stem.mdf and the
  // third stem_3.ndf, the first log is stem_log.ldf and the second stem_log_2.ldf.
  int data_files = 0;
  int log_files = 0;
  for (const auto& row : files) {
    const auto logical = text_at(row, 0);
    // MOVE addresses a file by its logical name, so a row without one can have no clause.
    if (!logical || logical->empty()) continue;
    const auto type = text_at(row, 2);
    const std::string t = type ? trim(*type) : std::string();
    // This refusal and the one for other file types come before restore() takes the target
    // offline, so the database stays as it was.
    if (t.empty()) {
      throw AppError(ErrorCode::BACKUP_002,
                     fmt::format("Cannot determine the file type of '{}' from the backup; refusing to restore it "
                                 "under a different database name.",
                                 *logical));
    }
    std::string name;
    if (t[0] == 'D') {
      ++data_files;
      name = data_files == 1 ? fmt::format("{}.mdf", stem) : fmt::format("{}_{}.ndf", stem, data_files);
    } else if (t[0] == 'L') {
      ++log_files;
      name = log_files == 1 ? fmt::format("{}_log.ldf", stem) : fmt::format("{}_log_{}.ldf", stem, log_files);
    } else {
      throw AppError(ErrorCode::BACKUP_002,
                     fmt::format("Restoring this backup under a different database name isn't supported: it contains "
                                 "full-text/FILESTREAM files (type '{}') that require directory relocation. Restore "
                                 "it in-place (same database name) instead.",
                                 t[0]));
    }
    clauses += fmt::format(", MOVE N'{}' TO N'{}'", sql_quoting::escape_literal(*logical),
                           sql_quoting::escape_literal(dir + name));
  }
  return clauses;
}

}  // namespace

// An exact comparison in which an empty host counts as local. Another name for this machine, such
// as its own host name, counts as remote: check_support() then turns it down and server_file()
// uses no container.
bool MssqlBackupClient::is_local_host(const std::string& host) {
  return host.empty() || host == "localhost" || host == "127.0.0.1" || host == "0.0.0.0" || host == "::1";
}

// Works byte by byte: "Shop.v2" becomes "Shop_v2", and a letter of two UTF-8 bytes becomes two
// underscores. Since slashes, backslashes and dots are replaced too, the files named after it stay
// within the data directory.
std::string MssqlBackupClient::file_stem(const std::string& database) {
  if (database.empty()) return "restore";
  std::string out;
  for (const char c : database) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out += keep ? c : '_';
  }
  return out;
}

// A requested name wins whenever it is present, even if empty; an empty request is an error and
// does not fall back to the connection's database.
std::string MssqlBackupClient::target_database(const std::optional<std::string>& requested,
                                               const domain::ConnectionConfig& connection) {
  const std::optional<std::string>& name = requested ? requested : connection.database;
  if (!name || name->empty()) {
    throw AppError(ErrorCode::BACKUP_001, "MSSQL backup requires a target database; none was selected");
  }
  return *name;
}

// For Sales this is BACKUP DATABASE with the quoted name, TO DISK = N'<path>' WITH INIT, where
// INIT overwrites backup sets already in that file. Encryption by a certificate adds ", ENCRYPTION
// (ALGORITHM = AES_256, SERVER CERTIFICATE = <quoted name>)". The certificate or key must already
// exist on the server, as it is only named here.
std::string MssqlBackupClient::backup_statement(const std::string& database, const std::string& server_path,
                                                const std::optional<br::MssqlBackupOptions>& options) {
  std::string sql =
      fmt::format("BACKUP DATABASE {} TO DISK = N'{}' WITH INIT",
                  sql_quoting::quote_identifier(SqlFlavor::Mssql, database), sql_quoting::escape_literal(server_path));
  if (options && options->encryption) {
    const bool cert = options->encryptor_type == br::MssqlEncryptorType::Cert;
    const auto& name = cert ? options->encryption_certificate : options->encryption_key;
    if (!name || name->empty()) {
      throw AppError(ErrorCode::BACKUP_001,
                     "MSSQL backup encryption is enabled but no encryptor certificate/key name was provided");
    }
    sql += fmt::format(", ENCRYPTION (ALGORITHM = {}, {} = {})", algorithm_name(options->encryption_algorithm),
                       cert ? "SERVER CERTIFICATE" : "SERVER ASYMMETRIC KEY",
                       sql_quoting::quote_identifier(SqlFlavor::Mssql, *name));
  }
  return sql;
}

// Goes by the file name alone; the content is first read when the server runs RESTORE HEADERONLY.
std::optional<std::string> MssqlBackupClient::detect_format(const std::string& path) const {
  const auto ext = br::file_extension(path);
  if (ext && *ext == "bak") return "bak";
  return std::nullopt;
}

br::BackupCapabilities MssqlBackupClient::capabilities() const {
  br::BackupCapabilities c;
  c.supports_database_listing = true;
  c.supported_formats = {"bak"};
  return c;
}

// Decides from the host in the URL, without opening a connection.
br::BackupSupport MssqlBackupClient::check_support(const std::string& url) {
  const auto options = mssql::connection::parse_connection_string(url);
  if (is_local_host(options.host)) return {};
  return {false, kRemoteReason};
}

br::BackupResult MssqlBackupClient::backup(const br::BackupConfig& config, const std::string& url,
                                           const domain::ConnectionConfig& connection,
                                           const br::ProgressSink& progress, const br::CancelFlag& cancel) {
  if (config.scope != br::BackupScope::FullDatabase) {
    throw AppError(ErrorCode::BACKUP_001,
                   fmt::format("MSSQL backup supports the full-database scope only; scope {} is not supported (BACKUP "
                               "DATABASE has no schema-only / data-only mode).",
                               tool_job::scope_variant(config.scope)));
  }
  const auto start = Clock::now();
  const std::string database = target_database(config.database, connection);
  report(progress, br::BackupRunStatus::Running, 0, "Starting MSSQL backup...", 0);
  const auto options = mssql::connection::parse_connection_string(url);
  const bool local = is_local_host(options.host);
  const br::MssqlBackupOptions mssql = config.mssql.value_or(br::MssqlBackupOptions{});
  // Looked up before the statement is built, because the container decides which path the server
  // is told to write.
  const auto container =
      docker::find_container(mssql.docker_container_name, options.host, options.port, mssql.copy_to_host, local);
  // A server on this host writes the .bak itself, under our staging name: the
  // output's own name is only ever the rename of a finished backup.
  const std::string target = tool_job::absolute_path(config.output_path);
  const std::string staging = staged_copy::name_for(config, target);
  // Checked before the server starts, so that a long BACKUP is not run for a name already taken.
  // lstat also counts a dangling link as taken. The overwrite setting goes to publish() as well,
  // for a file that turns up meanwhile.
  if (struct stat there {}; !config.overwrite && ::lstat(target.c_str(), &there) == 0) {
    throw AppError(ErrorCode::BACKUP_001, staged_copy::taken_message(target));
  }
  const ServerFile server = server_file(container, local, "backup", staging);
  // Built outside the try: a missing certificate or key name throws before the server is
  // contacted, when there is nothing to tidy up.
  const std::string sql = backup_statement(database, server.path, config.mssql);
  try {
    auto p = connect(options, ErrorCode::BACKUP_001);
    // An earlier job's staged .bak that the server wrote as its own user and a
    // kill left behind: only the server may remove it. Best effort; the
    // service forgets it once it is gone.
    for (const auto& leftover : config.server_leftovers) {
      // The statement below deletes whatever path it is given, so an entry whose file name is not
      // of the staging form is passed over.
      if (!br::is_staging_name(fs::path(leftover).filename().string())) continue;
      try {
        execute(p, fmt::format("EXEC master.dbo.xp_delete_file 0, N'{}'", sql_quoting::escape_literal(leftover)),
                ErrorCode::BACKUP_001);
      } catch (const AppError&) {
        // A server that refuses it keeps its file; this backup goes on.
      }
    }
    execute(p, sql, ErrorCode::BACKUP_001);
  } catch (const AppError&) {
    remove_server_file(server, cancel);
    // With a container nothing has reached this machine yet, as the copy comes later; without one
    // the server may have left a partial file under the staging name.
    if (!server.container) staged_copy::discard(staging);
    throw;
  }
  // BACKUP runs to its end; a cancel meanwhile keeps the earlier output.
  if (server.container) {
    // The error is kept, not thrown at once, so that the one removal below serves success, failure
    // and cancel alike.
    std::optional<AppError> failure;
    try {
      // Checked before the copy, so a cancel that came during BACKUP does not have to wait for a
      // large file to be transferred.
      if (cancelled(cancel)) throw AppError::from_code(ErrorCode::BACKUP_005);
      copy_out(server, staging, cancel);
    } catch (const AppError& e) {
      failure = e;
    }
    remove_server_file(server, cancel);
    if (failure) throw *failure;
  }
  // Catches a cancel during BACKUP on a server without a container, and one that came after the
  // copy had finished. The complete staging file is given up, and the target has not been touched.
  if (cancelled(cancel)) {
    staged_copy::discard(staging);
    throw AppError::from_code(ErrorCode::BACKUP_005);
  }

  // Nothing under the fresh name: the server wrote its .bak where this machine
  // does not see it (a container not copied from).
  bool delivered = false;
  try {
    delivered = staged_copy::publish(staging, target, false, config.overwrite);
  } catch (const AppError&) {
    staged_copy::discard(staging);
    throw;
  }
  if (!delivered) staged_copy::discard(staging);
  // Used only if the backup was delivered; otherwise the target may be an earlier file whose size
  // would be wrong for this one.
  const FileState after = state_of(target);
  br::BackupResult result;
  result.success = true;
  result.duration_ms = elapsed_ms(start);
  report(progress, br::BackupRunStatus::Success, 100, "Backup completed", result.duration_ms,
         delivered ? std::optional<std::uint64_t>(after.size) : std::nullopt);
  if (delivered) {
    result.output_path = target;
    result.file_size = after.size;
  } else {
    // Still a success, since the server did complete its backup, but without an output path or
    // size.
    result.warning = kNotDelivered;
  }
  return result;
}

// The order matters: copy the file in, read its headers, look for a cancel one last time, and only
// then take the database offline and replace it. The steps up to that check can fail or be
// cancelled without any change to the target.
br::BackupResult MssqlBackupClient::restore(const br::RestoreConfig& config, const std::string& url,
                                            const domain::ConnectionConfig& connection,
                                            const br::ProgressSink& progress, const br::CancelFlag& cancel) {
  const auto start = Clock::now();
  const std::string target = target_database(config.database, connection);
  report(progress, br::BackupRunStatus::Running, 0, "Starting MSSQL restore...", 0);
  auto options = mssql::connection::parse_connection_string(url);
  const bool local = is_local_host(options.host);
  // The session must not sit in the target database, which RESTORE needs for itself and which is
  // about to go offline. It has to be set before connect() builds its settings.
  options.database = "master";
  auto p = connect(options, ErrorCode::BACKUP_002);
  const br::MssqlRestoreOptions mssql = config.mssql.value_or(br::MssqlRestoreOptions{});
  const auto container =
      docker::find_container(mssql.docker_container_name, options.host, options.port, mssql.copy_to_host, local);
  const ServerFile server = server_file(container, local, "restore", config.input_path);
  if (server.container) copy_in(server, config.input_path, cancel);
  stop_if_cancelled(server, cancel);
  std::string moves;
  try {
    moves = move_clauses(p, server.path, target);
  } catch (const AppError&) {
    remove_server_file(server, cancel);
    throw;
  }
  // The last point where a cancel leaves the database as it was.
  stop_if_cancelled(server, cancel);
  std::optional<AppError> failure;
  // OFFLINE WITH ROLLBACK IMMEDIATE ends the other sessions and rolls back their open
  // transactions, which would otherwise block RESTORE. A target that does not exist yet has no
  // DB_ID, so the statement does nothing and RESTORE creates the database. The name occurs as a
  // string and as an identifier, and each needs its own quoting.
  try {
    execute(p,
            fmt::format("IF DB_ID(N'{}') IS NOT NULL ALTER DATABASE {} SET OFFLINE WITH ROLLBACK IMMEDIATE",
                        sql_quoting::escape_literal(target), sql_quoting::quote_identifier(SqlFlavor::Mssql, target)),
            ErrorCode::BACKUP_002);
  } catch (const AppError& e) {
    failure = e;
  }
  if (!failure) {
    try {
      // `moves` is empty or begins with a comma, so the text ends either in "WITH REPLACE" or in
      // "WITH REPLACE, MOVE N'...' TO N'...'".
      execute(p,
              fmt::format("RESTORE DATABASE {} FROM DISK = N'{}' WITH REPLACE{}",
                          sql_quoting::quote_identifier(SqlFlavor::Mssql, target),
                          sql_quoting::escape_literal(server.path), moves),
              ErrorCode::BACKUP_002);
    } catch (const AppError& e) {
      failure = e;
      // Bring an existing database back rather than leave it offline.
      try {
        // A failure here is dropped so that the caller gets the RESTORE error, the actual cause.
        // It is expected to fail when the target never existed.
        execute(p, fmt::format("ALTER DATABASE {} SET ONLINE", sql_quoting::quote_identifier(SqlFlavor::Mssql, target)),
                ErrorCode::BACKUP_002);
      } catch (const AppError&) {
      }
    }
  }
  p.reset();
  remove_server_file(server, cancel);
  // Comes before the check for a cancel, so a failed restore is reported as such and not as a
  // database already replaced.
  if (failure) throw *failure;
  // OFFLINE and RESTORE run to their end, so a cancel meanwhile comes too late.
  if (cancelled(cancel)) {
    throw AppError(ErrorCode::BACKUP_005,
                   fmt::format("Backup cancelled WARNING: database '{}' was already replaced from the backup - the "
                               "cancel came while SQL Server ran RESTORE, which runs to its end.",
                               target));
  }
  br::BackupResult result;
  result.success = true;
  result.duration_ms = elapsed_ms(start);
  // The size is that of the input file on this machine. If it cannot be read, the size is left out
  // and the restore still counts as a success.
  const FileState input = state_of(config.input_path);
  const auto size = input.exists ? std::optional<std::uint64_t>(input.size) : std::nullopt;
  report(progress, br::BackupRunStatus::Success, 100, "Restore completed", result.duration_ms, size);
  result.output_path = config.input_path;
  result.file_size = size;
  result.warning = fmt::format("{} MSSQL restore overwrites database '{}' in place with WITH REPLACE.",
                               "Restore is not transactional: on failure the target database may be left partially "
                               "modified.",
                               target);
  return result;
}

// Ids 1 to 4 are the system databases master, tempdb, model and msdb, which are left out of the
// list.
std::vector<std::string> MssqlBackupClient::list_databases(const std::string& url, const domain::ConnectionConfig&) {
  const auto options = mssql::connection::parse_connection_string(url);
  auto p = connect(options, ErrorCode::BACKUP_001);
  const auto rows = query(p, "SELECT name FROM sys.databases WHERE database_id > 4 ORDER BY name", ErrorCode::BACKUP_001);
  std::vector<std::string> names;
  for (const auto& row : rows) {
    if (row.data().empty() || row.data()[0].is_null()) {
      // A NULL or undecodable name fails the whole listing, so a database is not dropped
      // unnoticed. That is why the cell is decoded here and not through text_at(), which turns
      // both cases into no value.
      throw AppError(ErrorCode::BACKUP_001, "sys.databases returned a NULL database name");
    }
    std::optional<std::string> name;
    try {
      name = tds::column_data::as_text(row.data()[0]);
    } catch (const std::exception& e) {
      throw AppError(ErrorCode::BACKUP_001, fmt::format("Failed to decode database name from sys.databases: {}", e.what()));
    }
    if (name && !name->empty()) names.push_back(*name);
  }
  return names;
}

}  // namespace quorvelin::providers::backup_restore

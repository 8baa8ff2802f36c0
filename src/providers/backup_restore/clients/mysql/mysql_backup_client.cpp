#include "providers/backup_restore/clients/mysql/mysql_backup_client.h"

#include <fmt/format.h>

#include "base/error/app_error.h"
#include "domain/backup_restore/target_change.h"
#include "providers/backup_restore/clients/tool_job.h"
#include "providers/backup_restore/utils/command_builder.h"
#include "providers/backup_restore/utils/restore_script.h"
#include "providers/database/mysql/provider/mysql_url.h"
#include "providers/database/utils/sql/sql_quoting.h"
#include "providers/database/utils/sql/url_builder.h"

namespace quorvelin::providers::backup_restore {
namespace {

using domain::SslMode;
using lib::AppError;
using lib::ErrorCode;
namespace tj = tool_job;

constexpr const char* kNotTransactional =
    "Restore is not transactional: on failure the target database may be left partially modified.";

constexpr std::chrono::milliseconds kEstimateLimit{10000};
constexpr std::chrono::milliseconds kHelpLimit{10000};

std::string literal(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') {
      out += "''";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The line the client names in its error ("ERROR 1064 (42000) at line 57: ..."):
// the statements before it ran. None when it names none (a refused login, say).
std::optional<std::string> client_error_line(const std::string& stderr_text) {
  for (const auto raw : tj::lines(stderr_text)) {
    if (!raw.starts_with("ERROR ")) continue;
    const auto at = raw.find(" at line ");
    if (at == std::string_view::npos) continue;
    auto rest = raw.substr(at + 9);
    const auto end = rest.find_first_not_of("0123456789");
    if (end == 0) continue;
    return std::string(rest.substr(0, end));
  }
  return std::nullopt;
}

// The password in MYSQL_PWD; the TLS flags right after "--protocol=TCP".
std::map<std::string, std::string> apply_connection(std::vector<std::string>& args, const MysqlConnectionParts& parts) {
  std::map<std::string, std::string> env;
  command_builder::mysql_args(args, env, {parts.password, parts.ssl_args});
  return env;
}

std::vector<std::string> address_args(const MysqlConnectionParts& parts) {
  std::vector<std::string> args{fmt::format("--host={}", parts.host), fmt::format("--port={}", parts.port),
                                "--protocol=TCP"};
  if (!parts.user.empty()) args.push_back(fmt::format("--user={}", parts.user));
  return args;
}

// The server keeps at most 64 characters in a database or table name, none of
// them NUL, and no trailing space: anything else cannot name what the user meant.
void check_name(const std::string& name, const char* what, ErrorCode code = ErrorCode::BACKUP_001) {
  std::size_t chars = 0;
  for (unsigned char c : name) chars += (c & 0xC0) != 0x80 ? 1 : 0;
  if (name.empty() || chars > 64 || name.find('\0') != std::string::npos || name.back() == ' ' ||
      !br::is_valid_utf8(name)) {
    throw AppError(code, fmt::format("Not a {} name the server can hold: '{}'", what, br::lossy_utf8(name)));
  }
}

}  // namespace

std::vector<std::string> MysqlBackupClient::ssl_args(const domain::SslConfig& ssl) const {
  std::vector<std::string> out;
  auto files = [&] {
    if (ssl.ca_cert) out.push_back(fmt::format("--ssl-ca={}", *ssl.ca_cert));
    if (ssl.client_cert) out.push_back(fmt::format("--ssl-cert={}", *ssl.client_cert));
    if (ssl.client_key) out.push_back(fmt::format("--ssl-key={}", *ssl.client_key));
  };
  if (!mariadb_) {
    static constexpr const char* kModes[] = {"DISABLED", "PREFERRED", "REQUIRED", "VERIFY_CA", "VERIFY_IDENTITY"};
    out.push_back(fmt::format("--ssl-mode={}", kModes[static_cast<int>(ssl.mode)]));
    files();
    return out;
  }
  switch (ssl.mode) {
    case SslMode::Disable: out.emplace_back("--skip-ssl"); break;
    // The client uses TLS whenever the server offers it.
    case SslMode::Prefer: break;
    case SslMode::Require:
      out.emplace_back("--ssl");
      files();
      break;
    case SslMode::VerifyCa:
    case SslMode::VerifyFull:
      out.emplace_back("--ssl-verify-server-cert");
      files();
      break;
  }
  return out;
}

MysqlConnectionParts MysqlBackupClient::connection_parts(const domain::ConnectionConfig& connection,
                                                         const std::optional<std::string>& database) const {
  // The URL the connection itself is opened with (its string, or its fields),
  // read by the connection's own reader: the tools reach the same server as
  // the same user, with the same TLS settings.
  auto parts = url_parts(url_builder::build_connection_url(connection).str());
  if (database) parts.database = *database;
  return parts;
}

MysqlConnectionParts MysqlBackupClient::url_parts(const std::string& url) const {
  const auto options = mysql::parse_mysql_url(url);
  MysqlConnectionParts parts;
  parts.host = options.host;
  parts.port = options.port;
  parts.user = options.user;
  parts.password = options.password.str();
  if (options.database) parts.database = *options.database;
  // The clients' own default (TLS when the server offers it) needs no flag;
  // MariaDB's client, installed as "mysql" too, refuses "--ssl-mode".
  const bool files = options.ssl_ca || options.ssl_cert || options.ssl_key;
  if (options.ssl_mode != mysql::SslMode::Preferred || files) {
    domain::SslConfig ssl;
    static constexpr SslMode kModes[] = {SslMode::Disable, SslMode::Prefer, SslMode::Require, SslMode::VerifyCa,
                                         SslMode::VerifyFull};
    ssl.mode = kModes[static_cast<int>(options.ssl_mode)];
    ssl.ca_cert = options.ssl_ca;
    ssl.client_cert = options.ssl_cert;
    ssl.client_key = options.ssl_key;
    parts.ssl_args = ssl_args(ssl);
  }
  return parts;
}

std::optional<std::string> MysqlBackupClient::detect_format(const std::string& path) const {
  const auto ext = br::file_extension(path);
  if (ext && *ext == "gz") return "compressed";
  if (ext && *ext == "sql") return "sql";
  return std::nullopt;
}

br::BackupCapabilities MysqlBackupClient::capabilities() const { return {true, false, true, true, true, {"sql"}}; }

bool MysqlBackupClient::knows_column_statistics(const std::string& program) {
  try {
    const auto out = tj::run_tool(program, {"--help"}, {}, {}, nullptr, kHelpLimit);
    return out.exit_code == 0 && out.stdout_text.find("--column-statistics") != std::string::npos;
  } catch (const AppError&) {
    return false;
  }
}

std::vector<std::string> MysqlBackupClient::dump_args(const br::BackupConfig& config,
                                                      const MysqlConnectionParts& parts,
                                                      bool column_statistics) const {
  auto args = address_args(parts);
  const auto& o = config.mysql;
  if (!o || o->single_transaction) args.emplace_back("--single-transaction");
  if (!o || o->include_routines) args.emplace_back("--routines");
  // The dump tools write triggers unless told not to.
  args.emplace_back(!o || o->include_triggers ? "--triggers" : "--skip-triggers");
  if (o && o->include_events) args.emplace_back("--events");
  if (o && o->add_drop_database) args.emplace_back("--add-drop-database");
  if (column_statistics) args.emplace_back("--column-statistics=0");
  if (config.scope == br::BackupScope::SchemaOnly) args.emplace_back("--no-data");
  if (config.scope == br::BackupScope::DataOnly) args.emplace_back("--no-create-info");
  args.emplace_back("--verbose");
  // A staged file is the tool's standard output: it never opens the path.
  if (config.output_fd < 0) args.push_back(fmt::format("--result-file={}", config.output_path));
  // After "--" a name that begins with "-" is a name, never an option.
  args.emplace_back("--");
  args.push_back(parts.database);
  for (const auto& item : config.selected_items) args.push_back(item);
  return args;
}

std::string MysqlBackupClient::size_query(const std::string& database, const std::vector<std::string>& selected) {
  std::string q = fmt::format(
      "SELECT TABLE_NAME, COALESCE(DATA_LENGTH, 0) + COALESCE(INDEX_LENGTH, 0) FROM information_schema.TABLES "
      "WHERE TABLE_SCHEMA = {}",
      literal(database));
  if (!selected.empty()) {
    q += " AND TABLE_NAME IN (";
    for (std::size_t i = 0; i < selected.size(); ++i) q += (i > 0 ? ", " : "") + literal(selected[i]);
    q += ")";
  }
  return q;
}

br::BackupResult MysqlBackupClient::backup(const br::BackupConfig& given, const std::string&,
                                           const domain::ConnectionConfig& connection,
                                           const br::ProgressSink& progress, const br::CancelFlag& cancel) {
  const auto started = tj::Clock::now();
  const auto tool = dump_tool();
  const auto program = tj::program_text(tools_->resolve_tool(family(), tool, std::nullopt), tool);
  if ((given.scope == br::BackupScope::SelectedTables || given.scope == br::BackupScope::SelectedCollections) &&
      given.selected_items.empty()) {
    throw AppError(ErrorCode::BACKUP_001, "No tables/collections selected for a 'Selected' backup scope.");
  }
  // The dump tools write plain SQL only: a compression taken and not done would
  // answer success with a file unlike the one asked for.
  if (given.compression != br::BackupCompression::None) {
    throw AppError(ErrorCode::BACKUP_001,
                   fmt::format("{} backups are written as plain SQL: compression is not available for them",
                               mariadb_ ? "MariaDB" : "MySQL"));
  }
  const auto parts = connection_parts(connection, given.database);
  check_name(parts.database, "database");
  for (const auto& item : given.selected_items) check_name(item, "table");
  br::BackupConfig config = given;
  config.output_path = tj::absolute_path(given.output_path);
  // MySQL 8's dump tool asks the server for column statistics an older or a
  // MariaDB server lacks; MariaDB's tool (Debian installs it as "mysqldump")
  // does not know the option that turns this off.
  auto args = dump_args(config, parts, !mariadb_ && knows_column_statistics(program));
  const auto env = apply_connection(args, parts);

  ProgressTrackerSetup setup;
  setup.rule = NameRule::Backticked;
  setup.output_path = config.output_path;
  setup.started = started;
  setup.marker = "Retrieving table structure for table";
  try {
    const auto client = tj::program_text(tools_->resolve_tool(family(), client_tool(), std::nullopt), client_tool());
    auto query_args = address_args(parts);
    query_args.insert(query_args.end(), {"--batch", "--skip-column-names", "-e",
                                         size_query(parts.database, config.selected_items)});
    auto query_env = apply_connection(query_args, parts);
    // A table held by another session's lock must not hold the job before its dump starts.
    const auto sizes = tj::run_tool(client, query_args, query_env, {}, cancel, kEstimateLimit);
    if (sizes.exit_code == 0) tj::read_sizes(sizes.stdout_text, '\t', setup);
  } catch (const AppError& e) {
    if (e.code() == "BACKUP_005") throw;
    setup.sizes.clear();
    setup.total = 0;
  }
  setup.objects_total = static_cast<std::uint32_t>(setup.sizes.size());
  tj::report(progress, br::BackupRunStatus::Running, 0, fmt::format("Starting {}...", tool),
             setup.objects_total > 0 ? std::optional(setup.objects_total) : std::nullopt, std::nullopt, 0);
  const auto out = tj::run_dump(program, args, env, std::move(setup), progress, cancel, config.output_fd, -1,
                                tj::stall_limit(config.stall_seconds));
  if (out.exit_code != 0) {
    throw AppError(ErrorCode::BACKUP_001,
                   tj::failure_message(fmt::format("{} failed (exit code {})", tool, out.exit_code), out.stderr_text));
  }
  tj::require_output(config.output_path, tool);
  return tj::finish(progress, config.output_path, started, out.stderr_text, "Backup completed");
}

std::vector<std::string> MysqlBackupClient::restore_args(const br::RestoreConfig& config,
                                                         const MysqlConnectionParts& parts, bool sandbox) const {
  (void)config;
  auto args = address_args(parts);
  // The client itself refuses what a hostile file could ask of it, however it
  // reads the file: in binary mode it obeys no client command but DELIMITER
  // and \C in its input (system, \!, connect, \r, source become SQL the
  // server refuses), it uploads no local file, and its sandbox, where it has
  // one, refuses the shell and file commands too.
  args.emplace_back("--binary-mode");
  args.emplace_back("--local-infile=0");
  // The client drops comments by default, those inside a routine's body too.
  args.emplace_back("--comments");
  if (sandbox) args.emplace_back("--sandbox");
  // The "--database=" form: a name that begins with "-" stays a name.
  if (!parts.database.empty()) args.push_back("--database=" + parts.database);
  return args;
}

bool MysqlBackupClient::knows_sandbox(const std::string& program) {
  try {
    const auto out = tj::run_tool(program, {"--help"}, {}, {}, nullptr, kHelpLimit);
    return out.exit_code == 0 && out.stdout_text.find("--sandbox") != std::string::npos;
  } catch (const AppError&) {
    return false;
  }
}

br::BackupResult MysqlBackupClient::restore(const br::RestoreConfig& given, const std::string&,
                                            const domain::ConnectionConfig& connection,
                                            const br::ProgressSink& progress, const br::CancelFlag& cancel) {
  const auto started = tj::Clock::now();
  const auto tool = client_tool();
  const auto program = tj::program_text(tools_->resolve_tool(family(), tool, std::nullopt), tool);
  const auto parts = connection_parts(connection, given.database);
  if (!parts.database.empty()) check_name(parts.database, "database", ErrorCode::BACKUP_002);
  br::RestoreConfig config = given;
  config.input_path = tj::absolute_path(given.input_path);
  // The scan in front says clearly which line the client would refuse; the
  // client's own flags (restore_args) are what refuse it. The client reads the
  // checked bytes from our descriptor, never the path again.
  restore_script::RestoreFile input(config.input_path);
  restore_script::check(input, restore_script::Dialect::Mysql, parts.database);
  auto args = restore_args(config, parts, knows_sandbox(program));
  const auto env = apply_connection(args, parts);
  tj::report(progress, br::BackupRunStatus::Running, 0, "Starting restore...", std::nullopt, std::nullopt, 0);
  tj::RestoreLines lines;
  lines.input_path = config.input_path;
  lines.started = started;
  lines.progress = &progress;
  process_runner::ProcessOutput out;
  std::optional<restore_script::CheckedFeed> feed;
  try {
    process_runner::RunRequest r;
    r.program = program;
    r.arguments = args;
    r.environment = env;
    r.on_stderr_line = [&](const std::string& line) { lines.on_line(line); };
    r.cancel = cancel;
    r.stall_limit = tj::stall_limit(config.stall_seconds);
    r.stall_name = tool;
    input.require_unchanged();
    feed.emplace(input, false);
    r.input_fd = feed->take_read_fd();
    r.stop = feed->stop_flag();
    out = process_runner::run(r);
    feed->finish();
    if (feed->changed() || feed->error()) {
      // The client was killed before its input ended; what it ran before stays.
      throw br::mark_target(
          AppError(ErrorCode::BACKUP_002,
                   feed->changed() ? std::string("Restore failed: the restore file changed after it was checked; "
                                                 "nothing of the change was run")
                                   : fmt::format("Restore failed: the restore file could not be read ({})", *feed->error())),
          feed->written() > 0 ? br::TargetChange::PartlyChanged : br::TargetChange::Unchanged);
    }
  } catch (AppError& e) {
    // Each statement commits as it runs: a cancel or a stall keeps what ran
    // before it, which lies within the part of the file the client was given.
    if (e.is(ErrorCode::BACKUP_005) || process_runner::is_stall(e)) {
      if (feed) feed->finish();
      const std::uint64_t given = feed ? feed->written() : 0;
      if (given == 0) throw br::mark_target(std::move(e), br::TargetChange::Unchanged);
      const std::uint64_t total = std::max<std::uint64_t>(input.size(), 1);
      const std::string message = e.message();
      AppError out_error(lib::error_code_from_str(e.code()).value_or(ErrorCode::BACKUP_002),
                         fmt::format("{}; the target keeps the statements the client ran from the first {} of the "
                                     "file's {} bytes ({:.0f} %), each committed as it ran",
                                     std::string_view(message).substr(0, message.ends_with('.') ? message.size() - 1
                                                                                               : message.size()),
                                     given, input.size(), 100.0 * static_cast<double>(given) / static_cast<double>(total)));
      throw br::mark_target(std::move(out_error), br::TargetChange::PartlyChanged);
    }
    throw;
  }
  if (out.exit_code != 0) {
    std::string summary = fmt::format("{} restore failed (exit code {})", tool, out.exit_code);
    const auto line = client_error_line(out.stderr_text);
    if (line) summary += fmt::format(" (the statements before line {} of the file were applied)", *line);
    const auto text = tj::failure_message(summary, out.stderr_text);
    // Without a line the client stopped before the file (a refused login).
    throw br::mark_target(AppError(ErrorCode::BACKUP_002, text),
                          line ? br::TargetChange::PartlyChanged : br::TargetChange::Unchanged);
  }
  auto r = tj::finish(progress, config.input_path, started, out.stderr_text, "Restore completed");
  r.file_size = input.size();
  r.warning = kNotTransactional;
  return r;
}

std::vector<std::string> MysqlBackupClient::list_databases(const std::string& url, const domain::ConnectionConfig&) {
  const auto parts = url_parts(url);
  const auto program = tj::program_text(tools_->resolve_tool(family(), client_tool(), std::nullopt), client_tool());
  auto args = address_args(parts);
  args.insert(args.end(), {"--batch", "--skip-column-names", "-e", "SHOW DATABASES"});
  const auto env = apply_connection(args, parts);
  const auto out = tj::run_tool(program, args, env);
  if (out.exit_code != 0) throw AppError(ErrorCode::BACKUP_001, fmt::format("mysql failed: {}", out.stderr_text));
  std::vector<std::string> names;
  for (const auto raw : tj::lines(out.stdout_text)) {
    auto name = tj::trim(raw);
    if (!name.empty() && name != "information_schema" && name != "performance_schema") names.push_back(std::move(name));
  }
  return names;
}

void MysqlBackupClient::create_database(const std::string& url, const std::string& name) {
  const auto parts = url_parts(url);
  const auto program = tj::program_text(tools_->resolve_tool(family(), client_tool(), std::nullopt), client_tool());
  auto args = address_args(parts);
  args.emplace_back("-e");
  args.push_back(
      fmt::format("CREATE DATABASE IF NOT EXISTS {}", sql_quoting::quote_identifier(SqlFlavor::Mysql, name)));
  const auto env = apply_connection(args, parts);
  const auto out = tj::run_tool(program, args, env);
  if (out.exit_code != 0) {
    throw AppError(ErrorCode::BACKUP_001, fmt::format("Failed to create database '{}': {}", name, out.stderr_text));
  }
}

br::Json MysqlBackupClient::check_tools(std::optional<std::uint32_t>) {
  return tj::tool_status(*tools_, family(), dump_tool(), std::nullopt, required_tools());
}

}  // namespace quorvelin::providers::backup_restore

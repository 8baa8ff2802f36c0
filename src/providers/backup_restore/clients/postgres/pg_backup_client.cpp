#include "providers/backup_restore/clients/postgres/pg_backup_client.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/error/app_error.h"
#include "domain/backup_restore/target_change.h"
#include "domain/backup_restore/url.h"
#include "providers/backup_restore/clients/tool_job.h"
#include "providers/backup_restore/utils/restore_script.h"
#include "providers/database/postgres/provider/connect_options.h"
#include "providers/database/utils/sql/sql_quoting.h"
#include "providers/database/utils/sql/url_builder.h"

namespace quorvelin::providers::backup_restore {
namespace {

using lib::AppError;
using lib::ErrorCode;
namespace tj = tool_job;

constexpr const char* kFamily = "postgresql";
constexpr std::chrono::milliseconds kEstimateLimit{10000};

std::string escape(std::string_view v) { return sql_quoting::escape_literal(v); }

// A keyword's value as libpq reads it: the tools take a database "name" holding
// "=" for a whole connection string, which could name another host.
std::string conninfo_value(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// pg_dump reads -t as a pattern (case-folded, "*", "?" and "." special); inside
// double quotes every character is itself, so the named table alone matches.
std::string table_pattern(const std::string& item) {
  const auto name = PgBackupClient::table_name(item);
  if (!name.schema) return sql_quoting::quote_identifier(SqlFlavor::Postgresql, name.table);
  return sql_quoting::quote_identifier(SqlFlavor::Postgresql, *name.schema) + "." +
         sql_quoting::quote_identifier(SqlFlavor::Postgresql, name.table);
}

// The line psql names in its first error ("psql:/path/file.sql:42: ERROR: ..."); none without one.
std::optional<std::string> psql_error_line(const std::string& stderr_text, const std::string& path) {
  const std::string prefix = "psql:" + path + ":";
  for (const auto raw : tj::lines(stderr_text)) {
    if (!raw.starts_with(prefix)) continue;
    const auto rest = raw.substr(prefix.size());
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos || !tj::parse_size(rest.substr(0, colon))) continue;
    if (rest.substr(colon).find("ERROR") == std::string_view::npos) continue;
    // psql counts our "\restrict" line in front of the file.
    const auto fed = *tj::parse_size(rest.substr(0, colon));
    return std::to_string(fed > 1 ? fed - 1 : 1);
  }
  return std::nullopt;
}

// A failed or cancelled tool run, with what it left of the target: one
// transaction is rolled back whole; without it the statements before the
// failure stay.
lib::AppError restore_failure(lib::AppError e, bool transactional) {
  return br::mark_target(std::move(e), transactional ? br::TargetChange::Unchanged : br::TargetChange::PartlyChanged);
}

bool begins_with_pgdmp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  char head[5];
  in.read(head, 5);
  return in.gcount() == 5 && std::memcmp(head, "PGDMP", 5) == 0;
}

bool begins_with_gzip(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  unsigned char head[2];
  in.read(reinterpret_cast<char*>(head), 2);
  return in.gcount() == 2 && head[0] == 0x1f && head[1] == 0x8b;
}

// psql learnt "\restrict" in these releases of each branch (and has it from 18 on).
bool psql_restricts(const std::string& version) {
  unsigned major = 0;
  unsigned minor = 0;
  if (std::sscanf(version.c_str(), "%u.%u", &major, &minor) < 1) return false;
  switch (major) {
    case 13: return minor >= 22;
    case 14: return minor >= 19;
    case 15: return minor >= 14;
    case 16: return minor >= 10;
    case 17: return minor >= 6;
    default: return major >= 18;
  }
}

std::optional<std::uint32_t> major_of(const std::optional<std::string>& version) {
  if (!version) return std::nullopt;
  std::uint32_t value = 0;
  bool digits = false;
  for (char c : *version) {
    if (c < '0' || c > '9') break;
    digits = true;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 100000) return std::nullopt;
  }
  return digits ? std::optional(value) : std::nullopt;
}

}  // namespace

void PgBackupClient::check_compression(const br::BackupConfig& config, const std::string& pg_dump) const {
  if (config.compression == br::BackupCompression::None) return;
  const auto format = config.postgres ? config.postgres->format : br::PgBackupFormat::Custom;
  if (format == br::PgBackupFormat::Tar) {
    throw AppError(ErrorCode::BACKUP_001,
                   "pg_dump cannot compress a tar archive: choose the custom, directory or plain format, or no "
                   "compression");
  }
  if (config.compression == br::BackupCompression::Gzip) return;
  // lz4 and zstd came with pg_dump 16; an older one stops with a bare "invalid compression".
  const char* name = config.compression == br::BackupCompression::Lz4 ? "lz4" : "zstd";
  const auto version = tools_->probe_version(pg_dump, "pg_dump");
  const auto major = major_of(version);
  if (!major || *major < 16) {
    throw AppError(ErrorCode::BACKUP_001,
                   fmt::format("{} compression needs pg_dump 16 or later; the pg_dump found is {}: choose gzip or no "
                               "compression",
                               name, version ? "version " + *version : std::string("of an unknown version")));
  }
}

void PgBackupClient::check_restore_options(const br::RestoreConfig& config) {
  if (!config.postgres) return;
  const auto& o = *config.postgres;
  if (o.create_database && o.single_transaction) {
    throw AppError(ErrorCode::BACKUP_002,
                   "pg_restore cannot create the database inside one transaction: turn off either creating the "
                   "database or the single transaction");
  }
  if (o.parallel_jobs && *o.parallel_jobs > 1 && o.single_transaction) {
    throw AppError(ErrorCode::BACKUP_002,
                   "pg_restore cannot run parallel jobs inside one transaction: turn off either the parallel jobs or "
                   "the single transaction");
  }
}

PgConnectionParts PgBackupClient::connection_parts(const domain::ConnectionConfig& connection,
                                                   const std::optional<std::string>& database) {
  // The URL and keywords the connection itself is opened with (its string, or
  // its fields), read as the connection reads them: the tools reach the same
  // server as the same user, with the same TLS settings.
  PgConnectionParts parts;
  parts.keywords =
      postgres::connect_keywords(url_builder::build_connection_url(connection).view()).params;
  if (const auto it = parts.keywords.find("password"); it != parts.keywords.end()) {
    parts.password = it->second;
    parts.keywords.erase(it);
  }
  // A key's pass phrase has no environment variable: it would be on the command line.
  parts.keywords.erase("sslpassword");
  if (database) parts.keywords["dbname"] = *database;
  if (const auto it = parts.keywords.find("dbname"); it != parts.keywords.end()) parts.database = it->second;
  if (parts.database.empty()) parts.keywords.erase("dbname");
  return parts;
}

std::vector<std::string> PgBackupClient::connection_args(const PgConnectionParts& parts) {
  // One keyword/value string, each value quoted: a database "name" holding
  // "=" stays a name, and nothing else the tool would read from -h/-U/-p
  // can differ from it.
  std::string conninfo;
  for (const auto& [key, value] : parts.keywords) {
    if (!conninfo.empty()) conninfo += ' ';
    conninfo += key + "=" + conninfo_value(value);
  }
  return {"-d", conninfo};
}

std::map<std::string, std::string> PgBackupClient::tool_environment(const PgConnectionParts& parts) {
  std::map<std::string, std::string> env;
  if (!parts.password.empty()) env["PGPASSWORD"] = parts.password;
  return env;
}

PgBackupClient::UrlEnvironment PgBackupClient::url_environment(const std::string& url) {
  UrlEnvironment out{{}, url};
  std::size_t prefix = 0;
  if (url.rfind("postgresql://", 0) == 0) {
    prefix = 13;
  } else if (url.rfind("postgres://", 0) == 0) {
    prefix = 11;
  } else {
    return out;
  }
  // The authority ends at the first "/", "?" or "#"; its last "@" ends the user-info.
  const auto authority_end = url.find_first_of("/?#", prefix);
  const auto authority = url.substr(prefix, authority_end == std::string::npos ? std::string::npos
                                                                                : authority_end - prefix);
  const auto at = authority.rfind('@');
  if (at == std::string::npos) return out;
  const auto user_info = authority.substr(0, at);
  const auto colon = user_info.find(':');
  if (colon == std::string::npos) return out;
  const auto password = user_info.substr(colon + 1);
  out.url = url.substr(0, prefix) + user_info.substr(0, colon) + url.substr(prefix + at);
  if (password.empty()) return out;
  out.environment["PGPASSWORD"] = tj::percent_decode(password);
  return out;
}

std::optional<std::string> PgBackupClient::detect_format(const std::string& path) const {
  // pg_dump writes a gzip-compressed plain dump when asked for compression.
  if (begins_with_gzip(path)) return "plain";
  if (const auto ext = br::file_extension(path)) {
    if (*ext == "backup" || *ext == "dump") return "custom";
    if (*ext == "sql") return "plain";
    if (*ext == "tar") return "tar";
  }
  if (begins_with_pgdmp(path)) return "custom";
  return std::nullopt;
}

br::BackupCapabilities PgBackupClient::capabilities() const {
  return {true, true, true, true, true, {"custom", "plain", "tar", "directory"}};
}

std::string PgBackupClient::resolve(const std::string& tool, std::optional<std::uint32_t> major) const {
  return tj::program_text(tools_->resolve_tool(kFamily, tool, major), tool);
}

std::vector<std::string> PgBackupClient::dump_args(const br::BackupConfig& config, const PgConnectionParts& parts) {
  const br::PgBackupOptions options = config.postgres.value_or(br::PgBackupOptions{});
  static constexpr const char* kFormats[] = {"-Fc", "-Fp", "-Ft", "-Fd"};
  std::vector<std::string> args{kFormats[static_cast<int>(options.format)]};
  switch (config.compression) {
    case br::BackupCompression::Gzip: args.emplace_back("--compress=6"); break;
    case br::BackupCompression::Lz4: args.emplace_back("--compress=lz4"); break;
    case br::BackupCompression::Zstd: args.emplace_back("--compress=zstd:3"); break;
    case br::BackupCompression::None: break;
  }
  if (config.scope == br::BackupScope::SchemaOnly) args.emplace_back("--schema-only");
  if (config.scope == br::BackupScope::DataOnly) args.emplace_back("--data-only");
  if (options.no_owner) args.emplace_back("--no-owner");
  if (options.no_privileges) args.emplace_back("--no-privileges");
  if (options.use_inserts) args.emplace_back("--inserts");
  if (options.parallel_jobs && options.format == br::PgBackupFormat::Directory) {
    args.push_back(fmt::format("--jobs={}", *options.parallel_jobs));
  }
  args.emplace_back("--verbose");
  for (const auto& item : config.selected_items) {
    args.emplace_back("-t");
    args.push_back(table_pattern(item));
  }
  if (config.output_fd < 0) {
    args.emplace_back("-f");
    args.push_back(config.output_path);
  } else if (options.format == br::PgBackupFormat::Directory) {
    // Our open directory, the tool's standard input: its files land in it
    // whatever the path comes to name while it runs.
    args.emplace_back("-f");
    args.emplace_back("/proc/self/fd/0");
  }
  // Else the staged file is the tool's standard output.
  for (auto& a : connection_args(parts)) args.push_back(std::move(a));
  return args;
}

PgTableName PgBackupClient::table_name(const std::string& item) {
  auto refuse = [&] {
    return AppError(ErrorCode::BACKUP_001,
                    fmt::format("Not a table name: '{}' (a name in double quotes closes them, with any quote inside "
                                "doubled, and is followed only by a dot and the table)",
                                br::lossy_utf8(item)));
  };
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (true) {
    if (i < item.size() && item[i] == '"') {
      std::string part;
      ++i;
      bool closed = false;
      while (i < item.size()) {
        if (item[i] == '"') {
          if (i + 1 < item.size() && item[i + 1] == '"') {
            part += '"';
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        part += item[i++];
      }
      if (!closed) throw refuse();
      parts.push_back(std::move(part));
      if (i == item.size()) break;
      if (item[i] != '.' || parts.size() == 2) throw refuse();
      ++i;
      continue;
    }
    // An unquoted schema ends at the first dot; an unquoted table takes the rest.
    const auto dot = parts.empty() ? item.find('.', i) : std::string::npos;
    parts.push_back(item.substr(i, dot == std::string::npos ? std::string::npos : dot - i));
    if (dot == std::string::npos) break;
    i = dot + 1;
  }
  if (parts.size() == 1) return {std::nullopt, parts[0]};
  return {parts[0], parts[1]};
}

std::string PgBackupClient::size_query(const std::vector<std::string>& selected) {
  constexpr const char* kSelect =
      "SELECT schemaname || '.' || tablename, pg_total_relation_size(quote_ident(schemaname) || '.' || quote_ident(tablename)) "
      "FROM pg_tables WHERE ";
  if (selected.empty()) {
    return std::string(kSelect) + "schemaname NOT IN ('pg_catalog', 'information_schema')";
  }
  std::string where;
  for (const auto& item : selected) {
    if (!where.empty()) where += " OR ";
    const auto name = table_name(item);
    if (!name.schema) {
      where += fmt::format("tablename = '{}'", escape(name.table));
    } else {
      where += fmt::format("(schemaname = '{}' AND tablename = '{}')", escape(*name.schema), escape(name.table));
    }
  }
  return "SET standard_conforming_strings = on; " + std::string(kSelect) + where;
}

br::BackupResult PgBackupClient::backup(const br::BackupConfig& given, const std::string&,
                                        const domain::ConnectionConfig& connection, const br::ProgressSink& progress,
                                        const br::CancelFlag& cancel) {
  const auto started = tj::Clock::now();
  const std::string pg_dump = resolve("pg_dump", given.server_major);
  check_compression(given, pg_dump);
  const auto parts = connection_parts(connection, given.database);
  if ((given.scope == br::BackupScope::SelectedTables || given.scope == br::BackupScope::SelectedCollections) &&
      given.selected_items.empty()) {
    throw AppError(ErrorCode::BACKUP_001, "No tables/collections selected for a 'Selected' backup scope.");
  }
  // Without a database pg_dump falls back to the login user's own and backs that up.
  if (parts.database.empty()) throw AppError(ErrorCode::BACKUP_001, "No database given to back up");
  br::BackupConfig config = given;
  config.output_path = tj::absolute_path(given.output_path);
  const auto args = dump_args(config, parts);
  const auto env = tool_environment(parts);

  ProgressTrackerSetup setup;
  setup.rule = NameRule::DoubleQuoted;
  setup.output_path = config.output_path;
  setup.started = started;
  setup.marker = "dumping contents of table";
  try {
    const std::string psql = resolve("psql", std::nullopt);
    std::vector<std::string> size_args{"-t", "-A", "-F|", "-c", size_query(config.selected_items)};
    for (auto& c : connection_args(parts)) size_args.push_back(std::move(c));
    // pg_total_relation_size waits on a table another session holds locked: the
    // estimate gives up instead, and only the dump itself waits (cancellably).
    auto size_env = env;
    size_env["PGOPTIONS"] = "-c lock_timeout=2000";
    auto sizes = tj::run_tool(psql, size_args, size_env, {}, cancel, kEstimateLimit);
    if (sizes.exit_code == 0) tj::read_sizes(sizes.stdout_text, '|', setup);
  } catch (const AppError& e) {
    if (e.code() == "BACKUP_005") throw;
    setup.sizes.clear();
    setup.total = 0;
  }
  setup.objects_total = static_cast<std::uint32_t>(setup.sizes.size());
  const std::optional<std::uint32_t> objects_total =
      setup.objects_total > 0 ? std::optional(setup.objects_total) : std::nullopt;
  tj::report(progress, br::BackupRunStatus::Running, 0, "Starting pg_dump...", objects_total, std::nullopt, 0);

  const bool directory = config.postgres && config.postgres->format == br::PgBackupFormat::Directory;
  const int stdout_fd = config.output_fd >= 0 && !directory ? config.output_fd : -1;
  const int stdin_fd = config.output_fd >= 0 && directory ? tj::duplicate(config.output_fd) : -1;
  const auto out = tj::run_dump(pg_dump, args, env, std::move(setup), progress, cancel, stdout_fd, stdin_fd,
                                tj::stall_limit(config.stall_seconds));
  if (out.exit_code != 0) {
    throw AppError(ErrorCode::BACKUP_001,
                   tj::failure_message(fmt::format("pg_dump failed (exit code {})", out.exit_code), out.stderr_text));
  }
  tj::require_output(config.output_path, "pg_dump");
  return tj::finish(progress, config.output_path, started, out.stderr_text, "Backup completed");
}

std::vector<std::string> PgBackupClient::restore_args(const br::RestoreConfig& config, const PgConnectionParts& parts,
                                                      bool plain) {
  std::vector<std::string> args;
  const auto conn = connection_args(parts);
  if (plain) {
    args = {"-v", "ON_ERROR_STOP=1"};
    if (!config.postgres || config.postgres->single_transaction) args.emplace_back("--single-transaction");
    args.emplace_back("-f");
    args.push_back(config.input_path);
    args.insert(args.end(), conn.begin(), conn.end());
    return args;
  }
  if (!config.postgres) {
    args = {"--single-transaction", "--verbose"};
  } else {
    const auto& o = *config.postgres;
    if (o.drop_existing) {
      args.emplace_back("--clean");
      args.emplace_back("--if-exists");
    }
    if (o.create_database) args.emplace_back("--create");
    if (o.single_transaction) args.emplace_back("--single-transaction");
    if (o.no_owner) args.emplace_back("--no-owner");
    if (o.no_privileges) args.emplace_back("--no-privileges");
    if (o.parallel_jobs) args.push_back(fmt::format("--jobs={}", *o.parallel_jobs));
    args.emplace_back("--verbose");
  }
  args.insert(args.end(), conn.begin(), conn.end());
  args.push_back(config.input_path);
  return args;
}

br::BackupResult PgBackupClient::restore(const br::RestoreConfig& given, const std::string&,
                                         const domain::ConnectionConfig& connection, const br::ProgressSink& progress,
                                         const br::CancelFlag& cancel) {
  const auto started = tj::Clock::now();
  br::RestoreConfig config = given;
  config.input_path = tj::absolute_path(given.input_path);
  const bool plain = detect_format(config.input_path) == std::optional<std::string>("plain");
  if (!plain) check_restore_options(config);
  auto parts = connection_parts(connection, config.database);
  const std::string tool = plain ? "psql" : "pg_restore";
  const std::string program = resolve(tool, config.server_major);
  // Without a database psql would run the file in the login user's own database.
  if (parts.database.empty()) throw AppError(ErrorCode::BACKUP_002, "No target database given for the restore");
  // psql obeys its own commands inside the file. It is fed the file after a
  // "\restrict" line whose key is drawn now, so psql itself refuses every
  // backslash command the file holds, however it reads the file; the scan in
  // front only says clearly which line it would refuse. psql reads the bytes
  // checked, from our descriptor on its standard input (never the path again).
  std::optional<restore_script::RestoreFile> input;
  restore_script::ScanFacts facts;
  bool gzipped = false;
  if (plain) {
    // The version is asked while the file is checked (starting psql costs about
    // what reading a few megabytes does); an old psql is still the first refusal.
    auto probed = std::async(std::launch::async, [&] { return tools_->probe_version(program, "psql"); });
    const auto refuse_old = [](const std::optional<std::string>& version) {
      if (version && psql_restricts(*version)) return;
      throw AppError(ErrorCode::BACKUP_002,
                     fmt::format("A plain SQL restore needs psql 13.22, 14.19, 15.14, 16.10, 17.6 or later, which "
                                 "refuse the file's own psql commands; the psql found is {}: install a newer "
                                 "PostgreSQL client; nothing was restored",
                                 version ? "version " + *version : std::string("of an unknown version")));
    };
    try {
      input.emplace(config.input_path);
      gzipped = input->starts_with("\x1f\x8b");
      facts = restore_script::check(*input, restore_script::Dialect::Psql, parts.database, gzipped);
    } catch (...) {
      refuse_old(probed.get());
      throw;
    }
    refuse_old(probed.get());
  }
  br::RestoreConfig run_config = config;
  if (plain) run_config.input_path = "-";
  const auto args = restore_args(run_config, parts, plain);
  const std::string script_name = plain ? "<stdin>" : config.input_path;
  // A role's or the connection string's own client_encoding (SJIS, say) would
  // make psql read the checked bytes differently until the file sets its own.
  if (plain) parts.keywords["client_encoding"] = "UTF8";
  const auto env = tool_environment(parts);

  std::uint64_t objects = 0;
  if (!plain) {
    try {
      const auto listed = tj::run_tool(resolve("pg_restore", std::nullopt), {"--list", config.input_path}, {}, {},
                                       cancel, std::nullopt, std::nullopt, tj::stall_limit(config.stall_seconds));
      if (listed.exit_code == 0) {
        for (const auto line : tj::lines(listed.stdout_text)) {
          if (!line.starts_with(";") && !tj::trim(line).empty()) ++objects;
        }
      }
    } catch (AppError& e) {
      // A cancel or a stuck listing ends the job; the tool has not touched the target.
      if (e.is(ErrorCode::BACKUP_005) || process_runner::is_stall(e)) {
        throw br::mark_target(std::move(e), br::TargetChange::Unchanged);
      }
      objects = 0;
    }
  }
  tj::report(progress, br::BackupRunStatus::Running, 0, "Starting restore...",
             objects > 0 ? std::optional(static_cast<std::uint32_t>(objects)) : std::nullopt, std::nullopt, 0);
  tj::RestoreLines lines;
  lines.input_path = config.input_path;
  lines.started = started;
  lines.total = objects;
  lines.progress = &progress;
  // A top-level COMMIT in the file ends psql's one transaction early: what ran
  // before it stays whatever follows.
  const bool transactional = (!config.postgres || config.postgres->single_transaction) && !facts.transaction_control;
  process_runner::ProcessOutput out;
  try {
    if (plain) {
      process_runner::RunRequest r;
      r.program = program;
      r.arguments = args;
      r.environment = env;
      r.on_stderr_line = [&](const std::string& line) { lines.on_line(line); };
      r.cancel = cancel;
      r.stall_limit = tj::stall_limit(config.stall_seconds);
      r.stall_name = tool;
      input->require_unchanged();
      restore_script::CheckedFeed feed(*input, gzipped, restore_script::fresh_restrict_key());
      r.input_fd = feed.take_read_fd();
      r.stop = feed.stop_flag();
      out = process_runner::run(r);
      feed.finish();
      if (feed.changed() || feed.error()) {
        // psql was killed before its input ended: in one transaction nothing stays.
        const bool reached = feed.written() > 0;
        throw restore_failure(
            AppError(ErrorCode::BACKUP_002,
                     feed.changed() ? std::string("Restore failed: the restore file changed after it was checked; "
                                                  "nothing of the change was run")
                                    : fmt::format("Restore failed: the restore file could not be read ({})", *feed.error())),
            transactional || !reached);
      }
    } else {
      out = tj::run_tool(program, args, env, [&](const std::string& line) { lines.on_line(line); }, cancel,
                         std::nullopt, std::nullopt, tj::stall_limit(config.stall_seconds));
    }
  } catch (AppError& e) {
    if (e.is(ErrorCode::BACKUP_005) || process_runner::is_stall(e)) throw restore_failure(std::move(e), transactional);
    throw;
  }
  if (out.exit_code != 0) {
    std::string summary = fmt::format("Restore failed (exit code {})", out.exit_code);
    if (plain && facts.transaction_control) {
      summary += fmt::format(" (the file commits on its own from line {}: what ran before the failure was kept)",
                          facts.transaction_control_line);
    } else if (!transactional && plain) {
      if (const auto line = psql_error_line(out.stderr_text, script_name)) {
        summary += fmt::format(" (the statements before line {} of the file were applied)", *line);
      }
    }
    throw restore_failure(AppError(ErrorCode::BACKUP_002, tj::failure_message(summary, out.stderr_text)), transactional);
  }
  auto r = tj::finish(progress, config.input_path, started, out.stderr_text, "Restore completed");
  if (input) r.file_size = input->size();
  return r;
}

std::vector<std::string> PgBackupClient::list_databases(const std::string& url, const domain::ConnectionConfig&) {
  const std::string psql = resolve("psql", std::nullopt);
  const auto target = url_environment(url);
  const auto out = tj::run_tool(psql,
                            {"-t", "-A", "-c", "SELECT datname FROM pg_database WHERE datistemplate = false ORDER BY datname",
                             target.url},
                            target.environment);
  if (out.exit_code != 0) throw AppError(ErrorCode::BACKUP_001, fmt::format("psql failed: {}", out.stderr_text));
  std::vector<std::string> names;
  for (const auto raw : tj::lines(out.stdout_text)) {
    auto line = tj::trim(raw);
    if (!line.empty()) names.push_back(std::move(line));
  }
  return names;
}

void PgBackupClient::create_database(const std::string& url, const std::string& name) {
  const std::string psql = resolve("psql", std::nullopt);
  const auto statement = fmt::format("CREATE DATABASE {}", sql_quoting::quote_identifier(SqlFlavor::Postgresql, name));
  const auto env = url_environment(url).environment;
  const auto target = url_environment(br::url::with_database(url, "postgres")).url;
  const auto out = tj::run_tool(psql, {"-c", statement, target}, env);
  if (out.exit_code != 0) {
    throw AppError(ErrorCode::BACKUP_001, fmt::format("Failed to create database '{}': {}", name, out.stderr_text));
  }
}

br::Json PgBackupClient::check_tools(std::optional<std::uint32_t> server_major) {
  return tj::tool_status(*tools_, kFamily, "pg_dump", server_major, required_tools());
}

}  // namespace quorvelin::providers::backup_restore

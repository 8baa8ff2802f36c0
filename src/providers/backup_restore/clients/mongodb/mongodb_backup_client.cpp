/*
 * Backs up, restores and lists MongoDB databases by running mongodump, mongorestore and the
 * mongosh or mongo shell, and turns the tools' stderr lines into progress. Each operation finds
 * its tool, then splits the URL with parse_uri; secrets reach the dump and restore tools through a
 * temporary config file and the shell through standard input. That file must exist while the tool
 * runs and is removed as soon as the run ends. prepare_restore has to run before restore, because
 * it fills in the namespace renaming that restore turns into arguments.
 */
#include "providers/backup_restore/clients/mongodb/mongodb_backup_client.h"
#include "providers/backup_restore/clients/tool_job.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <sstream>

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/error/app_error.h"
#include "providers/backup_restore/clients/elapsed.h"
#include "domain/backup_restore/target_change.h"
#include "domain/backup_restore/url.h"
#include "providers/backup_restore/clients/mongodb/mongo_credentials.h"
#include "providers/backup_restore/utils/command_builder.h"
#include "providers/backup_restore/utils/process_runner.h"
#include "providers/backup_restore/utils/progress.h"

namespace quorvelin::providers::backup_restore {
namespace {

using lib::AppError;
using lib::ErrorCode;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace creds = mongo_credentials;

// The family name under which every tool here is looked up; check_tools also reports it as the
// database type.
constexpr const char* kFamily = "mongodb";

// A file's size, or the regular files below a directory (links not followed).
std::uint64_t measure(const std::string& path) {
  std::error_code ec;
  // The path itself is not followed either: a symbolic link is neither a regular file nor a
  // directory here, so it measures 0.
  const auto status = fs::symlink_status(path, ec);
  if (ec) return 0;
  if (fs::is_regular_file(status)) return static_cast<std::uint64_t>(fs::file_size(path, ec));
  if (!fs::is_directory(status)) return 0;
  std::uint64_t total = 0;
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // An entry that cannot be examined sets this code and not ec, so it does not end the walk.
    std::error_code e;
    if (it->is_regular_file(e) && !it->is_symlink(e)) total += static_cast<std::uint64_t>(it->file_size(e));
  }
  return total;
}

// One ".gz" file at any depth is enough, and the walk stops there. restore uses the answer to
// choose --gzip for a directory, where there is no single file whose first bytes could tell.
bool holds_gz(const std::string& dir) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e;
    if (it->is_regular_file(e) && it->path().extension() == ".gz") return true;
  }
  return false;
}

std::string program_text(const std::string& path, const char* name) {
  return br::is_valid_utf8(path) ? path : std::string(name);
}

// The sink may be empty, so calls go through this check.
void report(const br::ProgressSink& progress, br::BackupProgress p) {
  if (progress) progress(p);
}

br::BackupProgress progress_of(float percent, std::string object, std::uint64_t elapsed,
                               br::BackupRunStatus status = br::BackupRunStatus::Running) {
  br::BackupProgress p;
  p.percent = percent;
  p.current_object = std::move(object);
  p.elapsed_ms = elapsed;
  p.status = status;
  return p;
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  // b has already shown that some character is not blank, so find_last_not_of cannot come back
  // empty-handed.
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
}

// from_chars takes no leading "+", so one is stripped. The number must fill the whole text:
// "12.5", "-1", an empty text and a value beyond 64 bits all give none.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// A JSON string is also a valid JavaScript literal, so a quote or backslash in a collection name
// stays inside the string when the name is put into a shell script.
std::string json_string(const std::string& s) { return br::Json(s).dump(); }

}  // namespace

// Needs no total: the value climbs towards 99 as collections finish, with 1 giving about 22.8, 2
// giving 37.1 and 10 giving 74.25. It cannot reach 100, which restore reports only after a
// successful exit.
float MongodbBackupClient::restore_percent(std::uint64_t finished) {
  if (finished == 0) return 0;
  const double p = (1.0 - 1.0 / (0.3 * static_cast<double>(finished) + 1.0)) * 99.0;
  return static_cast<float>(std::min(99.0, p));
}

std::optional<std::string> MongodbBackupClient::detect_format(const std::string& path) const {
  std::error_code ec;
  // This comes first so that a directory named "x.bson" counts as a directory. Whatever is neither
  // a directory nor a ".bson" name is called an archive, even a path that does not exist.
  if (fs::is_directory(path, ec)) return "directory";
  const auto ext = br::file_extension(path);
  if (ext && *ext == "bson") return "bson";
  return "archive";
}

br::BackupCapabilities MongodbBackupClient::capabilities() const {
  br::BackupCapabilities c;
  c.requires_cli_tools = true;
  c.supports_parallel = true;
  c.supports_database_listing = true;
  c.supported_formats = {"archive", "directory"};
  return c;
}

// A missing tool is an answer here, not a failure: the AppError is turned into "not_found".
// "found" is written last, after both the lookup and the version probe have passed.
br::Json MongodbBackupClient::check_tools(std::optional<std::uint32_t>) {
  br::Json status = br::Json::object();
  status["databaseType"] = kFamily;
  status["toolName"] = "mongodump";
  try {
    const auto path = tools_->resolve_tool(kFamily, "mongodump", std::nullopt);
    status["path"] = path;
    if (auto version = tools_->probe_version(path, "mongodump")) status["version"] = *version;
    status["status"] = "found";
  } catch (const AppError&) {
    status["status"] = "not_found";
  }
  status["requiredTools"] = required_tools();
  return status;
}

br::BackupResult MongodbBackupClient::backup(const br::BackupConfig& config, const std::string& url,
                                             const domain::ConnectionConfig&, const br::ProgressSink& progress,
                                             const br::CancelFlag& cancel) {
  const auto start = Clock::now();
  // The tool is looked up before any secret is written, so a missing mongodump fails with no
  // credentials file made.
  const std::string dump = tools_->resolve_tool(kFamily, "mongodump", std::nullopt);
  const auto secrets = creds::parse_uri(url);
  // This handle must stay alive until the tool has ended. Every throw below destroys it and
  // thereby removes the file.
  auto file = creds::write_config_file(secrets.password, secrets.tls_key_password);
  // Without this check no --collection would be passed and the whole database would be dumped in
  // place of a selection.
  if ((config.scope == br::BackupScope::SelectedTables || config.scope == br::BackupScope::SelectedCollections) &&
      config.selected_items.empty()) {
    throw AppError(ErrorCode::BACKUP_001, "No tables/collections selected for a 'Selected' backup scope.");
  }
  // mongodump keeps only the last of several --collection options: the others
  // would be missing from a backup that reports success.
  if (config.selected_items.size() > 1) {
    throw AppError(ErrorCode::BACKUP_001,
                   "mongodump backs up one collection at a time; select a single collection or the whole database.");
  }
  const br::MongodbBackupOptions options = config.mongodb.value_or(br::MongodbBackupOptions{});
  std::vector<std::string> args;
  // No file exists when the URL carried no secret, and then --config is left out.
  if (file) args.insert(args.end(), {"--config", file->path()});
  args.insert(args.end(), {"--uri", secrets.uri});
  if (options.format == br::MongoBackupFormat::Directory) {
    args.insert(args.end(), {"--out", config.output_path});
  } else {
    args.push_back("--archive=" + config.output_path);
  }
  if (config.mongodb) {
    if (options.include_oplog) args.emplace_back("--oplog");
    if (options.read_preference) args.insert(args.end(), {"--readPreference", *options.read_preference});
    if (options.query_filter && !options.query_filter->empty()) args.insert(args.end(), {"--query", *options.query_filter});
    if (options.parallel_collections) args.push_back(fmt::format("--numParallelCollections={}", *options.parallel_collections));
  }
  if (config.compression == br::BackupCompression::Gzip) args.emplace_back("--gzip");
  // Adds at most one option, since more than one item was refused above.
  for (const auto& c : config.selected_items) args.insert(args.end(), {"--collection", c});

  // Collection sizes weigh the progress; without a shell (or with a key
  // passphrase the shell cannot take) the count of dumped collections does.
  ProgressTrackerSetup setup;
  setup.rule = NameRule::AfterPrefix;
  setup.prefix = "done dumping ";
  setup.marker = "done dumping";
  setup.output_path = config.output_path;
  setup.started = start;
  setup.output_is_directory = true;
  if (!secrets.tls_key_password) {
    std::optional<std::string> shell;
    // mongosh is preferred and mongo is the fallback. With neither found, shell stays empty and
    // the backup goes on without sizes.
    for (const char* name : {"mongosh", "mongo"}) {
      try {
        shell = tools_->resolve_tool(kFamily, name, std::nullopt);
        break;
      } catch (const AppError&) {
      }
    }
    if (shell) {
      std::string script;
      // Prints one "name, tab, size" line per collection; a missing size is printed as 0, so the
      // collection still counts as an object.
      const std::string body = ".forEach(function(c) { var s = db.getCollection(c).stats(); print(c + '\\t' + (s.size || 0)); })";
      if (config.selected_items.empty()) {
        script = "db.getCollectionNames()" + body;
      } else {
        std::string names;
        // The names become a JavaScript array literal, such as ["orders"], so that only the
        // selection is measured.
        for (std::size_t i = 0; i < config.selected_items.size(); ++i) names += (i ? "," : "") + json_string(config.selected_items[i]);
        script = "[" + names + "]" + body;
      }
      process_runner::RunRequest run;
      run.program = program_text(*shell, "mongosh");
      run.arguments = creds::shell_args(secrets.uri, secrets.password.has_value(), script);
      // Answers the bare --password option, which shell_args adds under the same condition; the
      // two must stay in step.
      if (secrets.password) run.input = *secrets.password;
      run.cancel = cancel;
      try {
        const auto out = process_runner::run(run);
        // Output of a failed shell is ignored altogether, leaving the sizes empty.
        if (out.exit_code == 0) {
          std::istringstream lines(out.stdout_text);
          for (std::string line; std::getline(lines, line);) {
            const std::string t = trim(line);
            const auto tab = t.find('\t');
            // Shell output without a tab, such as a prompt or notice, is skipped. "orders", a tab
            // and "2048" sets sizes["orders"] to 2048 and adds 2048 to the total.
            if (tab == std::string::npos) continue;
            const auto size = parse_u64(trim(std::string_view(t).substr(tab + 1)));
            if (!size) continue;
            setup.sizes[trim(std::string_view(t).substr(0, tab))] = *size;
            setup.total += *size;
          }
        }
      } catch (const AppError& e) {
        // Measuring is optional, so its errors are dropped and the dump still runs. Only
        // BACKUP_005 ends the backup from here.
        if (e.is(ErrorCode::BACKUP_005)) throw;
      }
    }
  }
  setup.objects_total = static_cast<std::uint32_t>(setup.sizes.size());
  // Copied out because the next line moves setup away.
  const auto objects = setup.objects_total;
  ProgressTracker tracker(std::move(setup));
  br::BackupProgress first = progress_of(0, "Starting mongodump...", 0);
  if (objects > 0) first.objects_total = objects;
  report(progress, first);

  process_runner::RunRequest run;
  run.program = program_text(dump, "mongodump");
  run.arguments = std::move(args);
  run.cancel = cancel;
  run.stall_limit = tool_job::stall_limit(config.stall_seconds);
  run.stall_name = "mongodump";
  // The callback holds the tracker and the sink by reference; both outlive the run, which ends
  // before this function returns.
  run.on_stderr_line = [&](const std::string& line) { report(progress, tracker.record_line(line)); };
  const auto out = process_runner::run(run);
  // The secrets leave the disk before the exit code is looked at. If run throws, the handle's
  // destructor does the same.
  file.reset();
  if (out.exit_code != 0) {
    // The tool's stderr goes into the message, as the exit code alone does not tell the reason.
    throw AppError(ErrorCode::BACKUP_001, fmt::format("mongodump failed (exit code {}): {}", out.exit_code, out.stderr_text));
  }
  br::BackupResult result;
  result.success = true;
  result.output_path = config.output_path;
  // Works for both formats: the size of the archive file, or the sum of the files below the output
  // directory.
  result.file_size = measure(config.output_path);
  result.duration_ms = elapsed_ms(start);
  if (!out.stderr_text.empty()) result.cli_output = out.stderr_text;
  // 100 percent and Success are sent only here, after the exit code was found to be 0.
  br::BackupProgress done = progress_of(100, "Backup completed", result.duration_ms, br::BackupRunStatus::Success);
  done.bytes_processed = result.file_size;
  report(progress, done);
  return result;
}

// Restoring into a database of another name needs a renaming rule. With source "shop" and target
// "shop_copy", ns_from becomes "shop.*" and ns_to "shop_copy.*". The source name comes from the
// URL if it has one, otherwise from the head of the archive.
void MongodbBackupClient::prepare_restore(br::RestoreConfig& config, const std::string& url) {
  if (!config.database) return;
  auto source = domain::backup_restore::url::database_from_url(url);
  if (!source) source = command_builder::archive_database(config.input_path);
  // Without a known source, or with source and target the same, the namespaces stay as they were
  // dumped.
  if (!source || *source == *config.database) return;
  // Options already given are kept; only the two namespace fields are overwritten.
  if (!config.mongodb) config.mongodb = br::MongoRestoreOptions{};
  config.mongodb->ns_from = *source + ".*";
  config.mongodb->ns_to = *config.database + ".*";
}

// An empty database name is asked for, because the target is decided by the namespaces in the dump
// and the renaming from prepare_restore.
std::string MongodbBackupClient::restore_url(const br::RestoreConfig&, const std::string& url) {
  return domain::backup_restore::url::with_database(url, "");
}

br::BackupResult MongodbBackupClient::restore(const br::RestoreConfig& config, const std::string& url,
                                              const domain::ConnectionConfig&, const br::ProgressSink& progress,
                                              const br::CancelFlag& cancel) {
  const auto start = Clock::now();
  const std::string tool = tools_->resolve_tool(kFamily, "mongorestore", std::nullopt);
  const auto secrets = creds::parse_uri(url);
  auto file = creds::write_config_file(secrets.password, secrets.tls_key_password);
  const br::MongoRestoreOptions options = config.mongodb.value_or(br::MongoRestoreOptions{});
  std::vector<std::string> args;
  if (file) args.insert(args.end(), {"--config", file->path()});
  args.insert(args.end(), {"--uri", secrets.uri});
  std::error_code ec;
  // A regular file is taken as an archive, and its first bytes, not its extension, decide on
  // --gzip. Anything else goes to --dir.
  if (fs::is_regular_file(config.input_path, ec)) {
    args.push_back("--archive=" + config.input_path);
    if (command_builder::is_gzip_file(config.input_path)) args.emplace_back("--gzip");
  } else {
    args.insert(args.end(), {"--dir", config.input_path});
    if (holds_gz(config.input_path)) args.emplace_back("--gzip");
  }
  if (options.drop_collections) args.emplace_back("--drop");
  if (options.bypass_validation) args.emplace_back("--bypassDocumentValidation");
  // The two patterns only make sense as a pair, so one alone is ignored.
  if (options.ns_from && options.ns_to) args.insert(args.end(), {"--nsFrom", *options.ns_from, "--nsTo", *options.ns_to});

  report(progress, progress_of(0, "Starting mongorestore...", 0));
  // Raised in the stderr callback and read again once the run is over; being atomic, it does not
  // depend on which thread calls back.
  std::atomic<std::uint64_t> finished{0};
  process_runner::RunRequest run;
  run.program = program_text(tool, "mongorestore");
  run.arguments = std::move(args);
  run.cancel = cancel;
  run.stall_limit = tool_job::stall_limit(config.stall_seconds);
  run.stall_name = "mongorestore";
  run.on_stderr_line = [&](const std::string& line) {
    // Counted before the sink is checked, because the error text below needs the number even when
    // nobody follows the progress.
    if (line.find("finished restoring") != std::string::npos) ++finished;
    if (!progress) return;
    br::BackupProgress p = progress_of(restore_percent(finished.load()), line, elapsed_ms(start));
    // Capped before the cast, so a huge count stays at the maximum instead of wrapping around.
    p.objects_completed = static_cast<std::uint32_t>(std::min<std::uint64_t>(finished.load(), UINT32_MAX));
    p.bytes_processed = measure(config.input_path);
    progress(p);
  };
  // A collection mongorestore reported finished stays restored after a later failure or a cancel.
  auto left = [&finished](AppError e) {
    const auto done = finished.load();
    // With nothing finished the error passes through unchanged, without a mark on the target.
    if (done == 0) return e;
    // What the target now holds, in words, on the message's first line (the tool's log may follow).
    const std::string text = e.message();
    const auto end = std::min(text.find('\n'), text.size());
    // The note goes at the end of the first line, less its full stop. With 3 finished, "failed:
    // E1" followed by a line "E2" becomes "failed: E1; 3 collection(s) had been restored whole
    // when it stopped", and "E2" still follows on its own line.
    std::string_view first = std::string_view(text).substr(0, end);
    if (first.ends_with('.')) first.remove_suffix(1);
    // The error keeps its own code, so callers can still tell one failure from another; BACKUP_002
    // stands in only for a code that cannot be mapped back.
    AppError out(lib::error_code_from_str(e.code()).value_or(ErrorCode::BACKUP_002),
                 fmt::format("{}; {} collection(s) had been restored whole when it stopped{}", first, done,
                             std::string_view(text).substr(end)));
    return br::mark_target(std::move(out), br::TargetChange::PartlyChanged);
  };
  process_runner::ProcessOutput out;
  try {
    out = process_runner::run(run);
  } catch (const AppError& e) {
    // The credentials file goes first, then the error is passed on with the count of finished
    // collections.
    file.reset();
    throw left(e);
  }
  file.reset();
  if (out.exit_code != 0) {
    // A non-zero exit takes the same path as an exception from run, so both tell what the target
    // now holds.
    throw left(AppError(ErrorCode::BACKUP_002,
                        fmt::format("mongorestore failed (exit code {}): {}", out.exit_code, out.stderr_text)));
  }
  br::BackupResult result;
  result.success = true;
  result.output_path = config.input_path;
  result.file_size = measure(config.input_path);
  result.duration_ms = elapsed_ms(start);
  if (!out.stderr_text.empty()) result.cli_output = out.stderr_text;
  // Set on success as well: it describes how such a restore behaves, not something that went wrong
  // in this one.
  result.warning = "Restore is not transactional: on failure the target database may be left partially modified.";
  br::BackupProgress done = progress_of(100, "Restore completed", result.duration_ms, br::BackupRunStatus::Success);
  done.bytes_processed = result.file_size;
  report(progress, done);
  return result;
}

// Asks a shell for the names, as this client has no connection of its own. mongosh is preferred,
// and the older mongo is used when only that is found.
std::vector<std::string> MongodbBackupClient::list_databases(const std::string& url, const domain::ConnectionConfig&) {
  std::optional<std::string> shell;
  std::optional<std::string> legacy;
  try {
    shell = tools_->resolve_tool(kFamily, "mongosh", std::nullopt);
  } catch (const AppError&) {
  }
  try {
    legacy = tools_->resolve_tool(kFamily, "mongo", std::nullopt);
  } catch (const AppError&) {
  }
  if (!shell) shell = legacy;
  if (!shell) throw AppError(ErrorCode::BACKUP_003, "mongosh or mongo shell not found. Install mongosh to list databases.");
  const auto secrets = creds::parse_uri(url);
  // Refused before a shell is started. backup meets the same case differently: it only gives up
  // the collection sizes, since mongodump gets the passphrase from its config file.
  if (secrets.tls_key_password) {
    throw AppError(ErrorCode::RES_003, "Cannot list databases: mongosh cannot supply the encrypted TLS client-key passphrase.");
  }
  process_runner::RunRequest run;
  run.program = program_text(*shell, "mongosh");
  run.arguments = creds::shell_args(secrets.uri, secrets.password.has_value(),
                                    "db.adminCommand('listDatabases').databases.forEach(d => print(d.name))");
  // The password goes to standard input to match the bare --password among the arguments.
  if (secrets.password) run.input = *secrets.password;
  const auto out = process_runner::run(run);
  // A failed shell is an error here, unlike in backup, because its output is the whole result.
  if (out.exit_code != 0) throw AppError(ErrorCode::BACKUP_001, fmt::format("mongosh failed: {}", out.stderr_text));
  std::vector<std::string> names;
  std::istringstream lines(out.stdout_text);
  for (std::string line; std::getline(lines, line);) {
    // Each line that is not blank becomes one name, trimmed so that a trailing carriage return
    // does not end up in it.
    if (auto t = trim(line); !t.empty()) names.push_back(std::move(t));
  }
  return names;
}

// The URL plays no part: leftover files are found by folder and name pattern, whichever connection
// they were written for.
void MongodbBackupClient::clear_leftovers(const std::string& url) noexcept {
  (void)url;
  // The sweep is itself noexcept, so this guards the naming of the folder, whose exception must
  // not leave this function.
  try {
    creds::remove_stale_files(creds::credentials_dir());
  } catch (...) {
    // A temporary folder that cannot be named holds nothing of ours.
  }
}

}  // namespace quorvelin::providers::backup_restore

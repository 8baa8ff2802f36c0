/*
 * Runs CockroachDB backups and restores as detached server jobs over a SQL session, polls each job
 * to its end, and can pull a finished collection out of a local container. Backup and restore
 * share one path: the target name and collection are validated, a session is opened, a statement
 * is started for its job id, and that id is polled until the job ends or a deadline passes. Backup
 * then cleans up or copies files through docker, while restore does its checks and the drop of an
 * existing target before its job starts. Interrupted and StatementError from the session are
 * turned into AppError with the code of the running operation. Once a backup job has succeeded,
 * copy trouble reported as an AppError becomes a warning on the result, except for a cancel.
 */
#include "providers/backup_restore/clients/cockroachdb/cockroachdb_backup_client.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/error/app_error.h"
#include "domain/backup_restore/url.h"
#include "domain/connections/uuid.h"
#include "providers/backup_restore/clients/cockroachdb/crdb_session.h"
#include "providers/backup_restore/clients/mssql/mssql_backup_client.h"
#include "providers/backup_restore/clients/staged_copy.h"
#include "providers/backup_restore/clients/tool_job.h"
#include "providers/database/utils/sql/sql_quoting.h"

namespace quorvelin::providers::backup_restore {
namespace {

namespace fs = std::filesystem;
using cockroachdb::Bound;
using cockroachdb::CrdbSession;
using cockroachdb::Interrupted;
using cockroachdb::Rows;
using cockroachdb::StatementError;
using lib::AppError;
using lib::ErrorCode;
using namespace std::chrono_literals;

// Six hours, counted from the start of polling in wait_for_job rather than from the start of the
// backup or restore.
constexpr auto kOperationDeadline = std::chrono::seconds(21600);
// Five minutes, counted from the moment the cancel is requested; from then on it also bounds each
// SHOW JOB.
constexpr auto kCancelDeadline = std::chrono::seconds(300);
constexpr auto kPollInterval = 750ms;
// Counts polls in a row without a row; one answer with a row resets it. With the 750 ms pause,
// giving up takes at least seven pauses, about 5.25 seconds.
constexpr int kMaxMisses = 8;
// A clean-up `rm -rf` inside the container that hangs must not hold the job.
constexpr auto kCleanupLimit = std::chrono::milliseconds(60000);
constexpr std::uint16_t kDefaultPort = 26257;
constexpr const char* kNodePrefix = "nodelocal://1/";
// The directory inside the container where the node keeps its nodelocal files; the relative part
// of a collection is appended to it.
constexpr const char* kNodeExtern = "/cockroach/cockroach-data/extern";
// Copying and clean-up both compare the container name with this one exactly; any other container
// is left alone.
constexpr const char* kCopyContainer = "qz-cockroach";
// A copied tree counts as a backup only if a file of this name is found somewhere in it.
constexpr const char* kManifest = "BACKUP_MANIFEST";

// The statuses CockroachDB gives a job that has not ended.
constexpr const char* kOngoing[] = {"pending",  "running",          "paused",         "pause-requested",
                                    "reverting", "cancel-requested", "retrying"};

std::string node_warning(const std::string& uri) {
  return fmt::format(
      "Backup succeeded, but the SST directory is on the CockroachDB node at '{}', not on this machine. For a local "
      "single-node Docker cluster, enable \"Copy backup from the container to this host\" (and set the container "
      "name) to pull the collection here. Otherwise the backup stays on the node - retrieve it there.",
      uri);
}

// Reaching this deadline only ends the polling. No CANCEL JOB is sent for it, so the text points
// the user to the job on the server.
std::string deadline_text(std::int64_t job) {
  return fmt::format(
      "CockroachDB job {} did not reach a terminal state within the operation deadline; it may still be running on "
      "the server - check `SHOW JOB {}`.",
      job, job);
}

std::string cancel_deadline_text(std::int64_t job) {
  return fmt::format(
      "Cancellation of CockroachDB job {} was requested but the server did not confirm it within the cancel "
      "deadline; the job may still be running - check `SHOW JOB {}`.",
      job, job);
}

// Maps a collection to its path in the container: relative path "team/a" gives
// "/cockroach/cockroach-data/extern/team/a". The result is handed to a root `rm -rf`, so it relies
// on validate_collection_path having refused empty and `..` segments.
std::string node_dir(const CockroachdbBackupClient::Collection& c) {
  return fmt::format("{}/{}", kNodeExtern, c.relative_path);
}

// Changes only A to Z, independent of locale, so the bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

void running(const br::ProgressSink& progress, const char* text) {
  tool_job::report(progress, br::BackupRunStatus::Running, 0, text, std::nullopt, std::nullopt, 0);
}

std::uint64_t millis_since(runtime::Clock& clock, runtime::SteadyTime start) {
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - start).count();
  // A negative difference would turn into a huge number when cast to unsigned, so it is reported
  // as 0.
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

// The token is never cancelled, so a user's cancel does not shorten this sleep; wait_for_job
// notices it on a later poll.
void pause(runtime::Clock& clock) {
  const runtime::CancellationToken never;
  clock.sleep_until(runtime::deadline_after(clock.steady_now(), kPollInterval), never);
}

// The code point at `i` of text already known to be UTF-8; `i` moves past it.
char32_t next_code_point(const std::string& s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i++]);
  if (b < 0x80) return b;
  const int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
  // further bytes. For E2 80 A8, extra is 2 and the lead gives 2; adding six bits twice gives 0x80
  // and then 0x2028, the line separator.
  char32_t cp = b & (0x3F >> extra);
  for (int k = 0; k < extra && i < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  return cp;
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Judges one path segment. The UTF-8 check must come first because next_code_point relies on it.
// After that, Unicode spaces, control characters (below 32, and 127 to 159) and the listed shell
// characters are refused; other non-ASCII letters pass.
bool unsafe_segment(const std::string& segment) {
  static constexpr std::string_view kShell = "\"$&'()*;<>?\\`|~";
  if (!br::is_valid_utf8(segment)) return true;
  for (std::size_t i = 0; i < segment.size();) {
    const char32_t cp = next_code_point(segment, i);
    if (unicode_space(cp) || cp < 32 || (cp >= 127 && cp <= 159)) return true;
    if (cp < 128 && kShell.find(static_cast<char>(cp)) != std::string_view::npos) return true;
  }
  return false;
}

// Strips ASCII white space only. A Unicode space at either end of a collection stays in the text
// and is later refused by unsafe_segment. Text that is all blanks becomes empty, which callers use
// as the test for "not given".
std::string trim_space(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

// Accepts the text only if all of it is one number that fits 64 bits: "12x", an empty text and an
// overflowing value give nullopt. from_chars takes a leading minus but no plus, so the plus is
// removed by hand.
std::optional<std::int64_t> parse_integer(std::string_view text, bool allow_plus) {
  if (allow_plus && !text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // Without this test "+-5" would lose its plus and be read as -5.
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// These are PostgreSQL's type OIDs for int8, int2 and int4, which CockroachDB also uses on the
// wire.
bool integer_type(unsigned oid) { return oid == 20 || oid == 21 || oid == 23; }

// The text of a cell that is there, not NULL and UTF-8.
std::optional<std::string> text_cell(const Rows& rows, std::size_t row, std::string_view column) {
  const auto at = rows.column(column);
  if (!at || row >= rows.rows.size()) return std::nullopt;
  const auto& cell = rows.rows[row][*at];
  if (!cell || !br::is_valid_utf8(*cell)) return std::nullopt;
  return cell;
}

struct HostPort {
  std::string host;
  std::uint16_t port = kDefaultPort;
};

// Lets libpq parse the URL, so both of its connection string forms work. A string it cannot parse
// gives an empty host and the default port instead of an error. The values are copied into the
// result before the option array is freed.
HostPort host_port(const std::string& url) {
  HostPort out;
  char* error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(url.c_str(), &error);
  if (parsed == nullptr) {
    // libpq allocates the error text, so it has to be freed here even though it is not shown.
    PQfreemem(error);
    return out;
  }
  for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
    // libpq lists every option it knows; those absent from the string can have a null value, which
    // must not reach the string code below.
    if (o->val == nullptr) continue;
    if (std::strcmp(o->keyword, "host") == 0) out.host = o->val;
    if (std::strcmp(o->keyword, "port") == 0) {
      unsigned value = 0;
      const std::string_view v(o->val);
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
      // The whole value must be a number from 1 to 65535. For a list such as "26257,26258"
      // from_chars stops at the comma, so the default port stays.
      if (ec == std::errc() && end == v.data() + v.size() && value > 0 && value <= 65535) {
        out.port = static_cast<std::uint16_t>(value);
      }
    }
  }
  PQconninfoFree(parsed);
  return out;
}

// Errors are dropped on purpose of the error_code overload: a failed clean-up must not replace the
// outcome the caller is about to report.
void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Searches at any depth. A missing directory, or an error during the walk before a manifest is
// seen, counts as no manifest, so the tree will not be published.
bool holds_manifest(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == kManifest) return true;
  }
  return false;
}

// Adds up the regular files. Only a directory that cannot be opened gives nullopt; a file whose
// size cannot be read is left out, and an error midway ends the walk with the sum so far.
std::optional<std::uint64_t> tree_size(const fs::path& dir) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return std::nullopt;
  std::uint64_t total = 0;
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code fe;
    if (it->is_regular_file(fe)) {
      const auto n = it->file_size(fe);
      if (!fe) total += n;
    }
  }
  return total;
}

// Errors after a restore dropped its target say so: the database stays gone.
AppError after_drop(const AppError& e, const std::optional<std::string>& dropped) {
  // With no dropped database the error passes through unchanged. Otherwise the note is appended
  // under the same code, or BACKUP_002 if the code text is not recognised.
  if (!dropped) return e;
  const std::string& m = e.message();
  // Joins two sentences without doubling the full stop: "job 7 failed: disk full" gets ". " before
  // the note, while a message already ending in a full stop gets just a space.
  const char* joint = e.is(ErrorCode::BACKUP_005) || m.ends_with('.') ? " " : ". ";
  return AppError(lib::error_code_from_str(e.code()).value_or(ErrorCode::BACKUP_002),
                  fmt::format("{}{}Database '{}' had already been dropped for the restore and stays dropped.", m,
                              joint, *dropped));
}

}  // namespace

CockroachdbBackupClient::CockroachdbBackupClient(runtime::Clock& clock, docker::Environment docker)
    : clock_(clock), docker_(std::move(docker)) {}

br::BackupCapabilities CockroachdbBackupClient::capabilities() const {
  br::BackupCapabilities c;
  c.supports_database_listing = true;
  c.supported_formats = {"crdb"};
  return c;
}

// Sorts server errors by words in their text, ignoring ASCII case: "user bob lacks the BACKUP
// privilege" matches "privilege" and gets the advice to grant rights. Either way the server's own
// text is kept in the message.
AppError CockroachdbBackupClient::map_statement_error(ErrorCode code, const std::string& text) {
  const std::string lower = ascii_lower(text);
  for (const char* word : {"permission", "privilege", "requires", "not authorized"}) {
    if (lower.find(word) != std::string::npos) {
      return AppError(code, fmt::format("CockroachDB backup/restore requires the BACKUP/RESTORE privilege (or admin). "
                                        "Grant it to the connecting user and retry. ({})",
                                        text));
    }
  }
  return AppError(code, fmt::format("CockroachDB statement failed: {}", text));
}

std::string CockroachdbBackupClient::target_database(const std::optional<std::string>& requested,
                                                     const domain::ConnectionConfig& connection, ErrorCode code) {
  // The connection's database is used only when no name was requested at all. A requested but
  // empty name does not fall back to it and is refused below.
  const std::optional<std::string>& name = requested ? requested : connection.database;
  if (!name || name->empty()) {
    throw AppError(code, "CockroachDB backup/restore requires a target database; none was selected");
  }
  return *name;
}

CockroachdbBackupClient::Collection CockroachdbBackupClient::validate_collection_path(const std::string& text,
                                                                                     ErrorCode code) {
  auto fail = [&](const char* reason) {
    return AppError(code, fmt::format("Invalid CockroachDB collection '{}': {}. v1 accepts only a "
                                      "nodelocal://1/<relative-path> collection.",
                                      text, reason));
  };
  std::string rest = trim_space(text);
  if (rest.starts_with(kNodePrefix)) {
    rest.erase(0, std::strlen(kNodePrefix));
  } else if (rest.find("://") != std::string::npos) {
    throw fail("only the nodelocal://1/ scheme + node is supported");
  }
  const auto first = rest.find_first_not_of('/');
  if (first == std::string::npos) throw fail("the collection sub-path is empty");
  // Slashes at both ends are cut before the split, so an empty segment found in the loop can only
  // come from a doubled slash inside the path.
  rest = rest.substr(first, rest.find_last_not_of('/') - first + 1);
  std::size_t from = 0;
  for (;;) {
    const auto slash = rest.find('/', from);
    const std::string segment = rest.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    // A `..` would let the path leave the extern directory when node_dir appends it for the copy
    // or the removal.
    if (segment == "." || segment == "..") throw fail("`.`/`..` path traversal is not allowed");
    if (segment.empty()) throw fail("an empty path segment (`//`) is not allowed");
    if (unsafe_segment(segment)) throw fail("a path segment contains a whitespace or shell-unsafe character");
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  // The URI is rebuilt from the cleaned path, so the place the server writes to and the path used
  // in the container stay in step.
  return {kNodePrefix + rest, rest};
}

// Finds the job id in three steps: the column named job_id if its type is an integer, then the
// first column if its type is an integer, then the first column's text whatever its type. In the
// last step " +42 " is read as 42.
std::optional<std::int64_t> CockroachdbBackupClient::job_id_of(const std::vector<std::string>& columns,
                                                               const std::vector<unsigned>& types,
                                                               const std::vector<std::optional<std::string>>& row) {
  auto integer_at = [&](std::size_t i) -> std::optional<std::int64_t> {
    // The name, type and value lists are separate vectors, so the index is checked against both
    // lists read here before use.
    if (i >= row.size() || i >= types.size() || !row[i] || !integer_type(types[i])) return std::nullopt;
    return parse_integer(*row[i], false);
  };
  const auto named = std::find(columns.begin(), columns.end(), "job_id");
  if (named != columns.end()) {
    if (auto id = integer_at(static_cast<std::size_t>(named - columns.begin()))) return id;
  }
  if (auto id = integer_at(0)) return id;
  if (row.empty() || !row[0]) return std::nullopt;
  return parse_integer(trim_space(*row[0]), true);
}

// WITH DETACHED makes the server answer with a job id at once instead of holding the statement
// until the job ends. The caller needs that id, since polling and CANCEL JOB both go by it.
std::int64_t CockroachdbBackupClient::start_detached_job(CrdbSession& session, const std::string& statement,
                                                         const br::CancelFlag& cancel, ErrorCode code) {
  Rows rows;
  try {
    // The bound carries no deadline, only the cancel flag, so an interruption here is reported as
    // a cancel.
    rows = session.run(statement, Bound{std::nullopt, cancel});
  } catch (const Interrupted&) {
    throw AppError::from_code(ErrorCode::BACKUP_005);
  } catch (const StatementError& e) {
    throw map_statement_error(code, e.what());
  }
  // Must come before front() below, which is undefined on an empty vector.
  if (rows.rows.empty()) throw map_statement_error(code, "the statement returned no row");
  const std::vector<unsigned> types(rows.types.begin(), rows.types.end());
  const auto id = job_id_of(rows.columns, types, rows.rows.front());
  if (!id) throw AppError(code, "CockroachDB DETACHED job did not return a job id");
  return *id;
}

// Polls SHOW JOB until the job ends. It returns only for a succeeded or cancelled job; a failed
// job, an unknown status, a passed deadline or too many empty answers throw. A user's cancel does
// not end the loop: it sends CANCEL JOB and keeps polling until the server reports how the job
// ended.
CockroachdbBackupClient::JobOutcome CockroachdbBackupClient::wait_for_job(CrdbSession& session, std::int64_t job,
                                                                          const br::ProgressSink& progress,
                                                                          const br::CancelFlag& cancel,
                                                                          ErrorCode code) {
  const auto start = clock_.steady_now();
  const auto operation_deadline = runtime::deadline_after(start, kOperationDeadline);
  const std::string show = fmt::format("SHOW JOB {}", job);
  // Empty until a cancel has been sent. It then switches the deadline, the error text and the
  // progress text, and stops SHOW JOB from watching the cancel flag.
  std::optional<runtime::SteadyTime> cancel_asked;
  int misses = 0;

  // A cancel reaches the job only through CANCEL JOB; its own answer does not
  // matter, the job's status does. It may take no longer than the cancel deadline.
  auto request_cancel = [&] {
    const auto now = clock_.steady_now();
    // Set before the statement runs, so time spent in CANCEL JOB counts against the cancel
    // deadline, and the request counts as made even if the statement fails.
    cancel_asked = now;
    try {
      session.run(fmt::format("CANCEL JOB {}", job),
                  Bound{std::min(operation_deadline, runtime::deadline_after(now, kCancelDeadline)), nullptr});
    } catch (const std::exception&) {
    }
  };

  for (;;) {
    const auto now = clock_.steady_now();
    if (now - start > kOperationDeadline) throw AppError(code, deadline_text(job));
    if (cancel_asked && now - *cancel_asked > kCancelDeadline) throw AppError(code, cancel_deadline_text(job));
    const auto bound = cancel_asked ? runtime::deadline_after(*cancel_asked, kCancelDeadline) : operation_deadline;
    Rows rows;
    try {
      // Once the cancel has been sent, a flag that is still raised could cut off the very query
      // that has to confirm it, so it is no longer passed.
      rows = session.run(show, Bound{bound, cancel_asked ? nullptr : cancel});
    } catch (const Interrupted& i) {
      if (i.why() == Interrupted::Why::Deadline) {
        throw AppError(code, cancel_asked ? cancel_deadline_text(job) : deadline_text(job));
      }
      // The user cancelled while SHOW JOB hung: ask the cluster now rather than
      // wait for an answer that may not come.
      request_cancel();
      running(progress, "Cancelling CockroachDB job...");
      pause(clock_);
      continue;
    } catch (const StatementError& e) {
      throw map_statement_error(code, e.what());
    }
    if (rows.rows.empty()) {
      // An empty answer is tolerated a few times before the outcome is called indeterminate; the
      // job may well have finished, so the text claims neither success nor failure.
      if (++misses >= kMaxMisses) {
        throw AppError(code, fmt::format("CockroachDB job {} is not reported by `SHOW JOB` after {} polls; its "
                                         "outcome is indeterminate.",
                                         job, misses));
      }
      pause(clock_);
      continue;
    }
    misses = 0;
    // A missing, NULL or non-UTF-8 status becomes empty text, which matches no known state and
    // ends in the unknown status error below.
    const std::string status = text_cell(rows, 0, "status").value_or("");
    const std::string state = ascii_lower(trim_space(status));
    // End states are tested before the cancel flag, so a job that finished before a cancel took
    // effect is still reported as succeeded.
    if (state == "succeeded") return JobOutcome::Succeeded;
    if (state == "canceled" || state == "cancelled") return JobOutcome::Cancelled;
    if (state == "failed" || state == "revert-failed") {
      std::optional<std::string> error;
      try {
        // Asks once more to read the reason from the error column. If that query fails or the
        // reason is empty, the message falls back to the status, as in "job 7 failed: failed".
        const auto again = session.run(show, Bound{bound, nullptr});
        error = text_cell(again, 0, "error");
      } catch (const std::exception&) {
      }
      throw AppError(code, fmt::format("CockroachDB job {} failed: {}", job, error && !error->empty() ? *error : status));
    }
    // A status that is none of CockroachDB's would be polled for six hours.
    if (std::find(std::begin(kOngoing), std::end(kOngoing), state) == std::end(kOngoing)) {
      throw AppError(code, fmt::format("CockroachDB job {} reports an unknown status '{}'; it may still be running on "
                                       "the server - check `SHOW JOB {}`.",
                                       job, status, job));
    }
    // Reached only for a job that is still going on. The first test keeps CANCEL JOB from being
    // sent again on each later poll, and the flag pointer may be null.
    if (!cancel_asked && cancel && cancel->load()) request_cancel();
    running(progress, cancel_asked ? "Cancelling CockroachDB job..." : "CockroachDB job running...");
    pause(clock_);
  }
}

// Looks only at the connection string; no session is opened here, so an unreachable server is not
// noticed at this point.
br::BackupSupport CockroachdbBackupClient::check_support(const std::string& url) {
  if (auto problem = cockroachdb::url_problem(url)) {
    throw AppError(ErrorCode::BACKUP_001, fmt::format("Invalid CockroachDB connection string: {}", *problem));
  }
  return {};
}

// Leaves out system, defaultdb and postgres, which suits a list for the user. restore uses the
// same list to see whether its target exists and therefore has to add those three itself.
std::vector<std::string> CockroachdbBackupClient::database_names(CrdbSession& session, ErrorCode code,
                                                                 const br::CancelFlag& cancel) {
  Rows rows;
  try {
    rows = session.run(
        "SELECT database_name FROM [SHOW DATABASES] WHERE database_name NOT IN ('system', 'defaultdb', 'postgres') "
        "ORDER BY 1",
        Bound{std::nullopt, cancel});
  } catch (const Interrupted&) {
    throw AppError::from_code(ErrorCode::BACKUP_005);
  } catch (const StatementError& e) {
    throw map_statement_error(code, e.what());
  }
  const auto at = rows.column("database_name");
  std::vector<std::string> names;
  for (const auto& row : rows.rows) {
    // The order matters: the column must be known before the cell is read, and the cell must hold
    // a value before its text is checked. One undecodable name fails the whole list, so restore
    // cannot mistake an existing database for a free name.
    const char* problem = !at ? "the result has no database_name column"
                          : !row[*at] ? "the value is NULL"
                          : !br::is_valid_utf8(*row[*at]) ? "the value is not UTF-8"
                                                          : nullptr;
    if (problem) throw AppError(code, fmt::format("Failed to decode database name from SHOW DATABASES: {}", problem));
    if (!row[*at]->empty()) names.push_back(*row[*at]);
  }
  return names;
}

std::vector<std::string> CockroachdbBackupClient::list_databases(const std::string& url,
                                                                 const domain::ConnectionConfig& connection) {
  auto session = CrdbSession::open(url, connection, clock_, ErrorCode::BACKUP_001);
  return database_names(*session, ErrorCode::BACKUP_001, nullptr);
}

// Returns either a path with its size or a warning saying where the backup still is. Files go to a
// staging path first and reach the output path only after the manifest check, so a broken copy
// does not appear under the final name.
CockroachdbBackupClient::Copied CockroachdbBackupClient::copy_to_host(const std::string& container,
                                                                      const std::string& output_path,
                                                                      const std::string& staging,
                                                                      const Collection& collection,
                                                                      const br::CancelFlag& cancel) {
  Copied out;
  if (container != kCopyContainer) {
    out.warning = node_warning(collection.uri);
    return out;
  }
  std::error_code ec;
  // symlink_status does not follow links, so even a link that points nowhere counts as an existing
  // output path and is left as it is.
  if (fs::exists(fs::symlink_status(output_path, ec))) {
    out.warning = fmt::format(
        "Copy-to-host was skipped: the output path '{}' already exists. Quorvelin will not delete or overwrite it. "
        "Choose a new, empty destination to pull the collection here; the backup stayed server-side at '{}'.",
        output_path, collection.uri);
    return out;
  }
  try {
    docker::copy(fmt::format("{}:{}", container, node_dir(collection)), staging, ErrorCode::BACKUP_001, docker_,
                 cancel);
  } catch (const AppError& e) {
    remove_tree(staging);
    // A cancel is the one copy error passed on as an exception; its text says that the backup
    // itself is complete on the node. Other errors caught here become a warning.
    if (e.is(ErrorCode::BACKUP_005)) {
      throw AppError(ErrorCode::BACKUP_005,
                     fmt::format("Backup cancelled while copying the collection from container '{}'; the backup "
                                 "itself finished on the node at '{}'.",
                                 container, collection.uri));
    }
    out.warning = fmt::format(
        "Copy-to-host failed while pulling the collection from container '{}': {}. The backup ran server-side and "
        "the SST collection stays on the node at '{}'; retrieve it there.",
        container, e.message(), collection.uri);
    return out;
  }
  // Flushed whole before its one rename, and never onto something that appeared meanwhile.
  bool published = false;
  try {
    // The manifest test comes first, so a staged tree without one is not offered to publish at
    // all.
    published = holds_manifest(staging) && staged_copy::publish(staging, output_path, true, false);
  } catch (const AppError&) {
    published = false;
  }
  if (!published) {
    remove_tree(staging);
    out.warning = node_warning(collection.uri);
    return out;
  }
  // The path is reported to the user only once a directory is really found there.
  if (!fs::is_directory(output_path, ec)) {
    out.warning = node_warning(collection.uri);
    return out;
  }
  out.output_path = output_path;
  out.size = tree_size(output_path);
  return out;
}

// Starts the job, waits for it, then either cleans up and throws or tries to copy the collection.
// The reported duration includes the copy, because the result is built last.
br::BackupResult CockroachdbBackupClient::backup(const br::BackupConfig& config, const std::string& url,
                                                 const domain::ConnectionConfig& connection,
                                                 const br::ProgressSink& progress, const br::CancelFlag& cancel) {
  if (config.scope != br::BackupScope::FullDatabase) {
    throw AppError(ErrorCode::BACKUP_001,
                   fmt::format("CockroachDB backup supports the full-database scope only; scope {} is not supported "
                               "(BACKUP DATABASE has no schema-only / data-only mode).",
                               tool_job::scope_variant(config.scope)));
  }
  const auto start = clock_.steady_now();
  const std::string database = target_database(config.database, connection, ErrorCode::BACKUP_001);
  running(progress, "Starting CockroachDB backup...");
  const br::CockroachdbBackupOptions options = config.cockroachdb.value_or(br::CockroachdbBackupOptions{});
  // Decides who owns the collection. Blank text counts as not named, and the name is then made
  // from a new UUID, so the directory belongs to this run alone and may be removed if the job does
  // not succeed.
  const bool named = options.collection && !trim_space(*options.collection).empty();
  const Collection collection = validate_collection_path(
      named ? *options.collection : "quorvelin-backup-" + domain::new_uuid_v4(), ErrorCode::BACKUP_001);
  // AS OF SYSTEM TIME '-10s' reads the data as it was ten seconds ago, which keeps the backup from
  // contending with current writes; changes of the last ten seconds are not in it. CockroachDB
  // follows PostgreSQL's quoting, hence that flavour for the name.
  const std::string statement = fmt::format("BACKUP DATABASE {} INTO '{}' AS OF SYSTEM TIME '-10s' WITH DETACHED",
                                            sql_quoting::quote_identifier(SqlFlavor::Postgresql, database),
                                            sql_quoting::escape_literal(collection.uri));

  auto session = CrdbSession::open(url, connection, clock_, ErrorCode::BACKUP_001);
  const std::int64_t job = start_detached_job(*session, statement, cancel, ErrorCode::BACKUP_001);
  std::optional<JobOutcome> outcome;
  // The failure is kept instead of thrown at once, so that the session can be closed and a
  // generated collection removed first.
  std::optional<AppError> failure;
  try {
    outcome = wait_for_job(*session, job, progress, cancel, ErrorCode::BACKUP_001);
  } catch (const AppError& e) {
    failure = e;
  }
  // No SQL follows, so the connection is not held open during docker steps that may take long.
  session.reset();

  const HostPort where = host_port(url);
  const bool local = MssqlBackupClient::is_local_host(where.host);
  // Looked up even when no copy was requested, because the clean-up below needs the container too.
  const auto container = docker::find_container(options.docker_container_name, where.host, where.port,
                                                options.copy_to_host, local, docker_);
  // The outcome is empty only when a failure was caught, so without a failure this branch means
  // the job was cancelled.
  if (failure || outcome != JobOutcome::Succeeded) {
    // Only a collection made up for this job is ours to remove: a named one may
    // hold the user's earlier backups.
    if (!named && container && *container == kCopyContainer) {
      docker::exec_as_root(*container, {"rm", "-rf", node_dir(collection)}, docker_,
                           cancel && cancel->load() ? nullptr : cancel, kCleanupLimit);
    }
    if (failure) throw *failure;
    throw AppError::from_code(ErrorCode::BACKUP_005);
  }

  Copied copied;
  // A copy needs a local host, the option and a known container. If only the option is set, the
  // warning explains why nothing was copied; without the option it just says where the backup is.
  if (local && options.copy_to_host && container) {
    // The output path is made absolute first, so the staging name is derived from the same path
    // that publish will use.
    const std::string target = tool_job::absolute_path(config.output_path);
    copied = copy_to_host(*container, target, staged_copy::name_for(config, target), collection, cancel);
  } else if (options.copy_to_host) {
    copied.warning = fmt::format(
        "{} {}",
        "Copy-to-host was requested, but this CockroachDB node is not a local / Docker node Quorvelin can pull files "
        "from (docker cp is local-only). The backup ran server-side and the SST collection stays on the node; it was "
        "not copied to this machine.",
        node_warning(collection.uri));
  } else {
    copied.warning = node_warning(collection.uri);
  }

  br::BackupResult result;
  result.success = true;
  result.duration_ms = millis_since(clock_, start);
  tool_job::report(progress, br::BackupRunStatus::Success, 100, "Backup completed", std::nullopt, copied.size,
                   result.duration_ms);
  result.remote_location = collection.uri;
  result.output_path = copied.output_path;
  result.file_size = copied.output_path ? copied.size : std::nullopt;
  result.warning = copied.warning;
  return result;
}

// The order protects the existing database: the collection must be readable and hold exactly one
// database, and overwriting must be confirmed, before the DROP runs. Errors raised after the DROP
// carry a note that the database is gone.
br::BackupResult CockroachdbBackupClient::restore(const br::RestoreConfig& config, const std::string& url,
                                                  const domain::ConnectionConfig& connection,
                                                  const br::ProgressSink& progress, const br::CancelFlag& cancel) {
  constexpr ErrorCode code = ErrorCode::BACKUP_002;
  const auto start = clock_.steady_now();
  const std::string target = target_database(config.database, connection, code);
  const br::CockroachdbRestoreOptions options = config.cockroachdb.value_or(br::CockroachdbRestoreOptions{});
  if (trim_space(options.collection).empty()) {
    throw AppError(code, "CockroachDB restore requires the server-side collection to restore from");
  }
  const Collection collection = validate_collection_path(options.collection, code);
  running(progress, "Starting CockroachDB restore...");
  // Connects to defaultdb instead of the target, which may not exist yet or may be dropped below.
  auto session = CrdbSession::open(br::url::with_database(url, "defaultdb"), connection, clock_, code);

  Rows shown;
  try {
    shown = session->run(fmt::format("SELECT DISTINCT database_name FROM [SHOW BACKUP FROM LATEST IN '{}']",
                                     sql_quoting::escape_literal(collection.uri)),
                         Bound{std::nullopt, cancel});
  } catch (const Interrupted&) {
    throw AppError::from_code(ErrorCode::BACKUP_005);
  } catch (const StatementError& e) {
    throw map_statement_error(code, e.what());
  }
  std::vector<std::string> sources;
  for (std::size_t i = 0; i < shown.rows.size(); ++i) {
    // Rows whose name is NULL, empty or not UTF-8 are skipped; if no name remains, the restore
    // stops with the error below.
    if (auto name = text_cell(shown, i, "database_name"); name && !name->empty()) sources.push_back(*name);
  }
  std::sort(sources.begin(), sources.end());
  // unique removes only neighbouring duplicates, so it depends on the sort before it; the sort
  // also fixes the order of names in the error text.
  sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
  if (sources.empty()) {
    throw AppError(code, fmt::format("The CockroachDB backup collection '{}' contains no database to restore (SHOW "
                                     "BACKUP returned no database_name).",
                                     collection.uri));
  }
  if (sources.size() > 1) {
    std::string joined;
    for (const auto& s : sources) joined += (joined.empty() ? "" : ", ") + s;
    throw AppError(code, fmt::format("The CockroachDB backup collection '{}' contains multiple databases ({}); "
                                     "whole-database restore needs exactly one.",
                                     collection.uri, joined));
  }
  const std::string& source = sources.front();

  const auto existing = database_names(*session, code, cancel);
  // database_names leaves these three out, so without naming them here a restore onto one would
  // skip the overwrite question.
  const bool exists = target == "defaultdb" || target == "postgres" || target == "system" ||
                      std::find(existing.begin(), existing.end(), target) != existing.end();
  if (exists && !options.overwrite) {
    // Has a code of its own, unlike the other checks, and is thrown while nothing has been
    // changed, so the restore can be run again with overwrite set.
    throw AppError(ErrorCode::BACKUP_012,
                   fmt::format("Database '{}' already exists. Restoring will DROP and recreate it; confirm the "
                               "destructive overwrite to proceed.",
                               target));
  }
  std::optional<std::string> dropped;
  try {
    if (exists) {
      try {
        session->run(
            fmt::format("DROP DATABASE {} CASCADE", sql_quoting::quote_identifier(SqlFlavor::Postgresql, target)),
            Bound{std::nullopt, cancel});
      } catch (const Interrupted&) {
        // The server may or may not have carried out the DROP by now, so the text says "may" and
        // dropped stays empty, which keeps after_drop from claiming it as a fact.
        throw AppError(ErrorCode::BACKUP_005,
                       fmt::format("Backup cancelled Database '{}' may have been dropped before the cancel reached "
                                   "the server.",
                                   target));
      } catch (const StatementError& e) {
        // Refused: the database is still there.
        throw map_statement_error(code, e.what());
      }
      // Set only after the DROP has returned without error; from here on each AppError caught
      // below gets the note.
      dropped = target;
    }
    const std::string statement =
        source == target
            ? fmt::format("RESTORE DATABASE {} FROM LATEST IN '{}' WITH DETACHED",
                          sql_quoting::quote_identifier(SqlFlavor::Postgresql, source),
                          sql_quoting::escape_literal(collection.uri))
            : fmt::format("RESTORE DATABASE {} FROM LATEST IN '{}' WITH DETACHED, new_db_name = '{}'",
                          sql_quoting::quote_identifier(SqlFlavor::Postgresql, source),
                          sql_quoting::escape_literal(collection.uri), sql_quoting::escape_literal(target));
    const std::int64_t job = start_detached_job(*session, statement, cancel, code);
    // A cancelled job is thrown inside this try block so that it, too, passes through after_drop
    // and tells the user if the old database is gone.
    if (wait_for_job(*session, job, progress, cancel, code) == JobOutcome::Cancelled) {
      throw AppError::from_code(ErrorCode::BACKUP_005);
    }
  } catch (const AppError& e) {
    throw after_drop(e, dropped);
  }
  session.reset();

  br::BackupResult result;
  result.success = true;
  result.duration_ms = millis_since(clock_, start);
  // The collection stays on the node: no local file, but the history names where from.
  result.remote_location = collection.uri;
  // Also set on success, so the result records that earlier contents of the target were replaced.
  if (exists) {
    result.warning = fmt::format("CockroachDB restore dropped and recreated database '{}' from the backup "
                                 "collection. A restore that fails mid-operation leaves the database dropped.",
                                 target);
  }
  tool_job::report(progress, br::BackupRunStatus::Success, 100, "Restore completed", std::nullopt, std::nullopt,
                   result.duration_ms);
  return result;
}

}  // namespace quorvelin::providers::backup_restore

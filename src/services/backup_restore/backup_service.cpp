/*
 * Runs backups and restores for stored connections, one job at a time, and keeps a history row of
 * how jobs ended. A job first passes its checks, then takes the single slot, leaves a note on
 * disk, lets the database's client do the work, frees the slot, and ends in a history row plus a
 * masked result or error. The slot holds the cancel flag, so cancel() reaches whichever job is
 * running. The note outlives a killed process, and record_interrupted_job() turns it into a failed
 * row at a later start and clears what the job left behind. The slot is guarded by its own mutex,
 * the history table by the storage lock.
 */
#include "services/backup_restore/backup_service.h"

#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/error/app_error.h"
#include "domain/backup_restore/target_change.h"
#include "base/store/sqlite_statement.h"
#include "base/store/storage.h"
#include "domain/connections/uuid.h"
#include "providers/database/utils/column_registry.h"
#include "providers/database/utils/sql/url_builder.h"
#include "domain/backup_restore/staging.h"
#include "services/backup_restore/backup_output.h"
#include "services/connections/connection_runtime.h"
#include "services/connections/connection_service.h"
#include "support/file_path.h"
#include "support/json/encode.h"
#include "support/json/reader.h"
#include "support/log/span.h"
#include "support/redact.h"

namespace quorvelin::services::backup_restore {
namespace {

using lib::AppError;
using lib::ErrorCode;
namespace fs = std::filesystem;

constexpr const char* kTarget = "quorvelin::services::backup";
// Given to a successful backup that has no warning of its own. backup() records the warning when
// there is no error message, so this text also ends up in the error_message column of an ordinary
// success.
constexpr const char* kPlaintextWarning =
    "Backup written in plaintext (owner-only permissions where supported). Store it securely; encryption-at-rest "
    "is not yet applied.";

std::string mask(const std::string& text) { return support::redact::redact_secrets(text); }

// An absent text stays absent instead of becoming an empty string, so masking does not make a
// result look as if it had a message.
std::optional<std::string> mask(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return support::redact::redact_secrets(*text);
}

// Rebuilds the error around its masked message. A code found in the catalogue goes through the
// enum, another keeps its text through uncatalogued(), and the context entries are carried over
// unchanged.
AppError masked(const AppError& e) {
  const auto code = lib::error_code_from_str(e.code());
  AppError out = code ? AppError(*code, mask(e.message())) : AppError::uncatalogued(e.code(), mask(e.message()));
  if (e.context()) {
    for (const auto& [key, value] : *e.context()) out.with_context(key, value);
  }
  return out;
}

// UTC in a fixed width, so comparing two values as text also orders them by time; list_history()
// sorts on that. 42 microseconds past 07:08:09 on 5 March 2024 gives
// 2024-03-05T07:08:09.000042+00:00.
std::string now_text() {
  const auto now = std::chrono::system_clock::now();
  const auto secs = std::chrono::system_clock::to_time_t(now);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  // gmtime_r fills the local struct, where gmtime would share one static buffer between threads.
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions below: 124 and 2 print as
  // 2024 and 03.
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

// An unknown id ends here as CONN_002 with the id in its context, so callers get a connection by
// value and have no missing case to handle.
domain::Connection load(connections::ConnectionService& connections, const std::string& id) {
  auto connection = connections.get_for_secret_use(id);
  if (!connection) throw AppError::from_code(ErrorCode::CONN_002).with_context("connection_id", id);
  return std::move(*connection);
}

std::string url_of(const domain::Connection& connection) {
  return providers::url_builder::build_connection_url(connection.config).str();
}

// Follows links, so a dangling link counts as absent, and so does a path that stat cannot reach
// for another reason, such as a folder without search permission.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Only prefixes the working directory: the path need not exist and links in it are not resolved.
// If the working directory cannot be read, the path comes back as given.
std::string absolute(const std::string& path) {
  std::error_code ec;
  auto abs = fs::absolute(path, ec);
  return ec ? path : abs.string();
}

// A finished job's staged output becomes the backup; a cancelled or failed
// one's never does, so an earlier backup at the path stays whole.
void publish(StagedOutput& staged, br::BackupResult& r) {
  // A cancelled result passes through unchanged; its staging entry goes when backup() resets the
  // StagedOutput.
  if (r.cancelled) return;
  // The note is appended to the error, or else to the warning, or else stands alone. "disk full"
  // for /b/x.sql becomes "disk full; nothing was written to /b/x.sql; a file already there is
  // kept".
  if (!r.success) {
    const std::string kept = fmt::format("nothing was written to {}; a file already there is kept", staged.target());
    r.error_message = r.error_message ? fmt::format("{}; {}", *r.error_message, kept)
                                      : r.warning ? fmt::format("{}; {}", *r.warning, kept) : kept;
    // The result must not name the staging path, which is about to be removed, nor give the size
    // of a file that is not kept.
    r.output_path = staged.target();
    r.file_size = std::nullopt;
    return;
  }
  // May throw BACKUP_001. backup() calls this inside its try block, so a rename that fails turns
  // the job into a failure even though the client reported success.
  staged.publish();
  // The client was given the staging name and may report it back; after the rename that name is
  // gone. A different path in the result is left alone.
  if (r.output_path && *r.output_path == staged.path()) r.output_path = staged.target();
}

// Best effort: errors are dropped, because the job's own outcome is what gets reported.
// symlink_status does not follow a link, so a link at the path is itself removed and what it
// points to stays.
void remove_output(const std::string& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec || status.type() == fs::file_type::not_found) return;
  if (fs::is_directory(status)) {
    fs::remove_all(path, ec);
  } else {
    fs::remove(path, ec);
  }
}

// Through a descriptor of the entry itself: a path that has become a link or a
// device since the job ran is left alone.
void make_owner_only(const std::string& path) {
  // O_NOFOLLOW makes the open fail on a link, O_NONBLOCK keeps it from waiting on a named pipe
  // without a writer, and O_NOCTTY keeps a terminal from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return;
  struct stat st {};
  // The type and owner are read from the open descriptor, so the entry checked is the entry
  // changed. A directory gets 0700 since its owner needs the execute bit to enter it.
  if (::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && st.st_uid == ::geteuid()) {
    ::fchmod(fd, S_ISDIR(st.st_mode) ? 0700 : 0600);
  }
  ::close(fd);
}

// The job's outcome as history and answer: a result that is neither a success
// nor a cancellation counts as failed.
const char* status_of(const br::BackupResult& r) {
  // Cancelled is tested first: a result with both flags set is recorded as cancelled.
  if (r.cancelled) return "cancelled";
  return r.success ? "success" : "failed";
}

// A user's cancel is an answer, not an error: backup() returns this result where another failure
// would be thrown.
br::BackupResult cancelled_result(const AppError& e) {
  br::BackupResult r;
  r.success = false;
  r.cancelled = true;
  r.error_message = mask(e.message());
  return r;
}

// cancelled_restore() and failed_restore() search a message for these exact words before adding
// them, so a client that already wrote the note does not get it twice.
constexpr std::string_view kPartlyChanged = br::kPartlyChangedNote;
constexpr std::string_view kUnchanged = br::kUnchangedNote;

// The note joins the message's first line: a tool's log may follow it.
std::string with_note(std::string_view text, std::string_view note) {
  // Without a newline find gives npos and min turns that into the whole length. With the note N,
  // "Load failed.\nline 3" becomes "Load failed; N\nline 3": the full stop goes, and the rest
  // keeps its newline because it starts at `end`.
  const auto end = std::min(text.find('\n'), text.size());
  std::string_view first = text.substr(0, end);
  if (first.ends_with('.')) first.remove_suffix(1);
  return fmt::format("{}; {}{}", first, note, text.substr(end));
}

// A restore that stopped says what it left of the target, in the same words for
// every engine; the client tells which (it knows its transaction and its tool).
br::BackupResult cancelled_restore(const AppError& e, std::optional<br::TargetChange> change) {
  // The runner's cancel error is worded for backups.
  constexpr std::string_view kRunnerText = "Backup cancelled";
  std::string text = e.message();
  // Swaps only the leading words and keeps what follows: "Backup cancelled by user" becomes
  // "Restore cancelled by user".
  if (text.starts_with(kRunnerText)) text = "Restore cancelled" + text.substr(kRunnerText.size());
  // Without a mark from the client nothing is said about the target, since its state is not known
  // here.
  if (change) {
    const auto note = *change == br::TargetChange::Unchanged ? kUnchanged : kPartlyChanged;
    if (text.find(note) == std::string::npos) text = with_note(text, note);
  }
  br::BackupResult r;
  r.success = false;
  r.cancelled = true;
  r.error_message = mask(text);
  return r;
}

// Adds the note on the target's state and keeps code and context. The error comes back as it was
// when there is no mark or the note is already in the text. Nothing is masked here: restore() does
// that when it throws, and record() for the history.
AppError failed_restore(const AppError& e, std::optional<br::TargetChange> change) {
  if (!change) return e;
  const auto note = *change == br::TargetChange::Unchanged ? kUnchanged : kPartlyChanged;
  if (e.message().find(note) != std::string::npos) return e;
  const auto code = lib::error_code_from_str(e.code());
  const auto text = with_note(e.message(), note);
  AppError out = code ? AppError(*code, text) : AppError::uncatalogued(e.code(), text);
  if (e.context()) {
    for (const auto& [key, value] : *e.context()) out.with_context(key, value);
  }
  return out;
}

// Covers the free-text fields, which can quote a tool's output. Both jobs call it after record(),
// which masks its own copy of the message.
void mask_result(br::BackupResult& r) {
  r.error_message = mask(r.error_message);
  r.cli_output = mask(r.cli_output);
  r.warning = mask(r.warning);
}

// The history column is bound as a signed 64-bit number. An unknown size stays absent and is
// stored as NULL, which keeps it apart from an empty file's 0.
std::optional<std::int64_t> as_size(std::optional<std::uint64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

}  // namespace

// The size and the error message go through optional() because they are the two columns a row may
// hold as NULL.
br::Json BackupHistoryEntry::to_json() const {
  return support::json::ObjectBuilder()
      .field("id", id)
      .field("connectionId", connection_id)
      .field("connectionName", connection_name)
      .field("databaseType", database_type)
      .field("operation", operation)
      .field("filePath", file_path)
      .optional("fileSize", file_size)
      .field("durationMs", duration_ms)
      .field("status", status)
      .optional("errorMessage", error_message)
      .field("createdAt", created_at)
      .build();
}

BackupRestoreService::BackupRestoreService(BackupServiceDeps deps) : deps_(std::move(deps)) {}

// A set slot_ means both that a job is running and where its cancel flag is. The caller's copy and
// slot_ refer to the same flag, so what cancel() stores is what the client sees. A second job gets
// BACKUP_011 at once instead of waiting.
br::CancelFlag BackupRestoreService::take_slot() {
  auto flag = br::make_cancel_flag();
  auto guard = slot_mutex_.lock();
  if (slot_) throw AppError::from_code(ErrorCode::BACKUP_011);
  slot_ = flag;
  return flag;
}

// Pairs with take_slot() and has to be reached on each path after it, or later jobs are refused
// with BACKUP_011.
void BackupRestoreService::free_slot() {
  auto guard = slot_mutex_.lock();
  // The note goes before the slot is cleared, and under the same lock; the other way round, a new
  // job could write its note and have it deleted here. During exit the note stays, so the next
  // start can record the job as interrupted.
  if (!deps_.job_note_path.empty() && !exiting_) ::unlink(deps_.job_note_path.c_str());
  slot_.reset();
}

// Each call replaces the whole note. backup() calls it first without a staging path and again once
// the name is chosen, so the note on disk matches how far the job has come. A failure here does
// not stop the job.
void BackupRestoreService::note_job(const std::string& connection_id, const std::string& name,
                                    domain::DatabaseType type, const char* operation,
                                    const std::string& file_path, const std::string& staging_path) noexcept {
  if (deps_.job_note_path.empty()) return;
  try {
    br::Json note = {{"connectionId", connection_id},
                     {"connectionName", name},
                     {"databaseType", std::string(domain::wire_name(type))},
                     {"operation", operation},
                     {"filePath", file_path},
                     {"startedAt", now_text()}};
    // The staged output a killed job leaves behind, removed at the next start.
    if (!staging_path.empty()) note["stagingPath"] = staging_path;
    const std::string text = note.dump();
    // Written whole under another name first: a note cut short by a crash is
    // never the one read back.
    const std::string temp = deps_.job_note_path + ".tmp";
    // O_TRUNC lets a temporary file left by an earlier crash be reused, and O_NOFOLLOW refuses a
    // link put under that name.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    // A short write counts as a failure. The temporary file is then dropped and the note from the
    // previous call, if there is one, stays in place.
    if (!written || ::rename(temp.c_str(), deps_.job_note_path.c_str()) != 0) ::unlink(temp.c_str());
  } catch (...) {
    // Without the note only the record of an interrupted job is lost.
  }
}

namespace {

// A staged backup of a job that did not outlive the application: only a name
// of our own pattern (".NAME.qv-XXXXXXXXXX.part"), only an entry of this user
// that is no link, with the journals a SQLite copy leaves beside it.
void remove_stale_staging(const std::string& path) noexcept {
  if (path.empty()) return;
  // The path was read back from a file on disk, so the name pattern is what stands between a
  // damaged note and the deletion of something else.
  if (!br::is_staging_name(fs::path(path).filename().string())) return;
  // The empty suffix is the staged entry itself. Each name is checked on its own, so a journal is
  // still removed when the main file is already gone.
  for (const char* side : {"", "-journal", "-wal", "-shm"}) {
    const std::string entry = path + side;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != ::geteuid()) continue;
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) {
      // Only the staged entry can be a backup folder; a directory under one of the journal names
      // is left alone.
      if (*side == '\0') fs::remove_all(entry, ec);
    } else if (S_ISREG(st.st_mode)) {
      ::unlink(entry.c_str());
    }
  }
}

// Whether `path` is still there as a regular file of another user (a server's
// .bak written under our staged name), which this user leaves alone.
bool foreign_leftover(const std::string& path) noexcept {
  // The counterpart of remove_stale_staging(), which takes only this user's entries. lstat reports
  // a link as a link, so one does not pass the regular-file test.
  struct stat st {};
  return br::is_staging_name(fs::path(path).filename().string()) && ::lstat(path.c_str(), &st) == 0 &&
         S_ISREG(st.st_mode) && st.st_uid != ::geteuid();
}

}  // namespace

// The list lives beside the job note. Without a note path there is no list either, and the empty
// result tells callers to do nothing.
std::string BackupRestoreService::leftovers_path() const {
  return deps_.job_note_path.empty() ? std::string() : deps_.job_note_path + ".leftovers";
}

// Pairs of connection id and file path. The caller gets the whole list or an empty one: a missing
// file, broken JSON or an entry without its keys all read as no leftovers.
std::vector<std::pair<std::string, std::string>> BackupRestoreService::read_leftovers() const noexcept {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string path = leftovers_path();
  if (path.empty()) return out;
  try {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return out;
    // Reading stops once about 1 MiB is held, which bounds the memory a damaged file can take. A
    // list cut off there no longer parses and counts as empty.
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 1024 * 1024) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    for (const auto& e : support::json::parse(text)) {
      out.emplace_back(e.at("connectionId").get<std::string>(), e.at("path").get<std::string>());
    }
  } catch (...) {
    // Entries added before the bad one are dropped too, so no caller works from half a list.
    out.clear();
  }
  return out;
}

// Keeps only the leftovers still there; the list goes once it is empty.
void BackupRestoreService::write_leftovers(std::vector<std::pair<std::string, std::string>> leftovers) const noexcept {
  const std::string path = leftovers_path();
  if (path.empty()) return;
  // Writing also prunes, which is why backup() can pass the list it has just read straight back in
  // to drop the files that have since gone.
  std::erase_if(leftovers, [](const auto& l) { return !foreign_leftover(l.second); });
  if (leftovers.empty()) {
    ::unlink(path.c_str());
    return;
  }
  try {
    br::Json list = br::Json::array();
    for (const auto& [connection, file] : leftovers) list.push_back({{"connectionId", connection}, {"path", file}});
    const std::string text = list.dump();
    // Same pattern as the job note: the new list replaces the old one by rename, so a crash
    // part-way leaves the old one readable.
    const std::string temp = path + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written || ::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
  } catch (...) {
    // Without the list a leftover only stays where it is.
  }
}

// An interrupted backup gets the plain message. A restore also says what the target may now hold,
// which depends on how the engine commits; the strings compared are the wire names kept in the job
// note.
std::string interrupted_message(std::string_view operation, std::string_view database_type) {
  if (operation != "restore") return kInterruptedMessage;
  std::string_view holds;
  if (database_type == "sqlite") {
    holds = "the target was not changed: SQLite rolls the restore's unfinished transaction back when the file is next "
            "opened";
  } else if (database_type == "postgresql" || database_type == "cockroachdb" || database_type == "redshift") {
    holds = "a restore in one transaction (the default) left the target unchanged; without it, the target keeps the "
            "statements that ran before the end, a partial load";
  } else if (database_type == "mysql" || database_type == "mariadb" || database_type == "tidb") {
    holds = "the target keeps every statement the client ran before the end, each committed as it ran: a partial load";
  } else if (database_type == "redis") {
    holds = "a restore with flush left the target's keys as they were (the empty database it was filling may hold part "
            "of the file's keys); without flush, the target keeps the keys restored before the end";
  } else {
    // Engines without a branch of their own get the most cautious wording, which promises nothing
    // about a rollback.
    holds = "the target may hold part of the file: what was restored before the end stays";
  }
  return fmt::format("{}; {}", kInterruptedMessage, holds);
}

// Has to run before this process starts a job: it takes no slot, and would read a running job's
// note as an interrupted one and delete it. The note is unlinked at the end whether or not it
// could be recorded.
void BackupRestoreService::record_interrupted_job() noexcept {
  if (deps_.job_note_path.empty()) return;
  try {
    std::string text;
    {
      const int fd = ::open(deps_.job_note_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      // The usual case: the last job ended normally and free_slot() removed its note.
      if (fd < 0) return;
      char buf[4096];
      ssize_t n = 0;
      while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 1024 * 1024) text.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
    }
    const auto note = support::json::parse(text);
    // A missing key or a value that is not a string reads as empty, so each use below decides for
    // itself whether that matters.
    const auto field = [&note](const char* key) {
      const auto it = note.find(key);
      return it != note.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    BackupHistoryEntry entry;
    entry.id = domain::new_uuid_v4();
    entry.connection_id = field("connectionId");
    // A history row needs its connection. The throw lands in the outer catch, after which the note
    // is deleted.
    if (entry.connection_id.empty()) throw std::runtime_error("a note without its connection");
    entry.connection_name = field("connectionName");
    entry.database_type = field("databaseType");
    entry.operation = field("operation") == "restore" ? "restore" : "backup";
    entry.file_path = field("filePath");
    entry.status = "failed";
    entry.error_message = interrupted_message(entry.operation, entry.database_type);
    // The row carries the time the job began, not the time of this start, so it takes its proper
    // place in the history.
    entry.created_at = field("startedAt");
    if (entry.created_at.empty()) entry.created_at = now_text();
    // Not sent through record(), which would stamp the present time and wants the type as an enum,
    // while the note holds a start time and a wire name.
    record_history(entry);
    remove_stale_staging(field("stagingPath"));
    // Comes after the removal above: what is still there under the staged name and belongs to
    // another user could not be ours to delete.
    if (entry.operation == "backup" && foreign_leftover(field("stagingPath"))) {
      // Another user's: the next backup of this connection asks the server.
      auto leftovers = read_leftovers();
      leftovers.emplace_back(entry.connection_id, field("stagingPath"));
      write_leftovers(std::move(leftovers));
    }
    // Needs no URL, so it works after a backup as well as a restore, and even when the connection
    // has been deleted since.
    if (entry.database_type == domain::wire_name(domain::DatabaseType::Mongodb) && deps_.client_for) {
      // A killed tool's credentials file holds the password: it goes now.
      client_for(domain::DatabaseType::Mongodb)->clear_leftovers({});
    }
    // This clean-up needs the connection's URL, so the connection is loaded again. The inner try
    // keeps a failure here apart from the recording above, which is already done.
    if (entry.operation == "restore" && deps_.connections && deps_.client_for) {
      try {
        const auto connection = load(*deps_.connections, entry.connection_id);
        client_for(connection.type)->clear_leftovers(url_of(connection));
      } catch (...) {
        // A connection deleted since has no files of ours to clear.
      }
    }
  } catch (...) {
    // A note that cannot be read or recorded is dropped: it would fail again.
  }
  ::unlink(deps_.job_note_path.c_str());
}

// Only raises the flag; the job ends when its client notices. The lock keeps free_slot() from
// clearing slot_ between the test and the store. Without a running job nothing happens.
void BackupRestoreService::cancel() {
  auto guard = slot_mutex_.lock();
  if (slot_) slot_->store(true);
}

void BackupRestoreService::record(const std::string& connection_id, const std::string& name,
                                  domain::DatabaseType type, const char* operation, const std::string& file_path,
                                  std::optional<std::int64_t> size, std::int64_t duration, const char* status,
                                  std::optional<std::string> message) noexcept {
  // A tool killed by the application's exit did not fail: the note tells.
  if (exiting_) return;
  try {
    BackupHistoryEntry entry;
    entry.id = domain::new_uuid_v4();
    entry.connection_id = connection_id;
    entry.connection_name = name;
    entry.database_type = std::string(domain::wire_name(type));
    entry.operation = operation;
    entry.file_path = file_path;
    entry.file_size = size;
    entry.duration_ms = duration;
    entry.status = status;
    // Masked here, so callers can pass a failure's raw text.
    entry.error_message = mask(message);
    entry.created_at = now_text();
    record_history(entry);
  } catch (...) {
    // A lost history row changes nothing about the job's answer.
  }
}

// Holds the storage lock from BEGIN to COMMIT, so no other holder of that lock can put a statement
// into this transaction. Throws on failure; record() swallows that, record_interrupted_job()
// catches it.
void BackupRestoreService::record_history(const BackupHistoryEntry& entry) {
  auto guard = deps_.storage->lock();
  sqlite3* db = guard.db();
  std::string error;
  if (lib::exec_batch(db, "BEGIN DEFERRED", error) != SQLITE_OK) {
    throw AppError(ErrorCode::TX_002, fmt::format("Failed to begin transaction: {}", error));
  }
  try {
    lib::Statement st(db,
                      "INSERT INTO backup_history (id, connection_id, connection_name, database_type, operation, "
                      "file_path, file_size, duration_ms, status, error_message, created_at) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    st.bind(1, entry.id).bind(2, entry.connection_id).bind(3, entry.connection_name).bind(4, entry.database_type);
    st.bind(5, entry.operation).bind(6, entry.file_path);
    if (entry.file_size) {
      st.bind(7, *entry.file_size);
    } else {
      st.bind_null(7);
    }
    st.bind(8, entry.duration_ms).bind(9, entry.status);
    if (entry.error_message) {
      st.bind(10, *entry.error_message);
    } else {
      st.bind_null(10);
    }
    st.bind(11, entry.created_at);
    st.run();
  } catch (const AppError& e) {
    // The transaction must be closed before the error leaves, or the next BEGIN on this shared
    // handle would fail. The statement is already finalised, since it lived inside the try block.
    lib::exec_batch(db, "ROLLBACK", error);
    throw AppError(ErrorCode::SYS_003, fmt::format("Failed to save backup history: {}", e.message()));
  }
  if (lib::exec_batch(db, "COMMIT", error) != SQLITE_OK) {
    lib::exec_batch(db, "ROLLBACK", error);
    throw AppError(ErrorCode::TX_003, fmt::format("Failed to commit transaction: {}", error));
  }
}

// What fails before take_slot() is thrown directly, with no note and no history row. After it,
// errors are gathered in `failure` so that slot, note and staging entry are cleaned up on one path
// before anything is thrown.
br::BackupResult BackupRestoreService::backup(const br::BackupConfig& config, const br::ProgressSink& progress) {
  support::log::Span span("backup", kTarget, {{"connection_id", config.connection_id}});
  support::checked_path(config.output_path, "outputPath");
  const auto connection = load(*deps_.connections, config.connection_id);
  const std::string url = url_of(connection);
  auto client = client_for(connection.type);
  // The client may choose a different URL for the job. Support and the database's own files are
  // checked against that one, since it is what the job will use.
  const std::string backup_url = client->backup_url(config, url);
  const auto support = client->check_support(backup_url);
  if (!support.supported) {
    throw AppError(ErrorCode::BACKUP_001, support.reason.value_or("Backup is not supported for this connection"));
  }
  const auto kind = client->backup_output(config);
  const auto layout =
      connection.type == domain::DatabaseType::Mongodb ? DirectoryLayout::MongoDump : DirectoryLayout::PgDump;
  // The client works on this copy, whose output path is redirected to the staging entry. `config`
  // keeps the path the user asked for, which notes and history use.
  br::BackupConfig job = config;
  if (kind != br::BackupOutputKind::Unstaged) {
    job.output_path = absolute(config.output_path);
    // Refuses a bad target before the slot is taken or a folder is created, so the user hears of
    // it before a long dump and not after.
    check_backup_target(job.output_path, kind, config.overwrite, client->database_files(backup_url), layout);
  }
  // Has to be read before the job can create anything: it later decides whether an unfinished
  // output may be deleted.
  const bool existed = exists(config.output_path);
  const fs::path parent = fs::path(config.output_path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    if (!fs::exists(parent, ec)) {
      fs::create_directories(parent, ec);
      if (ec) {
        throw AppError(ErrorCode::BACKUP_001,
                       fmt::format("Cannot create the folder '{}': {}", parent.string(), ec.message()));
      }
    }
  }
  // From here to free_slot() no exception may escape, or the slot would stay taken. note_job() is
  // noexcept and the rest runs inside the try block.
  auto flag = take_slot();
  note_job(config.connection_id, connection.name, connection.type, "backup", config.output_path);
  std::optional<StagedOutput> staged;
  std::optional<br::BackupResult> result;
  std::optional<AppError> failure;
  try {
    if (kind != br::BackupOutputKind::Unstaged) {
      // Each name is noted before it is made: a kill right after the file appears
      // still leaves one the next start knows to remove.
      staged.emplace(job.output_path, kind, config.overwrite, layout, [&](const std::string& path) {
        note_job(config.connection_id, connection.name, connection.type, "backup", config.output_path, path);
      });
      // The tool writes to the staging entry, by name or through the open descriptor, so the real
      // target stays as it is until publish().
      job.output_path = staged->path();
      job.output_fd = staged->fd();
    } else {
      // The client stages under this name itself; noted first, so a kill at any
      // later moment leaves nothing the next start does not know.
      job.staging_path = br::staging_path(absolute(config.output_path));
      note_job(config.connection_id, connection.name, connection.type, "backup", config.output_path,
               job.staging_path);
      for (const auto& [owner, file] : read_leftovers()) {
        // Only this connection's leftovers are passed on, since its server is the one that can
        // delete them, and only those still on disk.
        if (owner == config.connection_id && foreign_leftover(file)) job.server_leftovers.push_back(file);
      }
    }
    result = client->backup(job, backup_url, connection.config, progress, flag);
    if (staged) publish(*staged, *result);
  } catch (const AppError& e) {
    failure = e;
  } catch (const std::exception& e) {
    // An AppError keeps its own code for the cancel test below; other exceptions become
    // BACKUP_001.
    failure = AppError(ErrorCode::BACKUP_001, e.what());
  }
  free_slot();
  // Reads the list again and writes it back only to prune it: files the server deleted during this
  // job drop out.
  if (!job.server_leftovers.empty()) write_leftovers(read_leftovers());
  // When publish() threw, the client's result still says success although no backup is in place;
  // it must not be returned.
  if (failure) result.reset();
  // An unpublished staging file goes here; the previous backup was never touched.
  staged.reset();
  // BACKUP_005 is the runner's cancel. `failure` stays set, but the result now present is what the
  // rest of the method goes by.
  if (failure && failure->is(ErrorCode::BACKUP_005)) result = cancelled_result(*failure);
  // Only for output the client wrote under the final name itself, and only if nothing stood there
  // before the job; an earlier backup at that path is left alone.
  if (kind == br::BackupOutputKind::Unstaged && !existed && (!result || result->cancelled)) {
    remove_output(config.output_path);
  }
  // No result means `failure` is set, because the try block ends with one or the other. There is
  // then no duration or size to record.
  if (!result) {
    record(config.connection_id, connection.name, connection.type, "backup", config.output_path, std::nullopt, 0,
           "failed", failure->message());
    throw masked(*failure);
  }
  auto& r = *result;
  if (r.success && !r.cancelled) {
    // publish() has already done this for a staged output; here it also reaches a file the client
    // wrote on its own. A result without a local path skips it.
    if (r.output_path) make_owner_only(*r.output_path);
    if (!r.warning) r.warning = kPlaintextWarning;
  }
  // A backup that lives elsewhere is recorded by its remote location, and by an empty path if the
  // client gave neither.
  const std::string file_path = r.output_path.value_or(r.remote_location.value_or(""));
  record(config.connection_id, connection.name, connection.type, "backup", file_path, as_size(r.file_size),
         static_cast<std::int64_t>(r.duration_ms), status_of(r), r.error_message ? r.error_message : r.warning);
  mask_result(r);
  return r;
}

// Same course as backup() but without staging, since the target is the database itself. Failures
// before take_slot() leave no history row.
br::BackupResult BackupRestoreService::restore(const br::RestoreConfig& config, const br::ProgressSink& progress) {
  support::log::Span span("restore", kTarget, {{"connection_id", config.connection_id}});
  support::checked_path(config.input_path, "inputPath");
  // A named pipe with no writer would hold the read, and the one job slot, for ever.
  if (struct stat st {}; ::stat(config.input_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    throw AppError(ErrorCode::BACKUP_006, fmt::format("Backup file is not a regular file: {}", config.input_path));
  }
  const auto connection = load(*deps_.connections, config.connection_id);
  // Replacing a database's contents is a change like any write.
  if (connection.read_only) {
    throw AppError(ErrorCode::QUERY_010,
                   fmt::format("Connection '{}' is in read-only mode. Restores are not allowed.", connection.name));
  }
  const std::string url = url_of(connection);
  auto client = client_for(connection.type);
  if (struct stat st {}; client->needs_local_input() && !client->reads_folder_input() &&
                         ::stat(config.input_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    throw AppError(ErrorCode::VALID_005,
                   fmt::format("Restore source '{}' is a folder; this restore reads one backup file", config.input_path));
  }
  // The client may rewrite the request's options (a namespace mapping): it works
  // on a copy, which the restore then gets.
  br::RestoreConfig job = config;
  // Scratch files go in the folder that holds the job note; without a note path the client gets an
  // empty string.
  job.scratch_dir = deps_.job_note_path.empty() ? std::string() : fs::path(deps_.job_note_path).parent_path().string();
  client->prepare_restore(job, url);
  // Follows prepare_restore() because the URL is built from the options that call may have
  // rewritten.
  const std::string restore_url = client->restore_url(job, url);
  const auto support = client->check_support(restore_url);
  if (!support.supported) {
    throw AppError(ErrorCode::BACKUP_001, support.reason.value_or("Restore is not supported for this connection"));
  }
  // A client that does not need local input skips this, as its path need not exist on this
  // machine.
  if (client->needs_local_input() && !exists(config.input_path)) {
    throw AppError(ErrorCode::BACKUP_006, fmt::format("Backup file not found: {}", config.input_path));
  }
  auto flag = take_slot();
  note_job(config.connection_id, connection.name, connection.type, "restore", config.input_path);
  // A SQLite file replaced under an open handle keeps taking that handle's writes
  // into the old, unlinked file: close the connection first and open it again after.
  bool reopen = false;
  if (connection.type == domain::DatabaseType::Sqlite && deps_.runtime &&
      deps_.runtime->pool().is_connected(config.connection_id)) {
    try {
      deps_.runtime->disconnect(config.connection_id);
      reopen = true;
    } catch (const AppError& e) {
      // This stands outside the main try block, so the slot has to be freed by hand. The client
      // has not started yet, so the restore has not touched the target.
      free_slot();
      throw masked(e);
    }
  }
  std::optional<br::BackupResult> result;
  std::optional<AppError> failure;
  try {
    result = client->restore(job, restore_url, connection.config, progress, flag);
  } catch (const AppError& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = AppError(ErrorCode::BACKUP_002, e.what());
  }
  // Done on success and failure alike: a restore that stopped half-way may also have changed
  // tables, and cached columns would then be out of date.
  if (deps_.columns) deps_.columns->invalidate_connection(config.connection_id);
  // Reconnects only what was disconnected above, and before the slot is freed, so another job
  // cannot begin in between.
  if (reopen) {
    try {
      deps_.runtime->connect(config.connection_id, std::nullopt);
    } catch (...) {
      // The restore's outcome stands; the user connects again by hand.
    }
  }
  free_slot();
  std::optional<br::TargetChange> change;
  if (failure) {
    // Read once for both branches: a cancel and a failure each need it to say what became of the
    // target.
    change = br::take_target_mark(*failure);
    if (failure->is(ErrorCode::BACKUP_005)) {
      // As in backup(), a cancel becomes a result to return. Other failures stay errors and only
      // gain the note on the target's state.
      result = cancelled_restore(*failure, change);
    } else {
      failure = failed_restore(*failure, change);
    }
  }
  if (!result) {
    record(config.connection_id, connection.name, connection.type, "restore", config.input_path, std::nullopt, 0,
           "failed", failure->message());
    throw masked(*failure);
  }
  auto& r = *result;
  record(config.connection_id, connection.name, connection.type, "restore",
         r.output_path.value_or(r.remote_location.value_or("")),
         as_size(r.file_size), static_cast<std::int64_t>(r.duration_ms), status_of(r),
         r.error_message ? r.error_message : r.warning);
  mask_result(r);
  return r;
}

// Asks with the connection's plain URL. backup() and restore() ask again with the URL of the
// actual job, so their answer can differ from this one.
br::BackupSupport BackupRestoreService::check_support(const std::string& connection_id) {
  const auto connection = load(*deps_.connections, connection_id);
  auto support = client_for(connection.type)->check_support(url_of(connection));
  support.reason = mask(support.reason);
  return support;
}

std::vector<std::string> BackupRestoreService::list_databases(const std::string& connection_id) {
  const auto connection = load(*deps_.connections, connection_id);
  try {
    return client_for(connection.type)->list_databases(url_of(connection), connection.config);
  } catch (const AppError& e) {
    throw masked(e);
  }
}

void BackupRestoreService::create_database(const std::string& connection_id, const std::string& name) {
  const auto connection = load(*deps_.connections, connection_id);
  // Creating a database on the server is a change like any write.
  if (connection.read_only) {
    throw AppError(ErrorCode::QUERY_010,
                   fmt::format("Connection '{}' is in read-only mode. Creating a database is not allowed.", connection.name));
  }
  // The error is held back so that the cache is cleared first: a call that failed may still have
  // reached the server.
  std::optional<AppError> failure;
  try {
    client_for(connection.type)->create_database(url_of(connection), name);
  } catch (const AppError& e) {
    failure = masked(e);
  }
  if (deps_.columns) deps_.columns->invalidate_connection(connection_id);
  if (failure) throw *failure;
}

// Newest first, 50 rows unless a limit is given. An absent connection id lists the history of
// every connection.
std::vector<BackupHistoryEntry> BackupRestoreService::list_history(const std::optional<std::string>& connection_id,
                                                                  std::optional<std::uint32_t> limit) {
  const std::int64_t n = limit.value_or(50);
  auto guard = deps_.storage->lock();
  static constexpr const char* kColumns =
      "SELECT id, connection_id, connection_name, database_type, operation, file_path, file_size, duration_ms, "
      "status, error_message, created_at FROM backup_history ";
  // Declared after the lock guard, so the statement is finalised before the lock is released.
  // Being optional, it can be prepared in one try block and run in another, each with its own
  // error text.
  std::optional<lib::Statement> st;
  try {
    // The limit is ?2 after a connection id and ?1 without one; the binds below must follow the
    // same choice.
    st.emplace(guard.db(), connection_id
                               ? std::string(kColumns) + "WHERE connection_id = ?1 ORDER BY created_at DESC LIMIT ?2"
                               : std::string(kColumns) + "ORDER BY created_at DESC LIMIT ?1");
  } catch (const AppError& e) {
    throw AppError(ErrorCode::SYS_003, fmt::format("Query prepare failed: {}", e.message()));
  }
  std::vector<BackupHistoryEntry> out;
  try {
    if (connection_id) {
      st->bind(1, *connection_id).bind(2, n);
    } else {
      st->bind(1, n);
    }
    while (st->step()) {
      BackupHistoryEntry e;
      e.id = st->column_text(0);
      e.connection_id = st->column_text(1);
      e.connection_name = st->column_text(2);
      e.database_type = st->column_text(3);
      e.operation = st->column_text(4);
      e.file_path = st->column_text(5);
      if (!st->column_is_null(6)) e.file_size = st->column_int64(6);
      e.duration_ms = st->column_int64(7);
      e.status = st->column_text(8);
      // Masked on the way out too, which covers rows that did not come through record().
      e.error_message = mask(st->column_optional_text(9));
      e.created_at = st->column_text(10);
      out.push_back(std::move(e));
    }
  } catch (const AppError& e) {
    throw AppError(ErrorCode::SYS_003, fmt::format("Query failed: {}", e.message()));
  }
  return out;
}

// Takes the first run of digits wherever it stands: "PostgreSQL 16.2" gives 16, and "x86 tool 9"
// gives 86. Text without digits gives none.
std::optional<std::uint32_t> parse_major_version(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && !std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == text.size()) return std::nullopt;
  std::uint64_t value = 0;
  // The cast matters because isdigit is undefined for negative values, which a plain char above
  // 127 can be.
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    // Checked after each digit, so the value stays within 32 bits before the next multiplication
    // and the 64-bit sum cannot overflow. 4294967295 is accepted; 4294967296 gives none.
    if (value > 0xFFFFFFFFull) return std::nullopt;
    ++i;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace quorvelin::services::backup_restore

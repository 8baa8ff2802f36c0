#include "providers/backup_restore/clients/sqlite/sqlite_backup_client.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <utility>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error/app_error.h"
#include "domain/backup_restore/target_change.h"
#include "providers/backup_restore/clients/sqlite/sql_dump.h"
#include "runtime/runtime.h"
#include "support/held_files.h"
#include "support/output_file.h"
#include "support/write_all.h"

namespace quorvelin::providers::backup_restore {
namespace {

using lib::AppError;
using lib::ErrorCode;
namespace fs = std::filesystem;

constexpr int kPagesPerStep = 100;
// A step that meets a writer's lock is retried after this pause rather than at
// once, so a long-held lock does not keep a core busy.
constexpr auto kBusyPause = std::chrono::milliseconds(2);

struct Db {
  sqlite3* raw = nullptr;
  ~Db() { sqlite3_close_v2(raw); }
};

std::string open_error(sqlite3* db, int rc) { return db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc); }

// The source of a backup is read only: a missing file is an error, never an
// empty database made on the spot.
void open_source(const std::string& path, Db& db, const char* message) {
  const int rc = sqlite3_open_v2(path.c_str(), &db.raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) throw AppError(ErrorCode::BACKUP_001, fmt::format(fmt::runtime(message), open_error(db.raw, rc)));
}

void open_read_write(const std::string& path, Db& db, ErrorCode code, const char* message) {
  const int rc = sqlite3_open_v2(
      path.c_str(), &db.raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
      nullptr);
  if (rc != SQLITE_OK) throw AppError(code, fmt::format(fmt::runtime(message), open_error(db.raw, rc)));
}

// Opens a read transaction on the source and keeps it for the whole copy. The
// online backup then reads every page from that one snapshot: a writer
// elsewhere can neither restart the copy (which, stepping between its commits,
// would never finish on a busy file) nor appear half-way through it. A writer
// that holds the file locked is waited for, in short pauses that see a cancel.
void hold_snapshot(Db& src, const br::CancelFlag& cancel) {
  if (sqlite3_exec(src.raw, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw AppError(ErrorCode::BACKUP_001, fmt::format("Failed to read source database: {}", sqlite3_errmsg(src.raw)));
  }
  while (true) {
    if (cancel && cancel->load()) throw AppError::from_code(ErrorCode::BACKUP_005);
    const int rc = sqlite3_exec(src.raw, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return;
    if ((rc & 0xFF) != SQLITE_BUSY && (rc & 0xFF) != SQLITE_LOCKED) {
      throw AppError(ErrorCode::BACKUP_001, fmt::format("Failed to read source database: {}", sqlite3_errmsg(src.raw)));
    }
    std::this_thread::sleep_for(kBusyPause);
  }
}

// Writing the backup over the database it reads would destroy the source (and
// the copy would wait on its own lock for ever).
void refuse_output_on_source(const std::string& source, const std::string& output) {
  struct stat a {};
  struct stat b {};
  if (::stat(source.c_str(), &a) != 0 || ::stat(output.c_str(), &b) != 0) return;
  if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
    throw AppError(ErrorCode::BACKUP_001, "The backup output is the database file itself; choose another file");
  }
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

std::uint64_t size_or_zero(const std::string& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

void report(const br::ProgressSink& progress, br::BackupRunStatus status, float percent, std::string object,
            std::optional<std::uint64_t> bytes, std::uint64_t elapsed) {
  if (!progress) return;
  br::BackupProgress p;
  p.status = status;
  p.percent = percent;
  p.current_object = std::move(object);
  p.bytes_processed = bytes;
  p.elapsed_ms = elapsed;
  progress(p);
}

// Runs one blocking step on the blocking pool; anything but an AppError that
// escapes it is reported with `panic` as a crashed task.
template <class F>
auto run_blocking(F fn, ErrorCode code, const char* panic) {
  auto handle = runtime::Runtime::global().spawn_blocking(std::move(fn));
  try {
    return handle.get();
  } catch (const AppError&) {
    throw;
  } catch (const std::exception& e) {
    throw AppError(code, fmt::format(fmt::runtime(panic), e.what()));
  }
}

std::string random_name() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kAlphabet) - 2);
  std::string out = ".restore-";
  for (int i = 0; i < 6; ++i) out += kAlphabet[pick(rng)];
  return out + ".tmp";
}

constexpr const char* kStagingCompanions[] = {"-wal", "-shm", "-journal"};

// A name random_name() makes: ".restore-" and six letters or digits, ".tmp".
bool is_staging_name(std::string_view name) {
  constexpr std::string_view kHead = ".restore-";
  constexpr std::string_view kTail = ".tmp";
  if (name.size() != kHead.size() + 6 + kTail.size() || !name.starts_with(kHead) || !name.ends_with(kTail)) {
    return false;
  }
  for (const char c : name.substr(kHead.size(), 6)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

void remove_staging(const std::string& path) noexcept {
  ::unlink(path.c_str());
  for (const char* side : kStagingCompanions) ::unlink((path + side).c_str());
}

std::string first_row_text(sqlite3* db, const char* sql, std::string& error) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
    return {};
  }
  std::string text;
  const int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    text = p != nullptr ? p : "";
  } else {
    error = rc == SQLITE_DONE ? "no result" : sqlite3_errmsg(db);
  }
  sqlite3_finalize(st);
  return text;
}

AppError restore_error(std::string message) { return AppError(ErrorCode::BACKUP_002, std::move(message)); }

bool cancelled(const br::CancelFlag& cancel) { return cancel && cancel->load(); }

AppError cancelled_unchanged() {
  return br::mark_target(AppError::from_code(ErrorCode::BACKUP_005), br::TargetChange::Unchanged);
}

// The statement's first keyword, upper-cased, past blanks and comments.
std::string first_keyword(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size()) {
    if (std::isspace(static_cast<unsigned char>(sql[i])) != 0) {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      const auto nl = sql.find('\n', i);
      i = nl == std::string_view::npos ? sql.size() : nl + 1;
    } else if (sql.substr(i, 2) == "/*") {
      const auto end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])) != 0) {
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i])));
    ++i;
  }
  return word;
}

// Hands a SQL script over a few whole statements at a time, so a restore holds
// one statement rather than the file. Lines are gathered until one that holds a
// ';' ends a complete text (strings, comments and trigger bodies followed by
// sqlite3_complete), as the sqlite3 shell reads its input.
class ScriptReader {
 public:
  struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  explicit ScriptReader(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)), buffer_(kChunk, '\0') {
    if (fd_ < 0) throw restore_error(fmt::format("Failed to read SQL file: {}", std::strerror(errno)));
  }
  ~ScriptReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScriptReader(const ScriptReader&) = delete;
  ScriptReader& operator=(const ScriptReader&) = delete;

  /// Replaces `out` with the next complete text (one or more statements; the
  /// last piece of the file as it stands); false at the end of the file. Only
  /// a line's end is tested, so a long line is not scanned again per chunk.
  bool next_statements(std::string& out) {
    out.clear();
    while (true) {
      if (pos_ == len_ && !fill()) return !blank(out);
      const char* start = buffer_.data() + pos_;
      const auto* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      const std::size_t n = nl != nullptr ? static_cast<std::size_t>(nl - start) + 1 : len_ - pos_;
      const bool semicolon = std::memchr(start, ';', n) != nullptr;
      out.append(start, n);
      pos_ += n;
      if (semicolon && nl != nullptr && sqlite3_complete(out.c_str()) != 0) return true;
    }
  }

 private:
  static constexpr std::size_t kChunk = 256 * 1024;

  static bool blank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
  }

  bool fill() {
    pos_ = len_ = 0;
    while (true) {
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Failure(fmt::format("Failed to read SQL file: {}", std::strerror(errno)));
      len_ = static_cast<std::size_t>(n);
      break;
    }
    // A zero byte would end the statement text early in the engine's eyes.
    if (std::memchr(buffer_.data(), '\0', len_) != nullptr) {
      throw Failure("Failed to read SQL file: the file holds a zero byte");
    }
    return len_ > 0;
  }

  int fd_ = -1;
  std::string buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

}  // namespace

bool is_sqlite_file(const std::string& path) {
  // A file SQLite holds open here is one; opening it ourselves would drop its locks.
  if (support::held_files::is_held(path)) {
    return !path.ends_with("-wal") && !path.ends_with("-shm") && !path.ends_with("-journal");
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  char header[16];
  std::size_t got = 0;
  while (got < sizeof header) {
    const ssize_t n = ::read(fd, header + got, sizeof header - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == sizeof header && std::memcmp(header, "SQLite format 3\0", 16) == 0;
}

std::string SqliteBackupClient::database_path(const std::string& url) {
  std::string path = url;
  if (path.rfind("sqlite://", 0) == 0) path.erase(0, 9);
  if (path.empty()) throw AppError(ErrorCode::BACKUP_001, "Empty SQLite database path");
  return path;
}

std::vector<std::string> SqliteBackupClient::database_files(const std::string& url) const {
  std::vector<std::string> bases{database_path(url)};
  // The engine follows a link to the database and keeps its companions beside the file itself.
  std::error_code ec;
  if (auto real = fs::canonical(bases.front(), ec); !ec && real.string() != bases.front()) bases.push_back(real.string());
  std::vector<std::string> files;
  for (const auto& base : bases) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) files.push_back(base + suffix);
  }
  return files;
}

std::optional<std::string> SqliteBackupClient::detect_format(const std::string& path) const {
  if (auto ext = br::file_extension(path)) {
    if (*ext == "db" || *ext == "sqlite" || *ext == "sqlite3") return "binary";
    if (*ext == "sql") return "sql";
  }
  if (is_sqlite_file(path)) return "binary";
  return std::nullopt;
}

br::BackupCapabilities SqliteBackupClient::capabilities() const {
  br::BackupCapabilities c;
  c.supported_formats = {"binary_copy", "sql_dump"};
  return c;
}

br::BackupSupport SqliteBackupClient::check_support(const std::string& url) {
  if (url.rfind("sqlite://", 0) == 0) return {};
  return {false, "Backup and restore are not available for this engine"};
}

void SqliteBackupClient::copy_with_online_backup(const std::string& source, const std::string& output,
                                                 const br::CancelFlag& cancel, bool staged) {
  Db src;
  open_source(source, src, "Failed to open source database: {}");
  refuse_output_on_source(source, output);
  // A staged output is already a fresh file beside the target, named so that the
  // next start clears it after a crash: a second temporary would outlive one.
  const auto plan = staged ? support::WritePlan{output, true} : support::plan_write(output, ErrorCode::BACKUP_001);
  struct Discard {
    const support::WritePlan& plan;
    bool keep = false;
    ~Discard() {
      if (!keep) support::discard(plan);
    }
  } discard{plan};
  if (!plan.in_place) {
    // Owner-only from its first byte: the engine would create it with the umask's mode.
    const int fd = ::open(plan.write_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw AppError(ErrorCode::BACKUP_001, fmt::format("Failed to create backup file: {}", std::strerror(errno)));
    ::close(fd);
  }
  hold_snapshot(src, cancel);
  {
    Db dst;
    open_read_write(plan.write_path, dst, ErrorCode::BACKUP_001, "Failed to create backup file: {}");
    sqlite3_backup* job = sqlite3_backup_init(dst.raw, "main", src.raw, "main");
    if (job == nullptr) {
      throw AppError(ErrorCode::BACKUP_001, fmt::format("Failed to initialize backup: {}", sqlite3_errmsg(dst.raw)));
    }
    while (true) {
      if (cancel && cancel->load()) {
        sqlite3_backup_finish(job);
        throw AppError::from_code(ErrorCode::BACKUP_005);
      }
      const int rc = sqlite3_backup_step(job, kPagesPerStep);
      if (rc == SQLITE_OK) continue;
      if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
        std::this_thread::sleep_for(kBusyPause);
        continue;
      }
      sqlite3_backup_finish(job);
      if (rc == SQLITE_DONE) break;
      throw AppError(ErrorCode::BACKUP_001, fmt::format("Backup step failed: {}", sqlite3_errstr(rc)));
    }
  }
  sqlite3_exec(src.raw, "COMMIT", nullptr, nullptr, nullptr);
  if (!plan.in_place) support::publish(plan, output, ErrorCode::BACKUP_001);
  discard.keep = true;
}

void SqliteBackupClient::dump_to_file(const std::string& source, const std::string& output,
                                      const br::CancelFlag& cancel, int staged_fd) {
  Db db;
  open_source(source, db, "Failed to open database: {}");
  refuse_output_on_source(source, output);
  std::optional<support::OutputFile> file;
  try {
    // The job's own fresh file is written through its descriptor, never reopened by name.
    if (staged_fd >= 0) {
      file.emplace(staged_fd, output, ErrorCode::BACKUP_001);
    } else {
      file.emplace(output, ErrorCode::BACKUP_001, 0600);
    }
  } catch (const AppError& e) {
    throw AppError(ErrorCode::BACKUP_001, fmt::format("Failed to write SQL dump: {}", e.message()));
  }
  write_sql_dump(db.raw, cancel, [&file](std::string_view bytes) {
    try {
      file->write(bytes);
    } catch (const AppError& e) {
      throw AppError(ErrorCode::BACKUP_001, fmt::format("Failed to write SQL dump: {}", e.message()));
    }
  });
  try {
    file->commit();
  } catch (const AppError& e) {
    throw AppError(ErrorCode::BACKUP_001, fmt::format("Failed to write SQL dump: {}", e.message()));
  }
}

std::string SqliteBackupClient::restore_target(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) {
    throw restore_error(fmt::format("The database file {} is a link to a file that does not exist", path));
  }
  std::string resolved(real);
  std::free(real);
  return resolved;
}

void SqliteBackupClient::clear_stale_staging(const std::string& dir) noexcept {
  std::error_code ec;
  for (fs::directory_iterator it(dir.empty() ? "." : dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_staging_name(name)) continue;
    const std::string path = it->path().string();
    // Only a plain file of our naming; a running restore holds its lock on it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) remove_staging(path);
    ::close(fd);
  }
}

void SqliteBackupClient::clear_leftovers(const std::string& url) noexcept {
  try {
    clear_stale_staging(fs::path(restore_target(database_path(url))).parent_path().string());
  } catch (...) {
    // A path that no longer resolves has nothing of ours beside it.
  }
}

namespace {
// How long a replace-restore waits for another connection's write to end.
constexpr std::chrono::milliseconds kReplaceBusyTimeout{5000};

AppError kept_writing() {
  return br::mark_target(restore_error(fmt::format("Another connection kept writing to the database for {} s; "
                                                   "finish or close it, then restore again",
                                                   kReplaceBusyTimeout.count() / 1000)),
                         br::TargetChange::Unchanged);
}

bool busy(int rc) { return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED; }

std::string pragma_text(sqlite3* db, const char* sql, int& rc) {
  sqlite3_stmt* st = nullptr;
  rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  std::string text;
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      text = p != nullptr ? p : "";
      rc = SQLITE_OK;
    }
  }
  sqlite3_finalize(st);
  return text;
}

// Copies the staged file into the target through SQLite's online backup, in
// one write transaction on the target that a cancel or an error rolls back.
// Answers nothing when done; why not, when the target is no database the
// engine can write (the caller may then replace the file itself).
std::optional<std::string> copy_into_database(const std::string& staging, const std::string& database,
                                              const br::CancelFlag& cancel) {
  Db dst;
  int rc = sqlite3_open_v2(database.c_str(), &dst.raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return open_error(dst.raw, rc);
  sqlite3_busy_timeout(dst.raw, static_cast<int>(kReplaceBusyTimeout.count()));
  const std::string mode = pragma_text(dst.raw, "PRAGMA journal_mode", rc);
  if (busy(rc)) throw kept_writing();
  if (rc != SQLITE_OK) return std::string(sqlite3_errmsg(dst.raw));
  const std::string target_page = pragma_text(dst.raw, "PRAGMA page_size", rc);
  if (busy(rc)) throw kept_writing();
  if (rc != SQLITE_OK) return std::string(sqlite3_errmsg(dst.raw));
  if (mode == "wal") {
    // A database in WAL mode keeps its page size: the staged copy (ours alone)
    // is rebuilt with the target's first.
    Db copy;
    open_read_write(staging, copy, ErrorCode::BACKUP_002, "Failed to stage restore file: {}");
    const std::string staged_page = pragma_text(copy.raw, "PRAGMA page_size", rc);
    if (rc == SQLITE_OK && staged_page != target_page) {
      const std::string sql = "PRAGMA journal_mode=DELETE; PRAGMA page_size=" + target_page + "; VACUUM;";
      if (sqlite3_exec(copy.raw, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw br::mark_target(
            restore_error(fmt::format("Failed to stage restore file: {}", sqlite3_errmsg(copy.raw))),
            br::TargetChange::Unchanged);
      }
    }
  }
  Db src;
  open_source(staging, src, "Failed to open the staged restore file: {}");
  sqlite3_backup* job = sqlite3_backup_init(dst.raw, "main", src.raw, "main");
  if (job == nullptr) return std::string(sqlite3_errmsg(dst.raw));
  while (true) {
    if (cancelled(cancel)) {
      sqlite3_backup_finish(job);
      throw cancelled_unchanged();
    }
    rc = sqlite3_backup_step(job, kPagesPerStep);
    if (rc == SQLITE_OK) continue;
    const int finished = sqlite3_backup_finish(job);
    if (rc == SQLITE_DONE && finished == SQLITE_OK) return std::nullopt;
    if (rc == SQLITE_DONE) rc = finished;
    if (busy(rc)) throw kept_writing();
    return std::string(sqlite3_errstr(rc));
  }
}

// The processes other than this one that hold `path` open, as "process 123
// (name)"; those whose descriptors this user may not see are not counted.
std::vector<std::string> processes_holding(const std::string& path) {
  struct stat want {};
  if (::stat(path.c_str(), &want) != 0) return {};
  std::vector<std::string> out;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
    const std::string pid = proc->path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        pid == self) {
      continue;
    }
    std::error_code fd_ec;
    for (fs::directory_iterator fd(proc->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end; fd.increment(fd_ec)) {
      struct stat got {};
      if (::stat(fd->path().c_str(), &got) != 0 || got.st_dev != want.st_dev || got.st_ino != want.st_ino) continue;
      std::string name;
      if (std::ifstream comm(proc->path() / "comm"); comm) std::getline(comm, name);
      out.push_back(name.empty() ? fmt::format("process {}", pid) : fmt::format("process {} ({})", pid, name));
      break;
    }
  }
  return out;
}
}  // namespace

std::optional<std::string> SqliteBackupClient::replace_database_file(const std::string& input,
                                                                     const std::string& database,
                                                                     const br::CancelFlag& cancel) {
  if (support::held_files::is_held(input)) {
    throw restore_error("The restore source is a file of a connected SQLite database; disconnect it first");
  }
  if (!is_sqlite_file(input)) throw restore_error("Source file is not a valid SQLite database");
  fs::path dir = fs::path(database).parent_path();
  if (dir.empty()) dir = ".";
  if (dir.is_relative()) {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (ec) throw restore_error(fmt::format("Failed to stage restore file: {}", ec.message()));
    dir = cwd / dir;
  }
  // What an earlier restore left here when its process died.
  clear_stale_staging(dir.string());
  std::string staging;
  int out = -1;
  for (int attempt = 0; attempt < 65536 && out < 0; ++attempt) {
    staging = (dir / random_name()).string();
    out = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0 && errno != EEXIST && errno != EADDRINUSE) {
      throw restore_error(fmt::format("Failed to stage restore file: {}", std::strerror(errno)));
    }
    if (out < 0) continue;
    // The lock marks the file as this job's; a sweep between the open and the
    // lock may have removed it, so it must still be the one at its name.
    struct stat held {};
    struct stat named {};
    if (::flock(out, LOCK_EX) != 0 || ::fstat(out, &held) != 0 || ::stat(staging.c_str(), &named) != 0 ||
        held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
      ::close(out);
      out = -1;
    }
  }
  if (out < 0) throw restore_error("Failed to stage restore file: too many temporary files exist");
  bool staged = true;
  struct Cleanup {
    std::string& path;
    bool& active;
    int& fd;
    ~Cleanup() {
      if (active) remove_staging(path);
      if (fd >= 0) ::close(fd);
    }
  } cleanup{staging, staged, out};

  const int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (in < 0) throw restore_error(fmt::format("Failed to open restore source: {}", std::strerror(errno)));
  char buffer[8192];
  while (true) {
    if (cancelled(cancel)) {
      ::close(in);
      throw cancelled_unchanged();
    }
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(in);
      throw restore_error(fmt::format("Failed to stage restore file: {}", std::strerror(error)));
    }
    if (n == 0) break;
    if (const int error = support::write_all(out, std::string_view(buffer, static_cast<std::size_t>(n)))) {
      ::close(in);
      throw restore_error(fmt::format("Failed to stage restore file: {}", std::strerror(error)));
    }
  }
  ::close(in);
  if (!is_sqlite_file(staging)) throw restore_error("Staged restore file is not a valid SQLite database");
  // The file that replaces the database keeps its mode, and its owner where
  // this user may give it (root restoring another user's file).
  if (struct stat target {}; ::stat(database.c_str(), &target) == 0 && S_ISREG(target.st_mode)) {
    if (target.st_uid != ::geteuid() || target.st_gid != ::getegid()) {
      if (::fchown(out, target.st_uid, target.st_gid) != 0 && ::fchown(out, static_cast<uid_t>(-1), target.st_gid) != 0) {
        // Not permitted: the file stays this user's.
      }
    }
    if (::fchmod(out, target.st_mode & 07777) != 0) {
      throw restore_error(fmt::format("Failed to stage restore file: {}", std::strerror(errno)));
    }
  }
  if (::fsync(out) != 0) throw restore_error(fmt::format("Failed to fsync staged file: {}", std::strerror(errno)));
  {
    Db check;
    std::string error;
    const int rc = sqlite3_open_v2(staging.c_str(), &check.raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      throw restore_error(
          fmt::format("Staged restore file is not a valid SQLite database: {}", open_error(check.raw, rc)));
    }
    const std::string verdict = first_row_text(check.raw, "PRAGMA quick_check", error);
    if (!error.empty()) throw restore_error(fmt::format("Staged restore file is not a valid SQLite database: {}", error));
    if (verdict != "ok") throw restore_error(fmt::format("Staged restore file is not a valid SQLite database: {}", verdict));
  }
  if (struct stat target {}; ::stat(database.c_str(), &target) == 0 && S_ISREG(target.st_mode)) {
    // Through the engine into the open file: every connection, in this process
    // or another, honours the locks it takes and reads the new pages next.
    const auto verdict = copy_into_database(staging, database, cancel);
    if (!verdict) {
      remove_staging(staging);
      staged = false;
      return std::nullopt;
    }
    // The file is no database the engine can write; renaming over it is safe
    // only while nothing holds it open, or the holder's writes would be lost.
    if (const auto holders = processes_holding(database); !holders.empty()) {
      throw br::mark_target(
          restore_error(fmt::format("The database file cannot be restored through SQLite ({}) and is open in {}; "
                                    "close it there, then restore again",
                                    *verdict, fmt::join(holders, ", "))),
          br::TargetChange::Unchanged);
    }
  }
  // The database's own write lock, held across the rename: a connection in the
  // middle of a write finishes first (within the busy time-out), and none
  // starts one in the file being replaced.
  Db writer;
  if (struct stat target {}; ::stat(database.c_str(), &target) == 0 && S_ISREG(target.st_mode)) {
    const int rc = sqlite3_open_v2(database.c_str(), &writer.raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) sqlite3_close(std::exchange(writer.raw, nullptr));
  }
  if (writer.raw != nullptr) {
    // Closing it must not checkpoint into, or delete, the journal that other
    // connections of the replaced file still use.
    sqlite3_db_config(writer.raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_busy_timeout(writer.raw, static_cast<int>(kReplaceBusyTimeout.count()));
    if (sqlite3_exec(writer.raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      const int code = sqlite3_errcode(writer.raw);
      if (code == SQLITE_BUSY || code == SQLITE_LOCKED) throw kept_writing();
      // A file no connection can write (a broken journal beside it, say) has
      // no writer to wait for: it is replaced as it is.
      sqlite3_close(std::exchange(writer.raw, nullptr));
    }
  }
  // The last moment a cancel keeps the old file.
  if (cancelled(cancel)) throw cancelled_unchanged();
  // The check's connection may leave a journal beside the staged file: it goes
  // before the file takes the database's name, so no companion can pair with it.
  for (const char* side : kStagingCompanions) ::unlink((staging + side).c_str());
  if (::rename(staging.c_str(), database.c_str()) != 0) {
    throw restore_error(fmt::format("Failed to replace database: {}", std::strerror(errno)));
  }
  if (writer.raw != nullptr) {
    sqlite3_exec(writer.raw, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(std::exchange(writer.raw, nullptr));
  }
  staged = false;
  ::close(out);
  out = -1;
  std::optional<std::string> warning;
  for (const char* side : {"-wal", "-shm"}) {
    const std::string path = database + side;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      warning =
          "Restore completed but a stale WAL/SHM sidecar could not be removed; the database may be inconsistent on "
          "reopen.";
    }
  }
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return warning;
}

void SqliteBackupClient::execute_sql_file(const std::string& input, const std::string& database,
                                          const br::CancelFlag& cancel) {
  ScriptReader script(input);
  Db db;
  open_read_write(database, db, ErrorCode::BACKUP_002, "Failed to open database: {}");
  // A script may not reach other files: no ATTACH, and with it no VACUUM INTO.
  sqlite3_limit(db.raw, SQLITE_LIMIT_ATTACHED, 0);
  // One transaction of ours around the whole script, so the first error (or a
  // cancel) leaves the database as it was.
  if (sqlite3_exec(db.raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw restore_error(fmt::format("Failed to execute SQL restore: {}", sqlite3_errmsg(db.raw)));
  }
  auto abandon = [&db](AppError e) {
    sqlite3_exec(db.raw, "ROLLBACK", nullptr, nullptr, nullptr);
    return br::mark_target(std::move(e), br::TargetChange::Unchanged);
  };
  auto failed = [&abandon](const std::string& why) {
    return abandon(restore_error(fmt::format("Failed to execute SQL restore: {}", why)));
  };
  bool script_open = false;
  // Runs every statement of one piece of the script (whole statements only).
  auto run = [&](const std::string& text) {
    const char* next = text.c_str();
    while (*next != '\0') {
      if (cancelled(cancel)) throw abandon(AppError::from_code(ErrorCode::BACKUP_005));
      sqlite3_stmt* st = nullptr;
      const char* tail = nullptr;
      if (sqlite3_prepare_v2(db.raw, next, -1, &st, &tail) != SQLITE_OK) {
        const std::string message = sqlite3_errmsg(db.raw);
        sqlite3_finalize(st);
        throw failed(message);
      }
      const std::string_view sql(next, static_cast<std::size_t>(tail - next));
      next = tail;
      if (st == nullptr) continue;  // blanks or a comment
      // The script's own transaction marks its bounds inside ours.
      const auto keyword = first_keyword(sql);
      if (keyword == "BEGIN" || keyword == "COMMIT" || keyword == "END") {
        sqlite3_finalize(st);
        script_open = keyword == "BEGIN";
        continue;
      }
      // ROLLBACK TO a savepoint stays inside ours; a whole ROLLBACK would throw the script away.
      if (keyword == "ROLLBACK" && sql.find(" TO ") == std::string_view::npos &&
          sql.find(" to ") == std::string_view::npos) {
        sqlite3_finalize(st);
        throw failed("the script rolls its own transaction back");
      }
      int rc = SQLITE_ROW;
      while (rc == SQLITE_ROW) rc = sqlite3_step(st);
      if (rc != SQLITE_DONE) {
        const std::string message = sqlite3_errmsg(db.raw);
        sqlite3_finalize(st);
        throw failed(message);
      }
      sqlite3_finalize(st);
    }
  };
  std::string pending;
  try {
    while (script.next_statements(pending)) {
      if (cancelled(cancel)) throw abandon(AppError::from_code(ErrorCode::BACKUP_005));
      run(pending);
    }
  } catch (const ScriptReader::Failure& e) {
    throw abandon(restore_error(e.what()));
  }
  // A script cut short after its BEGIN runs cleanly up to the cut: that is a
  // failed restore, not a partial success.
  if (script_open) {
    throw failed("the script ended inside an open transaction (is the file truncated?)");
  }
  if (cancelled(cancel)) throw abandon(AppError::from_code(ErrorCode::BACKUP_005));
  if (sqlite3_exec(db.raw, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw failed(sqlite3_errmsg(db.raw));
  }
}

void SqliteBackupClient::check_integrity(const std::string& database) {
  Db db;
  const int rc = sqlite3_open_v2(database.c_str(), &db.raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    throw restore_error(
        fmt::format("Failed to open restored database for integrity check: {}", open_error(db.raw, rc)));
  }
  std::string error;
  const std::string verdict = first_row_text(db.raw, "PRAGMA integrity_check", error);
  if (!error.empty()) throw restore_error(fmt::format("Integrity check failed to run: {}", error));
  if (verdict != "ok") throw restore_error(fmt::format("Restored database failed integrity check: {}", verdict));
}

br::BackupResult SqliteBackupClient::backup(const br::BackupConfig& config, const std::string& url,
                                            const domain::ConnectionConfig&, const br::ProgressSink& progress,
                                            const br::CancelFlag& cancel) {
  if ((config.scope == br::BackupScope::SelectedTables || config.scope == br::BackupScope::SelectedCollections) &&
      config.selected_items.empty()) {
    throw AppError(ErrorCode::BACKUP_001, "No tables/collections selected for a 'Selected' backup scope.");
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string source = database_path(url);
  report(progress, br::BackupRunStatus::Running, 0, "Starting SQLite backup...", std::nullopt, 0);
  const bool dump = config.sqlite && config.sqlite->format == br::SqliteBackupFormat::SqlDump;
  const std::string output = config.output_path;
  const int staged_fd = config.output_fd;
  run_blocking(
      [dump, source, output, cancel, staged_fd] {
        if (dump) {
          dump_to_file(source, output, cancel, staged_fd);
        } else {
          copy_with_online_backup(source, output, cancel, staged_fd >= 0);
        }
      },
      ErrorCode::BACKUP_001, "Backup task panicked: {}");
  const auto elapsed = elapsed_ms(start);
  const auto size = size_or_zero(output);
  report(progress, br::BackupRunStatus::Success, 100, "Backup completed", size, elapsed);
  br::BackupResult r;
  r.success = true;
  r.output_path = output;
  r.file_size = size;
  r.duration_ms = elapsed;
  return r;
}

br::BackupResult SqliteBackupClient::restore(const br::RestoreConfig& config, const std::string& url,
                                             const domain::ConnectionConfig&, const br::ProgressSink& progress,
                                             const br::CancelFlag& cancel) {
  const auto start = std::chrono::steady_clock::now();
  const std::string database = restore_target(database_path(url));
  report(progress, br::BackupRunStatus::Running, 0, "Starting SQLite restore...", std::nullopt, 0);
  const std::string input = config.input_path;
  const auto format = detect_format(input);
  const bool replace = !config.sqlite || config.sqlite->replace_database;
  std::optional<std::string> warning;
  if (replace) {
    if (format == "sql") {
      throw restore_error("Cannot replace database with an SQL file. Use 'Execute SQL' mode instead.");
    }
    warning = run_blocking([input, database, cancel] { return replace_database_file(input, database, cancel); },
                           ErrorCode::BACKUP_002, "Restore task panicked: {}");
  } else {
    if (format == "binary") {
      throw restore_error("Cannot execute a binary SQLite file as SQL. Use 'Replace Database' mode instead.");
    }
    run_blocking([input, database, cancel] { execute_sql_file(input, database, cancel); }, ErrorCode::BACKUP_002,
                 "Restore task panicked: {}");
  }
  if (config.sqlite && config.sqlite->verify_integrity) {
    run_blocking([database] { check_integrity(database); }, ErrorCode::BACKUP_002,
                 "Integrity check task panicked: {}");
  }
  const auto elapsed = elapsed_ms(start);
  const auto size = size_or_zero(input);
  report(progress, br::BackupRunStatus::Success, 100, "Restore completed", size, elapsed);
  br::BackupResult r;
  r.success = true;
  r.output_path = input;
  r.file_size = size;
  r.duration_ms = elapsed;
  r.warning = warning;
  return r;
}

}  // namespace quorvelin::providers::backup_restore

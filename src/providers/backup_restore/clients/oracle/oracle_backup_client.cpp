/*
 * Backs up Oracle schemas to a framed SQL dump and runs such a dump against a connection. A backup
 * connects, plans the tables per owner, checks the column types, writes the frames into a
 * temporary file and publishes it only at the end. A restore reads and checks the whole file
 * before it connects, then executes the statements in order. Both share the job's cancel flag with
 * a watcher thread that breaks the running call, so a failure seen while the flag is set is
 * reported as a cancellation. Oracle commits DDL by itself, which is why restore errors also say
 * whether the target was changed.
 */
#include "providers/backup_restore/clients/oracle/oracle_backup_client.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error/app_error.h"
#include "domain/backup_restore/staging.h"
#include "domain/backup_restore/target_change.h"
#include "domain/connections/uuid.h"
#include "providers/database/oracle/provider/connection.h"
#include "providers/database/oracle/provider/query.h"
#include "providers/database/utils/sql/sql_quoting.h"
#include "providers/support/driver_manager.h"
#include "runtime/mpsc.h"
#include "runtime/runtime.h"
#include "support/write_all.h"

namespace quorvelin::providers::backup_restore {

namespace {

namespace fs = std::filesystem;
using lib::AppError;
using lib::ErrorCode;
using oracle::BindList;
using oracle::BlockingConn;
using oracle::TextRow;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kBatchSize = 500;
constexpr std::size_t kBatchesInFlight = 4;
// How often the watcher threads look at the cancel flag; a cancel takes effect after at most about
// this long.
constexpr auto kWatchEvery = std::chrono::milliseconds(50);
constexpr std::size_t kRestoreReportEvery = 50;

constexpr const char* kSshRefused =
    "Oracle backup/restore over an SSH tunnel is not yet supported. Connect to Oracle directly (or via a local "
    "port-forward outside Quorvelin) to back it up.";
constexpr const char* kPartialWarning =
    "WARNING: the target schema may be partially restored - Oracle DDL auto-commits, so the restore is not atomic "
    "and was interrupted after it began.";

constexpr const char* kSessionUser = "SELECT SYS_CONTEXT('USERENV','SESSION_USER') FROM DUAL";
constexpr const char* kAllUsers = "SELECT username FROM all_users WHERE oracle_maintained = 'N' ORDER BY username";
constexpr const char* kTables = "SELECT table_name FROM ALL_TABLES WHERE owner = :1 ORDER BY table_name";
// check_column_types reads these cells by position, so the column order here is part of its
// contract.
constexpr const char* kColumnTypes =
    "SELECT table_name, column_name, data_type, data_type_owner FROM ALL_TAB_COLUMNS WHERE owner = :1 ORDER BY "
    "table_name, column_id";
// Names starting with ISEQ$$_ belong to identity columns; Oracle creates those sequences along
// with the table, so dumping them too would clash. The underscore is escaped because LIKE takes a
// bare one as any single character.
constexpr const char* kSequences =
    "SELECT sequence_name FROM ALL_SEQUENCES WHERE sequence_owner = :1 AND sequence_name NOT LIKE 'ISEQ$$\\_%' "
    "ESCAPE '\\' ORDER BY sequence_name";
// The DDL queries bind the object name first and the owner second, the reverse of the catalogue
// queries. fetch_ddl relies on this order.
constexpr const char* kSequenceDdl = "SELECT DBMS_METADATA.GET_DDL('SEQUENCE', :1, :2) FROM DUAL";
constexpr const char* kTableDdl = "SELECT DBMS_METADATA.GET_DDL('TABLE', :1, :2) FROM DUAL";
constexpr const char* kTableColumns =
    "SELECT column_name FROM ALL_TAB_COLUMNS WHERE owner = :1 AND table_name = :2 ORDER BY column_id";
// A foreign key row names only the constraint it refers to, so the view is joined to itself to
// find the table that owns that constraint. write_dump needs this table to decide whether the key
// can be restored.
constexpr const char* kForeignKeys =
    "SELECT c.constraint_name, c.r_owner, rt.table_name FROM ALL_CONSTRAINTS c JOIN ALL_CONSTRAINTS rt ON rt.owner = "
    "c.r_owner AND rt.constraint_name = c.r_constraint_name WHERE c.owner = :1 AND c.table_name = :2 AND "
    "c.constraint_type = 'R' ORDER BY c.constraint_name";
constexpr const char* kForeignKeyDdl = "SELECT DBMS_METADATA.GET_DDL('REF_CONSTRAINT', :1, :2) FROM DUAL";
constexpr const char* kConName = "SELECT SYS_CONTEXT('USERENV','CON_NAME') FROM DUAL";
constexpr const char* kDbName = "SELECT SYS_CONTEXT('USERENV','DB_NAME') FROM DUAL";
// These settings hold for the session, so they must run on the same connection that later fetches
// the table DDL. Turning REF_CONSTRAINTS off keeps foreign keys out of CREATE TABLE, where they
// could name a table that does not exist yet; write_dump adds them at the end. The storage
// settings leave out clauses tied to the source database's tablespaces.
constexpr std::array<const char*, 5> kSessionTransforms{
    "BEGIN DBMS_METADATA.SET_TRANSFORM_PARAM(DBMS_METADATA.SESSION_TRANSFORM, 'SEGMENT_ATTRIBUTES', FALSE); END;",
    "BEGIN DBMS_METADATA.SET_TRANSFORM_PARAM(DBMS_METADATA.SESSION_TRANSFORM, 'STORAGE', FALSE); END;",
    "BEGIN DBMS_METADATA.SET_TRANSFORM_PARAM(DBMS_METADATA.SESSION_TRANSFORM, 'TABLESPACE', FALSE); END;",
    "BEGIN DBMS_METADATA.SET_TRANSFORM_PARAM(DBMS_METADATA.SESSION_TRANSFORM, 'REF_CONSTRAINTS', FALSE); END;",
    "BEGIN DBMS_METADATA.SET_TRANSFORM_PARAM(DBMS_METADATA.SESSION_TRANSFORM, 'SQLTERMINATOR', FALSE); END;",
};

// Unlike std::isspace, this does not depend on the locale and accepts negative char values, which
// UTF-8 text can contain.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Folds only A to Z; all other bytes, such as those of accented letters, must match exactly.
bool iequal_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// An unreadable size becomes an empty value, so it cannot turn a finished job into a failure.
std::optional<std::uint64_t> size_of(const std::string& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

AppError write_failed(std::string_view why) {
  return AppError(ErrorCode::BACKUP_001, fmt::format("Failed to write backup file: {}", why));
}

void send(const br::ProgressSink& progress, br::BackupProgress p) {
  if (progress) progress(p);
}

// The percentage stays 0 because a backup does not know its total while it runs; restore sets its
// own figure.
br::BackupProgress running(Clock::time_point start, std::string object) {
  br::BackupProgress p;
  p.percent = 0;
  p.current_object = std::move(object);
  p.elapsed_ms = elapsed_ms(start);
  p.status = br::BackupRunStatus::Running;
  return p;
}

br::BackupProgress finished(std::string text, std::uint32_t done, std::uint32_t total,
                            std::optional<std::uint64_t> size, std::uint64_t elapsed) {
  br::BackupProgress p;
  p.percent = 100;
  p.current_object = std::move(text);
  p.objects_completed = done;
  p.objects_total = total;
  p.bytes_processed = size;
  p.elapsed_ms = elapsed;
  p.status = br::BackupRunStatus::Success;
  return p;
}

void stage(const br::ProgressSink& progress, Clock::time_point start, std::string text) {
  send(progress, running(start, std::move(text)));
}

// Leaves early without a listener, before a progress record is built.
void emit_progress(const br::ProgressSink& progress, Clock::time_point start, std::string text,
                   std::uint32_t objects) {
  if (!progress) return;
  auto p = running(start, std::move(text));
  p.objects_completed = objects;
  progress(p);
}

// A null flag means that the job cannot be cancelled.
bool cancelled(const br::CancelFlag& cancel) { return cancel && cancel->load(); }

void check_cancel(const br::CancelFlag& cancel) {
  if (cancelled(cancel)) throw AppError::from_code(ErrorCode::BACKUP_005);
}

bool tunnel_enabled(const domain::ConnectionConfig& connection) {
  return connection.ssh_tunnel && connection.ssh_tunnel->enabled;
}

BindList binds(std::initializer_list<std::string> values) {
  BindList out;
  for (const auto& v : values) out.emplace_back(v);
  return out;
}

// A text cell's value; NULL and values that could not be read count as empty.
std::string cell_text(const TextRow& row, std::size_t i) {
  if (i >= row.size() || row[i].error || !row[i].value) return {};
  return *row[i].value;
}

// Errors the worker reports for the statement take the caller's code; a refusal
// of the connection itself (poisoned, gone) keeps its own.
std::vector<TextRow> query_rows(BlockingConn& conn, const std::string& sql, BindList params, ErrorCode code) {
  try {
    return conn.query_text(sql, std::move(params));
  } catch (const AppError& e) {
    if (e.is(ErrorCode::QUERY_001) || e.is(ErrorCode::QUERY_002)) throw AppError(code, e.message());
    throw;
  }
}

// Returns the first column of each row and drops the empty cells. NULL and unreadable values are
// therefore missing from the list without an error.
std::vector<std::string> query_texts(BlockingConn& conn, const std::string& sql, BindList params, ErrorCode code) {
  std::vector<std::string> out;
  for (const auto& row : query_rows(conn, sql, std::move(params), code)) {
    auto text = cell_text(row, 0);
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

// Gives statement errors the caller's code, as query_rows does, but also converts QUERY_004.
void execute_statement(BlockingConn& conn, const std::string& sql, ErrorCode code) {
  try {
    conn.execute(sql, {});
  } catch (const AppError& e) {
    if (e.is(ErrorCode::QUERY_001) || e.is(ErrorCode::QUERY_002) || e.is(ErrorCode::QUERY_004)) {
      throw AppError(code, e.message());
    }
    throw;
  }
}

// Fetches the DDL of one object and strips the blanks and terminators around it. The label only
// serves the error text.
std::string fetch_ddl(BlockingConn& conn, const char* sql, const std::string& name, const std::string& owner,
                      const std::string& label) {
  auto rows = query_rows(conn, sql, binds({name, owner}), ErrorCode::BACKUP_001);
  std::string ddl = rows.empty() ? std::string() : trim(cell_text(rows.front(), 0));
  // The frame carries no terminator: the restore runs each statement as it stands.
  while (!ddl.empty() && ddl.back() == ';') ddl.pop_back();
  // Trims again because removing the terminator can expose blanks: "CREATE TABLE T (N NUMBER) ;"
  // would otherwise keep a space at its end.
  ddl = trim(ddl);
  // An empty answer is an error and not a skipped object: the message adds no ORA code that the
  // tolerance in write_dump would look for.
  if (ddl.empty()) throw AppError(ErrorCode::BACKUP_001, fmt::format("No DDL returned for {}", label));
  return ddl;
}

// Breaks the worker's running call while the job's cancel flag is set, until
// the operation that started it ends. The break is repeated: one sent while no
// call ran (between two statements) would otherwise be lost.
class CancelWatcher {
 public:
  // The task owns copies of the flag and the registry, so it does not depend on the lifetime of
  // the caller's variables.
  CancelWatcher(br::CancelFlag cancel, std::shared_ptr<oracle::StatementRegistry> registry)
      : handle_(runtime::Runtime::global().spawn_blocking(
            [cancel = std::move(cancel), registry = std::move(registry)](const runtime::CancellationToken& stop) {
              while (!stop.wait_for(kWatchEvery)) {
                if (cancelled(cancel)) registry->break_running();
              }
            })) {}
  // Waiting for the task matters as much as stopping it: once the destructor returns, this watcher
  // can send no further break into a later statement.
  ~CancelWatcher() {
    handle_.cancel();
    handle_.wait();
  }
  CancelWatcher(const CancelWatcher&) = delete;
  CancelWatcher& operator=(const CancelWatcher&) = delete;

 private:
  runtime::JoinHandle<void> handle_;
};

// The dump while it is written: owner-only from the start, beside the output,
// renamed over it only once complete and synced. Given the service's staged file
// (`staged_fd`), it writes through that descriptor and leaves the rename to it.
class TemporaryDump final : public oracle_dump::DumpOutput {
 public:
  // A descriptor of 0 or more is the service's staged file and is used as it is. Otherwise a new
  // file is created: O_EXCL refuses a name that already exists, O_NOFOLLOW a symbolic link, and
  // mode 0600 applies from the first byte. If the open fails, the constructor throws and there is
  // nothing to clean up.
  TemporaryDump(const std::string& output, int staged_fd) : output_(output) {
    buffer_.reserve(kBuffer);
    if (staged_fd >= 0) {
      fd_ = staged_fd;
      staged_ = true;
      return;
    }
    path_ = br::staging_path(fs::absolute(output).string());
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) throw write_failed(std::strerror(errno));
  }
  // A staged descriptor belongs to the service and is neither closed nor removed here. Our own
  // file is deleted unless it was published, so an error or a cancel leaves no half-written dump.
  // Buffered bytes are not flushed here; only publish completes a dump.
  ~TemporaryDump() override {
    if (staged_) return;
    if (fd_ >= 0) ::close(fd_);
    if (!published_) ::unlink(path_.c_str());
  }
  TemporaryDump(const TemporaryDump&) = delete;
  TemporaryDump& operator=(const TemporaryDump&) = delete;

  // Collects small frames into writes of up to 64 KiB. With 60,000 bytes waiting, another 10,000
  // would pass 65,536, so the buffer is flushed first and the new bytes start the next one. A
  // piece of 65,536 bytes or more goes straight to the file, after that same flush, so the order
  // of the bytes is kept.
  void write(std::string_view bytes) override {
    if (buffer_.size() + bytes.size() > kBuffer) flush();
    if (bytes.size() >= kBuffer) {
      write_all(bytes);
      return;
    }
    buffer_.append(bytes);
  }

  void flush() {
    write_all(buffer_);
    buffer_.clear();
  }

  // Must be the last call, after all frames are written. The content is synced before the rename,
  // so that the final name cannot point to data lost in a crash. Cancellation is checked again
  // after the sync because that can take long, and the rename cannot be taken back.
  void publish(const br::CancelFlag& cancel) {
    check_cancel(cancel);
    flush();
    if (::fsync(fd_) != 0) throw write_failed(std::strerror(errno));
    check_cancel(cancel);
    if (staged_) return;
    const int fd = fd_;
    // Cleared before the close, so that the destructor does not close the same descriptor again
    // when an error is thrown. EINTR is let through because on Linux the descriptor is released
    // even then.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) throw write_failed(std::strerror(errno));
    // The rename replaces an existing output in one step; until then the old file stays whole.
    if (::rename(path_.c_str(), output_.c_str()) != 0) throw write_failed(std::strerror(errno));
    published_ = true;
    // The rename itself survives a crash only once the folder is synced.
    const fs::path parent = fs::path(output_).parent_path();
    const int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Syncing the folder is a best effort: the dump already has its final name, so a failure here
    // is not reported.
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }

  const std::string& path() const { return path_; }

 private:
  static constexpr std::size_t kBuffer = 64 * 1024;

  void write_all(std::string_view bytes) {
    if (const int error = support::write_all(fd_, bytes)) throw write_failed(std::strerror(error));
  }

  std::string output_;
  std::string path_;
  int fd_ = -1;
  bool staged_ = false;
  bool published_ = false;
  std::string buffer_;
};

// Writes one table's rows as the worker produces them: the export runs on the
// blocking pool and fills a channel of at most four batches, which this thread
// empties into the dump. A failed write closes the channel, which ends the export.
void export_rows(BlockingConn& conn, const std::string& select_sql, const std::string& target,
                 const br::CancelFlag& cancel, oracle_dump::DumpOutput& out) {
  auto [tx, rx] = runtime::channel<std::vector<std::string>>(kBatchesInFlight);
  // dump_rows is always handed a real flag; without one from the job, it gets one that stays
  // false.
  auto flag = cancel ? cancel : std::make_shared<std::atomic<bool>>(false);
  auto task = runtime::Runtime::global().spawn_blocking(
      [&conn, tx = std::move(tx), select_sql, target, flag]() mutable {
        return conn.dump_rows(std::move(tx), select_sql, target, flag, kBatchSize);
      });
  try {
    while (auto batch = rx.recv()) {
      for (const auto& statement : *batch) oracle_dump::write_frame(out, statement);
    }
  } catch (...) {
    // The channel must be closed before the wait. An export blocked on a full channel would
    // otherwise never end, and neither would the wait.
    rx.close();
    task.wait();
    throw;
  }
  // The end of the batches does not tell whether the export finished or failed part way; the
  // task's own outcome is collected here.
  task.get();
}

struct UnsupportedColumn {
  std::string owner, table, column, type;
};

// Looks through all planned tables before it throws, so the user learns of every blocking column
// type in one go. It has to run before the dump is created, because the message promises that
// nothing was written.
void check_column_types(BlockingConn& conn, const std::vector<OracleSchemaEntry>& plan) {
  std::vector<UnsupportedColumn> found;
  for (const auto& entry : plan) {
    const std::set<std::string> tables(entry.tables.begin(), entry.tables.end());
    for (const auto& row : query_rows(conn, kColumnTypes, binds({entry.owner}), ErrorCode::BACKUP_001)) {
      auto table = cell_text(row, 0);
      // The query returns the columns of everything the owner has, including views and tables that
      // were not selected.
      if (!tables.count(table)) continue;
      auto type = cell_text(row, 2);
      // A type with an owner is user-defined and is refused even if its name equals that of a
      // built-in type.
      if (!trim(cell_text(row, 3)).empty() || !oracle_backup::is_exportable_type(trim(type))) {
        found.push_back({entry.owner, std::move(table), cell_text(row, 1), std::move(type)});
      }
    }
  }
  if (found.empty()) return;
  // The set lists each type once in sorted order, while the affected tables keep the order of the
  // plan.
  std::set<std::string> types;
  std::vector<std::pair<std::string, std::vector<std::string>>> affected;
  for (const auto& c : found) {
    types.insert(c.type);
    const std::string name = fmt::format("{}.{}", c.owner, c.table);
    auto at = std::find_if(affected.begin(), affected.end(), [&](const auto& a) { return a.first == name; });
    if (at == affected.end()) {
      affected.push_back({name, {}});
      at = std::prev(affected.end());
    }
    at->second.push_back(c.column);
  }
  std::vector<std::string> listed;
  // The message names at most ten tables. With 12 affected, it lists ten and adds "; and 2 more
  // table(s)".
  for (std::size_t i = 0; i < affected.size() && i < 10; ++i) {
    listed.push_back(fmt::format("{} ({})", affected[i].first, fmt::join(affected[i].second, ", ")));
  }
  std::string tables = fmt::format("{}", fmt::join(listed, "; "));
  if (affected.size() > 10) tables += fmt::format("; and {} more table(s)", affected.size() - 10);
  throw AppError(ErrorCode::RES_003,
                 fmt::format("Oracle backup cannot export the data of these column types yet: {}. Affected: {}. "
                             "Nothing was written. Leave these tables out, or back up schema only. Full support for "
                             "these types is planned.",
                             fmt::join(types, ", "), tables));
}

// Decides which tables of which owners are dumped. A table selection wins over a schema name, and
// without either, all users not maintained by Oracle are taken. An owner without tables still gets
// an entry, since its sequences may be dumped.
std::vector<OracleSchemaEntry> build_plan(BlockingConn& conn, const br::BackupConfig& config,
                                          const std::optional<std::string>& schema) {
  // Selected items name "owner.table" or a table of the session user.
  std::vector<std::pair<std::string, std::vector<std::string>>> selection;
  const bool selected = config.scope == br::BackupScope::SelectedTables;
  std::vector<std::string> owners;
  if (selected) {
    auto rows = query_rows(conn, kSessionUser, {}, ErrorCode::BACKUP_001);
    const std::string user = rows.empty() ? std::string() : cell_text(rows.front(), 0);
    if (user.empty()) throw AppError(ErrorCode::BACKUP_001, "Could not resolve the current Oracle schema");
    for (const auto& item : config.selected_items) {
      // Splits at the first dot: "HR.EMP" means table EMP of HR, "EMP" a table of the session
      // user, and "HR.A.B" the table "A.B" of HR.
      const auto dot = item.find('.');
      std::string owner = dot == std::string::npos ? user : item.substr(0, dot);
      std::string table = dot == std::string::npos ? item : item.substr(dot + 1);
      auto at = std::find_if(selection.begin(), selection.end(), [&](const auto& s) { return s.first == owner; });
      if (at == selection.end()) {
        selection.push_back({owner, {}});
        at = std::prev(selection.end());
      }
      at->second.push_back(std::move(table));
    }
    // Owners are copied in the order of the selection, and the loop below depends on it:
    // selection[i] holds the names chosen for owners[i].
    for (const auto& s : selection) owners.push_back(s.first);
  } else if (schema && !trim(*schema).empty()) {
    // Only the blanks are trimmed. The name is compared with the catalogue as typed, so its case
    // matters.
    owners.push_back(trim(*schema));
  } else {
    owners = query_texts(conn, kAllUsers, {}, ErrorCode::BACKUP_001);
  }
  std::vector<OracleSchemaEntry> plan;
  for (std::size_t i = 0; i < owners.size(); ++i) {
    auto tables = query_texts(conn, kTables, binds({owners[i]}), ErrorCode::BACKUP_001);
    OracleSchemaEntry entry{owners[i], {}, selected};
    if (!selected) {
      entry.tables = std::move(tables);
    } else {
      for (const auto& name : selection[i].second) {
        // An exact name goes first, because quoted identifiers allow both "emp" and "EMP" in one
        // schema. Only if there is none does a match that ignores ASCII case count.
        auto match = std::find(tables.begin(), tables.end(), name);
        if (match == tables.end()) {
          match = std::find_if(tables.begin(), tables.end(), [&](const auto& t) { return iequal_ascii(t, name); });
        }
        if (match == tables.end()) {
          throw AppError(ErrorCode::BACKUP_001,
                         fmt::format("Selected table '{}' does not exist in Oracle schema {}", name, owners[i]));
        }
        // "EMP" and "emp" can lead to the same table. Listing it twice would write its CREATE
        // TABLE and its rows twice, and the restore would fail on the second one.
        if (std::find(entry.tables.begin(), entry.tables.end(), *match) == entry.tables.end()) {
          entry.tables.push_back(*match);
        }
      }
    }
    plan.push_back(std::move(entry));
  }
  return plan;
}

}  // namespace

namespace oracle_backup {

// The code is searched for anywhere in the text because the driver's message may be wrapped in
// another. The four codes stand for missing privileges, an object that metadata cannot find, a
// table or view that does not exist, and an unknown user or role.
bool is_unreadable_object_error(std::string_view message) {
  for (std::string_view code : {"ORA-01031", "ORA-31603", "ORA-00942", "ORA-01917"}) {
    if (message.find(code) != std::string_view::npos) return true;
  }
  return false;
}

// Tells whether the data of a column type can be exported. The names must match exactly; only
// TIMESTAMP may carry a precision, because the catalogue makes it part of the type name.
bool is_exportable_type(std::string_view type) {
  for (std::string_view plain : {"VARCHAR2", "NVARCHAR2", "CHAR", "NCHAR", "RAW", "BINARY_FLOAT", "BINARY_DOUBLE",
                                 "NUMBER", "FLOAT", "DATE", "TIMESTAMP"}) {
    if (type == plain) return true;
  }
  constexpr std::string_view kTimestamp = "TIMESTAMP(";
  // The length check demands at least one character between the brackets: "TIMESTAMP(6)" has 12
  // and passes, "TIMESTAMP()" has 11 and is refused. "TIMESTAMP(6) WITH TIME ZONE" fails because
  // it does not end in a bracket.
  if (type.size() <= kTimestamp.size() + 1 || type.substr(0, kTimestamp.size()) != kTimestamp || type.back() != ')') {
    return false;
  }
  const auto digits = type.substr(kTimestamp.size(), type.size() - kTimestamp.size() - 1);
  // With at most three digits, n cannot pass 999, so the sum below cannot overflow.
  if (digits.size() > 3) return false;
  unsigned n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n <= 255;
}

// A call broken by the watcher comes back as an ordinary database error. The flag, not the error,
// tells that the user wanted it to stop.
AppError prefer_cancellation(const AppError& failure, const br::CancelFlag& cancel) {
  if (cancelled(cancel)) return AppError::from_code(ErrorCode::BACKUP_005);
  return failure;
}

// Marks a restore error with what happened to the target. If no statement ran, the error keeps its
// text and is marked unchanged; otherwise it gains the warning and is marked partly changed.
AppError with_partial_restore_warning(const AppError& failure, bool any_executed) {
  if (!any_executed) {
    AppError unchanged = failure;
    return br::mark_target(std::move(unchanged), br::TargetChange::Unchanged);
  }
  const std::string message =
      failure.message().empty() ? std::string(kPartialWarning) : failure.message() + " " + kPartialWarning;
  // The error is built anew to carry the longer message, so its code and context must be brought
  // over by hand. A code string that is not in the catalogue is kept as it is.
  auto code = lib::error_code_from_str(failure.code());
  AppError rebuilt = code ? AppError(*code, message) : AppError::uncatalogued(failure.code(), message);
  if (failure.context()) {
    for (const auto& [k, v] : *failure.context()) rebuilt.with_context(k, v);
  }
  return br::mark_target(std::move(rebuilt), br::TargetChange::PartlyChanged);
}

}  // namespace oracle_backup

// Goes by the file extension alone; whether the content is a real dump shows only when restore
// reads the frames.
std::optional<std::string> OracleBackupClient::detect_format(const std::string& path) const {
  auto ext = br::file_extension(path);
  if (ext && *ext == "sql") return "sql";
  return std::nullopt;
}

br::BackupCapabilities OracleBackupClient::capabilities() const {
  // The values are matched to the fields by position, so a change to the order in
  // BackupCapabilities must be repeated here.
  return {false, false, true, true, false, {"sql"}};
}

void OracleBackupClient::create_database(const std::string&, const std::string&) {
  throw AppError(ErrorCode::RES_003,
                 "Oracle: a database (PDB) cannot be created for restore - restore into the existing connection");
}

// Builds the connect parameters from the URL and the connection's settings, then starts the
// connection while a second task watches the cancel flag. The code given by the caller labels a
// failure: backup and restore each pass their own.
std::unique_ptr<BlockingConn> OracleBackupClient::open_connection(const std::string& url,
                                                                  const domain::ConnectionConfig& connection,
                                                                  ErrorCode code, const br::CancelFlag& cancel) const {
  const auto parsed = oracle::connection::parse_connection_string(url);
  const auto major = driver_manager::oracle_client_major(connection);
  oracle::OracleConnectParams params;
  params.user = parsed.user;
  params.password = parsed.password;
  params.connect_descriptor = oracle::connection::build_connect_descriptor(parsed);
  // Without a data folder there is no managed slot: a relative one would name the working directory.
  if ((major == 19 || major == 11 || major == 23) && data_dir_.is_absolute()) {
    const auto requirement = driver_manager::oracle_requirement(static_cast<std::int32_t>(major));
    auto located = driver_manager::locate_driver_library(data_dir_, requirement,
                                                         driver_manager::oracle_instant_client_dir(connection));
    // If no library is found, the folder stays unset and the connection is still tried.
    if (located) params.client_lib_dir = located->dir.string();
  }
  if (data_dir_.is_absolute()) params.client_config_dir = oracle::blocking_conn::tns_admin_dir(data_dir_).string();
  params.client_major = major;
  params.allow_legacy_auth = driver_manager::oracle_allow_legacy_auth(connection);
  // While the connection is being made there is no statement to break, so a cancel reaches it
  // through this token.
  runtime::CancellationToken abandon;
  std::optional<runtime::JoinHandle<void>> watch;
  if (cancel) {
    watch = runtime::Runtime::global().spawn_blocking([cancel, abandon](const runtime::CancellationToken& stop) {
      while (!stop.wait_for(kWatchEvery)) {
        if (cancelled(cancel)) {
          // One signal is enough here, unlike the repeated break in CancelWatcher, so the task can
          // end.
          abandon.cancel();
          return;
        }
      }
    });
  }
  // Stops and joins the watching task on every way out, including an exception. It refers to
  // watch, which is declared before it and so is destroyed after it.
  struct StopWatch {
    std::optional<runtime::JoinHandle<void>>& watch;
    ~StopWatch() {
      if (!watch) return;
      watch->cancel();
      watch->wait();
    }
  } stop_watch{watch};
  try {
    return BlockingConn::spawn(std::move(params), oracle::StatementRegistry::create(), abandon);
  } catch (const AppError& e) {
    // CONN_014 passes unchanged so that callers can still recognise it. Other errors take the
    // caller's code and keep their original one in the text.
    if (e.is(ErrorCode::CONN_014)) throw;
    throw AppError(code, fmt::format("Failed to open Oracle connection: [{}] {}", e.code(), e.message()));
  }
}

// Writes the frames in the order a restore needs: sequences, tables, rows, then foreign keys.
// Column defaults may use a sequence, so those come first. The keys come last, so rows can be
// loaded without regard to which table refers to which.
OracleDumpCounts OracleBackupClient::write_dump(Clock::time_point start, BlockingConn& conn,
                                                const std::vector<OracleSchemaEntry>& plan,
                                                const OracleDumpFlags& flags, const br::CancelFlag& cancel,
                                                oracle_dump::DumpOutput& out, const br::ProgressSink& progress) {
  out.write(oracle_dump::kHeader);
  using Table = std::pair<std::string, std::string>;
  std::set<Table> backup_set;
  // Tables passed over in one step are remembered here, so the later steps leave them out as well.
  std::set<Table> skipped_set;
  for (const auto& entry : plan) {
    for (const auto& t : entry.tables) backup_set.insert({entry.owner, t});
  }
  OracleDumpCounts counts;
  // Under tolerance an object the user cannot read is passed over and counted.
  auto tolerate = [&](const AppError& e, const Table* table) {
    if (!flags.tolerate_unreadable || !oracle_backup::is_unreadable_object_error(e.message())) return false;
    ++counts.skipped;
    if (table) skipped_set.insert(*table);
    return true;
  };

  if (flags.include_schema && flags.include_sequences) {
    for (const auto& entry : plan) {
      // A backup of chosen tables carries no sequences; they belong to whole schemas.
      if (entry.selected) continue;
      for (const auto& sequence : query_texts(conn, kSequences, binds({entry.owner}), ErrorCode::BACKUP_001)) {
        check_cancel(cancel);
        try {
          oracle_dump::write_frame(out, fetch_ddl(conn, kSequenceDdl, sequence, entry.owner,
                                                  fmt::format("sequence {}", sequence)));
          ++counts.objects;
        } catch (const AppError& e) {
          // A failed write also lands here, but its message holds none of the tolerated codes, so
          // it still ends the backup.
          if (e.is(ErrorCode::BACKUP_005) || !tolerate(e, nullptr)) throw;
        }
      }
    }
  }

  if (flags.include_schema) {
    // Must come before the first table DDL is fetched, or the foreign keys would be part of it.
    for (const char* transform : kSessionTransforms) execute_statement(conn, transform, ErrorCode::BACKUP_001);
    for (const auto& entry : plan) {
      for (const auto& table : entry.tables) {
        check_cancel(cancel);
        emit_progress(progress, start, fmt::format("Schema: {}.{}", entry.owner, table), counts.objects);
        const Table key{entry.owner, table};
        std::string ddl;
        try {
          ddl = fetch_ddl(conn, kTableDdl, table, entry.owner, fmt::format("table {}.{}", entry.owner, table));
        } catch (const AppError& e) {
          if (tolerate(e, &key)) continue;
          throw;
        }
        oracle_dump::write_frame(out, ddl);
        ++counts.objects;
      }
    }
  }

  if (flags.include_data) {
    for (const auto& entry : plan) {
      for (const auto& table : entry.tables) {
        const Table key{entry.owner, table};
        if (skipped_set.count(key)) continue;
        check_cancel(cancel);
        emit_progress(progress, start, fmt::format("Data: {}.{}", entry.owner, table), counts.objects);
        std::vector<std::string> columns;
        try {
          columns = query_texts(conn, kTableColumns, binds({entry.owner, table}), ErrorCode::BACKUP_001);
        } catch (const AppError& e) {
          if (tolerate(e, &key)) continue;
          throw;
        }
        if (columns.empty()) {
          throw AppError(ErrorCode::BACKUP_001, fmt::format("Table {} has no columns (or is not visible)", table));
        }
        std::vector<std::string> quoted_columns;
        // Quoting keeps the exact case and any unusual characters of the names. The same list
        // serves the SELECT and the INSERT target, for instance "HR"."EMP" ("ID", "NAME"), so
        // values and columns stay in step.
        for (const auto& c : columns) quoted_columns.push_back(sql_quoting::quote_standard_identifier(c));
        const std::string column_list = fmt::format("{}", fmt::join(quoted_columns, ", "));
        const std::string source =
            sql_quoting::quote_standard_identifier(entry.owner) + "." + sql_quoting::quote_standard_identifier(table);
        const std::string select = fmt::format("SELECT {} FROM {}", column_list, source);
        // Tries the SELECT without fetching a row. Frames already written cannot be taken back, so
        // a missing right must show before the export starts. The CREATE TABLE may already be in
        // the dump by then; such a table is restored empty, and the foreign keys from or to it are
        // left out.
        if (flags.tolerate_unreadable) {
          try {
            query_rows(conn, select + " WHERE 1 = 0", {}, ErrorCode::BACKUP_001);
          } catch (const AppError& e) {
            if (tolerate(e, &key)) continue;
            throw;
          }
        }
        export_rows(conn, select, fmt::format("{} ({})", source, column_list), cancel, out);
        // Ends the table's transaction on restore, so its rows are kept before the next table
        // begins. The frame itself is not counted.
        oracle_dump::write_frame(out, "COMMIT");
        // A table counts once for its definition and once for its data: three tables in a full
        // backup give 6, before sequences and foreign keys.
        ++counts.objects;
      }
    }
  }

  if (flags.include_schema) {
    for (const auto& entry : plan) {
      for (const auto& table : entry.tables) {
        if (skipped_set.count({entry.owner, table})) continue;
        check_cancel(cancel);
        for (const auto& row : query_rows(conn, kForeignKeys, binds({entry.owner, table}), ErrorCode::BACKUP_001)) {
          check_cancel(cancel);
          const auto name = cell_text(row, 0);
          if (name.empty()) continue;
          const Table referenced{cell_text(row, 1), cell_text(row, 2)};
          // A key is written only if the table it refers to is in this dump too. If only ORDERS is
          // chosen and it refers to CUSTOMERS, the restore could not create the key, so it is
          // counted as omitted.
          if (backup_set.count(referenced) && !skipped_set.count(referenced)) {
            oracle_dump::write_frame(
                out, fetch_ddl(conn, kForeignKeyDdl, name, entry.owner, fmt::format("FK constraint {}", name)));
            ++counts.objects;
          } else {
            ++counts.fks_omitted;
          }
        }
      }
    }
  }
  return counts;
}

// Runs a whole backup. Bad options are refused before anything is opened. After that, each
// AppError passes through prefer_cancellation, and an unfinished temporary file is removed as the
// stack unwinds.
br::BackupResult OracleBackupClient::backup(const br::BackupConfig& config, const std::string& url,
                                            const domain::ConnectionConfig& connection,
                                            const br::ProgressSink& progress, const br::CancelFlag& cancel) {
  const bool selection_scope =
      config.scope == br::BackupScope::SelectedTables || config.scope == br::BackupScope::SelectedCollections;
  if (selection_scope && config.selected_items.empty()) {
    throw AppError(ErrorCode::BACKUP_001, "No tables/collections selected for a 'Selected' backup scope.");
  }
  if (tunnel_enabled(connection)) throw AppError(ErrorCode::RES_003, kSshRefused);
  const auto start = Clock::now();
  const br::OracleBackupOptions options = config.oracle.value_or(br::OracleBackupOptions{});
  if (options.schema_only && options.data_only) {
    throw AppError(ErrorCode::BACKUP_001, "Oracle backup: schema_only and data_only cannot both be set");
  }
  stage(progress, start, "Connecting to Oracle...");
  OracleDumpFlags flags;
  // The scope and the Oracle options can each switch off one half; they are combined here, so
  // write_dump looks only at the flags.
  flags.include_schema = !(config.scope == br::BackupScope::DataOnly || options.data_only);
  flags.include_data = !(config.scope == br::BackupScope::SchemaOnly || options.schema_only);
  flags.include_sequences = options.include_sequences;
  // Unreadable objects are skipped only when the user named neither tables nor a schema. Whoever
  // asked for something by name gets an error instead of a dump that lacks it.
  flags.tolerate_unreadable =
      config.scope != br::BackupScope::SelectedTables && (!options.schema || trim(*options.schema).empty());

  try {
    auto conn = open_connection(url, connection, ErrorCode::BACKUP_001, cancel);
    // Watched from the start: reading a large catalogue can take a while too.
    CancelWatcher watcher(cancel, conn->statements());
    auto plan = build_plan(*conn, config, options.schema);
    if (flags.include_data) {
      stage(progress, start, "Checking column types...");
      check_column_types(*conn, plan);
    }
    TemporaryDump file(config.output_path, config.output_fd);
    const auto counts = write_dump(start, *conn, plan, flags, cancel, file, progress);
    // Checked before publishing, because a dump with only a header would replace an older output
    // and then be refused by restore.
    if (counts.objects == 0) {
      throw AppError(ErrorCode::BACKUP_001,
                     "No objects to back up - the selected database/schema is empty or not readable with the current "
                     "privileges.");
    }
    file.publish(cancel);
    const auto duration = elapsed_ms(start);
    const auto size = size_of(config.output_path);
    send(progress, finished("Backup completed", counts.objects, counts.objects, size, duration));
    br::BackupResult result;
    result.success = true;
    result.output_path = config.output_path;
    result.file_size = size;
    result.duration_ms = duration;
    result.objects_count = counts.objects;
    // Even a successful backup carries this warning; the notes on omitted keys and skipped objects
    // are added to it when they apply.
    std::string warning =
        "Best-effort logical export: per-table SELECTs are not a consistent snapshot under concurrent writes.";
    if (counts.fks_omitted > 0) {
      warning += fmt::format(
          " NOTE: {} foreign key(s) referencing tables outside this backup were omitted (partial dump).",
          counts.fks_omitted);
    }
    if (counts.skipped > 0) {
      warning += fmt::format(
          " NOTE: {} object(s) were skipped because the current user cannot read them (grant SELECT / "
          "SELECT_CATALOG_ROLE to include them).",
          counts.skipped);
    }
    result.warning = std::move(warning);
    return result;
  } catch (const AppError& e) {
    throw oracle_backup::prefer_cancellation(e, cancel);
  }
}

br::BackupResult OracleBackupClient::restore(const br::RestoreConfig& config, const std::string& url,
                                             const domain::ConnectionConfig& connection,
                                             const br::ProgressSink& progress, const br::CancelFlag& cancel) {
  if (tunnel_enabled(connection)) throw AppError(ErrorCode::RES_003, kSshRefused);
  const auto start = Clock::now();
  stage(progress, start, "Reading backup file...");
  std::string bytes;
  {
    std::error_code ec;
    // A directory can be opened as a stream on some systems and fails only when read, so it is
    // caught here with a clear message.
    if (fs::is_directory(config.input_path, ec)) {
      throw AppError(ErrorCode::BACKUP_002, fmt::format("Failed to read backup file: {}", std::strerror(EISDIR)));
    }
    std::ifstream in(config.input_path, std::ios::binary);
    if (in) bytes.assign(std::istreambuf_iterator<char>(in), {});
    if (!in && !in.eof()) {
      throw AppError(ErrorCode::BACKUP_002, fmt::format("Failed to read backup file: {}", std::strerror(errno)));
    }
  }
  // The whole dump is checked before a connection is opened, so a damaged or cut file is refused
  // while the target is still untouched.
  auto read = oracle_dump::read_frames(bytes);
  // The statements are copies, so the file's bytes are released here; a large dump would otherwise
  // be held in memory twice during the restore.
  bytes.clear();
  bytes.shrink_to_fit();
  if (auto* error = std::get_if<std::string>(&read)) {
    throw AppError(ErrorCode::BACKUP_002, fmt::format("Malformed dump: {}", *error));
  }
  const auto statements = std::get<std::vector<std::string>>(std::move(read));
  if (statements.empty()) {
    throw AppError(ErrorCode::BACKUP_002,
                   "Not a Quorvelin Oracle dump: the file contains no framed statements (expected a `.sql` produced "
                   "by an Oracle backup)");
  }
  std::unique_ptr<BlockingConn> conn;
  try {
    conn = open_connection(url, connection, ErrorCode::BACKUP_002, cancel);
  } catch (const AppError& e) {
    // No statement has run yet, so this error needs no warning about a partly restored schema.
    throw oracle_backup::prefer_cancellation(e, cancel);
  }
  // Declared after the connection and so destroyed before it: the watcher has stopped by the time
  // the connection goes away.
  CancelWatcher watcher(cancel, conn->statements());
  const auto n = statements.size();
  std::uint32_t restored = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Catches a cancel that arrives between two statements, when there is no running call to
    // break.
    if (cancelled(cancel)) {
      throw oracle_backup::with_partial_restore_warning(AppError::from_code(ErrorCode::BACKUP_005), restored > 0);
    }
    try {
      conn->execute(statements[i], {});
    } catch (const AppError& e) {
      // The broken statement itself fails with a database error; the flag shows that it was a
      // cancel.
      if (cancelled(cancel)) {
        throw oracle_backup::with_partial_restore_warning(AppError::from_code(ErrorCode::BACKUP_005), restored > 0);
      }
      // The position counts from 1: a failure at i = 4 of 10 reads "5/10". If the very first
      // statement fails, restored is still 0 and the target is reported as unchanged.
      throw oracle_backup::with_partial_restore_warning(
          AppError(ErrorCode::BACKUP_002, fmt::format("Restore failed at statement {}/{}: {}", i + 1, n, e.message())),
          restored > 0);
    }
    ++restored;
    // Reports after the first statement and then after every 50 more. At i = 50 of 200 this gives
    // 25 percent with 51 statements done. As i stays below n, the loop never reports 100; finished
    // does that.
    if (i % kRestoreReportEvery == 0 && progress) {
      br::BackupProgress p;
      p.percent = static_cast<float>(i) / static_cast<float>(n) * 100.0f;
      p.current_object = fmt::format("Restoring {}/{}", i, n);
      p.objects_completed = restored;
      p.objects_total = static_cast<std::uint32_t>(n);
      p.elapsed_ms = elapsed_ms(start);
      p.status = br::BackupRunStatus::Running;
      progress(p);
    }
  }
  const auto duration = elapsed_ms(start);
  const auto size = size_of(config.input_path);
  send(progress, finished(fmt::format("Restored {} statements", restored), restored,
                          static_cast<std::uint32_t>(n), size, duration));
  br::BackupResult result;
  result.success = true;
  result.output_path = config.input_path;
  result.file_size = size;
  result.duration_ms = duration;
  // Counts the executed statements, COMMIT and each INSERT included, so it is not comparable with
  // the object count of a backup.
  result.objects_count = restored;
  result.restored_count = restored;
  result.warning = fmt::format("{} Oracle DDL auto-commits, so a mid-restore failure leaves a partial schema.",
                               "Restore is not transactional: on failure the target database may be left partially "
                               "modified.");
  return result;
}

// Returns at most one name, that of the database the connection is in. The container name is asked
// for first, and the database name is used if that comes back empty. If both are empty, so is the
// list.
std::vector<std::string> OracleBackupClient::list_databases(const std::string& url,
                                                            const domain::ConnectionConfig& connection) {
  auto conn = open_connection(url, connection, ErrorCode::BACKUP_001);
  for (const char* sql : {kConName, kDbName}) {
    auto rows = query_rows(*conn, sql, {}, ErrorCode::BACKUP_001);
    auto name = rows.empty() ? std::string() : cell_text(rows.front(), 0);
    if (!name.empty()) return {name};
  }
  return {};
}

}  // namespace quorvelin::providers::backup_restore

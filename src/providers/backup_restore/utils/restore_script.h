// The check a plain SQL restore file passes before the engine's client runs it.
// The clients (psql, mariadb/mysql) obey their own commands inside the file:
// reconnecting elsewhere with the saved password, shell commands, output files,
// other files read in. The scan reads the file once, in chunks, as the client's
// own lexer would (string literals, quoted names, comments and COPY data are
// skipped) and allows only the commands the engines' dump tools write. It also
// asks for the dump tool's closing line, so a file cut short is refused before
// it changes anything.
//
// Thread safety: a scanner belongs to one thread; `check_file` is a plain function.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvelin::providers::backup_restore::restore_script {

enum class Dialect { Psql, Mysql };

struct Refusal {
  /// 1-based; 0 when the finding concerns the file as a whole (its end).
  std::uint64_t line = 0;
  std::string reason;
};

/// What a file that passed holds, for how its restore is reported.
struct ScanFacts {
  /// Top-level BEGIN/COMMIT (pg_dump writes them around large objects): the
  /// statements before a COMMIT stay even when a later one fails.
  bool transaction_control = false;
  std::uint64_t transaction_control_line = 0;
};

class Scanner {
 public:
  /// `target` is the database the restore runs in: the only one a `\connect` may name.
  Scanner(Dialect dialect, std::string target);
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  /// Feeds the next bytes; false once a refusal was found (later bytes are ignored).
  bool feed(std::string_view bytes);
  /// After the last bytes: the first refusal, the missing closing line included.
  std::optional<Refusal> finish();
  /// After `finish` without a refusal.
  const ScanFacts& facts() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Ends a scan: throws BACKUP_002 naming the refusal's line (or the missing closing
/// line) and saying that nothing was restored; returns when the file may run.
ScanFacts finish_or_refuse(Scanner& scanner);

/// A restore file opened once. The check reads it through this descriptor and
/// the client is handed the same open file, so a file renamed over the path
/// afterwards is never what runs; a write into the file itself between the
/// check and the start is caught by its change time.
class RestoreFile {
 public:
  /// BACKUP_002 "Failed to read the restore file: …" (also for anything but a regular file).
  explicit RestoreFile(const std::string& path);
  ~RestoreFile();
  RestoreFile(const RestoreFile&) = delete;
  RestoreFile& operator=(const RestoreFile&) = delete;

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  /// Whether the file starts with these bytes.
  bool starts_with(std::string_view magic) const;
  /// BACKUP_002 when the file was written to since it was opened.
  void require_unchanged() const;
  /// A new descriptor of the same open file, at its start, for a client's
  /// standard input (the caller owns it).
  int reopen_at_start() const;

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::int64_t mtime_ns_ = 0;
  std::int64_t ctime_ns_ = 0;
};

/// Scans the whole file through its descriptor; throws BACKUP_002 naming the
/// line (or the missing closing line) and saying that nothing was restored.
ScanFacts check(const RestoreFile& file, Dialect dialect, const std::string& target);

/// `check` of the file at `path`.
ScanFacts check_file(const std::string& path, Dialect dialect, const std::string& target);

}  // namespace quorvelin::providers::backup_restore::restore_script

// The check a plain SQL restore file passes before the engine's client runs it.
// The clients (psql, mariadb/mysql) obey their own commands inside the file:
// reconnecting elsewhere with the saved password, shell commands, output files,
// other files read in. The scan reads the file once, in chunks, as the client's
// own lexer would (string literals, quoted names, comments and COPY data are
// skipped) and allows only the commands the engines' dump tools write. It also
// asks for the dump tool's closing line, so a file cut short is refused before
// it changes anything.
//
// Thread safety: a scanner belongs to one thread; a file is read by one reading at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "providers/backup_restore/utils/checked_blocks.h"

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

/// A restore file opened once. The check reads it through this descriptor,
/// noting a digest of each block, and the client is fed from the same open
/// file through a pipe of ours, block by block and only blocks equal to the
/// ones checked: a file renamed over the path, written to in place or cut
/// short at any moment never reaches the client with a byte the check did not read.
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
  CheckedBlocks& blocks() { return blocks_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::int64_t mtime_ns_ = 0;
  std::int64_t ctime_ns_ = 0;
  CheckedBlocks blocks_{-1};
};

/// pg_dump's own `\restrict KEY` line (in the header, before any statement)
/// and the `\unrestrict KEY` naming the same key are emptied, their line ends
/// kept so line numbers stay the file's: psql is fed under a key of ours, which
/// refuses every other backslash command, the dump's own included.
/// Streaming; one instance reads one file once.
class DumpRestrictLines {
 public:
  using Sink = std::function<bool(std::string_view)>;
  /// Hands `bytes` on with those lines emptied; false when `out` stopped.
  bool feed(std::string_view bytes, const Sink& out);
  /// After the last bytes: hands on a last line held back.
  bool finish(const Sink& out);

 private:
  bool end_line(const Sink& out);
  bool at_line_start_ = true;
  bool holding_ = false;
  bool header_ = true;
  bool line_is_header_ = true;
  std::string held_;
  std::string key_;
};

/// A key for psql's `\restrict`: 32 letters and digits from the system's
/// cryptographic generator, new for each restore, so a file cannot name it.
std::string fresh_restrict_key();

/// Scans the whole file through its descriptor (a gzip file as what it
/// decompresses to); throws BACKUP_002 naming the line (or the missing closing
/// line) and saying that nothing was restored. For psql the scan reads the
/// stream psql is fed (DumpRestrictLines applied), less our first line.
ScanFacts check(RestoreFile& file, Dialect dialect, const std::string& target, bool gzipped = false);

/// Feeds a checked file to a client's standard input on a thread of its own,
/// decompressed when it is a gzip file. Where a block differs from the one
/// checked, nothing more is written and the pipe stays open (so the client
/// cannot take what it holds as the whole file) and `stop_flag` is set: the
/// process runner then kills the client.
class CheckedFeed {
 public:
  /// BACKUP_002 "Failed to start the restore: …". With `restrict_key`, psql
  /// gets a `\restrict KEY` line first and the file with DumpRestrictLines
  /// applied: from then on it refuses every backslash command itself.
  CheckedFeed(RestoreFile& file, bool gzipped, std::optional<std::string> restrict_key = std::nullopt);
  ~CheckedFeed();
  CheckedFeed(const CheckedFeed&) = delete;
  CheckedFeed& operator=(const CheckedFeed&) = delete;

  /// The read end, for the process runner (which takes it over).
  int take_read_fd() { return std::exchange(read_fd_, -1); }
  const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_; }
  /// Waits for the thread (after the client has ended).
  void finish();
  /// After `finish`: the file changed after its check.
  bool changed() const { return changed_; }
  /// After `finish`: bytes written to the client.
  std::uint64_t written() const { return written_; }
  /// After `finish`: a read or decompression error, if there was one.
  const std::optional<std::string>& error() const { return error_; }

 private:
  void pump();
  RestoreFile& file_;
  bool gzipped_;
  std::optional<std::string> restrict_key_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  bool changed_ = false;
  std::uint64_t written_ = 0;
  std::optional<std::string> error_;
  std::thread thread_;
};

}  // namespace quorvelin::providers::backup_restore::restore_script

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

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Ends a scan: throws BACKUP_002 naming the refusal's line (or the missing closing
/// line) and saying that nothing was restored; returns when the file may run.
void finish_or_refuse(Scanner& scanner);

/// Scans the file at `path`; throws BACKUP_002 naming the line (or the missing
/// closing line) and saying that nothing was restored.
void check_file(const std::string& path, Dialect dialect, const std::string& target);

}  // namespace quorvelin::providers::backup_restore::restore_script

// Runs an engine's command-line tool as a child process: arguments passed one by
// one (never through a shell), extra environment on top of ours, optional bytes
// on its standard input written while both outputs drain, standard-error lines
// masked and handed to a callback, the job's cancel flag watched every 200 ms
// until the child is gone.
//
// The child gets a session of its own (no terminal, so a password prompt cannot
// wait for ever) and /dev/null as standard input unless input is given (under
// the headless driver our standard input is the request stream). A run that is
// cancelled, timed out or abandoned kills the child's whole process group.
//
// Thread safety: each run is independent; the call blocks its thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error/app_error.h"
#include "domain/backup_restore/ports.h"

namespace quorvelin::providers::backup_restore::process_runner {

struct ProcessOutput {
  std::string stdout_text;
  /// Each line masked with the secret redaction, line endings kept.
  std::string stderr_text;
  /// -1 when the child ended by a signal.
  int exit_code = -1;
  /// The time limit ran out and the child was killed.
  bool timed_out = false;
  /// The request's `stop` flag was set and the child was killed.
  bool stopped = false;
};

struct RunRequest {
  std::string program;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;
  std::optional<std::string> input;
  /// A regular file read as the child's standard input (instead of `input`);
  /// BACKUP_008 "Failed to open process input '{}': {}" when it cannot be read.
  std::optional<std::string> input_file;
  /// A descriptor read as standard input (a pipe another thread fills), when
  /// neither of the above is given. `run` owns it: it is closed once the child
  /// holds it, or when the run ends early.
  int input_fd = -1;
  /// A descriptor the child's standard output goes to (a staged backup file)
  /// instead of a pipe; stays the caller's. `stdout_text` is then empty.
  int output_fd = -1;
  /// Each standard-error line, masked and trimmed, in order.
  std::function<void(const std::string&)> on_stderr_line;
  domain::backup_restore::CancelFlag cancel;
  /// Set by the caller's own helper (a feed that found its input changed): the
  /// child's group is killed as for a cancel, and the run answers `stopped`.
  domain::backup_restore::CancelFlag stop;
  /// Kill the child after this long and answer with `timed_out`.
  std::optional<std::chrono::milliseconds> time_limit;
  /// Kill the child's group once it has made no progress for this long: no
  /// byte read or written by the child or its children (its input, files, the
  /// server's socket), none taken from or given to our pipes. The run then
  /// throws the stall error (`is_stall`), naming `stall_name` (else the program).
  std::optional<std::chrono::milliseconds> stall_limit;
  std::string stall_name;
  /// Keep standard-output lines that are not UTF-8, their bad bytes as U+FFFD,
  /// instead of dropping them and everything after. Standard-error lines are
  /// always kept that way.
  bool replace_invalid_utf8 = false;
};

/// BACKUP_008 "Failed to start process '{}': {}", "Failed to write to process
/// stdin: {}", "Failed to wait for process: {}"; BACKUP_005 when cancelled;
/// BACKUP_008 "{tool} made no progress for {n} s ...; it was ended" on a stall.
ProcessOutput run(const RunRequest& request);

/// Whether the error is the one `run` throws for a stalled tool.
bool is_stall(const lib::AppError& error);

/// The program as the child would find it: a name without "/" looked up in the
/// PATH of `environment` (ours when it sets none); none when not found.
std::optional<std::string> find_in_path(const std::string& program,
                                        const std::map<std::string, std::string>& environment);

}  // namespace quorvelin::providers::backup_restore::process_runner

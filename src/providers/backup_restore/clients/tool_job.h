// Small pieces shared by the clients that drive an engine's command-line tools:
// timing, sizes, progress reports, the numbers tools print and the checks on the
// paths handed to them.
//
// Thread safety: plain functions; `LineCounter` is atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/backup_restore/ports.h"
#include "providers/backup_restore/utils/cli_manager.h"
#include "providers/backup_restore/utils/process_runner.h"
#include "providers/backup_restore/utils/progress.h"

namespace quorvelin::providers::backup_restore::tool_job {

namespace br = domain::backup_restore;
using Clock = std::chrono::steady_clock;

std::string trim(std::string_view text);
/// The scope's variant name as refusals print it ("SchemaOnly").
const char* scope_variant(br::BackupScope scope);
/// The text split at its line feeds (views into it; a last line without one included).
std::vector<std::string_view> lines(std::string_view text);
/// An unsigned decimal with an optional leading "+"; none for anything else or an overflow.
std::optional<std::uint64_t> parse_size(std::string_view text);
std::uint64_t elapsed_ms(Clock::time_point start);
/// The size the file system gives for the path (links followed; a directory's own entry); 0 when unreadable.
std::uint64_t size_or_zero(const std::string& path);
/// Every "%" with two hexadecimal digits as the byte they name.
std::string percent_decode(std::string_view text);
/// The path made absolute, so a name beginning with "-" cannot read as a tool's option.
std::string absolute_path(const std::string& path);
/// The resolved path, or the bare tool name when the path is not UTF-8.
std::string program_text(const std::string& path, const std::string& tool);

/// A failed tool's message: the first line is the tool's own first error line
/// (the one that names the cause), then `summary` ("pg_dump failed (exit code
/// 1)"), its other error lines and, when it holds more, the whole log. Without
/// any error line: "{summary}: {log}".
std::string failure_message(std::string_view summary, std::string_view log);

/// A tool that exits 0 yet leaves nothing (or an empty file) at its output path has not backed up:
/// BACKUP_001 "{tool} exited without writing {path}".
void require_output(const std::string& path, const std::string& tool);

void report(const br::ProgressSink& progress, br::BackupRunStatus status, float percent, std::string object,
            std::optional<std::uint32_t> objects_total, std::optional<std::uint64_t> bytes, std::uint64_t elapsed);

/// A restore's percent after `lines` log lines: against `total` objects when known, else a curve that nears 99.
float restore_percent(std::uint64_t lines, std::uint64_t total);

/// A tool that makes no progress (no byte read or written, no output) for this
/// long is ended.
inline constexpr std::uint32_t kDefaultStallSeconds = 900;
/// The job's stall limit: its own setting (at least a second), else the default.
std::chrono::milliseconds stall_limit(std::optional<std::uint32_t> seconds);

process_runner::ProcessOutput run_tool(const std::string& program, std::vector<std::string> args,
                                       std::map<std::string, std::string> env,
                                       std::function<void(const std::string&)> on_line = {}, br::CancelFlag cancel = nullptr,
                                       std::optional<std::chrono::milliseconds> time_limit = std::nullopt,
                                       std::optional<std::string> input_file = std::nullopt,
                                       std::optional<std::chrono::milliseconds> stall = std::nullopt);

/// Adds each "name{separator}size" line of a size query's output to the map and the total.
void read_sizes(const std::string& output, char separator, ProgressTrackerSetup& setup);

/// Runs a dump tool with its log lines read by a tracker and forwarded to the sink.
/// `stdout_fd`: where its standard output goes (else a pipe); `stdin_fd`: a
/// descriptor it gets as standard input (run_dump takes it over).
process_runner::ProcessOutput run_dump(const std::string& program, const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& env, ProgressTrackerSetup setup,
                                       const br::ProgressSink& progress, const br::CancelFlag& cancel,
                                       int stdout_fd = -1, int stdin_fd = -1,
                                       std::optional<std::chrono::milliseconds> stall = std::nullopt);

/// A fresh descriptor of `fd` (CLOEXEC); BACKUP_001 when the system refuses.
int duplicate(int fd);

/// The success report and answer of a job whose tool wrote or read `path`.
br::BackupResult finish(const br::ProgressSink& progress, const std::string& path, Clock::time_point started,
                        const std::string& tool_stderr, const char* done_text);

/// The tool status of `check_tools`: found with path and version, or not found.
br::Json tool_status(CliManager& tools, const std::string& family, const std::string& tool,
                     std::optional<std::uint32_t> major, const std::vector<std::string>& required);

/// Counts a restore's non-empty log lines and reports each line.
struct RestoreLines {
  std::string input_path;
  Clock::time_point started;
  std::uint64_t total = 0;
  const br::ProgressSink* progress = nullptr;
  std::atomic<std::uint64_t> count{0};

  void on_line(const std::string& line);
};

}  // namespace quorvelin::providers::backup_restore::tool_job

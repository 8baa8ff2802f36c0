/*
 * Turns a command-line tool's run into what the backup service reports: it builds the run request,
 * reads sizes and error lines out of the tool's text, and fills progress and result records. Dump
 * log lines pass through a tracker to the progress sink, while restore lines are counted and
 * turned into a percent here. The text helpers at the top carry the parsing below them, so their
 * handling of blank lines and bad numbers decides what the size and error readers accept. Apart
 * from the counter in RestoreLines, no state outlives a call.
 */
#include "providers/backup_restore/clients/tool_job.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include <fmt/format.h>

#include "base/error/app_error.h"

namespace quorvelin::providers::backup_restore::tool_job {
namespace {

namespace fs = std::filesystem;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string trim(std::string_view text) {
  const auto b = text.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(b, e - b + 1));
}

// A final line feed adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b". The views point into the caller's text, which must outlive them.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::optional<std::uint64_t> parse_size(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With value
    // 1844674407370955161, digit 5 gives exactly the 64-bit maximum and passes; digit 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::uint64_t size_or_zero(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present: "%41" becomes "A" (4 * 16 + 1 = 65), while "%4" at the end or
    // "%zz" stays as written. Decoded bytes are not scanned again, so "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string absolute_path(const std::string& path) {
  std::error_code ec;
  auto abs = fs::absolute(path, ec);
  return ec ? path : abs.string();
}

std::string program_text(const std::string& path, const std::string& tool) {
  return br::is_valid_utf8(path) ? path : tool;
}

namespace {

bool names_an_error(std::string_view line) {
  std::string lower(line);
  // The cast matters for bytes above 127: std::tolower is undefined for negative values other than
  // EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // "pg_dump: error: ...", "psql:f.sql:3: ERROR:  ...", "FATAL:  ...", the MySQL
  // clients' "ERROR 1064 (42000) at line 5: ...", "Got error: ..." and option refusals.
  for (const char* mark : {"error:", "fatal:", "got error", "unknown variable", "unknown option"}) {
    if (lower.find(mark) != std::string::npos) return true;
  }
  // Only at the start of the line, for the "ERROR 1064 (42000)" form that has no colon after the
  // word; matched anywhere, it would also take a line such as "no error found".
  return lower.starts_with("error ");
}

}  // namespace

// With two error lines and one notice in the log, the result is the first error, the summary, the
// second error, a blank line and then the whole log.
std::string failure_message(std::string_view summary, std::string_view log) {
  std::vector<std::string> errors;
  std::size_t all_lines = 0;
  for (const auto line : lines(log)) {
    if (trim(line).empty()) continue;
    ++all_lines;
    if (names_an_error(line)) errors.push_back(trim(line));
  }
  if (errors.empty()) return fmt::format("{}: {}", summary, log);
  std::string out = errors.front();
  out += '\n';
  out += summary;
  for (std::size_t i = 1; i < errors.size(); ++i) out += "\n" + errors[i];
  // Blank lines count on neither side, so a log made only of error lines is not repeated.
  if (errors.size() < all_lines) {
    out += "\n\n";
    out += log;
  }
  return out;
}

void require_output(const std::string& path, const std::string& tool) {
  // The size test is for regular files only; a folder passes by being there, whatever it holds.
  struct stat st {};
  // The output may be a staged file made empty before the tool ran: no byte, no backup.
  if (::stat(path.c_str(), &st) != 0 || (S_ISREG(st.st_mode) && st.st_size == 0)) {
    throw lib::AppError(lib::ErrorCode::BACKUP_001, fmt::format("{} exited without writing {}", tool, path));
  }
}

const char* scope_variant(br::BackupScope scope) {
  switch (scope) {
    case br::BackupScope::FullDatabase: return "FullDatabase";
    case br::BackupScope::SchemaOnly: return "SchemaOnly";
    case br::BackupScope::DataOnly: return "DataOnly";
    case br::BackupScope::SelectedTables: return "SelectedTables";
    case br::BackupScope::SelectedCollections: return "SelectedCollections";
    case br::BackupScope::KeyPattern: return "KeyPattern";
  }
  return "Unknown";
}

void report(const br::ProgressSink& progress, br::BackupRunStatus status, float percent, std::string object,
            std::optional<std::uint32_t> objects_total, std::optional<std::uint64_t> bytes, std::uint64_t elapsed) {
  // Calling an empty std::function would throw, so a job without a sink stops here.
  if (!progress) return;
  br::BackupProgress p;
  p.status = status;
  p.percent = percent;
  p.current_object = std::move(object);
  p.objects_total = objects_total;
  p.bytes_processed = bytes;
  p.elapsed_ms = elapsed;
  progress(p);
}

// With a known total, 50 lines of 200 give 25, and 250 of 200 are capped at 99 because a log can
// have more lines than objects. Without one, 10 lines give (1 - 1/4) * 99 = 74.25. 100 is left for
// the success report.
float restore_percent(std::uint64_t lines, std::uint64_t total) {
  double percent = 0;
  if (total > 0) {
    percent = std::min(static_cast<double>(lines) / static_cast<double>(total) * 100.0, 99.0);
  } else if (lines > 0) {
    percent = std::min((1.0 - 1.0 / (0.3 * static_cast<double>(lines) + 1.0)) * 99.0, 99.0);
  }
  return static_cast<float>(percent);
}

// A setting of 0 becomes one second; it does not turn the limit off.
std::chrono::milliseconds stall_limit(std::optional<std::uint32_t> seconds) {
  return std::chrono::seconds(std::max<std::uint32_t>(seconds.value_or(kDefaultStallSeconds), 1));
}

process_runner::ProcessOutput run_tool(const std::string& program, std::vector<std::string> args,
                                       std::map<std::string, std::string> env,
                                       std::function<void(const std::string&)> on_line, br::CancelFlag cancel,
                                       std::optional<std::chrono::milliseconds> time_limit,
                                       std::optional<std::string> input_file,
                                       std::optional<std::chrono::milliseconds> stall) {
  process_runner::RunRequest r;
  r.program = program;
  r.arguments = std::move(args);
  r.environment = std::move(env);
  r.on_stderr_line = std::move(on_line);
  r.cancel = std::move(cancel);
  r.time_limit = time_limit;
  r.input_file = std::move(input_file);
  r.stall_limit = stall;
  r.stall_name = fs::path(program).filename().string();
  return process_runner::run(r);
}

// Splits at the first separator, so with '|' the line "users|8192" adds 8192 under "users". Lines
// with no separator, or with anything but a plain number after it, are skipped without an error,
// which lets headings and notices pass.
void read_sizes(const std::string& output, char separator, ProgressTrackerSetup& setup) {
  for (const auto raw : lines(output)) {
    const auto line = trim(raw);
    const auto at = line.find(separator);
    if (line.empty() || at == std::string::npos) continue;
    const auto size = parse_size(trim(std::string_view(line).substr(at + 1)));
    if (!size) continue;
    setup.sizes[trim(std::string_view(line).substr(0, at))] = *size;
    setup.total += *size;
  }
}

process_runner::ProcessOutput run_dump(const std::string& program, const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& env, ProgressTrackerSetup setup,
                                       const br::ProgressSink& progress, const br::CancelFlag& cancel, int stdout_fd,
                                       int stdin_fd, std::optional<std::chrono::milliseconds> stall) {
  ProgressTracker tracker(std::move(setup));
  process_runner::RunRequest r;
  r.program = program;
  r.arguments = args;
  r.environment = env;
  // Captures the tracker and the sink by reference, so the callback is valid only while this call
  // runs.
  r.on_stderr_line = [&](const std::string& line) {
    auto p = tracker.record_line(line);
    if (progress) progress(p);
  };
  r.cancel = cancel;
  r.output_fd = stdout_fd;
  r.input_fd = stdin_fd;
  r.stall_limit = stall;
  r.stall_name = fs::path(program).filename().string();
  return process_runner::run(r);
}

// The caller owns the returned descriptor. It shares its file offset with `fd`, so reading or
// writing through one moves the other.
int duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    throw lib::AppError(lib::ErrorCode::BACKUP_001,
                        fmt::format("Cannot hand the backup file to the tool: {}", std::strerror(errno)));
  }
  return copy;
}

// Checks nothing itself: success is reported even when the size reads as 0, so the tool's exit and
// output must be checked before calling. Size and time are taken once, so the report and the
// result agree.
br::BackupResult finish(const br::ProgressSink& progress, const std::string& path, Clock::time_point started,
                        const std::string& tool_stderr, const char* done_text) {
  const auto elapsed = elapsed_ms(started);
  const auto size = size_or_zero(path);
  report(progress, br::BackupRunStatus::Success, 100, done_text, std::nullopt, size, elapsed);
  br::BackupResult r;
  r.success = true;
  r.output_path = path;
  r.file_size = size;
  r.duration_ms = elapsed;
  if (!tool_stderr.empty()) r.cli_output = tool_stderr;
  return r;
}

br::Json tool_status(CliManager& tools, const std::string& family, const std::string& tool,
                     std::optional<std::uint32_t> major, const std::vector<std::string>& required) {
  br::Json status = br::Json::object();
  status["databaseType"] = family;
  status["toolName"] = tool;
  try {
    const auto path = tools.resolve_tool(family, tool, major);
    status["path"] = path;
    if (auto version = tools.probe_version(path, tool)) status["version"] = *version;
    // Written last, so an AppError from finding the tool or probing it ends as not_found. A tool
    // whose version cannot be told is still found, without a version entry.
    status["status"] = "found";
  } catch (const lib::AppError&) {
    status["status"] = "not_found";
  }
  status["requiredTools"] = required;
  return status;
}

void RestoreLines::on_line(const std::string& line) {
  // Counted before the sink is looked at, so the count is right for a job without one. Empty lines
  // add nothing but are still reported.
  if (!line.empty()) count.fetch_add(1);
  if (progress == nullptr || !*progress) return;
  // Calls running at once may each see the other's line in this count.
  const auto n = count.load();
  br::BackupProgress p;
  p.status = br::BackupRunStatus::Running;
  p.percent = restore_percent(n, total);
  p.current_object = line;
  p.objects_completed = static_cast<std::uint32_t>(n);
  if (total > 0) p.objects_total = static_cast<std::uint32_t>(total);
  p.bytes_processed = size_or_zero(input_path);
  p.elapsed_ms = elapsed_ms(started);
  (*progress)(p);
}

}  // namespace quorvelin::providers::backup_restore::tool_job

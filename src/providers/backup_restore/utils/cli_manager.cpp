/*
 * Maps a family, a tool name and an optional major to an executable path, and reads a tool's
 * version from its output. resolve_tool answers from resolved_ or lets search walk the candidate
 * places, and stores successes alone, so a failed look-up is tried afresh next time.
 * set_custom_path writes custom_ without touching resolved_, so a caller must follow it with
 * invalidate or clear_resolved when that tool may already be resolved. probe_version chains
 * version_output and parse_tool_version and turns their AppError into an empty result.
 */
#include "providers/backup_restore/utils/cli_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/error/app_error.h"
#include "providers/backup_restore/utils/process_runner.h"

namespace quorvelin::providers::backup_restore {
namespace {

namespace fs = std::filesystem;
using lib::AppError;
using lib::ErrorCode;

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The first "digits.digits[.digits]" in the text.
std::optional<std::string> first_version(const std::string& line) {
  // The bounds check lives in here, so callers may probe one past the end and simply get false.
  // The cast keeps isdigit defined for bytes above 0x7f.
  auto digit = [&line](std::size_t i) { return i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); };
  for (std::size_t i = 0; i < line.size(); ++i) {
    // Starts only at the first digit of a run, so a number is never entered halfway. In "build
    // 2024 for 1.2" the run 2024 has no dot after it and is skipped whole, and 1.2 is returned.
    if (!digit(i) || (i > 0 && digit(i - 1))) continue;
    std::size_t j = i;
    while (digit(j)) ++j;
    if (j >= line.size() || line[j] != '.' || !digit(j + 1)) continue;
    std::size_t k = j + 1;
    while (digit(k)) ++k;
    if (k < line.size() && line[k] == '.' && digit(k + 1)) {
      ++k;
      while (digit(k)) ++k;
    }
    return line.substr(i, k - i);
  }
  return std::nullopt;
}

// The whole text must be a number: "+17" gives 17, while "16beta", "+" and an empty text give
// none.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps v below 2^32 before the next multiplication, so the 64-bit
    // sum cannot overflow however long the text is.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// Makes two passes over the lines: first those that name the tool or hold a marker, then all of
// them. For mongodump, "built 1.0" followed by "mongodump version: 100.9.5" gives 100.9.5, because
// the first line is unmarked.
std::optional<std::string> parse_tool_version(const std::string& output, const std::string& tool) {
  std::vector<std::string> markers;
  // The markers must be lower case, since they are looked up in a lowered copy of each line.
  if (tool == "pg_dump" || tool == "pg_restore" || tool == "psql") {
    markers = {"pg_dump", "pg_restore", "psql"};
  } else if (tool == "mysql" || tool == "mariadb" || tool == "mysqldump" || tool == "mariadb-dump") {
    markers = {"ver", "distrib"};
  } else {
    markers = {"version"};
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  // With <=, an empty output still yields one empty line. The last round sets start to size + 1,
  // which ends the loop.
  while (start <= output.size()) {
    auto nl = output.find('\n', start);
    if (nl == std::string::npos) nl = output.size();
    std::string line = output.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = nl + 1;
  }
  const std::string name = lower(tool);
  for (const auto& line : lines) {
    const std::string l = lower(line);
    bool marked = l.find(name) != std::string::npos;
    for (const auto& m : markers) marked = marked || l.find(m) != std::string::npos;
    if (!marked) continue;
    // A marked line without a version does not end the pass; the next marked line gets its turn.
    if (auto v = first_version(line)) return v;
  }
  for (const auto& line : lines) {
    if (auto v = first_version(line)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> versioned_folders(const std::string& dir, const std::string& family) {
  std::vector<std::pair<std::uint32_t, std::string>> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder that is absent or cannot be opened counts as holding no bundles.
  if (ec) return {};
  const std::string prefix = family + "-";
  for (const auto& entry : it) {
    std::error_code e;
    // A plain file named like a bundle, such as "postgresql-18", is passed over here.
    if (!entry.is_directory(e) || e) continue;
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    if (auto major = parse_u32(std::string_view(name).substr(prefix.size()))) {
      found.emplace_back(*major, entry.path().string());
    }
  }
  // Majors are compared as numbers, so 10 comes before 9, which text order would reverse. The
  // stable sort keeps the listing order for equal majors such as "-17" and "-+17".
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

CliManager::CliManager(CliManagerOptions options) : options_(std::move(options)) {}

std::string CliManager::tools_dir() const { return (fs::path(options_.base_dir) / "tools").string(); }

// Replaces any earlier path for the pair. Whether the file exists is tested in search, so a path
// may be stored before its program is there.
void CliManager::set_custom_path(const std::string& family, const std::string& tool, const std::string& path) {
  std::unique_lock lock(custom_mutex_);
  custom_[family + ":" + tool] = path;
}

// Returns a copy made under the lock, so the caller can walk it while other threads store paths.
std::map<std::string, std::string> CliManager::custom_paths() const {
  std::shared_lock lock(custom_mutex_);
  return custom_;
}

void CliManager::invalidate(const std::string& family, const std::string& tool) {
  std::unique_lock lock(resolved_mutex_);
  const std::string exact = family + ":" + tool;
  const std::string head = family + ":";
  const std::string tail = ":" + tool;
  for (auto it = resolved_.begin(); it != resolved_.end();) {
    const auto& k = it->first;
    // The length test must come first. It stops head and tail from sharing one colon
    // ("mysql:mysqldump" has 15 characters, head and tail together 16) and keeps the subtraction
    // below from wrapping on short keys.
    const bool versioned = k.size() >= head.size() + tail.size() && k.rfind(head, 0) == 0 &&
                           k.compare(k.size() - tail.size(), tail.size(), tail) == 0;
    it = (k == exact || versioned) ? resolved_.erase(it) : std::next(it);
  }
}

void CliManager::clear_resolved() {
  std::unique_lock lock(resolved_mutex_);
  resolved_.clear();
}

// Runs the which program and returns the first line it prints. A timeout, a non-zero exit, blank
// output or a failed start all come back as none, so search can go on to the system folders.
std::optional<std::string> CliManager::which(const std::string& tool) const {
  process_runner::RunRequest r;
  r.program = options_.which_program;
  r.arguments = {tool};
  r.time_limit = options_.child_limit;
  try {
    const auto out = process_runner::run(r);
    if (out.timed_out || out.exit_code != 0) return std::nullopt;
    std::string text = out.stdout_text;
    const auto b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::nullopt;
    text = text.substr(b);
    // Without a newline find gives npos, and substr then keeps the whole text.
    text = text.substr(0, text.find('\n'));
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    if (text.empty()) return std::nullopt;
    return text;
  } catch (const AppError&) {
    return std::nullopt;
  }
}

std::optional<std::string> CliManager::search(const std::string& family, const std::string& tool,
                                              std::optional<std::uint32_t> major) const {
  {
    // The shared lock ends with this block, before the folder listings and the child run below.
    std::shared_lock lock(custom_mutex_);
    auto it = custom_.find(family + ":" + tool);
    // A custom path that does not exist falls through to the other places instead of failing the
    // look-up.
    if (it != custom_.end() && exists(it->second)) return it->second;
  }
  const fs::path tools = tools_dir();
  if (major) {
    const auto candidate = (tools / fmt::format("{}-{}", family, *major) / tool).string();
    if (exists(candidate)) return candidate;
  }
  if (const auto candidate = (tools / tool).string(); exists(candidate)) return candidate;
  // Other majors' bundles are considered only when no major was asked for. A newer bundle that
  // lacks the tool is skipped in favour of the next one.
  if (!major) {
    for (const auto& dir : versioned_folders(tools.string(), family)) {
      if (const auto candidate = (fs::path(dir) / tool).string(); exists(candidate)) return candidate;
    }
  }
  // Debian's /usr/bin/pg_dump is a wrapper that picks a version of its own; the
  // versioned folders hold the real programs.
  if (family == "postgresql") {
    if (major) {
      const auto candidate = (fs::path(options_.postgres_root) / std::to_string(*major) / "bin" / tool).string();
      if (exists(candidate)) return candidate;
    } else {
      std::vector<std::pair<std::uint32_t, std::string>> majors;
      std::error_code ec;
      // With ec, a root that cannot be opened gives an end iterator and the loop does nothing.
      // Folder names here are bare numbers such as "15"; others are ignored.
      for (const auto& entry : fs::directory_iterator(options_.postgres_root, ec)) {
        if (auto n = parse_u32(entry.path().filename().string())) majors.emplace_back(*n, entry.path().string());
      }
      std::sort(majors.begin(), majors.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      for (const auto& [n, dir] : majors) {
        if (const auto candidate = (fs::path(dir) / "bin" / tool).string(); exists(candidate)) return candidate;
      }
    }
  }
  if (auto found = which(tool)) return found;
  for (const auto& dir : options_.system_dirs) {
    if (const auto candidate = (fs::path(dir) / tool).string(); exists(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string CliManager::resolve_tool(const std::string& family, const std::string& tool,
                                     std::optional<std::uint32_t> major) {
  // invalidate matches on this key shape, so the two must change together: "postgresql:15:pg_dump"
  // with a major, "postgresql:pg_dump" without.
  const std::string key = major ? fmt::format("{}:{}:{}", family, *major, tool) : fmt::format("{}:{}", family, tool);
  {
    std::shared_lock lock(resolved_mutex_);
    if (auto it = resolved_.find(key); it != resolved_.end()) return it->second;
  }
  // No lock is held during the search, so two threads may both search for one key; the later one
  // overwrites the entry.
  auto found = search(family, tool, major);
  if (!found) throw AppError(ErrorCode::BACKUP_003, fmt::format("CLI tool '{}' not found for {}", tool, family));
  std::unique_lock lock(resolved_mutex_);
  resolved_[key] = *found;
  return *found;
}

std::string CliManager::version_output(const std::string& path, const std::string& tool) const {
  process_runner::RunRequest r;
  r.program = path;
  r.arguments = {"--version"};
  r.time_limit = options_.child_limit;
  process_runner::ProcessOutput out;
  try {
    out = process_runner::run(r);
  } catch (const AppError& e) {
    // Keeps just the part after the last ": " so the new message does not nest the runner's own
    // prefix; without such a separator the message is used whole.
    const auto colon = e.message().rfind(": ");
    throw AppError(ErrorCode::BACKUP_003,
                   fmt::format("Failed to run '{}': {}", tool,
                               colon == std::string::npos ? e.message() : e.message().substr(colon + 2)));
  }
  if (out.timed_out) {
    throw AppError(ErrorCode::BACKUP_003,
                   fmt::format("Failed to run '{}': timed out after {} s", tool,
                               std::chrono::duration_cast<std::chrono::seconds>(options_.child_limit).count()));
  }
  // The exit code is not looked at, and standard error is included because a tool may print its
  // version there.
  return out.stdout_text + out.stderr_text;
}

std::optional<std::string> CliManager::probe_version(const std::string& path, const std::string& tool) const {
  try {
    return parse_tool_version(version_output(path, tool), tool);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

}  // namespace quorvelin::providers::backup_restore

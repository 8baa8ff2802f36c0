// Finds the engines' command-line tools and reads their versions. A look-up
// tries, in order: the cache, the user's custom path for the engine, our tools
// folder (a bundle for the server's major, the folder itself, then the newest
// bundle), Debian's versioned PostgreSQL folders, `which`, and the usual system
// folders. Every child run here (`which`, `--version`) is killed after 10 s, so
// a custom path to a program that never exits cannot hang a check.
//
// Thread safety: every member may be called from any thread; the two maps sit
// behind their own locks, never held across a child run or a folder listing.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace quorvelin::providers::backup_restore {

struct CliManagerOptions {
  /// The tools folder is its "tools" subfolder.
  std::string base_dir;
  std::string which_program = "which";
  std::vector<std::string> system_dirs = {"/usr/local/bin", "/usr/bin"};
  /// Debian's per-major PostgreSQL folders ({} is the major).
  std::string postgres_root = "/usr/lib/postgresql";
  std::chrono::milliseconds child_limit = std::chrono::seconds(10);
};

class CliManager {
 public:
  explicit CliManager(CliManagerOptions options);

  /// The executable's path; BACKUP_003 "CLI tool '{}' not found for {}".
  std::string resolve_tool(const std::string& family, const std::string& tool,
                           std::optional<std::uint32_t> server_major);
  void set_custom_path(const std::string& family, const std::string& tool, const std::string& path);
  /// Drops "family:tool" and every "family:<major>:tool".
  void invalidate(const std::string& family, const std::string& tool);
  void clear_resolved();
  /// Every stored custom path by its "family:tool" key.
  std::map<std::string, std::string> custom_paths() const;

  /// The version the tool prints for "--version"; none when it cannot run, says
  /// nothing readable or outlives the limit.
  std::optional<std::string> probe_version(const std::string& path, const std::string& tool) const;
  /// What "--version" printed, standard output then standard error; throws
  /// BACKUP_003 "Failed to run '{}': {}" (also "timed out after 10 s").
  std::string version_output(const std::string& path, const std::string& tool) const;

  std::string tools_dir() const;
  const CliManagerOptions& options() const { return options_; }

 private:
  std::optional<std::string> search(const std::string& family, const std::string& tool,
                                    std::optional<std::uint32_t> server_major) const;
  std::optional<std::string> which(const std::string& tool) const;

  CliManagerOptions options_;
  mutable std::shared_mutex resolved_mutex_;
  std::map<std::string, std::string> resolved_;
  mutable std::shared_mutex custom_mutex_;
  std::map<std::string, std::string> custom_;
};

/// The first "N.N" or "N.N.N" on a line naming the tool (or its marker words:
/// "Ver"/"Distrib" for the MySQL tools, "version" for others), else anywhere.
std::optional<std::string> parse_tool_version(const std::string& output, const std::string& tool);

/// Folders "{family}-{N}" (an optional "+" before the digits) in `dir`, newest first.
std::vector<std::string> versioned_folders(const std::string& dir, const std::string& family);

}  // namespace quorvelin::providers::backup_restore

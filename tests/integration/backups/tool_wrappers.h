// Wrappers standing in a backup client's tools folder: each logs its argument
// list, the password and TLS variables it was given and its pid, then execs the
// real tool (or runs a script of its own), so a test sees exactly what a client
// handed to a real tool.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error/app_error.h"
#include "domain/backup_restore/ports.h"
#include "providers/backup_restore/utils/cli_manager.h"
#include "support/backup_files.h"
#include "support/test_env.h"

namespace quorvelin::testing {

struct ToolCall {
  std::string tool;
  int pid = 0;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

class ToolWrappers {
 public:
  ToolWrappers();
  /// tools/<name> logging its call, then exec'ing `real` with the same arguments.
  void wrap(const std::string& name, const std::string& real);
  /// tools/<name> logging its call, then running this shell body.
  void fake(const std::string& name, const std::string& body);
  std::vector<ToolCall> calls() const;
  std::vector<ToolCall> calls_of(const std::string& tool) const;
  std::shared_ptr<providers::backup_restore::CliManager> manager() const { return manager_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  std::string prologue(const std::string& name) const;
  TempDir dir_;
  std::shared_ptr<providers::backup_restore::CliManager> manager_;
};

/// Every progress report of a job, kept for the test to read after it.
struct ProgressLog {
  std::shared_ptr<std::vector<domain::backup_restore::BackupProgress>> reports =
      std::make_shared<std::vector<domain::backup_restore::BackupProgress>>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  domain::backup_restore::ProgressSink sink() const;
  std::vector<domain::backup_restore::BackupProgress> all() const;
};

/// "CODE message" of the AppError the call throws, or "(no error)".
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const lib::AppError& e) {
    return e.code() + " " + e.message();
  }
  return "(no error)";
}

/// True once /proc no longer shows the process (waits up to 5 s).
bool process_gone(int pid);

inline ToolWrappers::ToolWrappers() {
  providers::backup_restore::CliManagerOptions options;
  options.base_dir = dir_.path().string();
  // Nothing outside the tools folder: a tool the test did not place is missing.
  options.which_program = "/nonexistent/which";
  options.system_dirs = {};
  options.postgres_root = "/nonexistent";
  manager_ = std::make_shared<providers::backup_restore::CliManager>(options);
  std::filesystem::create_directories(dir_.path() / "tools");
}

inline std::string ToolWrappers::prologue(const std::string& name) const {
  const auto log = (dir_.path() / "calls.log").string();
  return "{ echo \"=== " + name + " $$\"; for a in \"$@\"; do printf 'arg %s\\n' \"$a\"; done; "
         "env | grep -E '^(PGPASSWORD|PGSSL[A-Z]*|MYSQL_PWD)=' | sort | sed 's/^/env /'; } >> '" + log + "'\n";
}

inline void ToolWrappers::wrap(const std::string& name, const std::string& real) {
  write_script(dir_.path() / "tools" / name, prologue(name) + "exec '" + real + "' \"$@\"");
}

inline void ToolWrappers::fake(const std::string& name, const std::string& body) {
  write_script(dir_.path() / "tools" / name, prologue(name) + body);
}

inline std::vector<ToolCall> ToolWrappers::calls() const {
  std::vector<ToolCall> out;
  std::ifstream in(dir_.path() / "calls.log");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("=== ", 0) == 0) {
      std::istringstream head(line.substr(4));
      ToolCall call;
      head >> call.tool >> call.pid;
      out.push_back(call);
    } else if (!out.empty() && line.rfind("arg ", 0) == 0) {
      out.back().args.push_back(line.substr(4));
    } else if (!out.empty() && line.rfind("env ", 0) == 0) {
      const auto eq = line.find('=');
      out.back().env[line.substr(4, eq - 4)] = line.substr(eq + 1);
    }
  }
  return out;
}

inline std::vector<ToolCall> ToolWrappers::calls_of(const std::string& tool) const {
  std::vector<ToolCall> out;
  for (auto& c : calls()) {
    if (c.tool == tool) out.push_back(c);
  }
  return out;
}

inline domain::backup_restore::ProgressSink ProgressLog::sink() const {
  auto reports_ = reports;
  auto mutex_ = mutex;
  return [reports_, mutex_](const domain::backup_restore::BackupProgress& p) {
    std::lock_guard lock(*mutex_);
    reports_->push_back(p);
  };
}

inline std::vector<domain::backup_restore::BackupProgress> ProgressLog::all() const {
  std::lock_guard lock(*mutex);
  return *reports;
}

inline bool process_gone(int pid) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // A zombie has left its work; only its parent's wait is missing.
    if (!stat || text.find(") Z ") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace quorvelin::testing

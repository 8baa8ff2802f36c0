// A child program for whole-process tests: environment overrides, standard input
// from a text, standard output and error captured in files, optional closing of
// the standard descriptors, signals and a bounded wait.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvelin::testing {

struct ChildOptions {
  std::vector<std::string> argv{};
  /// Added to (or replacing in) the test's environment; an empty value removes the variable.
  std::map<std::string, std::string> env{};
  std::string stdin_text{};
  /// Start with descriptors 0, 1 and 2 closed.
  bool close_std = false;
  std::filesystem::path work_dir{};
};

class ChildProcess {
 public:
  /// Starts the program; output goes to files in `scratch`.
  ChildProcess(ChildOptions options, const std::filesystem::path& scratch);
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  /// The wait status, or nothing when the child is still running after `limit`.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_, err_;
};

/// Runs to completion (at most `limit`) and returns the child's standard output.
struct ChildResult {
  int status = -1;
  std::string out, err;
};
ChildResult run_child(ChildOptions options, const std::filesystem::path& scratch,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace quorvelin::testing

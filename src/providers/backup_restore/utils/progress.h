// Progress of a dump tool read from its log: each standard-error line that marks
// one more dumped object counts it, and weighs it by the estimated size of the
// object it names; the output's size on disk goes with every report.
//
// Thread safety: the counters are atomic; everything else is fixed at construction.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "domain/backup_restore/ports.h"

namespace quorvelin::providers::backup_restore {

enum class NameRule : std::uint8_t { DoubleQuoted, Backticked, AfterPrefix };

struct ProgressTrackerSetup {
  NameRule rule = NameRule::DoubleQuoted;
  /// The prefix of the AfterPrefix rule ("done dumping ").
  std::string prefix;
  std::string output_path;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::string marker;
  std::unordered_map<std::string, std::uint64_t> sizes;
  /// 0: unknown.
  std::uint64_t total = 0;
  std::uint32_t objects_total = 0;
  bool output_is_directory = false;
};

class ProgressTracker {
 public:
  explicit ProgressTracker(ProgressTrackerSetup setup) : s_(std::move(setup)) {}

  /// The report of one log line (status running, the line as currentObject).
  domain::backup_restore::BackupProgress record_line(const std::string& line);

 private:
  std::optional<std::string> object_name(const std::string& line) const;
  std::uint64_t output_bytes() const;

  ProgressTrackerSetup s_;
  std::atomic<std::uint64_t> processed_{0};
  std::atomic<std::uint64_t> done_{0};
};

}  // namespace quorvelin::providers::backup_restore

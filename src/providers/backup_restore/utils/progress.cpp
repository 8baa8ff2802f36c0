/*
 * Turns each log line of a dump tool into a progress report. A line holding the marker raises the
 * object count and, when a total estimate exists, adds the size listed for the object it names;
 * other lines repeat the current figures. The percentage then comes from the weighed sizes or,
 * without a total, from the count alone, and stays at or below 99. The two counters are separate
 * atomics, so with concurrent callers a report may show an object's count before its size.
 */
#include "providers/backup_restore/utils/progress.h"

#include <algorithm>
#include <cwctype>
#include <filesystem>

namespace quorvelin::providers::backup_restore {
namespace {

namespace fs = std::filesystem;

// Takes the text between the first two quotes; a single quote gives none, and two adjacent ones
// give an empty name.
std::optional<std::string> between(const std::string& line, char quote) {
  const auto a = line.find(quote);
  if (a == std::string::npos) return std::nullopt;
  const auto b = line.find(quote, a + 1);
  if (b == std::string::npos) return std::nullopt;
  return line.substr(a + 1, b - a - 1);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<std::string> ProgressTracker::object_name(const std::string& line) const {
  switch (s_.rule) {
    case NameRule::DoubleQuoted: return between(line, '"');
    case NameRule::Backticked: {
      if (auto name = between(line, '`')) return name;
      // mariadb-dump 10.11 writes the name bare: "... for table sbtest1...".
      const auto at = line.find(s_.marker);
      if (at == std::string::npos) return std::nullopt;
      std::string rest = line.substr(at + s_.marker.size());
      // The space is required so that a longer word does not match: "tablexyz" after a marker
      // ending in "table" names nothing. Spaces inside the name are kept.
      if (rest.empty() || rest.front() != ' ') return std::nullopt;
      rest.erase(0, 1);
      if (rest.ends_with("...")) rest.resize(rest.size() - 3);
      if (rest.empty()) return std::nullopt;
      return rest;
    }
    case NameRule::AfterPrefix: {
      const auto at = line.find(s_.prefix);
      if (at == std::string::npos) return std::nullopt;
      std::string rest = line.substr(at + s_.prefix.size());
      const auto b = std::find_if_not(rest.begin(), rest.end(), is_space);
      const auto e = std::find_if(b, rest.end(), is_space);
      const std::string word(b, e);
      const auto dot = word.find('.');
      if (word.empty() || dot == std::string::npos) return std::nullopt;
      // Cuts at the first dot only, so "mydb.system.views" gives "system.views".
      return word.substr(dot + 1);
    }
  }
  return std::nullopt;
}

std::uint64_t ProgressTracker::output_bytes() const {
  std::error_code ec;
  // An output announced as a directory may still be a single file, which is then measured
  // directly. A missing output counts as 0 bytes.
  if (!s_.output_is_directory || fs::is_regular_file(s_.output_path, ec)) {
    const auto n = fs::file_size(s_.output_path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(n);
  }
  std::uint64_t sum = 0;
  for (const auto& entry : fs::directory_iterator(s_.output_path, ec)) {
    std::error_code e;
    // Symlinks are tested first because is_regular_file() follows them. Subdirectories are
    // skipped, not descended into.
    if (entry.is_symlink(e) || !entry.is_regular_file(e)) continue;
    const auto n = entry.file_size(e);
    if (!e) sum += n;
  }
  return sum;
}

domain::backup_restore::BackupProgress ProgressTracker::record_line(const std::string& line) {
  if (line.find(s_.marker) != std::string::npos) {
    done_.fetch_add(1);
    if (s_.total > 0) {
      if (auto name = object_name(line)) {
        // A name without an estimate still counts as an object but adds no weight.
        if (auto it = s_.sizes.find(*name); it != s_.sizes.end()) processed_.fetch_add(it->second);
      }
    }
  }
  const auto done = static_cast<std::uint32_t>(done_.load());
  double percent = 0;
  if (s_.total > 0) {
    // Starts at 5 and spreads the sizes over 94 points: 300 of 400 gives 0.75 * 94 + 5 = 75.5. The
    // cap matters when more than the estimate is processed.
    percent = std::min(99.0, static_cast<double>(processed_.load()) / static_cast<double>(s_.total) * 94.0 + 5.0);
  } else if (done > 0) {
    // Rises ever more slowly towards 99, as the number of objects is not used: one object gives (1
    // - 1/1.3) * 99 = 22.8, two give 37.1.
    percent = std::min(99.0, (1.0 - 1.0 / (0.3 * done + 1.0)) * 99.0);
  }
  domain::backup_restore::BackupProgress p;
  p.percent = static_cast<float>(percent);
  p.current_object = line;
  p.objects_completed = done;
  if (s_.objects_total > 0) p.objects_total = s_.objects_total;
  p.bytes_processed = output_bytes();
  p.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - s_.started).count());
  return p;
}

}  // namespace quorvelin::providers::backup_restore

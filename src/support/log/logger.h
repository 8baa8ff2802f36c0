// Logging: one process-wide log, written through spdlog, in which every text is
// passed through redact::redact_secrets before it reaches any output.
//
//   inline const log::Logger kLog{"quorvelin::services::backup"};
//   kLog.info("backup {} finished in {} ms", id, ms);
//
// Line format: "{UTC time, ms} {level} {target}: {span chain}: {message}", e.g.
//   2026-01-05T10:00:00.123Z debug quorvelin::services::connections: test{db_type=PostgreSQL}: connected
// where {level} is trace, debug, info, warning or error, and the span chain (see
// span.h) is left out when no span is open on the thread.
// Redaction happens in the one sink in front of every output, so the spdlog default
// logger (which this module replaces) and every Logger are covered alike.
//
// Output goes to standard error until log_to_file or log_to_sink is called; the level
// starts at info.
//
// Thread safety: every function and Logger may be used from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace spdlog::sinks {
class sink;
}

namespace quorvelin::support::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

void set_level(Level level);
Level level();
/// "trace", "debug", "info", "warn" (or "warning"), "error", "off"; any letter case.
std::optional<Level> parse_level(std::string_view text);

/// Writes to standard error (the default).
void log_to_stderr();
/// Appends to the file, created owner-only (0600) when missing. Throws
/// lib::AppError SYS_001 when it cannot be opened; the current output stays then.
void log_to_file(const std::filesystem::path& path);
/// Writes to a sink of the caller's (tests, embedding); texts still pass redaction.
void log_to_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void flush();

/// A named source of log lines: the target is the module path shown on each line.
class Logger {
 public:
  explicit constexpr Logger(std::string_view target) noexcept : target_(target) {}

  std::string_view target() const noexcept { return target_; }
  bool enabled(Level at) const;

  /// At a level chosen at run time.
  template <class... Args>
  void log(Level at, fmt::format_string<Args...> format, Args&&... args) const {
    emit(at, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void trace(fmt::format_string<Args...> format, Args&&... args) const {
    emit(Level::Trace, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void debug(fmt::format_string<Args...> format, Args&&... args) const {
    emit(Level::Debug, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void info(fmt::format_string<Args...> format, Args&&... args) const {
    emit(Level::Info, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void warn(fmt::format_string<Args...> format, Args&&... args) const {
    emit(Level::Warn, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void error(fmt::format_string<Args...> format, Args&&... args) const {
    emit(Level::Error, format, std::forward<Args>(args)...);
  }

 private:
  template <class... Args>
  void emit(Level at, fmt::format_string<Args...> format, Args&&... args) const {
    if (!enabled(at)) return;
    write(at, fmt::format(format, std::forward<Args>(args)...));
  }
  void write(Level at, std::string_view message) const;

  std::string_view target_;
};

}  // namespace quorvelin::support::log

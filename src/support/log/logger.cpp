#include "support/log/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "base/error/app_error.h"
#include "support/log/span.h"
#include "support/redact.h"

namespace quorvelin::support::log {
namespace {

constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%eZ %l %v";

// Stands in front of the real output: the payload is redacted before any sink sees it.
class RedactingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RedactingSink(std::shared_ptr<spdlog::sinks::sink> output) : output_(std::move(output)) {
    apply_pattern();
  }

  void replace_output(std::shared_ptr<spdlog::sinks::sink> output) {
    std::scoped_lock lock(mutex_);
    if (output_) output_->flush();
    output_ = std::move(output);
    apply_pattern();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string redacted = redact::redact_secrets(std::string_view(msg.payload.data(), msg.payload.size()));
    spdlog::details::log_msg copy(msg);
    copy.payload = spdlog::string_view_t(redacted.data(), redacted.size());
    output_->log(copy);
  }
  void flush_() override { output_->flush(); }
  // The pattern is fixed; the output sink formats with it.
  void set_pattern_(const std::string&) override {}
  void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}

 private:
  void apply_pattern() {
    output_->set_formatter(
        std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::utc, std::string("\n")));
  }

  std::shared_ptr<spdlog::sinks::sink> output_;
};

struct Core {
  std::shared_ptr<RedactingSink> sink;
  std::shared_ptr<spdlog::logger> logger;
};

Core make_core() {
  auto sink = std::make_shared<RedactingSink>(std::make_shared<spdlog::sinks::stderr_sink_st>());
  auto logger = std::make_shared<spdlog::logger>("quorvelin", sink);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::trace);
  // Anything logged through spdlog's default logger goes the same redacted way.
  spdlog::set_default_logger(logger);
  return Core{sink, logger};
}

// Never destroyed: objects torn down at exit may still log.
Core& core() {
  static Core* instance = new Core(make_core());
  return *instance;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Creates the file owner-only, refusing to follow a link, before spdlog appends to it.
void create_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw lib::AppError::from_io_error(std::error_code(errno, std::generic_category()), lib::ErrorCode::SYS_001)
        .with_context("path", path.string());
  }
  ::close(fd);
}

}  // namespace

void set_level(Level level) { core().logger->set_level(to_spdlog(level)); }

Level level() {
  switch (core().logger->level()) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::err:
    case spdlog::level::critical: return Level::Error;
    default: return Level::Off;
  }
}

std::optional<Level> parse_level(std::string_view text) {
  const std::string lower = lower_ascii(text);
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "off") return Level::Off;
  return std::nullopt;
}

void log_to_stderr() { core().sink->replace_output(std::make_shared<spdlog::sinks::stderr_sink_st>()); }

void log_to_file(const std::filesystem::path& path) {
  create_private_file(path);
  std::shared_ptr<spdlog::sinks::sink> file;
  try {
    file = std::make_shared<spdlog::sinks::basic_file_sink_st>(path.string(), false);
  } catch (const spdlog::spdlog_ex& error) {
    throw lib::AppError::from_io_error(error.what(), lib::ErrorCode::SYS_001).with_context("path", path.string());
  }
  core().sink->replace_output(std::move(file));
}

void log_to_sink(std::shared_ptr<spdlog::sinks::sink> sink) { core().sink->replace_output(std::move(sink)); }

void flush() { core().logger->flush(); }

bool Logger::enabled(Level at) const { return at != Level::Off && core().logger->should_log(to_spdlog(at)); }

void Logger::write(Level at, std::string_view message) const {
  const std::string chain = Span::current_chain();
  if (chain.empty()) {
    core().logger->log(to_spdlog(at), "{}: {}", target_, message);
  } else {
    core().logger->log(to_spdlog(at), "{}: {}: {}", target_, chain, message);
  }
}

}  // namespace quorvelin::support::log

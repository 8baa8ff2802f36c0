// AppEvent: the named events the core sends to the page outside any command's
// answer, and AppEventSink, the interface they are sent through.
//
// The sink is shared by every task and may be called from any thread at once;
// sending never fails the operation that sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/events/connection_status.h"
#include "domain/events/timestamp.h"

namespace quorvelin::domain {

enum class ExecutionStatementType : std::uint8_t { Query, Update, Ddl, Transaction, Other };
std::string_view execution_statement_type_name(ExecutionStatementType t);

struct ExecutionLogEntry {
  std::string id;
  std::string connection_id;
  std::optional<std::string> tab_id;
  std::string statement;
  ExecutionStatementType statement_type = ExecutionStatementType::Other;
  std::optional<std::string> database;
  bool is_error = false;
  std::optional<std::uint64_t> execution_time_ms;
  std::optional<std::uint64_t> row_count;
  std::optional<std::uint64_t> rows_affected;
  std::optional<std::string> error_message;
  UtcTime timestamp{};

  /// Always the twelve keys; missing values as null.
  nlohmann::ordered_json to_json() const;
};

struct PubSubMessage {
  std::string subscription_id;
  std::string connection_id;
  std::optional<std::string> channel;
  std::optional<std::string> pattern;
  std::optional<std::string> payload;
  bool closed = false;
  std::optional<std::string> error;
  UtcTime timestamp{};

  nlohmann::ordered_json to_json() const;
};

/// Progress of a native driver download.
struct DriverDownloadProgress {
  std::string engine;
  std::int32_t major = 0;
  /// "downloading", "extracting", "installing", "done".
  std::string phase;
  float percent = 0;
  std::optional<std::uint64_t> bytes_downloaded;
  std::optional<std::uint64_t> bytes_total;
  std::string message;

  /// The two byte counts only when set.
  nlohmann::ordered_json to_json() const;
  bool operator==(const DriverDownloadProgress&) const = default;
};

struct AppEvent {
  struct ConnectionStatus { ConnectionStatusSnapshot status; };
  struct ExecutionLog { ExecutionLogEntry entry; };
  struct HistoryUpdated {};
  struct PubSub { std::vector<PubSubMessage> messages; };
  struct DriverDownload { DriverDownloadProgress progress; };

  std::variant<ConnectionStatus, ExecutionLog, HistoryUpdated, PubSub, DriverDownload> body;

  /// "conn://status", "execution-log", "history-updated", "redis://pubsub",
  /// "driver://download-progress".
  std::string_view name() const;
  nlohmann::ordered_json payload() const;
};

class AppEventSink {
 public:
  virtual ~AppEventSink() = default;
  /// Sends the event to every window and in-process listener; true when delivered.
  virtual bool emit_event(AppEvent event) {
    const std::string name(event.name());
    return emit(name, event.payload());
  }
  virtual bool emit(std::string_view name, const nlohmann::ordered_json& payload) = 0;
  /// Only to the window with that label.
  virtual bool emit_to(std::string_view target, std::string_view name, const nlohmann::ordered_json& payload) = 0;
};

/// The sink with a closed marker: producers that use it send nothing once closed.
class EventHandle {
 public:
  explicit EventHandle(std::shared_ptr<AppEventSink> sink) : sink_(std::move(sink)) {}
  void close() { closed_.store(true, std::memory_order_release); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  /// False when closed or undelivered.
  bool send(AppEvent event) {
    if (closed() || !sink_) return false;
    return sink_->emit_event(std::move(event));
  }
  const std::shared_ptr<AppEventSink>& sink() const { return sink_; }

 private:
  std::shared_ptr<AppEventSink> sink_;
  std::atomic<bool> closed_{false};
};

}  // namespace quorvelin::domain

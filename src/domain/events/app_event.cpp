#include "domain/events/app_event.h"

#include <array>

namespace quorvelin::domain {
namespace {

template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

std::string_view execution_statement_type_name(ExecutionStatementType t) {
  static constexpr std::array<std::string_view, 5> kNames{"QUERY", "UPDATE", "DDL", "TRANSACTION", "OTHER"};
  return kNames[static_cast<std::size_t>(t)];
}

nlohmann::ordered_json ExecutionLogEntry::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  out["connectionId"] = connection_id;
  out["tabId"] = or_null(tab_id);
  out["statement"] = statement;
  out["statementType"] = execution_statement_type_name(statement_type);
  out["database"] = or_null(database);
  out["isError"] = is_error;
  out["executionTimeMs"] = or_null(execution_time_ms);
  out["rowCount"] = or_null(row_count);
  out["rowsAffected"] = or_null(rows_affected);
  out["errorMessage"] = or_null(error_message);
  out["timestamp"] = rfc3339_utc(timestamp);
  return out;
}

nlohmann::ordered_json PubSubMessage::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["subscriptionId"] = subscription_id;
  out["connectionId"] = connection_id;
  out["channel"] = or_null(channel);
  out["pattern"] = or_null(pattern);
  out["payload"] = or_null(payload);
  out["closed"] = closed;
  out["error"] = or_null(error);
  out["timestamp"] = rfc3339_utc(timestamp);
  return out;
}

nlohmann::ordered_json DriverDownloadProgress::to_json() const {
  nlohmann::ordered_json out;
  out["engine"] = engine;
  out["major"] = major;
  out["phase"] = phase;
  out["percent"] = percent;
  if (bytes_downloaded) out["bytesDownloaded"] = *bytes_downloaded;
  if (bytes_total) out["bytesTotal"] = *bytes_total;
  out["message"] = message;
  return out;
}

std::string_view AppEvent::name() const {
  return std::visit(Overloaded{[](const ConnectionStatus&) { return std::string_view("conn://status"); },
                               [](const ExecutionLog&) { return std::string_view("execution-log"); },
                               [](const HistoryUpdated&) { return std::string_view("history-updated"); },
                               [](const PubSub&) { return std::string_view("redis://pubsub"); },
                               [](const DriverDownload&) { return std::string_view("driver://download-progress"); }},
                    body);
}

nlohmann::ordered_json AppEvent::payload() const {
  return std::visit(Overloaded{[](const ConnectionStatus& e) { return e.status.to_json(); },
                               [](const ExecutionLog& e) { return e.entry.to_json(); },
                               [](const HistoryUpdated&) { return nlohmann::ordered_json(nullptr); },
                               [](const PubSub& e) {
                                 auto list = nlohmann::ordered_json::array();
                                 for (const auto& m : e.messages) list.push_back(m.to_json());
                                 return list;
                               },
                               [](const DriverDownload& e) { return e.progress.to_json(); }},
                    body);
}

}  // namespace quorvelin::domain

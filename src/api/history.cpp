// The history_ commands: the record of statements run, per connection.
#include <memory>

#include "api/list_text.h"
#include "base/dispatcher/command_table.h"
#include "base/dispatcher/invocation.h"
#include "base/error/app_error.h"
#include "services/database/execution_log.h"
#include "services/history/service.h"
#include "state/services.h"

namespace quorvelin::api {
namespace {

// `entry` of history_add_entry; "database" is required but not kept.
struct HistoryCreateRequest {
  std::string connection_id;
  std::string database;
  std::string query;
  // When missing, the duration is stored as 0, while a missing row count or error stays empty in
  // the record.
  std::optional<std::int64_t> execution_time;
  std::optional<std::int64_t> row_count;
  // Stands when the member is left out. An explicit null is not the same and is refused in
  // decoding.
  services::history::HistoryStatus status = services::history::HistoryStatus::Success;
  std::optional<std::string> error;
};

}  // namespace
}  // namespace quorvelin::api

namespace quorvelin::support::json {

// The names carry no enumerators, so they pair with HistoryStatus by position. Their order has to
// follow the enum, and a new status needs its name in the same place.
template <>
struct EnumWireNames<services::history::HistoryStatus> {
  static constexpr std::array<std::string_view, 4> kNames{"success", "error", "cancelled", "timeout"};
};
template <>
struct Decode<api::HistoryCreateRequest> {
  static api::HistoryCreateRequest decode(const Node& node) {
    api::HistoryCreateRequest r;
    Record("HistoryCreateRequest")
        .required("connectionId", r.connection_id)
        .required("database", r.database)
        .required("query", r.query)
        .optional("executionTime", r.execution_time)
        .optional("rowCount", r.row_count)
        .defaulted("status", r.status)
        .optional("error", r.error)
        .decode(node);
    return r;
  }
};

}  // namespace quorvelin::support::json

namespace quorvelin::api {
namespace {

using lib::AppError;
using lib::ErrorCode;
using lib::Invocation;
using lib::Json;
using services::history::HistoryRecord;
using services::history::HistoryService;

// A new service object is made for each call over the shared storage, so nothing may be kept in it
// between commands.
HistoryService service_of(Invocation& call) { return HistoryService(call.services().storage); }

// A negative count has no meaning; refused before the store is touched.
std::uint64_t count_arg(Invocation& call, std::string_view key, std::int32_t fallback) {
  // Decoding as a 32-bit integer already refuses 2147483648. The sign has to be checked before the
  // cast, which would turn -1 into 18446744073709551615.
  const std::int32_t v = call.optional<std::int32_t>(key).value_or(fallback);
  if (v < 0) throw AppError(ErrorCode::VALID_001, std::string(key) + " must not be negative");
  return static_cast<std::uint64_t>(v);
}

// A history page by keyset: "after" is "" for the newest page or the "next" of the
// page before. The answer is {"entries": [...], "next": cursor or null}, the cursor
// only while an entry is left past the page. Without a connection the
// page is of every connection's history; with a term, of the entries holding it.
std::string page_after(Invocation& call, const std::optional<std::string>& connection_id, std::uint64_t limit,
                       const std::string& after, const std::optional<std::string>& term = std::nullopt) {
  // An offset of 0 counts as none, so a caller that sends it by habit can still page by cursor.
  if (call.optional<std::int32_t>("offset").value_or(0) != 0) {
    throw AppError(ErrorCode::VALID_001, "offset cannot be used with after");
  }
  std::optional<services::history::HistoryCursor> from;
  if (!after.empty()) {
    // Parsed before any output is written. A text that is no cursor, such as "12", ends the call
    // here and does not start again from the newest page.
    from = services::history::HistoryCursor::parse(after);
    if (!from) throw AppError(ErrorCode::VALID_001, "Invalid history cursor");
  }
  return list_text([&](std::string& out) {
    out += R"({"entries":)";
    support::json::ArrayText list(out);
    // Each record is written into the answer as it is read, without a list in between. Whether a
    // cursor follows is known only after the walk, so "next" comes after the entries.
    const auto next = service_of(call).each_after(
        connection_id, limit, from, [&list](const HistoryRecord& r) { list.add(r.to_json()); }, term);
    // The array has to be closed before the next member is written after it, or the text is no
    // valid JSON.
    list.close();
    out += R"(,"next":)";
    support::json::append_dump(out, next ? Json(next->text()) : Json(nullptr));
    out += '}';
  });
}

}  // namespace

void register_history_commands(lib::CommandTable& table) {
  table.add("history_add_entry", [](Invocation& call) {
    auto req = call.required<HistoryCreateRequest>("entry");
    // Starts from a new record for the connection and statement; the lines below then put the
    // caller's values over it.
    auto record = services::execution_log::new_history_record(req.connection_id, req.query);
    record.status = req.status;
    record.duration_ms = req.execution_time.value_or(0);
    record.error_message = req.error;
    record.rows_affected = req.row_count;
    // Answers the entry that the store gives back and not the request, so the caller gets the id
    // and time it was stored under.
    return service_of(call).add_entry(record).to_json();
  });
  table.add_text("history_list", [](Invocation& call) {
    auto connection_id = call.required<std::string>("connectionId");
    const auto limit = count_arg(call, "limit", 100);
    const auto after = call.optional<std::string>("after");
    // The presence of "after" decides the shape of the answer, not its content: "" gives the
    // object with "entries" and "next", while leaving it out gives a bare array by offset.
    if (after) return page_after(call, connection_id, limit, *after);
    const auto offset = count_arg(call, "offset", 0);
    return list_text([&](std::string& out) {
      support::json::ArrayText list(out);
      service_of(call).each_by_connection(connection_id, limit, offset,
                                          [&list](const HistoryRecord& r) { list.add(r.to_json()); });
      list.close();
    });
  });
  table.add_text("history_list_recent", [](Invocation& call) {
    const auto limit = count_arg(call, "limit", 10);
    if (const auto after = call.optional<std::string>("after")) return page_after(call, std::nullopt, limit, *after);
    return list_text([&](std::string& out) {
      support::json::ArrayText list(out);
      service_of(call).each_recent(limit, [&list](const HistoryRecord& r) { list.add(r.to_json()); });
      list.close();
    });
  });
  table.add_text("history_search", [](Invocation& call) {
    auto term = call.required<std::string>("searchTerm");
    const auto limit = count_arg(call, "limit", 100);
    // By keyset the search walks the history until the page has its entries, of
    // one connection or, without one, of every connection.
    if (const auto after = call.optional<std::string>("after")) {
      // Here the connection may be left out, to search them all; without "after" it is required.
      return page_after(call, call.optional<std::string>("connectionId"), limit, *after, term);
    }
    auto connection_id = call.required<std::string>("connectionId");
    return list_text([&](std::string& out) {
      support::json::ArrayText list(out);
      // Here the limit counts the entries looked at and not the hits. With a limit of 3 the newest
      // three entries are read, and a match in the fourth is not found.
      service_of(call).each_by_connection(connection_id, limit, 0, [&](const HistoryRecord& r) {
        // Only the statement text is searched, not the error message.
        if (services::history::contains_folded(r.sql, term)) list.add(r.to_json());
      });
      list.close();
    });
  });
  table.add("history_delete", [](Invocation& call) {
    // An id that cannot be read as a number gets its own error code, apart from a number that no
    // entry has.
    const auto id = services::history::parse_history_id(call.required<std::string>("id"));
    if (!id) throw AppError(ErrorCode::VALID_003, "Invalid history ID");
    auto history = service_of(call);
    if (!history.get(*id)) throw AppError(ErrorCode::RES_001, "History entry not found");
    // The entry was there a moment ago, so 0 rows here means that another caller deleted it in
    // between.
    if (history.delete_entry(*id) == 0) {
      throw AppError(ErrorCode::RES_001, "History entry not found or already deleted");
    }
    return Json(nullptr);
  });
  table.add("history_clear", [](Invocation& call) {
    service_of(call).clear_by_connection(call.required<std::string>("connectionId"));
    return Json(nullptr);
  });
  table.add("history_get_statistics", [](Invocation& call) {
    const auto s = service_of(call).statistics(call.required<std::string>("connectionId"));
    // Without entries there is no average, and 0.0 is answered so that the member stays a number.
    const double average = s.average_duration.value_or(0.0);
    Json out = Json::object();
    out["totalQueries"] = s.total;
    out["successfulQueries"] = s.success;
    // Counts the error status alone: cancelled and timed-out statements are in the total but in
    // neither of the other two counts.
    out["failedQueries"] = s.error;
    out["averageExecutionTime"] = average;
    // Worked back from the average: durations of 10 and 25 give 17.5, and 17.5 times 2 is 35.0.
    out["totalExecutionTime"] = average * static_cast<double>(s.total);
    return out;
  });
}

}  // namespace quorvelin::api

// The history record and the one insert every writer of the query history uses
// (the statement runs, the MCP server, history_add_entry).
//
// Thread safety: `insert_entry` hands the row to the store's writer and waits for
// its commit; the caller must not hold the store's lock. Errors are
// lib::AppError (SYS_004 with the store's text; TX_002/TX_003 for the transaction).
#pragma once

#include <exception>
#include <functional>

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/store/storage.h"
#include "domain/events/timestamp.h"

namespace quorvelin::services::history {

enum class HistoryStatus : std::uint8_t { Success, Error, Cancelled, Timeout };
std::string_view status_text(HistoryStatus status);
/// Any text but "success", "cancelled" and "timeout" reads as error.
HistoryStatus status_from_store(std::string_view text);

/// Where a row came from when an outside client ran the statement.
struct HistoryOrigin {
  std::string channel;
  std::string client;
  std::string tool;
  std::optional<std::string> approval;
};

struct HistoryRecord {
  std::optional<std::int64_t> id;
  std::string connection_id;
  /// The database the statement ran in; none for the connection's own.
  std::optional<std::string> database;
  std::string sql;
  HistoryStatus status = HistoryStatus::Success;
  std::int64_t duration_ms = 0;
  std::optional<std::string> error_message;
  std::optional<std::int64_t> rows_affected;
  domain::UtcTime executed_at{};
  std::optional<HistoryOrigin> origin;

  /// The HistoryEntry form the page reads.
  nlohmann::ordered_json to_json() const;
};

/// Stores the record (the retention trigger runs in the same transaction) and
/// answers it with its new id once its batch of the store's writer has committed;
/// `executed_at` is kept as the caller set it.
HistoryRecord insert_entry(const lib::Storage& storage, const HistoryRecord& record);
/// insert_entry() without waiting: the row goes into the writer's next batch and
/// `settled` (may be empty) hears, on the writer's thread, how it ended.
void insert_entry_later(const lib::Storage& storage, const HistoryRecord& record,
                        std::function<void(std::exception_ptr)> settled);
/// The insert alone, inside a transaction the caller holds.
HistoryRecord insert_row(const lib::StoreConnection::Guard& guard, const HistoryRecord& record);

}  // namespace quorvelin::services::history

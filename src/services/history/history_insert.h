// The least of the query history the statement runs need: one insert into
// `history` with the origin columns, answering the stored row.
//
// Thread safety: takes the store's lock for its one transaction. Errors are
// lib::AppError (SYS_004 with the store's text; TX_002/TX_003 for the transaction).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/events/timestamp.h"
#include "base/store/storage.h"

namespace quorvelin::services::history {

enum class HistoryStatus : std::uint8_t { Success, Error };

struct HistoryRecord {
  std::string connection_id;
  std::string sql;
  HistoryStatus status = HistoryStatus::Success;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> error_message;
  std::optional<std::uint64_t> rows_affected;
  domain::UtcTime executed_at{};
  std::optional<std::string> origin_channel;
  std::optional<std::string> origin_client;
  std::optional<std::string> origin_tool;
  std::optional<std::string> origin_approval;
};

/// The stored row as {id, connectionId, sql, status, durationMs, errorMessage,
/// rowsAffected, executedAt}.
nlohmann::ordered_json insert_entry(const lib::Storage& storage, const HistoryRecord& record);

}  // namespace quorvelin::services::history

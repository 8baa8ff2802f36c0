// HistoryService: reads, deletes and statistics of the query history, on the
// caller's thread under the store lock.
//
// Errors are lib::AppError: TX_002/TX_003 for the transactions, SYS_004 with the
// store's text for statements and rows that cannot be read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/history/history_insert.h"

namespace quorvelin::services::history {

struct HistoryCounts {
  std::int64_t total = 0;
  std::int64_t success = 0;
  std::int64_t error = 0;
  std::optional<double> average_duration;
};

class HistoryService {
 public:
  explicit HistoryService(std::shared_ptr<lib::Storage> storage) : storage_(std::move(storage)) {}

  HistoryRecord add_entry(const HistoryRecord& record);
  std::optional<HistoryRecord> get(std::int64_t id);
  std::vector<HistoryRecord> list_by_connection(const std::string& connection_id, std::uint64_t limit,
                                                std::uint64_t offset = 0);
  /// list_by_connection() one row at a time, for an answer written while the rows
  /// are read; the store stays locked until the last row was seen. The record is
  /// the visitor's to keep (move it) or drop.
  void each_by_connection(const std::string& connection_id, std::uint64_t limit, std::uint64_t offset,
                          const std::function<void(HistoryRecord&)>& visit);
  std::vector<HistoryRecord> list_recent(std::uint64_t limit);
  std::int64_t delete_entry(std::int64_t id);
  std::int64_t clear_by_connection(const std::string& connection_id);
  HistoryCounts statistics(const std::string& connection_id);

 private:
  std::shared_ptr<lib::Storage> storage_;
};

/// A signed 64-bit decimal: an optional sign, then digits only; absent otherwise.
std::optional<std::int64_t> parse_history_id(std::string_view text);
/// `term` found in `sql` after both are lower-cased with the full Unicode mappings.
bool contains_folded(const std::string& sql, const std::string& term);

}  // namespace quorvelin::services::history

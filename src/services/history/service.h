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

/// Where a page of the history ended: the last entry's stored time,
/// as the store holds it (never the answer's text of it), and its id.
struct HistoryCursor {
  std::string executed_at;
  std::int64_t id = 0;

  /// "id:time"; parse() takes exactly that and nothing else.
  std::string text() const;
  static std::optional<HistoryCursor> parse(std::string_view text);
};

/// The statistics of connection ?1 read from its rows, as they were before the store
/// kept them (history_counts); still the answer whenever those counts cannot give it
/// exactly.
inline constexpr const char* kStatisticsQuery =
    "SELECT COUNT(*) as total, "
    "COALESCE(SUM(CASE WHEN status = 'success' THEN 1 ELSE 0 END), 0) as success, "
    "COALESCE(SUM(CASE WHEN status = 'error' THEN 1 ELSE 0 END), 0) as error, "
    "AVG(duration_ms) as avg_duration FROM history WHERE connection_id = ?1";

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
  /// The page after `after` (the entry a page ended on), newest first: a walk of the
  /// index from that entry on, so a deep page costs what the first does. Answers
  /// the cursor of the page's last entry when another entry is left past it, else
  /// none (one entry more is read to know).
  /// Without `connection_id` the page is of every connection's history; with
  /// `term`, of the entries whose statement holds it (contains_folded), the walk
  /// going on past the others until the page is full or the history ends.
  std::optional<HistoryCursor> each_after(const std::optional<std::string>& connection_id, std::uint64_t limit,
                                          const std::optional<HistoryCursor>& after,
                                          const std::function<void(HistoryRecord&)>& visit,
                                          const std::optional<std::string>& term = std::nullopt);
  std::vector<HistoryRecord> list_recent(std::uint64_t limit);
  /// list_recent() one row at a time.
  void each_recent(std::uint64_t limit, const std::function<void(HistoryRecord&)>& visit);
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

// The execution log: one "execution-log" event per run against a database on the
// user's behalf, and the history record built from the same run, followed by a
// "history-updated" event.
//
// Thread safety: stateless; entries are built on the caller's task. Sending never
// fails the run: a closed sink or a failing history insert drops silently.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "domain/events/app_event.h"
#include "base/error/app_error.h"
#include "base/store/storage.h"
#include "services/history/history_insert.h"

namespace quorvelin::services::execution_log {

/// Statement type from the first white-space-delimited word, upper-cased.
domain::ExecutionStatementType statement_type_of(std::string_view statement);

/// New id, statement type and creation time; everything else unset.
domain::ExecutionLogEntry new_entry(const std::string& connection_id, const std::string& statement,
                                    std::optional<std::string> database = std::nullopt);
/// Sets the tab id and sends the entry, unless the sink is closed or absent.
void emit(domain::EventHandle* events, domain::ExecutionLogEntry entry, std::optional<std::string> tab_id);

history::HistoryRecord new_history_record(const std::string& connection_id, const std::string& statement);
/// Inserts the record and sends "history-updated"; a failing insert is dropped.
void record_history(const lib::Storage* storage, domain::EventHandle* events, const history::HistoryRecord& record);
/// record_history() without waiting for the store: the row is written with the
/// writer's next batch, the event sent once it committed. `events` must outlive it.
void record_history_later(const lib::Storage* storage, std::shared_ptr<domain::EventHandle> events,
                          const history::HistoryRecord& record);

/// What a service operation (catalogue read, schema change, one DDL step) reports
/// besides its text: rows read, or rows a write changed.
struct OperationCounts {
  std::optional<std::uint64_t> row_count;
  std::optional<std::uint64_t> rows_affected;
};
/// One entry for a service operation: its duration, and its counts or the
/// failure's display text. Never a history row.
void emit_operation(domain::EventHandle* events, const std::string& connection_id, const std::string& statement,
                    std::optional<std::string> database, std::chrono::nanoseconds elapsed,
                    const std::optional<lib::AppError>& failure, OperationCounts counts = {});

/// Whole milliseconds of a duration (fraction dropped).
std::uint64_t whole_millis(std::chrono::nanoseconds elapsed);

}  // namespace quorvelin::services::execution_log

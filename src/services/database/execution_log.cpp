/*
 * Builds the log entry and the history record for a run and sends the matching events. An entry
 * starts in new_entry(), which classifies the statement by its first word, is completed by the
 * caller or by emit_operation(), and leaves through emit(). History takes its own path: the row is
 * stored first, at once or through the store's deferred insert, and the event follows only on
 * success. Nothing is shared between calls, and a missing sink or store turns the step that needs
 * it into a no-op.
 */
#include "services/database/execution_log.h"

#include <array>
#include <cctype>
#include <utility>

#include "domain/connections/uuid.h"
#include "support/log/logger.h"

namespace quorvelin::services::execution_log {
namespace {

constexpr support::log::Logger kLog("quorvelin::services::database::execution_log");
using domain::ExecutionStatementType;

// Sized for the longest list, the seven query words. Shorter lists leave empty views at the end,
// which the lookup skips; an eighth word needs a larger array.
struct TypeWords {
  ExecutionStatementType type;
  std::array<std::string_view, 7> words;
};

constexpr std::array<TypeWords, 4> kTypes{{
    {ExecutionStatementType::Query, {"SELECT", "PRAGMA", "WITH", "SHOW", "DESC", "EXPLAIN", "DESCRIBE"}},
    {ExecutionStatementType::Update, {"INSERT", "UPDATE", "DELETE", "REPLACE", "MERGE"}},
    {ExecutionStatementType::Ddl, {"CREATE", "DROP", "ALTER", "RENAME", "TRUNCATE"}},
    {ExecutionStatementType::Transaction, {"BEGIN", "START", "COMMIT", "ROLLBACK", "SAVEPOINT", "RELEASE"}},
}};

// The cast matters: a plain char may be negative for non-ASCII bytes, and passing that to
// std::isspace is undefined.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// For "  select * from t" start is 2 and end is 8, the word becomes "SELECT" and the type is
// Query. Only white space ends the word, and later words are not looked at, so a statement opening
// with WITH is Query whatever follows.
ExecutionStatementType statement_type_of(std::string_view statement) {
  std::size_t start = 0;
  while (start < statement.size() && is_space(statement[start])) ++start;
  std::size_t end = start;
  while (end < statement.size() && !is_space(statement[end])) ++end;
  std::string word(statement.substr(start, end - start));
  for (auto& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Empty or blank text has no first word and is Other.
  if (word.empty()) return ExecutionStatementType::Other;
  for (const auto& entry : kTypes) {
    for (auto w : entry.words) {
      if (!w.empty() && w == word) return entry.type;
    }
  }
  return ExecutionStatementType::Other;
}

domain::ExecutionLogEntry new_entry(const std::string& connection_id, const std::string& statement,
                                    std::optional<std::string> database) {
  domain::ExecutionLogEntry entry;
  entry.id = domain::new_uuid_v4();
  entry.connection_id = connection_id;
  entry.statement = statement;
  entry.statement_type = statement_type_of(statement);
  entry.database = std::move(database);
  entry.timestamp = std::chrono::system_clock::now();
  return entry;
}

void emit(domain::EventHandle* events, domain::ExecutionLogEntry entry, std::optional<std::string> tab_id) {
  if (events == nullptr) return;
  // Overwrites any tab id already in the entry, also with no value.
  entry.tab_id = std::move(tab_id);
  events->send(domain::AppEvent{domain::AppEvent::ExecutionLog{std::move(entry)}});
}

history::HistoryRecord new_history_record(const std::string& connection_id, const std::string& statement) {
  history::HistoryRecord record;
  record.connection_id = connection_id;
  record.sql = statement;
  record.executed_at = std::chrono::system_clock::now();
  return record;
}

// Inserting before sending means a listener that reloads on the event finds the new row. A failed
// insert is logged as a warning and returns early, so no event announces a row that is not there.
void record_history(const lib::Storage* storage, domain::EventHandle* events, const history::HistoryRecord& record) {
  if (storage == nullptr) return;
  try {
    history::insert_entry(*storage, record);
  } catch (const std::exception& e) {
    kLog.warn("history insert failed: {}", e.what());
    return;
  }
  if (events != nullptr) events->send(domain::AppEvent{domain::AppEvent::HistoryUpdated{}});
}

void record_history_later(const lib::Storage* storage, std::shared_ptr<domain::EventHandle> events,
                          const history::HistoryRecord& record) {
  if (storage == nullptr) return;
  // The callback takes over the shared pointer, which keeps the sink alive until the deferred
  // insert has reported back.
  history::insert_entry_later(*storage, record, [events = std::move(events)](std::exception_ptr error) {
    if (error) {
      // An exception_ptr cannot be inspected directly, so it is rethrown to get at its message.
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        kLog.warn("history insert failed: {}", e.what());
      }
      return;
    }
    if (events) events->send(domain::AppEvent{domain::AppEvent::HistoryUpdated{}});
  });
}

void emit_operation(domain::EventHandle* events, const std::string& connection_id, const std::string& statement,
                    std::optional<std::string> database, std::chrono::nanoseconds elapsed,
                    const std::optional<lib::AppError>& failure, OperationCounts counts) {
  auto entry = new_entry(connection_id, statement, std::move(database));
  entry.execution_time_ms = whole_millis(elapsed);
  // On failure the given counts are ignored and both fields stay unset.
  if (failure) {
    entry.is_error = true;
    entry.error_message = failure->to_string();
  } else {
    entry.row_count = counts.row_count;
    entry.rows_affected = counts.rows_affected;
  }
  emit(events, std::move(entry), std::nullopt);
}

std::uint64_t whole_millis(std::chrono::nanoseconds elapsed) {
  // A negative duration would wrap to a huge number in the unsigned casts below, so it counts as
  // 0.
  if (elapsed.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = elapsed - secs;
  // For 1,234,567,890 ns the whole second gives 1000 and the remaining 234,567,890 ns give 234, so
  // the result is 1234.
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1000000;
}

}  // namespace quorvelin::services::execution_log

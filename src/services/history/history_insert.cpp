/*
 * Turns a history record into the JSON its readers get and into one row of the history table. Both
 * insert paths end in insert_row(): insert_entry() waits for the writer and returns the stored
 * record with its id, while insert_entry_later() queues the work and drops that record. The status
 * travels as text, so status_text() and status_from_store() have to agree on every word.
 */
#include "services/history/history_insert.h"

#include <sqlite3.h>

#include "base/error/app_error.h"
#include "base/store/sqlite_statement.h"
#include "base/store/store_connection.h"
#include "domain/queries/stored_time.h"

namespace quorvelin::services::history {
namespace {

// An absent value becomes NULL, while a present but empty string is still bound as text.
void bind_optional(lib::Statement& st, int index, const std::optional<std::string>& v) {
  if (v) {
    st.bind(index, *v);
  } else {
    st.bind_null(index);
  }
}

}  // namespace

std::string_view status_text(HistoryStatus status) {
  switch (status) {
    case HistoryStatus::Success: return "success";
    case HistoryStatus::Cancelled: return "cancelled";
    case HistoryStatus::Timeout: return "timeout";
    // Leaves the switch for the shared return, so a value outside the enum also gives "error".
    case HistoryStatus::Error: break;
  }
  return "error";
}

HistoryStatus status_from_store(std::string_view text) {
  if (text == "success") return HistoryStatus::Success;
  if (text == "cancelled") return HistoryStatus::Cancelled;
  if (text == "timeout") return HistoryStatus::Timeout;
  return HistoryStatus::Error;
}

nlohmann::ordered_json HistoryRecord::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Text keeps a 64-bit id exact for readers that hold numbers as doubles; a record without an id
  // gives "0".
  out["id"] = std::to_string(id.value_or(0));
  out["connectionId"] = connection_id;
  out["database"] = database.value_or("");
  out["query"] = sql;
  out["executedAt"] = domain::json_time(executed_at);
  // Absent optionals leave their key out, unlike the database above, which becomes "".
  if (rows_affected) out["rowCount"] = *rows_affected;
  out["executionTime"] = duration_ms;
  out["status"] = status_text(status);
  if (error_message) out["error"] = *error_message;
  if (origin) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["channel"] = origin->channel;
    o["client"] = origin->client;
    o["tool"] = origin->tool;
    if (origin->approval) o["approval"] = *origin->approval;
    out["origin"] = std::move(o);
  }
  return out;
}

HistoryRecord insert_row(const lib::StoreConnection::Guard& guard, const HistoryRecord& record) {
  HistoryRecord stored = record;
  lib::Statement st(guard.db(),
                    "INSERT INTO history (connection_id, sql, status, duration_ms, error_message, rows_affected, "
                    "executed_at, origin_channel, origin_client, origin_tool, origin_approval, database) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) RETURNING id");
  // The numbers follow the INSERT's column list, so a column added or moved there shifts them
  // here.
  st.bind(1, record.connection_id).bind(2, record.sql).bind(3, status_text(record.status)).bind(4, record.duration_ms);
  bind_optional(st, 5, record.error_message);
  if (record.rows_affected) {
    st.bind(6, *record.rows_affected);
  } else {
    st.bind_null(6);
  }
  st.bind(7, domain::stored_time(record.executed_at));
  if (record.origin) {
    st.bind(8, record.origin->channel).bind(9, record.origin->client).bind(10, record.origin->tool);
    bind_optional(st, 11, record.origin->approval);
  } else {
    // from_row() takes a NULL channel to mean no origin.
    st.bind_null(8).bind_null(9).bind_null(10).bind_null(11);
  }
  bind_optional(st, 12, record.database);
  if (!st.step()) throw lib::AppError::from_sqlite(SQLITE_DONE, "no id returned");
  // Read while the statement still stands on the RETURNING row.
  stored.id = st.column_int64(0);
  st.run();
  return stored;
}

HistoryRecord insert_entry(const lib::Storage& storage, const HistoryRecord& record) {
  // Through the store's one writer: a burst of calls shares a commit instead of
  // queueing for one each.
  return storage.writer().write([&](const lib::StoreConnection::Guard& guard) { return insert_row(guard, record); });
}

void insert_entry_later(const lib::Storage& storage, const HistoryRecord& record,
                        std::function<void(std::exception_ptr)> settled) {
  // The record is captured by copy because the caller's may be gone before the writer runs this.
  storage.writer().write_later([record](const lib::StoreConnection::Guard& guard) { insert_row(guard, record); },
                               std::move(settled));
}

}  // namespace quorvelin::services::history

#include "services/history/history_insert.h"

#include <sqlite3.h>

#include "base/store/sqlite_statement.h"
#include "base/store/store_connection.h"

namespace quorvelin::services::history {
namespace {

void bind_optional(lib::Statement& st, int index, const std::optional<std::string>& v) {
  if (v) {
    st.bind(index, *v);
  } else {
    st.bind_null(index);
  }
}

}  // namespace

nlohmann::ordered_json insert_entry(const lib::Storage& storage, const HistoryRecord& record) {
  const std::string status = record.status == HistoryStatus::Success ? "success" : "error";
  const std::string executed_at = domain::rfc3339_utc(record.executed_at);
  const auto duration = static_cast<std::int64_t>(record.duration_ms.value_or(0));
  std::int64_t id = 0;
  {
    auto guard = storage.lock();
    lib::Transaction tx(guard, lib::TransactionMode::Deferred);
    lib::Statement st(guard.db(),
                      "INSERT INTO history (connection_id, sql, status, duration_ms, error_message, rows_affected, "
                      "executed_at, origin_channel, origin_client, origin_tool, origin_approval) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    st.bind(1, record.connection_id).bind(2, record.sql).bind(3, status).bind(4, duration);
    bind_optional(st, 5, record.error_message);
    if (record.rows_affected) {
      st.bind(6, static_cast<std::int64_t>(*record.rows_affected));
    } else {
      st.bind_null(6);
    }
    st.bind(7, executed_at);
    bind_optional(st, 8, record.origin_channel);
    bind_optional(st, 9, record.origin_client);
    bind_optional(st, 10, record.origin_tool);
    bind_optional(st, 11, record.origin_approval);
    st.run();
    id = sqlite3_last_insert_rowid(guard.db());
    tx.commit();
  }
  nlohmann::ordered_json row = nlohmann::ordered_json::object();
  row["id"] = id;
  row["connectionId"] = record.connection_id;
  row["sql"] = record.sql;
  row["status"] = status;
  row["durationMs"] = duration;
  row["errorMessage"] = record.error_message ? nlohmann::ordered_json(*record.error_message) : nullptr;
  row["rowsAffected"] = record.rows_affected ? nlohmann::ordered_json(*record.rows_affected) : nullptr;
  row["executedAt"] = executed_at;
  return row;
}

}  // namespace quorvelin::services::history

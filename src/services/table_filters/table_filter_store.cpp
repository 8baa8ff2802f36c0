#include "services/table_filters/table_filter_store.h"

#include <sqlite3.h>

#include "domain/connections/uuid.h"
#include "base/error/app_error.h"
#include "base/store/sqlite_statement.h"
#include "base/store/storage.h"
#include "support/json/json_error.h"

namespace quorvelin::services::table_filters {
namespace {

using lib::AppError;
using lib::ErrorCode;

constexpr const char* kSelect =
    "SELECT id, connection_id, database_name, table_name, filters, show_filters, created_at, updated_at "
    "FROM table_filter_states WHERE connection_id = ?1 AND database_name = ?2 AND table_name = ?3";
constexpr const char* kUpsert =
    "INSERT INTO table_filter_states "
    "(id, connection_id, database_name, table_name, filters, show_filters, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
    "ON CONFLICT(connection_id, database_name, table_name) DO UPDATE SET "
    "filters = excluded.filters, show_filters = excluded.show_filters, updated_at = excluded.updated_at";

domain::Timestamp now_of(runtime::Clock& clock) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.system_now());
}

// Only full RFC 3339 texts count: the store's own defaults ("2025-01-01 10:00:00",
// no offset) are local-looking texts of unknown zone and are not trusted.
std::optional<domain::Timestamp> parse_rfc3339(const std::string& text) {
  const bool zulu = !text.empty() && (text.back() == 'Z' || text.back() == 'z');
  const bool offset = text.size() > 6 && (text[text.size() - 6] == '+' || text[text.size() - 6] == '-') &&
                      text[text.size() - 3] == ':';
  if ((!zulu && !offset) || text.size() < 11 || (text[10] != 'T' && text[10] != 't' && text[10] != ' ')) {
    return std::nullopt;
  }
  return domain::parse_timestamp(text);
}

[[noreturn]] void bad_column(int column) {
  throw AppError(ErrorCode::QUERY_001,
                 "Failed to query filter state: Invalid column type at index " + std::to_string(column));
}

std::string text_at(const lib::Statement& st, int column) {
  if (sqlite3_column_type(st.get(), column) != SQLITE_TEXT) bad_column(column);
  return st.column_text(column);
}

TableFilterState read_row(const lib::Statement& st, runtime::Clock& clock) {
  TableFilterState s;
  s.id = text_at(st, 0);
  s.connection_id = text_at(st, 1);
  s.database_name = text_at(st, 2);
  s.table_name = text_at(st, 3);
  const std::string filters = text_at(st, 4);
  if (sqlite3_column_type(st.get(), 5) != SQLITE_INTEGER) bad_column(5);
  s.show_filters = st.column_int64(5) != 0;
  const std::string created = text_at(st, 6);
  const std::string updated = text_at(st, 7);
  try {
    s.filters = parse_filter_config(filters);
  } catch (const support::json::JsonError& e) {
    throw AppError(ErrorCode::SYS_002, std::string("Failed to parse filters JSON: ") + e.what());
  }
  s.created_at = parse_rfc3339(created).value_or(now_of(clock));
  s.updated_at = parse_rfc3339(updated).value_or(now_of(clock));
  return s;
}

}  // namespace

std::optional<TableFilterState> load_state(const lib::Storage& store, const std::string& connection_id,
                                           const std::string& database_name, const std::string& table_name,
                                           runtime::Clock& clock) {
  auto guard = store.lock();
  std::optional<lib::Statement> st;
  try {
    st.emplace(guard.db(), kSelect);
  } catch (const AppError& e) {
    throw AppError(ErrorCode::SYS_003, "Failed to prepare statement: " + e.message());
  }
  try {
    st->bind(1, connection_id).bind(2, database_name).bind(3, table_name);
    if (!st->step()) return std::nullopt;
  } catch (const AppError& e) {
    throw AppError(ErrorCode::QUERY_001, "Failed to query filter state: " + e.message());
  }
  return read_row(*st, clock);
}

TableFilterState save_state(const lib::Storage& store, const std::string& connection_id,
                            const std::string& database_name, const std::string& table_name,
                            const std::string& filters_text, bool show_filters, runtime::Clock& clock) {
  FilterConfig config;
  try {
    config = parse_filter_config(filters_text);
  } catch (const support::json::JsonError& e) {
    throw AppError(ErrorCode::VALID_011, std::string("Failed to parse filters: ") + e.what());
  }
  TableFilterState state;
  if (auto existing = load_state(store, connection_id, database_name, table_name, clock)) {
    state = std::move(*existing);
    state.updated_at = now_of(clock);
  } else {
    state.id = domain::new_uuid_v4();
    state.connection_id = connection_id;
    state.database_name = database_name;
    state.table_name = table_name;
    state.created_at = now_of(clock);
    state.updated_at = now_of(clock);
  }
  state.filters = std::move(config);
  state.show_filters = show_filters;
  const std::string stored = write_filter_config(state.filters);

  auto guard = store.lock();
  try {
    lib::Statement st(guard.db(), kUpsert);
    st.bind(1, state.id).bind(2, state.connection_id).bind(3, state.database_name).bind(4, state.table_name);
    st.bind(5, stored).bind(6, std::int64_t{state.show_filters ? 1 : 0});
    st.bind(7, domain::format_timestamp(state.created_at)).bind(8, domain::format_timestamp(state.updated_at));
    st.run();
  } catch (const AppError& e) {
    throw AppError(ErrorCode::SYS_003, "Failed to save filter state: " + e.message());
  }
  return state;
}

namespace {
void run_delete(const lib::Storage& store, const char* sql, const char* failure,
                std::initializer_list<const std::string*> args) {
  auto guard = store.lock();
  try {
    lib::Statement st(guard.db(), sql);
    int index = 1;
    for (const auto* a : args) st.bind(index++, *a);
    st.run();
  } catch (const AppError& e) {
    throw AppError(ErrorCode::SYS_003, std::string(failure) + e.message());
  }
}
}  // namespace

void clear_state(const lib::Storage& store, const std::string& connection_id, const std::string& database_name,
                 const std::string& table_name) {
  run_delete(store,
             "DELETE FROM table_filter_states WHERE connection_id = ?1 AND database_name = ?2 AND table_name = ?3",
             "Failed to delete filter state: ", {&connection_id, &database_name, &table_name});
}

void clear_connection(const lib::Storage& store, const std::string& connection_id) {
  run_delete(store, "DELETE FROM table_filter_states WHERE connection_id = ?1",
             "Failed to delete connection filter states: ", {&connection_id});
}

}  // namespace quorvelin::services::table_filters

// The saved table-filter states in the metadata store (`table_filter_states`),
// one per (connection id, database name, table name). Each call is a short
// synchronous store access on the caller's thread, under the store's lock; no
// database connection is touched.
//
// Errors (lib::AppError): VALID_011 for filters text that does not parse, SYS_002
// for a stored filters text that does not parse, SYS_003 and QUERY_001 for store
// failures, each with the underlying text.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "runtime/clock.h"
#include "services/table_filters/table_filter_state.h"

namespace quorvelin::lib {
class Storage;
}

namespace quorvelin::services::table_filters {

std::optional<TableFilterState> load_state(const lib::Storage& store, const std::string& connection_id,
                                           const std::string& database_name, const std::string& table_name,
                                           runtime::Clock& clock = runtime::Clock::system());

/// Creates or replaces the state of the triple; a replaced state keeps its id and
/// created_at. Answers the state as saved.
TableFilterState save_state(const lib::Storage& store, const std::string& connection_id,
                            const std::string& database_name, const std::string& table_name,
                            const std::string& filters_text, bool show_filters,
                            runtime::Clock& clock = runtime::Clock::system());

void clear_state(const lib::Storage& store, const std::string& connection_id, const std::string& database_name,
                 const std::string& table_name);
void clear_connection(const lib::Storage& store, const std::string& connection_id);

}  // namespace quorvelin::services::table_filters

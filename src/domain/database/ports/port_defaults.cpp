// Shared default bodies of the provider ports.
#include <fmt/format.h>

#include "domain/database/ports/query_port.h"
#include "domain/database/ports/schema_port.h"

namespace quorvelin::domain {

using lib::AppError;
using lib::ErrorCode;

namespace {
// Shared by the two read-only defaults below so that both fail with the same code and text. It
// returns the error, and the caller throws it.
AppError no_read_only_mode() {
  return AppError(ErrorCode::RES_002, "This database has no read-only execution mode");
}
}  // namespace

// Throws instead of falling back to execute_read, which would run the statement without the
// read-only guarantee the caller asked for.
QueryResult QueryPort::execute_read_only(std::string_view, std::uint64_t, Duration) { throw no_read_only_mode(); }
// The call is virtual, so an engine that overrides only execute_read_only is reached from here
// too.
QueryResult QueryPort::execute_read_only_tracked(const QueryId&, std::string_view sql, std::uint64_t row_limit,
                                                Duration time_limit) {
  return execute_read_only(sql, row_limit, time_limit);
}
ExplainResult QueryPort::explain_read_only(std::string_view, Duration) { throw no_read_only_mode(); }
// An absent result means the engine cannot say. A CallResolution with empty calls would instead
// claim that the statement was resolved and nothing was found to list.
std::optional<CallResolution> QueryPort::resolve_calls(std::string_view) { return std::nullopt; }
// Drops the parameters and dispatches to the one-argument overload, so an engine that overrides
// only that one answers both forms.
std::optional<CallResolution> QueryPort::resolve_calls(std::string_view sql, const ParamList&, const ParamHints&) {
  return resolve_calls(sql);
}

// The whole result is built in memory before the sink sees anything, and chunk_size is ignored:
// 1000 rows with a chunk size of 100 arrive as one page of 1000. The sink is called once even when
// no rows come back, and not at all if execute_read throws. An exception from the sink passes
// straight to the caller, after the read has already finished.
void QueryPort::execute_read_streaming(std::string_view sql, ParamList params, std::size_t,
                                       const StreamSink& sink, const std::optional<QueryId>&) {
  QueryResult result = execute_read(sql, std::move(params));
  sink(result);
}

// The streaming defaults form a chain: typed export calls export, export calls
// execute_read_streaming, and that calls execute_read. Overriding one link therefore changes those
// above it as well.
void QueryPort::execute_export_streaming(std::string_view sql, ParamList params, std::size_t chunk_size,
                                         const StreamSink& sink, const std::optional<QueryId>& query_id) {
  execute_read_streaming(sql, std::move(params), chunk_size, sink, query_id);
}

void QueryPort::execute_typed_export_streaming(std::string_view sql, ParamList params, std::size_t chunk_size,
                                               const StreamSink& sink, const std::optional<QueryId>& query_id) {
  execute_export_streaming(sql, std::move(params), chunk_size, sink, query_id);
}

// Goes directly to execute_read_streaming, so an override of execute_export_streaming does not
// affect table reads.
void QueryPort::execute_table_read_streaming(std::string_view sql, ParamList params, std::size_t chunk_size,
                                             const StreamSink& sink, const std::optional<QueryId>& query_id) {
  execute_read_streaming(sql, std::move(params), chunk_size, sink, query_id);
}

ExplainResult QueryPort::explain(std::string_view) { throw AppError::from_code(ErrorCode::RES_003); }
ExplainResult QueryPort::explain_analyze(std::string_view) { throw AppError::from_code(ErrorCode::RES_003); }

// An engine that binds by column type must override this, because the hints end here.
QueryResult QueryPort::execute_read_with_params(std::string_view sql, ParamList params, const ParamHints&) {
  return execute_read(sql, std::move(params));
}
std::uint64_t QueryPort::execute_write_with_params(std::string_view sql, ParamList params, const ParamHints&) {
  return execute_write(sql, std::move(params));
}
// Absent rather than 0, since 0 would read as an estimate of no rows.
std::optional<std::uint64_t> QueryPort::estimate_read_row_count(std::string_view) { return std::nullopt; }

QueryResult QueryPort::execute_read_tracked(const QueryId&, std::string_view sql, ParamList params) {
  return execute_read(sql, std::move(params));
}
QueryResult QueryPort::execute_read_with_pagination_tracked(const QueryId&, std::string_view sql, ParamList params,
                                                            std::uint64_t limit, std::uint64_t offset) {
  return execute_read_with_pagination(sql, std::move(params), limit, offset);
}
std::uint64_t QueryPort::execute_write_tracked(const QueryId&, std::string_view sql, ParamList params) {
  return execute_write(sql, std::move(params));
}
// Forwards to execute_write_tracked and not to execute_write_with_params, as only the former
// accepts the id.
std::uint64_t QueryPort::execute_write_with_params_tracked(const QueryId& query_id, std::string_view sql,
                                                           ParamList params, const ParamHints&) {
  return execute_write_tracked(query_id, sql, std::move(params));
}
namespace {
// Wraps a bare count in a QueryResult: a write that changed 3 rows gives total_rows 3, with
// nothing added to the rows or columns.
QueryResult count_only(std::uint64_t affected) {
  QueryResult result;
  result.total_rows = affected;
  return result;
}
}  // namespace
// The statement runs once, through execute_write_with_params, which by default ends in
// execute_write.
QueryResult QueryPort::execute_write_returning(std::string_view sql, ParamList params, const ParamHints& hints) {
  return count_only(execute_write_with_params(sql, std::move(params), hints));
}
QueryResult QueryPort::execute_write_returning_tracked(const QueryId& query_id, std::string_view sql,
                                                       ParamList params, const ParamHints& hints) {
  return count_only(execute_write_with_params_tracked(query_id, sql, std::move(params), hints));
}
std::uint64_t QueryPort::execute_insert_rows_tracked(const QueryId&, std::string_view, ParamList, std::size_t) {
  throw AppError::from_code(ErrorCode::RES_003);
}
// An absent value tells the caller to run the INSERT itself. The parameters come by const
// reference, so the caller still holds the rows for that.
std::optional<std::uint64_t> QueryPort::execute_copy_rows_tracked(const QueryId&, std::string_view,
                                                                const std::vector<std::string>&, const ParamList&,
                                                                const ParamHints&) {
  return std::nullopt;
}
// Does not look at the id or contact the engine, so a known and an unknown query get the same
// answer.
CancelOutcome QueryPort::cancel_query(const QueryId&) { return CancelOutcome::requested(); }

std::vector<TableEntry> SchemaPort::list_tables_tracked(const QueryId&, std::string_view database,
                                                        bool include_system) {
  return list_tables(database, include_system);
}
std::optional<std::int64_t> SchemaPort::get_estimated_row_count(std::string_view, std::string_view) {
  return std::nullopt;
}
void SchemaPort::rename_database(std::string_view, std::string_view) {
  throw AppError(ErrorCode::RES_003,
                 "Rename database is not supported for this database type. Create a new database and migrate "
                 "data instead.");
}
std::optional<std::string> SchemaPort::current_schema() { return std::nullopt; }
// Leaves the cells exactly as the caller passed them.
void SchemaPort::stored_edit_values(std::string_view, std::string_view, std::vector<EditCell>&) {}
ColumnMetadataLookup SchemaPort::get_column_metadata(std::string_view, std::string_view) {
  return ColumnMetadataLookup::not_provided();
}
// Derives the key from the engine's get_columns, so an engine needs no separate key query as long
// as it fills is_primary_key.
PrimaryKeyLookup SchemaPort::get_primary_key(std::string_view container, std::string_view table) {
  std::vector<ColumnInfo> columns = get_columns(container, table);
  // No columns at all is treated as a failed lookup and throws. A table that has columns but no
  // key gets past this and is answered as found with an empty list.
  if (columns.empty()) {
    throw AppError(ErrorCode::RES_001, fmt::format("primary-key lookup: no columns for {} in {}", table, container));
  }
  // Names follow the order of the column list: key columns b and a with a plain column v between
  // them give b, a.
  std::vector<std::string> keys;
  for (const auto& c : columns) {
    if (c.is_primary_key) keys.push_back(c.name);
  }
  return PrimaryKeyLookup::found(std::move(keys));
}
std::optional<TableProperties> SchemaPort::get_table_properties(std::string_view, std::string_view) {
  return std::nullopt;
}

}  // namespace quorvelin::domain
